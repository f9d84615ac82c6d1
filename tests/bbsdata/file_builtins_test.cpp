// The file, directory and semaphore built-ins through the gate: arguments
// from string slots and cells, results as the scripts see them, the search
// slots of the session and the configuration's directories.
#include "bbsdata/file_builtins.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "bbsdata/config.h"
#include "platform/dirsearch.h"
#include "platform/fileutil.h"
#include "platform/hostfs.h"
#include "bbsdata/session.h"
#include "engine/builtins.h"
#include "engine/gate.h"
#include "engine/machine.h"
#include "engine/module_builder.h"
#include "engine/runner.h"
#include "platform/file_times.h"
#include "testutil.h"

namespace {

using kiv::BuiltinNumber;
using kivtest::LocalTime;
using kivtest::MakeDirectory;
using kivtest::Mtime;
using kivtest::PathExists;
using kivtest::ReadFile;
using kivtest::SetMtime;
using kivtest::TempDir;
using kivtest::WriteFile;

// With a null buffer, realpath allocates the result itself, so it must be freed here. A path that
// cannot be resolved gives an empty string instead of building a std::string from null.
std::string RealPath(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  std::string out = real ? real : "";
  std::free(real);
  return out;
}

// A machine with its tables, a session and the board's files in a
// temporary directory; built-ins run as the machine runs them.
class FileBuiltinsTest : public ::testing::Test {
 protected:
  using Arg = std::variant<int32_t, std::string>;

  // The state is initialised before the built-ins are registered in it. No program is executed in
  // this fixture, so running is set by hand. A failed ASSERT here is fatal for the test, so no
  // test body works on a half-built machine.
  void SetUp() override {
    ASSERT_TRUE(kiv::InitMachine(*s));
    kiv::RegisterBuiltins(*s);
    s->running = true;
  }
  void TearDown() override { kiv::ReleaseMachine(*s, true, true); }

  // Strings go in through slots of their own, everything else as a cell
  // value; the result starts as a copy of the first argument.
  kiv::StackCell Call(std::string_view name, const std::vector<Arg>& in,
                      std::string_view site = "") {
    // Value-initialised, so cells beyond the passed arguments are blank. A call without arguments,
    // such as getcurdir, still has a valid args[0] to copy into the result.
    kiv::BuiltinArgs args{};
    for (size_t k = 0; k < in.size(); ++k) {
      if (const auto* text = std::get_if<std::string>(&in[k])) {
        // Each string argument gets its own slot, so the two names of filecopy or renamefile
        // cannot overwrite each other. The check is an EXPECT because an ASSERT may only be used
        // in a function returning void.
        int32_t slot = 0;
        EXPECT_TRUE(kiv::NewStringSlot(*s, *text, slot));
        args[k].SetInt(slot);
      } else {
        args[k].SetInt(std::get<int32_t>(in[k]));
      }
    }
    // A built-in that sets no result would hand back its first argument, an integer or a slot
    // number. Tests should therefore read the result only of built-ins that produce one.
    kiv::StackCell result = args[0];
    kiv::DispatchBuiltin(BuiltinNumber(name), *s, args, result, session, site);
    return result;
  }
  // The cell of a string result holds a slot number, not text, so it is looked up in the machine's
  // slots. Copying it to a std::string keeps the value independent of later calls that change
  // slots.
  std::string Text(const kiv::StackCell& c) { return std::string(kiv::SlotText(*s, c.Int())); }
  std::string CallStr(std::string_view name, const std::vector<Arg>& in) {
    return Text(Call(name, in));
  }
  int32_t CallInt(std::string_view name, const std::vector<Arg>& in) {
    return Call(name, in).Int();
  }
  bool CallBool(std::string_view name, const std::vector<Arg>& in) { return Call(name, in).Bool(); }

  // Joins the name exactly as spelled, without folding case. Checks made with PathExists therefore
  // test the real host spelling, while the built-ins are given other spellings on purpose.
  std::string Path(const std::string& name) const { return dir / name; }

