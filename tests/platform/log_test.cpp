/*
 * Checks the system log and the report written when the program dies. The log tests fill in the
 * settings behind Log(), write entries, mostly at a fixed time, and compare the file with the
 * exact text. The report tests make a child really fail, through Fail, and then compare its exit
 * status, standard output, fatal.err, bugrep.frm and system.log with one another. Log() is shared
 * by the process, so LogTest resets it around each test, and Fail changes it just inside the
 * child.
 */
#include "platform/log.h"

#include <cfenv>
#include <csignal>
#include <cstdlib>
#include <gtest/gtest.h>
#include <new>
#include <regex>
#include <stdexcept>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "testutil.h"

#if defined(__SANITIZE_ADDRESS__)
// GCC announces the address sanitizer with this macro, Clang through __has_feature. The crash
// tests use the result to alter or skip faults that the sanitizer handles itself.
#define KIVWEB_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KIVWEB_TEST_SANITIZED 1
#endif
#endif
#ifndef KIVWEB_TEST_SANITIZED
// Defined in every build, because the tests also use it as an ordinary value in expressions.
#define KIVWEB_TEST_SANITIZED 0
#endif

namespace {

using kivtest::ReadFile;
using kivtest::SplitLines;

// Thursday, 5 March 2026, 14:07:09.
std::tm FixedTime() {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  // Months count from 0, so 2 is March.
  t.tm_mon = 2;
  t.tm_mday = 5;
  // Set by hand, with Sunday as 0, because nothing here calls mktime to work it out; the day
  // separator prints it as Thu.
  t.tm_wday = 4;
  t.tm_hour = 14;
  t.tm_min = 7;
  t.tm_sec = 9;
  return t;
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kiv::LogSettings& s = kiv::Log();
    // Back to the defaults first, so that a test sets just what it is about. configured has to be
    // true, or entries are dropped.
    s = kiv::LogSettings{};
    s.configured = true;
    s.fileName = dir / "system.log";
    s.nodeNumber = 3;
  }
  void TearDown() override { kiv::Log() = kiv::LogSettings{}; }
  std::string LogText() { return ReadFile(dir / "system.log"); }

  kivtest::TempDir dir;
};

// Style 0 prints the date and the node number, padded to two digits: 3 becomes KI03 and 1000 stays
// KI1000. Styles 1 and 2 print the time alone. The file is removed before each case because the
// creation line is written when the log is new.
TEST_F(LogTest, WritesBothLayoutsWithTheCreationLine) {
  struct Case {
    uint8_t style;
    int32_t node;
    const char* created;
    const char* entry;
  } cases[] = {
      {0, 3, "> 05-Mar 14:07:09 KI03 KivBBS/OS2 v0.10.rc1 system log created.",
       "! 05-Mar 14:07:09 KI03 text"},
      {0, 1000, "> 05-Mar 14:07:09 KI1000 KivBBS/OS2 v0.10.rc1 system log created.",
       "! 05-Mar 14:07:09 KI1000 text"},
      {1, 3, "> 14:07:09  KivBBS/OS2 v0.10.rc1 system log created.", "! 14:07:09  text"},
      {2, 7, "> 14:07:09  KivBBS/OS2 v0.10.rc1 system log created.", "! 14:07:09  text"},
  };
  for (const Case& c : cases) {
    ::unlink((dir / "system.log").c_str());
    kiv::Log().logStyle = c.style;
    kiv::Log().nodeNumber = c.node;
    // The creation line carries '>' although the entry that causes it is marked '!'.
    kiv::LogEntryAt('!', "text", FixedTime());
    kiv::LogEntryAt('>', "more", FixedTime());
    std::string more = std::string(c.entry);
    more[0] = '>';
    // Turns the expected "text" entry into the one for "more" by replacing its last four
    // characters; the mark was changed just above.
    more.replace(more.size() - 4, 4, "more");
    EXPECT_EQ(LogText(), std::string(c.created) + "\r\n" + c.entry + "\r\n" + more + "\r\n")
        << "style " << int(c.style) << " node " << c.node;
  }
}

