// The Hudson message base: one directory whose five shared files hold up to
// 200 boards side by side. An object serves one board of it.
//
//   msginfo.bbs   406  one record: lowest, highest, active, 200 board counts
//   msghdr.bbs    187  one header per message ever written, in writing order
//   msgidx.bbs      3  per header: number (FFFF = deleted), board
//   msgtoidx.bbs   36  per header: receiver, "* Received *" or "* Deleted *"
//   msgtxt.bbs    256  text blocks: length byte, 255 characters
//   lastread.bbs  400  per user record: 200 last-read numbers, one per board
//   echomail.bbs, netmail.bbs   4  header record numbers waiting for export
//
// The header, index and receiver records of one message share a record
// number, its position. Writers append under a lock on byte 406 of
// msginfo.bbs (the byte after its record) and re-read the counters there.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "bbsdata/record.h"
#include "msgbase/msgbase.h"
#include "platform/fileobj.h"
#include "support/strings.h"

namespace kiv {

namespace hudson {

constexpr int32_t kInfoSize = 406;
constexpr int32_t kHeaderSize = 187;
constexpr int32_t kIndexSize = 3;
constexpr int32_t kToIndexSize = 36;
constexpr int32_t kBlockSize = 256;
constexpr int32_t kBlockChars = 255;
constexpr int32_t kLastReadSize = 400;
constexpr int32_t kExportSize = 4;
constexpr int32_t kMaxBoards = 200;
constexpr int32_t kMaxBlocks = 64;         // per message
constexpr int32_t kMaxTextBlocks = 65280;  // in msgtxt.bbs
constexpr uint16_t kDeletedNumber = 0xFFFF;
constexpr int64_t kLockByte = 406;


// msginfo.bbs
namespace info {
constexpr size_t kLowest = 0;
constexpr size_t kHighest = 2;
constexpr size_t kActive = 4;
constexpr size_t kBoardActive = 6;  // + 2 * (board - 1)
}  // namespace info

// msghdr.bbs
namespace hdr {
constexpr size_t kMsgNum = 0;
constexpr size_t kReplyTo = 2;
constexpr size_t kFirstReply = 4;
constexpr size_t kTimesRead = 6;
constexpr size_t kStartBlock = 8;
constexpr size_t kNumBlocks = 10;
constexpr size_t kDestNet = 12;
constexpr size_t kDestNode = 14;
constexpr size_t kOrigNet = 16;
constexpr size_t kOrigNode = 18;
constexpr size_t kDestZone = 20;
constexpr size_t kOrigZone = 21;
constexpr size_t kCost = 22;
constexpr size_t kMsgAttr = 24;
constexpr size_t kNetAttr = 25;
constexpr size_t kBoard = 26;
constexpr Field kTime{27, 6};
constexpr Field kDate{33, 9};
constexpr Field kTo{42, 36};
constexpr Field kFrom{78, 36};
constexpr Field kSubject{114, 73};
static_assert(kSubject.end() == kHeaderSize);
}  // namespace hdr

// Message flags (header offset 24).
constexpr uint8_t kMsgDeleted = 0x01;
constexpr uint8_t kMsgNetPending = 0x02;
constexpr uint8_t kMsgNetmail = 0x04;
constexpr uint8_t kMsgPrivate = 0x08;
constexpr uint8_t kMsgReceived = 0x10;
constexpr uint8_t kMsgEchoPending = 0x20;
constexpr uint8_t kMsgLocal = 0x40;
// Network flags (header offset 25).
constexpr uint8_t kNetKillSent = 0x01;
constexpr uint8_t kNetSent = 0x02;
constexpr uint8_t kNetAttach = 0x04;
constexpr uint8_t kNetCrash = 0x08;
constexpr uint8_t kNetReceiptRequest = 0x10;
constexpr uint8_t kNetAuditRequest = 0x20;
constexpr uint8_t kNetIsReceipt = 0x40;
constexpr uint8_t kNetFileRequest = 0x80;

using InfoRecord = RecordImage<kInfoSize>;
using HeaderRecord = RecordImage<kHeaderSize>;

// What CheckFiles finds.
enum class FileState { kComplete = 0, kMissing = 1, kInconsistent = 2 };

}  // namespace hudson

class HudsonMsgBase : public MsgBaseObj {
 public:
  HudsonMsgBase();
  ~HudsonMsgBase() override;

  void SetBasePath(std::string_view path) override;
  int32_t OpenBase() override;
  int32_t CloseBase() override;
  int32_t CreateBase(int32_t maxMsgs, int32_t maxDays) override;
  bool BaseExists() override;
  bool LockBase() override;
  bool UnlockBase() override;

