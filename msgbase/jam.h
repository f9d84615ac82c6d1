// JAM message bases: P.jhr (control header, then message headers with their
// subfields), P.jdt (texts), P.jdx (one index record per message number) and
// P.jlr (last-read records), where P is the base path without extension.
//
// P.jhr, control header (1024 bytes):
//   0 signature "JAM\0" | 4 date created | 8 modification counter
//   12 active messages | 16 password checksum | 20 base message number
// Message header (76 bytes, its subfields follow at once):
//   0 signature | 4 revision | 6 reserved | 8 subfield length | 12 times read
//   16 MSGID checksum | 20 REPLY checksum | 24 reply to | 28 first reply
//   32 next reply | 36 date written | 40 date received | 44 date processed
//   48 message number | 52 attributes | 56 attributes 2 | 60 text offset
//   64 text length | 68 password checksum | 72 cost
// Subfield: 0 id (16 bits) | 2 second id word | 4 data length | 8 data.
// Index record (8 bytes): receiver-name checksum, header offset; a deleted
// message has FFFFFFFF in both.
// Last-read record (16 bytes): name checksum, user record, last read,
// highest read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bbsdata/record.h"
#include "msgbase/msgbase.h"
#include "platform/fileobj.h"

namespace kiv {

namespace jam {
constexpr std::size_t kControlSize = 1024;
constexpr std::size_t kHeaderSize = 76;
constexpr std::size_t kSubfieldRoom = 4000;
constexpr std::size_t kIndexSize = 8;
constexpr std::size_t kLastReadSize = 16;
constexpr std::size_t kIndexCache = 500;
constexpr std::size_t kTextBuffer = 4001;
constexpr std::size_t kKludgeRoom = 2001;
constexpr std::size_t kWholeTextRoom = 196608;

// Control header.
constexpr Field kCtlSignature{0, 4};
constexpr Field kCtlDateCreated{4, 4};
constexpr Field kCtlModCounter{8, 4};
constexpr Field kCtlActive{12, 4};
constexpr Field kCtlPassword{16, 4};
constexpr Field kCtlBaseMsgNum{20, 4};
static_assert(FitsIn(kCtlBaseMsgNum, kControlSize));

// Message header.
constexpr Field kHdrSignature{0, 4};
constexpr Field kHdrRevision{4, 2};
constexpr Field kHdrSubfieldLen{8, 4};
constexpr Field kHdrTimesRead{12, 4};
constexpr Field kHdrMsgIdCrc{16, 4};
constexpr Field kHdrReplyCrc{20, 4};
constexpr Field kHdrReplyTo{24, 4};
constexpr Field kHdrFirstReply{28, 4};
constexpr Field kHdrNextReply{32, 4};
constexpr Field kHdrDateWritten{36, 4};
constexpr Field kHdrDateReceived{40, 4};
constexpr Field kHdrDateProcessed{44, 4};
constexpr Field kHdrMsgNum{48, 4};
constexpr Field kHdrAttribute{52, 4};
constexpr Field kHdrAttribute2{56, 4};
constexpr Field kHdrTextOffset{60, 4};
constexpr Field kHdrTextLength{64, 4};
constexpr Field kHdrPassword{68, 4};
constexpr Field kHdrCost{72, 4};
static_assert(kHdrCost.end() == kHeaderSize);

// Subfield identifiers.
enum : uint16_t {
  kSfOrigAddr = 0,
  kSfDestAddr = 1,
  kSfSender = 2,
  kSfReceiver = 3,
  kSfMsgId = 4,
  kSfReply = 5,
  kSfSubject = 6,
  kSfPid = 7,
  kSfTrace = 8,
  kSfAttachedFile = 9,
  kSfRequestedFile = 11,
  kSfKludge = 2000,
  kSfSeenBy = 2001,
  kSfPath = 2002,
  kSfFlags = 2003,
};

// Attribute bits.
enum : uint32_t {
  kLocal = 0x1,
  kPrivate = 0x4,
  kRead = 0x8,
  kSent = 0x10,
  kKillSent = 0x20,
  kCrash = 0x100,
  kFileRequest = 0x1000,
  kAttach = 0x2000,
  kReceiptRequest = 0x10000,
  kAuditRequest = 0x20000,
  kTypeLocal = 0x800000,
  kTypeEcho = 0x1000000,
  kTypeNet = 0x2000000,
  kDeleted = 0x80000000,
};

constexpr uint32_t kNone = 0xFFFFFFFF;
}  // namespace jam

class JamBase : public MsgBaseObj {
 public:
  JamBase();
  ~JamBase() override;

