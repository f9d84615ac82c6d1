// The file database of a file area: a header file with one 194-byte record
// per file, an index file with one 41-byte record per file, and a text file
// holding the descriptions and long file names. For area a the files are
// FileBasePath + "hdr/fdb<a>.hdr", "idx/fdb<a>.idx" and "txt/fdb<a>.txt".
//
// The board and other KivWEB processes update the same file bases: every
// record write and append happens under an exclusive lock of the first
// header record, and a write whose lock is not obtained writes nothing.
// Reads take no lock. Long names and descriptions are appended to the text
// file without the lock (each append is one write at the end).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "bbsdata/record.h"
#include "platform/fileobj.h"

namespace kiv {

// ---- Header record (fdb<a>.hdr, record n = file n) ---------------------------
//  offset  size  field
//       0    13  Name             8.3 name; empty = comment record
//      13     4  Size             bytes
//      57     4  UploadDate       packed date (high word) and time
//      61     4  value copied into tag records
//      65     4  LastDownload     packed date and time
//      69     2  TimesDownloaded
//      71     1  Attribute        bits: 0 deleted, 1 unlisted, 2 free,
//                                 3 not available, 4 locked, 5 missing,
//                                 6 no time
//      72    16  Uploader         copied (trimmed) into tag records
//      88    80  Keywords         five strings of 16 bytes
//     168     2  value copied into tag records
//     170     4  DescPtr          byte offset of the description in .txt
//     174     4  LfnPtr           byte offset of the long name; <= 0 none
// All other bytes are carried unchanged.
class FilesHdrRecord : public RecordImage<194> {
 public:
  static constexpr Field kName{0, 13};
  static constexpr std::size_t kFileSize = 13;
  static constexpr std::size_t kUploadDate = 57;
  static constexpr std::size_t kValue61 = 61;
  static constexpr std::size_t kLastDownload = 65;
  static constexpr std::size_t kTimesDownloaded = 69;
  static constexpr std::size_t kAttribute = 71;
  static constexpr Field kUploader{72, 16};
  static constexpr std::size_t kKeywords = 88;
  static constexpr std::size_t kKeywordCount = 5;
  static constexpr std::size_t kValue168 = 168;
  static constexpr std::size_t kDescPtr = 170;
  static constexpr std::size_t kLfnPtr = 174;

  enum Attr : uint8_t {
    kDeleted = 0x01,
    kUnlisted = 0x02,
    kFree = 0x04,
    kNotAvail = 0x08,
    kLocked = 0x10,
    kMissing = 0x20,
    kNoTime = 0x40,
  };

  static constexpr Field Keyword(std::size_t k) { return {kKeywords + 16 * k, 16}; }
  std::string Name() const { return Str(kName); }
  uint8_t Attribute() const { return U8(kAttribute); }
  uint32_t FileSize() const { return U32(kFileSize); }
  uint16_t TimesDownloaded() const { return U16(kTimesDownloaded); }
  int32_t DescPtr() const { return I32(kDescPtr); }
  int32_t LfnPtr() const { return I32(kLfnPtr); }
};
static_assert(FilesHdrRecord::kSize == 194);
static_assert(FilesHdrRecord::kUploader.end() == FilesHdrRecord::kKeywords);
static_assert(FilesHdrRecord::Keyword(4).end() == FilesHdrRecord::kValue168);
static_assert(FilesHdrRecord::kLfnPtr + 4 <= FilesHdrRecord::kSize);

// ---- Index record (fdb<a>.idx), built from the header -------------------------
//  offset  size  field
//       0    13  Name             at most 12 characters
//      13     4  UploadDate       copy of the header's
//      17    20  KeywordCrcs      RaCrc (upper-cased) of keywords 1 to 5;
//                                 0 for an empty keyword
//      37     4  DescPtr          copy of the header's
class FilesIdxRecord : public RecordImage<41> {
 public:
  static constexpr Field kName{0, 13};
  static constexpr std::size_t kUploadDate = 13;
  static constexpr std::size_t kKeywordCrcs = 17;
  static constexpr std::size_t kDescPtr = 37;
  std::string Name() const { return Str(kName); }
  uint32_t UploadDate() const { return U32(kUploadDate); }
  uint32_t KeywordCrc(std::size_t k) const { return U32(kKeywordCrcs + 4 * k); }
};
static_assert(FilesIdxRecord::kSize == 41);
static_assert(FilesIdxRecord::kKeywordCrcs + 20 == FilesIdxRecord::kDescPtr);

FilesIdxRecord MakeIndexRecord(const FilesHdrRecord& header);

// The names of area's three files (ext "hdr", "idx", "txt").
std::string FileBaseName(int32_t area, std::string_view ext);

// Whether a file name needs a long-name entry: longer than 12 characters,
// more than 3 after the first ".", a second ".", a "," or a space.
bool IsLongFileName(std::string_view name);

// Whether a file of packed upload date is new against a "MM-DD-YY" date:
// the text's day is not later than the file's.
bool IsNewFile(std::string_view date, uint32_t packed);

// Whether a file with this header is listed: not deleted or unlisted, and
// not missing unless missing files are shown. A comment record is listed.
bool UnlistedFile(const FilesHdrRecord& header);

// ---- The file-base object ------------------------------------------------------
class FdbFileObj {
 public:
  static constexpr int32_t kCacheRecords = 20;
  static constexpr int32_t kDescBufferSize = 10240;
  static constexpr int32_t kReadOnly = kAccessRead | kDenyNone;        // 40 hex
  static constexpr int32_t kReadWrite = kAccessReadWrite | kDenyNone;  // 42 hex
  // The word-break set: where a description line may be wrapped.
  static bool IsWordBreak(uint8_t b);