TEST_F(LogTest, EmptyTextWritesAnEmptyLineAndInTimeOnlyStyleTheDaySeparator) {
  // With a file already there, no creation line gets in the way.
  kivtest::WriteFile(dir / "system.log", "old\r\n");
  kiv::LogEntryAt('>', "", FixedTime());
  EXPECT_EQ(LogText(), "old\r\n\r\n");

  kiv::Log().logStyle = 1;
  kiv::LogEntryAt('>', "", FixedTime());
  // The time-only style shows no date in its entries, so after the blank line it adds a separator
  // with the weekday, the date and the node number.
  EXPECT_EQ(LogText(), "old\r\n\r\n\r\n----------  Thu 05 Mar 26, KivBBS/OS2 v0.10.rc1 line #3\r\n");
}

// These entries use the real clock, so just the shape of the lines can be checked. The three lines
// are the creation line and one entry in each style.
TEST_F(LogTest, ClockEntriesHaveTheLayoutOfTheStyle) {
  kiv::LogEntry('!', "dated");
  kiv::Log().logStyle = 1;
  kiv::LogEntry('x', "timed");
  std::vector<std::string> lines = SplitLines(LogText());
  ASSERT_EQ(lines.size(), 3u);
  const std::string months = "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)";
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("> [0-3][0-9]-" + months +
                                                    " [0-2][0-9]:[0-5][0-9]:[0-6][0-9] KI03 "
                                                    "KivBBS/OS2 v0.10.rc1 system log created.")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(
      lines[1], std::regex("! [0-3][0-9]-" + months + " [0-2][0-9]:[0-5][0-9]:[0-6][0-9] KI03 dated")))
      << lines[1];
  EXPECT_TRUE(std::regex_match(lines[2], std::regex("x [0-2][0-9]:[0-5][0-9]:[0-6][0-9]  timed")))
      << lines[2];
  EXPECT_NE(LogText().find("timed\r\n"), std::string::npos);
}

// The name is resolved without regard to case, so no second file appears, and since the log exists
// no creation line is written.
TEST_F(LogTest, AppendsToTheExistingFileWhateverTheCaseOfItsName) {
  kivtest::WriteFile(dir / "system.log", "board line\r\n");
  kiv::Log().fileName = dir / "SYSTEM.LOG";
  kiv::LogEntryAt('>', "ours", FixedTime());
  EXPECT_EQ(LogText(), "board line\r\n> 05-Mar 14:07:09 KI03 ours\r\n");
  EXPECT_FALSE(kivtest::PathExists(dir / "SYSTEM.LOG"));
}

TEST_F(LogTest, LineBreaksInTheTextCannotForgeEntries) {
  kivtest::WriteFile(dir / "system.log", "");
  kiv::LogEntryAt('>', "a\r\n! forged\nb", FixedTime());
  // Each CR or LF becomes one blank: the CR LF pair leaves two before the "!", the lone LF leaves
  // one. The text stays on one line.
  EXPECT_EQ(LogText(), "> 05-Mar 14:07:09 KI03 a  ! forged b\r\n");
}

TEST_F(LogTest, EntriesAreDroppedUntilConfiguredOrWhenTheFileCannotBeMade) {
  kiv::Log().configured = false;
  kiv::LogEntry('!', "early");
  kiv::LogEntryAt('!', "early", FixedTime());
  EXPECT_FALSE(kivtest::PathExists(dir / "system.log"));

  kiv::Log().configured = true;
  // The directory is not created for the log, and the entry is lost without an error to the
  // caller.
  kiv::Log().fileName = dir / "missing/system.log";
  kiv::LogEntry('!', "lost");
  EXPECT_FALSE(kivtest::PathExists(dir / "missing"));
}

// No log exists at the start, so the four writers also race to create it. There must be 4 * 300
// entries and exactly one creation line, 1201 lines in all, with the creation line first.
TEST_F(LogTest, ConcurrentWritersInterleaveWholeLines) {
  constexpr int kWriters = 4, kLines = 300;
  std::vector<pid_t> pids;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = ::fork();
    // The child leaves through _exit, so it does not unwind and remove the shared temporary
    // directory while the others still write.
    if (pid == 0) {
      // Each writer has its own letter, 'a' to 'd', so a line mixed from two writers fails the
      // comparison at the end.
      std::string text = "writer " + std::to_string(w) + " " + std::string(200, 'a' + w);
      for (int i = 0; i < kLines; ++i) kiv::LogEntryAt('>', text, FixedTime());
      ::_exit(0);
    }
    pids.push_back(pid);
  }
  // All writers must have finished before the file is read.
  for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
  std::vector<std::string> lines = SplitLines(LogText());
  ASSERT_EQ(lines.size(), 1u + kWriters * kLines);
  int created = 0;
  for (const std::string& line : lines) {
    if (line.find("system log created.") != std::string::npos) {
      ++created;
      continue;
    }
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, std::regex("> 05-Mar 14:07:09 KI03 writer ([0-3]) ([a-d]+)")))
        << line;
    EXPECT_EQ(m[2].str(), std::string(200, 'a' + std::stoi(m[1].str())));
  }
  EXPECT_EQ(created, 1);
  EXPECT_EQ(lines[0].substr(0, 2), "> ");
  EXPECT_NE(lines[0].find("created"), std::string::npos);
}

