// JAM message bases. Writers serialise on the lock of byte 0 of P.jhr;
// readers take no lock. A new message's text and header are written before
// the index record that points at them, and the control header last, so a
// writer stopped at any moment leaves no index entry pointing at a header
// that is not whole.
#include "msgbase/jam.h"

#include <algorithm>
#include <cstring>

#include "platform/workfile.h"
#include "support/crc.h"
#include "support/dates.h"

namespace kiv {

using namespace jam;

namespace {

// Limits on what reading takes over from a header. ReadHeader cuts the sender and receiver to 65
// characters and the subject to 100, and the constructor reports the same figures as the
// capacities of this format.
constexpr std::size_t kNameRoom = 65;
constexpr std::size_t kSubjectRoom = 100;
// User names are cut to this length before their CRC is taken, so the CRC is that of at most 35
// characters.
constexpr std::size_t kFindNameRoom = 35;
// A text refill starts up to this many bytes before the wanted position, so that a reader stepping
// back a little stays inside the buffer.
constexpr int64_t kRefillBefore = 80;
constexpr int64_t kIndexBackoff = 30;
constexpr char kKludgeMark = '\x01';

// Reads and writes at a byte offset. With pos (where the file stands, -1
// unknown) the seek is left out when the file is there already.
int64_t ReadAt(FileObj& file, int64_t offset, void* buffer, std::size_t count,
               int64_t* pos = nullptr) {
  // Returns the number of bytes read, 0 for a closed file or an empty request. The I/O code is
  // fetched and dropped, so callers must judge a read by its count and compare it with the size
  // they need.
  if (!file.IsOpen() || count == 0) return 0;
  if (pos == nullptr || *pos != offset) file.Seek(offset);
  const int64_t got = file.BlkRead(buffer, static_cast<int32_t>(count));
  file.IoResult();
  // A read that brought nothing leaves the position unknown, which forces a seek the next time.
  if (pos != nullptr) *pos = got > 0 ? offset + got : -1;
  return got;
}

int32_t WriteAt(FileObj& file, int64_t offset, const void* buffer, std::size_t count,
                int64_t* pos = nullptr) {
  if (!file.IsOpen()) return 6;
  // The code of an earlier operation is taken first, so that it is not mistaken for the result of
  // this write.
  file.IoResult();
  if (pos == nullptr || *pos != offset) file.Seek(offset);
  file.BlkWrite(buffer, static_cast<int32_t>(count));
  const int32_t code = file.IoResult();
  // After a success the file stands just behind the written bytes: 100 bytes at offset 2000 leave
  // 2100. After a failure the position is not relied on.
  if (pos != nullptr) *pos = code == 0 ? offset + static_cast<int64_t>(count) : -1;
  return code;
}

int64_t SizeOf(FileObj& file) { return file.IsOpen() ? file.FileSize() : 0; }

// The view shares the memory of the buffer and copies nothing, so it may be used only while that
// buffer is unchanged.
std::string_view Bytes(std::span<const std::byte> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// The value of a kludge after its keyword: leading ":" removed, then spaces
// trimmed at both ends.
std::string KludgeValue(std::string_view rest) {
  while (!rest.empty() && (rest.front() == ':' || rest.front() == ' ')) rest.remove_prefix(1);
  // Only leading colons go, those inside the value stay: ": 2:5/7" gives "2:5/7".
  return Trim(rest);
}

// The line starts with the keyword as a whole word.
bool StartsWithKeyword(std::string_view line, std::string_view keyword) {
  // The comparison is case-sensitive. With "PID" as the keyword, "PID: x", "PID x" and "PID" match
  // while "PIDX" does not. A line shorter than the keyword simply compares unequal.
  if (line.substr(0, keyword.size()) != keyword) return false;
  return line.size() == keyword.size() || line[keyword.size()] == ':' ||
         line[keyword.size()] == ' ';
}

// The date written of a header from "MM-DD-YY" and "HH:MM" (years below 80
// are in this century), seconds 0.
uint32_t UnixFromTexts(std::string_view date, std::string_view time) {
  // Reads up to two characters at a fixed column and passes over anything that is not a digit, so
  // " 7" gives 7 and a text that ends too early gives 0.
  auto number = [](std::string_view s, std::size_t at) {
    int32_t v = 0;
    for (std::size_t i = at; i < at + 2 && i < s.size(); ++i)
      if (s[i] >= '0' && s[i] <= '9') v = v * 10 + (s[i] - '0');
    return v;
  };
  int32_t year = number(date, 6);
  year += year < 80 ? 2000 : 1900;
  const int64_t t =
      Norm2Unix(year, number(date, 0), number(date, 3), number(time, 0), number(time, 3), 0);
  // Times outside the unsigned 32-bit range are held at its ends, since a plain cast would wrap
  // them to an unrelated date.
  return static_cast<uint32_t>(std::clamp<int64_t>(t, 0, 0xFFFFFFFF));
}

// Keeps the last two digits and pads them: 5 gives "05", 2024 gives "24", 1900 gives "00".
std::string TwoDigits(int32_t v) {
  std::string s = std::to_string(v % 100);
  return s.size() < 2 ? "0" + s : s;
}

// One row pairs a flag of the common header with its JAM bit. Both conversions below run over the
// same table, so a new row works in both directions and also counts among the mapped bits.
struct AttrMap {
  uint32_t common;
  uint32_t jam;
};
constexpr AttrMap kAttrMap[] = {
    {kAttrLocal, kLocal},
    {kAttrPrivate, kPrivate},
    {kAttrReceived, kRead},
    {kAttrSent, kSent},
    {kAttrKillSent, kKillSent},
    {kAttrCrash, kCrash},
    {kAttrFileRequest, kFileRequest},
    {kAttrAttach, kAttach},
    {kAttrReceiptRequest, kReceiptRequest},
    {kAttrAuditRequest, kAuditRequest},
    {kAttrNetmail, kTypeNet},
    {kAttrDeleted, kDeleted},
};
// The JAM bits the common attributes can express. StoredAttributes replaces exactly these and
// keeps the rest as they were stored.
constexpr uint32_t MappedJamBits() {
  uint32_t bits = 0;
  for (const AttrMap& m : kAttrMap) bits |= m.jam;
  return bits;
}

// Bits without a row are lost here, which is why the raw value must be kept in storedAttr_ if it
// is to be written back.
uint32_t CommonFromJam(uint32_t bits) {
  uint32_t out = 0;
  for (const AttrMap& m : kAttrMap)
    if (bits & m.jam) out |= m.common;
  return out;
}

uint32_t JamFromCommon(uint32_t bits) {
  uint32_t out = 0;
  for (const AttrMap& m : kAttrMap)
    if (bits & m.common) out |= m.jam;
  return out;
}

}  // namespace

// The two header buffers hold a fixed header plus the largest subfield area handled here. The
// files are opened without denying access to others, as writers are kept apart by the byte lock.
// The outgoing header is prepared at once, so kludge lines can be put into it straight away.
JamBase::JamBase()
    : header_bytes_(kHeaderSize + kSubfieldRoom),
      out_(kHeaderSize + kSubfieldRoom),
      cache_(kIndexCache * kIndexSize),
      readBuffer_(kTextBuffer) {
  nameCapacity_ = kNameRoom;
  subjectCapacity_ = kSubjectRoom;
  for (FileObj* f : {&jhr_, &jdt_, &jdx_}) f->SetOpenMode(kAccessReadWrite | kDenyNone);
  ClearOutHeader();
}

// Text that was never written is dropped, and closing the base releases a lock that is still held.
JamBase::~JamBase() {
  ClearText();
  CloseBase();
}

// Finds the remembered position of one of the three base files. Any other file, such as a local
// one in CreateBase or the last-read file, gets a null pointer and is therefore sought on each
// access.
int64_t* JamBase::PositionOf(FileObj& file) {
  if (&file == &jhr_) return &filePos_[0];
  if (&file == &jdt_) return &filePos_[1];
  if (&file == &jdx_) return &filePos_[2];
  return nullptr;
}

int64_t JamBase::ReadAt(FileObj& file, int64_t offset, void* buffer, std::size_t count) {
  // The qualification is needed: inside the class the member of the same name hides the free
  // function.
  return kiv::ReadAt(file, offset, buffer, count, PositionOf(file));
}

int32_t JamBase::WriteAt(FileObj& file, int64_t offset, const void* buffer, std::size_t count) {
  return kiv::WriteAt(file, offset, buffer, count, PositionOf(file));
}

std::string JamBase::FileName(std::string_view extension) const {
  return basePath_ + std::string(extension);
}

// The number of the message in the first index record. Message n lies in index record n -
// BaseNumber(), so with a base number of 1 message 5 is record 4.
int32_t JamBase::BaseNumber() const {
  return static_cast<int32_t>(GetU32(control_, kCtlBaseMsgNum.offset));
}

// ---------------------------------------------------------------------------
// The base's files

int32_t JamBase::OpenBase() {
  int32_t code = OpenFiles();
  // Another process may be creating the base this moment: its header file
  // is there, its header or the other files not yet. Creating it again
  // waits for that process's lock and then finds it whole.
  if ((code == 2 || code == 13) && BaseExists() && CreateBase(0, 0) == 0) code = OpenFiles();
  return code;
}

int32_t JamBase::OpenFiles() {
  CloseBase();
  filePos_.fill(-1);
  int32_t code = 0;
  const std::pair<FileObj*, const char*> files[] = {
      {&jhr_, ".jhr"}, {&jdt_, ".jdt"}, {&jdx_, ".jdx"}};
  for (auto [file, ext] : files) {
    file->Assign(FileName(ext));
    if (!file->Open(1)) {
      code = file->IoResult();
      if (code == 0) code = 2;
      break;
    }
  }
  if (code == 0) {
    // Byte 0 is the lock byte: it is not read.
    control_.fill(std::byte{0});
    if (ReadAt(jhr_, 1, control_.data() + 1, kControlSize - 1) <= 0) code = 13;
  }
  if (code != 0) {
    CloseBase();
    return code;
  }
  open_ = true;
  jhrSize_ = 0;
  jdtSize_ = 0;
  IndexRecords();
  ForgetIndex();
  readBufferFill_ = 0;
  return 0;
}

// Locks are released before the files are closed, because UnlockBase still writes the control
// header through jhr_. UnlockBase lowers the count even when its write fails, so the loop ends.
// The first close error is returned, but the remaining files are closed all the same.
int32_t JamBase::CloseBase() {
  while (lockCount_ > 0) UnlockBase();
  int32_t code = 0;
  for (FileObj* f : {&jhr_, &jdt_, &jdx_}) {
    if (!f->IsOpen()) continue;
    f->Close();
    const int32_t c = f->IoResult();
    if (code == 0) code = c;
  }
  open_ = false;
  return code;
}

int32_t JamBase::CreateBase(int32_t, int32_t) {
  std::string dir = basePath_;
  while (!dir.empty() && dir.back() != '/' && dir.back() != '\\') dir.pop_back();
  if (!dir.empty()) MakePath(dir);
  // Never truncated: another process may have made a file and written to
  // it since this one looked.
  for (const char* ext : {".jhr", ".jlr", ".jdt", ".jdx"})
    if (!CreateIfMissing(FileName(ext))) return 5;
  FileObj jhr;
  jhr.SetOpenMode(kAccessReadWrite | kDenyNone);
  jhr.Assign(FileName(".jhr"));
  if (!jhr.Open(1)) return jhr.IoResult() ? jhr.IoResult() : 5;
  // Two processes may create the same base at once: the one that finds it
  // empty under the lock writes the control header, nobody truncates it.
  int32_t code = LockRange(jhr, 0, 1);
  if (code == 0) {
    if (jhr.FileSize() < static_cast<int32_t>(kControlSize)) {
      std::array<std::byte, kControlSize> ctl{};
      std::memcpy(ctl.data(), "JAM", 4);
      PutU32(ctl, kCtlDateCreated.offset, static_cast<uint32_t>(NowAsUnixDate()));
      PutU32(ctl, kCtlPassword.offset, kNone);
      PutU32(ctl, kCtlBaseMsgNum.offset, 1);
      code = WriteAt(jhr, 0, ctl.data(), ctl.size());
    }
    UnlockRange(jhr, 0, 1);
  }
  jhr.Close();
  jhr.IoResult();
  return code;
}

bool JamBase::BaseExists() { return EntryExists(FileName(".jhr")); }

// Locks nest. Only the outermost call locks the byte and reads the control header again; inner
// calls just count. DeleteMessage relies on this when it calls RewriteHeader with the lock held.
// Each successful call needs one UnlockBase.
bool JamBase::LockBase() {
  if (!open_) return false;
  if (lockCount_ == 0) {
    if (LockRange(jhr_, 0, 1) != 0) return false;
    // Other writers may have changed the counters since the last look. UnlockBase writes the whole
    // header back, so without this read it would undo their changes.
    std::array<std::byte, kControlSize> fresh{};
    if (ReadAt(jhr_, 0, fresh.data(), fresh.size()) == static_cast<int64_t>(kControlSize))
      control_ = fresh;
  }
  ++lockCount_;
  return true;
}

// Only the outermost call writes the control header and frees the byte. Changes to control_ made
// under the lock reach the file here and nowhere else.
bool JamBase::UnlockBase() {
  if (lockCount_ == 0) return false;
  if (--lockCount_ > 0) return true;
  // The header goes out before the lock is given up, or another writer could read the old counters
  // in between.
  bool ok = WriteAt(jhr_, 0, control_.data(), control_.size()) == 0;
  // The unlock stands first in the condition so that it is carried out even when the write has
  // failed.
  ok = UnlockRange(jhr_, 0, 1) == 0 && ok;
  return ok;
}

// ---------------------------------------------------------------------------
// The index

int64_t JamBase::IndexRecords() {
  // The division drops an incomplete record at the end of the file: a length of ten and a half
  // records counts as ten.
  indexRecords_ = SizeOf(jdx_) / static_cast<int64_t>(kIndexSize);
  return indexRecords_;
}

// The highest number as of the last measurement, without touching the file. Ten records with base
// number 1 give 10, with base number 100 they give 109, and an empty index gives one less than the
// base number.
int32_t JamBase::HighSeen() const {
  return static_cast<int32_t>(
      std::clamp<int64_t>(indexRecords_ + BaseNumber() - 1, INT32_MIN, INT32_MAX));
}

int32_t JamBase::GetHighMsgNum() {
  // Measures first, so messages appended by other processes are counted.
  IndexRecords();
  return HighSeen();
}

// Returns the index record of a message through a cached window of the file. A number below the
// base or past the end comes back without present being set. Cached entries may be older than the
// file, so code that changes the index calls ForgetIndex afterwards.
JamBase::IndexEntry JamBase::Index(int32_t number) {
  IndexEntry entry;
  const int64_t k = int64_t{number} - BaseNumber();
  if (k < 0) return entry;
  if (k < cacheFirst_ || k >= cacheFirst_ + cacheCount_) {
    // The window starts 30 records before the wanted one, so that walking backwards does not cause
    // a read at each step. Record 100 loads from 70, record 10 from 0.
    cacheFirst_ = std::max<int64_t>(0, k - kIndexBackoff);
    const int64_t got = ReadAt(jdx_, cacheFirst_ * kIndexSize, cache_.data(), cache_.size());
    // Only whole records count. A wanted record that is still outside the window lies past the end
    // of the file.
    cacheCount_ = got / static_cast<int64_t>(kIndexSize);
    if (k >= cacheFirst_ + cacheCount_) return entry;
  }
  const std::size_t at = static_cast<std::size_t>(k - cacheFirst_) * kIndexSize;
  entry.nameCrc = GetU32(cache_, at);
  entry.offset = GetU32(cache_, at + 4);
  entry.present = true;
  return entry;
}

bool JamBase::HeaderInside(uint32_t offset) {
  // No header can start inside the control header, and an offset with the top bit set is refused
  // as well.
  if (offset < kControlSize || (offset & 0x80000000u) != 0) return false;
  const int64_t end = int64_t{offset} + int64_t{kHeaderSize};
  // The file is measured again only when the header seems to lie beyond the known end, so growth
  // by other writers is noticed without a size query on each call.
  if (end > jhrSize_) jhrSize_ = SizeOf(jhr_);
  return end <= jhrSize_;
}

// The span must have room for kHeaderSize bytes. A short read counts as a failure, though it may
// have changed part of the span.
bool JamBase::ReadFixedHeader(uint32_t offset, std::span<std::byte> out) {
  if (!HeaderInside(offset)) return false;
  return ReadAt(jhr_, offset, out.data(), kHeaderSize) == static_cast<int64_t>(kHeaderSize);
}

bool JamBase::Selectable(int32_t number) {
  const IndexEntry e = Index(number);
  // An entry whose header lies past the end of P.jhr is a missing message.
  if (!e.present || !HeaderInside(e.offset)) return false;
  // An entry with a real CRC is accepted without reading its header, which keeps the walk cheap.
  // With kNone in its place the header is read and its deleted bit decides.
  if (e.nameCrc != kNone) return true;
  std::array<std::byte, kHeaderSize> h{};
  return ReadFixedHeader(e.offset, h) && (GetU32(h, kHdrAttribute.offset) & kDeleted) == 0;
}

// ---------------------------------------------------------------------------
// Navigation

bool JamBase::IsFound() {
  // The navigation methods mark "nothing found" by a position one below the base number or one
  // above the highest, and both fail this test. The end is the last measured one.
  return open_ && current_ >= BaseNumber() && current_ <= HighSeen();
}

void JamBase::GoTo(int32_t number) {
  // Stops at the first selectable message at or above the number. The walk runs in 64 bits, so
  // stepping past the largest 32-bit number cannot overflow.
  int64_t n = std::max<int64_t>(number, BaseNumber());
  // The index is measured again only once the walk passes its known end.
  for (bool measured = false;; measured = true) {
    while (n <= HighSeen() && !Selectable(static_cast<int32_t>(n))) ++n;
    // With 10 known records and base number 1, GoTo(11) passes the end at once, measures, and
    // tries 11 again if the file has grown. A second pass past the end is final.
    if (n <= HighSeen() || measured) break;
    IndexRecords();
  }
  current_ = static_cast<int32_t>(std::min<int64_t>(n, int64_t{HighSeen()} + 1));
}

void JamBase::GoNext() {
  // Adding 1 to the largest number would overflow.
  if (current_ == INT32_MAX) return;
  GoTo(current_ + 1);
}

void JamBase::GoPrevious() {
  const int32_t base = BaseNumber();
  // Starting no higher than the real end spares a walk down from a position far behind it.
  int64_t n = std::min<int64_t>(int64_t{current_} - 1, GetHighMsgNum());  // measured once
  while (n >= base && !Selectable(static_cast<int32_t>(n))) --n;
  // With nothing before the current message the position becomes the base number less one, from
  // where GoNext starts at the first message.
  current_ = static_cast<int32_t>(std::max<int64_t>(n, int64_t{base} - 1));
}

// True for a message to either name that has not been read yet. The CRC in the index weeds out
// most entries without a header read; as different names can share a CRC, the receiver itself is
// compared too. Selectable must have accepted the number before, since the offset is used
// unchecked.
bool JamBase::AddressedToUser(int32_t number) {
  const IndexEntry e = Index(number);
  if (e.nameCrc != findNameCrc_ && e.nameCrc != findHandleCrc_) return false;
  std::vector<std::byte> h(kHeaderSize + kSubfieldRoom);
  const int64_t got = ReadAt(jhr_, e.offset, h.data(), h.size());
  if (got < static_cast<int64_t>(kHeaderSize)) return false;
  if (GetU32(h, kHdrAttribute.offset) & kRead) return false;
  // The end of the subfields is the smallest of the stated length, the room in the buffer and the
  // bytes really read, so a damaged length cannot lead outside the buffer.
  const std::size_t end = kHeaderSize + std::min<std::size_t>({GetU32(h, kHdrSubfieldLen.offset),
                                                              kSubfieldRoom,
                                                              static_cast<std::size_t>(got) - kHeaderSize});
  const std::string name = SupCase(findName_), handle = SupCase(findHandle_);
  for (std::size_t pos = kHeaderSize; pos + 8 <= end;) {
    const uint16_t id = GetU16(h, pos);
    // A subfield's stated length is cut to what is left. With pos 76 and end 136, a claim of 500
    // bytes is cut to 136 - 76 - 8 = 52, and the loop then ends.
    const std::size_t len = std::min<std::size_t>(GetU32(h, pos + 4), end - pos - 8);
    if (id == kSfReceiver) {
      const std::string to = SupCase(Bytes(std::span(h).subspan(pos + 8, len)).substr(0, kNameRoom));
      if (to == name || to == handle) return true;
    }
    pos += 8 + len;
  }
  return false;
}

void JamBase::FirstForUser(std::string_view name, std::string_view handle) {
  findName_ = Cut(name, kFindNameRoom);
  findHandle_ = Cut(handle, kFindNameRoom);
  findNameCrc_ = JamStrCrc(findName_);
  findHandleCrc_ = JamStrCrc(findHandle_);
  // NextForUser looks from the position after the current one, so standing one below the base
  // number makes it include the first message.
  current_ = BaseNumber() - 1;
  NextForUser();
}

void JamBase::NextForUser() {
  const int32_t high = GetHighMsgNum();  // measured once per step
  int64_t n = int64_t{current_} + 1;
  while (n <= high &&
         !(Selectable(static_cast<int32_t>(n)) && AddressedToUser(static_cast<int32_t>(n))))
    ++n;
  // Without a match the position is one past the highest number, where IsFound is false.
  current_ = static_cast<int32_t>(std::min<int64_t>(n, int64_t{high} + 1));
}

// ---------------------------------------------------------------------------
// Reading a message

void JamBase::ReadHeader() {
  // These are emptied before the checks, so that a message that cannot be read does not show the
  // names, kludges or text of the one before it.
  header_.from.clear();
  header_.to.clear();
  header_.subject.clear();
  kludges_.clear();
  loadedOffset_ = kNone;
  textOffset_ = textLength_ = 0;
  textReplaced_ = false;
  if (!IsFound()) return;
  const IndexEntry e = Index(current_);
  if (!e.present || !HeaderInside(e.offset)) return;
  std::fill(header_bytes_.begin(), header_bytes_.end(), std::byte{0});
  const int64_t got = ReadAt(jhr_, e.offset, header_bytes_.data(), header_bytes_.size());
  if (got < static_cast<int64_t>(kHeaderSize)) return;
  const std::span<const std::byte> h(header_bytes_);
  // Set only after a whole fixed header has been read; GetWholeText takes kNone here as "no
  // message loaded".
  loadedOffset_ = e.offset;
  loadedNumber_ = current_;
  subfieldLen_ = std::min<std::size_t>({GetU32(h, kHdrSubfieldLen.offset), kSubfieldRoom,
                                        static_cast<std::size_t>(got) - kHeaderSize});
  // The raw bits are kept because the common attributes cover only part of them, and RewriteHeader
  // must put the others back.
  storedAttr_ = GetU32(h, kHdrAttribute.offset);
  header_.attributes = CommonFromJam(storedAttr_);
  // The network type wins when both type bits are set; a message with neither counts as local.
  header_.mailType = (storedAttr_ & kTypeNet) ? kMailNet : (storedAttr_ & kTypeEcho) ? kMailEcho
                                                                                     : kMailLocal;
  header_.replyTo = GetI32(h, kHdrReplyTo.offset);
  header_.firstReply = GetI32(h, kHdrFirstReply.offset);
  header_.nextReply = GetI32(h, kHdrNextReply.offset);
  header_.cost = GetI32(h, kHdrCost.offset);
  header_.msgNum = current_;
  textOffset_ = GetU32(h, kHdrTextOffset.offset);
  textLength_ = GetU32(h, kHdrTextLength.offset);
  const DateTimeRecord written = Unix2Norm(GetU32(h, kHdrDateWritten.offset));
  header_.dateText = TwoDigits(written.month) + "-" + TwoDigits(written.day) + "-" +
                     TwoDigits(written.year);
  header_.timeText = TwoDigits(written.hour) + ":" + TwoDigits(written.min);

  // Collects kludge subfields as text lines: mark, prefix, at most 240 characters of data,
  // carriage return. ReadChar delivers them ahead of the text. Once kKludgeRoom is reached,
  // further lines are dropped, and the last one may be cut short.
  auto addKludge = [&](std::string_view prefix, std::string_view data) {
    if (kludges_.size() >= kKludgeRoom) return;
    std::string line(1, kKludgeMark);
    line += prefix;
    line += data.substr(0, 240);
    line += '\r';
    kludges_ += line.substr(0, kKludgeRoom - kludges_.size());
  };
  const std::size_t end = kHeaderSize + subfieldLen_;
  std::string msgId;
  for (std::size_t pos = kHeaderSize; pos + 8 <= end;) {
    const uint16_t id = GetU16(h, pos);
    const std::size_t len = std::min<std::size_t>(GetU32(h, pos + 4), end - pos - 8);
    const std::string_view data = Bytes(h.subspan(pos + 8, len));
    pos += 8 + len;
    switch (id) {
      case kSfOrigAddr:
      case kSfDestAddr: {
        NetAddress& addr = id == kSfOrigAddr ? header_.origAddr : header_.destAddr;
        // The address is reset first, so parts the text does not name do not survive from the
        // previous message.
        addr = {};
        std::string text(data);
        StringToAddr(text, addr);
        break;
      }
      case kSfSender: header_.from = Cut(data, kNameRoom); break;
      case kSfReceiver: header_.to = Cut(data, kNameRoom); break;
      case kSfSubject: header_.subject = Cut(data, kSubjectRoom); break;
      case kSfAttachedFile:
        // The file name takes the place of the subject only when the message is flagged as
        // carrying an attached file; the requested file below works the same way with its own
        // flag.
        if (storedAttr_ & kAttach) header_.subject = Cut(data, kSubjectRoom);
        break;
      case kSfRequestedFile:
        if (storedAttr_ & kFileRequest) header_.subject = Cut(data, kSubjectRoom);
        break;
      case kSfMsgId: {
        addKludge("MSGID: ", data);
        // The MSGID's address names the origin even without an address
        // subfield; a missing zone or net keeps the origin's.
        std::string_view a = data;
        // The address ends at "@", or else at the first space: "2:5/7@net 1a2b" and "2:5/7 1a2b"
        // both give "2:5/7". With neither the whole value is taken.
        std::size_t cut = a.find('@');
        if (cut == std::string_view::npos) cut = a.find(' ');
        std::string text(a.substr(0, cut));
        NetAddress addr{header_.origAddr.zone, header_.origAddr.net, 0, 0};
        StringToAddr(text, addr);
        header_.origAddr = addr;
        break;
      }
      case kSfReply: addKludge("REPLY: ", data); break;
      case kSfPid: addKludge("PID: ", data); break;
      case kSfTrace: addKludge("Via ", data); break;
      case kSfKludge: addKludge("", data); break;
      case kSfSeenBy: addKludge("SEEN-BY: ", data); break;
      case kSfPath: addKludge("PATH: ", data); break;
      case kSfFlags: addKludge("FLAGS: ", data); break;
      default: break;
    }
  }
}

void JamBase::StartReading() {
  // Expects ReadHeader to have set the text range and the kludge lines; this turns them into a
  // reading position.
  lineOpen_ = false;
  // A text that runs past the end of P.jdt ends where the file does.
  if (int64_t{textOffset_} + textLength_ > jdtSize_) jdtSize_ = SizeOf(jdt_);
  const int64_t size = jdtSize_;
  int64_t length = textLength_;
  if (int64_t{textOffset_} >= size)
    length = 0;
  else
    length = std::min<int64_t>(length, size - textOffset_);
  // The last position is inclusive: offset 1000 and length 50 give 1049. An empty text gives the
  // position before its offset, so EndOfText is true once the kludges are done.
  textEnd_ = int64_t{textOffset_} + length - 1;
  // Negative positions stand for the kludge lines: 40 characters of them start at -40 and count up
  // to 0, where reading jumps to the text. Positions from 0 on are offsets in the text file.
  readPos_ = kludges_.empty() ? int64_t{textOffset_} : -static_cast<int64_t>(kludges_.size());
  readBufferFill_ = 0;
}

char JamBase::ReadChar() {
  if (readPos_ < 0) {
    // With 40 kludge characters, -40 gives index 0 and -1 gives 39. A position before their start
    // wraps to a huge index, which the next test turns into a zero character.
    const std::size_t at = kludges_.size() - static_cast<std::size_t>(-readPos_);
    const char ch = at < kludges_.size() ? kludges_[at] : '\0';
    if (++readPos_ == 0) readPos_ = textOffset_;
    return ch;
  }
  if (readPos_ > textEnd_) return '\0';
  if (readPos_ < readBufferStart_ || readPos_ >= readBufferStart_ + readBufferFill_) {
    // For a text at 1000, position 1100 loads from 1020 and position 1050 from 1000, never from
    // before the text.
    readBufferStart_ = std::max<int64_t>(int64_t{textOffset_}, readPos_ - kRefillBefore);
    readBufferFill_ = ReadAt(jdt_, readBufferStart_, readBuffer_.data(), readBuffer_.size());
    if (readPos_ >= readBufferStart_ + readBufferFill_) {
      // The position moves on even when the read brought nothing, so a loop that waits for
      // EndOfText still ends.
      ++readPos_;
      return '\0';
    }
  }
  return readBuffer_[static_cast<std::size_t>(readPos_++ - readBufferStart_)];
}

bool JamBase::EndOfText() {
  if (readPos_ < 0) return false;
  // A position from 0 up to the start of the text belongs to neither part and counts as the end.
  return readPos_ > textEnd_ || readPos_ < int64_t{textOffset_};
}

// Negative while the kludge lines are being read. SetTextPos takes the value back in that form.
int32_t JamBase::GetTextPos() { return static_cast<int32_t>(readPos_); }

void JamBase::SetTextPos(int32_t position) {
  // Lets a caller step back from the text into the kludges by plain subtraction. With 40 kludge
  // characters and a text at 1000, position 990 becomes -10, the last ten kludge characters.
  // Position 950 lies before them and is kept, so reading ends there.
  int64_t p = position;
  // Just before the text lies the end of the kludge lines.
  if (!kludges_.empty() && p >= 0 && p < int64_t{textOffset_} &&
      p >= int64_t{textOffset_} - static_cast<int64_t>(kludges_.size()))
    p -= textOffset_;
  readPos_ = p;
}

std::string JamBase::GetWholeText() {
  // Returns the stored text without the kludge lines, cut at the end of the file and at
  // kWholeTextRoom. The reading position is not moved.
  if (int64_t{textOffset_} + textLength_ > jdtSize_) jdtSize_ = SizeOf(jdt_);
  const int64_t size = jdtSize_;
  if (loadedOffset_ == kNone || int64_t{textOffset_} >= size) return {};
  const int64_t length =
      std::min<int64_t>({int64_t{textLength_}, size - textOffset_, int64_t{kWholeTextRoom}});
  std::string text(static_cast<std::size_t>(length), '\0');
  // The string shrinks to what was really read, so a short read leaves no zero characters at its
  // end.
  text.resize(static_cast<std::size_t>(ReadAt(jdt_, textOffset_, text.data(), text.size())));
  return text;
}

// ---------------------------------------------------------------------------
// Writing a message

void JamBase::ClearText() {
  // Resets everything that belongs to one text being written. That includes a spill error, which
  // would otherwise also fail the next message.
  writeBuffer_.clear();
  if (spill_.IsOpen()) {
    spill_.Close();
    spill_.IoResult();
  }
  spilled_ = false;
  spillError_ = 0;
  writtenLength_ = 0;
  lineOpen_ = false;
}

void JamBase::NewMessage() {
  const std::string date = DateStr();
  const std::string time = TimeStr(false, false);
  header_ = MsgHeader{};
  header_.dateText = date;
  header_.timeText = Cut(time, 5);
  // Without this the unmapped bits of the message read last would end up in the new one, as
  // StoredAttributes carries them over.
  storedAttr_ = 0;
  ClearOutHeader();
  kludges_.clear();
  ClearText();
}

int32_t JamBase::Spill() {
  // The temporary file is created once per text. If that fails, the error stays and no new attempt
  // is made; StoreText later returns it before touching the base.
  if (!spilled_) {
    spilled_ = true;
    // In the current directory, else beside the base; the file has no name,
    // so a killed process leaves nothing behind.
    std::string dir = basePath_;
    while (!dir.empty() && dir.back() != '/' && dir.back() != '\\') dir.pop_back();
    spill_.SetOpenMode(kAccessReadWrite | kDenyNone);
    if (!spill_.CreateUnnamed(".") && !(dir.empty() || spill_.CreateUnnamed(dir))) {
      spillError_ = spill_.IoResult();
      if (spillError_ == 0) spillError_ = 5;
    }
  }
  if (spillError_ == 0 && spill_.IsOpen()) {
    spill_.BlkWrite(writeBuffer_.data(), static_cast<int32_t>(writeBuffer_.size()));
    spillError_ = spill_.IoResult();
  }
  // The buffer is emptied after a failure too, which keeps memory bounded. The lost text does no
  // harm to the base because spillError_ stops it from being stored.
  writeBuffer_.clear();
  return spillError_;
}

void JamBase::PutChar(char ch) {
  // Tracks whether the last line still lacks its carriage return; a line feed leaves the state
  // alone. WriteMessage uses it to finish an open line.
  if (ch == '\r')
    lineOpen_ = false;
  else if (ch != '\n')
    lineOpen_ = true;
  writeBuffer_.push_back(ch);
  // Counts the characters across all spills; this becomes the stored text length.
  ++writtenLength_;
  if (writeBuffer_.size() >= kTextBuffer - 1) Spill();
}

void JamBase::AddSubfield(uint16_t id, std::string_view data) {
  // A subfield that does not fit is left out whole and without notice, so the area never holds a
  // cut one.
  if (outSubfieldLen_ + 8 + data.size() >= kSubfieldRoom) return;
  const std::size_t at = kHeaderSize + outSubfieldLen_;
  std::span<std::byte> h(out_);
  PutU16(h, at, id);
  PutU16(h, at + 2, 0);
  PutU32(h, at + 4, static_cast<uint32_t>(data.size()));
  std::memcpy(out_.data() + at + 8, data.data(), data.size());
  // Header and data together: five characters take 13 bytes.
  outSubfieldLen_ += 8 + data.size();
}

void JamBase::ClearOutHeader() {
  std::fill(out_.begin(), out_.end(), std::byte{0});
  PutU32(out_, kHdrMsgIdCrc.offset, kNone);
  PutU32(out_, kHdrReplyCrc.offset, kNone);
  outSubfieldLen_ = 0;
}

// Stores a kludge line as a subfield of the message being written. It must be called after
// NewMessage and before WriteMessage, since both clear the outgoing header.
void JamBase::PutKludgeLine(std::string_view line) {
  if (!line.empty() && line.front() == kKludgeMark) line.remove_prefix(1);
  if (StartsWithKeyword(line, "PID")) {
    AddSubfield(kSfPid, Cut(KludgeValue(line.substr(3)), 40));
  } else if (StartsWithKeyword(line, "MSGID")) {
    const std::string value = Cut(KludgeValue(line.substr(5)), 100);
    AddSubfield(kSfMsgId, value);
    // The CRC is taken over the value as cut and stored, so that it agrees with the subfield.
    PutU32(out_, kHdrMsgIdCrc.offset, JamStrCrc(value));
  } else if (StartsWithKeyword(line, "INTL") || StartsWithKeyword(line, "TOPT") ||
             StartsWithKeyword(line, "FMPT")) {
    // Addresses live in the header's own fields.
  } else if (StartsWithKeyword(line, "REPLY")) {
    // Only the whole word gets here: a line starting with "REPLYADDR" falls through to the general
    // kludge below.
    const std::string value = Cut(KludgeValue(line.substr(5)), 100);
    AddSubfield(kSfReply, value);
    PutU32(out_, kHdrReplyCrc.offset, JamStrCrc(value));
  } else if (StartsWithKeyword(line, "PATH")) {
    AddSubfield(kSfPath, KludgeValue(line.substr(4)));
  } else {
    AddSubfield(kSfKludge, Trim(line));
  }
}

int32_t JamBase::StoreText(uint32_t& offset, uint32_t& length) {
  if (spillError_ != 0) return spillError_;
  const int64_t start = SizeOf(jdt_);
  int64_t at = start;
  if (spilled_ && spill_.IsOpen()) {
    std::vector<char> piece(kTextBuffer);
    spill_.Seek(0);
    for (;;) {
      const int32_t got = spill_.BlkRead(piece.data(), static_cast<int32_t>(piece.size()));
      spill_.IoResult();
      if (got <= 0) break;
      if (const int32_t code = WriteAt(jdt_, at, piece.data(), static_cast<std::size_t>(got)))
        return code;
      at += got;
    }
    // The spill stays until the text is cleared: a write that fails is
    // tried again with the whole text.
  }
  if (!writeBuffer_.empty())
    if (const int32_t code = WriteAt(jdt_, at, writeBuffer_.data(), writeBuffer_.size()))
      return code;
  offset = static_cast<uint32_t>(start);
  length = static_cast<uint32_t>(writtenLength_);
  return 0;
}

uint32_t JamBase::StoredAttributes() const {
  // Flags the common header knows are taken from there, so clearing one of them also clears it in
  // the file. The others come from the header as it was stored.
  uint32_t bits = (storedAttr_ & ~MappedJamBits()) | JamFromCommon(header_.attributes);
  return bits;
}

int32_t JamBase::AppendExportList(int32_t number) {
  const std::string& dir = ExportListDirectory();
  if (dir.empty()) return 0;
  std::string name = dir;
  if (name.back() != '/' && name.back() != '\\') name += '/';
  name += header_.mailType == kMailNet ? "netmail.jam" : "echomail.jam";
  FileObj list;
  list.SetOpenMode(kAccessReadWrite | kDenyNone);
  list.Assign(name);
  if (!list.OpenOrCreate(1)) {
    const int32_t code = list.IoResult();
    return code != 0 ? code : 5;
  }
  // A message the tosser is not told of is never sent on: a line that
  // cannot be written whole fails the post and is taken back.
  const int64_t before = list.FileSize();
  list.AppendLine(basePath_ + " " + std::to_string(number));
  int32_t code = list.IoResult();
  if (code != 0) {
    list.Truncate(before);
    list.IoResult();
  }
  list.Close();
  const int32_t closed = list.IoResult();
  return code != 0 ? code : closed;
}

int32_t JamBase::WriteMessage() {
  if (!open_) return 6;
  if (lineOpen_) {
    PutChar('\r');
    PutChar('\n');
  }
  std::span<std::byte> h(out_);
  std::memcpy(out_.data(), "JAM", 4);
  PutU16(h, kHdrRevision.offset, 1);
  uint32_t attr = StoredAttributes() & ~(kTypeLocal | kTypeEcho | kTypeNet);
  attr |= header_.mailType == kMailNet ? kTypeNet : header_.mailType == kMailEcho ? kTypeEcho
                                                                                  : kTypeLocal;
  if (header_.attributes & kAttrNetmail) attr |= kTypeNet;
  PutU32(h, kHdrDateProcessed.offset, static_cast<uint32_t>(NowAsUnixDate()));
  PutU32(h, kHdrDateWritten.offset, UnixFromTexts(header_.dateText, header_.timeText));
  if (!LockBase()) return kMbLockFailed;

  const int64_t next = int64_t{GetHighMsgNum()} + 1;
  // A base number that does not fit the index is a damaged base: nothing
  // is written where the next record would not be.
  if (next > INT32_MAX || next - BaseNumber() != IndexRecords()) {
    UnlockBase();
    ClearText();
    ClearOutHeader();
    return kMbInconsistent;
  }
  const int32_t number = static_cast<int32_t>(next);
  // What the files held before: a write that fails (a full disk) is taken
  // back, so the base is as it was and no header points at a text that is
  // not there.
  const int64_t jdtBefore = SizeOf(jdt_), jhrBefore = SizeOf(jhr_), jdxBefore = SizeOf(jdx_);
  const std::size_t kludgeSubfields = outSubfieldLen_;
  uint32_t offset = 0, length = 0;
  int32_t code = StoreText(offset, length);
  if (code == 0) {
    if (!header_.to.empty()) AddSubfield(kSfReceiver, header_.to);
    if (!header_.from.empty()) AddSubfield(kSfSender, header_.from);
    if (!header_.subject.empty())
      AddSubfield((header_.attributes & kAttrFileRequest) ? kSfRequestedFile : kSfSubject,
                  header_.subject);
    if (!(header_.destAddr == NetAddress{})) AddSubfield(kSfDestAddr, AddrText(header_.destAddr));
    if (!(header_.origAddr == NetAddress{})) AddSubfield(kSfOrigAddr, AddrText(header_.origAddr));
    PutU32(h, kHdrSubfieldLen.offset, static_cast<uint32_t>(outSubfieldLen_));
    PutU32(h, kHdrTimesRead.offset, 0);
    PutI32(h, kHdrReplyTo.offset, header_.replyTo);
    PutI32(h, kHdrFirstReply.offset, header_.firstReply);
    PutI32(h, kHdrNextReply.offset, header_.nextReply);
    PutU32(h, kHdrDateReceived.offset, 0);
    PutI32(h, kHdrMsgNum.offset, number);
    PutU32(h, kHdrAttribute.offset, attr);
    PutU32(h, kHdrAttribute2.offset, 0);
    PutU32(h, kHdrTextOffset.offset, offset);
    PutU32(h, kHdrTextLength.offset, length);
    PutU32(h, kHdrPassword.offset, kNone);
    PutI32(h, kHdrCost.offset, header_.cost);
    // Header before index: an index entry only ever points at a whole header.
    const int64_t headerAt = std::max<int64_t>(SizeOf(jhr_), int64_t{kControlSize});
    code = WriteAt(jhr_, headerAt, out_.data(), kHeaderSize + outSubfieldLen_);
    if (code == 0) {
      std::array<std::byte, kIndexSize> idx{};
      PutU32(idx, 0, JamStrCrc(header_.to));
      PutU32(idx, 4, static_cast<uint32_t>(headerAt));
      // At the record boundary: a torn record left by a killed writer is
      // overwritten, not appended after.
      code = WriteAt(jdx_, (int64_t{number} - BaseNumber()) * int64_t{kIndexSize}, idx.data(),
                     idx.size());
    }
    if (code == 0 && (header_.mailType == kMailEcho || header_.mailType == kMailNet))
      code = AppendExportList(number);
    if (code == 0) {
      PutU32(control_, kCtlActive.offset, GetU32(control_, kCtlActive.offset) + 1);
      PutU32(control_, kCtlModCounter.offset, GetU32(control_, kCtlModCounter.offset) + 1);
      IndexRecords();
      current_ = number;
      header_.msgNum = number;
      storedAttr_ = attr;
      header_.attributes = CommonFromJam(attr);
      loadedOffset_ = static_cast<uint32_t>(headerAt);
      loadedNumber_ = number;
      textOffset_ = offset;
      textLength_ = length;
      ForgetIndex();
    }
  }
  if (code != 0) {
    TakeBack(jdx_, jdxBefore);
    TakeBack(jhr_, jhrBefore);
    TakeBack(jdt_, jdtBefore);
    IndexRecords();
    ForgetIndex();
    // The text and the kludges stay for another attempt.
    outSubfieldLen_ = kludgeSubfields;
    std::fill(out_.begin() + static_cast<std::ptrdiff_t>(kHeaderSize + outSubfieldLen_), out_.end(),
              std::byte{0});
    UnlockBase();
    return code;
  }
  if (!UnlockBase()) code = 5;
  ClearText();
  ClearOutHeader();
  return code;
}

void JamBase::TakeBack(FileObj& file, int64_t size) {
  if (!file.IsOpen() || SizeOf(file) <= size) return;
  file.Truncate(size);
  file.IoResult();
  if (int64_t* pos = PositionOf(file)) *pos = -1;
  jhrSize_ = std::min(jhrSize_, SizeOf(jhr_));
  jdtSize_ = std::min(jdtSize_, SizeOf(jdt_));
}

// ---------------------------------------------------------------------------
// Changing a message

int32_t JamBase::RewriteHeader() {
  if (!open_) return 6;
  if (!IsFound()) return 2;
  const IndexEntry e = Index(current_);
  if (!e.present || !HeaderInside(e.offset)) return 2;
  const uint32_t written = UnixFromTexts(header_.dateText, header_.timeText);
  if (!LockBase()) return kMbLockFailed;
  std::array<std::byte, kHeaderSize> h{};
  // The header is read again under the lock, so that fields not set below keep what other programs
  // have stored in them.
  int32_t code = ReadFixedHeader(e.offset, h) ? 0 : 30;
  if (code == 0) {
    PutI32(h, kHdrReplyTo.offset, header_.replyTo);
    PutI32(h, kHdrFirstReply.offset, header_.firstReply);
    PutI32(h, kHdrNextReply.offset, header_.nextReply);
    PutU32(h, kHdrDateWritten.offset, written);
    PutU32(h, kHdrAttribute.offset, StoredAttributes());
    PutI32(h, kHdrCost.offset, header_.cost);
    // The text range is written only when RewriteText has replaced the text of this very message;
    // otherwise the range in the file stands.
    if (textReplaced_ && loadedNumber_ == current_) {
      PutU32(h, kHdrTextOffset.offset, textOffset_);
      PutU32(h, kHdrTextLength.offset, textLength_);
    }
    // Only the fixed part is written. Names, subject and addresses are subfields, so changes to
    // them in header_ do not reach the file this way.
    code = WriteAt(jhr_, e.offset, h.data(), h.size());
    if (code == 0) textReplaced_ = false;
  }
  if (!UnlockBase() && code == 0) code = 5;
  return code;
}

int32_t JamBase::DeleteMessage() {
  if (!open_) return 6;
  if (!IsFound()) return 2;
  // Deleting twice must not lower the active count twice.
  if (IsDeleted()) return 0;
  if (!LockBase()) return kMbLockFailed;
  SetAttr(kAttrDeleted, true);
  const uint32_t active = GetU32(control_, kCtlActive.offset);
  // Held at 0, since an unsigned count would wrap to a huge number.
  PutU32(control_, kCtlActive.offset, active > 0 ? active - 1 : 0);
  // Locks a second time, which only counts; the control header goes out with the outer unlock
  // below.
  int32_t code = RewriteHeader();
  PutU32(control_, kCtlModCounter.offset, GetU32(control_, kCtlModCounter.offset) + 1);
  if (code == 0) {
    // Only this message's entry is written: the rest of the cached window
    // may be older than what other writers have done since.
    std::array<std::byte, kIndexSize> idx{};
    PutU32(idx, 0, kNone);
    PutU32(idx, 4, kNone);
    code = WriteAt(jdx_, (int64_t{current_} - BaseNumber()) * int64_t{kIndexSize}, idx.data(),
                   idx.size());
    ForgetIndex();
  }
  if (!UnlockBase() && code == 0) code = 5;
  return code;
}

// A text is replaced in four steps: this call, PutChar for the new text, RewriteText to append it,
// and RewriteHeader to make the stored header point at it.
void JamBase::StartTextRewrite() { ClearText(); }

void JamBase::RewriteText(int32_t& code) {
  if (code != 0) return;
  if (!LockBase()) {
    code = kMbLockFailed;
    return;
  }
  uint32_t offset = 0, length = 0;
  const int64_t jdtBefore = SizeOf(jdt_);
  code = StoreText(offset, length);
  if (code != 0) TakeBack(jdt_, jdtBefore);
  if (code == 0) {
    textOffset_ = offset;
    textLength_ = length;
    textReplaced_ = true;
    loadedNumber_ = current_;
  }
  if (!UnlockBase() && code == 0) code = 5;
  ClearText();
}

int32_t JamBase::CountMessages() {
  // The count as of the last open or lock, not a fresh look at the file.
  return static_cast<int32_t>(GetU32(control_, kCtlActive.offset));
}

// ---------------------------------------------------------------------------
// Last-read records

int32_t JamBase::GetLastRead(int32_t, uint32_t nameCrc) {
  // The user is found by the CRC of the name alone; the record number is not used. A missing file
  // or an unknown user gives 0.
  FileObj jlr;
  jlr.SetOpenMode(kAccessReadWrite | kDenyNone);
  jlr.Assign(FileName(".jlr"));
  if (!jlr.Open(1)) {
    jlr.IoResult();
    return 0;
  }
  std::vector<std::byte> group(100 * kLastReadSize);
  int32_t result = 0;
  for (int64_t at = 0;;) {
    const int64_t got = ReadAt(jlr, at, group.data(), group.size());
    // An incomplete record at the end is not looked at, and a group without a whole record ends
    // the search.
    const int64_t records = got / static_cast<int64_t>(kLastReadSize);
    if (records <= 0) break;
    for (int64_t r = 0; r < records; ++r)
      if (GetU32(group, static_cast<std::size_t>(r) * kLastReadSize) == nameCrc) {
        result = GetI32(group, static_cast<std::size_t>(r) * kLastReadSize + 12);
        jlr.Close();
        jlr.IoResult();
        return result;
      }
    at += records * static_cast<int64_t>(kLastReadSize);
  }
  jlr.Close();
  jlr.IoResult();
  return result;
}

void JamBase::SetLastRead(int32_t userRecord, int32_t msgNum, uint32_t nameCrc) {
  FileObj jlr;
  jlr.SetOpenMode(kAccessReadWrite | kDenyNone);
  jlr.Assign(FileName(".jlr"));
  if (!jlr.OpenOrCreate(1)) {
    jlr.IoResult();
    return;
  }
  std::vector<std::byte> group(100 * kLastReadSize);
  // After a search without success this is the place just behind the last whole record: 250
  // records are read as 100, 100 and 50, and it ends at record 250.
  int64_t at = 0;
  int64_t found = -1;
  while (found < 0) {
    const int64_t got = ReadAt(jlr, at, group.data(), group.size());
    const int64_t records = got / static_cast<int64_t>(kLastReadSize);
    if (records <= 0) break;
    for (int64_t r = 0; r < records && found < 0; ++r)
      if (GetU32(group, static_cast<std::size_t>(r) * kLastReadSize) == nameCrc)
        found = at + r * static_cast<int64_t>(kLastReadSize);
    at += records * static_cast<int64_t>(kLastReadSize);
  }
  std::array<std::byte, kLastReadSize> rec{};
  if (found >= 0) {
    // The record is read back first, so that the user number stored in it is kept.
    ReadAt(jlr, found, rec.data(), rec.size());
  } else {
    found = at;
    PutU32(rec, 0, nameCrc);
    PutI32(rec, 4, userRecord);
  }
  // Both fields get the same number; GetLastRead returns the second one.
  PutI32(rec, 8, msgNum);
  PutI32(rec, 12, msgNum);
  WriteAt(jlr, found, rec.data(), rec.size());
  jlr.Close();
  jlr.IoResult();
}

}  // namespace kiv
