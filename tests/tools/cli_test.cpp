// kvasm and kvdis as programs: files and pipes, exit codes, diagnostics,
// and kvdis on bytes that are not a module.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

using kivtest::ChildResult;
using kivtest::ReadFile;
using kivtest::RunProgram;
using kivtest::TempDir;
using kivtest::WriteFile;

const std::string kKvasm = KIVWEB_BIN_DIR "/kvasm";
const std::string kKvdis = KIVWEB_BIN_DIR "/kvdis";

// In a raw string \xFE is four plain characters, so kvasm itself has to decode the escape.
// Together with the UTF-8 text it tests that string bytes survive the round trip.
const char* const kModule = R"KV(; a small module with a bit of everything
.title "cli"
.main main
.idents
[1] prog: "PROG" kind=proc addr=start
.blocks
main: last=prog
[2] vars=8
.reals
1.25
.strings
msg: "Grüße \xFE"
.callsites
[1] "echo"
.maps
[1]
.code
start:  LDC msg
        WRITES
loop:   LDC 0
        JMPF loop
        HALT
)KV";

TEST(Tools, AssembleDisassembleAssembleThroughFilesAndPipes) {
  TempDir dir;
  WriteFile(dir / "m.kvmtext", kModule);
  // Without -o the module goes next to its text.
  ChildResult as = RunProgram({kKvasm, dir / "m.kvmtext"});
  ASSERT_EQ(as.exitStatus, 0) << as.err;
  std::string first = ReadFile(dir / "m.kvm");
  // The rejection test below cuts modules at byte 101, so a module has to be longer than that.
  ASSERT_GT(first.size(), 101u);

  ChildResult dis = RunProgram({kKvdis, dir / "m.kvm"});
  ASSERT_EQ(dis.exitStatus, 0) << dis.err;
  EXPECT_NE(dis.out.find(".title \"cli\""), std::string::npos) << dis.out;

  // The text on standard input, the module to a named file.
  ChildResult again = RunProgram({kKvasm, "-o", dir / "m2.kvm"}, {}, dis.out);
  ASSERT_EQ(again.exitStatus, 0) << again.err;
  // Comparing bytes shows that the disassembly lost nothing that the module holds.
  EXPECT_EQ(ReadFile(dir / "m2.kvm"), first);

  // Standard input to standard output, and kvdis reading standard input.
  ChildResult piped = RunProgram({kKvasm}, {}, dis.out);
  ASSERT_EQ(piped.exitStatus, 0) << piped.err;
  EXPECT_EQ(piped.out, first);
  ChildResult fromStdin = RunProgram({kKvdis}, {}, first);
  ASSERT_EQ(fromStdin.exitStatus, 0) << fromStdin.err;
  // The comparison starts at the first newline, so the opening line may differ between file and
  // standard input.
  EXPECT_EQ(fromStdin.out.substr(fromStdin.out.find('\n')), dis.out.substr(dis.out.find('\n')));
}

TEST(Tools, KvasmReportsEveryErrorAndWritesNothing) {
  TempDir dir;
  WriteFile(dir / "bad.kvmtext", ".code\n  LDC 1\n  NOPE\n  JMP away\n  LDV 1\n");
  ChildResult r = RunProgram({kKvasm, "-o", dir / "bad.kvm", dir / "bad.kvmtext"});
  EXPECT_EQ(r.exitStatus, 1);
  std::vector<std::string> lines = kivtest::SplitLines(r.err);
  // This must stop the test on a mismatch, since the next lines index the vector.
  ASSERT_EQ(lines.size(), 3u) << r.err;
  // The slash operator only joins strings, so the rest of the message can be written as part of
  // the name.
  EXPECT_EQ(lines[0], dir / "bad.kvmtext:3: unknown instruction 'NOPE'");
  EXPECT_EQ(lines[1], dir / "bad.kvmtext:5: LDV takes 2 operands: x (level), y (offset)");
  EXPECT_EQ(lines[2], dir / "bad.kvmtext:4: undefined symbol 'away'");
  EXPECT_FALSE(kivtest::PathExists(dir / "bad.kvm"));

  ChildResult fromStdin = RunProgram({kKvasm}, {}, "HALT\n");
  EXPECT_EQ(fromStdin.exitStatus, 1);
  EXPECT_EQ(fromStdin.err, "<stdin>:1: entry outside a section (start one with .code, .idents, ...)\n");
  EXPECT_TRUE(fromStdin.out.empty());

  ChildResult missing = RunProgram({kKvasm, dir / "none.kvmtext"});
  EXPECT_EQ(missing.exitStatus, 1);
  EXPECT_NE(missing.err.find("cannot open"), std::string::npos);
  // Wrong usage exits with 2, unlike bad or missing input, which exits with 1.
  EXPECT_EQ(RunProgram({kKvasm, "-x"}).exitStatus, 2);
  EXPECT_EQ(RunProgram({kKvasm, "-o"}).exitStatus, 2);
}

