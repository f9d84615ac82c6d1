// The Squish message base: one area in three files named after the base
// path P.
//
//   P.SQD  a 256-byte base header, then frames: a frame header, the message
//          header, control information and the zero-ended text. Message
//          frames form one chain, freed frames another; freed frames are
//          reused best-fit.
//   P.SQI  12 bytes per message in message order: frame offset, unique id,
//          receiver hash (0 once received).
//   P.SQL  one 32-bit unique id per user record: the last-read pointers.
//
// Two layouts exist. The public one, which every other Squish program reads
// and writes, has a 16-bit header length and frame-header size (so the
// message count sits at offset 4 and the size, 28, at offset 130), 28-byte
// frame headers and 238-byte message headers. A widened one, with those
// fields 32 bits wide (32-byte frames, 240-byte headers), says so with a
// frame-header size of 32 at offset 136. New bases get the public layout; a
// base keeps the layout its header names.
//
// Unique ids are the message numbers callers see. Writers lock byte 0 of
// P.SQD, re-read the base header and index there and write both back before
// unlocking: the frame first, then the index, the base header last.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bbsdata/record.h"
#include "msgbase/msgbase.h"
#include "platform/fileobj.h"
#include "support/strings.h"

namespace kiv {

namespace squish {

constexpr uint32_t kFrameSignature = 0xAFAE4453;
constexpr int32_t kBaseHeaderSize = 256;
constexpr int32_t kIndexRecord = 12;
constexpr int32_t kTextCapacity = 34000;
constexpr int32_t kFreeCacheSize = 500;
constexpr uint16_t kFrameMessage = 0;
constexpr uint16_t kFrameFree = 1;

// Offsets of one layout. Frame header fields at 0-23 are the same in both
// (signature, next, previous, frame length, message length, control
// length), as are message header fields up to offset 172.
struct Layout {
  bool widened;
  // Base header.
  size_t count, highest, exempt, highWater, nextUid, baseName, firstFrame, lastFrame, firstFree,
      lastFree, endOffset, maxMsgs, maxDays;
  int maxDaysWidth;
  size_t frameSizeField;
  int frameSizeWidth;
  // Frame header.
  int32_t frameSize;
  size_t frameType;
  int frameTypeWidth;
  // Message header.
  int32_t headerSize;
  size_t utcOffset;
  int utcWidth;
  size_t replyTo, replies, uidField, dateText;
};

inline constexpr Layout kPublicLayout{
    false, 4, 8, 12, 16, 20, 24, 104, 108, 112, 116, 120, 124, 128, 2, 130, 2,
    28, 24, 2,
    238, 172, 2, 174, 178, 214, 218};
inline constexpr Layout kWideLayout{
    true, 8, 12, 16, 20, 24, 28, 108, 112, 116, 120, 124, 128, 132, 4, 136, 4,
    32, 24, 4,
    240, 172, 4, 176, 180, 216, 220};

// Message header fields common to both layouts.
namespace msg {
constexpr size_t kAttributes = 0;
constexpr Field kFrom{4, 36};
constexpr Field kTo{40, 36};
constexpr Field kSubject{76, 72};
constexpr size_t kOrigAddr = 148;
constexpr size_t kDestAddr = 156;
constexpr size_t kDateWritten = 164;
constexpr size_t kDateArrived = 168;
constexpr size_t kReplySlots = 9;
constexpr size_t kDateTextLength = 20;
}  // namespace msg
static_assert(kPublicLayout.dateText + msg::kDateTextLength == 238);
static_assert(kWideLayout.dateText + msg::kDateTextLength == 240);
static_assert(kPublicLayout.frameSizeField + 2 + 124 == kBaseHeaderSize);

// Attribute bits.
constexpr uint32_t kPrivate = 0x0001;
constexpr uint32_t kCrash = 0x0002;
constexpr uint32_t kReceived = 0x0004;
constexpr uint32_t kSent = 0x0008;
constexpr uint32_t kAttach = 0x0010;
constexpr uint32_t kKillSent = 0x0080;
constexpr uint32_t kLocal = 0x0100;
constexpr uint32_t kFileRequest = 0x0800;
constexpr uint32_t kReceiptRequest = 0x1000;
constexpr uint32_t kIsReceipt = 0x2000;
constexpr uint32_t kAuditRequest = 0x4000;
constexpr uint32_t kScanned = 0x10000;

// Error codes of the format.
constexpr int32_t kErrIndexOpen = 100;
constexpr int32_t kErrBadHeader = 1001;
constexpr int32_t kErrBaseOpen = 176;

// The layout a base header names, or none for a header that names neither.
const Layout* LayoutOf(std::span<const std::byte> baseHeader);

// The receiver hash of the index: ASCII letters lower-cased.
uint32_t ReceiverHash(std::string_view name);

struct IndexEntry {
  uint32_t offset = 0;
  uint32_t uid = 0;
  uint32_t hash = 0;
};

// A frame header as read.
struct Frame {
  uint32_t next = 0, prev = 0, frameLength = 0, messageLength = 0, controlLength = 0;
  uint16_t type = 0;
};

}  // namespace squish

class SquishMsgBase : public MsgBaseObj {
 public:
  SquishMsgBase();
  ~SquishMsgBase() override;