// Numbers without a text, including 0, negative ones and gaps such as 7, are reported by their
// value.
TEST(IoErrorText, GivesTheTableTextOrTheCode) {
  const std::pair<int32_t, const char*> cases[] = {
      {1, "Invalid function number"},     {2, "File not found"},
      {18, "No More Files"},              {106, "Invalid numeric format"},
      {150, "Disk is write-protected"},   {155, "Bad drive request structure length"},
      {162, "Hardware failure"},          {200, "Division by zero"},
      {201, "Range check error"},         {210, "Object not initialized"},
      {216, "General Protection fault"},  {7, "Unknown error, code 7"},
      {0, "Unknown error, code 0"},       {217, "Unknown error, code 217"},
      {-3, "Unknown error, code -3"},     {10061, "Unknown error, code 10061"},
  };
  for (auto [code, text] : cases) EXPECT_EQ(kiv::IoErrorText(code), text) << code;
}

TEST(MaintainerContact, IsASettingWithADefault) {
  kivtest::ChildResult r = kivtest::RunInChild([] {
    ::unsetenv("KIVWEB_MAINTAINER");
    // Taken before the variable is set; the second call then has to show the new value, so the
    // setting must not be cached.
    std::string a = kiv::MaintainerContact();
    ::setenv("KIVWEB_MAINTAINER", "Jan Sysop <jan@example.org>", 1);
    std::printf("%s|%s", a.c_str(), kiv::MaintainerContact().c_str());
  });
  EXPECT_EQ(r.out, "the KivWEB maintainer <kivweb@localhost>|Jan Sysop <jan@example.org>");
}

// One earlier title is kept: after "one" and "two" the restore gives "one", and a second restore
// changes nothing.
TEST(WindowTitle, ExitHandlerWritesBackThePreviousTitleAndForgetsIt) {
  EXPECT_EQ(kiv::WindowTitle(), "");
  kiv::SetWindowTitle("one");
  kiv::SetWindowTitle("two");
  EXPECT_EQ(kiv::WindowTitle(), "two");
  kiv::RestoreWindowTitle();
  EXPECT_EQ(kiv::WindowTitle(), "one");
  kiv::RestoreWindowTitle();  // forgotten: nothing more to write back
  EXPECT_EQ(kiv::WindowTitle(), "one");

  // At a normal exit the installed handler runs before handlers installed
  // earlier.
  kivtest::ChildResult r = kivtest::RunInChild([] {
    // Exit handlers run in reverse order of installation, so this one, installed first, prints
    // what the report's handler has already put back. The title "one" is carried over from the
    // parent.
    std::atexit([] { std::printf("at exit: %s", kiv::WindowTitle().c_str()); });
    kiv::InstallFatalReport();
    kiv::SetWindowTitle("busy");
    std::exit(0);
  });
  EXPECT_EQ(r.out, "at exit: one");
  EXPECT_EQ(r.exitStatus, 0);
}

// --- Fatal-error report ------------------------------------------------------

volatile int gZero = 0;
// Volatile, so the compiler has to allow for the recursion ending and cannot treat it as endless.
volatile bool gStop = false;
// The pointer itself is volatile, which keeps the compiler from seeing that the store goes to
// null.
int* volatile gNull = nullptr;

// The volatile frame takes at least 512 bytes a level and is read after the inner call, so the
// recursion cannot become a loop. A stack of 8 MiB is used up within 16384 levels.
int Recurse(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (gStop) return 0;
  return Recurse(depth + 1) + frame[0];
}

void (*volatile gThrower)() = nullptr;
// An exception that leaves a noexcept function ends in std::terminate, so no handler further up
// can catch it before the report sees it.
void CallNoexcept() noexcept { gThrower(); }

