// Work files for the files that are rebuilt and swapped in (useron.bbs,
// usersidx.bbs, lastread.bbs, tag lists, message-base work files), and lock
// files of KivWEB's own.
//
// A work file leaves nothing behind when its process is killed: it is an
// unnamed file (O_TMPFILE) that gets a name only for the moment between
// linking it into the directory and the rename() over the file it replaces.
// Where the file system has no unnamed files, it is named from the start.
// Either name starts with ".kivweb-" and carries the owner's process id;
// every new work file first removes such names in its directory whose owner
// is gone, so a process killed in that moment leaves nothing for long.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kiv {

class WorkFile {
 public:
  // The new content of target (a board path). Ready() is false when no
  // work file could be made beside it; Error() then says why.
  explicit WorkFile(std::string_view target);
  ~WorkFile();  // drops the work unless committed
  WorkFile(const WorkFile&) = delete;
  WorkFile& operator=(const WorkFile&) = delete;

  bool Ready() const { return fd_ >= 0; }
  // Appends bytes; false (and every later Write and Commit false) when not
  // all of them could be written.
  bool Write(const void* data, size_t bytes);
  // Moves the work over target in one rename(), with target's permissions
  // when it exists. False leaves target untouched and the work dropped.
  bool Commit();
  // The board's error number of the first failure, 0 when none.
  int32_t Error() const { return error_; }

 private:
  void Drop();

  std::string target_;  // host path
  std::string named_;   // the work file's name while it has one
  int fd_ = -1;
  int32_t error_ = 0;
};

// Removes the work files in directory (a host path) whose owner is gone, or
// that nobody has written for an hour (their process id may have been given
// to another process meanwhile). Returns how many were removed.
int SweepStrayWorkFiles(const std::string& directory);

// Whether name (without directory) is a work file's name; owner receives
// the process id it carries.
bool IsWorkFileName(std::string_view name, long& owner);

// A lock file of KivWEB's own beside the board's files: created when
// missing, never truncated, replaced or deleted, so a lock on it cannot be
// moved away by a rewrite. The object holds an exclusive lock on its first
// byte (an open-file-description lock) from construction to destruction,
// waiting at most waitMs for another process to give it up. The file's
// content is the caller's (a small table may live in it).
class LockFile {
 public:
  LockFile(std::string_view boardPath, int waitMs);
  ~LockFile();
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

  bool Held() const { return held_; }
  // 33 when another process held the lock for the whole wait, otherwise
  // the error of opening the file; 0 when held.
  int32_t Error() const { return error_; }
  int Fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool held_ = false;
  int32_t error_ = 0;
};

// Creates name (a board path) as an empty file when there is none; a file
// that exists is left as it is, even one another process has just created.
// True when the file exists afterwards.
bool CreateIfMissing(std::string_view name);

// A setting from the environment: the number in variable name, or
// fallback when it is unset, empty or no number.
long EnvNumber(const char* name, long fallback);

}  // namespace kiv
