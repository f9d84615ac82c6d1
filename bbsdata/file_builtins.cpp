// Built-ins of files, directories and semaphores: thin calls onto the file
// utilities, the directory-search slots and the file object.
#include "bbsdata/file_builtins.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/boardpath.h"
#include "bbsdata/config.h"
#include "platform/dirsearch.h"
#include "platform/fileobj.h"
#include "platform/fileutil.h"
#include "platform/hostfs.h"
#include "bbsdata/session.h"
#include "engine/gate.h"

namespace kiv {

namespace {

constexpr int32_t kMaxWord = 65535;
constexpr const char* kUnknownVolume = "[unk]";

// Range test for the open mode and for the second argument of getfilesize: 0 and 65535 pass, -1
// and 65536 do not.
bool IsWord(int32_t v) { return v >= 0 && v <= kMaxWord; }

// Empty when Config().ra is null, so callers need no test of their own.
std::string ConfigSemaphorePath() { return Config().ra ? Config().ra->SemaphorePath() : ""; }
std::string ConfigSysPath() { return Config().ra ? Config().ra->SysPath() : ""; }

// semaexist, createsema, removesema: the semaphore directory when it is set
// and exists, else the system directory.
std::string SemaphoreDir() { return SemaphoreDirectory(ConfigSemaphorePath(), ConfigSysPath()); }

// Resolves links so that the result can be compared as text with what getcwd reports. A path that
// cannot be resolved gives "", and a trailing "/" is dropped except for the root.
std::string RealDirectory(const std::string& path) {
  std::string out;
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    out = real;
    std::free(real);
  }
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// True when path is dir or lies below it.
bool Below(std::string_view path, std::string_view dir) {
  // The root needs its own test: the rule below would look for a "/" after the one in dir, and
  // "/home" has an "h" there.
  if (dir == "/") return !path.empty() && path.front() == '/';
  // The match has to end at a component: "/srv/bbs2" is not below "/srv/bbs", since a "2" follows
  // instead of "/".
  return path.substr(0, dir.size()) == dir &&
         (path.size() == dir.size() || path[dir.size()] == '/');
}

// The last component is the null device "NUL" (any case).
bool IsNulDevice(std::string_view name) {
  std::string_view dir = boardpath::DirectoryPart(name);
  std::string_view last = name.substr(dir.size());
  // The length is tested first, so the three indexes exist. Setting bit 0x20 folds case: "N" 0x4E
  // becomes "n" 0x6E.
  return last.size() == 3 && (last[0] | 0x20) == 'n' && (last[1] | 0x20) == 'u' &&
         (last[2] | 0x20) == 'l';
}

}  // namespace

DirSearchSlots& SearchSlots(ScriptSession& session) {
  // The session holds the slots through a pointer of a general type and the cast back is not
  // checked, so nothing but a DirSearchSlots may be stored in searchSlots.
  if (!session.searchSlots) session.searchSlots = std::make_shared<DirSearchSlots>();
  return *std::static_pointer_cast<DirSearchSlots>(session.searchSlots);
}

std::string GetCurDir() {
  char buffer[PATH_MAX];
  if (!::getcwd(buffer, sizeof buffer)) return {};
  std::string cwd(buffer);
  char letter = 0;
  std::string drive;
  for (char l = 'A'; l <= 'Z'; ++l) {
    std::string mapped = DriveDirectory(l);
    if (mapped.empty()) continue;
    std::string real = RealDirectory(mapped);
    // The longest mapping wins, and on equal length the earlier letter. With C on "/srv" and D on
    // "/srv/bbs", the directory "/srv/bbs/files" becomes "D:/files".
    if (!real.empty() && real.size() > drive.size() && Below(cwd, real)) {
      letter = l;
      drive = real;
    }
  }
  if (!letter) return cwd;
  // One more character than the drive is skipped, for the "/" between. The minimum covers the
  // drive's own directory, where that would lie past the end and substr would throw; rest is then
  // empty and the result "D:/".
  std::string rest =
      drive == "/" ? cwd.substr(1) : cwd.substr(std::min(cwd.size(), drive.size() + 1));
  return std::string(1, letter) + ":/" + rest;
}

bool OpenFile(std::string_view name, int32_t openMode) {
  if (!IsWord(openMode)) return false;
  // Only regular files are opened: a pipe would block the open.
  struct stat st;
  std::string host = ResolvePath(name);
  bool present = !host.empty() && ::stat(host.c_str(), &st) == 0;
  if (present && !S_ISREG(st.st_mode)) return false;
  if (!present && IsNulDevice(name)) {
    // The old system's directory test: "dir\nul" opens when dir exists.
    if ((openMode & 0x0F) > kAccessReadWrite) return false;
    std::string dir = ResolvePath(boardpath::StripSeparators(boardpath::DirectoryPart(name)));
    // An empty dir is tested as ".", the current directory.
    return ::stat(dir.empty() ? "." : dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  FileObj file;
  file.Assign(name);
  file.SetOpenMode(openMode);
  bool opened = file.Open(1);
  file.Close();
  return opened;
}

bool FileBuiltins(BuiltinCall& c) {
  switch (c.Number()) {
    case BuiltinNumber("filecount"): c.ReturnInt(FileCount(c.Str(0))); return true;
    case BuiltinNumber("getpackedfiletime"):
      c.ReturnInt(static_cast<int32_t>(GetPackedFileTime(c.Str(0))));
      return true;
    case BuiltinNumber("getfilesize"):
      c.ReturnInt(IsWord(c.Int(1)) ? GetFileSize(c.Str(0), c.Int(1)) : 0);
      return true;
    case BuiltinNumber("erasefile"): c.ReturnBool(EraseFile(c.Str(0))); return true;
    case BuiltinNumber("fileexist"): c.ReturnBool(FileExist(c.Str(0))); return true;
    case BuiltinNumber("semaexist"): c.ReturnBool(SemaExist(SemaphoreDir(), c.Str(0))); return true;
    case BuiltinNumber("openfile"): c.ReturnBool(OpenFile(c.Str(0), c.Int(1))); return true;
    case BuiltinNumber("getfiledate"): c.ReturnStr(Getfiledate(c.Str(0))); return true;
    case BuiltinNumber("getvolumelabel"): c.ReturnStr(kUnknownVolume); return true;
    case BuiltinNumber("createtempdir"):
      c.ReturnStr(CreateTempDir(c.Str(0), c.Int(1)));
      return true;
    case BuiltinNumber("makedir"): MakeDir(c.Str(0)); return true;
    case BuiltinNumber("iswildcard"): c.ReturnBool(IsWildCard(c.Str(0), c.Str(1))); return true;
    case BuiltinNumber("renamefile"): c.ReturnBool(RenameFile(c.Str(0), c.Str(1))); return true;
    case BuiltinNumber("filecopy"):
      c.ReturnBool(FileCopy(c.Str(0), c.Str(1), kFileCopyBuiltinKeepsTime));
      return true;
    case BuiltinNumber("searchctlfile"):
      c.ReturnBool(SearchCtlFile(OpeningRaFile(c.Str(0)), c.Str(1), c.Bool(2)));
      return true;
    case BuiltinNumber("uptodatefile"): c.ReturnBool(UpToDateFile(c.Str(0), c.Str(1))); return true;
    case BuiltinNumber("getcurdir"): c.ReturnStr(GetCurDir()); return true;
    case BuiltinNumber("getdiskfree"): c.ReturnInt(GetDiskFree(c.Char(0))); return true;
    case BuiltinNumber("findfirst"):
      c.ReturnInt(SearchSlots(c.Session()).FindFirst(c.Int(0), c.Str(1), c.Int(2)));
      return true;
    case BuiltinNumber("findnext"):
      c.ReturnInt(SearchSlots(c.Session()).FindNext(c.Int(0)));
      return true;
    case BuiltinNumber("findclose"): SearchSlots(c.Session()).FindClose(c.Int(0)); return true;
    case BuiltinNumber("findgetname"):
      c.ReturnStr(SearchSlots(c.Session()).FindGetName(c.Int(0)));
      return true;
    case BuiltinNumber("dorabusy"):
      if (ConfigLoaded()) {
        std::string dir = ConfigSemaphorePath();
        if (dir.empty()) dir = ConfigSysPath();
        DoRaBusy(dir, Session().NodeNumber, c.Bool(0));
      }
      return true;
    case BuiltinNumber("removesema"): RemoveSema(SemaphoreDir(), c.Str(0)); return true;
    case BuiltinNumber("createsema"): CreateSema(SemaphoreDir(), c.Str(0)); return true;
    case BuiltinNumber("killcompletedir"): KillCompleteDir(c.Str(0), c.Bool(1)); return true;
    case BuiltinNumber("erasedir"): EraseDir(c.Str(0), c.Bool(1)); return true;
    case BuiltinNumber("setfiletime"): SetFileTime(c.Str(0)); return true;
    case BuiltinNumber("fb_dumpbinaryfile"): {
      // Through the response, which may be a FastCGI connection.
      const OutputHook& out = c.Session().outputHook;
      if (!out) {
        DumpBinaryFile(c.Str(0), STDOUT_FILENO);
        return true;
      }
      DumpBinaryFile(c.Str(0), [&out](std::string_view block) {
        out(block, false);
        return true;
      });
      return true;
    }
    default: return false;
  }
}

}  // namespace kiv