struct Crash {
  const char* name;
  void (*body)();
  // Both the number in the report and the exit status of the child, so it has to fit into 8 bits.
  int32_t code;
  const char* text;
  // False for a fault that is skipped when the sanitizer is built in.
  bool underSanitizers;
};

// Some pairs arrive as the same signal and must still be told apart: the null write is 216 but the
// stack overflow 202, and the integer division is 200 but the float fault 207. Exceptions are
// sorted by type: bad_alloc is 203, the out_of_range thrown by at() is 201, and others are 217.
const Crash kCrashes[] = {
    // The sanitizers check a store through a null pointer themselves; a
    // store into the null page is the same fault to the handler.
    {"null write",
     [] { *(gNull + (KIVWEB_TEST_SANITIZED ? 4 : 0)) = 1; }, 216, "General Protection fault",
     true},
    {"integer division", [] { gZero = 10 / gZero; }, 200, "Division by zero", false},
    {"range check", [] { kiv::RunError(201); }, 201, "Range check error", true},
    {"abort", [] { std::abort(); }, 204, "Invalid pointer operation", true},
    {"stack overflow", [] { gZero = Recurse(0); }, 202, "Stack overflow error", true},
    {"float fault",
     [] {
       volatile double z = 0;
       // Floating-point faults are masked by default, so 0 / 0 would quietly give a NaN. Exit
       // status 99 tells the test that the trap could not be enabled.
       if (::feenableexcept(FE_INVALID) == -1) std::_Exit(99);
       z = z / z;
     },
     207, "Invalid floating point operation", true},
    {"out of memory",
     [] {
       gThrower = [] { throw std::bad_alloc(); };
       CallNoexcept();
     },
     203, "Heap overflow error", true},
    {"vector index",
     [] {
       gThrower = [] { (void)std::vector<int>{}.at(3); };
       CallNoexcept();
     },
     201, "Range check error", true},
    {"other exception",
     [] {
       gThrower = [] { throw std::runtime_error("boom"); };
       CallNoexcept();
     },
     217, "Unknown error, code 217", true},
};

// Runs body in a child whose current directory is dir, with the log
// configured there and the report installed (twice, which must be harmless).
kivtest::ChildResult Fail(const kivtest::TempDir& dir, void (*body)(), bool configured = true,
                          uint8_t style = 0) {
  return kivtest::RunInChild([&] {
    // fatal.err and bugrep.frm are written to the current directory, so each child needs its own.
    if (::chdir(dir.path().c_str()) != 0) std::_Exit(98);
    ::unsetenv("KIVWEB_MAINTAINER");
    kiv::LogSettings& s = kiv::Log();
    s = kiv::LogSettings{};
    s.configured = configured;
    s.fileName = dir / "system.log";
    s.logStyle = style;
    s.nodeNumber = 3;
    s.systemName = "Kiv Demo BBS";
    s.sysopName = "Jan Sysop";
    s.location = "Brno";
    s.sysPath = "/srv/bbs/";
    s.multiLine = true;
    kiv::InstallFatalReport();
    kiv::InstallFatalReport();
    body();
  });
}

// The report uses the real clock, so just the shape is checked: month, day and year, then the
// time.
const std::string kHalted = "[0-1][0-9]-[0-3][0-9]-20[0-9][0-9] on [0-2][0-9]:[0-5][0-9]:[0-6][0-9]";

