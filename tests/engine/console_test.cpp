// The kivweb program in console mode, run as a real process.
#include <gtest/gtest.h>

#include "module_builder.h"
#include "testutil.h"

namespace {

using kiv::Op;

// Runs the built kivweb program as a child process inside a temporary directory and compares its
// standard output byte for byte. A test first writes the configuration files and, where needed, a
// module assembled in memory, then passes the directory as the child's working directory so that
// relative names resolve there. The banner comes before a script's own output as well as before
// error texts, so it is the prefix of the expected outputs.
const std::string kBanner =
    "\n\nKIVWEB; CGI interface to KivBBS, Version 0.10.rc1\n"
    "The web gateway of the KivBBS bulletin-board system\n\n\n";

// The length is passed explicitly because a module image may contain zero bytes, at which a plain
// C string would end.
std::string Bytes(const std::vector<std::byte>& image) {
  return std::string(reinterpret_cast<const char*>(image.data()), image.size());
}

// Empty configuration records in dir, where the console looks for them
// when no board directory is named in the environment.
void WriteEmptyConfiguration(const kivtest::TempDir& dir) {
  kivtest::WriteFile(dir / "config.ra", std::string(6331, '\0'));
  kivtest::WriteFile(dir / "config.kiv", std::string(8947, '\0'));
}

TEST(Console, RunsAModuleFromTheCurrentDirectory) {
  kivtest::TempDir dir;
  WriteEmptyConfiguration(dir);
  kivtest::ModuleBuilder m;
  m.AddString(10, "Hello from a module");
  m.Emit(Op::LDC, 0, 10);
  m.Emit(Op::WRITES);
  m.Emit(Op::WRITELN);
  m.Emit(Op::LDC, 0, 42);
  m.Emit(Op::LDC, 0, 5);
  m.Emit(Op::WRITEW, 0, kiv::kTypeInteger);
  m.Emit(Op::HALT);
  kivtest::WriteFile(dir / "greet.kvm", Bytes(m.Build()));
  // Characters outside letters, digits, "-" and "_" are filtered out.
  auto r = kivtest::RunProgram({KIVWEB_BIN_DIR "/kivweb", "../gr.eet"}, {}, "", dir.path());
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, kBanner + "Hello from a module\n   42");
}

TEST(Console, FailedRunsAndMissingNames) {
  kivtest::TempDir dir;
  WriteEmptyConfiguration(dir);
  kivtest::ModuleBuilder m;
  m.Emit(Op::LDC, 0, 1);
  m.Emit(Op::LDC, 0, 0);
  m.Emit(Op::DIVI);
  m.Emit(Op::HALT);
  kivtest::WriteFile(dir / "div.kvm", Bytes(m.Build()));
  auto r = kivtest::RunProgram({KIVWEB_BIN_DIR "/kivweb", "div"}, {}, "", dir.path());
  EXPECT_EQ(r.exitStatus, 0);
  // The number after # is the program's own code, not the machine's status: a division by zero is
  // status 4 inside the machine but #6 here, while #4 stands for the absent module below.
  EXPECT_EQ(r.out, kBanner + "Unable to run div (#6 - Error in interpretor code at [2] because of: Division by zero)\n");
  r = kivtest::RunProgram({KIVWEB_BIN_DIR "/kivweb", "absent"}, {}, "", dir.path());
  EXPECT_EQ(r.out, kBanner + "Unable to run absent (#4 - )\n");
  r = kivtest::RunProgram({KIVWEB_BIN_DIR "/kivweb"}, {}, "", dir.path());
  EXPECT_EQ(r.exitStatus, 255);
  EXPECT_EQ(r.out, kBanner +
                       "Missing scriptname on command line!\n\n"
                       "Usage: KivWEB.EXE <scriptname> [parameters]\n\n"
                       "example: KivWEB.EXE initevent eventid=1&runtime=12&tt=12\n\n");
}

}  // namespace
