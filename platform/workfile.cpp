/*
 * Replaces a file by building its new content in a work file beside the target and renaming that
 * over it, so readers see either the old or the new content. The work file is unnamed where the
 * system allows; otherwise its name carries the owner's process id, from which later writers in
 * that directory recognise and sweep leftovers. Writes come first, then one Commit; after any
 * error the target is left alone and destruction discards the work. A byte lock with a time limit
 * lets cooperating writers take turns.
 */
#include "platform/workfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <thread>

#include "platform/fileobj.h"
#include "platform/hostfs.h"

namespace kiv {

namespace {

constexpr std::string_view kWorkPrefix = ".kivweb-";
constexpr std::string_view kWorkSuffix = ".tmp";
// Past this age even a live owner id no longer protects a work file, since process ids are reused.
constexpr time_t kAbandonedSeconds = 3600;

// "/a/b" gives "/a", "/b" gives "/" and "b" gives ".". Work files must live there because rename
// cannot cross file systems.
std::string DirectoryOfPath(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

uint64_t RandomBits() {
  static std::mt19937_64 rng = [] {
    std::random_device seed;
    return std::mt19937_64((uint64_t{seed()} << 32) ^ seed() ^
                           static_cast<uint64_t>(
                               std::chrono::steady_clock::now().time_since_epoch().count()));
  }();
  return rng();
}

// ".kivweb-<pid>-<random>.tmp" in directory.
std::string NewWorkName(const std::string& directory) {
  static constexpr std::string_view kChars = "0123456789abcdefghijklmnopqrstuvwxyz";
  uint64_t bits = RandomBits();
  std::string tag;
  // Eight base-36 digits give about 2.8 million million tags, so clashes are rare; callers still
  // retry on EEXIST.
  for (int i = 0; i < 8; ++i, bits /= kChars.size()) tag += kChars[bits % kChars.size()];
  return directory + "/" + std::string(kWorkPrefix) + std::to_string(::getpid()) + "-" + tag +
         std::string(kWorkSuffix);
}

// Signal 0 only tests for existence, and EPERM means the process exists under another user. Ids of
// zero or below would address process groups.
bool ProcessAlive(long pid) {
  if (pid <= 0) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Unnamed files can be given a name later only through /proc.
bool CanLinkUnnamed() {
  static const bool can = ::access("/proc/self/fd", X_OK) == 0;
  return can;
}

}  // namespace

// ".kivweb-123-ab.tmp" gives owner 123. The ten-digit cap bounds the number; an eleventh digit
// fails the final test for '-'. Owner is meaningful only when the result is true.
bool IsWorkFileName(std::string_view name, long& owner) {
  owner = 0;
  if (name.substr(0, kWorkPrefix.size()) != kWorkPrefix || name.size() <= kWorkSuffix.size() ||
      name.substr(name.size() - kWorkSuffix.size()) != kWorkSuffix)
    return false;
  name.remove_prefix(kWorkPrefix.size());
  size_t digits = 0;
  while (digits < name.size() && digits < 10 && name[digits] >= '0' && name[digits] <= '9') {
    owner = owner * 10 + (name[digits] - '0');
    ++digits;
  }
  return digits > 0 && digits < name.size() && name[digits] == '-';
}

int SweepStrayWorkFiles(const std::string& directory) {
  DIR* d = ::opendir(directory.empty() ? "." : directory.c_str());
  if (d == nullptr) return 0;
  const time_t now = std::time(nullptr);
  int removed = 0;
  while (dirent* e = ::readdir(d)) {
    long owner = 0;
    if (!IsWorkFileName(e->d_name, owner)) continue;
    const std::string path = directory + "/" + e->d_name;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const bool abandoned = now - st.st_mtime > kAbandonedSeconds;
    // This process's own files stay at any age, as another WorkFile here may be using them. A dead
    // owner's file goes at once, a live one's after an hour without modification.
    if ((ProcessAlive(owner) && !abandoned) || owner == ::getpid()) continue;
    if (::unlink(path.c_str()) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

WorkFile::WorkFile(std::string_view target) : target_(ResolvePath(target)) {
  if (target_.empty() || target.find('\0') != std::string_view::npos) {
    error_ = ErrnoToCode(EINVAL);
    return;
  }
  const std::string directory = DirectoryOfPath(target_);
  SweepStrayWorkFiles(directory);
  if (CanLinkUnnamed()) {
    do {
      fd_ = Host().open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ >= 0) return;
    // Only a file system without unnamed files is worth a second way.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      error_ = ErrnoToCode(errno);
      return;
    }
  }
  for (int attempt = 0; attempt < 20 && fd_ < 0; ++attempt) {
    named_ = NewWorkName(directory);
    do {
      fd_ = Host().open(named_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0 && errno != EEXIST) break;
  }
  if (fd_ < 0) {
    error_ = ErrnoToCode(errno);
    // After EEXIST this name belongs to someone else, and Drop would delete that file.
    named_.clear();
  }
}

WorkFile::~WorkFile() { Drop(); }

// Safe to repeat: descriptor and name are reset, so the destructor finds nothing to do after a
// Commit.
void WorkFile::Drop() {
  if (fd_ >= 0) Host().close(fd_);
  fd_ = -1;
  if (!named_.empty()) ::unlink(named_.c_str());
  named_.clear();
}

// The first failure sticks: later writes and Commit are refused, so a partial copy never reaches
// the target.
bool WorkFile::Write(const void* data, size_t bytes) {
  if (fd_ < 0 || error_ != 0) return false;
  if (bytes == 0) return true;
  errno = 0;
  const ssize_t put = WriteFully(fd_, data, bytes);
  if (put == static_cast<ssize_t>(bytes)) return true;
  // A short write, or a failure that left errno at zero, is reported as a full disk.
  error_ = ErrnoToCode(put < 0 && errno != 0 ? errno : ENOSPC);
  return false;
}

bool WorkFile::Commit() {
  if (fd_ < 0 || error_ != 0) {
    if (error_ == 0) error_ = ErrnoToCode(EBADF);
    Drop();
    return false;
  }
  // The new file keeps the permissions of the one it replaces, so the
  // board's other programs can still write it.
  struct stat st;
  if (::stat(target_.c_str(), &st) == 0) ::fchmod(fd_, st.st_mode & 07777);
  if (named_.empty()) {
    // linkat cannot replace an existing file, so the unnamed file first gets a work name and is
    // then renamed like a named one.
    const std::string self = "/proc/self/fd/" + std::to_string(fd_);
    const std::string directory = DirectoryOfPath(target_);
    for (int attempt = 0; attempt < 20 && named_.empty(); ++attempt) {
      std::string name = NewWorkName(directory);
      if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
        named_ = std::move(name);
      else if (errno != EEXIST)
        break;
    }
    if (named_.empty()) {
      error_ = ErrnoToCode(errno);
      Drop();
      return false;
    }
  }
  // Closing can reveal a delayed write error, so it precedes the rename. After EINTR Linux has
  // already released the descriptor, hence no retry.
  if (Host().close(fd_) != 0 && errno != EINTR) error_ = ErrnoToCode(errno);
  fd_ = -1;
  if (error_ == 0 && ::rename(named_.c_str(), target_.c_str()) == 0) {
    named_.clear();
    return true;
  }
  if (error_ == 0) error_ = ErrnoToCode(errno);
  Drop();
  return false;
}

// Ends either holding the lock or with an error set and the file closed. The deadline is checked
// after a try, so a wait of 0 still makes one attempt.
LockFile::LockFile(std::string_view boardPath, int waitMs) {
  const std::string path = boardPath.find('\0') == std::string_view::npos
                               ? ResolvePath(boardPath)
                               : std::string();
  if (path.empty()) {
    error_ = ErrnoToCode(EINVAL);
    return;
  }
  do {
    fd_ = Host().open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  } while (fd_ < 0 && errno == EINTR);
  if (fd_ < 0) {
    error_ = ErrnoToCode(errno);
    return;
  }
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
  int pauseMs = 1;
  for (;;) {
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    // This lock belongs to the open file description, not the process, so two LockFile objects in
    // one process also exclude each other.
    if (Host().fcntl_lock(fd_, F_OFD_SETLK, &fl) == 0) {
      held_ = true;
      return;
    }
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EACCES) {
      error_ = ErrnoToCode(err);
      break;
    }
    if (Clock::now() >= deadline) {
      error_ = 33;
      break;
    }
    // Short, jittered pauses: the holders are quick, and many waiters must
    // not wake in step.
    std::this_thread::sleep_for(
        std::chrono::microseconds(500 + RandomBits() % (static_cast<uint64_t>(pauseMs) * 1000)));
    // The pause bound doubles from 1 to 8, so sleeps grow from 500-1499 to 500-8499 microseconds.
    if (pauseMs < 8) pauseMs *= 2;
  }
  Host().close(fd_);
  fd_ = -1;
}

LockFile::~LockFile() {
  // Closing the only descriptor of the open file description releases it.
  if (fd_ >= 0) Host().close(fd_);
}

bool CreateIfMissing(std::string_view name) {
  if (EntryExists(name)) return true;
  if (name.find('\0') != std::string_view::npos) return false;
  const std::string path = ResolvePath(name);
  int fd;
  do {
    // Without O_TRUNC: a file another process has just created stays as it is.
    fd = Host().open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd >= 0) Host().close(fd);
  // Existence decides, not the open, so a file created meanwhile by another process counts as
  // success.
  return EntryExists(name);
}

// The whole text must be a decimal number in range: "15" gives 15, while "15x" or an overflow
// gives the fallback.
long EnvNumber(const char* name, long fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0') return fallback;
  return value;
}

}  // namespace kiv
