#include "bbsdata/areas.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "bbsdata/config.h"
#include "platform/fileobj.h"
#include "support/strings.h"

namespace kiv {

namespace {

constexpr int32_t kReadShared = kAccessRead | kDenyNone;  // 40 hex
constexpr int32_t kIndexEntrySize = 2;
// Records read at a time while a record file is scanned.
constexpr int32_t kScanBatch = 32;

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
