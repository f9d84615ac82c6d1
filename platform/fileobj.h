// The file object every file of the program goes through, its reporting
// layer (seven attempts, the error report), the retrying helpers with
// byte-range locks, and the whole-file helpers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kiv {

// Open-mode codes: access plus sharing, as the board spells them.
enum : int32_t {
  kAccessRead = 0x00,
  kAccessWrite = 0x01,
  kAccessReadWrite = 0x02,
  kDenyReadWrite = 0x10,
  kDenyWrite = 0x20,
  kDenyRead = 0x30,
  kDenyNone = 0x40,
};

// Error codes of the file layer besides the system's own.
enum : int32_t {
  kErrReadNothing = 100,
  kErrShortWrite = 101,
  kErrNoSuchFile = 8888,
};

// Attempts of the reporting layer; attempts of the retrying helpers and locks.
constexpr int kReportAttempts = 7;
extern int gRetryAttempts;  // program-wide, initially 20
constexpr int kLockWaitMs = 1000;

class FileObj {
 public:
  FileObj() = default;
  ~FileObj();
  FileObj(const FileObj&) = delete;
  FileObj& operator=(const FileObj&) = delete;

  void Assign(std::string_view name);
  bool Create(int32_t recordSize);
  bool Open(int32_t recordSize);
  bool OpenOrCreate(int32_t recordSize);
  // A new, empty work file in directory that has no name at all, so that
  // it is gone when closed or when the process dies (record size 1).
  bool CreateUnnamed(std::string_view directory);
  int32_t BlkRead(void* buffer, int32_t count);
  int32_t BlkWrite(const void* buffer, int32_t count);
  void Seek(int64_t record);
  int32_t FilePos();
  int32_t FileSize();
  bool Eof();
  bool Erase();
  void AppendLine(std::string_view text);
  void WriteText(std::string_view text);
  std::string ReadShortLine();
  std::string ReadLongLine();
  std::string ReadWhole();
  bool Close();
  int32_t IoResult();
  void SetError(int32_t code) { lastError_ = code; }
  void FlushBuffers();
  // Cuts the file (or lengthens it with zeros) to the given number of records.
  bool Truncate(int64_t records);
  void SetFTime(uint32_t packed);
  uint32_t GetFTime();
  bool Exists();
  // Moves the file; an existing file of the new name is left alone (false)
  // unless replace is set, when it is replaced in one atomic step.
  bool Rename(std::string_view newName, bool replace = false);
  void SetAttr(uint32_t attributes);

  int32_t FileHandle() const { return fileHandle_; }
  int32_t LockHandle() const { return lockHandle_; }
  int32_t OpenMode() const { return openMode_; }
  void SetOpenMode(int32_t mode) { openMode_ = mode; }
  const std::string& FileName() const { return fileName_; }
  int32_t RecordSize() const { return recordSize_; }
  bool IsOpen() const { return isOpen_; }
  int32_t LastError() const { return lastError_; }

 private:
  bool OpenWith(int32_t recordSize, bool create);
  // Byte-level transfers and positions under the record-based operations;
  // the read and write keep the sticky 100 and 101 codes.
  int64_t ReadBytes(void* buffer, int64_t bytes);
  int64_t WriteBytes(const void* buffer, int64_t bytes);
  int64_t BytePos();
  void SeekByte(int64_t pos);
  int64_t ByteSize();

  int32_t fileHandle_ = -1;
  int32_t lockHandle_ = -1;
  // A regular file's position is kept here rather than in the handle: reads
  // are positioned (pread) and a seek costs no system call. kernelPos_ is
  // where the handle itself stands, so a write seeks it only when the two
  // differ. Other files (devices, pipes) use the handle's own position.
  bool positioned_ = false;
  int64_t pos_ = 0;
  int64_t kernelPos_ = 0;
  int32_t openMode_ = kAccessReadWrite | kDenyNone;
  std::string fileName_;
  int32_t recordSize_ = 1;
  bool isOpen_ = false;
  int32_t lastError_ = 0;
};

using FileObjPtr = std::unique_ptr<FileObj>;

// Reporting layer: each returns the final error code, 0 for success.
int32_t OpenReport(FileObjPtr& object, std::string_view name, int32_t recordSize,
                   int32_t openMode, bool create, bool showError);
int32_t ReadReport(FileObj& object, void* buffer, int32_t count);
int32_t WriteReport(FileObj& object, const void* buffer, int32_t count);
int32_t SeekReport(FileObj& object, int64_t record);
void CloseReport(FileObjPtr& object);

// Retrying helpers and exclusive byte-range locks (open-file-description
// locks, so they conflict with other processes' fcntl locks and survive other
// descriptors of the same file being closed).
bool OpenRetry(FileObj& object, int32_t recordSize);
bool ReadRetry(FileObj& object, void* buffer, int32_t count, int32_t& recordsRead);
bool WriteRetry(FileObj& object, const void* buffer, int32_t count);
int32_t LockRange(FileObj& object, int64_t offset, int64_t length);
int32_t UnlockRange(FileObj& object, int64_t offset, int64_t length);
void CloseChecked(FileObj& object);

// Whole-file helpers: 0 or the first error code.
int32_t ReadFileAt(std::string_view name, void* buffer, int32_t count, int64_t offset);
int32_t WriteFileAt(std::string_view name, const void* buffer, int32_t count, int64_t offset);
int32_t ExtendFile(std::string_view name, int64_t size);
int32_t SizeOfFile(std::string_view name);
bool EntryExists(std::string_view name);
// Creates a new, empty file with a random 8.3 name in directory (exclusive
// creation, so two processes never get the same name) and returns its name.
std::string TempFileName(std::string_view directory);
bool MakePath(std::string_view path);
// Makes a file of the given bytes appear under name at once, complete, unless
// an entry of that name exists (then 80, and the existing file is untouched).
// The bytes are written to an unnamed file that is linked into place, so a
// process killed half-way leaves nothing behind.
int32_t PublishNewFile(std::string_view name, const void* data, int32_t size);

// The error report that ends the program: three log lines, two console
// lines, exit status 0.
[[noreturn]] void ShowError(std::string_view message, std::string_view fileName, int32_t code);
// Where the report's console lines go instead (a web response, which must
// name no path); the log lines keep the full name.
using ErrorReportWriter = void (*)(std::string_view message, std::string_view fileName,
                                   int32_t code);
void SetErrorReportWriter(ErrorReportWriter writer);

}  // namespace kiv
