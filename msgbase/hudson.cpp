#include "msgbase/hudson.h"

#include <algorithm>
#include <iterator>

#include "platform/log.h"
#include "platform/workfile.h"

namespace kiv {

using namespace hudson;

namespace {

constexpr std::string_view kInfoName = "msginfo.bbs";
constexpr std::string_view kHeaderName = "msghdr.bbs";
constexpr std::string_view kIndexName = "msgidx.bbs";
constexpr std::string_view kToIndexName = "msgtoidx.bbs";
constexpr std::string_view kTextName = "msgtxt.bbs";
constexpr std::string_view kLastReadName = "lastread.bbs";
constexpr std::string_view kReceivedMark = "* Received *";
constexpr std::string_view kDeletedMark = "* Deleted *";
constexpr std::string_view kBlank = "* Blank *";
constexpr int32_t kErrNotOpen = 6;
constexpr int32_t kAccessDenied = 5;
constexpr int32_t kErrNoMessage = 87;  // no stored message at the position
// Past every 16-bit message number: GoPrevious from here finds the last one.
constexpr int32_t kBeyondNumbers = 0x10000;

// The receiver string fills the whole entry, so one Field at offset 0 describes the record.
constexpr Field kToName{0, kToIndexSize};

// Reads count records at a record number; the number of records that came.
int32_t ReadAt(FileObj& file, int64_t record, void* buffer, int32_t count) {
  // Seek and count are in records of the size the file was opened with, not in bytes. The I/O
  // result is fetched but not returned, so callers learn of a failure only from a count smaller
  // than they asked for.
  file.Seek(record);
  int32_t got = 0;
  ReadRetry(file, buffer, count, got);
  file.IoResult();
  return got;
}

int32_t WriteAt(FileObj& file, int64_t record, const void* buffer, int32_t count) {
  file.Seek(record);
  WriteRetry(file, buffer, count);
  return file.IoResult();
}

int32_t OpenShared(FileObj& file, const std::string& name, int32_t recordSize) {
  file.Assign(name);
  // Deny-none sharing lets other processes keep the same files open; the lock on msginfo.bbs is
  // what keeps writers apart.
  file.SetOpenMode(kAccessReadWrite | kDenyNone);
  if (OpenRetry(file, recordSize)) return 0;
  int32_t code = file.IoResult();
  // A failed open may leave no error code. Returning 2 then keeps the caller from taking the
  // failure for success, since 0 means opened.
  return code != 0 ? code : 2;
}

// A receiver entry of msgtoidx.bbs.
std::array<std::byte, kToIndexSize> ToEntry(std::string_view name) {
  std::array<std::byte, kToIndexSize> entry{};
  PutPString(entry, kToName, name);
  return entry;
}

// Fills with zeros on the left and cuts on the right: "9:05" at width 5 becomes "09:05", and
// "12:34:56" becomes "12:34". The result has exactly width characters, which lets the date and
// time setters index into it.
std::string Padded(std::string_view s, size_t width) {
  if (s.size() >= width) return std::string(s.substr(0, width));
  return std::string(width - s.size(), '0') + std::string(s);
}

}  // namespace

HudsonMsgBase::HudsonMsgBase() {
  nameCapacity_ = 35;
  subjectCapacity_ = 72;
}

HudsonMsgBase::~HudsonMsgBase() { CloseBase(); }

// The path carries the board number in its first three characters and the directory after them:
// "012/bbs/msg" gives board 12 and directory "/bbs/msg". A path of three characters or fewer
// leaves the directory part empty.
void HudsonMsgBase::SetBasePath(std::string_view path) {
  MsgBaseObj::SetBasePath(path);
  board_ = FVal(path.substr(0, std::min<size_t>(3, path.size())));
  directory_ = ForceBack(path.size() > 3 ? path.substr(3) : std::string_view());
}

// ---------------------------------------------------------------------------
// Files

FileState HudsonMsgBase::CheckFiles() {
  // A negative size stands for a file that is not there. The status ends as 0 for consistent, 1
  // when all five files are absent, and 2 for anything between.
  const int32_t info = SizeOfFile(Path(kInfoName));
  int status = info < 0 ? 1 : 0;
  int32_t sizes[4];
  const std::string_view names[4] = {kHeaderName, kTextName, kIndexName, kToIndexName};
  for (int i = 0; i < 4; ++i) {
    sizes[i] = SizeOfFile(Path(names[i]));
    if (sizes[i] < 0 && status == 0) status = 2;
    // With the counters absent, a single existing file is enough to turn "missing" into
    // "inconsistent".
    if (sizes[i] >= 0 && status == 1) status = 2;
  }
  if (status == 0) {
    if (info != kInfoSize) status = 2;
    // Whole records are compared, so a partial record at the end of a file goes unnoticed here;
    // CheckLocked looks at the remainders too. The text file only has to exist, because its block
    // count has no fixed relation to the number of messages.
    const int32_t headers = sizes[0] / kHeaderSize;
    if (headers != sizes[2] / kIndexSize || headers != sizes[3] / kToIndexSize) status = 2;
  }
  return static_cast<FileState>(status);
}

bool HudsonMsgBase::BaseExists() { return CheckFiles() != FileState::kMissing; }

// Goes on after an error and returns the first one, so one failed step does not keep the others
// from being tried. The two size parameters of the common interface have no use in this format.
int32_t HudsonMsgBase::CreateBase(int32_t, int32_t) {
  int32_t first = MakePath(directory_) ? 0 : 1;
  auto note = [&](int32_t code) {
    // Another process creating the same base at the same moment is no error.
    if (code == 80) code = 0;
    if (first == 0) first = code;
  };
  // The counters come last: a base whose msginfo.bbs exists is complete.
  for (std::string_view name : {kIndexName, kToIndexName, kHeaderName, kTextName})
    note(CreateIfMissing(Path(name)) ? 0 : kAccessDenied);
  InfoRecord fresh;
  // An empty base has lowest number 1 and highest 0, so its first message gets number 1.
  fresh.SetU16(info::kLowest, 1);
  note(PublishNewFile(Path(kInfoName), fresh.bytes.data(), kInfoSize));
  return first;
}

// Stops at the first file that fails and leaves the earlier ones open; OpenBase closes them. Each
// file's record size is set here, and every later Seek, Truncate and FileSize counts in that unit.
int32_t HudsonMsgBase::OpenFiles() {
  const std::pair<FileObj*, std::pair<std::string_view, int32_t>> files[] = {
      {&idx_, {kIndexName, kIndexSize}},    {&toIdx_, {kToIndexName, kToIndexSize}},
      {&txt_, {kTextName, kBlockSize}},     {&hdr_, {kHeaderName, kHeaderSize}},
      {&info_, {kInfoName, kInfoSize}}};
  for (const auto& [file, spec] : files) {
    int32_t code = OpenShared(*file, Path(spec.first), spec.second);
    if (code != 0) return code;
  }
  return 0;
}

void HudsonMsgBase::CloseFiles() {
  for (FileObj* file : {&idx_, &toIdx_, &txt_, &hdr_, &info_}) CloseChecked(*file);
  indexStart_ = indexCount_ = 0;
  indexEntry_ = -1;
}

int32_t HudsonMsgBase::ReadInfo(InfoRecord& into) {
  return ReadAt(info_, 0, into.bytes.data(), 1) == 1 ? 0 : 1;
}

int32_t HudsonMsgBase::OpenBase() {
  if (open_) return ReadInfo(infoRec_);
  FileState state = CheckFiles();
  // The counters are created last: without them and without any record, a
  // creation is under way or was interrupted, and finishing it is harmless.
  auto creationUnfinished = [&] {
    if (EntryExists(Path(kInfoName))) return false;
    for (std::string_view name : {kHeaderName, kTextName, kIndexName, kToIndexName})
      if (SizeOfFile(Path(name)) > 0) return false;
    return true;
  };
  if (state == FileState::kMissing ||
      (state == FileState::kInconsistent && creationUnfinished())) {
    int32_t code = CreateBase(0, 0);
    if (code != 0) return code;
    state = CheckFiles();
  }
  // A complete base was just seen whole; others must at least have all five.
  if (state != FileState::kComplete)
    for (std::string_view name : {kInfoName, kHeaderName, kTextName, kIndexName, kToIndexName})
      if (!EntryExists(Path(name))) return kMbInconsistent;
  int32_t code = OpenFiles();
  if (code == 0 && state == FileState::kInconsistent) {
    // Counts seen without the lock may catch a writer between two appends;
    // only what the files say under the lock counts.
    if (!LockBase()) {
      code = kMbInconsistent;
    } else {
      code = CheckLocked();
      UnlockBase();
    }
  }
  if (code == 0 && ReadInfo(infoRec_) != 0) code = 1;
  if (code != 0) {
    CloseFiles();
    return code;
  }
  open_ = true;
  return 0;
}

int32_t HudsonMsgBase::CloseBase() {
  if (!open_) return 0;
  // Unlocking needs msginfo.bbs open, both to write the counters and to release the byte, so it
  // comes before the closes.
  if (locked_) UnlockBase();
  int32_t first = 0;
  // Every file is closed even when an earlier close fails; the first error is the one returned.
  for (FileObj* file : {&idx_, &toIdx_, &txt_, &hdr_, &info_}) {
    file->Close();
    int32_t code = file->IoResult();
    if (first == 0) first = code;
  }
  open_ = false;
  return first;
}

bool HudsonMsgBase::LockBase() {
  // A nested call succeeds without reading the counters again, which would discard changes made to
  // infoRec_ under the lock. Callers remember whether they took the lock themselves and release it
  // only then.
  if (locked_) return true;
  if (!info_.IsOpen()) return false;
  if (LockRange(info_, kLockByte, 1) != 0) return false;
  // Another process may have added messages since the last read. Numbering from the old counters
  // could hand out a message number twice, so the lock is given up if they can't be read.
  if (ReadInfo(infoRec_) != 0) {
    UnlockRange(info_, kLockByte, 1);
    return false;
  }
  locked_ = true;
  return true;
}

bool HudsonMsgBase::UnlockBase() {
  if (!locked_) return true;
  // The counters go out while the byte is still locked, so the next holder reads the new values.
  // This happens on every unlock, so a caller whose operation failed must first put the old
  // counters back into infoRec_.
  WriteAt(info_, 0, infoRec_.bytes.data(), 1);
  locked_ = false;
  return UnlockRange(info_, kLockByte, 1) == 0;
}

// Repairs what an interrupted WriteLocked leaves behind. It must run under the lock with infoRec_
// fresh: it cuts files and changes counters, and the changed counters reach the disk only through
// UnlockBase.
int32_t HudsonMsgBase::CheckLocked() {
  if (SizeOfFile(Path(kInfoName)) != kInfoSize) return kMbInconsistent;
  const int64_t headerBytes = SizeOfFile(Path(kHeaderName));
  const int64_t indexBytes = SizeOfFile(Path(kIndexName));
  const int64_t toBytes = SizeOfFile(Path(kToIndexName));
  if (headerBytes < 0 || indexBytes < 0 || toBytes < 0) return kMbInconsistent;
  const int64_t headers = headerBytes / kHeaderSize;
  const int64_t entries = indexBytes / kIndexSize;
  const int64_t receivers = toBytes / kToIndexSize;
  // The shortest file tells how many messages are complete. With 11 headers, 11 receivers and 10
  // index entries, whole is 10 and the eleventh record is cut from the two longer files. With 12
  // headers the gap is more than one message, and the base is reported as inconsistent instead.
  const int64_t whole = std::min({headers, entries, receivers});
  const bool exact = headers == whole && entries == whole && receivers == whole &&
                     headerBytes % kHeaderSize == 0 && indexBytes % kIndexSize == 0 &&
                     toBytes % kToIndexSize == 0;
  if (!exact) {
    // One message's records, some written and some not, at the very end:
    // what a writer that died between its appends leaves. Cut them off.
    if (headers > whole + 1 || entries > whole + 1 || receivers > whole + 1)
      return kMbInconsistent;
    bool cut = hdr_.Truncate(whole);
    // Truncate stands before the && so that it runs even if the previous cut failed; all three
    // files should end at the same record.
    cut = idx_.Truncate(whole) && cut;
    cut = toIdx_.Truncate(whole) && cut;
    int32_t code = hdr_.IoResult();
    if (code == 0) code = idx_.IoResult();
    if (code == 0) code = toIdx_.IoResult();
    if (!cut || code != 0) return code != 0 ? code : kMbInconsistent;
    LogEntry('!', "Hudson base " + directory_ + ": dropped a half-written message at record " +
                      std::to_string(whole));
  }
  // A writer that died after its appends but before the counters: the last
  // message is whole, so it is counted.
  if (whole > 0) {
    HeaderRecord last;
    if (ReadAt(hdr_, whole - 1, last.bytes.data(), 1) == 1) {
      const uint16_t number = last.U16(hdr::kMsgNum);
      const uint8_t board = last.U8(hdr::kBoard);
      // With a highest number of 41, a last header numbered 42 was stored but not counted. The
      // attribute has to be tested as well, because DeleteMessage leaves the number in the header
      // and sets only the deleted bit there.
      if (number > infoRec_.U16(info::kHighest) && number != kDeletedNumber &&
          (last.U8(hdr::kMsgAttr) & kMsgDeleted) == 0) {
        infoRec_.SetU16(info::kHighest, number);
        infoRec_.SetU16(info::kActive, static_cast<uint16_t>(infoRec_.U16(info::kActive) + 1));
        if (board >= 1 && board <= kMaxBoards) {
          // The board counters are 16-bit values starting with board 1, so board 3 is 4 bytes past
          // kBoardActive.
          const size_t at = info::kBoardActive + 2 * (board - 1);
          infoRec_.SetU16(at, static_cast<uint16_t>(infoRec_.U16(at) + 1));
        }
        LogEntry('!', "Hudson base " + directory_ + ": counted message #" +
                          std::to_string(number) + " its writer left uncounted");
      }
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// The common header and the stored record

void HudsonMsgBase::DecodeRecord() {
  const HeaderRecord& r = record_;
  header_.from = r.Str(hdr::kFrom);
  header_.to = r.Str(hdr::kTo);
  header_.subject = r.Str(hdr::kSubject);
  header_.origAddr = {r.U8(hdr::kOrigZone), r.U16(hdr::kOrigNet), r.U16(hdr::kOrigNode), 0};
  header_.destAddr = {r.U8(hdr::kDestZone), r.U16(hdr::kDestNet), r.U16(hdr::kDestNode), 0};
  header_.dateText = r.Str(hdr::kDate);
  header_.timeText = r.Str(hdr::kTime);
  header_.cost = r.U16(hdr::kCost);
  header_.replyTo = r.U16(hdr::kReplyTo);
  header_.firstReply = r.U16(hdr::kFirstReply);
  header_.nextReply = 0;
  header_.msgNum = r.U16(hdr::kMsgNum);
  const uint8_t msg = r.U8(hdr::kMsgAttr), net = r.U8(hdr::kNetAttr);
  uint32_t a = 0;
  auto map = [&a](uint8_t flags, uint8_t bit, uint32_t attr) {
    if (flags & bit) a |= attr;
  };
  map(msg, kMsgDeleted, kAttrDeleted);
  map(msg, kMsgNetmail, kAttrNetmail);
  map(msg, kMsgPrivate, kAttrPrivate);
  map(msg, kMsgReceived, kAttrReceived);
  map(msg, kMsgLocal, kAttrLocal);
  map(net, kNetKillSent, kAttrKillSent);
  map(net, kNetSent, kAttrSent);
  map(net, kNetAttach, kAttrAttach);
  map(net, kNetCrash, kAttrCrash);
  map(net, kNetReceiptRequest, kAttrReceiptRequest);
  map(net, kNetAuditRequest, kAttrAuditRequest);
  map(net, kNetIsReceipt, kAttrIsReceipt);
  map(net, kNetFileRequest, kAttrFileRequest);
  header_.attributes = a;
}

// Fills record_ from header_ but leaves the message number, board, start block and block count
// alone; those belong to the write paths and the text methods. Zones are stored in one byte, so
// only their low 8 bits survive.
void HudsonMsgBase::EncodeRecord() {
  HeaderRecord& r = record_;
  r.SetStr(hdr::kFrom, header_.from);
  r.SetStr(hdr::kTo, header_.to);
  r.SetStr(hdr::kSubject, header_.subject);
  r.SetU8(hdr::kOrigZone, static_cast<uint8_t>(header_.origAddr.zone));
  r.SetU16(hdr::kOrigNet, header_.origAddr.net);
  r.SetU16(hdr::kOrigNode, header_.origAddr.node);
  r.SetU8(hdr::kDestZone, static_cast<uint8_t>(header_.destAddr.zone));
  r.SetU16(hdr::kDestNet, header_.destAddr.net);
  r.SetU16(hdr::kDestNode, header_.destAddr.node);
  r.SetStr(hdr::kDate, header_.dateText);
  r.SetStr(hdr::kTime, header_.timeText);
  r.SetU16(hdr::kCost, static_cast<uint16_t>(header_.cost));
  r.SetU16(hdr::kReplyTo, static_cast<uint16_t>(header_.replyTo));
  r.SetU16(hdr::kFirstReply, static_cast<uint16_t>(header_.firstReply));
  const uint32_t a = header_.attributes;
  // The export-pending bits and the unused one are kept as stored.
  uint8_t msg = r.U8(hdr::kMsgAttr) & (kMsgNetPending | kMsgEchoPending | 0x80);
  // Unlike the message attributes, this byte starts from zero: all eight of its bits are mapped
  // below, so nothing stored needs to be kept.
  uint8_t net = 0;
  auto map = [a](uint8_t& flags, uint32_t attr, uint8_t bit) {
    if (a & attr) flags |= bit;
  };
  map(msg, kAttrDeleted, kMsgDeleted);
  map(msg, kAttrNetmail, kMsgNetmail);
  map(msg, kAttrPrivate, kMsgPrivate);
  map(msg, kAttrReceived, kMsgReceived);
  map(msg, kAttrLocal, kMsgLocal);
  map(net, kAttrKillSent, kNetKillSent);
  map(net, kAttrSent, kNetSent);
  map(net, kAttrAttach, kNetAttach);
  map(net, kAttrCrash, kNetCrash);
  map(net, kAttrReceiptRequest, kNetReceiptRequest);
  map(net, kAttrAuditRequest, kNetAuditRequest);
  map(net, kAttrIsReceipt, kNetIsReceipt);
  map(net, kAttrFileRequest, kNetFileRequest);
  r.SetU8(hdr::kMsgAttr, msg);
  r.SetU8(hdr::kNetAttr, net);
}

void HudsonMsgBase::SetDateText(std::string_view date) {
  // Padding to 8 characters makes positions 2 and 5 exist and puts the separators there: "1-15-99"
  // becomes "01-15-99", and "01/15/99" becomes "01-15-99".
  std::string d = Padded(date, 8);
  d[2] = '-';
  d[5] = '-';
  header_.dateText = d;
}

void HudsonMsgBase::SetTimeText(std::string_view time) {
  std::string t = Padded(time, 5);
  t[2] = ':';
  header_.timeText = t;
}

// For netmail a nonzero point is added as a TOPT control line, since the stored record can't hold
// it. mailType must therefore be set before this call, and NewMessage called first, because it
// resets the text.
void HudsonMsgBase::SetDestAddr(const NetAddress& addr) {
  header_.destAddr = {static_cast<uint16_t>(addr.zone & 0xFF), addr.net, addr.node, addr.point};
  if (addr.point != 0 && header_.mailType == kMailNet)
    PutLine("\x01TOPT " + std::to_string(addr.point));
}

void HudsonMsgBase::SetOrigAddr(const NetAddress& addr) {
  header_.origAddr = {static_cast<uint16_t>(addr.zone & 0xFF), addr.net, addr.node, addr.point};
  if (addr.point != 0 && header_.mailType == kMailNet)
    PutLine("\x01FMPT " + std::to_string(addr.point));
}

void HudsonMsgBase::NewMessage() {
  block_ = 1;
  blockPos_ = 0;
  text_[0] = 0;
  record_.Clear();
  echo_ = false;
  // The points and the mail type outlive the reset of header_, so values set before NewMessage
  // still apply to the new message.
  const uint16_t origPoint = header_.origAddr.point, destPoint = header_.destAddr.point;
  const int32_t mailType = header_.mailType;
  header_ = MsgHeader();
  header_.mailType = mailType;
  header_.origAddr.point = origPoint;
  header_.destAddr.point = destPoint;
  header_.timeText = "00:00";
  header_.dateText = "00-00-00";
  header_.from = header_.to = header_.subject = std::string(kBlank);
  // An empty text counts as ending in a carriage return, so FinishText adds none and stores one
  // block of length 0.
  lastWasCr_ = true;
  lineOpen_ = false;
}

// ---------------------------------------------------------------------------
// Text

int32_t HudsonMsgBase::BlockLength(int32_t block) const {
  // Blocks are numbered from 1 and lie one after another in text_. The first byte of each is its
  // length, and its characters follow at offsets 1 to kBlockChars.
  return text_[static_cast<size_t>(block - 1) * kBlockSize];
}

// While writing, blockPos_ is the offset of the last character stored, so it is raised before the
// store. While reading, it is the offset of the next character to fetch.
void HudsonMsgBase::PutChar(char c) {
  if (block_ < 1 || block_ > kMaxBlocks) return;
  if (blockPos_ < 0) blockPos_ = 0;
  if (blockPos_ >= kBlockChars) {
    // When the last block is full, further characters are dropped without an error, including the
    // closing return from FinishText.
    if (block_ == kMaxBlocks) return;
    // A block's length is written only when the text moves on to the next one; the length of the
    // last block is set by FinishText.
    text_[static_cast<size_t>(block_ - 1) * kBlockSize] = kBlockChars;
    ++block_;
    blockPos_ = 0;
  }
  const auto u = static_cast<uint8_t>(c);
  // Line feeds and the 8D character leave the flag as it was, so a text ending in CR LF still
  // counts as closed.
  if (u == 0x0D)
    lastWasCr_ = true;
  else if (u != 0x0A && u != 0x8D)
    lastWasCr_ = false;
  ++blockPos_;
  text_[static_cast<size_t>(block_ - 1) * kBlockSize + static_cast<size_t>(blockPos_)] = u;
}

// Must run before the blocks are appended: AppendBlocks takes the number of blocks from the record
// field set here.
void HudsonMsgBase::FinishText() {
  if (!lastWasCr_) PutChar('\r');
  block_ = std::clamp(block_, 1, kMaxBlocks);
  record_.SetU16(hdr::kNumBlocks, static_cast<uint16_t>(block_));
  text_[static_cast<size_t>(block_ - 1) * kBlockSize] =
      static_cast<uint8_t>(std::clamp(blockPos_, 0, kBlockChars));
}

void HudsonMsgBase::StartReading() {
  lineOpen_ = false;
  // The count comes from the stored record and may be larger than text_ can hold, so it is capped
  // before the read. blocksHeld_ then remembers how many blocks really arrived, and reading stops
  // there even if the record promises more.
  const int32_t blocks = std::min<int32_t>(record_.U16(hdr::kNumBlocks), kMaxBlocks);
  blocksHeld_ = 0;
  if (open_ && blocks > 0)
    blocksHeld_ = ReadAt(txt_, record_.U16(hdr::kStartBlock), text_.data(), blocks);
  block_ = 1;
  blockPos_ = 1;
  endOfText_ = false;
}

char HudsonMsgBase::ReadChar() {
  const int32_t limit = std::min({static_cast<int32_t>(record_.U16(hdr::kNumBlocks)),
                                  kMaxBlocks, blocksHeld_});
  if (block_ < 1) block_ = 1;
  // Moves on past used-up and empty blocks. If block 1 has length 5 and blockPos_ is 6, the next
  // character is the first of block 2.
  while (block_ <= limit && blockPos_ > BlockLength(block_)) {
    ++block_;
    blockPos_ = 1;
  }
  char c = 0;
  // Offset 0 is the length byte, not text, so a position below 1 counts as the end. The method
  // returns 0 there; since a 0 could also be stored text, EndOfText is the way to tell.
  if (block_ > limit || blockPos_ < 1) {
    endOfText_ = true;
  } else {
    c = static_cast<char>(
        text_[static_cast<size_t>(block_ - 1) * kBlockSize + static_cast<size_t>(blockPos_)]);
  }
  ++blockPos_;
  return c;
}

bool HudsonMsgBase::EndOfText() {
  if (endOfText_) return true;
  const int32_t limit = std::min({static_cast<int32_t>(record_.U16(hdr::kNumBlocks)),
                                  kMaxBlocks, blocksHeld_});
  // Looks ahead on copies, skipping blocks the same way as ReadChar, so that asking does not move
  // the reading position. Trailing empty blocks therefore already count as the end.
  int32_t block = std::max(block_, 1), pos = blockPos_;
  while (block <= limit && pos > BlockLength(block)) {
    ++block;
    pos = 1;
  }
  return block > limit || pos < 1;
}

void HudsonMsgBase::SetTextPos(int32_t position) {
  // The upper 16 bits hold the block and the lower 16 the offset: 0x00020005 is offset 5 in block
  // 2. The clamps allow one step beyond either end, which ReadChar treats as the end of the text,
  // and keep the index inside text_.
  block_ = std::clamp(position >> 16, 0, kMaxBlocks + 1);
  blockPos_ = std::clamp(position & 0xFFFF, 0, kBlockChars + 1);
}

std::string HudsonMsgBase::ReadLine(int32_t maxLen) {
  std::string line = MsgBaseObj::ReadLine(maxLen);
  // Reading the text has a side effect: a MSGID line replaces the sender address from the header,
  // which has no point. From "1:2/3.4@net 99" the part before the @ is used; without an @ it ends
  // at the first space.
  if (line.size() >= 7 && SupCase(line.substr(0, 7)) == "\x01MSGID:") {
    std::string_view rest(line);
    rest.remove_prefix(7);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    size_t end = rest.find('@');
    if (end == std::string_view::npos) end = rest.find(' ');
    std::string text(rest.substr(0, end));
    NetAddress addr;
    StringToAddr(text, addr);
    header_.origAddr = {static_cast<uint16_t>(addr.zone & 0xFF), addr.net, addr.node, addr.point};
  }
  return line;
}

void HudsonMsgBase::StartTextRewrite() {
  block_ = 1;
  blockPos_ = 0;
  text_[0] = 0;
  lastWasCr_ = true;
}

int32_t HudsonMsgBase::AppendBlocks() {
  const int32_t start = txt_.FileSize();
  if (start >= kMaxTextBlocks) {
    LogEntry('!', "Hudson base " + directory_ + " is full: msgtxt.bbs holds " +
                      std::to_string(kMaxTextBlocks) + " text blocks");
    return kMbTextFull;
  }
  record_.SetU16(hdr::kStartBlock, static_cast<uint16_t>(start));
  return WriteAt(txt_, start, text_.data(), record_.U16(hdr::kNumBlocks));
}

// code goes in and out: an error from an earlier step passes through and nothing is written. On
// success the old blocks stay in the file, and the stored header still points at them until
// RewriteHeader runs.
void HudsonMsgBase::RewriteText(int32_t& code) {
  if (code != 0) return;
  if (!open_) {
    code = kErrNotOpen;
    return;
  }
  FinishText();
  // The new text goes to fresh blocks at the end, never over another
  // message's; the header points at them once RewriteHeader writes it.
  const bool took = !locked_;
  if (took && !LockBase()) {
    code = kMbLockFailed;
    return;
  }
  code = AppendBlocks();
  if (code == 0) txt_.FlushBuffers();
  if (took) UnlockBase();
}

// ---------------------------------------------------------------------------
// Writing

int32_t HudsonMsgBase::WriteMessage() {
  if (!open_) return kErrNotOpen;
  FinishText();
  EncodeRecord();
  uint8_t msg = record_.U8(hdr::kMsgAttr);
  switch (header_.mailType) {
    case kMailEcho:
      msg &= static_cast<uint8_t>(~(kMsgNetPending | kMsgNetmail | kMsgEchoPending));
      if (echo_) msg |= kMsgEchoPending;
      break;
    case kMailNet:
      msg &= static_cast<uint8_t>(~(kMsgEchoPending | kMsgNetPending));
      msg |= kMsgNetmail;
      if (echo_) msg |= kMsgNetPending;
      break;
    default:
      msg &= static_cast<uint8_t>(~(kMsgNetPending | kMsgNetmail | kMsgEchoPending));
      break;
  }
  record_.SetU8(hdr::kMsgAttr, msg);
  record_.SetU8(hdr::kBoard, static_cast<uint8_t>(board_));

  const bool took = !locked_;
  if (took && !LockBase()) return kMbLockFailed;
  const InfoRecord counters = infoRec_;
  FileObj* const files[] = {&txt_, &hdr_, &toIdx_, &idx_};
  int64_t sizes[std::size(files)];
  for (size_t i = 0; i < std::size(files); ++i) sizes[i] = files[i]->FileSize();
  int32_t position = 0;
  int32_t code = WriteLocked(position);
  // A failed write leaves the counters as they were under the lock, the
  // files as long as they were (no blocks or records of a message that is
  // not there), and the lock is given back either way.
  if (code != 0) {
    infoRec_ = counters;
    for (size_t i = 0; i < std::size(files); ++i)
      if (files[i]->FileSize() > sizes[i]) {
        files[i]->Truncate(sizes[i]);
        files[i]->IoResult();
      }
  }
  if (took && !UnlockBase() && code == 0) code = kMbLockFailed;
  if (code != 0) return code;
  for (FileObj* file : {&idx_, &toIdx_, &txt_, &hdr_, &info_}) file->FlushBuffers();
  position_ = position;
  DecodeRecord();
  return 0;
}

int32_t HudsonMsgBase::WriteLocked(int32_t& newPosition) {
  int32_t code = CheckLocked();
  if (code != 0) return code;
  const uint16_t highest = infoRec_.U16(info::kHighest);
  // FFFF marks a deleted entry: no message may get that number.
  if (highest >= kDeletedNumber - 1) {
    LogEntry('!', "Hudson base " + directory_ + " is full: message numbers end at " +
                      std::to_string(kDeletedNumber - 1));
    return kMbTextFull;
  }
  code = AppendBlocks();
  if (code != 0) return code;

  const int32_t position = hdr_.FileSize();
  const auto number = static_cast<uint16_t>(highest + 1);
  infoRec_.SetU16(info::kHighest, number);
  infoRec_.SetU16(info::kActive, static_cast<uint16_t>(infoRec_.U16(info::kActive) + 1));
  if (board_ >= 1 && board_ <= kMaxBoards) {
    const size_t at = info::kBoardActive + 2 * static_cast<size_t>(board_ - 1);
    infoRec_.SetU16(at, static_cast<uint16_t>(infoRec_.U16(at) + 1));
  }
  record_.SetU16(hdr::kMsgNum, number);

  std::array<std::byte, kIndexSize> entry{};
  PutU16(entry, 0, number);
  PutU8(entry, 2, static_cast<uint8_t>(board_));
  const auto receiver = ToEntry(record_.Str(hdr::kTo));
  code = WriteAt(hdr_, position, record_.bytes.data(), 1);
  if (code == 0) code = WriteAt(toIdx_, position, receiver.data(), 1);
  if (code == 0) code = WriteAt(idx_, position, entry.data(), 1);
  if (code != 0) return code;

  if (echo_ && (header_.mailType == kMailEcho || header_.mailType == kMailNet)) {
    std::string_view list = header_.mailType == kMailEcho ? "echomail.bbs" : "netmail.bbs";
    // The message is stored: a failed export entry is reported in the log,
    // not as a failed post that the poster would write a second time.
    int32_t exportCode = AppendExport(list, position);
    if (exportCode != 0)
      LogEntry('!', "Unable to add message #" + std::to_string(number) + " to " +
                        Path(list) + " (" + std::to_string(exportCode) + ")");
  }
  newPosition = position;
  return 0;
}

int32_t HudsonMsgBase::AppendExport(std::string_view fileName, int32_t position) {
  const std::string name = Path(fileName);
  if (!CreateIfMissing(name)) return kAccessDenied;
  FileObj list;
  int32_t code = OpenShared(list, name, kExportSize);
  if (code != 0) return code;
  std::array<std::byte, kExportSize> record{};
  // The export list holds the record position in msghdr.bbs, not the message number.
  PutU32(record, 0, static_cast<uint32_t>(position));
  code = WriteAt(list, list.FileSize(), record.data(), 1);
  list.Close();
  int32_t closeCode = list.IoResult();
  // A write error takes precedence; an error that shows only on closing is still reported.
  return code != 0 ? code : closeCode;
}

int32_t HudsonMsgBase::RewriteHeader() {
  if (!open_) return kErrNotOpen;
  if (position_ < 0 || position_ >= hdr_.FileSize()) return kErrNoMessage;
  // A position keeps its message number and board whatever header the
  // object holds.
  HeaderRecord stored;
  if (ReadAt(hdr_, position_, stored.bytes.data(), 1) != 1) return kErrReadNothing;
  EncodeRecord();
  record_.SetU16(hdr::kMsgNum, stored.U16(hdr::kMsgNum));
  record_.SetU8(hdr::kBoard, stored.U8(hdr::kBoard));
  const bool deleted = (record_.U8(hdr::kMsgAttr) & kMsgDeleted) != 0;
  const bool received = (record_.U8(hdr::kMsgAttr) & kMsgReceived) != 0;
  const auto receiver = ToEntry(deleted    ? kDeletedMark
                                : received ? kReceivedMark
                                           : std::string_view(record_.Str(hdr::kTo)));
  std::array<std::byte, kIndexSize> entry{};
  PutU16(entry, 0, deleted ? kDeletedNumber : record_.U16(hdr::kMsgNum));
  PutU8(entry, 2, record_.U8(hdr::kBoard));
  int32_t code = WriteAt(hdr_, position_, record_.bytes.data(), 1);
  if (code == 0) code = WriteAt(toIdx_, position_, receiver.data(), 1);
  if (code == 0) code = WriteAt(idx_, position_, entry.data(), 1);
  if (code == 0) NoteIndexEntry(position_, entry);
  return code;
}

int32_t HudsonMsgBase::DeleteMessage() {
  if (!open_) return kErrNotOpen;
  const bool took = !locked_;
  if (took && !LockBase()) return kMbLockFailed;
  const InfoRecord counters = infoRec_;
  int32_t code = 0;
  if (position_ < 0 || position_ >= hdr_.FileSize()) {
    code = kErrNoMessage;
  } else if (ReadAt(hdr_, position_, record_.bytes.data(), 1) != 1) {
    code = kErrReadNothing;
  } else {
    const uint8_t msg = record_.U8(hdr::kMsgAttr);
    if ((msg & kMsgDeleted) == 0) {
      auto down = [this](size_t at) {
        const uint16_t v = infoRec_.U16(at);
        if (v > 0) infoRec_.SetU16(at, static_cast<uint16_t>(v - 1));
      };
      down(info::kActive);
      const uint8_t board = record_.U8(hdr::kBoard);
      if (board >= 1 && board <= kMaxBoards) down(info::kBoardActive + 2 * (board - 1));
    }
    record_.SetU8(hdr::kMsgAttr, msg | kMsgDeleted);
    const auto receiver = ToEntry(kDeletedMark);
    std::array<std::byte, kIndexSize> entry{};
    PutU16(entry, 0, kDeletedNumber);
    PutU8(entry, 2, record_.U8(hdr::kBoard));
    code = WriteAt(hdr_, position_, record_.bytes.data(), 1);
    if (code == 0) code = WriteAt(toIdx_, position_, receiver.data(), 1);
    if (code == 0) code = WriteAt(idx_, position_, entry.data(), 1);
    if (code == 0) NoteIndexEntry(position_, entry);
    DecodeRecord();
  }
  if (code != 0) infoRec_ = counters;
  if (took && !UnlockBase() && code == 0) code = kMbLockFailed;
  return code;
}

// ---------------------------------------------------------------------------
// Reading and navigation

void HudsonMsgBase::ReadHeader() {
  if (!open_ || position_ < 0 || ReadAt(hdr_, position_, record_.bytes.data(), 1) != 1)
    record_.Clear();
  DecodeRecord();
}

bool HudsonMsgBase::LoadIndex(int32_t start, int32_t count) {
  indexStart_ = std::max(start, 0);
  count = std::clamp(count, 0, kIndexChunk);
  // A failed read and the end of the file look the same: no entries. indexStart_ is set either
  // way, so position_ still makes sense afterwards.
  indexCount_ = open_ && count > 0 ? ReadAt(idx_, indexStart_, index_.data(), count) : 0;
  return indexCount_ > 0;
}

bool HudsonMsgBase::Qualifies(int32_t entry, uint16_t& number) const {
  number = EntryNumber(entry);
  return number != kDeletedNumber && index_[static_cast<size_t>(entry) * kIndexSize + 2] == board_;
}

uint16_t HudsonMsgBase::EntryNumber(int32_t entry) const {
  const size_t at = static_cast<size_t>(entry) * kIndexSize;
  return static_cast<uint16_t>(index_[at] | index_[at + 1] << 8);
}

void HudsonMsgBase::NoteIndexEntry(int32_t position, std::span<const std::byte, kIndexSize> entry) {
  const int32_t at = position - indexStart_;
  if (at < 0 || at >= indexCount_) return;
  for (size_t k = 0; k < kIndexSize; ++k)
    index_[static_cast<size_t>(at) * kIndexSize + k] = static_cast<uint8_t>(entry[k]);
}

// Numbers rise in the order of msgidx.bbs, so a message at or above the
// number is found from where the object stands: forward when it lies ahead,
// otherwise back to the last entry below it and forward from there. A page
// walking the base reads the index once instead of from its start at every
// message.
void HudsonMsgBase::GoTo(int32_t number) {
  pastEnd_ = false;
  const int32_t target = std::max(number, 1);
  const bool placed = open_ && indexCount_ >= 0 && indexEntry_ >= -1 && indexEntry_ <= indexCount_;
  if (!placed || (indexStart_ == 0 && indexCount_ == 0)) {
    LoadIndex(0, kIndexChunk);
    indexEntry_ = -1;
  } else if (target <= currentNumber_) {
    // Back to the last entry of any board below the number.
    int32_t entry = indexStart_ + std::min(indexEntry_, indexCount_);
    for (;;) {
      if (--entry < 0) break;
      if (entry < indexStart_) {
        // Most of the window behind the entry, some ahead of it, for the
        // forward search that follows.
        const int32_t start = std::max(0, entry - kIndexChunk * 3 / 4);
        LoadIndex(start, kIndexChunk);
        if (indexCount_ <= entry - indexStart_) {
          entry = -1;
          break;
        }
      }
      const uint16_t at = EntryNumber(entry - indexStart_);
      if (at != kDeletedNumber && at < target) break;
    }
    if (entry < 0) {
      if (indexStart_ != 0) LoadIndex(0, kIndexChunk);
      indexEntry_ = -1;
    } else {
      indexEntry_ = entry - indexStart_;
    }
  }
  currentNumber_ = target - 1;
  GoNext();
}

void HudsonMsgBase::GoNext() {
  for (;;) {
    ++indexEntry_;
    if (indexEntry_ >= indexCount_) {
      LoadIndex(indexStart_ + indexCount_, kIndexChunk);
      // LoadIndex has moved the window on, so the entry starts again at its beginning. With
      // nothing loaded, position_ becomes the record after the last one, which ReadHeader turns
      // into an empty header.
      indexEntry_ = 0;
      if (indexCount_ == 0) {
        pastEnd_ = true;
        currentNumber_ = kBeyondNumbers;
        break;
      }
    }
    uint16_t number;
    // Entries are taken in file order, and a number not above the current one is passed over, so a
    // number read before is not returned again.
    if (Qualifies(indexEntry_, number) && number > currentNumber_) {
      currentNumber_ = number;
      header_.msgNum = number;
      pastEnd_ = false;
      break;
    }
  }
  position_ = indexStart_ + indexEntry_;
}

void HudsonMsgBase::GoPrevious() {
  pastEnd_ = false;
  for (;;) {
    --indexEntry_;
    if (indexEntry_ < 0) {
      // Before the first entry: a GoNext or GoTo from here starts with it.
      if (indexStart_ == 0) {
        pastEnd_ = true;
        indexEntry_ = -1;
        break;
      }
      const int32_t start = std::max(0, indexStart_ - kIndexChunk);
      LoadIndex(start, indexStart_ - start);
      indexEntry_ = indexCount_ - 1;
      if (indexCount_ == 0) {
        pastEnd_ = true;
        indexEntry_ = -1;
        break;
      }
    }
    uint16_t number;
    if (Qualifies(indexEntry_, number) && number < currentNumber_) {
      currentNumber_ = number;
      header_.msgNum = number;
      break;
    }
  }
  position_ = std::max(0, indexStart_ + indexEntry_);
}

void HudsonMsgBase::FirstForUser(std::string_view name, std::string_view handle) {
  // The keys are trimmed, put in upper case and cut to 35 characters, since NextForUser compares
  // whole names in upper case.
  userKeys_[0] = SupCase(Trim(name)).substr(0, 35);
  userKeys_[1] = SupCase(Trim(handle)).substr(0, 35);
  toNext_ = 0;
  NextForUser();
}

// Searches the receivers of all boards, not just board_. A hit sets position_ and loads its
// header; toNext_ then points behind it, so the next call continues from there.
void HudsonMsgBase::NextForUser() {
  foundForUser_ = false;
  if (!open_) return;
  std::array<std::byte, kToChunk * kToIndexSize> chunk;
  for (;;) {
    const int32_t got = ReadAt(toIdx_, toNext_, chunk.data(), kToChunk);
    if (got <= 0) return;
    for (int32_t i = 0; i < got; ++i) {
      const std::string name = SupCase(
          GetPString(std::span<const std::byte>(chunk).subspan(static_cast<size_t>(i) * kToIndexSize,
                                                              kToIndexSize),
                     kToName));
      // An empty key is left out, or a user without a handle would match entries with an empty
      // receiver.
      const bool match = (!userKeys_[0].empty() && name == userKeys_[0]) ||
                         (!userKeys_[1].empty() && name == userKeys_[1]);
      if (!match) continue;
      position_ = toNext_ + i;
      ReadHeader();
      // The name alone isn't enough, because the header may already say received or deleted. Such
      // a hit is skipped, though position_ and header_ have moved to it by then.
      if (!IsReceived() && !IsDeleted()) {
        toNext_ = position_ + 1;
        foundForUser_ = true;
        return;
      }
    }
    toNext_ += got;
  }
}

// ---------------------------------------------------------------------------
// Counts and last-read records

int32_t HudsonMsgBase::CountMessages() {
  if (board_ < 1 || board_ > kMaxBoards) return 0;
  InfoRecord fresh;
  // Reads the counter from disk by name, so it works without opening the base and sees what other
  // processes have written.
  if (ReadFileAt(Path(kInfoName), fresh.bytes.data(), kInfoSize, 0) != 0) return 0;
  return fresh.U16(info::kBoardActive + 2 * static_cast<size_t>(board_ - 1));
}

int32_t HudsonMsgBase::GetLastRead(int32_t userRecord, uint32_t) {
  if (board_ < 1 || board_ > kMaxBoards || userRecord < 0) return 0;
  const std::string name = Path(kLastReadName);
  // User records count from 0: record 2 starts at 2 * kLastReadSize and ends at 3 * kLastReadSize.
  // A file shorter than that has no entry for this user, and the answer is 0. The 64-bit
  // arithmetic keeps large record numbers from overflowing.
  const int64_t end = (int64_t{userRecord} + 1) * kLastReadSize;
  if (SizeOfFile(name) < end) return 0;
  std::array<std::byte, kLastReadSize> record{};
  if (ReadFileAt(name, record.data(), kLastReadSize, end - kLastReadSize) != 0) return 0;
  return GetU16(record, 2 * static_cast<size_t>(board_ - 1));
}

void HudsonMsgBase::SetLastRead(int32_t userRecord, int32_t msgNum, uint32_t) {
  if (board_ < 1 || board_ > kMaxBoards || userRecord < 0) return;
  const std::string name = Path(kLastReadName);
  const int64_t end = (int64_t{userRecord} + 1) * kLastReadSize;
  if (end > INT32_MAX) return;
  // A user beyond the end of the file gets a record by growing the file to the end of that record
  // first; if that fails, the pointer is not stored.
  if (SizeOfFile(name) < end && ExtendFile(name, end) != 0) return;
  // Only this board's entry is written, so a concurrent update of another
  // board's pointer in the same record is not undone.
  std::array<std::byte, 2> entry{};
  PutU16(entry, 0, static_cast<uint16_t>(msgNum));
  WriteFileAt(name, entry.data(), 2, end - kLastReadSize + 2 * (board_ - 1));
}

}  // namespace kiv
