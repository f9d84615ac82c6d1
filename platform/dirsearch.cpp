/*
 * Takes a snapshot of the matching directory entries when a search starts, then hands them out one
 * by one. FindFirst splits the path into directory and pattern, collects the fitting entries and
 * ends by calling FindNext, so both set the current entry and report the end in the same way.
 * Entries made or removed on disk later do not change a running search. The slot functions turn a
 * script's slot number into one of these searches and refuse a number outside the range.
 */
#include "platform/dirsearch.h"

#include <cerrno>
#include <climits>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "platform/boardpath.h"
#include "platform/fileutil.h"
#include "platform/hostfs.h"
#include "support/dates.h"

namespace kiv {
namespace {

bool HasWildcards(std::string_view s) { return s.find_first_of("*?") != std::string_view::npos; }

// A device, socket or pipe gets neither the directory nor the archive bit, so a search finds it
// unless it is hidden and the mask leaves hidden entries out.
uint32_t AttributesOf(std::string_view name, const struct stat& st) {
  uint32_t attributes = 0;
  if (S_ISDIR(st.st_mode)) attributes |= kAttrDirectory;
  if (S_ISREG(st.st_mode)) attributes |= kAttrArchive;
  if ((st.st_mode & S_IWUSR) == 0) attributes |= kAttrReadOnly;
  // "." and ".." are the directory entries every subdirectory lists, not
  // hidden ones.
  if (!name.empty() && name[0] == '.' && name != "." && name != "..") attributes |= kAttrHidden;
  return attributes;
}

DirEntry EntryOf(std::string_view name, const struct stat& st) {
  DirEntry entry;
  entry.time = PackFileTime(st.st_mtime);
  entry.size = st.st_size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(st.st_size);
  entry.attributes = AttributesOf(name, st);
  entry.name = std::string(name);
  return entry;
}

}  // namespace

int32_t DirSearch::FindFirst(std::string_view path, uint32_t mask) {
  // Dropping the old entries and index first lets one object be reused. The search counts as
  // active even if it fails below, so a later FindNext then answers 18, not 6.
  Close();
  active_ = true;
  std::string_view dirPart = boardpath::DirectoryPart(path);
  std::string_view pattern = path.substr(dirPart.size());
  hostDir_ = dirPart.empty() ? std::string() : ResolvePath(dirPart);
  if (!hostDir_.empty() && hostDir_.back() != '/') hostDir_ += '/';

  if (!HasWildcards(pattern)) {
    // One name: the host layer finds it whatever its case.
    if (boardpath::TrimBlanks(pattern).empty()) return kErrNoMoreFiles;
    std::string host = ResolvePath(path);
    struct stat st;
    if (::stat(host.c_str(), &st) != 0) {
      int code = ErrnoToCode(errno);
      return code == 2 ? kErrNoMoreFiles : code;
    }
    // The entry is named after the resolved host path, not after the caller's spelling.
    std::string_view name(host);
    size_t slash = name.find_last_of('/');
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    DirEntry entry = EntryOf(name, st);
    if (AttributesFit(entry.attributes, mask)) entries_.push_back(std::move(entry));
  } else {
    DIR* dir = ::opendir(hostDir_.empty() ? "." : hostDir_.c_str());
    // A directory that does not exist answers 3, which keeps it apart from a readable directory
    // without matches (18).
    if (!dir) return errno == ENOENT || errno == ENOTDIR ? 3 : ErrnoToCode(errno);
    while (dirent* e = ::readdir(dir)) {
      std::string_view name(e->d_name);
      if (!IsWildCard(pattern, name)) continue;
      struct stat st;
      if (::fstatat(::dirfd(dir), e->d_name, &st, 0) != 0) continue;  // dangling link
      DirEntry entry = EntryOf(name, st);
      if (AttributesFit(entry.attributes, mask)) entries_.push_back(std::move(entry));
    }
    ::closedir(dir);
  }
  return FindNext();
}

int32_t DirSearch::FindNext() {
  current_ = DirEntry();
  if (!active_) return kErrInvalidHandle;
  if (next_ >= entries_.size()) return kErrNoMoreFiles;
  current_ = entries_[next_++];
  return 0;
}

void DirSearch::Close() {
  active_ = false;
  hostDir_.clear();
  entries_.clear();
  next_ = 0;
  current_ = DirEntry();
}

DirSearch* DirSearchSlots::Slot(int32_t slot) {
  // Slot 1 is element 0; the range check comes before the subtraction.
  return slot >= 1 && slot <= kSlotCount ? &slots_[static_cast<size_t>(slot - 1)] : nullptr;
}

const DirSearch* DirSearchSlots::Slot(int32_t slot) const {
  return slot >= 1 && slot <= kSlotCount ? &slots_[static_cast<size_t>(slot - 1)] : nullptr;
}

int32_t DirSearchSlots::FindFirst(int32_t slot, std::string_view path, int32_t mask) {
  DirSearch* search = Slot(slot);
  return search ? search->FindFirst(path, static_cast<uint32_t>(mask)) : kErrInvalidHandle;
}

int32_t DirSearchSlots::FindNext(int32_t slot) {
  DirSearch* search = Slot(slot);
  return search ? search->FindNext() : kErrInvalidHandle;
}

void DirSearchSlots::FindClose(int32_t slot) {
  if (DirSearch* search = Slot(slot)) search->Close();
}

std::string DirSearchSlots::FindGetName(int32_t slot) const {
  const DirSearch* search = Slot(slot);
  return search ? search->Current().name : std::string();
}

}  // namespace kiv