TEST(FatalReport, ReportsEachKindOfFaultWithItsNumber) {
  for (const Crash& c : kCrashes) {
    SCOPED_TRACE(c.name);
    if (KIVWEB_TEST_SANITIZED && !c.underSanitizers) continue;
    if (std::string(c.name) == "stack overflow") {
      rlimit lim{};
      // With no stack limit the recursion would not reach an end in reasonable time, so the case
      // is skipped.
      if (::getrlimit(RLIMIT_STACK, &lim) == 0 && lim.rlim_cur == RLIM_INFINITY) continue;
    }
    kivtest::TempDir dir;
    kivtest::ChildResult r = Fail(dir, c.body);
#if !defined(__x86_64__)
    if (r.exitStatus == 99) continue;  // no float traps on this machine
#endif
    EXPECT_EQ(r.exitStatus, c.code) << r.err;
    EXPECT_EQ(r.signal, 0);
    const std::string number = std::to_string(c.code);
    const std::string runtime = "Runtime error \\[" + number + "\\] at \\[[0-9A-F]{8,}\\]\\.";

    std::vector<std::string> out = SplitLines(r.out);
    ASSERT_EQ(out.size(), 5u) << r.out;
    EXPECT_EQ(out[0], "\a");
    EXPECT_EQ(out[1], "\xFE A fatal error occured in this program:");
    EXPECT_TRUE(std::regex_match(out[2], std::regex("\xFE This program halted at " + kHalted)))
        << out[2];
    EXPECT_TRUE(std::regex_match(out[3], std::regex("\xFE " + runtime))) << out[3];
    EXPECT_EQ(out[4], std::string("\xFE ") + c.text);
    EXPECT_NE(r.out.find("\r\n"), std::string::npos);

    std::string fatal = ReadFile(dir / "fatal.err");
    std::vector<std::string> lines = SplitLines(fatal);
    ASSERT_EQ(lines.size(), 7u) << fatal;
    EXPECT_EQ(lines[0], "A fatal error occurred in this program");
    EXPECT_TRUE(std::regex_match(lines[1], std::regex("Program halted at " + kHalted))) << lines[1];
    // Skips the \xFE mark and the blank that standard output puts before each line; the rest must
    // be identical, address included.
    EXPECT_EQ(lines[2], out[3].substr(2));
    EXPECT_EQ(lines[3], c.text);
    EXPECT_EQ(lines[4],
              "Please fill in and send form \"bugrep.frm\" to the KivWEB maintainer "
              "<kivweb@localhost>.");
    EXPECT_EQ(lines[5], "");
    EXPECT_EQ(lines[6], "");
    // Three line ends: that of the last text line and those of the two empty ones.
    EXPECT_EQ(fatal.substr(fatal.size() - 6), "\r\n\r\n\r\n");

    // The same lines in the system log, marked as errors.
    std::vector<std::string> log = SplitLines(ReadFile(dir / "system.log"));
    // The creation line and the seven lines of fatal.err.
    ASSERT_EQ(log.size(), 8u);
    for (size_t i = 0; i < 5; ++i) {
      EXPECT_EQ(log[i + 1].substr(0, 2), "! ");
      // The prefix "! 05-Mar 14:07:09 KI03 " is 2 + 7 + 9 + 5 = 23 characters long.
      EXPECT_EQ(log[i + 1].substr(23), lines[i]);
    }
    EXPECT_EQ(log[6], "");
    EXPECT_EQ(log[7], "");

    std::vector<std::string> form = SplitLines(ReadFile(dir / "bugrep.frm"));
    ASSERT_GE(form.size(), 8u);
    EXPECT_EQ(form[7], "Error....................................: " + number + " / " + c.text);
  }
}

TEST(FatalReport, WritesTheBugReportForm) {
  struct Case {
    bool configured;
    std::vector<std::string> config;
  } cases[] = {
      {true,
       {"System name..............................: Kiv Demo BBS",
        "System operator..........................: Jan Sysop",
        "Location.................................: Brno",
        "System path..............................: /srv/bbs/",
        "Multiline system.........................: TRUE"}},
      {false, {"Configuration not loaded.................: <nil>"}},
  };
  for (const Case& c : cases) {
    kivtest::TempDir dir;
    // Longer than any form expected here, so leftovers would show if the old file were not
    // replaced.
    kivtest::WriteFile(dir / "bugrep.frm", std::string(5000, 'x'));
    kivtest::ChildResult r = Fail(dir, [] { kiv::RunError(201); }, c.configured);
    ASSERT_EQ(r.exitStatus, 201);
    std::string text = ReadFile(dir / "bugrep.frm");
    std::vector<std::string> form = SplitLines(text);
    std::vector<std::string> expect = {
        "",
        std::string(80, '-'),
        " KIVBBS ERROR REPORT LOG ",
        std::string(80, '-'),
        "",
        "The program is part of...................: KivBBS/OS2 0.10.rc1",
        "Program name.............................: " + std::string(KIVWEB_TEST_HELPER),
        "Error....................................: 201 / Range check error",
    };
    // Eight fixed lines, the time and defExitCode, the configuration lines, then four for the open
    // files: 19 lines when configured, 15 when not.
    ASSERT_EQ(form.size(), expect.size() + 2 + c.config.size() + 4) << text;
    for (size_t i = 0; i < expect.size(); ++i) EXPECT_EQ(form[i], expect[i]) << i;
    EXPECT_TRUE(std::regex_match(
        form[8], std::regex("Time and Date............................: "
                            "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] / [0-1][0-9]-[0-3][0-9]-20[0-9][0-9]")))
        << form[8];
    EXPECT_EQ(form[9], "defExitCode..............................: 0");
    for (size_t i = 0; i < c.config.size(); ++i) EXPECT_EQ(form[10 + i], c.config[i]);
    size_t tail = 10 + c.config.size();
    EXPECT_EQ(form[tail], "");
    EXPECT_EQ(form[tail + 1], "");
    // The heading has 14 characters, so 66 dashes fill the line to 80.
    EXPECT_EQ(form[tail + 2], "-- Open files " + std::string(66, '-'));
    EXPECT_EQ(form[tail + 3], "");
    EXPECT_EQ(text.substr(text.size() - 4), "\r\n\r\n");
    // Not configured: nothing may reach the system log.
    EXPECT_EQ(kivtest::PathExists(dir / "system.log"), c.configured);
  }
}

