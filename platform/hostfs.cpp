#include "platform/hostfs.h"

#include <cerrno>
#include <cctype>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <unordered_map>

namespace kiv {
namespace {

int OpenCall(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int LockCall(int fd, int cmd, struct flock* lock) { return ::fcntl(fd, cmd, lock); }

const HostCalls kDefaultCalls = {OpenCall, ::read, ::write, ::lseek, ::close, LockCall, ::pread};
HostCalls gCalls = kDefaultCalls;

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The entry of dir whose name equals name ignoring ASCII case, or "". The
// directory is read with getdents64 into a buffer on the stack: no stream
// object, no status call. listed, when given, says whether dir could be read.
std::string FindCaseless(const std::string& dir, std::string_view name, bool* listed = nullptr) {
  if (listed) *listed = false;
  int fd;
  do {
    fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return {};
  alignas(8) char buffer[2048];
  std::string found;
  bool done = false;
  while (!done) {
    const ssize_t n = ::getdents64(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0 && listed) *listed = true;
      break;
    }
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const dirent64*>(buffer + at);
      at += e->d_reclen;
      std::string_view candidate(e->d_name);
      if (candidate.size() == name.size() &&
          ::strncasecmp(candidate.data(), name.data(), name.size()) == 0) {
        found = e->d_name;
        done = true;
        if (listed) *listed = true;
        break;
      }
    }
  }
  ::close(fd);
  return found;
}

}  // namespace

HostCalls& Host() { return gCalls; }
const HostCalls& DefaultHostCalls() { return kDefaultCalls; }

std::string DriveDirectory(char letter) {
  std::string var = "KIVWEB_DRIVE_";
  var += static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  const char* dir = std::getenv(var.c_str());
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
    rest.remove_prefix(2);
    if (!dir.empty()) {
      out = dir;
      // The drive's directory stands for its root: "C:BBS" and "C:\BBS" both
      // land inside it.
      if (!rest.empty() && !IsPathSeparator(rest.front()) && !IsPathSeparator(out.back()))
        out += '/';
    }
  }
  const size_t from = out.size();
  out.append(rest);
  std::replace(out.begin() + static_cast<std::ptrdiff_t>(from), out.end(), '\\', '/');
  return out;
}

namespace {

// The directories found under another spelling, for the life of the process:
// "parent/" + name as spelled -> the name on disk. Only matches are kept, so
// a directory created later is still found; a remembered match is checked
// with one stat before use, so one removed or renamed is looked up again.
std::unordered_map<std::string, std::string>& DirectoryMatches() {
  static std::unordered_map<std::string, std::string> matches;
  return matches;
}

std::string CaselessDirectory(const std::string& parent, std::string_view name) {
  std::string key = parent + std::string(name);
  auto& matches = DirectoryMatches();
  if (auto it = matches.find(key); it != matches.end()) {
    struct stat st;
    if (::stat((parent + it->second).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return it->second;
    matches.erase(it);
  }
  std::string match = FindCaseless(parent, name);
  if (!match.empty()) matches.emplace(std::move(key), match);
  return match;
}

// The case-insensitive walk over the components of a host path. The
// components that end within path[0, known) exist as written and are taken
// without a look; once a component matches nothing the rest is kept as
// spelled, since nothing below it can exist. lastMissing says the caller has
// just found the whole path missing as written, with path[0, known) leading
// to its last component, so that component needs no second look before the
// directory is read.
struct Walk {
  std::string resolved;
  bool lost = false;
};

Walk WalkComponents(const std::string& path, size_t known, bool lastMissing = false) {
  Walk w;
  size_t pos = 0;
  if (!path.empty() && path[0] == '/') {
    w.resolved.push_back('/');
    pos = 1;
  }
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string::npos) end = path.size();
    std::string_view part(path.data() + pos, end - pos);
    if (!part.empty()) {
      std::string candidate = w.resolved + std::string(part);
      const bool missing = lastMissing && end == path.size();
      if (end > known && !w.lost && part != "." && part != ".." && (missing || !Exists(candidate))) {
        // A directory component: its match is remembered for the process.
        std::string match = end < path.size() ? CaselessDirectory(w.resolved, part)
                                              : FindCaseless(w.resolved, part);
        if (!match.empty())
          candidate = w.resolved + match;
        else
          w.lost = true;
      }
      w.resolved = candidate;
      if (end < path.size()) w.resolved += '/';
    } else if (end < path.size() && !w.resolved.empty() && w.resolved.back() != '/') {
      w.resolved += '/';
    }
    pos = end + 1;
  }
  return w;
}

}  // namespace

