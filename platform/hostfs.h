// The host file-system layer: every path the board names and every system call
// of the file layer goes through here, so that the old platform's quirks
// (drive letters, "\" separators, case-insensitive names, its error numbers)
// are handled in one place.
#pragma once

#include <fcntl.h>  // struct flock is the system's, in every file that sees HostCalls

#include <cstdint>
#include <string>
#include <string_view>
#include <fcntl.h>  // struct flock, so the call table names the system's type
#include <sys/types.h>
#include <vector>

namespace kiv {

// Both "\" and "/" separate directories in board paths.
constexpr bool IsPathSeparator(char c) { return c == '\\' || c == '/'; }

// Turns a board path into a host path: "\" becomes "/", and a leading drive
// ("C:") becomes the directory of KIVWEB_DRIVE_<letter>, or is dropped.
std::string HostPath(std::string_view boardPath);

// HostPath, then, when the path does not exist as written, each component is
// looked up case-insensitively in its directory (first match wins). A
// component that matches nothing keeps its spelling, so a new file gets the
// name as the caller spelled it.
std::string ResolvePath(std::string_view boardPath);

// ResolvePath for a caller that has just failed to open the path as written
// because it does not exist (ENOENT): the check of the name as written is
// not made again.
std::string ResolveMissingPath(std::string_view boardPath);

// One directory read once for many lookups in it: Resolve(name) gives what
// ResolvePath(directory + name) gives while the directory does not change,
// without a system call for a name that is not there. Keep one only for a
// batch of lookups: it does not see files created after it was made. A name
// with a separator or drive, or a directory that does not end in a separator
// or cannot be read, takes ResolvePath itself.
class DirectoryLookup {
 public:
  explicit DirectoryLookup(std::string_view boardDirectory);
  // absent, when given, is set when the name is known not to exist.
  std::string Resolve(std::string_view name, bool* absent = nullptr) const;

 private:
  std::string board_;          // the directory as the caller spelled it
  std::string written_;        // its host path as written
  std::string resolved_;       // its host path with each component looked up
  bool writtenExists_ = false;
  bool lost_ = false;          // a component matched nothing
  bool listed_ = false;        // names_ holds the directory's entries
  std::vector<std::string> names_;
};

// The directory a drive letter stands for ("" when it has no mapping).
std::string DriveDirectory(char letter);

// The old system's error number for an errno value.
int ErrnoToCode(int err);

// The calls the file layer makes, replaceable so that tests can force a
// refused lock, a short read or a full disk.
struct HostCalls {
  int (*open)(const char* path, int flags, mode_t mode);
  ssize_t (*read)(int fd, void* buf, size_t count);
  ssize_t (*write)(int fd, const void* buf, size_t count);
  off_t (*lseek)(int fd, off_t offset, int whence);
  int (*close)(int fd);
  int (*fcntl_lock)(int fd, int cmd, struct flock* lock);
  ssize_t (*pread)(int fd, void* buf, size_t count, off_t offset);
};

// The calls in effect; tests swap entries and restore DefaultHostCalls().
HostCalls& Host();
const HostCalls& DefaultHostCalls();

// A read or write that retries after EINTR and continues after short
// transfers; returns the bytes moved, or -1 with errno set when nothing moved.
ssize_t ReadFully(int fd, void* buf, size_t count);
ssize_t WriteFully(int fd, const void* buf, size_t count);

}  // namespace kiv