  void SetDestAddr(const NetAddress& addr) override;
  void SetOrigAddr(const NetAddress& addr) override;
  void SetCost(int32_t cost) override { header_.cost = cost & 0xFFFF; }
  void SetReplyTo(int32_t number) override { header_.replyTo = number & 0xFFFF; }
  void SetFirstReply(int32_t number) override { header_.firstReply = number & 0xFFFF; }
  void SetDateText(std::string_view date) override;
  void SetTimeText(std::string_view time) override;

  void PutChar(char c) override;
  int32_t WriteMessage() override;
  char ReadChar() override;
  // True as soon as no character is left, as in the other formats, so a
  // script's reading loop ends after the last line.
  bool EndOfText() override;
  std::string ReadLine(int32_t maxLen) override;

  bool IsEchoed() override { return echo_; }
  int32_t GetPosition() override { return position_; }
  void SetPosition(int32_t position) override { position_ = position; }
  void ReadHeader() override;
  void StartReading() override;
  void NewMessage() override;
  void GoTo(int32_t number) override;
  void GoNext() override;
  void GoPrevious() override;
  bool IsFound() override { return !pastEnd_; }
  void FirstForUser(std::string_view name, std::string_view handle) override;
  void NextForUser() override;
  bool FoundForUser() override { return foundForUser_; }
  int32_t GetHighMsgNum() override { return infoRec_.U16(hudson::info::kHighest); }
  int32_t GetBoardNum() override { return record_.U8(hudson::hdr::kBoard); }
  int32_t RewriteHeader() override;
  int32_t DeleteMessage() override;
  void SetEchoFlag(bool on) override { echo_ = on; }
  int32_t CountMessages() override;
  int32_t GetLastRead(int32_t userRecord, uint32_t nameCrc) override;
  void SetLastRead(int32_t userRecord, int32_t msgNum, uint32_t nameCrc) override;
  int32_t GetTextPos() override { return block_ * 65536 + blockPos_; }
  void SetTextPos(int32_t position) override;
  void StartTextRewrite() override;
  void RewriteText(int32_t& code) override;
  std::string GetWholeText() override { return kNoWholeText; }

  // The state of the files as the open and the writers check it.
  hudson::FileState CheckFiles();
  int32_t BoardNumber() const { return board_; }
  const std::string& Directory() const { return directory_; }

 private:
  bool IsOpenFiles() const { return open_; }
  int32_t OpenFiles();
  void CloseFiles();
  // Under the lock: 0 when the files agree, after cutting off a trailing
  // message an interrupted writer left half-written (logged); 5000 when they
  // disagree otherwise.
  int32_t CheckLocked();
  int32_t WriteLocked(int32_t& newPosition);
  // The buffered text at the end of msgtxt.bbs; the header points at it.
  int32_t AppendBlocks();
  int32_t AppendExport(std::string_view fileName, int32_t position);
  void FinishText();
  int32_t BlockLength(int32_t block) const;
  bool LoadIndex(int32_t start, int32_t count);
  bool Qualifies(int32_t entry, uint16_t& number) const;
  // The number of entry k of the loaded window.
  uint16_t EntryNumber(int32_t entry) const;
  // An index record this object wrote, into the window when it holds it.
  void NoteIndexEntry(int32_t position, std::span<const std::byte, hudson::kIndexSize> entry);
  int32_t ReadInfo(hudson::InfoRecord& into);
  // The common header from record_ and back.
  void DecodeRecord();
  void EncodeRecord();
  std::string Path(std::string_view name) const { return directory_ + std::string(name); }

  std::string directory_;
  int32_t board_ = 0;
  FileObj idx_, toIdx_, txt_, hdr_, info_;
  bool open_ = false;
  bool locked_ = false;
  hudson::InfoRecord infoRec_;
  hudson::HeaderRecord record_;  // the current header as stored
  int32_t position_ = 0;
  int32_t currentNumber_ = 0;
  bool pastEnd_ = true;
  bool echo_ = false;
  bool lastWasCr_ = true;
  bool endOfText_ = true;

  // Text: 64 blocks of a length byte and 255 characters; the current block
  // (from 1) and the position in it serve writing and reading.
  std::array<uint8_t, hudson::kMaxBlocks * hudson::kBlockSize> text_{};
  int32_t block_ = 1;
  int32_t blockPos_ = 0;
  int32_t blocksHeld_ = 0;

  // A window of msgidx.bbs, read 2048 entries (6 KB) at a time.
  static constexpr int32_t kIndexChunk = 2048;
  std::array<uint8_t, kIndexChunk * hudson::kIndexSize> index_{};
  int32_t indexStart_ = 0;
  int32_t indexCount_ = 0;
  int32_t indexEntry_ = -1;

  // FirstForUser over msgtoidx.bbs, 100 entries at a time.
  static constexpr int32_t kToChunk = 100;
  std::string userKeys_[2];
  int32_t toNext_ = 0;
  bool foundForUser_ = false;
};

}  // namespace kiv
