#include "platform/fileobj.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <limits>
#include <random>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/fileutil.h"
#include "platform/hostfs.h"
#include "platform/log.h"

namespace kiv {

// Attempts made by the retry helpers and by each range lock call. RetryAttempts raises a value
// below 1 to 1, so the work is tried at least once.
int gRetryAttempts = 20;

namespace {

constexpr size_t kMaxNameLength = 255;
// The most ReadShortLine takes at once; a longer line comes back in pieces over several calls.
constexpr size_t kShortLineBytes = 255;
constexpr size_t kLongLineBuffer = 66560;
constexpr int64_t kWholeFileLimit = 65536;
constexpr int64_t kZeroBlock = 8000;
constexpr int kLockPollMs = 10;
constexpr unsigned char kErrorBullet = 254;  // a small square in code page 437
// Seeks a regular file's object keeps to itself; one further out is left to
// the system, which alone knows how far its file system allows.
constexpr int64_t kKeptSeekLimit = int64_t{1} << 40;

// Sizes and positions are 64-bit inside but handed out as 32-bit. Saturating keeps a count past
// 2147483647 from wrapping to a negative number.
int32_t ClampToInt32(int64_t v) {
  if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

// The host path of a board name, or "" when the name cannot be handed to the
// system (an embedded NUL would silently name a different file).
std::string SystemPath(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return {};
  return ResolvePath(name);
}

bool IsDirectory(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Only the low four bits choose the access; sharing bits above them have no effect here. OpenWith
// turns the -1 into an EINVAL failure before it could be used as open flags.
int AccessFlags(int32_t openMode) {
  switch (openMode & 0x0F) {
    case kAccessRead: return O_RDONLY;
    case kAccessWrite: return O_WRONLY;
    case kAccessReadWrite: return O_RDWR;
    default: return -1;
  }
}

// One locking call on the byte range, retried with short sleeps until it
// answers something other than "held by another process" or the wait is over.
int32_t LockAttempt(int fd, short type, int64_t offset, int64_t length) {
  using Clock = std::chrono::steady_clock;
  // The steady clock keeps a change of the system time from stretching or cutting the wait.
  const auto deadline = Clock::now() + std::chrono::milliseconds(kLockWaitMs);
  for (;;) {
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(offset);
    fl.l_len = static_cast<off_t>(length);
    fl.l_pid = 0;  // required by open-file-description locks
    // An open-file-description lock belongs to this open of the file, not to the process. Two
    // objects in one process therefore conflict with each other, and closing one does not drop the
    // other's lock.
    if (Host().fcntl_lock(fd, F_OFD_SETLK, &fl) == 0) return 0;
    int err = errno;
    if (err == EINTR) continue;
    // A lock call answers a conflict with EACCES or EAGAIN; both mean the
    // bytes are held elsewhere.
    if (err == EACCES) err = EAGAIN;
    // A file system without byte-range locks (ENOLCK) lets the work go on
    // unlocked, as the board always has there.
    if (err == ENOLCK) return 0;
    int32_t code = ErrnoToCode(err);
    // Code 33 is the one answer worth waiting for; any other failure is returned at once.
    if (code != 33 || Clock::now() >= deadline) return code;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // With 4 ms left the sleep is 4 ms rather than 10, so the last attempt comes close to the
    // deadline.
    std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(kLockPollMs)));
  }
}

int RetryAttempts() { return std::max(gRetryAttempts, 1); }

int32_t RangeCall(FileObj& object, short type, int64_t offset, int64_t length) {
  if (offset < 0 || length < 0) return ErrnoToCode(EINVAL);
  // An empty range locks nothing; passing length 0 to the system would mean
  // "to the end of the file".
  if (length == 0) return 0;
  int32_t code = 0;
  // Each attempt can itself wait for kLockWaitMs, so the longest wait is that time multiplied by
  // the number of attempts.
  for (int i = 0; i < RetryAttempts(); ++i) {
    code = LockAttempt(object.LockHandle(), type, offset, length);
    if (code != 33) break;
  }
  return code;
}

// Packed date-time: date in the high word (year-1980:7, month:4, day:5),
// time in the low word (hour:5, minute:6, seconds/2:5).
uint32_t PackLocalTime(time_t t) {
  struct tm tm = {};
  if (!::localtime_r(&t, &tm)) return 0;
  int year = tm.tm_year + 1900;
  if (year < 1980) return (1u << 5 | 1u) << 16;  // the earliest packed date
  // The year has seven bits, so 2107 (1980 + 127) is the last that fits. Month, day and time stay
  // as they are.
  if (year > 2107) year = 2107;
  // 2024-03-15 14:30:10 gives the date 44*512 + 3*32 + 15 = 22639 and the time 14*2048 + 30*32 + 5
  // = 29637. An odd second is rounded down to the even one before it.
  uint32_t date = static_cast<uint32_t>((year - 1980) << 9 | (tm.tm_mon + 1) << 5 | tm.tm_mday);
  uint32_t time = static_cast<uint32_t>(tm.tm_hour << 11 | tm.tm_min << 5 | tm.tm_sec / 2);
  return date << 16 | time;
}

bool UnpackLocalTime(uint32_t packed, time_t& out) {
  struct tm tm = {};
  uint32_t date = packed >> 16, time = packed & 0xFFFF;
  // The packed year counts from 1980 and tm_year from 1900, hence the 80.
  tm.tm_year = static_cast<int>(date >> 9) + 80;
  tm.tm_mon = static_cast<int>((date >> 5) & 0x0F) - 1;
  tm.tm_mday = static_cast<int>(date & 0x1F);
  tm.tm_hour = static_cast<int>(time >> 11);
  tm.tm_min = static_cast<int>((time >> 5) & 0x3F);
  tm.tm_sec = static_cast<int>(time & 0x1F) * 2;
  // -1 lets mktime work out whether daylight saving applied on that date.
  tm.tm_isdst = -1;
  out = ::mktime(&tm);
  // Packed dates begin around 1980, long after the epoch, so -1 here means failure and not a real
  // time.
  return out != static_cast<time_t>(-1);
}

// Everything written straight to the console, past any buffered writer.
void ConsoleWrite(std::string_view text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(1, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A console that cannot be written to ends the output quietly; the error report calling this
    // has nowhere else to send it.
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Without the cast, characters from 0x80 up could be negative and would count as blanks.
bool IsBlankOrControl(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// ReadFully at an offset: retries after EINTR, continues after short reads.
ssize_t ReadFullyAt(int fd, void* buf, size_t count, int64_t offset) {
  size_t done = 0;
  while (done < count) {
    ssize_t n = Host().pread(fd, static_cast<char*>(buf) + done, count - done,
                             static_cast<off_t>(offset + static_cast<int64_t>(done)));
    if (n < 0) {
      if (errno == EINTR) continue;
      // Bytes already read win over the error, so -1 means that nothing was read. A lasting error
      // shows up again on the next read.
      return done ? static_cast<ssize_t>(done) : -1;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

}  // namespace

// ---------------------------------------------------------------------------
// FileObj

FileObj::~FileObj() { Close(); }

void FileObj::Assign(std::string_view name) {
  fileName_.assign(name.substr(0, kMaxNameLength));
}

bool FileObj::OpenWith(int32_t recordSize, bool create) {
  recordSize_ = recordSize;
  if (fileName_.empty()) return false;
  // A second open of the object gives up the first handle rather than
  // leaking it (and any lock held through it).
  if (isOpen_) Close();

  int32_t code = 0;
  int fd = -1;
  bool regular = false;
  const int access = AccessFlags(openMode_);
  const int flags = access | O_CLOEXEC | (create ? O_CREAT | O_TRUNC : 0);
  // A name that opens as written is the file the case-insensitive lookup
  // would give (it takes a name that exists as written), so the lookup's own
  // check is saved. Creation always looks up first: it must not make a second
  // file beside one spelled in another case.
  bool missing = false;  // the name as written does not exist
  if (!create && access >= 0 && fileName_.find('\0') == std::string::npos) {
    const std::string written = HostPath(fileName_);
    if (!written.empty()) {
      do {
        fd = Host().open(written.c_str(), flags, 0666);
      } while (fd < 0 && errno == EINTR);
      missing = fd < 0 && errno == ENOENT;
    }
  }
  const std::string path = fd >= 0   ? std::string()
                           : missing ? ResolveMissingPath(fileName_)
                                     : SystemPath(fileName_);
  if (fd < 0 && (path.empty() || access < 0)) {
    code = ErrnoToCode(EINVAL);
  } else {
    while (fd < 0) {
      fd = Host().open(path.c_str(), flags, 0666);
      if (fd >= 0 || errno != EINTR) break;
    }
    if (fd < 0) {
      code = ErrnoToCode(errno);
    } else {
      // The board's files are never directories; opening one is refused.
      struct stat st;
      const bool known = ::fstat(fd, &st) == 0;
      if (known && S_ISDIR(st.st_mode)) {
        Host().close(fd);
        fd = -1;
        code = ErrnoToCode(EACCES);
      }
      regular = known && S_ISREG(st.st_mode);
    }
  }
  lastError_ = code;
  isOpen_ = (code == 0);
  fileHandle_ = isOpen_ ? fd : -1;
  lockHandle_ = fileHandle_;
  positioned_ = isOpen_ && regular;
  pos_ = kernelPos_ = 0;
  return isOpen_;
}

bool FileObj::CreateUnnamed(std::string_view directory) {
  if (isOpen_) Close();
  recordSize_ = 1;
  fileName_.clear();
  std::string dir(directory.empty() ? std::string_view(".") : directory);
  const std::string path = SystemPath(dir);
  int fd = -1;
  int32_t code = 0;
  if (path.empty()) {
    code = ErrnoToCode(EINVAL);
  } else {
    do {
      // With O_TMPFILE, O_EXCL means the file can never be given a name later. Its space is freed
      // when the last handle closes.
      fd = Host().open(path.c_str(), O_TMPFILE | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
      // A file system without unnamed files: a fresh name, taken away at once.
      const std::string name = TempFileName(dir);
      const std::string named = name.empty() ? std::string() : SystemPath(name);
      if (!named.empty()) {
        // TempFileName has already created the file, so it is opened without O_CREAT. After the
        // unlink it lives on through the handle alone.
        fd = Host().open(named.c_str(), O_RDWR | O_CLOEXEC, 0600);
        ::unlink(named.c_str());
      }
      if (fd < 0 && errno == 0) errno = EACCES;
    }
    if (fd < 0) code = ErrnoToCode(errno);
  }
  lastError_ = code;
  isOpen_ = (code == 0);
  fileHandle_ = isOpen_ ? fd : -1;
  lockHandle_ = fileHandle_;
  positioned_ = isOpen_;  // always a fresh regular file
  pos_ = kernelPos_ = 0;
  return isOpen_;
}

bool FileObj::Create(int32_t recordSize) { return OpenWith(recordSize, true); }
bool FileObj::Open(int32_t recordSize) { return OpenWith(recordSize, false); }

bool FileObj::OpenOrCreate(int32_t recordSize) {
  return Open(recordSize) || Create(recordSize);
}

int64_t FileObj::ReadBytes(void* buffer, int64_t bytes) {
  if (bytes <= 0) return 0;
  ssize_t n;
  if (positioned_) {
    n = ReadFullyAt(fileHandle_, buffer, static_cast<size_t>(bytes), pos_);
    if (n > 0) pos_ += n;
  } else {
    n = ReadFully(fileHandle_, buffer, static_cast<size_t>(bytes));
  }
  if (n < 0) n = 0;
  // A short read is no error, but reading nothing is, which is how the end of the file is
  // reported. An error already pending is kept, because the first failure says more than its
  // consequences.
  if (n == 0 && lastError_ == 0) lastError_ = kErrReadNothing;
  return n;
}

int64_t FileObj::WriteBytes(const void* buffer, int64_t bytes) {
  if (bytes <= 0) return 0;
  // Writes go through the handle's position, brought to the object's first.
  bool placed = true;
  // Reads and seeks move only pos_, so the handle may stand elsewhere. Writing without this step
  // would put the bytes at the old place.
  if (positioned_ && kernelPos_ != pos_) {
    placed = Host().lseek(fileHandle_, static_cast<off_t>(pos_), SEEK_SET) >= 0;
    if (placed) kernelPos_ = pos_;
  }
  ssize_t n = placed ? WriteFully(fileHandle_, buffer, static_cast<size_t>(bytes)) : 0;
  if (n < 0) n = 0;
  // Both positions advance together, so a run of writes needs no seek in between.
  if (positioned_ && n > 0) kernelPos_ = pos_ += n;
  if (n < bytes && lastError_ == 0) lastError_ = kErrShortWrite;
  return n;
}

int32_t FileObj::BlkRead(void* buffer, int32_t count) {
  if (recordSize_ <= 0 || count <= 0) return 0;
  // Only whole records are counted, though the position moves by bytes: with 100-byte records, 250
  // bytes read return 2 and leave the position at 250. The product is 64-bit, so a large count
  // does not overflow.
  return ClampToInt32(ReadBytes(buffer, int64_t{count} * recordSize_) / recordSize_);
}

int32_t FileObj::BlkWrite(const void* buffer, int32_t count) {
  if (recordSize_ <= 0 || count <= 0) return 0;
  return ClampToInt32(WriteBytes(buffer, int64_t{count} * recordSize_) / recordSize_);
}

int64_t FileObj::BytePos() {
  if (positioned_) return pos_;
  off_t pos = Host().lseek(fileHandle_, 0, SEEK_CUR);
  // A handle that cannot seek, such as a pipe, reports position 0.
  return pos < 0 ? 0 : pos;
}

void FileObj::SeekByte(int64_t pos) {
  if (!positioned_) {
    Host().lseek(fileHandle_, static_cast<off_t>(pos), SEEK_SET);
    return;
  }
  // As the system does: a negative position is refused and changes nothing.
  if (pos < 0) return;
  if (pos <= kKeptSeekLimit) {
    pos_ = pos;
    return;
  }
  // The system may refuse so distant a position; then both positions stay where they were.
  const off_t at = Host().lseek(fileHandle_, static_cast<off_t>(pos), SEEK_SET);
  if (at >= 0) pos_ = kernelPos_ = at;
}

void FileObj::Seek(int64_t record) {
  if (record < 0) record = 0;
  int64_t size = std::max(recordSize_, 0);
  // A product too large for 64 bits becomes the largest offset instead of wrapping to a wrong
  // place in the file. SeekByte passes that on to the system to accept or refuse.
  int64_t pos = (size != 0 && record > std::numeric_limits<int64_t>::max() / size)
                    ? std::numeric_limits<int64_t>::max()
                    : record * size;
  SeekByte(pos);
}

int32_t FileObj::FilePos() {
  if (recordSize_ <= 0) return 0;
  return ClampToInt32(BytePos() / recordSize_);
}

int64_t FileObj::ByteSize() {
  if (positioned_) {
    // The handle's position is not the object's, so it need not come back.
    const off_t end = Host().lseek(fileHandle_, 0, SEEK_END);
    // Recording the move makes the next write notice that the handle has left pos_ and seek back.
    if (end >= 0) kernelPos_ = end;
    return end < 0 ? 0 : end;
  }
  int64_t pos = BytePos();
  off_t end = Host().lseek(fileHandle_, 0, SEEK_END);
  // Here the handle's offset is the object's position, so it has to be restored after the trip to
  // the end.
  SeekByte(pos);
  return end < 0 ? 0 : end;
}

int32_t FileObj::FileSize() {
  if (recordSize_ <= 0) return 0;
  return ClampToInt32(ByteSize() / recordSize_);
}

// The comparison is in whole records: with 100-byte records and 250 bytes, the end is reached at
// record 2, although 50 bytes remain.
bool FileObj::Eof() { return FileSize() <= FilePos(); }

bool FileObj::Erase() {
  Close();
  const std::string path = SystemPath(fileName_);
  return !path.empty() && ::unlink(path.c_str()) == 0;
}

void FileObj::AppendLine(std::string_view text) {
  // ByteSize leaves the handle of a regular file at the end, so the write that follows needs no
  // further seek. Text and line end go out in one call.
  SeekByte(ByteSize());
  std::string line(text);
  line += "\r\n";
  WriteText(line);
}

void FileObj::WriteText(std::string_view text) {
  WriteBytes(text.data(), static_cast<int64_t>(text.size()));
}

std::string FileObj::ReadShortLine() {
  // Reads ahead, then seeks back to just behind the line end. In "AB\r\nCD" the LF is at index 3,
  // so the result is "AB" and the next read starts 4 bytes on. Without any line end, everything
  // read is returned and the position stays behind it.
  const int64_t start = BytePos();
  char buf[kShortLineBytes];
  const int64_t got = ReadBytes(buf, sizeof buf);
  std::string_view bytes(buf, static_cast<size_t>(got));
  // A LF in the bytes read ends the line even after a CR; a CR alone counts
  // only when no LF follows within them.
  size_t end = bytes.find('\n');
  if (end == std::string_view::npos) end = bytes.find('\r');
  if (end == std::string_view::npos) return std::string(bytes);
  std::string line(bytes.substr(0, end + 1));
  SeekByte(start + static_cast<int64_t>(end) + 1);
  // The order matters: after CR LF the first step finds nothing, the second takes the LF and the
  // third the CR. A line ended by CR alone loses it in the first step.
  for (char c : {'\r', '\n', '\r'})
    if (!line.empty() && line.back() == c) line.pop_back();
  return line;
}

std::string FileObj::ReadLongLine() {
  const int64_t start = BytePos();
  std::vector<char> buf(kLongLineBuffer);
  const int64_t got = ReadBytes(buf.data(), static_cast<int64_t>(buf.size()) - 1);
  std::string_view bytes(buf.data(), static_cast<size_t>(got));
  // Unlike ReadShortLine, the first CR or LF ends the line, whichever it is. For "AB\r\nCD" the
  // length is 2 and the terminator 2, so the next line starts at offset 4. An empty line and the
  // end of the file both return an empty string; at the end, ReadBytes also sets an error.
  size_t length = bytes.size(), terminator = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\n') {
      length = i;
      terminator = 1;
      break;
    }
    if (bytes[i] == '\r') {
      length = i;
      terminator = (i + 1 < bytes.size() && bytes[i + 1] == '\n') ? 2 : 1;
      break;
    }
  }
  if (got > 0) SeekByte(start + static_cast<int64_t>(length + terminator));
  return std::string(bytes.substr(0, length));
}

std::string FileObj::ReadWhole() {
  // The limit comes from the size of the whole file, but reading starts at the current position.
  // The resize below cuts the text to the bytes that really came.
  const int64_t n = std::min(ByteSize(), kWholeFileLimit);
  std::string text(static_cast<size_t>(n), '\0');
  text.resize(static_cast<size_t>(ReadBytes(text.data(), n)));
  return text;
}

bool FileObj::Close() {
  if (isOpen_) {
    // EINTR is not treated as a failure, because Linux has released the handle by then and a
    // second close could hit another file's. A pending error outlives the close, so IoResult can
    // still fetch it afterwards.
    if (fileHandle_ >= 0 && Host().close(fileHandle_) != 0 && errno != EINTR && lastError_ == 0)
      lastError_ = ErrnoToCode(errno);
    fileHandle_ = -1;
    isOpen_ = false;
    lockHandle_ = -1;
    positioned_ = false;
  }
  return true;
}

int32_t FileObj::IoResult() {
  // Fetching clears the code. Reads and writes never do so themselves, so an unfetched error would
  // hide the later ones.
  int32_t code = lastError_;
  lastError_ = 0;
  return code;
}

void FileObj::FlushBuffers() {
  if (fileHandle_ >= 0) ::fsync(fileHandle_);
}

bool FileObj::Truncate(int64_t records) {
  if (fileHandle_ < 0 || records < 0 || recordSize_ <= 0) return false;
  int rc;
  do {
    // A count beyond the end lengthens the file with zeros. The position is not moved, so after a
    // cut it can lie past the end, and a write there leaves a gap of zeros.
    rc = ::ftruncate(fileHandle_, static_cast<off_t>(records * recordSize_));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 && lastError_ == 0) lastError_ = ErrnoToCode(errno);
  return rc == 0;
}

void FileObj::SetFTime(uint32_t packed) {
  time_t t;
  if (fileHandle_ < 0 || !UnpackLocalTime(packed, t)) return;
  struct timespec times[2] = {};
  times[0].tv_nsec = UTIME_OMIT;  // only the last-write time changes
  times[1].tv_sec = t;
  ::futimens(fileHandle_, times);
}

uint32_t FileObj::GetFTime() {
  struct stat st;
  if (fileHandle_ < 0 || ::fstat(fileHandle_, &st) != 0) return 0;
  return PackLocalTime(st.st_mtime);
}

bool FileObj::Exists() {
  if (isOpen_) return true;
  // The test is a real open in the current open mode, so a file that cannot be opened that way
  // counts as absent. It also sets the record size to 1 and leaves the open's code for IoResult.
  bool opened = Open(1);
  Close();
  return opened;
}

bool FileObj::Rename(std::string_view newName, bool replace) {
  // The old name has to be resolved before Assign replaces it. The object carries the new name
  // from then on, even when the move fails.
  const std::string from = SystemPath(fileName_);
  const std::string to = SystemPath(newName.substr(0, kMaxNameLength));
  Assign(newName);
  if (from.empty() || to.empty()) return false;
  if (replace) return ::rename(from.c_str(), to.c_str()) == 0;
  // The system checks and moves in one step, so no other process can create the target in between.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
    return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the no-replace move: check, then move.
  struct stat st;
  // lstat does not follow links, so even a dangling link counts as a taken name.
  if (::lstat(to.c_str(), &st) == 0) return false;
  return ::rename(from.c_str(), to.c_str()) == 0;
}

void FileObj::SetAttr(uint32_t attributes) {
  const std::string path = SystemPath(fileName_);
  struct stat st;
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return;
  mode_t mode = st.st_mode & 07777;
  // Setting read-only removes write permission for everyone, while clearing it gives it back to
  // the owner alone: 0664 becomes 0444 and then 0644.
  if (attributes & 0x01)
    mode &= static_cast<mode_t>(~(S_IWUSR | S_IWGRP | S_IWOTH));
  else
    mode |= S_IWUSR;
  if (mode != (st.st_mode & 07777)) ::chmod(path.c_str(), mode);
}

// ---------------------------------------------------------------------------
// Reporting layer

int32_t OpenReport(FileObjPtr& object, std::string_view name, int32_t recordSize,
                   int32_t openMode, bool create, bool showError) {
  // The trimmed copy only decides whether there is a name at all; the object gets the name as
  // passed. A blank name leaves no object behind.
  std::string_view trimmed = name;
  while (!trimmed.empty() && IsBlankOrControl(trimmed.front())) trimmed.remove_prefix(1);
  while (!trimmed.empty() && IsBlankOrControl(trimmed.back())) trimmed.remove_suffix(1);
  if (trimmed.empty()) {
    object.reset();
    return 2;
  }
  object = std::make_unique<FileObj>();
  object->Assign(name);
  object->SetOpenMode(openMode);
  int32_t code = 0;
  for (int i = 0; i < kReportAttempts; ++i) {
    object->Open(recordSize);
    code = object->IoResult();
    // Creating empties an existing file, so it is tried only when the code or the lookup says that
    // there is none. A file that exists but is refused keeps its contents.
    if (create && code != 0 && (code == 2 || !FileExist(name))) {
      object->Create(recordSize);
      code = object->IoResult();
    }
    if (code == 0) break;
  }
  // ShowError ends the process, so with showError set a failed open does not return to the caller.
  if (code != 0 && showError) ShowError("Unable to open file.", name, code);
  return code;
}

int32_t ReadReport(FileObj& object, void* buffer, int32_t count) {
  int32_t code = 0;
  for (int i = 0; i < kReportAttempts; ++i) {
    // Less than one whole record counts as nothing read, even where ReadBytes got some bytes and
    // set no error.
    if (object.BlkRead(buffer, count) == 0 && count > 0) object.SetError(kErrReadNothing);
    code = object.IoResult();
    if (code == 0) break;
  }
  return code;
}

int32_t WriteReport(FileObj& object, const void* buffer, int32_t count) {
  int32_t code = 0;
  for (int i = 0; i < kReportAttempts; ++i) {
    object.BlkWrite(buffer, count);
    // Fetching the code in each round clears it, so the result belongs to the last attempt alone.
    code = object.IoResult();
    if (code == 0) break;
  }
  return code;
}

int32_t SeekReport(FileObj& object, int64_t record) {
  int32_t code = 0;
  for (int i = 0; i < kReportAttempts; ++i) {
    object.Seek(record);
    code = object.IoResult();
    if (code == 0) break;
  }
  return code;
}

void CloseReport(FileObjPtr& object) {
  if (!object || object->FileName().empty()) return;
  object->Close();
  object->IoResult();
  object.reset();
}

// ---------------------------------------------------------------------------
// Retrying helpers and range locks

bool OpenRetry(FileObj& object, int32_t recordSize) {
  for (int i = 0; i < RetryAttempts(); ++i) {
    object.Open(recordSize);
    // Only code 5 is worth another try. Each open replaces the previous code, so the last attempt
    // decides.
    if (object.LastError() != 5) break;
  }
  return object.LastError() == 0;
}

bool ReadRetry(FileObj& object, void* buffer, int32_t count, int32_t& recordsRead) {
  // Every attempt reads the same records, so a retry never skips data.
  const int32_t start = object.FilePos();
  recordsRead = 0;
  for (int i = 0; i < RetryAttempts(); ++i) {
    if (i > 0) object.Seek(start);
    recordsRead = object.BlkRead(buffer, count);
    if (object.LastError() != 5) break;
  }
  // Nothing here clears the code, so an error still pending from before the call also gives false.
  // Fetch it with IoResult first.
  return object.LastError() == 0;
}

bool WriteRetry(FileObj& object, const void* buffer, int32_t count) {
  // As in ReadRetry, a repeat goes back to the first record, so a partial write is overwritten and
  // not followed by a second copy. The start is kept in whole records, so the position should lie
  // on a record boundary.
  const int32_t start = object.FilePos();
  for (int i = 0; i < RetryAttempts(); ++i) {
    if (i > 0) object.Seek(start);
    object.BlkWrite(buffer, count);
    if (object.LastError() != 5) break;
  }
  return object.LastError() == 0;
}

int32_t LockRange(FileObj& object, int64_t offset, int64_t length) {
  // A write lock needs a handle opened for writing; the system refuses it on a read-only one.
  return RangeCall(object, F_WRLCK, offset, length);
}

int32_t UnlockRange(FileObj& object, int64_t offset, int64_t length) {
  return RangeCall(object, F_UNLCK, offset, length);
}

void CloseChecked(FileObj& object) {
  object.Close();
  // The code is fetched only to discard it, so the object starts its next use without an error.
  object.IoResult();
}

// ---------------------------------------------------------------------------
// Whole-file helpers

namespace {

// Opens name for reading and writing, creating it when there is no entry.
bool OpenForWriting(FileObj& file, std::string_view name) {
  file.SetOpenMode(kAccessReadWrite | kDenyNone);
  file.Assign(name);
  // Create would empty the file, so an existing entry is opened instead, and a failure to open it
  // is reported.
  if (EntryExists(name)) return OpenRetry(file, 1);
  return file.Create(1);
}

int32_t Finish(FileObj& file) {
  // The code is fetched before the close, which leaves the field clear for an error of the close
  // itself. The earlier of the two is returned.
  int32_t code = file.IoResult();
  file.Close();
  int32_t closeCode = file.IoResult();
  return code != 0 ? code : closeCode;
}

}  // namespace

int32_t ReadFileAt(std::string_view name, void* buffer, int32_t count, int64_t offset) {
  if (!EntryExists(name)) return kErrNoSuchFile;
  FileObj file;
  file.SetOpenMode(kAccessReadWrite | kDenyNone);
  file.Assign(name);
  if (!OpenRetry(file, 1)) return Finish(file);
  file.Seek(offset);
  int32_t got = 0;
  // A short read still gives 0, and the number of bytes is not passed on: asking for 100 bytes
  // where 40 remain fills 40 and reports success. Starting at or past the end gives
  // kErrReadNothing.
  ReadRetry(file, buffer, count, got);
  return Finish(file);
}

int32_t WriteFileAt(std::string_view name, const void* buffer, int32_t count, int64_t offset) {
  FileObj file;
  if (!OpenForWriting(file, name)) return Finish(file);
  file.Seek(offset);
  // With a count of 0 a missing file is still created, empty. An offset past the end leaves a gap
  // that reads as zeros.
  if (count > 0) WriteRetry(file, buffer, count);
  return Finish(file);
}

int32_t ExtendFile(std::string_view name, int64_t size) {
  // Sizes are 32-bit in the board's world.
  size = std::min<int64_t>(size, std::numeric_limits<int32_t>::max());
  FileObj file;
  if (!OpenForWriting(file, name)) return Finish(file);
  // One block of zeros serves every write. Growing from 0 to 20000 writes 8000 twice, stops
  // because 16000 is not below 12000, and adds the last 4000 after the loop. A file that is
  // already long enough is left alone.
  const std::vector<char> zeros(static_cast<size_t>(kZeroBlock), '\0');
  int64_t have = file.FileSize();
  file.Seek(have);
  // A failed write ends the growth: a full disk must not loop for ever.
  while (have < size - kZeroBlock && file.LastError() == 0) {
    file.BlkWrite(zeros.data(), static_cast<int32_t>(kZeroBlock));
    have = file.FileSize();
  }
  if (have < size && file.LastError() == 0)
    file.BlkWrite(zeros.data(), static_cast<int32_t>(size - have));
  return Finish(file);
}

namespace {

// Exclusive creation, then the bytes: the way without unnamed files.
int32_t CreateExclusive(const std::string& path, const void* data, int32_t size) {
  int fd;
  do {
    // O_EXCL refuses a name that exists. In this way of creating it, the file can be seen by
    // others while its bytes are still being written.
    fd = Host().open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return ErrnoToCode(errno);
  const ssize_t n = WriteFully(fd, data, static_cast<size_t>(size));
  const int32_t code = n == size ? 0 : (n < 0 ? ErrnoToCode(errno) : kErrShortWrite);
  Host().close(fd);
  return code;
}

}  // namespace

int32_t PublishNewFile(std::string_view name, const void* data, int32_t size) {
  const std::string path = SystemPath(name);
  if (path.empty() || size < 0) return ErrnoToCode(EINVAL);
  // The unnamed file must be made in the target's own directory, because a link cannot cross file
  // systems. "a.txt" gives ".", "/a.txt" gives "/" and "/b/a.txt" gives "/b".
  const size_t slash = path.rfind('/');
  const std::string directory = slash == std::string::npos ? std::string(".")
                                : slash == 0              ? std::string("/")
                                                          : path.substr(0, slash);
  int fd;
  do {
    // O_EXCL is left out on purpose here: with it the file could not be linked to a name below.
    fd = ::open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return CreateExclusive(path, data, size);
  const ssize_t n = WriteFully(fd, data, static_cast<size_t>(size));
  int32_t code = n == size ? 0 : (n < 0 ? ErrnoToCode(errno) : kErrShortWrite);
  bool noProc = false;
  if (code == 0) {
    char self[40];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    // The name appears only after all bytes are written, so others find the complete file or none.
    // linkat fails on an existing name and never replaces it. The flag makes it follow the /proc
    // link to the open file instead of linking that entry itself.
    if (::linkat(AT_FDCWD, self, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      code = ErrnoToCode(errno);
      noProc = errno == ENOENT;  // no /proc to name the unnamed file by
    }
  }
  ::close(fd);
  return noProc ? CreateExclusive(path, data, size) : code;
}

// The entry of a board path: as written first, which is one stat when it is
// there, then found whatever the case of its names.
static bool StatEntry(std::string_view name, struct stat& st) {
  if (name.find('\0') != std::string_view::npos) return false;
  const std::string written = HostPath(name);
  if (written.empty()) return false;
  if (::stat(written.c_str(), &st) == 0) return true;
  const std::string path = ResolvePath(name);
  return path != written && ::stat(path.c_str(), &st) == 0;
}

int32_t SizeOfFile(std::string_view name) {
  struct stat st;
  if (!StatEntry(name, st)) return -1;
  // Directory entries carry no size of their own.
  if (S_ISDIR(st.st_mode)) return 0;
  return ClampToInt32(st.st_size);
}

bool EntryExists(std::string_view name) {
  struct stat st;
  return StatEntry(name, st);
}

std::string TempFileName(std::string_view directory) {
  static constexpr std::string_view kChars =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::string prefix(directory);
  if (prefix.empty() || !IsPathSeparator(prefix.back())) prefix += '/';
  std::random_device seed;
  std::mt19937_64 rng((uint64_t{seed()} << 32) ^ seed() ^
                      static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::uniform_int_distribution<size_t> pick(0, kChars.size() - 1);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = prefix;
    // Gives eight characters, a dot and three more, such as "aZ3kQ9xB.t0p".
    for (int i = 0; i < 12; ++i) name += (i == 8) ? '.' : kChars[pick(rng)];
    const std::string path = SystemPath(name);
    if (path.empty()) return {};
    int fd;
    do {
      // Creating the file claims the name, so no other process can be given the same one. The
      // empty file stays behind, and the caller has to use or remove it.
      fd = Host().open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
      Host().close(fd);
      return name;
    }
    // A name taken by another file (whatever its case) is tried again; any
    // other failure will not go away.
    if (errno != EEXIST) return {};
  }
  return {};
}

bool MakePath(std::string_view path) {
  std::string full(path);
  if (full.empty() || !IsPathSeparator(full.back())) full += '/';
  if (IsDirectory(SystemPath(full))) return true;
  for (size_t i = 1; i < full.size(); ++i) {
    // "C:/a/b/" skips the separator after the drive, then makes "C:/a" and "C:/a/b". Starting at
    // index 1 passes over a leading separator.
    if (!IsPathSeparator(full[i]) || full[i - 1] == ':') continue;
    const std::string dir = SystemPath(std::string_view(full).substr(0, i));
    if (!dir.empty()) ::mkdir(dir.c_str(), 0777);
  }
  // Results of mkdir are ignored, since parents that already exist make it fail; whether the whole
  // path is there now decides.
  return IsDirectory(SystemPath(full));
}

// ---------------------------------------------------------------------------
// The error report

namespace {
ErrorReportWriter& ReportWriter() {
  static ErrorReportWriter writer = nullptr;
  return writer;
}
}  // namespace

void SetErrorReportWriter(ErrorReportWriter writer) { ReportWriter() = writer; }

void ShowError(std::string_view message, std::string_view fileName, int32_t code) {
  std::string first(message);
  first += " \"";
  first += fileName;
  first += '"';
  LogEntry('!', first);
  LogEntry('!', "Last error: " + IoErrorText(code));
  LogEntry('!', "Terminated " + std::string(kProgramName));

  if (ErrorReportWriter writer = ReportWriter()) {
    std::fflush(nullptr);
    writer(message, fileName, code);
    ::_exit(defExitCode);
  }
  const std::string bullet(1, static_cast<char>(kErrorBullet));
  std::string text = "\r\n";
  text += bullet + " Error #" + std::to_string(code) + " occured while accessing ";
  text += fileName;
  text += "\r\n" + bullet + " ";
  text += message;
  text += "\r\n";
  std::fflush(nullptr);
  ConsoleWrite(text);
  ::_exit(defExitCode);
}

}  // namespace kiv
