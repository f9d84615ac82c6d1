#include "bbsdata/filebase.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "bbsdata/config.h"
#include "platform/fileutil.h"
#include "support/crc.h"
#include "support/dates.h"
#include "support/strings.h"

namespace kiv {

namespace {

constexpr int32_t kHdrSize = static_cast<int32_t>(FilesHdrRecord::kSize);
constexpr int32_t kIdxSize = static_cast<int32_t>(FilesIdxRecord::kSize);
constexpr int32_t kLongNameChars = 255;
constexpr int32_t kLineChars = 255;
// Buffers that cannot be had: one error code per buffer, in the order taken.
constexpr int32_t kErrNoIdxBlock = 900;
constexpr int32_t kErrNoHdrBlock = 901;
constexpr int32_t kErrNoHdr = 902;
constexpr int32_t kErrNoIdx = 903;
constexpr int32_t kErrNoText = 904;

// National upper case of a text of any length.
std::string UpperAll(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = UpCaseChar(c);
  return out;
}

// A file's day at 00:00:00 as a Unix time.
int64_t DayStart(int32_t year, int32_t month, int32_t day) {
  return Norm2Unix(year, month, day, 0, 0, 0);
}

// Reads up to count whole records of size at record n of file into out,
// clearing what is not read; the error code of the read.
int32_t ReadBlock(FileObj& file, int32_t n, int32_t size, int32_t count, std::byte* out) {
  const std::size_t bytes = static_cast<std::size_t>(size) * static_cast<std::size_t>(count);
  std::memset(out, 0, bytes);
  if (!file.IsOpen()) return 0;
  file.Seek(int64_t{n} * size);
  const int32_t got = file.BlkRead(out, static_cast<int32_t>(bytes));
  const int32_t code = file.IoResult();
  // A cut last record reads as the end: its bytes are cleared.
  const std::size_t whole = static_cast<std::size_t>(std::max(got, 0) / size * size);
  // With records of 100 bytes and 250 bytes read, whole is 200 and the 50 bytes of the cut record
  // are cleared.
  std::memset(out + whole, 0, bytes - whole);
  return code;
}

}  // namespace

// ---- Records and rules -----------------------------------------------------------

FilesIdxRecord MakeIndexRecord(const FilesHdrRecord& header) {
  FilesIdxRecord idx;
  idx.SetStr(FilesIdxRecord::kName, header.Name());
  idx.SetU32(FilesIdxRecord::kUploadDate, header.U32(FilesHdrRecord::kUploadDate));
  for (std::size_t k = 0; k < FilesHdrRecord::kKeywordCount; ++k) {
    const std::string keyword = header.Str(FilesHdrRecord::Keyword(k));
    // A CRC of 0 marks an empty keyword slot, which ShowFile skips. ShowFile makes the same RaCrc
    // call on the search text, so the two have to change together.
    idx.SetU32(FilesIdxRecord::kKeywordCrcs + 4 * k, keyword.empty() ? 0 : RaCrc(keyword, true));
  }
  idx.SetI32(FilesIdxRecord::kDescPtr, header.DescPtr());
  return idx;
}

// ext names both the directory and the extension: area 12 with "hdr" gives "hdr/fdb12.hdr" under
// the file-base path.
std::string FileBaseName(int32_t area, std::string_view ext) {
  return ForceBack(GetFileBasePath()) + std::string(ext) + "/fdb" + std::to_string(area) + "." +
         std::string(ext);
}

// Names that do not fit the short form count as long: "a,b" for its comma, "page.html" for four
// characters of extension, "a.b.c" for its second dot.
bool IsLongFileName(std::string_view name) {
  if (name.size() > 12) return true;
  if (name.find_first_of(", ") != std::string_view::npos) return true;
  const std::size_t dot = name.find('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view ext = name.substr(dot + 1);
  return ext.size() > 3 || ext.find('.') != std::string_view::npos;
}

bool IsNewFile(std::string_view date, uint32_t packed) {
  const DateTimeRecord file = UnpackDateTime(packed);
  auto part = [&](std::size_t from) {
    return from < date.size() ? FVal(date.substr(from, 2)) : 0;
  };
  const int32_t month = std::min(part(0), 12);
  const int32_t day = std::min(part(3), 31);
  int32_t year = part(6) + 1900;
  // Puts the century right for two-digit years: 98 stays 1998, while 24 gives 1924 and then 2024.
  if (year < 1980) year += 100;
  // Both sides are whole days, so a file dated on the given day itself counts as new whatever its
  // time.
  return DayStart(year, month, day) <= DayStart(file.year, file.month, file.day);
}

// True for an entry with neither the deleted nor the unlisted flag, and for a nameless one
// whatever its flags. A named entry flagged missing gives false unless a loaded configuration asks
// to show such files.
bool UnlistedFile(const FilesHdrRecord& header) {
  if (header.Name().empty()) return true;
  const uint8_t attr = header.Attribute();
  const bool showMissing = ConfigLoaded() && Config().ra->ShowMissingFiles();
  if ((attr & FilesHdrRecord::kMissing) && !showMissing) return false;
  return (attr & (FilesHdrRecord::kDeleted | FilesHdrRecord::kUnlisted)) == 0;
}

// ---- FdbFileObj ----------------------------------------------------------------

bool FdbFileObj::IsWordBreak(uint8_t b) {
  switch (b) {
    case 0x00: case 0x0A: case ' ': case '!': case ')': case '*': case ',': case '.': case '?':
    case ']': case '_': case '}': return true;
    default: return false;
  }
}

// A buffer that cannot be had sets error_ and returns before the files are opened. The object
// still exists then, which is why methods such as Read and GetDescLine test hdr_ or desc_ before
// using them.
FdbFileObj::FdbFileObj(int32_t area, bool createMissing, int32_t openMode) : area_(area) {
  idxBlock_.reset(new (std::nothrow) std::byte[kCacheRecords * kIdxSize]());
  if (!idxBlock_) { error_ = kErrNoIdxBlock; return; }
  hdrBlock_.reset(new (std::nothrow) std::byte[kCacheRecords * kHdrSize]());
  if (!hdrBlock_) { error_ = kErrNoHdrBlock; return; }
  hdr_.reset(new (std::nothrow) FilesHdrRecord);
  if (!hdr_) { error_ = kErrNoHdr; return; }
  idx_.reset(new (std::nothrow) FilesIdxRecord);
  if (!idx_) { error_ = kErrNoIdx; return; }
  desc_.reset(new (std::nothrow) char[kDescBufferSize]());
  if (!desc_) { error_ = kErrNoText; return; }
  OpenFiles(createMissing, openMode);
}

FdbFileObj::~FdbFileObj() {
  for (FileObj* f : {&hdrFile_, &idxFile_, &txtFile_, &txtAppend_}) CloseChecked(*f);
}

void FdbFileObj::OpenFiles(bool createMissing, int32_t openMode) {
  // The text file is opened twice: ReadText reads through txtFile_ while AddLfnPtr appends through
  // txtAppend_, each with its own position.
  struct Part {
    FileObj& file;
    const char* ext;
  } parts[] = {{hdrFile_, "hdr"}, {idxFile_, "idx"}, {txtFile_, "txt"}, {txtAppend_, "txt"}};
  for (Part& p : parts) {
    const std::string name = FileBaseName(area_, p.ext);
    if (createMissing && !EntryExists(name)) {
      MakePath(JustPath(name));
      FileObj made;
      made.Assign(name);
      made.SetOpenMode(kReadWrite);
      made.OpenOrCreate(1);
      CloseChecked(made);
    }
    p.file.Assign(name);
    p.file.SetOpenMode(openMode);
    OpenRetry(p.file, 1);
    const int32_t code = p.file.IoResult();
    // The first failure is kept, and the remaining files are still opened.
    if (code != 0 && error_ == 0) error_ = code;
  }
}

int32_t FdbFileObj::TotalRecords() {
  return hdrFile_.IsOpen() ? hdrFile_.FileSize() / kHdrSize : 0;
}

void FdbFileObj::Read(int32_t n) {
  if (!hdr_) return;
  current_ = n;
  if (n < 0) {
    hdr_->Clear();
    idx_->Clear();
    return;
  }
  // A new block starts at the record asked for, so reading upward is served from memory, while a
  // step below cacheFirst_ loads again.
  if (cacheFirst_ < 0 || n < cacheFirst_ || n > cacheLast_) {
    const int32_t hdrCode = ReadBlock(hdrFile_, n, kHdrSize, kCacheRecords, hdrBlock_.get());
    const int32_t idxCode = ReadBlock(idxFile_, n, kIdxSize, kCacheRecords, idxBlock_.get());
    // Left alone when a file is not open, so that the error from opening it is not replaced by
    // ReadBlock's 0.
    if (hdrFile_.IsOpen() && idxFile_.IsOpen()) error_ = hdrCode != 0 ? hdrCode : idxCode;
    cacheFirst_ = n;
    // The whole block counts as cached even past the end of the file; ReadBlock cleared that part,
    // so such records read as empty.
    cacheLast_ = n + kCacheRecords - 1;
  }
  const std::size_t k = static_cast<std::size_t>(n - cacheFirst_);
  std::memcpy(hdr_->bytes.data(), hdrBlock_.get() + k * kHdrSize, FilesHdrRecord::kSize);
  std::memcpy(idx_->bytes.data(), idxBlock_.get() + k * kIdxSize, FilesIdxRecord::kSize);
}

// Makes the next Read load from the files and drops the description text and line position. The
// current hdr_ and idx_ keep their contents.
void FdbFileObj::EmptyCache() {
  cacheFirst_ = cacheLast_ = -1;
  descStart_ = descLength_ = -1;
  descPtr_ = -1;
  if (desc_) desc_[0] = '\0';
}

int32_t FdbFileObj::ReadText(int64_t offset, char* out, int32_t count) {
  if (offset < 0 || !txtFile_.IsOpen()) return 0;
  txtFile_.Seek(offset);
  const int32_t got = txtFile_.BlkRead(out, count);
  // The code is fetched and dropped: a failed read just counts as no text and leaves error_ as it
  // was.
  txtFile_.IoResult();
  return std::clamp(got, 0, count);
}

std::string FdbFileObj::GetFileName() {
  if (!hdr_ || IsComment()) return {};
  // Offsets of 0 and below mean that no long name is stored; AddLfnPtr takes care not to hand out
  // 0.
  if (hdr_->LfnPtr() > 0) {
    char name[kLongNameChars];
    const int32_t got = ReadText(hdr_->LfnPtr(), name, kLongNameChars);
    const std::string_view text(name, static_cast<std::size_t>(got));
    const std::string longName(text.substr(0, text.find('\0')));
    // A pointer outside the text file gives no name: the short one stands.
    if (!longName.empty()) return longName;
  }
  return hdr_->Name();
}

// ---- Writes ----------------------------------------------------------------------

void FdbFileObj::LockedWrite(FileObj& file, int32_t n, const void* data) {
  const int32_t size = &file == &hdrFile_ ? kHdrSize : kIdxSize;
  EmptyCache();
  if (n < 0) return;
  file.Seek(int64_t{n} * size);
  // The lock lies on the first header record even when the index is written, so writers of either
  // file contend for the same range.
  const int32_t lock = LockRange(hdrFile_, 0, kHdrSize);
  if (lock != 0) {
    error_ = lock;
    return;
  }
  file.BlkWrite(data, size);
  error_ = file.IoResult();
  UnlockRange(hdrFile_, 0, kHdrSize);
}

void FdbFileObj::WriteHdr(int32_t n, const FilesHdrRecord& header) {
  LockedWrite(hdrFile_, n, header.bytes.data());
}

void FdbFileObj::WriteIdx(int32_t n, const FilesIdxRecord& index) {
  LockedWrite(idxFile_, n, index.bytes.data());
}

void FdbFileObj::Write(int32_t n, const FilesHdrRecord& header) {
  WriteHdr(n, header);
  // The index record is derived from the header to keep the two in step, and is not written after
  // a failed header write.
  if (error_ == 0) WriteIdx(n, MakeIndexRecord(header));
}

bool FdbFileObj::CountDownload(int32_t n, uint32_t when) {
  EmptyCache();
  if (n < 0 || n >= TotalRecords()) return false;
  const int32_t lock = LockRange(hdrFile_, 0, kHdrSize);
  if (lock != 0) {
    error_ = lock;
    return false;
  }
  FilesHdrRecord header;
  hdrFile_.Seek(int64_t{n} * kHdrSize);
  bool ok = hdrFile_.BlkRead(header.bytes.data(), kHdrSize) == kHdrSize;
  int32_t code = hdrFile_.IoResult();
  if (ok && code == 0) {
    const uint16_t times = header.U16(FilesHdrRecord::kTimesDownloaded);
    if (times < 0xFFFF) header.SetU16(FilesHdrRecord::kTimesDownloaded, static_cast<uint16_t>(times + 1));
    header.SetU32(FilesHdrRecord::kLastDownload, when);
    hdrFile_.Seek(int64_t{n} * kHdrSize);
    hdrFile_.BlkWrite(header.bytes.data(), kHdrSize);
    code = hdrFile_.IoResult();
  }
  UnlockRange(hdrFile_, 0, kHdrSize);
  error_ = code;
  return ok && code == 0;
}

bool FdbFileObj::AddRecord(const FilesHdrRecord& header) {
  EmptyCache();
  const int32_t lock = LockRange(hdrFile_, 0, kHdrSize);
  if (lock != 0) {
    error_ = lock;
    return false;
  }
  // The ends are found under the lock; a cut last record is overwritten.
  const FilesIdxRecord index = MakeIndexRecord(header);
  // With 10 whole records and a piece of another, the division gives 10 and the new header goes
  // over the piece.
  hdrFile_.Seek(hdrFile_.FileSize() / kHdrSize * kHdrSize);
  hdrFile_.BlkWrite(header.bytes.data(), kHdrSize);
  int32_t code = hdrFile_.IoResult();
  if (code == 0) {
    idxFile_.Seek(idxFile_.FileSize() / kIdxSize * kIdxSize);
    idxFile_.BlkWrite(index.bytes.data(), kIdxSize);
    code = idxFile_.IoResult();
  }
  UnlockRange(hdrFile_, 0, kHdrSize);
  error_ = code;
  return code == 0;
}

// shortName is set only when longName is already short; for a long name it stays as it was. The
// result -1 covers both a short name and a failed lock or write.
int32_t FdbFileObj::AddLfnPtr(std::string_view longName, std::string& shortName) {
  if (!IsLongFileName(longName)) {
    shortName = std::string(longName);
    return -1;
  }
  std::string entry(longName.substr(0, kLongNameChars));
  entry += '\0';
  // Under the file-base lock, so two processes never store names at the
  // same offset.
  if (LockRange(hdrFile_, 0, kHdrSize) != 0) return -1;
  int32_t offset = -1;
  // An entry at offset 0 would read as no long name, so in an empty text file it is written twice:
  // a 20-character name takes 21 bytes, and the second copy's offset 21 is returned.
  for (int copy = 0; copy < 2 && offset <= 0; ++copy) {
    const int32_t end = txtAppend_.FileSize();
    txtAppend_.Seek(end);
    txtAppend_.BlkWrite(entry.data(), static_cast<int32_t>(entry.size()));
    if (txtAppend_.IoResult() != 0) {
      offset = -1;
      break;
    }
    offset = end;
  }
  UnlockRange(hdrFile_, 0, kHdrSize);
  EmptyCache();
  return offset;
}

// ---- Descriptions ----------------------------------------------------------------

void FdbFileObj::DoReadDescription() {
  if (!desc_) return;
  const int32_t ptr = hdr_->DescPtr();
  // One byte is kept for the closing zero that GetDescLine and Description rely on. A negative
  // pointer reads nothing and gives an empty text.
  const int32_t got = ReadText(ptr, desc_.get(), kDescBufferSize - 1);
  desc_[got] = '\0';
  descStart_ = ptr;
  descLength_ = got;
  descPtr_ = -1;
}

std::string_view FdbFileObj::Description() const {
  if (!desc_) return {};
  return std::string_view(desc_.get());
}

bool FdbFileObj::EndOfDesc() const {
  // Nothing loaded, or read past the buffer, is the end as well: a loop
  // "while not fb_endofdesc" must always stop.
  if (!desc_ || descPtr_ >= kDescBufferSize) return true;
  return descPtr_ >= 0 && desc_[descPtr_] == '\0';
}

std::string FdbFileObj::GetDescLine(int32_t maxLength) {
  if (!desc_) return {};
  if (maxLength <= 0) maxLength = kLineChars;
  if (descPtr_ < 0) descPtr_ = 0;
  if (descPtr_ >= kDescBufferSize) return {};
  const char* buf = desc_.get();  // always holds a zero byte before its end
  const int32_t start = descPtr_;
  std::string line;
  if (IsComment()) {
    while (buf[descPtr_] != '\0' && static_cast<int32_t>(line.size()) < kLineChars) {
      if (static_cast<uint8_t>(buf[descPtr_]) >= 0x20) line += buf[descPtr_];
      ++descPtr_;
    }
  } else {
    // Where the line may be wrapped: after its last punctuation mark (a
    // space is stepped over after the cut, not cut at), with the line's
    // length up to there.
    int32_t breakAt = -1;
    std::size_t breakLength = 0;
    while (buf[descPtr_] != '\0' && buf[descPtr_] != '\n') {
      const uint8_t b = static_cast<uint8_t>(buf[descPtr_++]);
      if (b < 0x20) continue;
      line += static_cast<char>(b);
      if (b != ' ' && IsWordBreak(b)) {
        breakAt = descPtr_;
        breakLength = line.size();
      }
      if (static_cast<int32_t>(line.size()) <= maxLength || breakAt < 0) continue;
      line.resize(breakLength);
      descPtr_ = breakAt;
      if (buf[descPtr_] == ' ') ++descPtr_;
      // A line end right after the cut belongs to this line, or the next
      // call would give an empty line.
      if (buf[descPtr_] == '\n') ++descPtr_;
      return line;
    }
  }
  if (descPtr_ != start && buf[descPtr_] != '\0') ++descPtr_;
  if (buf[descPtr_] == '\n') ++descPtr_;
  return line;
}

// ---- Listing filter ---------------------------------------------------------------

bool FdbFileObj::ShowFile(int32_t mode, std::string_view search) {
  if (!hdr_) return false;
  std::string fileName = GetFileName();
  if (fileName.empty()) fileName = idx_->Name();
  // Entries without a name in the index are listed only in mode 0.
  if (idx_->Name().empty() && mode >= 1 && mode <= 3) return false;
  const std::string s = UpperAll(search);
  switch (mode) {
    case 0: return true;
    case 1: {
      DoReadDescription();
      const std::string text = UpperAll(Description());
      const bool plusGiven = s.find('+') != std::string::npos;
      bool satisfied = false, failed = false;
      std::size_t pos = 0;
      // For "+DOOR -BETA GAME" a text with DOOR and without BETA passes; finding BETA sets failed,
      // which outweighs the rest. Next to a "+" word, a bare word can help to satisfy, but its
      // absence fails nothing.
      while (pos < s.size()) {
        const std::size_t end = std::min(s.find(' ', pos), s.size());
        std::string word = s.substr(pos, end - pos);
        pos = end + 1;
        if (word.empty()) continue;
        // Without any "+" every word is required.
        if (!plusGiven) word.insert(word.begin(), '+');
        const char sign = word[0];
        const std::string term = sign == '+' || sign == '-' ? word.substr(1) : word;
        const bool occurs = text.find(term) != std::string::npos;
        if (sign == '+') (occurs ? satisfied : failed) = true;
        else if (sign == '-') (occurs ? failed : satisfied) = true;
        else if (occurs) satisfied = true;
      }
      bool result = satisfied && !failed;
      // Keywords and the name are matched against the words as typed.
      const uint32_t crc = RaCrc(s, true);
      // Compares the whole search text, so it hits when the keyword is all that was typed. A hit
      // here or in the name overrides a failed word.
      for (std::size_t k = 0; k < FilesHdrRecord::kKeywordCount && !result; ++k)
        if (idx_->KeywordCrc(k) != 0 && idx_->KeywordCrc(k) == crc) result = true;
      // An empty search is found at position 0 of the name, so mode 1 then accepts the entry.
      if (UpperAll(fileName).find(s) != std::string::npos) result = true;
      return result;
    }
    case 2: return IsNewFile(s, idx_->UploadDate());
    case 3: return IsWildCard(s, fileName);
    default: return false;
  }
}

}  // namespace kiv