  int32_t OpenBase() override;
  int32_t CloseBase() override;
  int32_t CreateBase(int32_t maxMsgs, int32_t maxDays) override;
  bool BaseExists() override;
  bool LockBase() override;
  bool UnlockBase() override;
  void SetIsReceiptFlag(bool) override {}
  void PutChar(char ch) override;
  void PutKludgeLine(std::string_view line) override;
  int32_t WriteMessage() override;
  char ReadChar() override;
  bool EndOfText() override;
  int32_t GetNextReply() override { return header_.nextReply; }
  void SetNextReply(int32_t number) override { header_.nextReply = number; }
  bool IsReceipt() override { return false; }
  bool IsEchoed() override { return true; }
  int32_t GetPosition() override { return GetMsgNum(); }
  void SetPosition(int32_t position) override { current_ = position; }
  int32_t GetMsgNum() override { return current_; }
  void ReadHeader() override;
  void StartReading() override;
  void NewMessage() override;
  void GoTo(int32_t number) override;
  void GoNext() override;
  void GoPrevious() override;
  bool IsFound() override;
  void FirstForUser(std::string_view name, std::string_view handle) override;
  void NextForUser() override;
  bool FoundForUser() override { return IsFound(); }
  int32_t GetHighMsgNum() override;
  int32_t RewriteHeader() override;
  int32_t DeleteMessage() override;
  int32_t CountMessages() override;
  int32_t GetLastRead(int32_t userRecord, uint32_t nameCrc) override;
  void SetLastRead(int32_t userRecord, int32_t msgNum, uint32_t nameCrc) override;
  int32_t GetTextPos() override;
  void SetTextPos(int32_t position) override;
  void StartTextRewrite() override;
  void RewriteText(int32_t& code) override;
  std::string GetWholeText() override;

 private:
  // Opens the three files and reads the control header.
  int32_t OpenFiles();
  struct IndexEntry {
    uint32_t nameCrc = jam::kNone;
    uint32_t offset = jam::kNone;
    bool present = false;  // inside P.jdx
  };
  std::string FileName(std::string_view extension) const;
  int64_t* PositionOf(FileObj& file);
  int64_t ReadAt(FileObj& file, int64_t offset, void* buffer, std::size_t count);
  int32_t WriteAt(FileObj& file, int64_t offset, const void* buffer, std::size_t count);
  int32_t HighSeen() const;  // from the index size last measured
  int32_t BaseNumber() const;
  int64_t IndexRecords();
  IndexEntry Index(int32_t number);
  void ForgetIndex() { cacheCount_ = 0; }
  // The fixed header of a message at offset; false when it is not whole
  // inside P.jhr.
  bool HeaderInside(uint32_t offset);
  bool ReadFixedHeader(uint32_t offset, std::span<std::byte> out);
  void ClearOutHeader();
  bool Selectable(int32_t number);
  bool AddressedToUser(int32_t number);
  void AddSubfield(uint16_t id, std::string_view data);
  // Cuts file back to size (a failed write's partial bytes).
  void TakeBack(FileObj& file, int64_t size);
  int32_t StoreText(uint32_t& offset, uint32_t& length);
  void ClearText();
  int32_t Spill();
  uint32_t StoredAttributes() const;
  // 0, or the error that kept the line out of the export list.
  int32_t AppendExportList(int32_t number);

  FileObj jhr_, jdt_, jdx_;
  bool open_ = false;
  std::array<std::byte, jam::kControlSize> control_{};
  int32_t lockCount_ = 0;
  int32_t current_ = 0;

  // The header last read and the one being written, subfields included.
  std::vector<std::byte> header_bytes_;
  std::size_t subfieldLen_ = 0;
  std::vector<std::byte> out_;
  std::size_t outSubfieldLen_ = 0;
  int64_t jhrSize_ = 0;  // sizes as last measured
  int64_t jdtSize_ = 0;
  int64_t indexRecords_ = 0;
  std::array<int64_t, 3> filePos_{-1, -1, -1};  // where jhr, jdt, jdx stand
  uint32_t loadedOffset_ = jam::kNone;  // P.jhr offset of the header read
  int32_t loadedNumber_ = 0;
  uint32_t storedAttr_ = 0;  // attribute bits of the header read
  uint32_t textOffset_ = 0;
  uint32_t textLength_ = 0;
  bool textReplaced_ = false;

  // Index cache: records [cacheFirst_, cacheFirst_ + cacheCount_).
  std::vector<std::byte> cache_;
  int64_t cacheFirst_ = 0;
  int64_t cacheCount_ = 0;

  // Text being written: the buffer, what went to the spill file before it.
  std::string writeBuffer_;
  FileObj spill_;
  bool spilled_ = false;
  int32_t spillError_ = 0;
  int64_t writtenLength_ = 0;

  // Text being read. Negative positions are in the kludge lines.
  std::string kludges_;
  int64_t readPos_ = 0;
  int64_t textEnd_ = -1;
  std::vector<char> readBuffer_;
  int64_t readBufferStart_ = 0;
  int64_t readBufferFill_ = 0;

  std::string findName_, findHandle_;
  uint32_t findNameCrc_ = 0, findHandleCrc_ = 0;
};

}  // namespace kiv
