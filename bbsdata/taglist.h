// The tag list: the files a user has picked for download, kept on disk in
// taglist.ra (the data-file name, in the current directory unless the
// board's directories hold one). The list is opened at the first tag
// built-in of a run and stays open for the rest of the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "bbsdata/filebase.h"
#include "bbsdata/record.h"
#include "platform/fileobj.h"
#include "platform/workfile.h"

namespace kiv {

// ---- taglist.ra, record 0 first ------------------------------------------------
//  offset  size  field
//       0    13  Name             short name from the header; empty = hole
//      13    16  Uploader         header offset 72, trimmed
//      29     1  Attribute        the header's
//      30     2  Area
//      32     2  RecordNumber     in the area, 1-based; 0 = none
//      34     4  Size             bytes
//      38     4  header offset 61
//      42     4  header offset 168, zero-extended
//      46     1  Flag             bit 3 of the caller's flag, as 0 or 1
//      47     3  zero
class TagRecord : public RecordImage<50> {
 public:
  static constexpr Field kName{0, 13};
  static constexpr Field kUploader{13, 16};
  static constexpr std::size_t kAttribute = 29;
  static constexpr std::size_t kArea = 30;
  static constexpr std::size_t kRecordNumber = 32;
  static constexpr std::size_t kFileSize = 34;
  static constexpr std::size_t kValue38 = 38;
  static constexpr std::size_t kValue42 = 42;
  static constexpr std::size_t kFlag = 46;
  std::string Name() const { return Str(kName); }
  uint16_t Area() const { return U16(kArea); }
  uint16_t RecordNumber() const { return U16(kRecordNumber); }
};
static_assert(TagRecord::kSize == 50);
static_assert(TagRecord::kUploader.end() == TagRecord::kAttribute);

// ---- Tag-array entry of the session (282 bytes, numbered from 1) ---------------
//  offset  size  field
//       0   256  Name             long name
//     256     4  Area
//     260    16  Uploader         header offset 72
//     276     4  RecordNumber     1-based
//     280     1  Attribute
//     281     1  Flag
struct TagEntry {
  static constexpr Field kName{0, 256};
  static constexpr std::size_t kArea = 256;
  static constexpr Field kUploader{260, 16};
  static constexpr std::size_t kRecordNumber = 276;
  static constexpr std::size_t kAttribute = 280;
  static constexpr std::size_t kFlag = 281;
};
static_assert(TagEntry::kFlag + 1 == 282);

class tTagFileObj {
 public:
  static constexpr int32_t kMaxRecords = 100;

  // Opens (creating) the tag list; a list that can be neither opened nor
  // created ends the program with the error report.
  tTagFileObj();
  ~tTagFileObj();
  tTagFileObj(const tTagFileObj&) = delete;
  tTagFileObj& operator=(const tTagFileObj&) = delete;

  // Record n (0-based); zeros when it is not there in full.
  TagRecord GetTagHeader(int32_t n);
  void PutTagHeader(int32_t n, const TagRecord& record);
  int32_t Count();
  // Some record of area names the file name (its long name, trimmed and
  // upper-cased, as the area's file base has it).
  bool IsTagged(std::string_view name, int32_t area);
  // Adds the file of header; false when the list is full. A comment, a file
  // that is not available or one already tagged is not added.
  bool AddToTagfile(const FilesHdrRecord& header, int32_t area, int32_t recordNumber,
                    int32_t flag, std::string_view name);
  // Removes the first record whose long name matches pattern (wildcards
  // "*" and "?", else equality).
  void DeleteFromTagged(std::string_view pattern);
  // Removes record n and every hole, in one atomic swap of the file.
  void DeleteTagNumber(int32_t n);
  // Changes of the list (adds, removals, record writes) are made under the
  // lock file "taglist.lck" beside it, so that requests at the same moment
  // do not write over each other's records; a change that cannot get the
  // lock within the wait is not made.
  class ChangeLock {
   public:
    explicit ChangeLock(tTagFileObj& list);
    ~ChangeLock();
    ChangeLock(const ChangeLock&) = delete;
    ChangeLock& operator=(const ChangeLock&) = delete;
    bool Held() const { return held_; }

   private:
    tTagFileObj& list_;
    std::unique_ptr<LockFile> lock_;
    bool held_ = false;
  };
  // KB of the files that are not free.
  int32_t TotalKbsTagged();

 private:
  std::string LongName(const TagRecord& record);
  void PutTagHeaderLocked(int32_t n, const TagRecord& record);
  void DeleteTagNumberLocked(int32_t n);
  std::string name_;
  int lockDepth_ = 0;  // nested changes hold the one lock
  FileObjPtr file_;
};

// The run's tag list, opened at the first call.
tTagFileObj& TagList();
// Closes it (end of a run, tests).
void CloseTagList();

// The name trimmed and in national upper case, as tag names are compared.
std::string TagFixFileName(std::string_view name);

// A tag list file of its own (the web site keeps one per caller) changed
// by many processes at once: each change reads the list, changes it and
// swaps the new list in whole, all under the lock file "tags.lck" beside
// it, so no change is lost and a reader never sees half a list.
enum TagFileResult : int32_t {
  kTagFileDone = 0,      // added or removed
  kTagFileUnchanged = 1, // already in the list / not in it
  kTagFileFull = 2,      // the list holds maxRecords already
  kTagFileFailed = 3,    // busy past the lock wait, or not written
};
// Adds record unless a record of its area and record number is there.
int32_t AddToTagListFile(std::string_view path, const TagRecord& record, int32_t maxRecords);
// Removes the records of area and recordNumber; a list left empty is
// removed with them.
int32_t DropFromTagListFile(std::string_view path, int32_t area, int32_t recordNumber);

}  // namespace kiv
