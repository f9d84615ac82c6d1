#include "bbsdata/taglist.h"
#include "support/requestscope.h"

#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "bbsdata/config.h"
#include "bbsdata/useron.h"
#include "platform/fileutil.h"
#include "platform/hostfs.h"
#include "platform/workfile.h"
#include "support/strings.h"

namespace kiv {

namespace {

constexpr int32_t kTagSize = static_cast<int32_t>(TagRecord::kSize);
constexpr int32_t kReadWriteShared = kAccessReadWrite | kDenyNone;  // 42 hex

const RequestLocal<std::unique_ptr<tTagFileObj>> gTagListOf;

std::string DirectoryOf(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash + 1));
}

// Whether the open file is still the one the name points to: another
// process may have swapped a new list in.
bool SameFile(const FileObj& file, const std::string& name) {
  // Inode numbers are unique only within one device, so both are compared. A name that no longer
  // exists counts as a different file and makes Count reopen it.
  struct stat open {}, named {};
  if (file.FileHandle() < 0 || ::fstat(file.FileHandle(), &open) != 0) return false;
  if (::stat(FullPath(name).c_str(), &named) != 0) return false;
  return open.st_ino == named.st_ino && open.st_dev == named.st_dev;
}

}  // namespace

std::string TagFixFileName(std::string_view name) { return SupCase(Trim(name)); }

tTagFileObj::tTagFileObj() : name_(DataFileName(DataFile::kTaglistRa)) {
  const int32_t code = OpenReport(file_, name_, 1, kReadWriteShared, true, false);
  if (code != 0) ShowError("Unable to open/create file", name_, code);
}

tTagFileObj::~tTagFileObj() { CloseReport(file_); }

int32_t tTagFileObj::Count() {
  // After a swap the open handle still refers to the replaced file: reads would show the old list
  // and writes would be lost with it.
  if (!SameFile(*file_, name_)) {
    CloseReport(file_);
    const int32_t code = OpenReport(file_, name_, 1, kReadWriteShared, true, false);
    if (code != 0) ShowError("Unable to open/create file", name_, code);
  }
  return file_->FileSize() / kTagSize;
}

TagRecord tTagFileObj::GetTagHeader(int32_t n) {
  TagRecord record;
  if (n < 0 || n >= Count()) return record;
  TagRecord read;
  file_->Seek(int64_t{n} * kTagSize);
  if (file_->BlkRead(read.bytes.data(), kTagSize) == kTagSize) record = read;
  file_->IoResult();
  return record;
}

tTagFileObj::ChangeLock::ChangeLock(tTagFileObj& list) : list_(list) {
  if (list_.lockDepth_ == 0) {
    lock_ = std::make_unique<LockFile>(DirectoryOf(list_.name_) + "taglist.lck", NodeLockWaitMs());
    if (!lock_->Held()) return;
  }
  ++list_.lockDepth_;
  held_ = true;
}

tTagFileObj::ChangeLock::~ChangeLock() {
  if (held_) --list_.lockDepth_;
}

void tTagFileObj::PutTagHeader(int32_t n, const TagRecord& record) {
  ChangeLock lock(*this);
  if (lock.Held()) PutTagHeaderLocked(n, record);
}

void tTagFileObj::PutTagHeaderLocked(int32_t n, const TagRecord& record) {
  if (n < 0) return;
  Count();
  file_->Seek(int64_t{n} * kTagSize);
  file_->BlkWrite(record.bytes.data(), kTagSize);
  file_->IoResult();
}

std::string tTagFileObj::LongName(const TagRecord& record) {
  // The stored short name stands in when there is no record number, the file base reports an error
  // or it has no long name. Record numbers are 1-based here and 0-based in Read, so 1 reads record
  // 0.
  if (record.RecordNumber() == 0) return record.Name();
  FdbFileObj base(record.Area(), false, FdbFileObj::kReadOnly);
  base.Read(record.RecordNumber() - 1);
  std::string name = base.GetError() == 0 ? base.GetFileName() : std::string();
  return name.empty() ? record.Name() : name;
}

bool tTagFileObj::IsTagged(std::string_view name, int32_t area) {
  const std::string wanted = TagFixFileName(name);
  const int32_t count = Count();
  for (int32_t n = 0; n < count; ++n) {
    const TagRecord r = GetTagHeader(n);
    // The cheap tests come first because LongName may open a file base for the record.
    if (r.Area() == area && !r.Name().empty() && TagFixFileName(LongName(r)) == wanted)
      return true;
  }
  return false;
}

bool tTagFileObj::AddToTagfile(const FilesHdrRecord& header, int32_t area, int32_t recordNumber,
                               int32_t flag, std::string_view name) {
  ChangeLock lock(*this);
  if (!lock.Held()) return false;
  // At most kMaxRecords, as many as the session's tag array holds.
  const int32_t count = Count();
  if (count >= kMaxRecords) return false;
  if (header.Name().empty() || (header.Attribute() & FilesHdrRecord::kNotAvail) ||
      IsTagged(name, area))
    return true;
  TagRecord r;
  r.SetStr(TagRecord::kName, header.Name());
  r.SetStr(TagRecord::kUploader, Trim(header.Str(FilesHdrRecord::kUploader)));
  r.SetU8(TagRecord::kAttribute, header.Attribute());
  r.SetU16(TagRecord::kArea, static_cast<uint16_t>(area));
  r.SetU16(TagRecord::kRecordNumber, static_cast<uint16_t>(recordNumber));
  r.SetU32(TagRecord::kFileSize, header.U32(FilesHdrRecord::kFileSize));
  r.SetU32(TagRecord::kValue38, header.U32(FilesHdrRecord::kValue61));
  r.SetU32(TagRecord::kValue42, header.U16(FilesHdrRecord::kValue168));
  r.SetU8(TagRecord::kFlag, (flag & 0x08) ? 1 : 0);
  PutTagHeaderLocked(count, r);
  return true;
}

