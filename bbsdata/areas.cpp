#include "bbsdata/areas.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <vector>

#include "bbsdata/config.h"
#include "platform/fileobj.h"
#include "platform/hostfs.h"
#include "support/requestscope.h"
#include "support/strings.h"

namespace kiv {

namespace {

constexpr int32_t kReadShared = kAccessRead | kDenyNone;  // 40 hex
constexpr int32_t kIndexEntrySize = 2;
// Records read at a time while a record file is scanned.
constexpr int32_t kScanBatch = 32;

// The record files and fast indexes as this request has read them. A page
// listing 200 areas makes about a thousand lookups by number; each would
// open, read and close its files. A copy is used only while one stat finds
// the file as it was read (inode, size and change times), so a file the
// board or a script rewrites is read again.
struct RecordFileCopy {
  std::string hostPath;
  struct stat seen {};
  std::vector<std::byte> bytes;
};
struct RecordFileCopies {
  std::map<std::string, RecordFileCopy> files;
};
const RequestLocal<RecordFileCopies> gCopies;
// Larger files are read record by record as they always were.
constexpr off_t kCopyLimit = 1 << 20;

bool Unchanged(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// The file's bytes, or null when it does not open (opened false) or is too
// large to copy (the caller then reads it as before).
const std::vector<std::byte>* CopyOf(const std::string& name, bool& opened) {
  opened = true;
  auto& files = gCopies->files;
  if (auto it = files.find(name); it != files.end()) {
    struct stat now {};
    if (::stat(it->second.hostPath.c_str(), &now) == 0 && Unchanged(now, it->second.seen))
      return &it->second.bytes;
    files.erase(it);
  }
  FileObjPtr file;
  if (OpenReport(file, name, 1, kReadShared, false, false) != 0 || !file) {
    CloseReport(file);
    opened = false;
    return nullptr;
  }
  RecordFileCopy copy;
  copy.hostPath = HostPath(name);
  if (::stat(copy.hostPath.c_str(), &copy.seen) != 0) copy.hostPath = ResolvePath(name);
  if (::stat(copy.hostPath.c_str(), &copy.seen) != 0 || !S_ISREG(copy.seen.st_mode) ||
      copy.seen.st_size > kCopyLimit) {
    CloseReport(file);
    return nullptr;
  }
  copy.bytes.resize(static_cast<std::size_t>(copy.seen.st_size));
  int32_t got = 0;
  if (!copy.bytes.empty()) {
    got = file->BlkRead(copy.bytes.data(), static_cast<int32_t>(copy.bytes.size()));
    file->IoResult();
  }
  CloseReport(file);
  copy.bytes.resize(static_cast<std::size_t>(std::max(got, 0)));
  return &files.insert_or_assign(name, std::move(copy)).first->second.bytes;
}

const std::vector<std::byte>* CopyOf(const std::string& name) {
  bool opened = false;
  return CopyOf(name, opened);
}

// Record index (0-based) of a copied file into out: zeros unless the whole
// record is there.
void CopyRecord(const std::vector<std::byte>& bytes, int64_t index, std::span<std::byte> out) {
  std::fill(out.begin(), out.end(), std::byte{0});
  const auto size = static_cast<int64_t>(out.size());
  if (index < 0 || (index + 1) * size > static_cast<int64_t>(bytes.size())) return;
  std::copy_n(bytes.begin() + index * size, out.size(), out.begin());
}

// Reads record index (0-based) of an open file into out; out is left zero
// unless the whole record is there.
void ReadWholeRecord(FileObj& file, int64_t index, std::span<std::byte> out) {
  std::fill(out.begin(), out.end(), std::byte{0});
  if (index < 0) return;
  std::vector<std::byte> buffer(out.size());
  if (SeekReport(file, index) == 0 && ReadReport(file, buffer.data(), 1) == 0)
    std::copy(buffer.begin(), buffer.end(), out.begin());
}

// Entry n - 1 of a fast index; -1 when the index does not open, 0 when it
// has no such entry. An index found missing is not looked for again in the
// same request: boards without one would otherwise pay seven opens and
// their case-insensitive directory reads at every lookup.
int32_t IndexEntry(const std::string& indexName, int32_t n) {
  std::vector<std::string>& missing = Session().missingFastIndexes;
  if (std::find(missing.begin(), missing.end(), indexName) != missing.end()) return -1;
  bool opened = false;
  if (const std::vector<std::byte>* copy = CopyOf(indexName, opened)) {
    std::array<std::byte, kIndexEntrySize> entry{};
    CopyRecord(*copy, n - 1, entry);
    return GetU16(entry, 0);
  }
  if (!opened) {
    missing.push_back(indexName);
    return -1;
  }
  FileObjPtr index;
  if (OpenReport(index, indexName, kIndexEntrySize, kReadShared, false, false) != 0 || !index) {
    CloseReport(index);
    missing.push_back(indexName);
    return -1;
  }
  std::array<std::byte, kIndexEntrySize> entry{};
  ReadWholeRecord(*index, n - 1, entry);
  CloseReport(index);
  return GetU16(entry, 0);
}

// Number of whole records in a file; -1 when it cannot be opened.
int32_t WholeRecords(const std::string& name, int32_t recordSize) {
  if (const std::vector<std::byte>* copy = CopyOf(name))
    return static_cast<int32_t>(copy->size() / static_cast<std::size_t>(recordSize));
  FileObjPtr file;
  int32_t count = -1;
  if (OpenReport(file, name, recordSize, kReadShared, false, false) == 0 && file)
    count = file->FileSize();
  CloseReport(file);
  return count;
}

// Area n of a record file whose first two bytes are the area number.
int32_t FindArea(DataFile recordFile, int32_t recordSize, int32_t n) {
  n = std::max(n, 1);
  const std::string& name = DataFileName(recordFile);
  const int32_t entry = IndexEntry(RdxName(name), n);
  if (entry >= 0) {
    // An entry that points past the end of the record file finds nothing.
    if (entry == 0 || entry > WholeRecords(name, recordSize)) return 0;
    return entry;
  }
  if (const std::vector<std::byte>* copy = CopyOf(name)) {
    const auto size = static_cast<std::size_t>(recordSize);
    for (std::size_t k = 0; (k + 1) * size <= copy->size(); ++k)
      if (GetU16(std::span<const std::byte>(*copy).subspan(k * size, size), 0) == n)
        return static_cast<int32_t>(k + 1);
    return 0;
  }
  FileObjPtr file;
  OpenReport(file, name, recordSize, kReadShared, false, true);
  if (!file || !file->IsOpen()) {
    CloseReport(file);
    return 0;
  }
  const std::size_t size = static_cast<std::size_t>(recordSize);
  std::vector<std::byte> batch(size * kScanBatch);
  int32_t position = 0;
  int32_t found = 0;
  SeekReport(*file, 0);
  while (found == 0) {
    const int32_t got = file->BlkRead(batch.data(), kScanBatch);
    file->IoResult();
    if (got <= 0) break;  // a cut last record is not counted: BlkRead gives whole records
    for (int32_t k = 0; k < got && found == 0; ++k)
      if (GetU16(std::span<const std::byte>(batch).subspan(static_cast<std::size_t>(k) * size, size),
                 0) == n)
        found = position + k + 1;
    position += got;
    if (got < kScanBatch) break;
  }
  CloseReport(file);
  return found;
}

// Record position (1-based, found once the file is open) of a record file
// into out; position 0 (an area that was not found) leaves it zero. False
// when the file cannot be opened.
template <typename Position>
bool ReadRecord(const std::string& name, std::span<std::byte> out, Position position) {
  std::fill(out.begin(), out.end(), std::byte{0});
  if (CopyOf(name)) {
    const int32_t n = position();
    // The copy just checked, or read again by the position's own lookups.
    const auto& files = gCopies->files;
    if (const auto it = files.find(name); it != files.end()) {
      if (n >= 1) CopyRecord(it->second.bytes, n - 1, out);
      return true;
    }
  }
  FileObjPtr file;
  if (OpenReport(file, name, static_cast<int32_t>(out.size()), kReadShared, false, false) != 0 ||
      !file) {
    CloseReport(file);
    return false;
  }
  const int32_t n = position();
  if (n >= 1) ReadWholeRecord(*file, n - 1, out);
  CloseReport(file);
  return true;
}

DataFile GroupFile(bool messageGroups) {
  return messageGroups ? DataFile::kMgroupsRa : DataFile::kFgroupsRa;
}

// Record n of a file read by area number or by position.
template <typename Record>
bool ReadAreaRecord(Record& record, DataFile file, int32_t n, bool byArea, int32_t (*find)(int32_t)) {
  record.Clear();
  return ReadRecord(DataFileName(file), record.Bytes(), [&] { return byArea ? find(n) : n; });
}

}  // namespace

int32_t Ra250Area(int32_t n) {
  return FindArea(DataFile::kFilesRa, static_cast<int32_t>(FileAreaRecord::kSize), n);
}

int32_t Ra250MsgArea(int32_t n) {
  return FindArea(DataFile::kMessagesRa, static_cast<int32_t>(MsgAreaRecord::kSize), n);
}

int32_t Ra250Group(int32_t n, bool messageGroups) {
  const std::string& name = DataFileName(GroupFile(messageGroups));
  const int32_t entry = IndexEntry(RdxName(name), std::max(n, 1));
  if (entry <= 0 || entry > WholeRecords(name, static_cast<int32_t>(GroupRecord::kSize))) return 0;
  return entry;
}

bool GetFilesRecord(FileAreaRecord& record, int32_t n, bool byArea) {
  if (!ReadAreaRecord(record, DataFile::kFilesRa, n, byArea, Ra250Area)) return false;
  std::string path = ForceBack(record.Path());
  if (path.size() > FileAreaRecord::kPathChars) path.resize(FileAreaRecord::kPathChars);
  record.SetStr(FileAreaRecord::kPath, path);
  return true;
}

bool GetKivFilesRecord(FileAreaExtRecord& record, int32_t n, bool byArea) {
  return ReadAreaRecord(record, DataFile::kFilesKiv, n, byArea, Ra250Area);
}

bool GetMessageRecord(MsgAreaRecord& record, int32_t n, bool byArea) {
  return ReadAreaRecord(record, DataFile::kMessagesRa, n, byArea, Ra250MsgArea);
}

bool GetKivMessageRecord(MsgAreaExtRecord& record, int32_t n, bool byArea) {
  return ReadAreaRecord(record, DataFile::kMessagesKiv, n, byArea, Ra250MsgArea);
}

bool GetGroupRecord(int32_t n, bool byGroup, bool messageGroups, GroupRecord& record) {
  record.Clear();
  return ReadRecord(DataFileName(GroupFile(messageGroups)), record.Bytes(),
                    [&] { return byGroup ? Ra250Group(n, messageGroups) : n; });
}

std::string GroupName(int32_t n, bool messageGroups) {
  if (n == 0) return {};
  GroupRecord record;
  if (!ReadRecord(DataFileName(GroupFile(messageGroups)), record.Bytes(), [n] { return n; }))
    return {};
  return record.Name();
}

int32_t SelectAllCombined(std::span<uint16_t> areas) {
  FileObjPtr file;
  constexpr int32_t kSize = static_cast<int32_t>(MsgAreaRecord::kSize);
  if (OpenReport(file, DataFileName(DataFile::kMessagesRa), kSize, kReadShared, false, false) !=
          0 ||
      !file) {
    CloseReport(file);
    return 0;
  }
  std::vector<std::byte> batch(MsgAreaRecord::kSize * kScanBatch);
  std::size_t stored = 0;
  SeekReport(*file, 0);
  while (stored < areas.size()) {
    const int32_t got = file->BlkRead(batch.data(), kScanBatch);
    file->IoResult();
    if (got <= 0) break;
    for (int32_t k = 0; k < got && stored < areas.size(); ++k) {
      MsgAreaRecord r;
      std::memcpy(r.bytes.data(), batch.data() + static_cast<std::size_t>(k) * MsgAreaRecord::kSize,
                  MsgAreaRecord::kSize);
      if (r.AreaNum() != 0 && !r.Name().empty()) areas[stored++] = r.AreaNum();
    }
    if (got < kScanBatch) break;
  }
  CloseReport(file);
  return static_cast<int32_t>(stored);
}

}  // namespace kiv