  std::unique_ptr<kiv::InterpreterState> s = std::make_unique<kiv::InterpreterState>();
  // Passed to each dispatch made by Call, so a search started by findfirst is still open when a
  // later findnext asks for it.
  kiv::ScriptSession session;
  TempDir dir;
};

// ---------------------------------------------------------------------------
// Existence, wildcards and opens

TEST_F(FileBuiltinsTest, ExistenceAndWildcards) {
  WriteFile(Path("Readme.TXT"), "x");
  MakeDirectory(Path("Sub"));
  // A board spelling of the temporary directory: "\" separators.
  std::string board = dir.path() + "\\";
  // A trailing separator changes the question: "SUB" asks for a file and fails on the directory,
  // while "SUB\" asks for the directory and succeeds although it is stored as "Sub".
  struct Case {
    std::string name;
    bool exists;
  } const cases[] = {
      {board + "README.TXT", true},
      {board + "readme.txt", true},
      {board + "*.TXT", true},
      {board + "R?ADME.*", true},
      {board + "*.DAT", false},
      {board + "nothing", false},
      {board + "SUB", false},
      {board + "SUB\\", true},
      {dir.path() + "/Sub/", true},
      {board + "none\\", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(CallBool("fileexist", {c.name}), c.exists) << c.name;

  // These results differ from an ordinary glob: "A*" rejects "ABC", yet "A?" accepts "AB CD". Case
  // and the blanks around a pattern do not count, so " a*.dat " accepts "ABC.DAT". Replacing the
  // matcher with a general one would break this table.
  struct Wild {
    const char* pattern;
    const char* name;
    bool match;
  } const wild[] = {
      {"*.tx", "a.txt", false}, {"*.TXT", "a.txt", true}, {"A*", "ABC", false},
      {"*", "", true},          {"A?", "AB CD", true},    {" a*.dat ", "ABC.DAT", true},
  };
  for (const Wild& w : wild)
    EXPECT_EQ(CallBool("iswildcard", {w.pattern, w.name}), w.match) << w.pattern << " " << w.name;

  EXPECT_EQ(CallStr("getvolumelabel", {"C"}), "[unk]");
}

TEST_F(FileBuiltinsTest, OpenFileReportsWhetherTheOpenSucceeded) {
  WriteFile(Path("data.bin"), "abc");
  MakeDirectory(Path("dir"));
  WriteFile(Path("locked.bin"), "abc");
  ::chmod(Path("locked.bin").c_str(), 0444);
  // A plain read open of a fifo waits until a writer appears, so a missing refusal would hang the
  // test. The ASSERT matters too: without the fifo its case would pass merely because the name is
  // absent.
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0644), 0);
  // Permission bits do not stop the superuser, so the expected result of opening the read-only
  // file for writing depends on who runs the test.
  bool root = ::geteuid() == 0;
  // The mode is checked as a full 32-bit value: 65536 + 0x40 must fail rather than be cut down to
  // the valid 0x40. Mode 0x43 is refused even for a name ending in nul whose directory exists.
  struct Case {
    std::string name;
    int32_t mode;
    bool opened;
  } const cases[] = {
      {Path("DATA.BIN"), 0x40, true},
      {Path("data.bin"), 0x42, true},
      {Path("data.bin"), 0x20, true},
      {Path("missing"), 0x40, false},
      {Path("missing"), 0x42, false},
      {Path("dir"), 0x40, false},
      {Path("data.bin"), 0x43, false},
      {Path("data.bin"), 65536 + 0x40, false},
      {Path("data.bin"), -1, false},
      {Path("locked.bin"), 0x41, root},
      {Path("locked.bin"), 0x40, true},
      // The directory test of the old system.
      {dir.path() + "\\dir\\NUL", 0x40, true},
      {dir.path() + "\\nul", 0x42, true},
      {Path("missing/nul"), 0x40, false},
      {Path("data.bin/nul"), 0x40, false},
      {Path("dir/nul"), 0x43, false},
      {Path("fifo"), 0x40, false},  // refused, never blocks
  };
  for (const Case& c : cases)
    EXPECT_EQ(CallBool("openfile", {c.name, c.mode}), c.opened) << c.name << " " << c.mode;
  // Opening never creates or changes the file.
  EXPECT_FALSE(PathExists(Path("missing")));
  // The successful opens above include one with 0x42, so unchanged contents show that such an open
  // does not truncate.
  EXPECT_EQ(ReadFile(Path("data.bin")), "abc");
}

// ---------------------------------------------------------------------------
// Copies, renames and directories

TEST_F(FileBuiltinsTest, CopiesAndRenames) {
  // More than 65535 bytes, so a copy that moved a single 64K block or counted in 16 bits would
  // come out short.
  WriteFile(Path("source.dat"), std::string(70000, 'q'));
  // The seconds are even, so this time would also survive a format that stores seconds in steps of
  // two.
  std::time_t old = LocalTime(2004, 7, 1, 12, 30, 10);
  SetMtime(Path("source.dat"), old);

  EXPECT_TRUE(CallBool("filecopy", {Path("SOURCE.DAT"), Path("copy.dat")}));
  EXPECT_EQ(ReadFile(Path("copy.dat")), std::string(70000, 'q'));
  EXPECT_EQ(Mtime(Path("copy.dat")), old);  // the copy keeps the source's time
  EXPECT_FALSE(CallBool("filecopy", {Path("missing"), Path("copy2.dat")}));
  // A failed copy must not leave an empty target behind.
  EXPECT_FALSE(PathExists(Path("copy2.dat")));
  EXPECT_FALSE(CallBool("filecopy", {Path("source.dat"), Path("nodir/copy.dat")}));
  // A copy onto itself would empty the file.
  EXPECT_FALSE(CallBool("filecopy", {Path("source.dat"), Path("SOURCE.dat")}));
  EXPECT_EQ(ReadFile(Path("source.dat")).size(), 70000u);

  // The source is found whatever its case, but the new name is created as given, which is why the
  // exact spelling moved.dat is read back below.
  EXPECT_TRUE(CallBool("renamefile", {Path("COPY.DAT"), Path("moved.dat")}));
  EXPECT_FALSE(PathExists(Path("copy.dat")));
  EXPECT_EQ(ReadFile(Path("moved.dat")).size(), 70000u);
  EXPECT_FALSE(CallBool("renamefile", {Path("copy.dat"), Path("again.dat")}));
  // A move never replaces an existing file.
  WriteFile(Path("keep.dat"), "kept");
  // The target differs from keep.dat only in case and still counts as existing. A plain host
  // rename would see a free name here and succeed.
  EXPECT_FALSE(CallBool("renamefile", {Path("moved.dat"), Path("KEEP.DAT")}));
  EXPECT_EQ(ReadFile(Path("keep.dat")), "kept");
  EXPECT_TRUE(PathExists(Path("moved.dat")));

  // uptodatefile: the second is newer, or at most 2 seconds older.
  WriteFile(Path("a"), "");
  WriteFile(Path("b"), "");
  struct Case {
    int secondsOlder;
    bool upToDate;
  } const cases[] = {{-10, true}, {0, true}, {2, true}, {4, false}};
  for (const Case& c : cases) {
    SetMtime(Path("a"), old);
    // Subtracting makes positive values older: -10 puts b ten seconds after a, 2 puts it exactly
    // on the tolerated limit, and 4 puts it beyond.
    SetMtime(Path("b"), old - c.secondsOlder);
    EXPECT_EQ(CallBool("uptodatefile", {Path("a"), Path("b")}), c.upToDate) << c.secondsOlder;
  }
}

TEST_F(FileBuiltinsTest, MakeDirAndTempDirs) {
  Call("makedir", {dir.path() + "\\New"});
  EXPECT_TRUE(PathExists(Path("New")));
  Call("makedir", {dir.path() + "\\New\\"});  // exists already: ignored
  Call("makedir", {Path("none/deeper")});     // parent missing: ignored
  // Only the last component may be created. Had the parent been made on the way, this directory
  // would exist.
  EXPECT_FALSE(PathExists(Path("none")));

  std::string made = CallStr("createtempdir", {dir.path() + "\\New", 7});
  ASSERT_FALSE(made.empty());
  // The given path comes back unchanged, backslash included, and the new name is joined to it with
  // "/".
  std::string prefix = dir.path() + "\\New/";
  // Fatal on mismatch, because the substr below throws when the result is shorter than the prefix.
  ASSERT_EQ(made.substr(0, prefix.size()), prefix);
  std::string name = made.substr(prefix.size());
  ASSERT_EQ(name.size(), 10u) << name;  // HHMMSShh.7
  EXPECT_EQ(name.substr(8), ".7");
  // The first character that is not a digit is the dot at index 8, so the eight before it are all
  // digits.
  EXPECT_EQ(name.find_first_not_of("0123456789"), 8u);
  EXPECT_TRUE(PathExists(Path("New/" + name)));
  EXPECT_EQ(CallStr("createtempdir", {Path("none/deeper"), 1}), "");
}

// ---------------------------------------------------------------------------
// Directory searches through the five slots

TEST_F(FileBuiltinsTest, SearchSlotsOfTheSession) {
  WriteFile(Path("one.txt"), "1");
  WriteFile(Path("two.txt"), "22");
  WriteFile(Path("three.dat"), "333");
  MakeDirectory(Path("sub.txt"));
  std::string txt = dir.path() + "\\*.TXT";

  // Takes the result of findfirst as its starting code, since that call already stands on the
  // first entry: the name is read before moving on. A nonzero start gives an empty list. The names
  // are sorted because the host returns directory entries in no fixed order.
  auto names = [&](int32_t slot, int32_t first) {
    std::vector<std::string> found;
    for (int32_t code = first; code == 0; code = CallInt("findnext", {slot}))
      found.push_back(CallStr("findgetname", {slot}));
    std::sort(found.begin(), found.end());
    return found;
  };
  using Names = std::vector<std::string>;
  EXPECT_EQ(names(1, CallInt("findfirst", {1, txt, 0})), (Names{"one.txt", "two.txt"}));
  // The loop in names has already run into the end. Asking again repeats the same answer, so an
  // exhausted slot differs from a closed one, which reports an invalid handle.
  EXPECT_EQ(CallInt("findnext", {1}), kiv::kErrNoMoreFiles);
  // Directories only when the mask names them.
  EXPECT_EQ(names(2, CallInt("findfirst", {2, txt, 0x10})),
            (Names{"one.txt", "sub.txt", "two.txt"}));
  // The directory exists and merely holds no match, which is reported differently from the missing
  // directory on the next line.
  EXPECT_EQ(CallInt("findfirst", {3, dir.path() + "/*.zip", 0x37}), kiv::kErrNoMoreFiles);
  EXPECT_EQ(CallInt("findfirst", {3, Path("nodir/*.*"), 0x37}), 3);  // path not found

  // Two slots at once keep their own places; a new findfirst starts over.
  ASSERT_EQ(CallInt("findfirst", {4, dir.path() + "/*.*", 0}), 0);
  ASSERT_EQ(CallInt("findfirst", {5, dir.path() + "/*.DAT", 0}), 0);
  // Which file comes first is up to the host, so the name is remembered instead of assumed. After
  // the restart below, the same directory must yield it again, although slot 4 had moved on.
  std::string first = CallStr("findgetname", {4});
  ASSERT_EQ(CallInt("findnext", {4}), 0);
  EXPECT_EQ(CallStr("findgetname", {5}), "three.dat");
  EXPECT_EQ(CallInt("findnext", {5}), kiv::kErrNoMoreFiles);
  ASSERT_EQ(CallInt("findfirst", {4, dir.path() + "/*.*", 0}), 0);
  EXPECT_EQ(CallStr("findgetname", {4}), first);

  // Closed, a slot has no search.
  Call("findclose", {4});
  EXPECT_EQ(CallInt("findnext", {4}), kiv::kErrInvalidHandle);

  // Slots outside 1 to 5 are refused as failed calls.
  for (int32_t slot : {0, 6, -1, INT32_MAX, INT32_MIN}) {
    // The pattern itself has matches, so the error can only come from the slot number. The extreme
    // values guard the conversion to an index: INT32_MIN - 1 would overflow if it were computed
    // before the range check.
    EXPECT_EQ(CallInt("findfirst", {slot, txt, 0}), kiv::kErrInvalidHandle) << slot;
    EXPECT_EQ(CallInt("findnext", {slot}), kiv::kErrInvalidHandle) << slot;
    EXPECT_EQ(CallStr("findgetname", {slot}), "") << slot;
    Call("findclose", {slot});
  }

  // The slots belong to the session: another session has its own.
  ASSERT_EQ(CallInt("findfirst", {1, dir.path() + "/*.DAT", 0}), 0);
  // Call uses the session member, so swapping contents puts a fresh session behind the same calls.
  // Swapping back must bring the open search with it, still standing on three.dat.
  kiv::ScriptSession other;
  std::swap(session, other);
  EXPECT_EQ(CallStr("findgetname", {1}), "");
  EXPECT_EQ(CallInt("findnext", {1}), kiv::kErrInvalidHandle);
  std::swap(session, other);
  EXPECT_EQ(CallStr("findgetname", {1}), "three.dat");
}

// ---------------------------------------------------------------------------
// Semaphores and the node-busy file

class SemaphoreTest : public FileBuiltinsTest {
 protected:
  // Moving the global records out leaves null pointers, so each test starts with no configuration
  // loaded; NodeBusyFile depends on that. The fixture owns the earlier records until TearDown.
  void SetUp() override {
    FileBuiltinsTest::SetUp();
    savedRa = std::move(kiv::Config().ra);
    savedExt = std::move(kiv::Config().ext);
  }
  // Moving the saved records back destroys those the test allocated. The global session is reset
  // as well because NodeBusyFile changes its node number, and the machine of the base fixture is
  // released last.
  void TearDown() override {
    kiv::Config().ra = std::move(savedRa);
    kiv::Config().ext = std::move(savedExt);
    kiv::ResetSession();
    FileBuiltinsTest::TearDown();
  }
  // Must run before a test touches the configuration, because SetUp leaves ra null and the two
  // SetStr calls go through it. It may be called again within a test to switch directories.
  void Configure(const std::string& semaphorePath, const std::string& sysPath) {
    kiv::AllocateConfiguration();
    kiv::Config().ra->SetStr(kiv::ConfigRecord::kSemaphorePath, semaphorePath);
    kiv::Config().ra->SetStr(kiv::ConfigRecord::kSysPath, sysPath);
  }