TEST(FatalReport, FatalErrGrowsAndTheFormHoldsTheLastReport) {
  kivtest::TempDir dir;
  EXPECT_EQ(Fail(dir, [] { kiv::RunError(201); }, true, 1).exitStatus, 201);
  EXPECT_EQ(Fail(dir, [] { kiv::RunError(215); }, true, 1).exitStatus, 215);
  std::vector<std::string> fatal = SplitLines(ReadFile(dir / "fatal.err"));
  // Seven lines for each report. The text is the fourth line of a report, hence index 3 and, for
  // the second, 3 + 7 = 10.
  ASSERT_EQ(fatal.size(), 14u);
  EXPECT_EQ(fatal[3], "Range check error");
  EXPECT_EQ(fatal[10], "Arithmetic overflow error");
  std::vector<std::string> form = SplitLines(ReadFile(dir / "bugrep.frm"));
  ASSERT_GE(form.size(), 8u);
  EXPECT_EQ(form[7], "Error....................................: 215 / Arithmetic overflow error");
  // Time-only log: every empty report line is followed by a day separator.
  std::string log = ReadFile(dir / "system.log");
  // Each report ends in two empty lines, so two reports give four separators. The pattern stops
  // before the line end, because the next separator needs that line end for its own match.
  std::regex separator("\r\n\r\n----------  (Sun|Mon|Tue|Wed|Thu|Fri|Sat) [0-3][0-9] "
                       "[A-Z][a-z][a-z] [0-9][0-9], KivBBS/OS2 v0.10.rc1 line #3");
  EXPECT_EQ(std::distance(std::sregex_iterator(log.begin(), log.end(), separator),
                          std::sregex_iterator()),
            4);
}

TEST(FatalReport, ReportsWithoutWritableFiles) {
  kivtest::TempDir dir;
  // fatal.err and bugrep.frm as directories cannot be written.
  ::mkdir((dir / "fatal.err").c_str(), 0755);
  ::mkdir((dir / "bugrep.frm").c_str(), 0755);
  kivtest::ChildResult r = Fail(dir, [] { kiv::RunError(204); });
  // The exit status and the five output lines do not depend on whether the files can be written.
  EXPECT_EQ(r.exitStatus, 204);
  EXPECT_EQ(SplitLines(r.out).size(), 5u);
  EXPECT_EQ(SplitLines(r.out).back(), "\xFE Invalid pointer operation");
  // The lines that could not reach fatal.err are not in the system log either.
  EXPECT_FALSE(kivtest::PathExists(dir / "system.log"));
}

}  // namespace

namespace {

// The read end is closed and descriptor 1 is the sole write end left, so the first output raises
// SIGPIPE. The report has to survive that: the child must exit with 201, not die by the signal,
// and both files must be there.
TEST(FatalReport, WritesItsFilesWhenStandardOutputIsGone) {
  kivtest::TempDir dir;
  kivtest::ChildResult r = Fail(dir, [] {
    int p[2];
    if (::pipe(p) != 0) std::_Exit(97);
    ::dup2(p[1], 1);  // a reader that went away: writes raise SIGPIPE
    ::close(p[0]);
    ::close(p[1]);
    kiv::RunError(201);
  });
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exitStatus, 201);
  EXPECT_EQ(SplitLines(ReadFile(dir / "fatal.err")).size(), 7u);
  EXPECT_TRUE(kivtest::PathExists(dir / "bugrep.frm"));
}

}  // namespace
