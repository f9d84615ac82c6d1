#include "msgbase/squish.h"

#include <algorithm>

#include "platform/boardpath.h"
#include "platform/log.h"
#include "platform/fileutil.h"
#include "platform/workfile.h"
#include "support/dates.h"

namespace kiv {

using namespace squish;

namespace {

constexpr int32_t kErrNotOpen = 6;
constexpr int32_t kErrNoMessage = 87;  // no message selected
constexpr int32_t kMaxHeaderLength = 364;
// Index entries read at a time while the base is only read.
constexpr int32_t kIndexWindow = 1024;
constexpr uint32_t kNoUid = 0;

// Some fields are 16-bit in one layout and 32-bit in the other, so the width comes from the
// Layout. Any width other than 2 is handled as 4 bytes.
uint32_t Get(std::span<const std::byte> b, size_t offset, int width) {
  return width == 2 ? GetU16(b, offset) : GetU32(b, offset);
}
void Put(std::span<std::byte> b, size_t offset, int width, uint32_t v) {
  if (width == 2)
    PutU16(b, offset, static_cast<uint16_t>(v));
  else
    PutU32(b, offset, v);
}

// Zero-terminated text of a field, at most max characters.
std::string GetZString(std::span<const std::byte> b, Field f, size_t max) {
  // The text may fill the field without a terminator, so the loop is bounded by the field size and
  // max as well as by the zero byte.
  std::span<const std::byte> field = FieldBytes(b, f);
  std::string out;
  for (size_t i = 0; i < field.size() && i < max; ++i) {
    const auto c = std::to_integer<char>(field[i]);
    if (c == '\0') break;
    out.push_back(c);
  }
  return out;
}
void PutZString(std::span<std::byte> b, Field f, std::string_view s, size_t max) {
  std::span<std::byte> field = FieldBytes(b, f);
  // An empty field must leave here, since size() - 1 below is unsigned and would wrap to a huge
  // length.
  if (field.empty()) return;
  const size_t n = std::min({s.size(), max, field.size() - 1});
  // The rest of the field is zeroed, so a shorter text leaves nothing of a longer one behind and a
  // terminator is always there. A path of 100 characters in the 80-byte base name with max 77
  // gives n = 77, and bytes 77 to 79 become zero.
  for (size_t i = 0; i < field.size(); ++i)
    field[i] = i < n ? static_cast<std::byte>(s[i]) : std::byte{0};
}

// Squish keeps the date half of a packed date-time first.
uint32_t SwapHalves(uint32_t v) { return v << 16 | v >> 16; }

int32_t TwoDigits(std::string_view s, size_t at) {
  // The check matters because substr throws when its start lies past the end; a date or time text
  // that is too short yields 0 instead.
  return at < s.size() ? FVal(s.substr(at, 2)) : 0;
}

std::string HourMinute(uint32_t packed) {
  if (packed == 0) return "00:00";
  const DateTimeRecord d = UnpackDateTime(packed);
  return LeadingZero(d.hour, 2) + ":" + LeadingZero(d.min, 2);
}

NetAddress GetAddr(std::span<const std::byte> b, size_t at) {
  return {GetU16(b, at), GetU16(b, at + 2), GetU16(b, at + 4), GetU16(b, at + 6)};
}
void PutAddr(std::span<std::byte> b, size_t at, const NetAddress& a) {
  PutU16(b, at, a.zone);
  PutU16(b, at + 2, a.net);
  PutU16(b, at + 4, a.node);
  PutU16(b, at + 6, a.point);
}

int32_t OpenShared(FileObj& file, const std::string& name, int32_t recordSize, bool retry) {
  file.Assign(name);
  file.SetOpenMode(kAccessReadWrite | kDenyNone);
  const bool done = retry ? OpenRetry(file, recordSize) : file.Open(recordSize);
  const int32_t code = file.IoResult();
  // A failed open must not look like success, so a failure that left no I/O code is reported as 2.
  return done ? 0 : (code != 0 ? code : 2);
}

// The attribute bits and the common flags they stand for.
struct AttrMap {
  // The bit in the message header on disk, then the bit in header_.attributes.
  uint32_t squish, common;
};
// DecodeMessage and EncodeMessage both walk this table, so a new row works in both directions. The
// scanned bit is not here because it travels in scanned_.
constexpr AttrMap kAttrMap[] = {
    {kPrivate, kAttrPrivate},   {kCrash, kAttrCrash},
    {kReceived, kAttrReceived}, {kSent, kAttrSent},
    {kAttach, kAttrAttach},     {kKillSent, kAttrKillSent},
    {kLocal, kAttrLocal},       {kFileRequest, kAttrFileRequest},
    {kReceiptRequest, kAttrReceiptRequest}, {kIsReceipt, kAttrIsReceipt},
    {kAuditRequest, kAttrAuditRequest},
};

}  // namespace

namespace squish {

const Layout* LayoutOf(std::span<const std::byte> h) {
  const uint16_t publicSize = GetU16(h, kPublicLayout.frameSizeField);
  const uint32_t wideSize = GetU32(h, kWideLayout.frameSizeField);
  // The 16-bit size is tested first, so a header that would satisfy both tests counts as the
  // public layout.
  if (publicSize == kPublicLayout.frameSize) return &kPublicLayout;
  // The widened layout names its 32-byte frames, or leaves the size 0.
  if (wideSize == static_cast<uint32_t>(kWideLayout.frameSize) || (wideSize == 0 && publicSize == 0))
    return &kWideLayout;
  return nullptr;
}

// Hashes the name without regard to ASCII case, four bits of shift per character. For "AB" h is 97
// after the first letter and 97 * 16 + 98 = 1650 after the second, the same as for "ab". The
// result is stored in the index, so changing the arithmetic would break the match with existing
// entries.
uint32_t ReceiverHash(std::string_view name) {
  uint32_t h = 0;
  for (char c : name) {
    auto u = static_cast<uint8_t>(c);
    if (u >= 'A' && u <= 'Z') u = static_cast<uint8_t>(u + 32);
    h = (h << 4) + u;
    const uint32_t g = h & 0xF0000000u;
    // The top four bits are folded into bits 4 to 7. They are also left in place, and drop out
    // with the next shift by 4.
    if (g != 0) h |= g >> 24 | g;
  }
  return h & 0x7FFFFFFFu;
}

}  // namespace squish

SquishMsgBase::SquishMsgBase() {
  // These capacities equal the lengths EncodeMessage lets through for names and subject.
  nameCapacity_ = 34;
  subjectCapacity_ = 71;
  // The buffer gets its full size once; PutChar and StartReading rely on that and check only
  // against kTextCapacity.
  text_.resize(kTextCapacity);
}

// Closing also releases a lock still held, which writes the pending index and header.
SquishMsgBase::~SquishMsgBase() { CloseBase(); }

void SquishMsgBase::SetBasePath(std::string_view path) {
  MsgBaseObj::SetBasePath(path);
  std::string full = FullPath(path);
  // The extension goes: everything from the first "." of the file name on.
  const std::string_view directory = boardpath::DirectoryPart(full);
  // The search starts behind the directory, so a dot in a directory name is not taken for the
  // extension: C:\BBS.1\GEN.SQD becomes C:\BBS.1\GEN.
  const size_t dot = full.find('.', directory.size());
  if (dot != std::string::npos) full.resize(dot);
  path_ = full;
}

bool SquishMsgBase::BaseExists() { return EntryExists(path_ + ".SQD"); }

// ---------------------------------------------------------------------------
// Files, header and index

int32_t SquishMsgBase::CreateBase(int32_t maxMsgs, int32_t maxDays) {
  if (sqd_.IsOpen()) return kErrBaseOpen;
  const std::string_view directory = boardpath::DirectoryPart(path_);
  if (!directory.empty()) MakePath(directory);
  const Layout& l = kPublicLayout;
  RecordImage<kBaseHeaderSize> h;
  h.SetU16(0, kBaseHeaderSize);
  // Uids start at 1, because 0 is kNoUid and marks "no message selected".
  h.SetU32(l.nextUid, 1);
  PutZString(h.bytes, Field{l.baseName, 80}, path_, 77);
  h.SetU32(l.endOffset, kBaseHeaderSize);
  // A negative limit becomes 0, which WriteLocked takes as no limit.
  h.SetU32(l.maxMsgs, static_cast<uint32_t>(std::max(maxMsgs, 0)));
  Put(h.bytes, l.maxDays, l.maxDaysWidth, static_cast<uint32_t>(std::max(maxDays, 0)));
  Put(h.bytes, l.frameSizeField, l.frameSizeWidth, static_cast<uint32_t>(l.frameSize));
  // The index and last-read files first: a base whose .sqd exists is whole.
  CreateIfMissing(path_ + ".SQI");
  CreateIfMissing(path_ + ".SQL");
  int32_t code = PublishNewFile(path_ + ".SQD", h.bytes.data(), kBaseHeaderSize);
  // Code 80 is the system's "file exists" error. A base that is already there counts as created
  // and keeps its contents.
  return code == 80 ? 0 : code;
}

int32_t SquishMsgBase::ReadBase() {
  RecordImage<kBaseHeaderSize> h;
  sqd_.Seek(0);
  int32_t got = 0;
  ReadRetry(sqd_, h.bytes.data(), kBaseHeaderSize, got);
  sqd_.IoResult();
  // A short read or an oversized header length is refused before anything is stored. layout_ and
  // base_ change only after the checks have passed, so a failed reread leaves the previous header
  // in memory.
  if (got < kBaseHeaderSize || h.U16(0) > kMaxHeaderLength) return kErrBadHeader;
  const Layout* layout = LayoutOf(h.bytes);
  if (!layout) return kErrBadHeader;
  layout_ = layout;
  base_ = h;
  return 0;
}

// Entries the index file holds for the base header's count; entries past
// the count are other programs' leftovers.
int32_t SquishMsgBase::IndexCount() {
  const int64_t records = std::max<int64_t>(sqi_.FileSize(), 0);
  return static_cast<int32_t>(std::min<int64_t>({Base32(layout_->count), records, INT32_MAX}));
}

void SquishMsgBase::LoadIndex() {
  count_ = ReadEntries(0, IndexCount());
  dirtyFrom_ = count_;
  loadedHeader_ = base_;
}

void SquishMsgBase::ForgetIndex() {
  index_.clear();
  windowStart_ = 0;
  count_ = IndexCount();
  dirtyFrom_ = count_;
  loadedHeader_ = base_;
}

bool SquishMsgBase::IndexIsWhole() const {
  return windowStart_ == 0 && static_cast<int32_t>(index_.size()) == count_;
}

void SquishMsgBase::LoadWindow(int32_t first) {
  first = std::clamp(first, 0, std::max(count_ - 1, 0));
  ReadEntries(first, std::min(kIndexWindow, count_ - first));
}

int32_t SquishMsgBase::ReadEntries(int32_t first, int32_t wanted) {
  std::vector<std::byte> raw(static_cast<size_t>(std::max(wanted, 0)) * kIndexRecord);
  int32_t got = 0;
  if (wanted > 0) {
    sqi_.Seek(first);
    ReadRetry(sqi_, raw.data(), wanted, got);
    sqi_.IoResult();
  }
  index_.clear();
  index_.reserve(static_cast<size_t>(got));
  for (int32_t i = 0; i < got; ++i) {
    const size_t at = static_cast<size_t>(i) * kIndexRecord;
    index_.push_back({GetU32(raw, at), GetU32(raw, at + 4), GetU32(raw, at + 8)});
  }
  windowStart_ = first;
  return got;
}

const IndexEntry* SquishMsgBase::Entry(int32_t i) {
  if (i < 0 || i >= count_) return nullptr;
  const int32_t end = windowStart_ + static_cast<int32_t>(index_.size());
  if (i < windowStart_ || i >= end) {
    // Stepping back keeps most of the new window behind the entry.
    LoadWindow(i < windowStart_ ? i - kIndexWindow * 3 / 4 : i - kIndexWindow / 4);
    if (i < windowStart_ || i >= windowStart_ + static_cast<int32_t>(index_.size())) return nullptr;
  }
  return &index_[static_cast<size_t>(i - windowStart_)];
}

uint32_t SquishMsgBase::UidAt(int32_t i) {
  const int32_t end = windowStart_ + static_cast<int32_t>(index_.size());
  if (i >= windowStart_ && i < end) return index_[static_cast<size_t>(i - windowStart_)].uid;
  std::array<std::byte, kIndexRecord> raw{};
  sqi_.Seek(i);
  int32_t got = 0;
  ReadRetry(sqi_, raw.data(), 1, got);
  sqi_.IoResult();
  return got == 1 ? GetU32(raw, 4) : UINT32_MAX;
}

void SquishMsgBase::Refresh() {
  // The in-memory index is the current one while this object holds the lock.
  if (!open_ || locked_ || ReadBase() != 0) return;
  if (base_.bytes != loadedHeader_.bytes) ForgetIndex();
}

int32_t SquishMsgBase::WriteIndex() {
  // Only entries from dirtyFrom_ on are written. If the fifth of ten messages was deleted, count_
  // is 9 and dirtyFrom_ is 4, so entries 4 to 8 go out and the file is then cut from 10 records to
  // 9.
  const int32_t from = std::clamp(dirtyFrom_, 0, count_);
  std::vector<std::byte> raw(static_cast<size_t>(count_ - from) * kIndexRecord);
  for (int32_t i = from; i < count_; ++i) {
    const size_t at = static_cast<size_t>(i - from) * kIndexRecord;
    const IndexEntry& e = index_[static_cast<size_t>(i)];
    PutU32(raw, at, e.offset);
    PutU32(raw, at + 4, e.uid);
    PutU32(raw, at + 8, e.hash);
  }
  // In place from the first changed entry: a reader never finds the index
  // empty, and a killed writer leaves the entries before it untouched.
  sqi_.Seek(from);
  if (count_ > from) WriteRetry(sqi_, raw.data(), count_ - from);
  // Cutting comes after the write, so the file shrinks only once the moved entries are in their
  // new places.
  if (sqi_.FileSize() > count_) sqi_.Truncate(count_);
  dirtyFrom_ = count_;
  return sqi_.IoResult();
}

int32_t SquishMsgBase::OpenBase() {
  if (OpenShared(sqi_, path_ + ".SQI", kIndexRecord, true) != 0) return kErrIndexOpen;
  int32_t code = OpenShared(sqd_, path_ + ".SQD", 1, false);
  if (code == 0) code = ReadBase();
  if (code != 0) {
    CloseChecked(sqi_);
    CloseChecked(sqd_);
    return code;
  }
  open_ = true;
  ForgetIndex();
  return 0;
}

int32_t SquishMsgBase::CloseBase() {
  // The lock goes first, since UnlockBase still writes to both files.
  if (locked_) UnlockBase();
  CloseChecked(sqd_);
  CloseChecked(sqi_);
  open_ = false;
  return 0;
}

bool SquishMsgBase::LockBase() {
  // A nested call must not reload: changes made under the lock so far exist only in base_ and
  // index_ and would be lost.
  if (locked_) return true;
  if (!open_) return false;
  // The lock is the first byte of the data file.
  locked_ = LockRange(sqd_, 0, 1) == 0;
  // Others may have used or freed frames while this object had no lock, so the free list is read
  // anew when next needed.
  cacheBuilt_ = false;
  freeCache_.clear();
  // The header and index are read after the lock is taken, so next uid, end offset and counts are
  // those the last writer left.
  if (ReadBase() != 0) {
    // A header that no longer reads is not written back.
    if (locked_) UnlockRange(sqd_, 0, 1);
    locked_ = false;
    return false;
  }
  LoadIndex();
  return locked_;
}

bool SquishMsgBase::UnlockBase() {
  if (!locked_) return true;
  WriteIndex();
  sqd_.Seek(0);
  WriteRetry(sqd_, base_.bytes.data(), kBaseHeaderSize);
  sqd_.IoResult();
  loadedHeader_ = base_;
  if (UnlockRange(sqd_, 0, 1) == 0) locked_ = false;
  return !locked_;
}

int32_t SquishMsgBase::CountMessages() {
  RecordImage<kBaseHeaderSize> h;
  // Reads the header straight from the file by path, so it also works while the base is closed; an
  // unreadable or unknown header counts as 0 messages.
  if (ReadFileAt(path_ + ".SQD", h.bytes.data(), kBaseHeaderSize, 0) != 0) return 0;
  const Layout* layout = LayoutOf(h.bytes);
  return layout ? static_cast<int32_t>(h.U32(layout->count)) : 0;
}

int32_t SquishMsgBase::GetHighMsgNum() {
  // Unique ids are 32-bit unsigned; a damaged header may give any of them.
  return static_cast<int32_t>(std::clamp<int64_t>(int64_t{Base32(layout_->nextUid)} - 1, 0, INT32_MAX));
}

// ---------------------------------------------------------------------------
// Frames

bool SquishMsgBase::ReadFrame(uint32_t offset, Frame& frame) {
  // Offset 0 stands for "no frame" in the links, and anything inside the base header cannot be a
  // frame.
  if (offset < static_cast<uint32_t>(kBaseHeaderSize)) return false;
  std::array<std::byte, 32> raw{};
  sqd_.Seek(offset);
  int32_t got = 0;
  ReadRetry(sqd_, raw.data(), layout_->frameSize, got);
  sqd_.IoResult();
  // The signature check keeps a damaged link from being followed into message text. On failure
  // frame is left as it was.
  if (got != layout_->frameSize || GetU32(raw, 0) != kFrameSignature) return false;
  frame.next = GetU32(raw, 4);
  frame.prev = GetU32(raw, 8);
  frame.frameLength = GetU32(raw, 12);
  frame.messageLength = GetU32(raw, 16);
  frame.controlLength = GetU32(raw, 20);
  frame.type = static_cast<uint16_t>(Get(raw, layout_->frameType, layout_->frameTypeWidth));
  return true;
}

void SquishMsgBase::WriteFrame(uint32_t offset, const Frame& frame) {
  // The same bound as in ReadFrame; here it keeps a bad link from overwriting the base header.
  if (offset < static_cast<uint32_t>(kBaseHeaderSize)) return;
  std::array<std::byte, 32> raw{};
  PutU32(raw, 0, kFrameSignature);
  PutU32(raw, 4, frame.next);
  PutU32(raw, 8, frame.prev);
  PutU32(raw, 12, frame.frameLength);
  PutU32(raw, 16, frame.messageLength);
  PutU32(raw, 20, frame.controlLength);
  Put(raw, layout_->frameType, layout_->frameTypeWidth, frame.type);
  sqd_.Seek(offset);
  WriteRetry(sqd_, raw.data(), layout_->frameSize);
  sqd_.IoResult();
}

void SquishMsgBase::BuildFreeCache() {
  freeCache_.clear();
  // Set even when the chain turns out empty, so that posting without free frames does not walk it
  // again under the same lock.
  cacheBuilt_ = true;
  uint32_t offset = Base32(layout_->firstFree);
  // Free frames beyond kFreeCacheSize are not offered until a later rebuild reaches them.
  while (offset != 0 && freeCache_.size() < static_cast<size_t>(kFreeCacheSize)) {
    Frame frame;
    // Only free frames are taken; a chain that loops or leads elsewhere ends.
    if (!ReadFrame(offset, frame) || frame.type != kFrameFree) break;
    const bool seen = std::any_of(freeCache_.begin(), freeCache_.end(),
                                  [offset](const auto& e) { return e.first == offset; });
    if (seen) break;
    freeCache_.emplace_back(offset, frame.frameLength);
    offset = frame.next;
  }
}

// Picks the smallest free frame that is larger than needed, takes it out of the free chain and
// returns its offset and full length; a length of 0 tells WriteLocked to append. With 300 needed
// and free frames of 300, 420 and 900, the one of 420 is taken, as an equal length does not
// qualify.
std::pair<uint32_t, uint32_t> SquishMsgBase::FindFrame(uint32_t needed) {
  if (!cacheBuilt_) BuildFreeCache();
  size_t best = freeCache_.size();
  for (size_t i = 0; i < freeCache_.size(); ++i)
    if (freeCache_[i].second > needed &&
        (best == freeCache_.size() || freeCache_[i].second < freeCache_[best].second))
      best = i;
  if (best == freeCache_.size()) return {0, 0};
  const uint32_t offset = freeCache_[best].first;
  // Removed before the check on disk, so a frame that fails it is not offered again from this
  // cache.
  freeCache_.erase(freeCache_.begin() + static_cast<std::ptrdiff_t>(best));
  Frame frame;
  if (!ReadFrame(offset, frame) || frame.type != kFrameFree) return {0, 0};
  Frame neighbour;
  // Both neighbours are joined to each other on disk before the frame is handed out; otherwise the
  // free chain would lead into a live message.
  if (frame.prev != 0 && ReadFrame(frame.prev, neighbour)) {
    neighbour.next = frame.next;
    WriteFrame(frame.prev, neighbour);
  }
  if (frame.next != 0 && ReadFrame(frame.next, neighbour)) {
    neighbour.prev = frame.prev;
    WriteFrame(frame.next, neighbour);
  }
  // The header's own pointer is compared too, so it moves on even when the frame's prev link
  // disagrees with it.
  if (frame.prev == 0 || Base32(layout_->firstFree) == offset)
    SetBase32(layout_->firstFree, frame.next);
  if (frame.next == 0 || Base32(layout_->lastFree) == offset)
    SetBase32(layout_->lastFree, frame.prev);
  return {offset, frame.frameLength};
}

// ---------------------------------------------------------------------------
// The common header

void SquishMsgBase::DecodeMessage() {
  const auto m = std::span<const std::byte>(message_.bytes).first(
      static_cast<size_t>(layout_->headerSize));
  header_.from = GetZString(m, msg::kFrom, 35);
  header_.to = GetZString(m, msg::kTo, 35);
  header_.subject = GetZString(m, msg::kSubject, 72);
  header_.origAddr = GetAddr(m, msg::kOrigAddr);
  header_.destAddr = GetAddr(m, msg::kDestAddr);
  const uint32_t written = SwapHalves(GetU32(m, msg::kDateWritten));
  header_.dateText = Date2Str(written);
  header_.timeText = HourMinute(written);
  header_.cost = 0;
  header_.replyTo = static_cast<int32_t>(GetU32(m, layout_->replyTo));
  header_.firstReply = static_cast<int32_t>(GetU32(m, layout_->replies));
  header_.nextReply = 0;
  // Message numbers given to callers are uids, which stay the same when older messages are
  // deleted; position_ does not.
  header_.msgNum = static_cast<int32_t>(currentUid_);
  const uint32_t attr = GetU32(m, msg::kAttributes);
  header_.attributes = 0;
  for (const AttrMap& a : kAttrMap)
    if (attr & a.squish) header_.attributes |= a.common;
  scanned_ = (attr & kScanned) != 0;
}

void SquishMsgBase::EncodeMessage() {
  const auto m = std::span<std::byte>(message_.bytes).first(
      static_cast<size_t>(layout_->headerSize));
  // Starts from the word already in message_, so on a rewrite, bits without a table row keep their
  // value. Dates are not touched here either: WriteLocked sets them for a new message, and
  // RewriteHeader keeps those that were read.
  uint32_t attr = GetU32(m, msg::kAttributes);
  for (const AttrMap& a : kAttrMap) attr = (header_.attributes & a.common) ? attr | a.squish
                                                                           : attr & ~a.squish;
  attr = scanned_ ? attr | kScanned : attr & ~kScanned;
  PutU32(m, msg::kAttributes, attr);
  PutZString(m, msg::kFrom, header_.from, 34);
  PutZString(m, msg::kTo, header_.to, 34);
  PutZString(m, msg::kSubject, header_.subject, 71);
  PutAddr(m, msg::kOrigAddr, header_.origAddr);
  PutAddr(m, msg::kDestAddr, header_.destAddr);
  PutU32(m, layout_->replyTo, static_cast<uint32_t>(header_.replyTo));
  PutU32(m, layout_->replies, static_cast<uint32_t>(header_.firstReply));
}

void SquishMsgBase::NewMessage() {
  message_.Clear();
  // The mail type is the one header field that survives from message to message.
  const int32_t mailType = header_.mailType;
  header_ = MsgHeader();
  header_.mailType = mailType;
  // WriteLocked cuts these texts apart by position, so month, day and year must stand at 0, 3 and
  // 6, hour and minute at 0 and 3.
  header_.dateText = DateStr();
  header_.timeText = TimeStr(false, false);
  scanned_ = false;
  counter_ = 0;
  textLength_ = 0;
  lineOpen_ = false;
}

// ---------------------------------------------------------------------------
// Text

void SquishMsgBase::PutChar(char c) {
  if (counter_ < 0) counter_ = 0;
  // Characters beyond the capacity are dropped without an error, and counter_ stops at
  // kTextCapacity.
  if (counter_ < kTextCapacity) text_[static_cast<size_t>(counter_++)] = c;
}

void SquishMsgBase::StartReading() {
  lineOpen_ = false;
  endOfText_ = false;
  counter_ = 0;
  textLength_ = 0;
  if (!IsFound() || frameOffset_ < kBaseHeaderSize) return;
  Frame frame;
  if (!ReadFrame(static_cast<uint32_t>(frameOffset_), frame)) return;
  // Computed in 64 bits, so a messageLength below the header size goes negative and is clamped to
  // no text instead of wrapping.
  const int64_t stored = int64_t{frame.messageLength} - layout_->headerSize;
  const int32_t wanted = static_cast<int32_t>(std::clamp<int64_t>(stored, 0, kTextCapacity));
  if (wanted > 0) {
    // The text lies behind the frame header and the message header.
    sqd_.Seek(frameOffset_ + layout_->frameSize + layout_->headerSize);
    ReadRetry(sqd_, text_.data(), wanted, textLength_);
    sqd_.IoResult();
  }
  // Control information written by other programs is skipped.
  counter_ = static_cast<int32_t>(std::min<uint32_t>(frame.controlLength,
                                                     static_cast<uint32_t>(textLength_)));
}

char SquishMsgBase::ReadChar() {
  // The text ends at the first zero byte or at the bytes read, whichever comes first. counter_
  // does not move then, so further calls keep returning zero.
  if (counter_ < 0 || counter_ >= textLength_ || text_[static_cast<size_t>(counter_)] == '\0') {
    endOfText_ = true;
    return '\0';
  }
  return text_[static_cast<size_t>(counter_++)];
}

void SquishMsgBase::SetTextPos(int32_t position) {
  counter_ = std::clamp(position, 0, kTextCapacity);
}

// ---------------------------------------------------------------------------
// Writing and deleting

int32_t SquishMsgBase::WriteMessage() {
  if (!open_) return kErrNotOpen;
  // The text ends with a zero byte, even when it filled the buffer.
  if (counter_ >= kTextCapacity) counter_ = kTextCapacity - 1;
  PutChar('\0');

  // A lock the caller already holds is left in place, so several messages can be posted under one
  // lock, with index and header written once at its release.
  const bool took = !locked_;
  if (took) LockBase();
  if (!locked_) return kMbLockFailed;
  const int32_t code = WriteLocked();
  if (took) UnlockBase();
  return code;
}

int32_t SquishMsgBase::WriteLocked() {
  if (!IndexIsWhole()) LoadIndex();
  // Unique ids are 32-bit: a base that has used them all takes nothing.
  if (Base32(layout_->nextUid) == UINT32_MAX || count_ == INT32_MAX) {
    LogEntry('!', "Squish base " + path_ + " is full: no unique message number is left");
    return kMbTextFull;
  }

  const std::string& date = header_.dateText;
  const std::string& time = header_.timeText;
  DateTimeRecord when;
  const int32_t year = TwoDigits(date, 6);
  when.year = year > 79 ? 1900 + year : 2000 + year;
  when.month = TwoDigits(date, 0);
  when.day = TwoDigits(date, 3);
  when.hour = TwoDigits(time, 0);
  when.min = TwoDigits(time, 3);
  const auto m = std::span<std::byte>(message_.bytes).first(
      static_cast<size_t>(layout_->headerSize));
  std::fill(m.begin(), m.end(), std::byte{0});
  EncodeMessage();
  PutU32(m, msg::kDateWritten, SwapHalves(PackDateTime(when)));
  PutU32(m, msg::kDateArrived, SwapHalves(PackDateTime(Now())));
  const std::string dateText =
      FillDateTemplate("DD NNN YY  ", when) + std::string(time.substr(0, 5)) + ":00";
  PutZString(m, Field{layout_->dateText, msg::kDateTextLength}, dateText, 19);

  const auto needed = static_cast<uint32_t>(counter_ + layout_->headerSize);
  // A frame that cannot be written whole (a full disk) is taken back: the
  // file and its end as they were.
  const uint32_t endBefore = Base32(layout_->endOffset);
  const int64_t sqdBefore = sqd_.FileSize();
  auto [offset, frameLength] = FindFrame(needed);
  if (frameLength == 0) {
    offset = Base32(layout_->endOffset);
    if (offset < static_cast<uint32_t>(kBaseHeaderSize)) offset = kBaseHeaderSize;
    // Offsets are 32-bit and the board's file sizes signed 32-bit.
    if (int64_t{offset} + layout_->frameSize + needed > INT32_MAX) {
      LogEntry('!', "Squish base " + path_ + " is full: its message file would pass 2 GB");
      return kMbTextFull;
    }
    frameLength = needed;
    SetBase32(layout_->endOffset, offset + static_cast<uint32_t>(layout_->frameSize) + needed);
  }

  // The frame is written whole first; then the chain is linked to it; the
  // index and the base header follow when the lock is released.
  const uint32_t last = Base32(layout_->lastFrame);
  Frame previous;
  const bool linked = last != 0 && last != offset && ReadFrame(last, previous);
  Frame frame;
  frame.prev = linked ? last : 0;
  frame.frameLength = frameLength;
  frame.messageLength = needed;
  frame.type = kFrameMessage;
  WriteFrame(offset, frame);
  sqd_.Seek(int64_t{offset} + layout_->frameSize);
  WriteRetry(sqd_, message_.bytes.data(), layout_->headerSize);
  WriteRetry(sqd_, text_.data(), counter_);
  int32_t code = sqd_.IoResult();
  if (code != 0) {
    SetBase32(layout_->endOffset, endBefore);
    if (sqd_.FileSize() > sqdBefore) sqd_.Truncate(sqdBefore);
    sqd_.IoResult();
    return code;
  }
  if (linked) {
    previous.next = offset;
    WriteFrame(last, previous);
  } else {
    SetBase32(layout_->firstFrame, offset);
  }
  SetBase32(layout_->lastFrame, offset);

  const uint32_t uid = Base32(layout_->nextUid);
  index_.push_back({offset, uid, ReceiverHash(header_.to.substr(0, 34))});
  Touch(count_);
  ++count_;
  SetBase32(layout_->nextUid, uid + 1);
  SetBase32(layout_->count, static_cast<uint32_t>(count_));
  SetBase32(layout_->highest, static_cast<uint32_t>(count_));

  // Trimming to the message limit, sparing the exempt oldest ones.
  const uint32_t limit = Base32(layout_->maxMsgs);
  const uint32_t exempt = Base32(layout_->exempt);
  if (limit > 0 && limit > exempt) {
    while (static_cast<uint32_t>(count_) > limit && static_cast<uint32_t>(count_) > exempt)
      KillMessage(index_[exempt].uid);
  }
  position_ = count_;
  frameOffset_ = offset;
  currentUid_ = uid;
  header_.msgNum = static_cast<int32_t>(uid);
  return 0;
}

void SquishMsgBase::KillMessage(uint32_t uid) {
  if (!open_) return;
  const bool took = !locked_;
  if (took) LockBase();
  if (!IndexIsWhole()) LoadIndex();
  auto found = std::find_if(index_.begin(), index_.begin() + count_,
                            [uid](const IndexEntry& e) { return e.uid == uid; });
  if (found == index_.begin() + count_) {
    if (took) UnlockBase();
    return;
  }
  const auto i = static_cast<int32_t>(found - index_.begin());
  const uint32_t offset = found->offset;
  Frame frame;
  if (ReadFrame(offset, frame) && frame.type == kFrameMessage) {
    Frame neighbour;
    if (frame.prev == 0 || Base32(layout_->firstFrame) == offset)
      SetBase32(layout_->firstFrame, frame.next);
    if (frame.next == 0 || Base32(layout_->lastFrame) == offset)
      SetBase32(layout_->lastFrame, frame.prev);
    if (frame.prev != 0 && ReadFrame(frame.prev, neighbour)) {
      neighbour.next = frame.next;
      WriteFrame(frame.prev, neighbour);
    }
    if (frame.next != 0 && ReadFrame(frame.next, neighbour)) {
      neighbour.prev = frame.prev;
      WriteFrame(frame.next, neighbour);
    }
    frame.type = kFrameFree;
    const uint32_t lastFree = Base32(layout_->lastFree);
    if (Base32(layout_->firstFree) == 0 || lastFree == 0 || !ReadFrame(lastFree, neighbour)) {
      SetBase32(layout_->firstFree, offset);
      SetBase32(layout_->lastFree, offset);
      frame.next = frame.prev = 0;
    } else {
      neighbour.next = offset;
      WriteFrame(lastFree, neighbour);
      frame.prev = lastFree;
      frame.next = 0;
      SetBase32(layout_->lastFree, offset);
    }
    WriteFrame(offset, frame);
    if (cacheBuilt_ && freeCache_.size() < static_cast<size_t>(kFreeCacheSize))
      freeCache_.emplace_back(offset, frame.frameLength);
  } else {
    // Already freed (a writer died before its index went out) or damaged:
    // only the index entry goes, and the chain's ends skip the frame.
    if (Base32(layout_->firstFrame) == offset)
      SetBase32(layout_->firstFrame, i + 1 < count_ ? index_[static_cast<size_t>(i + 1)].offset : 0);
    if (Base32(layout_->lastFrame) == offset)
      SetBase32(layout_->lastFrame, i > 0 ? index_[static_cast<size_t>(i - 1)].offset : 0);
  }
  index_.erase(found);
  --count_;
  Touch(i);
  SetBase32(layout_->count, static_cast<uint32_t>(count_));
  const uint32_t highest = Base32(layout_->highest);
  SetBase32(layout_->highest, highest > 0 ? highest - 1 : 0);
  if (took) UnlockBase();
}

int32_t SquishMsgBase::DeleteMessage() {
  // The uid is looked up again under the lock, so the right message goes even if its position has
  // changed. The result is 0 whether or not it was found.
  if (currentUid_ != kNoUid) KillMessage(currentUid_);
  return 0;
}

int32_t SquishMsgBase::RewriteHeader() {
  if (!open_) return kErrNotOpen;
  if (frameOffset_ < kBaseHeaderSize || currentUid_ == kNoUid) return kErrNoMessage;
  const bool took = !locked_;
  if (took) LockBase();
  if (!IndexIsWhole()) LoadIndex();
  const auto offset = static_cast<uint32_t>(frameOffset_);
  // Only the message header is written: the frame's links on disk may have
  // changed since it was read. The frame must still hold this message.
  auto entry = std::find_if(index_.begin(), index_.begin() + count_, [&](const IndexEntry& e) {
    return e.offset == offset && e.uid == currentUid_;
  });
  Frame frame;
  int32_t code = kErrNoMessage;
  if (entry != index_.begin() + count_ && ReadFrame(offset, frame) &&
      frame.type == kFrameMessage) {
    EncodeMessage();
    sqd_.Seek(int64_t{offset} + layout_->frameSize);
    WriteRetry(sqd_, message_.bytes.data(), layout_->headerSize);
    code = sqd_.IoResult();
    entry->hash = IsReceived() ? 0 : ReceiverHash(header_.to.substr(0, 34));
    Touch(static_cast<int32_t>(entry - index_.begin()));
  }
  if (took) UnlockBase();
  return code;
}

// ---------------------------------------------------------------------------
// Reading and navigation

int32_t SquishMsgBase::GetMsgNum() {
  const IndexEntry* e = IsFound() ? Entry(position_ - 1) : nullptr;
  return e ? static_cast<int32_t>(e->uid) : -1;
}

void SquishMsgBase::ReadHeader() {
  message_.Clear();
  frameOffset_ = -1;
  currentUid_ = kNoUid;
  const IndexEntry* found = IsFound() ? Entry(position_ - 1) : nullptr;
  if (found) {
    const IndexEntry e = *found;
    frameOffset_ = e.offset;
    currentUid_ = e.uid;
    Frame frame;
    if (ReadFrame(e.offset, frame)) {
      sqd_.Seek(int64_t{e.offset} + layout_->frameSize);
      int32_t got = 0;
      ReadRetry(sqd_, message_.bytes.data(), layout_->headerSize, got);
      sqd_.IoResult();
    }
  }
  DecodeMessage();
}

// Unique ids rise through the index: the first at or above the number is
// found by halving, in the window when it holds the number, else reading
// single entries; the window then comes around it when it is read.
void SquishMsgBase::GoTo(int32_t number) {
  Refresh();
  const int64_t wanted = number;
  int32_t low = 0, high = count_;
  const int32_t end = windowStart_ + static_cast<int32_t>(index_.size());
  if (!index_.empty() && (windowStart_ == 0 || index_.front().uid < wanted) &&
      (end == count_ || index_.back().uid >= wanted)) {
    low = windowStart_;
    high = end;
  }
  while (low < high) {
    const int32_t mid = low + (high - low) / 2;
    if (static_cast<int64_t>(UidAt(mid)) < wanted)
      low = mid + 1;
    else
      high = mid;
  }
  position_ = low + 1;
}

void SquishMsgBase::GoNext() {
  if (position_ <= count_) ++position_;
}

// Position 0 lies before the first message, so stepping back from the first one leaves nothing
// selected.
void SquishMsgBase::GoPrevious() { position_ = position_ <= 1 ? 0 : position_ - 1; }

void SquishMsgBase::FirstForUser(std::string_view name, std::string_view handle) {
  position_ = 0;
  Refresh();
  userKeys_[0] = SupCase(Trim(name)).substr(0, 35);
  userKeys_[1] = SupCase(Trim(handle)).substr(0, 35);
  for (int k = 0; k < 2; ++k) userHashes_[k] = ReceiverHash(userKeys_[k]);
  NextForUser();
}

void SquishMsgBase::NextForUser() {
  while (position_ <= count_) {
    ++position_;
    if (position_ > count_) break;
    const IndexEntry* e = Entry(position_ - 1);
    if (!e) break;
    const uint32_t hash = e->hash;
    bool candidate = false;
    for (int k = 0; k < 2; ++k)
      candidate = candidate || (!userKeys_[k].empty() && hash == userHashes_[k]);
    if (!candidate) continue;
    ReadHeader();
    const std::string to = SupCase(header_.to);
    if (!IsReceived() && ((!userKeys_[0].empty() && to == userKeys_[0]) ||
                          (!userKeys_[1].empty() && to == userKeys_[1])))
      return;
  }
}

// ---------------------------------------------------------------------------
// Last-read pointers

int32_t SquishMsgBase::GetLastRead(int32_t userRecord, uint32_t) {
  if (userRecord < 0) return 0;
  const std::string name = path_ + ".SQL";
  const int64_t at = int64_t{userRecord} * 4;
  // A user record past the end of the file has no pointer yet and reads as 0. Record 3 occupies
  // bytes 12 to 15, so the file needs at least 16.
  if (SizeOfFile(name) < at + 4) return 0;
  std::array<std::byte, 4> value{};
  if (ReadFileAt(name, value.data(), 4, at) != 0) return 0;
  return GetI32(value, 0);
}

void SquishMsgBase::SetLastRead(int32_t userRecord, int32_t msgNum, uint32_t) {
  // The upper bound keeps the end of the entry within a signed 32-bit file size: the highest
  // record accepted, 536,870,910, ends at 2,147,483,644.
  if (userRecord < 0 || userRecord >= INT32_MAX / 4) return;
  const std::string name = path_ + ".SQL";
  const int64_t at = int64_t{userRecord} * 4;
  // The file grows only when a user's entry lies beyond its end; if that fails, the pointer is not
  // stored.
  if (SizeOfFile(name) < at + 4 && ExtendFile(name, at + 4) != 0) return;
  std::array<std::byte, 4> value{};
  PutI32(value, 0, msgNum);
  WriteFileAt(name, value.data(), 4, at);
}

}  // namespace kiv