  std::unique_ptr<kiv::ConfigRecord> savedRa;
  std::unique_ptr<kiv::ConfigExtRecord> savedExt;
};

TEST_F(SemaphoreTest, SemaphoresLiveInTheSemaphoreDirectoryWhenItExists) {
  MakeDirectory(Path("Sema"));
  MakeDirectory(Path("Sys"));
  // The trailing separator is optional: both spellings of SEMA lead to the same directory. A path
  // that is set but does not exist falls back just like an empty one.
  struct Case {
    std::string semaphorePath;
    std::string where;  // the directory the files land in
  } const cases[] = {
      {dir.path() + "\\SEMA\\", "Sema"},
      {dir.path() + "\\SEMA", "Sema"},
      {dir.path() + "\\missing\\", "Sys"},  // does not exist: the system directory
      {"", "Sys"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.semaphorePath);
    Configure(c.semaphorePath, dir.path() + "\\SYS\\");
    // Several cases share a directory, so this also relies on the previous round having removed
    // its file.
    EXPECT_FALSE(CallBool("semaexist", {"mailin.now"}));
    Call("createsema", {"mailin.now"});
    EXPECT_TRUE(PathExists(Path(c.where + "/mailin.now")));
    EXPECT_TRUE(CallBool("semaexist", {"MAILIN.NOW"}));
    EXPECT_TRUE(CallBool("semaexist", {"*.NOW"}));
    // A third spelling of the name: removal, like the lookup above, must find the file without
    // regard to case.
    Call("removesema", {"MailIn.Now"});
    EXPECT_FALSE(PathExists(Path(c.where + "/mailin.now")));
    EXPECT_FALSE(CallBool("semaexist", {"mailin.now"}));
  }
}

TEST_F(SemaphoreTest, NodeBusyFile) {
  MakeDirectory(Path("Sema"));
  MakeDirectory(Path("Sys"));
  // The whole number becomes the extension, giving rabusy.1003 with four digits rather than one
  // cut to three.
  kiv::Session().NodeNumber = 1003;

  // Not loaded: nothing happens.
  EXPECT_FALSE(kiv::ConfigLoaded());
  Call("dorabusy", {0});

  Configure(dir.path() + "\\SEMA\\", dir.path() + "\\SYS\\");
  // Argument 0 creates the file and 1 removes it.
  Call("dorabusy", {0});
  EXPECT_TRUE(PathExists(Path("Sema/rabusy.1003")));
  EXPECT_EQ(ReadFile(Path("Sema/rabusy.1003")), "");
  Call("dorabusy", {1});
  EXPECT_FALSE(PathExists(Path("Sema/rabusy.1003")));

  // Without a semaphore directory the system directory takes the file.
  Configure("", dir.path() + "\\SYS\\");
  Call("dorabusy", {0});
  EXPECT_TRUE(PathExists(Path("Sys/rabusy.1003")));
  Call("dorabusy", {1});
  EXPECT_FALSE(PathExists(Path("Sys/rabusy.1003")));
  // The wildcard also catches a file left under another node number, which the exact names checked
  // above would miss.
  EXPECT_FALSE(kiv::FileExist(Path("Sema/rabusy.*")));
  EXPECT_FALSE(kiv::FileExist(Path("Sys/rabusy.*")));
  EXPECT_FALSE(kiv::FileExist("rabusy.*"));  // nor in the current directory
}

TEST_F(SemaphoreTest, ControlFilesAreFoundLikeDataFiles) {
  MakeDirectory(Path("Sys"));
  // Covers the line forms a reader must handle: blanks around an entry, entries that are patterns,
  // and a last line without a line end.
  WriteFile(Path("Sys/badnames.ctl"), "sysop\r\nguest?\r\n  Hacker  \r\n*.bad");
  Configure("", dir.path() + "/Sys/");
  // Without wildcards a part of an entry is enough, so "hack" finds "Hacker", and "guest?" is
  // ordinary text that does not contain "guest1". With wildcards each entry is a pattern for the
  // whole text: "guest?" accepts GUEST1 but not guest12. Empty text finds nothing, although a bare
  // substring test would find it everywhere.
  struct Case {
    const char* text;
    bool wildcard;
    bool found;
  } const cases[] = {
      {"SYSOP", false, true},    {"hack", false, true},    {"guest1", false, false},
      {"GUEST1", true, true},    {"guest12", true, false}, {"joe.BAD", true, true},
      {"joe.bad", false, false}, {"nobody", true, false},  {"", false, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CallBool("searchctlfile", {"BADNAMES.CTL", c.text, c.wildcard ? 1 : 0}), c.found)
        << c.text;
  EXPECT_FALSE(CallBool("searchctlfile", {"missing.ctl", "sysop", 0}));
}

// ---------------------------------------------------------------------------
// Erasing files and trees

TEST_F(FileBuiltinsTest, EraseFilesAndDirectories) {
  WriteFile(Path("gone.txt"), "x");
  WriteFile(Path("kept.txt"), "x");
  ::chmod(Path("kept.txt").c_str(), 0444);
  EXPECT_TRUE(CallBool("erasefile", {Path("GONE.TXT")}));
  EXPECT_FALSE(PathExists(Path("gone.txt")));
  EXPECT_FALSE(CallBool("erasefile", {Path("gone.txt")}));
  // On POSIX, deleting depends on the permissions of the directory, not of the file. The refusal
  // must therefore come from the built-in's own check, and a bare unlink would remove this file.
  EXPECT_FALSE(CallBool("erasefile", {Path("kept.txt")}));  // read-only stays
  EXPECT_TRUE(PathExists(Path("kept.txt")));

  // erasedir: matching files only; read-only ones and directories stay, so
  // the directory cannot be removed either.
  MakeDirectory(Path("work"));
  // A directory whose name fits the mask, to show that matching alone does not get it erased.
  MakeDirectory(Path("work/inner.tmp"));
  for (const char* n : {"a.tmp", "b.tmp", "c.dat"}) WriteFile(Path("work/") + n, "x");
  WriteFile(Path("work/ro.tmp"), "x");
  ::chmod(Path("work/ro.tmp").c_str(), 0444);
  // One argument carries both the directory and the mask. The 1 asks for the directory to be
  // removed too, which cannot happen while c.dat, ro.tmp and inner.tmp remain in it.
  Call("erasedir", {dir.path() + "\\WORK\\*.TMP", 1});
  EXPECT_FALSE(PathExists(Path("work/a.tmp")));
  EXPECT_FALSE(PathExists(Path("work/b.tmp")));
  EXPECT_TRUE(PathExists(Path("work/c.dat")));
  EXPECT_TRUE(PathExists(Path("work/ro.tmp")));
  EXPECT_TRUE(PathExists(Path("work/inner.tmp")));
  // Emptied, the directory goes when asked.
  MakeDirectory(Path("empty"));
  WriteFile(Path("empty/x.tmp"), "x");
  Call("erasedir", {Path("empty/*.*"), 0});
  EXPECT_TRUE(PathExists(Path("empty")));
  Call("erasedir", {Path("empty/*.*"), 1});
  EXPECT_FALSE(PathExists(Path("empty")));

  // killcompletedir: everything below, read-only files included.
  Call("killcompletedir", {dir.path() + "\\WORK", 0});
  // With 0 the tree is emptied but its top directory stays; with 1, below, the top goes as well.
  EXPECT_TRUE(PathExists(Path("work")));
  EXPECT_FALSE(PathExists(Path("work/ro.tmp")));
  EXPECT_FALSE(PathExists(Path("work/inner.tmp")));
  WriteFile(Path("work/again"), "x");
  // Blanks around the path and a trailing separator must be dropped before the directory is looked
  // up.
  Call("killcompletedir", {" " + dir.path() + "/work/ ", 1});
  EXPECT_FALSE(PathExists(Path("work")));
  EXPECT_TRUE(PathExists(Path("kept.txt")));
  // Roots are never touched; a missing directory is no error.
  Call("killcompletedir", {"\\", 0});
  Call("killcompletedir", {"", 0});
  Call("killcompletedir", {Path("missing"), 1});
  EXPECT_TRUE(PathExists(Path("kept.txt")));
}

// ---------------------------------------------------------------------------
// Sizes and times

TEST_F(FileBuiltinsTest, SizesAndTimes) {
  WriteFile(Path("data.bin"), std::string(1000, 'z'));
  // The size is counted in whole records, rounded down: 1000 / 3 gives 333 and 1000 / 1001 gives
  // 0. Zero and negative record sizes give 0 instead of dividing. 65536 is included because it
  // becomes 0 when cut to 16 bits, which would then be a divisor of zero.
  struct Case {
    std::string name;
    int32_t recordSize;
    int32_t size;
  } const cases[] = {
      {Path("DATA.BIN"), 1, 1000},  {Path("data.bin"), 3, 333}, {Path("data.bin"), 1001, 0},
      {Path("data.bin"), 0, 0},     {Path("data.bin"), -5, 0},  {Path("data.bin"), 65535, 0},
      {Path("data.bin"), 65536, 0}, {Path("missing"), 1, 0},    {dir.path(), 1, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(CallInt("getfilesize", {c.name, c.recordSize}), c.size)
        << c.name << " " << c.recordSize;

  std::time_t when = LocalTime(2003, 11, 9, 14, 25, 36);
  SetMtime(Path("data.bin"), when);
  // The year counts from 1980, so 2003 is stored as 23, and seconds are halved, so 36 becomes 18.
  // Month, day, hour and minute go in unchanged.
  const int32_t packed = (23 << 25) | (11 << 21) | (9 << 16) | (14 << 11) | (25 << 5) | 18;
  EXPECT_EQ(CallInt("getpackedfiletime", {Path("data.bin")}), packed);
  // A missing file gets a fixed time, not zero. In the layout above its upper half, 0x21, is year
  // 0, month 1, day 1, which agrees with the date text expected for a missing file below.
  EXPECT_EQ(CallInt("getpackedfiletime", {Path("missing")}), 0x219800);
  EXPECT_EQ(CallStr("getfiledate", {Path("Data.Bin")}), "11-09-03");
  EXPECT_EQ(CallStr("getfiledate", {Path("missing")}), "01-01-80");

  // Taken before the call as a lower bound. The file still carries its 2003 time, so reaching this
  // bound proves that the time was really set.
  std::time_t before = std::time(nullptr);
  Call("setfiletime", {Path("DATA.BIN")});
  // Packed times hold even seconds.
  EXPECT_GE(Mtime(Path("data.bin")), before - 2);
  EXPECT_EQ(ReadFile(Path("data.bin")).size(), 1000u);
  Call("setfiletime", {Path("missing")});
  EXPECT_FALSE(PathExists(Path("missing")));
}

// ---------------------------------------------------------------------------
// Free disk space and the current directory (environment and working
// directory change: in a child)

TEST_F(FileBuiltinsTest, FreeDiskSpace) {
  MakeDirectory(Path("drive"));
  std::string drive = Path("drive");
  // Environment changes stay in the child. Its findings travel back as printed text and are
  // compared in the parent, where a failed check is reported by the test.
  auto child = kivtest::RunInChild([&] {
    ::setenv("KIVWEB_DRIVE_M", drive.c_str(), 1);
    ::setenv("KIVWEB_DRIVE_Q", (drive + "/missing").c_str(), 1);
    ::unsetenv("KIVWEB_DRIVE_C");
    // getdiskfree takes a char: the call site marks nothing, the cell holds it.
    for (char c : {'m', 'M', 'q', '?', 'c'}) {
      // The amount of free space varies between hosts, so it is reduced to three words. The value
      // 1 has its own word because it is the answer for drive Q, whose mapped directory does not
      // exist.
      int32_t free = CallInt("getdiskfree", {static_cast<int32_t>(c)});
      std::printf("%c:%s ", c, free == 1 ? "one" : free > 1 ? "some" : "none");
    }
  });
  ASSERT_EQ(child.exitStatus, 0) << child.err;
  // An unmapped drive and any other character give the current directory's.
  EXPECT_EQ(child.out, "m:some M:some q:one ?:some c:some ");
}

TEST_F(FileBuiltinsTest, CurrentDirectoryWithItsDrive) {
  MakeDirectory(Path("Bbs"));
  MakeDirectory(Path("Bbs/Web"));
  // The working directory is reported with symbolic links resolved, so the expected text must be
  // built from the resolved path, not from the name the temporary directory was given.
  std::string real = RealPath(dir.path());
  auto child = kivtest::RunInChild([&] {
    // Both cases are cleared because a mapping may use a lower-case letter, as KIVWEB_DRIVE_e does
    // below. Adding 32 turns an ASCII capital into its small letter. A mapping inherited from the
    // caller could otherwise change the output.
    for (char l = 'A'; l <= 'Z'; ++l) {
      ::unsetenv((std::string("KIVWEB_DRIVE_") + l).c_str());
      ::unsetenv((std::string("KIVWEB_DRIVE_") + static_cast<char>(l + 32)).c_str());
    }
    // A failed chdir prints its own marker, so the final comparison fails visibly instead of
    // showing the previous directory.
    auto show = [&](const char* where) {
      if (::chdir(where) != 0) std::printf("[chdir failed]");
      std::printf("[%s]", CallStr("getcurdir", {}).c_str());
    };
    show((real + "/Bbs/Web").c_str());
    ::setenv("KIVWEB_DRIVE_D", real.c_str(), 1);
    show((real + "/Bbs/Web").c_str());
    // At the mapped directory itself the slash is kept, giving "D:/" and not "D:".
    show(real.c_str());
    // The longest mapping wins; a mapping given with a trailing separator
    // names the same directory.
    ::setenv("KIVWEB_DRIVE_e", (real + "/Bbs/").c_str(), 1);
    // Both D and e contain this directory; e is longer and gives "E:/Web". The letter is shown as
    // a capital although the variable uses a small one.
    show((real + "/Bbs/Web").c_str());
    show((real + "/Bbs").c_str());
    // A directory that only starts like a mapping is not inside it.
    ::setenv("KIVWEB_DRIVE_D", (real + "/Bb").c_str(), 1);
    ::unsetenv("KIVWEB_DRIVE_e");
    // The text "/Bbs" begins with "/Bb", so a bare prefix test would wrongly match. The e mapping
    // had to go first, since it would have matched this directory.
    show((real + "/Bbs").c_str());
    // The drive form leads back to the same directory.
    ::setenv("KIVWEB_DRIVE_D", real.c_str(), 1);
    show((real + "/Bbs/Web").c_str());
    std::printf("[%s]", kiv::ResolvePath(kiv::GetCurDir()).c_str());
  });
  ASSERT_EQ(child.exitStatus, 0) << child.err;
  EXPECT_EQ(child.out, "[" + real + "/Bbs/Web][D:/Bbs/Web][D:/][E:/Web][E:/][" + real +
                           "/Bbs][D:/Bbs/Web][" + real + "/Bbs/Web]");
}

// ---------------------------------------------------------------------------
// fb_dumpbinaryfile

TEST_F(FileBuiltinsTest, DumpBinaryFileWritesTheBytesToStandardOutput) {
  std::string bytes;
  // The cast keeps the low eight bits. As 7 is odd, any 256 consecutive steps produce every byte
  // value once, so 700 steps cover them all, zero included.
  for (int i = 0; i < 700; ++i) bytes += static_cast<char>(i * 7);
  // Line ends and byte 0x1A would reveal text-mode output that translates line ends or stops at an
  // end-of-file mark.
  bytes += "\r\n\x1a";
  WriteFile(Path("image.gif"), bytes);
  // The missing file and the directory must add nothing, not even a message, or the output would
  // differ from the bytes of the first call.
  auto child = kivtest::RunInChild([&] {
    Call("fb_dumpbinaryfile", {Path("IMAGE.GIF")});
    Call("fb_dumpbinaryfile", {Path("missing")});
    Call("fb_dumpbinaryfile", {dir.path()});
  });
  ASSERT_EQ(child.exitStatus, 0) << child.err;
  EXPECT_EQ(child.out, bytes);
}

// ---------------------------------------------------------------------------
// Through the machine: a module's calls reach the family and its slots.

TEST(FileBuiltinsInMachine, ModuleCallsFileBuiltins) {
  using kiv::Op;
  TempDir dir;
  WriteFile(dir / "only.txt", "x");
  constexpr int kVar = 7;
  kivtest::ModuleBuilder m;
  m.AddString(10, dir.path() + "\\ONLY.TXT");
  m.AddString(11, dir.path() + "\\*.TXT");
  // One call site per parameter list, with "i" for an integer and "s" for a string. The two calls
  // that take only a slot share sSlot.
  int sOne = m.AddCallSite("s");
  int sFind = m.AddCallSite("isi");
  int sSlot = m.AddCallSite("i");
  // write fileexist(name); n := findfirst(2, pattern, 0); write n;
  // write findgetname(2); write findnext(2)
  m.Emit(Op::LDC, 0, 10);
  m.Emit(Op::BUILTIN, static_cast<int16_t>(BuiltinNumber("fileexist")), sOne);
  m.Emit(Op::WRITE, 0, kiv::kTypeBoolean);
  // The address of the variable goes on the stack before the arguments and stays beneath them, so
  // STORE finds it together with the result of findfirst.
  m.Emit(Op::LDA, 1, kVar);
  m.Emit(Op::LDC, 0, 2);
  m.Emit(Op::LDC, 0, 11);
  m.Emit(Op::LDC, 0, 0);
  m.Emit(Op::BUILTIN, static_cast<int16_t>(BuiltinNumber("findfirst")), sFind);
  m.Emit(Op::STORE);
  m.Emit(Op::LDV, 1, kVar);
  m.Emit(Op::WRITE, 0, kiv::kTypeInteger);
  m.Emit(Op::LDC, 0, 2);
  m.Emit(Op::BUILTIN, static_cast<int16_t>(BuiltinNumber("findgetname")), sSlot);
  m.Emit(Op::WRITES);
  m.Emit(Op::LDC, 0, 2);
  m.Emit(Op::BUILTIN, static_cast<int16_t>(BuiltinNumber("findnext")), sSlot);
  m.Emit(Op::WRITE, 0, kiv::kTypeInteger);
  m.Emit(Op::HALT);
  // The hooks are installed before loadHook is called, since the call goes through the state's own
  // hook pointer.
  auto run = kivtest::RunImage(m.Build(), 1000, [](kiv::InterpreterState& s) {
    kiv::InstallBuiltinHooks(s);
    s.loadHook(s, true);
  });
  EXPECT_TRUE(run.ok) << run.message;
  // In order: fileexist gives TRUE, findfirst gives 0 for success, then comes the name found, and
  // 18 is findnext reporting no more files, as only one file matches.
  EXPECT_EQ(run.output, "TRUE0only.txt18");
}

}  // namespace