TEST(Tools, KvdisRejectsWhatIsNotAModuleWithoutCrashing) {
  TempDir dir;
  WriteFile(dir / "m.kvmtext", kModule);
  ASSERT_EQ(RunProgram({kKvasm, dir / "m.kvmtext"}).exitStatus, 0);
  std::string good = ReadFile(dir / "m.kvm");

  // Each pair holds the input bytes and a piece of the expected error; an empty piece leaves the
  // outcome open. The crafted cases keep the first 101 bytes of a good module and put a broken
  // section after them. Literals with zero bytes need an explicit length, or the string would end
  // at the first zero.
  std::vector<std::pair<std::string, std::string>> inputs = {
      {"", "file too short for a module header"},
      {"not a module at all", "file too short"},
      {good.substr(0, 101) + "\x05", "file ends inside a section header"},
      {good.substr(0, good.size() - 3), "file ends inside"},
      {good.substr(0, 101) + std::string("\x09\0\0\0\0\0\0\0", 8), "unknown section type 9"},
      {good.substr(0, 101) + std::string("\xff\0\0\0\xff\xff\xff\x7f", 8), "beyond the table's capacity"},
      {good.substr(0, 101) + std::string("\x05\0\0\0\x01\0\0\0\x01\0\0\0\xff\xff\xff\x7f", 16),
       "bad length"},
      {good + "\x01\x02", "file ends inside a section header"},
  };
  // Random bytes and random cuts of a real module as well.
  std::mt19937 rng(7);
  // Each round adds two inputs, 40 in all: up to 399 random bytes, and a module cut short with up
  // to three bytes overwritten. The fixed seed repeats the same choices on every run, so a failure
  // can be reproduced.
  for (int i = 0; i < 20; ++i) {
    std::string junk(rng() % 400, '\0');
    for (char& c : junk) c = static_cast<char>(rng());
    inputs.push_back({junk, ""});
    std::string cut = good.substr(0, rng() % good.size());
    // An empty cut has no byte to overwrite, and its size would be a zero divisor.
    for (int k = 0; k < 3 && !cut.empty(); ++k) cut[rng() % cut.size()] = static_cast<char>(rng());
    inputs.push_back({cut, ""});
  }
  int n = 0;
  for (const auto& [bytes, message] : inputs) {
    std::string path = dir / ("in" + std::to_string(n++) + ".kvm");
    WriteFile(path, bytes);
    ChildResult r = RunProgram({kKvdis, path});
    // A crash would show up here as a signal, whatever the input was expected to do.
    EXPECT_EQ(r.signal, 0) << path;
    if (!message.empty()) {
      EXPECT_EQ(r.exitStatus, 1) << path;
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(r.err.rfind("kvdis: " + path + ": ", 0), 0u) << r.err;
      EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
      // Rejected input must leave standard output empty, so no partial disassembly may precede the
      // error.
      EXPECT_TRUE(r.out.empty());
    } else if (r.exitStatus == 0) {
      // Whatever it does accept must assemble back to the same bytes.
      ChildResult back = RunProgram({kKvasm}, {}, r.out);
      EXPECT_EQ(back.exitStatus, 0) << back.err;
      EXPECT_EQ(back.out, bytes) << path;
    } else {
      // Damaged input may be refused, but only with the ordinary error status and some message.
      EXPECT_EQ(r.exitStatus, 1) << path;
      EXPECT_FALSE(r.err.empty());
    }
  }
  ChildResult missing = RunProgram({kKvdis, dir / "none.kvm"});
  EXPECT_EQ(missing.exitStatus, 1);
  EXPECT_NE(missing.err.find("cannot open"), std::string::npos);
}

}  // namespace

namespace {

// A hand-written module, assembled by kvasm and run by kivweb's console mode.
TEST(Tools, AssembledModuleRunsInTheConsoleMode) {
  TempDir dir;
  // The program stores 6 in the variable at offset 7, writes the text, then loads the variable and
  // multiplies it by 7, which gives the 42 expected below.
  WriteFile(dir / "greet.kvmtext", R"KV(; prints a line and a product
.title "greet"
.idents
[1] prog: "GREET" kind=proc addr=start
.blocks
[1] last=prog
[2] vars=8              ; 7 header cells and one variable at level 1, offset 7
.strings
hello: "Hello from kvasm, "
.code
start:  LDA     1, 7
        LDC     6
        STORE
        LDC     hello
        WRITES
        LDV     1, 7
        LDC     7
        MULI
        WRITE   integer
        WRITELN
        HALT
)KV");
  ChildResult as = RunProgram({kKvasm, "-o", dir / "greet.kvm", dir / "greet.kvmtext"});
  ASSERT_EQ(as.exitStatus, 0) << as.err;
  // The module is named without its extension and found through the working directory.
  ChildResult run = RunProgram({KIVWEB_BIN_DIR "/kivweb", "greet"}, {}, "", dir.path());
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  // The newlines on both sides require the text and the number to form one complete line.
  EXPECT_NE(run.out.find("\nHello from kvasm, 42\n"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("Unable to run"), std::string::npos) << run.out;
}

}  // namespace

namespace {

// The benchmark programs stay valid text: each assembles, survives a round
// trip, and the quick ones write what they should.
TEST(Tools, BenchmarkScriptsAssembleAndRun) {
  TempDir dir;
  const std::string scripts = KIVWEB_SOURCE_DIR "/bench/scripts/";
  for (const char* name : {"fib", "sum", "append", "format", "empty"}) {
    // The modules stay in the directory under their script names, because the second loop runs two
    // of them from there.
    std::string module = dir / (std::string(name) + ".kvm");
    ChildResult as = RunProgram({kKvasm, "-o", module, scripts + name + ".kvmtext"});
    ASSERT_EQ(as.exitStatus, 0) << name << ": " << as.err;
    ChildResult dis = RunProgram({kKvdis, module});
    ASSERT_EQ(dis.exitStatus, 0) << dis.err;
    ChildResult back = RunProgram({kKvasm}, {}, dis.out);
    EXPECT_EQ(back.out, ReadFile(module)) << name;
  }
  // Only these two are run; the newlines around each number keep it from matching inside a longer
  // one.
  for (auto [name, output] : {std::pair{"fib", "\n196418\n"}, std::pair{"sum", "\n-2004260032\n"}}) {
    ChildResult run = RunProgram({KIVWEB_BIN_DIR "/kivweb", name}, {}, "", dir.path());
    EXPECT_NE(run.out.find(output), std::string::npos) << name << ": " << run.out;
  }
}

}  // namespace
