#include "platform/fileutil.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

#include "platform/boardpath.h"
#include "platform/dirsearch.h"
#include "platform/hostfs.h"
#include "support/dates.h"
#include "support/strings.h"

namespace kiv {
namespace {

using boardpath::ForceSeparator;
using boardpath::TrimBlanks;

constexpr size_t kFileCopyBlock = 32768;
constexpr size_t kCopyContentsBlock = 1024;
constexpr size_t kDumpBlock = 250;
// Longest piece of a control file that SearchCtlFile looks at as one line; changing it changes
// what matches, not just the speed.
constexpr size_t kShortLine = 255;

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = UpCaseChar(c);
  return out;
}

// Opens an existing regular file for reading; directories, pipes and devices
// do not open as files (and a pipe cannot block the open).
int OpenRead(std::string_view name, struct stat* st = nullptr) {
  std::string host = ResolvePath(name);
  if (host.empty()) return -1;
  int fd = Host().open(host.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK, 0);
  if (fd < 0) return -1;
  struct stat own;
  if (!st) st = &own;
  if (::fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
    Host().close(fd);
    return -1;
  }
  return fd;
}

// Copies the rest of in to out in blocks; false on a read error or a block
// written short.
bool CopyBlocks(int in, int out, size_t blockSize) {
  std::vector<char> buffer(blockSize);
  for (;;) {
    ssize_t got = ReadFully(in, buffer.data(), buffer.size());
    if (got < 0) return false;
    if (got == 0) return true;
    if (WriteFully(out, buffer.data(), static_cast<size_t>(got)) != got) return false;
  }
}

// UTIME_OMIT in the first slot leaves the access time alone, so only the modification time
// changes.
void SetModified(int fd, const struct timespec& mtime) {
  struct timespec times[2] = {{0, UTIME_OMIT}, mtime};
  ::futimens(fd, times);
}

// The time is set after the last write, because a later write would stamp the target with the
// current time again. The result of closing the target counts too, since some file systems report
// a failed write only then.
bool CopyFile(std::string_view source, std::string_view target, bool keepTime, size_t blockSize) {
  struct stat from;
  int in = OpenRead(source, &from);
  if (in < 0) return false;
  std::string host = ResolvePath(target);
  struct stat to;
  // Creating the target would empty the source when both are one file.
  if (host.empty() ||
      (::stat(host.c_str(), &to) == 0 && to.st_dev == from.st_dev && to.st_ino == from.st_ino)) {
    Host().close(in);
    return false;
  }
  int out = Host().open(host.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    Host().close(in);
    return false;
  }
  bool ok = CopyBlocks(in, out, blockSize);
  if (keepTime) SetModified(out, from.st_mtim);
  Host().close(in);
  if (Host().close(out) != 0) ok = false;
  return ok;
}

// A regular file the owner may write, a link or another non-directory.
bool EraseHost(const std::string& host) {
  struct stat st;
  if (host.empty() || ::lstat(host.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  if (S_ISREG(st.st_mode) && (st.st_mode & S_IWUSR) == 0) return false;  // read-only
  return ::unlink(host.c_str()) == 0;
}

// Deletes everything below dir (a host path ending in "/"); links are removed,
// never followed.
void KillTree(const std::string& dir, bool removeDirectory) {
  std::string self = dir.size() > 1 ? dir.substr(0, dir.size() - 1) : dir;
  struct stat st;
  if (::stat(self.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  // A directory the owner cannot write keeps its entries: clear that first.
  if ((st.st_mode & S_IWUSR) == 0) ::chmod(self.c_str(), (st.st_mode & 07777) | S_IWUSR);
  // All names are collected and the directory is closed before anything is deleted, so the listing
  // is not disturbed by the deletions and the recursion does not hold one open directory per
  // level.
  std::vector<std::string> names;
  if (DIR* d = ::opendir(self.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string_view name(e->d_name);
      if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(d);
  }
  for (const std::string& name : names) {
    std::string path = dir + name;
    struct stat entry;
    if (::lstat(path.c_str(), &entry) != 0) continue;
    // lstat reports a link to a directory as a link, so it goes to unlink and its target's
    // contents stay. Real subdirectories are always removed themselves; removeDirectory decides
    // only about the top one.
    if (S_ISDIR(entry.st_mode)) {
      KillTree(path + "/", true);
    } else {
      ::unlink(path.c_str());
    }
  }
  if (removeDirectory) ::rmdir(self.c_str());
}

std::string RealPath(const std::string& host) {
  std::string out;
  if (char* real = ::realpath(host.c_str(), nullptr)) {
    out = real;
    std::free(real);
  }
  return out;
}

// Century years count only when divisible by 400: 2000 is a leap year, 2100 is not.
bool IsLeapYear(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Seconds since 1970 of a packed date-time, counted the way the board counts
// them; only differences are used, so the zone offset does not matter.
int64_t PackedSeconds(uint32_t packed) {
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int64_t year = 1980 + (packed >> 25);
  // Four bits can hold up to 15; the cap keeps the month loop inside the twelve entries of kDays.
  int64_t month = std::min<int64_t>((packed >> 21) & 15, 12);
  int64_t day = (packed >> 16) & 31;
  int64_t s = 2 * (packed & 31) + 60 * ((packed >> 5) & 63) + 3600 * ((packed >> 11) & 31);
  if (day > 1) s += (day - 1) * 86400;
  for (int64_t m = 1; m < month; ++m)
    s += 86400 * (kDays[m - 1] + (m == 2 && IsLeapYear(year) ? 1 : 0));
  for (int64_t y = year - 1; y >= 1970; --y) s += IsLeapYear(y) ? 31622400 : 31536000;
  return s;
}

// Moves a file to another file system: a copy under a temporary name in the
// target's directory, renamed into place, so that no reader sees half a file.
bool MoveAcross(const std::string& oldFull, const std::string& newFull) {
  struct stat st;
  if (::lstat(newFull.c_str(), &st) == 0) return false;
  struct stat from;
  int in = OpenRead(oldFull, &from);
  if (in < 0) return false;
  size_t slash = newFull.find_last_of('/');
  // The temporary file must share the target's directory, because rename works only within one
  // file system. For "/b/x.dat" the template is "/b/.kivmove.XXXXXX", and mkostemp writes the
  // chosen name back into temp, which the later rename and unlink rely on.
  std::string temp = newFull.substr(0, slash + 1) + ".kivmove.XXXXXX";
  int out = ::mkostemp(temp.data(), O_CLOEXEC);
  if (out < 0) {
    Host().close(in);
    return false;
  }
  bool ok = CopyBlocks(in, out, kCopyContentsBlock);
  ::fchmod(out, from.st_mode & 07777);
  SetModified(out, from.st_mtim);
  Host().close(in);
  if (Host().close(out) != 0) ok = false;
  // The rename waits until the copy is complete and closed. The source is unlinked only after it
  // succeeds, so a failure at any earlier step removes the temporary file and leaves the source in
  // place.
  if (ok) ok = ::rename(temp.c_str(), newFull.c_str()) == 0;
  if (!ok) {
    ::unlink(temp.c_str());
    return false;
  }
  ::unlink(oldFull.c_str());
  return true;
}

}  // namespace


bool FileExist(std::string_view name) {
  if (!name.empty() && IsPathSeparator(name.back())) {
    // A directory: asked for without its separator, except "\" and "C:\".
    std::string_view dir = name;
    // "C:\DATA\" is asked for as "C:\DATA", but "\" and "C:\" lose their meaning without the
    // separator and keep it.
    if (dir.size() > 1 && !boardpath::IsDriveRoot(dir)) dir.remove_suffix(1);
    struct stat st;
    return ::stat(ResolvePath(dir).c_str(), &st) == 0;
  }
  DirSearch search;
  return search.FindFirst(name, kSearchFiles) == 0;
}

// Case and outer blanks do not count. "*.TXT" matches "readme.txt": the star runs to the ".", and
// the remaining characters then agree one by one. A star that ends the pattern accepts whatever is
// left, but it needs at least one character of the name still unread.
bool IsWildCard(std::string_view pattern, std::string_view name) {
  std::string p = Upper(TrimBlanks(pattern));
  const std::string n = Upper(TrimBlanks(name));
  if (p == "*.*" || p == "*" || p == n) return true;
  // Without wildcards only the equality tested above can match. This also sends an empty pattern
  // away before p.back() is used.
  if (p.find_first_of("*?") == std::string::npos) return false;
  // A trailing star is widened to cover an extension: "FILE*" becomes "FILE*.*" and so matches
  // "FILE.TXT".
  if (p.back() == '*' && (p.size() < 2 || p[p.size() - 2] != '.')) p += ".*";

  size_t i = 0, j = 0;
  for (;;) {
    // A blank ends the name, so text after it is ignored: "A?C" matches "ABC 12".
    if (i >= p.size()) return j >= n.size() || n[j] == ' ';
    if (j >= n.size()) return false;
    if (p[i] == n[j] || p[i] == '?') {
      ++i;
      ++j;
    } else if (p[i] == '*') {
      if (i + 1 == p.size()) return true;
      // Runs to the next "." or stops on the name's last character.
      while (n[j] != '.' && j + 1 < n.size()) ++j;
      ++i;
    } else {
      return false;
    }
  }
}

int32_t FileCount(std::string_view directory) {
  DirSearch search;
  int32_t count = 0;
  for (int32_t code = search.FindFirst(ForceSeparator(directory) + "*.*", kSearchFiles); code == 0;
       code = search.FindNext())
    if ((search.Current().attributes & kAttrDirectory) == 0) ++count;
  return count;
}

// Counts whole records only: 1000 bytes at record size 300 give 3. A file that cannot be opened
// and a record size of zero or less both give 0, and larger counts are capped at INT32_MAX.
int32_t GetFileSize(std::string_view name, int32_t recordSize) {
  struct stat st;
  int fd = OpenRead(name, &st);
  if (fd < 0) return 0;
  Host().close(fd);
  if (recordSize <= 0) return 0;
  int64_t records = st.st_size / recordSize;
  return records > INT32_MAX ? INT32_MAX : static_cast<int32_t>(records);
}

uint32_t GetPackedFileTime(std::string_view name) {
  struct stat st;
  int fd = OpenRead(name, &st);
  if (fd < 0) return kNoFileTime;
  Host().close(fd);
  return PackFileTime(st.st_mtime);
}

bool SetPackedFileTime(std::string_view name, uint32_t packed) {
  int fd = OpenRead(name);
  if (fd < 0) return false;
  SetModified(fd, {static_cast<std::time_t>(UnpackFileTime(packed)), 0});
  Host().close(fd);
  return true;
}

void SetFileTime(std::string_view name) { SetPackedFileTime(name, PackFileTime(std::time(nullptr))); }

// Month, day and two-digit year: 5 March 2024 gives "03-05-24". A missing file gives the fixed
// first date instead.
std::string Getfiledate(std::string_view name) {
  if (!FileExist(name)) return "01-01-80";
  uint32_t packed = GetPackedFileTime(name);
  char text[16];
  std::snprintf(text, sizeof text, "%02u-%02u-%02u", (packed >> 21) & 15, (packed >> 16) & 31,
                (1980 + (packed >> 25)) % 100);
  return text;
}

bool EraseFile(std::string_view name) { return EraseHost(ResolvePath(name)); }

// Subdirectories that match are skipped, and read-only files stay because EraseHost refuses them.
// The closing rmdir succeeds only on an empty directory, so anything left over also keeps the
// directory.
void EraseDir(std::string_view pattern, bool removeDirectory) {
  DirSearch search;
  for (int32_t code = search.FindFirst(pattern, kSearchFiles); code == 0; code = search.FindNext())
    if ((search.Current().attributes & kAttrDirectory) == 0)
      EraseHost(search.HostDirectory() + search.Current().name);
  if (removeDirectory) {
    std::string dir = ResolvePath(boardpath::StripSeparators(boardpath::DirectoryPart(pattern)));
    if (!dir.empty()) ::rmdir(dir.c_str());
  }
}

void KillCompleteDir(std::string_view directory, bool removeDirectory) {
  std::string_view trimmed = TrimBlanks(directory);
  std::string dir = ForceSeparator(trimmed);
  // Refuses an empty name, a lone separator, a drive root and a bare "C:" by spelling alone,
  // before any path is resolved.
  if (dir.empty() || (dir.size() == 1 && IsPathSeparator(dir[0])) || boardpath::IsDriveRoot(dir) ||
      (dir.size() == 2 && dir[1] == ':'))
    return;
  std::string host = ResolvePath(dir);
  if (host.empty()) return;
  if (host.back() != '/') host += '/';
  // Whatever the spelling, neither the host's root nor a drive's root is
  // ever emptied.
  std::string real = RealPath(host);
  if (real.empty() || real == "/") return;
  // Both sides are compared as real paths, so a drive's root is recognised even when reached
  // through a link or "..". Letters without a directory are skipped.
  for (char letter = 'A'; letter <= 'Z'; ++letter) {
    std::string drive = DriveDirectory(letter);
    if (!drive.empty() && RealPath(drive) == real) return;
  }
  KillTree(host, removeDirectory);
}

bool CopyFileContents(std::string_view source, std::string_view target, bool keepTime) {
  return CopyFile(source, target, keepTime, kCopyContentsBlock);
}

bool FileCopy(std::string_view source, std::string_view target, bool keepTime) {
  return CopyFile(source, target, keepTime, kFileCopyBlock);
}

// A relative host path is put behind the current directory: "data/x" in "/srv/board" becomes
// "/srv/board/data/x". If the current directory cannot be read, the relative path is returned as
// it is.
std::string FullPath(std::string_view name) {
  std::string host = ResolvePath(name);
  if (!host.empty() && host[0] == '/') return host;
  char cwd[PATH_MAX];
  if (!::getcwd(cwd, sizeof cwd)) return host;
  std::string full(cwd);
  if (full.back() != '/') full += '/';
  return full + host;
}

bool RenameObjWithDrive(std::string_view oldName, std::string_view newName,
                        std::string* finalName) {
  std::string oldFull = FullPath(oldName);
  std::string newFull = FullPath(newName);
  bool done = ::rename(oldFull.c_str(), newFull.c_str()) == 0;
  // EXDEV means the two names lie on different file systems, where rename cannot work; other
  // errors are final. finalName receives the place where the file now is, which after a failure is
  // the old full path.
  if (!done && errno == EXDEV) done = MoveAcross(oldFull, newFull);
  if (finalName) *finalName = done ? newFull : oldFull;
  return done;
}

// With wildcard set, each line of the file is the pattern and text is the name tested against it.
// Independently of that, a line containing text anywhere, ignoring case, is a hit; a blank text
// switches this second test off.
bool SearchCtlFile(std::string_view controlFile, std::string_view text, bool wildcard) {
  int fd = OpenRead(controlFile);
  if (fd < 0) return false;
  const std::string key = Upper(TrimBlanks(text));
  std::string buffer;
  size_t pos = 0;
  bool atEnd = false;
  bool found = false;
  while (!found) {
    // Keep a short line's worth of bytes ahead, as the line reader reads.
    while (!atEnd && buffer.size() - pos < kShortLine) {
      // Consumed bytes are dropped before more are appended. This may move the buffer, so the
      // views taken below are valid only until the next refill.
      buffer.erase(0, pos);
      pos = 0;
      char chunk[4096];
      ssize_t got = ReadFully(fd, chunk, sizeof chunk);
      if (got <= 0)
        atEnd = true;
      else
        buffer.append(chunk, static_cast<size_t>(got));
    }
    if (pos >= buffer.size()) break;
    // A line longer than 255 bytes is examined in pieces: 300 characters are seen as 255 and then
    // 45, each matched separately.
    std::string_view window(buffer.data() + pos, std::min(kShortLine, buffer.size() - pos));
    size_t end = window.find('\n');
    // A carriage return ends a line only when the window holds no line feed; otherwise "\r\n"
    // would be split into a line and an empty one.
    if (end == std::string_view::npos) end = window.find('\r');
    std::string_view line = end == std::string_view::npos ? window : window.substr(0, end + 1);
    pos += line.size();
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (wildcard && IsWildCard(line, text))
      found = true;
    else if (!key.empty() && Upper(TrimBlanks(line)).find(key) != std::string::npos)
      found = true;
  }
  Host().close(fd);
  return found;
}

// The name is the local time down to hundredths, then the number: 14:05:09.37 with number 3 gives
// "14050937.3". mkdir fails on an existing entry, so a returned path always names a directory made
// by this call; an empty string means failure. The path keeps the board's spelling and is not a
// host path.
std::string CreateTempDir(std::string_view base, int32_t number) {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  struct tm tm;
  if (!::localtime_r(&now.tv_sec, &tm)) return {};
  char name[48];
  std::snprintf(name, sizeof name, "%02d%02d%02d%02d.%d", tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(now.tv_nsec / 10000000), number);
  std::string path = ForceSeparator(base) + name;
  if (::mkdir(ResolvePath(path).c_str(), 0777) != 0) return {};
  return path;
}

// True when second is newer than first or at most two seconds older, the step of a packed time.
// With second at 10:00:02, a first of 10:00:04 still passes and 10:00:06 does not. A second that
// cannot be opened is never up to date; otherwise a first that cannot be opened makes it so.
bool UpToDateFile(std::string_view first, std::string_view second) {
  struct stat st;
  int fd = OpenRead(second, &st);
  if (fd < 0) return false;
  Host().close(fd);
  int64_t secondTime = PackedSeconds(PackFileTime(st.st_mtime));
  fd = OpenRead(first, &st);
  if (fd < 0) return true;
  Host().close(fd);
  int64_t firstTime = PackedSeconds(PackFileTime(st.st_mtime));
  return secondTime > firstTime || firstTime - secondTime <= 2;
}

// A character that is no letter, or a letter without a directory, means the current directory. The
// product is formed in 64 bits and capped: 1000000 blocks of 4096 bytes exceed INT32_MAX, so
// 2147483647 is returned. A failed query gives 1.
int32_t GetDiskFree(char drive) {
  char letter = UpCaseChar(drive);
  std::string dir = letter >= 'A' && letter <= 'Z' ? DriveDirectory(letter) : std::string();
  struct statvfs fs;
  if (::statvfs(dir.empty() ? "." : dir.c_str(), &fs) != 0) return 1;
  uint64_t bytes = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
  return bytes > INT32_MAX ? INT32_MAX : static_cast<int32_t>(bytes);
}

void MakeDir(std::string_view name) { ::mkdir(ResolvePath(ForceSeparator(name)).c_str(), 0777); }

bool RenameFile(std::string_view oldName, std::string_view newName) {
  // A move onto an existing file fails, as it always has for scripts; only
  // the rebuilt data files are swapped in over their old copies.
  std::string from = ResolvePath(oldName), to = ResolvePath(newName);
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // These two errors mean that the file system or the kernel does not support the no-replace flag,
  // so the existence test is made by hand. lstat makes a dangling link count as an existing target
  // too.
  if (errno != EINVAL && errno != ENOSYS) return false;
  struct stat st;
  return ::lstat(to.c_str(), &st) != 0 && ::rename(from.c_str(), to.c_str()) == 0;
}

// The semaphore path is used only if it exists, and is returned as given, without an added
// separator; callers such as SemaExist add it themselves.
std::string SemaphoreDirectory(std::string_view semaphorePath, std::string_view sysPath) {
  if (!semaphorePath.empty() && FileExist(ForceSeparator(semaphorePath)))
    return std::string(semaphorePath);
  return std::string(sysPath);
}

bool SemaExist(std::string_view directory, std::string_view name) {
  return FileExist(ForceSeparator(directory) + std::string(name));
}

// Only the file's presence carries meaning. A semaphore that already exists is emptied and still
// counts as success, so this cannot tell which of two callers came first.
bool CreateSema(std::string_view directory, std::string_view name) {
  std::string host = ResolvePath(ForceSeparator(directory) + std::string(name));
  int fd = Host().open(host.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  Host().close(fd);
  return true;
}

void RemoveSema(std::string_view directory, std::string_view name) {
  EraseFile(ForceSeparator(directory) + std::string(name));
}

std::string RaBusyName(std::string_view directory, int32_t nodeNumber) {
  return ForceSeparator(directory) + "rabusy." + std::to_string(nodeNumber);
}

// The name from RaBusyName already includes the directory, hence the empty directory passed to
// CreateSema.
void DoRaBusy(std::string_view directory, int32_t nodeNumber, bool remove) {
  std::string name = RaBusyName(directory, nodeNumber);
  if (remove)
    EraseFile(name);
  else
    CreateSema("", name);
}

void DumpBinaryFile(std::string_view name, int outFd) {
  DumpBinaryFile(name, [outFd](std::string_view block) {
    return WriteFully(outFd, block.data(), block.size()) == static_cast<ssize_t>(block.size());
  });
}

void DumpBinaryFile(std::string_view name, const std::function<bool(std::string_view)>& write) {
  int fd = OpenRead(name);
  if (fd < 0) return;
  char block[kDumpBlock];
  for (;;) {
    ssize_t got = ReadFully(fd, block, sizeof block);
    if (got <= 0 || !write(std::string_view(block, static_cast<size_t>(got)))) break;
  }
  Host().close(fd);
}

}  // namespace kiv