namespace {

// ResolvePath of a host path known to be missing as written.
std::string ResolveMissingHost(const std::string& path) {
  // Most misses are a new or differently cased last name in a directory
  // that exists as written: then only that directory is read, and reading
  // it is what shows that it exists. (A path with an empty component takes
  // the walk, which also tidies the doubled separator.)
  const size_t slash = path.find_last_of('/');
  const bool lastNamed = slash == std::string::npos || slash + 1 < path.size();
  if (lastNamed && path.find("//") == std::string::npos) {
    const std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    const std::string_view last = std::string_view(path).substr(slash + 1);
    if (last != "." && last != ".." && (slash == std::string::npos || slash > 0)) {
      bool listed = false;
      std::string match = FindCaseless(dir, last, &listed);
      if (listed) return match.empty() ? path : dir + match;
    }
  }
  size_t known = 0;
  if (slash != std::string::npos && slash > 0) {
    size_t dirEnd = path.find_last_not_of('/', slash);
    if (dirEnd != std::string::npos && Exists(path.substr(0, dirEnd + 1))) known = dirEnd + 1;
  }
  return WalkComponents(path, known, known > 0).resolved;
}

}  // namespace

std::string ResolvePath(std::string_view boardPath) {
  std::string path = HostPath(boardPath);
  if (path.empty() || Exists(path)) return path;
  return ResolveMissingHost(path);
}

std::string ResolveMissingPath(std::string_view boardPath) {
  std::string path = HostPath(boardPath);
  if (path.empty()) return path;
  return ResolveMissingHost(path);
}

DirectoryLookup::DirectoryLookup(std::string_view boardDirectory) : board_(boardDirectory) {
  if (!board_.empty() && !IsPathSeparator(board_.back())) return;  // not a directory name
  written_ = HostPath(board_);
  writtenExists_ = written_.empty() || Exists(written_);
  Walk w = WalkComponents(written_, writtenExists_ ? written_.size() : 0);
  resolved_ = std::move(w.resolved);
  lost_ = w.lost;
  if (lost_) {
    listed_ = true;  // nothing below a missing directory: no listing needed
    return;
  }
  DIR* d = ::opendir(resolved_.empty() ? "." : resolved_.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) names_.emplace_back(e->d_name);
  ::closedir(d);
  listed_ = true;
}

std::string DirectoryLookup::Resolve(std::string_view name, bool* absent) const {
  if (absent) *absent = false;
  const bool plain = !name.empty() && name != "." && name != ".." &&
                     name.find_first_of("/\\:") == std::string_view::npos;
  if (!listed_ || !plain) return ResolvePath(board_ + std::string(name));
  if (lost_) {
    if (absent) *absent = true;
    return resolved_ + std::string(name);
  }
  const std::string* caseless = nullptr;
  for (const std::string& entry : names_) {
    if (entry == name) return (writtenExists_ ? written_ : resolved_) + std::string(name);
    if (!caseless && entry.size() == name.size() &&
        ::strncasecmp(entry.data(), name.data(), name.size()) == 0)
      caseless = &entry;
  }
  if (!caseless) {
    if (absent) *absent = true;
    return resolved_ + std::string(name);
  }
  // A file system that ignores case itself finds the name as written.
  std::string asWritten = written_ + std::string(name);
  if (writtenExists_ && Exists(asWritten)) return asWritten;
  return resolved_ + *caseless;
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
    default: return 5;
  }
}

ssize_t ReadFully(int fd, void* buf, size_t count) {
  size_t done = 0;
  while (done < count) {
    ssize_t n = Host().read(fd, static_cast<char*>(buf) + done, count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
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
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

}  // namespace kiv
