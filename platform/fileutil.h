// File and directory utilities over the host file-system layer: existence,
// the board's wildcard rule, counts, sizes and packed file times, deleting
// files and trees, copies, renames across file systems, control files,
// temporary directories, free disk space and semaphore files. Every name is a
// board path ("\" or "/", drive letters, any case for existing names).
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>

#include "platform/fileobj.h"

namespace kiv {

// Packed date-time of 1 January 1980, 19:00:00: the time of a file that
// cannot be opened.
constexpr uint32_t kNoFileTime = 0x219800;


// A name ending in a separator names a directory (or file); otherwise true
// when a search with mask 2F hex finds a file (wildcards allowed).
bool FileExist(std::string_view name);

// The board's wildcard rule: "*" runs to the next "." (or the name's last
// character), "?" takes any one character, a blank ends the name, case does
// not matter, and "A*" stands for "A*.*".
bool IsWildCard(std::string_view pattern, std::string_view name);

// Files (not directories) in a directory.
int32_t FileCount(std::string_view directory);

// Size in records of recordSize bytes; 0 when the file does not open or the
// record size is 0 or less.
int32_t GetFileSize(std::string_view name, int32_t recordSize);

// The file's packed last-write time, or kNoFileTime.
uint32_t GetPackedFileTime(std::string_view name);
// Sets the last-write time to a packed value; false when the file does not open.
bool SetPackedFileTime(std::string_view name, uint32_t packed);
// Sets the last-write time to now.
void SetFileTime(std::string_view name);
// "MM-DD-YY" of the last-write date; "01-01-80" for a missing file.
std::string Getfiledate(std::string_view name);

// Deletes one file; a read-only file (owner cannot write) is kept.
bool EraseFile(std::string_view name);
// Deletes the files matching pattern (read-only ones stay), then the
// directory itself when removeDirectory is set.
void EraseDir(std::string_view pattern, bool removeDirectory);
// Deletes everything below directory, read-only files included, and the
// directory itself when removeDirectory is set. Refuses "", a lone separator,
// a drive or its root, the host's root and every drive's mapped directory.
void KillCompleteDir(std::string_view directory, bool removeDirectory);

// Copies source to target (1024-byte and 32768-byte blocks); keepTime gives
// the target the source's last-write time. False when either does not open,
// a block is written short, or both names are the same file.
bool CopyFileContents(std::string_view source, std::string_view target, bool keepTime);
bool FileCopy(std::string_view source, std::string_view target, bool keepTime);
// The filecopy built-in keeps the source's date and time.
constexpr bool kFileCopyBuiltinKeepsTime = true;

// The full host path of a board name, against the current directory.
std::string FullPath(std::string_view name);

// Moves oldName to newName: one rename() on the same file system (replacing
// an existing target); across file systems a copy with the time kept, made
// under a temporary name and renamed into place, then the old file deleted,
// refused when the target exists. finalName (when given) receives the full
// path the file has afterwards: the new one when done, else the old one.
bool RenameObjWithDrive(std::string_view oldName, std::string_view newName,
                        std::string* finalName = nullptr);

// The file object form: renames the object's file; the object ends closed
// and assigned the name its file has afterwards. No object: true.
inline bool RenameObjWithDrive(FileObj* object, std::string_view newName) {
  if (!object) return true;
  std::string finalName;
  bool done = RenameObjWithDrive(object->FileName(), newName, &finalName);
  object->Close();
  object->Assign(finalName);
  return done;
}

// True when a line of the control file holds text (trimmed, any case), or,
// with wildcard set, is a pattern that text matches. The caller resolves the
// control file's name.
bool SearchCtlFile(std::string_view controlFile, std::string_view text, bool wildcard);

// Creates base + HHMMSShh + "." + number and returns it without a trailing
// separator; "" when the directory cannot be created (it already exists).
std::string CreateTempDir(std::string_view base, int32_t number);

// True when second is newer than first or within 2 seconds of it (packed
// times). False when second cannot be opened; true when only first cannot.
bool UpToDateFile(std::string_view first, std::string_view second);

// Free bytes of the drive's mapped directory (A to Z, any case), or of the
// current directory for an unmapped drive or another character; capped at
// 2147483647; 1 when the system cannot tell.
int32_t GetDiskFree(char drive);

// Creates the directory forceback(name); a failure is ignored.
void MakeDir(std::string_view name);
// Moves a file; true when the system reports success.
bool RenameFile(std::string_view oldName, std::string_view newName);

// The semaphore directory: semaphorePath when it is set and exists, else
// sysPath.
std::string SemaphoreDirectory(std::string_view semaphorePath, std::string_view sysPath);
bool SemaExist(std::string_view directory, std::string_view name);
bool CreateSema(std::string_view directory, std::string_view name);
void RemoveSema(std::string_view directory, std::string_view name);
// The node-busy file directory + "rabusy." + node number: created (remove
// false) or deleted (remove true).
std::string RaBusyName(std::string_view directory, int32_t nodeNumber);
void DoRaBusy(std::string_view directory, int32_t nodeNumber, bool remove);

// Copies the file's bytes unchanged to the descriptor (standard output by
// default) in blocks of 250 bytes.
void DumpBinaryFile(std::string_view name, int outFd = 1);
// The same blocks handed to write, until it gives false.
void DumpBinaryFile(std::string_view name, const std::function<bool(std::string_view)>& write);

}  // namespace kiv
