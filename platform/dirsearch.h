// Directory searches with the board's attribute masks and wildcard rule, and
// the five search slots a script session holds for the findfirst family.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kiv {

// Directory attributes of search masks and entries. On this host: read-only
// = the owner cannot write, hidden = the name starts with ".", archive = any
// regular file; no entry is a system file or a volume label.
enum : uint32_t {
  kAttrReadOnly = 0x01,
  kAttrHidden = 0x02,
  kAttrSystem = 0x04,
  kAttrVolumeLabel = 0x08,
  kAttrDirectory = 0x10,
  kAttrArchive = 0x20,
};

// The masks the utilities search with: every file, and every entry.
constexpr uint32_t kSearchFiles = 0x2F;
constexpr uint32_t kSearchAll = 0x37;

// Results of a search besides the system's own codes.
constexpr int32_t kErrNoMoreFiles = 18;
constexpr int32_t kErrInvalidHandle = 6;

struct DirEntry {
  uint32_t time = 0;       // packed last-write date and time
  int32_t size = 0;        // bytes, capped at 2147483647
  uint32_t attributes = 0;
  std::string name;        // as spelled on disk
};

// True when an entry with these attributes is found by a search with mask:
// hidden, system and directory entries only when the mask names them.
constexpr bool AttributesFit(uint32_t attributes, uint32_t mask) {
  return (attributes & (kAttrHidden | kAttrSystem | kAttrDirectory) & ~mask) == 0;
}

// One search: the matching entries of a directory, taken when it starts.
class DirSearch {
 public:
  // Starts over with path (directory part plus a name pattern) and mask.
  // 0 when an entry was found; 18 when nothing matched; the system's code
  // when the directory cannot be read.
  int32_t FindFirst(std::string_view path, uint32_t mask);
  // Moves to the next entry: 0, or 18 at the end (6 without a search).
  int32_t FindNext();
  void Close();

  bool Active() const { return active_; }
  // The current entry; empty unless the last FindFirst or FindNext gave 0.
  const DirEntry& Current() const { return current_; }
  // The host directory the search reads, with a trailing "/" ("" for the
  // current directory).
  const std::string& HostDirectory() const { return hostDir_; }

 private:
  bool active_ = false;
  std::string hostDir_;
  std::vector<DirEntry> entries_;
  size_t next_ = 0;
  DirEntry current_;
};

// The five search records of a script session, numbered 1 to 5. A number
// outside that range is refused as a failed call.
class DirSearchSlots {
 public:
  static constexpr int32_t kSlotCount = 5;

  int32_t FindFirst(int32_t slot, std::string_view path, int32_t mask);
  int32_t FindNext(int32_t slot);
  void FindClose(int32_t slot);
  std::string FindGetName(int32_t slot) const;
  // The slot's search, or nullptr for a number outside 1 to 5.
  DirSearch* Slot(int32_t slot);
  const DirSearch* Slot(int32_t slot) const;

 private:
  std::array<DirSearch, kSlotCount> slots_;
};

}  // namespace kiv
