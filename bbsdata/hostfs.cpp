/*
 * Turns board paths with drive letters and backslashes into host paths, and wraps the low-level
 * file calls. HostPath only rewrites the text; ResolvePath then checks the disk and corrects the
 * case of names component by component. ReadFully and WriteFully go through the table that Host()
 * returns, so a replaced call takes effect there, while the path functions call the system
 * directly.
 */
#include "bbsdata/hostfs.h"

#include <cerrno>
#include <cctype>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kiv {
namespace {

// open and fcntl take variable arguments, so these wrappers give them the fixed signatures a
// function table needs.
int OpenCall(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int LockCall(int fd, int cmd, struct flock* lock) { return ::fcntl(fd, cmd, lock); }

const HostCalls kDefaultCalls = {OpenCall, ::read, ::write, ::lseek, ::close, LockCall};
HostCalls gCalls = kDefaultCalls;

bool Exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a link whose target is gone still counts as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

// The entry of dir whose name equals name ignoring ASCII case, or "".
std::string FindCaseless(const std::string& dir, std::string_view name) {
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return {};
  std::string found;
  while (dirent* e = ::readdir(d)) {
    std::string_view candidate(e->d_name);
    if (candidate.size() == name.size() &&
        ::strncasecmp(candidate.data(), name.data(), name.size()) == 0) {
      // The name is copied before closedir, which invalidates the entry. If several names differ
      // only in case, the first one the directory yields wins.
      found = e->d_name;
      break;
    }
  }
  ::closedir(d);
  return found;
}

}  // namespace

HostCalls& Host() { return gCalls; }
const HostCalls& DefaultHostCalls() { return kDefaultCalls; }

std::string DriveDirectory(char letter) {
  std::string var = "KIVWEB_DRIVE_";
  var += static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  const char* dir = std::getenv(var.c_str());
  // Only an unset upper-case variable leads to the lower-case one; a variable set to nothing ends
  // the search with an empty result.
  if (!dir) {
    var.back() = static_cast<char>(std::tolower(static_cast<unsigned char>(letter)));
    dir = std::getenv(var.c_str());
  }
  return dir ? std::string(dir) : std::string();
}

std::string HostPath(std::string_view boardPath) {
  std::string out;
  std::string_view rest = boardPath;
  if (rest.size() >= 2 && rest[1] == ':' && std::isalpha(static_cast<unsigned char>(rest[0]))) {
    std::string dir = DriveDirectory(rest[0]);
    // The drive prefix goes even when no directory is configured, so "C:\BBS" then becomes "/BBS".
    rest.remove_prefix(2);
    if (!dir.empty()) {
      out = dir;
      // The drive's directory stands for its root: "C:BBS" and "C:\BBS" both
      // land inside it.
      if (!rest.empty() && !IsPathSeparator(rest.front()) && !IsPathSeparator(out.back()))
        out += '/';
    }
  }
  out.reserve(out.size() + rest.size());
  for (char c : rest) out += (c == '\\') ? '/' : c;
  return out;
}

std::string ResolvePath(std::string_view boardPath) {
  std::string path = HostPath(boardPath);
  if (path.empty() || Exists(path)) return path;

  std::string resolved;
  size_t pos = 0;
  if (path[0] == '/') {
    resolved = "/";
    pos = 1;
  }
  bool lost = false;  // once a component is missing, the rest cannot exist
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    std::string_view part(path.data() + pos, end - pos);
    if (!part.empty()) {
      std::string candidate = resolved + std::string(part);
      // The first component with no match sets lost, and the rest is kept as written. With only
      // /data/txt on disk, "/data/TXT/New.txt" gives "/data/txt/New.txt", so a new file lands in
      // the existing directory.
      if (!lost && !Exists(candidate) && part != "." && part != "..") {
        std::string match = FindCaseless(resolved, part);
        if (!match.empty())
          candidate = resolved + match;
        else
          lost = true;
      }
      resolved = candidate;
      if (end < path.size()) resolved += '/';
    } else if (end < path.size() && !resolved.empty() && resolved.back() != '/') {
      resolved += '/';
    }
    pos = end + 1;
  }
  return resolved;
}

int ErrnoToCode(int err) {
  switch (err) {
    case 0: return 0;
    case ENOENT: return 2;
    case ENOTDIR: return 3;
    case EMFILE:
    case ENFILE: return 4;
    case EACCES:
    case EPERM: return 5;
    case EBADF: return 6;
    case EINVAL: return 87;
    case EEXIST: return 80;
    case ENOSPC: return 112;
    case EROFS: return 19;
    case EAGAIN: return 33;  // a lock held by another process
    case ENAMETOOLONG: return 206;
    case ENOTEMPTY: return 145;
    case EXDEV: return 17;
    // An unlisted errno shares the code of EACCES; it never becomes 0, which would read as
    // success.
    default: return 5;
  }
}

ssize_t ReadFully(int fd, void* buf, size_t count) {
  size_t done = 0;
  while (done < count) {
    ssize_t n = Host().read(fd, static_cast<char*>(buf) + done, count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // An error after some bytes returns the partial count, and -1 means nothing was read.
      // Callers must compare the result with count.
      return done ? static_cast<ssize_t>(done) : -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

ssize_t WriteFully(int fd, const void* buf, size_t count) {
  size_t done = 0;
  while (done < count) {
    ssize_t n = Host().write(fd, static_cast<const char*>(buf) + done, count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return done ? static_cast<ssize_t>(done) : -1;
    }
    // A write that accepts nothing ends the loop, which would otherwise spin forever.
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

}  // namespace kiv