void tTagFileObj::DeleteFromTagged(std::string_view pattern) {
  ChangeLock lock(*this);
  if (!lock.Held()) return;
  const bool wildcard = pattern.find_first_of("?*") != std::string_view::npos;
  const std::string fixed = TagFixFileName(pattern);
  const int32_t count = Count();
  for (int32_t n = 0; n < count; ++n) {
    const TagRecord r = GetTagHeader(n);
    if (r.Name().empty()) continue;
    const std::string name = LongName(r);
    if (wildcard ? IsWildCard(pattern, name) : TagFixFileName(name) == fixed) {
      DeleteTagNumberLocked(n);
      return;
    }
  }
}

void tTagFileObj::DeleteTagNumber(int32_t n) {
  ChangeLock lock(*this);
  if (lock.Held()) DeleteTagNumberLocked(n);
}

void tTagFileObj::DeleteTagNumberLocked(int32_t n) {
  const int32_t count = Count();
  std::string kept;
  for (int32_t k = 0; k < count; ++k) {
    const TagRecord r = GetTagHeader(k);
    if (k == n || r.Name().empty()) continue;
    kept.append(reinterpret_cast<const char*>(r.bytes.data()), r.bytes.size());
  }
  // Nothing changes when the new list cannot be put in place.
  WorkFile work(name_);
  if (!work.Write(kept.data(), kept.size()) || !work.Commit()) return;
  Count();  // reopens the new list
}

int32_t tTagFileObj::TotalKbsTagged() {
  // Summed in 64 bits, as a few large files exceed 32. The division comes after the sum: two files
  // of 600 bytes make 1 KB, where dividing each first would give 0.
  int64_t bytes = 0;
  const int32_t count = Count();
  for (int32_t n = 0; n < count; ++n) {
    const TagRecord r = GetTagHeader(n);
    if ((r.U8(TagRecord::kAttribute) & FilesHdrRecord::kFree) == 0)
      bytes += r.U32(TagRecord::kFileSize);
  }
  return static_cast<int32_t>(std::min<int64_t>(bytes / 1024, INT32_MAX));
}

namespace {

// The whole records of the list; a missing file is an empty list.
bool ReadTagListFile(std::string_view path, std::vector<TagRecord>& records) {
  records.clear();
  if (!FileExist(path)) return true;
  FileObj file;
  file.SetOpenMode(kAccessRead | kDenyNone);
  file.Assign(std::string(path));
  if (!file.Open(kTagSize)) {
    file.IoResult();
    return false;
  }
  const int64_t count = file.FileSize();
  for (int64_t n = 0; n < count; ++n) {
    TagRecord r;
    if (file.BlkRead(r.bytes.data(), 1) != 1) break;
    records.push_back(r);
  }
  const bool ok = file.IoResult() == 0;
  file.Close();
  file.IoResult();
  return ok;
}

bool WriteTagListFile(std::string_view path, const std::vector<TagRecord>& records) {
  if (records.empty()) {
    // No new list to swap in, so no work file sweeps the directory: a work
    // file that a killed swap left named goes now.
    SweepStrayWorkFiles(ResolvePath(DirectoryOf(path).empty() ? std::string(".") : DirectoryOf(path)));
    return !FileExist(path) || EraseFile(path);
  }
  MakePath(DirectoryOf(path));
  WorkFile work(path);
  for (const TagRecord& r : records)
    if (!work.Write(r.bytes.data(), r.bytes.size())) return false;
  return work.Commit();
}

template <typename Change>
int32_t ChangeTagListFile(std::string_view path, Change change) {
  const std::string dir = DirectoryOf(path);
  MakePath(dir);
  LockFile lock(dir + "tags.lck", NodeLockWaitMs());
  if (!lock.Held()) return kTagFileFailed;
  std::vector<TagRecord> records;
  if (!ReadTagListFile(path, records)) return kTagFileFailed;
  const int32_t result = change(records);
  if (result != kTagFileDone) return result;
  return WriteTagListFile(path, records) ? kTagFileDone : kTagFileFailed;
}

}  // namespace

int32_t AddToTagListFile(std::string_view path, const TagRecord& record, int32_t maxRecords) {
  return ChangeTagListFile(path, [&](std::vector<TagRecord>& records) -> int32_t {
    for (const TagRecord& r : records)
      if (r.Area() == record.Area() && r.RecordNumber() == record.RecordNumber())
        return kTagFileUnchanged;
    if (static_cast<int32_t>(records.size()) >= maxRecords) return kTagFileFull;
    records.push_back(record);
    return kTagFileDone;
  });
}

int32_t DropFromTagListFile(std::string_view path, int32_t area, int32_t recordNumber) {
  return ChangeTagListFile(path, [&](std::vector<TagRecord>& records) -> int32_t {
    const auto gone = std::remove_if(records.begin(), records.end(), [&](const TagRecord& r) {
      return r.Area() == area && r.RecordNumber() == recordNumber;
    });
    if (gone == records.end()) return kTagFileUnchanged;
    records.erase(gone, records.end());
    return kTagFileDone;
  });
}

tTagFileObj& TagList() {
  std::unique_ptr<tTagFileObj>& list = *gTagListOf;
  if (!list) list = std::make_unique<tTagFileObj>();
  return *list;
}

void CloseTagList() { gTagListOf->reset(); }

}  // namespace kiv