  // Opens area's files with openMode; with createMissing a missing file is
  // first created empty. Open failures go to the error code.
  FdbFileObj(int32_t area, bool createMissing, int32_t openMode = kReadWrite);
  ~FdbFileObj();
  FdbFileObj(const FdbFileObj&) = delete;
  FdbFileObj& operator=(const FdbFileObj&) = delete;

  int32_t GetError() const { return error_; }
  int32_t Area() const { return area_; }
  // Makes header and index record n (0-based) current. A record past the
  // end of the files is empty.
  void Read(int32_t n);
  int32_t CurrentNumber() const { return current_; }
  int32_t TotalRecords();

  const FilesHdrRecord& Header() const { return *hdr_; }
  const FilesIdxRecord& Index() const { return *idx_; }
  void SetHeader(const FilesHdrRecord& h) { *hdr_ = h; }
  void SetIndex(const FilesIdxRecord& i) { *idx_ = i; }

  // The long name when the current record has one, else the header name;
  // empty for a comment record.
  std::string GetFileName();
  std::string GetShortName() const { return hdr_->Name(); }
  bool IsComment() const { return hdr_->Name().empty(); }
  bool HasAttribute(uint8_t bit) const { return (hdr_->Attribute() & bit) != 0; }

  // Writes record n under the file-base lock; the read cache and the
  // description are emptied. Write also writes the index record built
  // from the header.
  void WriteHdr(int32_t n, const FilesHdrRecord& header);
  void WriteIdx(int32_t n, const FilesIdxRecord& index);
  void Write(int32_t n, const FilesHdrRecord& header);
  // One more download of record n: under the lock the header is read
  // again, its times-downloaded word (offset 69) raised and its last
  // download date (offset 65, packed) set to when. False when nothing was
  // written.
  bool CountDownload(int32_t n, uint32_t when);
  // Appends header and index record under the lock, which is taken before
  // the end of the files is found, so two processes adding at once never
  // write to the same place. True when no I/O error is pending.
  bool AddRecord(const FilesHdrRecord& header);
  // Stores a long name in the text file and gives its offset (never 0: a
  // name that would land at offset 0 is stored a second time). -1 when the
  // name needs no long-name entry (shortName then receives it), for an
  // empty name, or when the write fails.
  int32_t AddLfnPtr(std::string_view longName, std::string& shortName);

  // The current record's description: loaded into the buffer, then read
  // line by line, wrapped to at most maxLength characters (0: 255) after a
  // word-break byte where the line has one.
  void DoReadDescription();
  void ResetDescriptionPtr() { descPtr_ = -1; }
  std::string GetDescLine(int32_t maxLength);
  bool EndOfDesc() const;
  // The loaded description up to its zero byte.
  std::string_view Description() const;

  // Whether the current file matches a listing request: 0 all, 1 text
  // search, 2 new since the date text, 3 name pattern.
  bool ShowFile(int32_t mode, std::string_view search);

 private:
  void OpenFiles(bool createMissing, int32_t openMode);
  // After a write: nothing cached, no description loaded.
  void EmptyCache();
  // Writes bytes at record n of file under the lock; the error code is the
  // lock's or the write's result.
  void LockedWrite(FileObj& file, int32_t n, const void* data);
  // Bytes of the text file at offset, up to count, into out; the number read.
  int32_t ReadText(int64_t offset, char* out, int32_t count);

  int32_t error_ = 0;
  int32_t area_ = 0;
  FileObj hdrFile_, idxFile_, txtFile_, txtAppend_;
  // The read cache: kCacheRecords index and header records as read.
  std::unique_ptr<std::byte[]> idxBlock_;
  std::unique_ptr<std::byte[]> hdrBlock_;
  std::unique_ptr<FilesHdrRecord> hdr_;
  std::unique_ptr<FilesIdxRecord> idx_;
  std::unique_ptr<char[]> desc_;  // kDescBufferSize bytes, zero-terminated
  int32_t cacheFirst_ = -1, cacheLast_ = -1;
  int32_t current_ = -1;
  int32_t descStart_ = -1, descLength_ = -1;
  int32_t descPtr_ = -1;
};

}  // namespace kiv