  void SetBasePath(std::string_view path) override;
  int32_t OpenBase() override;
  int32_t CloseBase() override;
  int32_t CreateBase(int32_t maxMsgs, int32_t maxDays) override;
  bool BaseExists() override;
  bool LockBase() override;
  bool UnlockBase() override;

  void SetCost(int32_t) override {}
  int32_t GetCost() override { return 0; }
  void SetDateText(std::string_view date) override { header_.dateText = Cut(date, 8); }
  void SetTimeText(std::string_view time) override { header_.timeText = Cut(time, 8); }
  void PutChar(char c) override;
  int32_t WriteMessage() override;
  char ReadChar() override;
  // True as soon as no character is left, as in the other formats.
  bool EndOfText() override {
    return endOfText_ || counter_ < 0 || counter_ >= textLength_ ||
           text_[static_cast<size_t>(counter_)] == '\0';
  }

  int32_t GetMsgNum() override;
  bool IsDeleted() override { return false; }
  bool IsEchoed() override { return scanned_; }
  int32_t GetPosition() override { return GetMsgNum(); }
  void SetPosition(int32_t position) override { GoTo(position); }
  void ReadHeader() override;
  void StartReading() override;
  void NewMessage() override;
  void GoTo(int32_t number) override;
  void GoNext() override;
  void GoPrevious() override;
  bool IsFound() override { return position_ >= 1 && position_ <= count_; }
  void FirstForUser(std::string_view name, std::string_view handle) override;
  void NextForUser() override;
  bool FoundForUser() override { return IsFound(); }
  int32_t GetHighMsgNum() override;
  void SetMailType(int32_t) override {}
  int32_t RewriteHeader() override;
  int32_t DeleteMessage() override;
  void SetEchoFlag(bool on) override { scanned_ = !on; }
  int32_t CountMessages() override;
  int32_t GetLastRead(int32_t userRecord, uint32_t nameCrc) override;
  void SetLastRead(int32_t userRecord, int32_t msgNum, uint32_t nameCrc) override;
  int32_t GetUniqueId() override { return position_; }
  int32_t GetTextPos() override { return counter_; }
  void SetTextPos(int32_t position) override;
  bool IsNetmail() override { return false; }
  void SetNetmailFlag(bool) override {}

  // Deletes the message with that unique id (DeleteMessage and trimming).
  void KillMessage(uint32_t uid);
  const std::string& BaseFile() const { return path_; }
  const squish::Layout& LayoutInUse() const { return *layout_; }

 private:
  int32_t ReadBase();
  // The whole index, for the writers under the lock.
  void LoadIndex();
  // Readers keep a window of the index; this drops it and counts entries.
  void ForgetIndex();
  int32_t IndexCount();
  bool IndexIsWhole() const;
  void LoadWindow(int32_t first);
  // Reads up to wanted entries from entry first on as the window; the number read.
  int32_t ReadEntries(int32_t first, int32_t wanted);
  // Entry i (from 0) through the window; null past the count or unread.
  const squish::IndexEntry* Entry(int32_t i);
  uint32_t UidAt(int32_t i);
  // Re-reads the base header; the window goes when another writer changed it.
  void Refresh();
  int32_t WriteIndex();
  int32_t WriteLocked();
  std::pair<uint32_t, uint32_t> FindFrame(uint32_t needed);
  void BuildFreeCache();
  bool ReadFrame(uint32_t offset, squish::Frame& frame);
  void WriteFrame(uint32_t offset, const squish::Frame& frame);
  void Touch(int32_t index) { dirtyFrom_ = std::min(dirtyFrom_, index); }
  uint32_t Base32(size_t offset) const { return base_.U32(offset); }
  void SetBase32(size_t offset, uint32_t v) { base_.SetU32(offset, v); }
  // The common header from the message header image and back.
  void DecodeMessage();
  void EncodeMessage();

  std::string path_;
  FileObj sqd_, sqi_;
  bool open_ = false;
  bool locked_ = false;
  const squish::Layout* layout_ = &squish::kPublicLayout;
  RecordImage<squish::kBaseHeaderSize> base_;
  // Entries windowStart_ on of the index (all of it while writing).
  std::vector<squish::IndexEntry> index_;
  int32_t windowStart_ = 0;
  RecordImage<squish::kBaseHeaderSize> loadedHeader_;  // base header the index belongs to
  int32_t count_ = 0;       // messages of the index
  int32_t dirtyFrom_ = 0;   // first index entry changed since the last load
  std::vector<std::pair<uint32_t, uint32_t>> freeCache_;  // offset, frame length
  bool cacheBuilt_ = false;

  int32_t position_ = 0;
  int64_t frameOffset_ = -1;
  uint32_t currentUid_ = 0;
  RecordImage<240> message_;  // the current message header (238 or 240 used)
  bool scanned_ = false;

  std::vector<char> text_;
  int32_t counter_ = 0;
  int32_t textLength_ = 0;
  bool endOfText_ = true;

  std::string userKeys_[2];
  uint32_t userHashes_[2] = {0, 0};
};

}  // namespace kiv
