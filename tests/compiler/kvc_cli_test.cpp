// The kvc program and the code it emits: command-line behaviour (exit
// status, diagnostics on standard error, --check, -o, -I) and golden
// listings of small programs whose emitted code matters.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "compiler/kvc.h"
#include "engine/builtins.h"
#include "engine/linemap.h"
#include "engine/module.h"
#include "testutil.h"

namespace {

const std::string kKvc = KIVWEB_BIN_DIR "/kvc";

TEST(KvcProgram, CompilesToTheDefaultModuleName) {
  kivtest::TempDir dir;
  kivtest::WriteFile(dir / "hello.kvs", "program hello;\nbegin\n  writeln('hi')\nend.\n");
  // The child runs in the temporary directory, so the relative source name and the module written
  // without -o both stay there.
  kivtest::ChildResult r = kivtest::RunProgram({kKvc, "hello.kvs"}, {}, "", dir.path());
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::string module = kivtest::ReadFile(dir / "hello.kvm");
  // Stops here if the file is shorter than a header, before the decoder reads from it.
  ASSERT_GE(module.size(), kiv::kvm::kHeaderSize);
  auto bytes = std::as_bytes(std::span(module.data(), module.size()));
  kiv::ModuleHeader h = kiv::DecodeModuleHeader(bytes);
  EXPECT_EQ(h.version, 2);
  EXPECT_EQ(h.title, "hello");
  EXPECT_EQ(h.mainBlock, 1);
  kivtest::ChildResult run = kivtest::RunProgram({KIVWEB_BIN_DIR "/kivweb", "hello"}, {}, "", dir.path());
  std::vector<std::string> lines = kivtest::SplitLines(run.out);
  ASSERT_FALSE(lines.empty());
  // kivweb prints other lines ahead of the script's output, so only the last line is compared.
  EXPECT_EQ(lines.back(), "hi");
}

TEST(KvcProgram, ErrorsGoToStandardErrorAndWriteNothing) {
  kivtest::TempDir dir;
  kivtest::WriteFile(dir / "bad.kvs", "program bad;\nbegin\n  x := 1;\n  y := 2\nend.\n");
  kivtest::ChildResult r = kivtest::RunProgram({kKvc, "bad.kvs", "-o", "out.kvm"}, {}, "", dir.path());
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.out, "");
  // The compiler goes on after the first error and reports both in source order. Lines and columns
  // count from 1: two spaces put x in column 3.
  EXPECT_EQ(r.err, "bad.kvs:3:3: undeclared identifier 'x'\nbad.kvs:4:3: undeclared identifier 'y'\n");
  EXPECT_FALSE(kivtest::PathExists(dir / "out.kvm"));
}

TEST(KvcProgram, CheckOnlyAndIncludeDirectories) {
  kivtest::TempDir dir;
  ::mkdir((dir / "inc").c_str(), 0755);
  kivtest::WriteFile(dir / "inc/shared.kvs", "const Greeting = 'from include';\n");
  kivtest::WriteFile(dir / "main.kvs", "program main;\n{$I shared}\nbegin\n  writeln(Greeting)\nend.\n");
  // Without the include path the missing file is reported at its directive, and compilation
  // continues, so the constant it should have declared is reported as well. --check uses the same
  // exit status for errors as a normal compilation.
  kivtest::ChildResult missing = kivtest::RunProgram({kKvc, "--check", "main.kvs"}, {}, "", dir.path());
  EXPECT_EQ(missing.exitStatus, 1);
  EXPECT_EQ(missing.err,
            "main.kvs:2:1: include file 'shared' not found\n"
            "main.kvs:4:11: undeclared identifier 'Greeting'\n");
  kivtest::ChildResult check =
      kivtest::RunProgram({kKvc, "--check", "-I", "inc", "main.kvs"}, {}, "", dir.path());
  EXPECT_EQ(check.exitStatus, 0) << check.err;
  // A successful check leaves no module behind either.
  EXPECT_FALSE(kivtest::PathExists(dir / "main.kvm"));
  // The directory may be joined to -I, and options may follow the source name.
  kivtest::ChildResult build = kivtest::RunProgram({kKvc, "-Iinc", "main.kvs", "-o", "m.kvm"}, {}, "", dir.path());
  EXPECT_EQ(build.exitStatus, 0) << build.err;
  EXPECT_TRUE(kivtest::PathExists(dir / "m.kvm"));
}

// The line map beside the module names each instruction's source line, in
// the including file and in the included one; --list shows the lines, and
// kivweb names the failing line of a run-time error.
TEST(KvcProgram, LineMapListingAndRunTimeErrorPosition) {
  kivtest::TempDir dir;
  ::mkdir((dir / "inc").c_str(), 0755);
  kivtest::WriteFile(dir / "inc/half.kvs",
                     "function half(n: integer): integer;\nbegin\n  half := 10 div n\nend;\n");
  kivtest::WriteFile(dir / "page.kvs",
                     "program page;\n{$I half}\nvar z: integer;\nbegin\n  z := 0;\n  writeln(half(4));\n"
                     "  writeln(half(z))\nend.\n");
  kivtest::ChildResult build = kivtest::RunProgram({kKvc, "-I", "inc", "page.kvs"}, {}, "", dir.path());
  ASSERT_EQ(build.exitStatus, 0) << build.err;
  kiv::LineMap map;
  // The map takes the module's name with the extension kvl and is written by an ordinary build,
  // without a special option.
  ASSERT_TRUE(kiv::ParseLineMap(kivtest::ReadFile(dir / "page.kvl"), map));
  // The compiled file comes first and the included one after it, with the directory under which it
  // was found.
  EXPECT_EQ(map.files, (std::vector<std::string>{"page.kvs", "inc/half.kvs"}));

  // With --check the listing goes to standard output without building again; the module run below
  // is the one from the first build.
  kivtest::ChildResult list =
      kivtest::RunProgram({kKvc, "--check", "--list", "-I", "inc", "page.kvs"}, {}, "", dir.path());
  EXPECT_NE(list.out.find("; inc/half.kvs:3:   half := 10 div n\n"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("; page.kvs:7:   writeln(half(z))\n"), std::string::npos) << list.out;
  size_t divide = list.out.find("DIVI");
  ASSERT_NE(divide, std::string::npos);
  EXPECT_LT(list.out.find("; inc/half.kvs:3:"), divide);
  EXPECT_GT(list.out.find("; page.kvs:5:"), divide);  // the routine's code comes first

  kivtest::ChildResult run = kivtest::RunProgram({KIVWEB_BIN_DIR "/kivweb", "page"}, {}, "", dir.path());
  std::vector<std::string> lines = kivtest::SplitLines(run.out);
  // Needed before the second line from the end is read below.
  ASSERT_GE(lines.size(), 2u);
  // half(4) prints 10 div 4 = 2 before half(0) stops the program, so the result is next to last
  // and the error message comes last.
  EXPECT_EQ(lines[lines.size() - 2], "2");
  // The message gives the file name without its directory, unlike the map and the listing.
  EXPECT_NE(lines.back().find("] in half.kvs:3 because of: Division by zero)"), std::string::npos)
      << lines.back();
}

TEST(KvcProgram, BuiltinSignaturesFromTheTable) {
  kivtest::TempDir dir;
  kivtest::ChildResult r = kivtest::RunProgram({kKvc, "--builtins", "web_get*form*"}, {}, "", dir.path());
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out,
            "function web_getformdata(string): string\nfunction web_getbigformdata(string): string\n");
  r = kivtest::RunProgram({kKvc, "--builtins", "STRINGTOADDR"}, {}, "", dir.path());
  EXPECT_EQ(r.out, "procedure stringtoaddr(string; var integer; var integer; var integer; var integer)\n");
  r = kivtest::RunProgram({kKvc, "--builtins", "getpath_m"}, {}, "", dir.path());
  EXPECT_EQ(r.out,
            "function getpath_mgroupsra: string\nfunction getpath_modemra: string\n"
            "function getpath_messagesra: string\n"
            "function getpath_messageskiv: string\nfunction getpath_msgbasepath: string\n");
  r = kivtest::RunProgram({kKvc, "--builtins"}, {}, "", dir.path());
  // The board's 482 named rows and KivWEB's own.
  EXPECT_EQ(kivtest::SplitLines(r.out).size(), 482u + (kiv::kBuiltinRowCount - 602));
  EXPECT_EQ(kivtest::RunProgram({kKvc, "--builtins", "nosuchthing"}, {}, "", dir.path()).exitStatus, 1);
}

TEST(KvcProgram, UsageAndUnreadableSource) {
  kivtest::TempDir dir;
  // Status 2 means that kvc could not begin: no source given, an unknown option or an unreadable
  // file. Errors in the source itself give status 1.
  EXPECT_EQ(kivtest::RunProgram({kKvc}, {}, "", dir.path()).exitStatus, 2);
  EXPECT_EQ(kivtest::RunProgram({kKvc, "-x", "a.kvs"}, {}, "", dir.path()).exitStatus, 2);
  kivtest::ChildResult r = kivtest::RunProgram({kKvc, "nothere.kvs"}, {}, "", dir.path());
  EXPECT_EQ(r.exitStatus, 2);
  EXPECT_EQ(r.err, "kvc: cannot read nothere.kvs\n");
}

// Every compiled test script disassembles with kvdis and assembles back
// with kvasm to the same bytes: the module is well-formed to the tools'
// strict reader in every section.
TEST(KvcProgram, ModulesRoundTripThroughTheDisassembler) {
  kivtest::TempDir dir;
  const std::string scripts = KIVWEB_SOURCE_DIR "/tests/compiler/kvc";
  int checked = 0;
  for (const auto& e : std::filesystem::directory_iterator(scripts)) {
    if (e.path().extension() != ".kvs") continue;
    kiv::kvc::Options options;
    // Some scripts may include the site's files, so this directory is offered for all of them.
    options.includeDirs.push_back(KIVWEB_SOURCE_DIR "/site/include");
    kiv::kvc::Result r = kiv::kvc::Compile(kivtest::ReadFile(e.path().string()), e.path().string(), options);
    ASSERT_TRUE(r.ok) << e.path();
    const std::string module(reinterpret_cast<const char*>(r.module.data()), r.module.size());
    kivtest::WriteFile(dir / "m.kvm", module);
    kivtest::ChildResult dis = kivtest::RunProgram({KIVWEB_BIN_DIR "/kvdis", "m.kvm"}, {}, "", dir.path());
    // The file names are reused for every script. Stopping at a failed tool keeps the comparison
    // below from reading a module left by the previous round.
    ASSERT_EQ(dis.exitStatus, 0) << e.path() << dis.err;
    kivtest::WriteFile(dir / "m.txt", dis.out);
    kivtest::ChildResult as =
        kivtest::RunProgram({KIVWEB_BIN_DIR "/kvasm", "-o", "back.kvm", "m.txt"}, {}, "", dir.path());
    ASSERT_EQ(as.exitStatus, 0) << e.path() << as.err;
    // Compares the bytes, not the behaviour, so a value that the disassembler dropped or the
    // assembler filled in differently would show even where a program never uses it.
    EXPECT_EQ(kivtest::ReadFile(dir / "back.kvm"), module) << e.path();
    ++checked;
  }
  // Keeps the test from passing when the directory holds hardly any scripts.
  EXPECT_GE(checked, 10);
}

// A small program and the exact listing it must produce. The listing has one line per instruction
// with index, mnemonic and two operands, then the site lines and the identifiers. Jump operands
// are instruction indexes: in g1 FOR1UP names 8, just behind the loop, and FOR2UP names 5, the
// start of the body. Variable addresses count cells, not bytes: in g3 the record a takes cells 7
// to 10, the two records of list take 11 to 18, and the hidden variables follow at 19 and 20.
struct Golden {
  const char* name;
  const char* source;
  // In g2 CASE names the table at 11, whose entries come in pairs of label and target. 97 and 98,
  // the codes of a and b, both lead to 3, and the last pair leads to the else branch at 7; both
  // branches then jump to 17, behind the table. The second operand of BUILTIN is the number of its
  // site line, so g3 with two such calls has sites 1 and 2.
  const char* listing;
};

// A for loop; a case table with an else pair and string temporaries with
// their release flags; a recursive call that restores the display and
// record arguments of built-ins (a plain variable, and an array element
// through a hidden copy); a record value parameter copied in by the
// routine itself.
const Golden kGolden[] = {
    {"g1",
     "program g1;\n"
     "var i: integer;\n"
     "begin\n"
     "  for i := 1 to 3 do write(i)\n"
     "end.\n",
     "    0  JMP      0, 1\n"
     "    1  LDA      1, 7\n"
     "    2  LDC      0, 1\n"
     "    3  LDC      0, 3\n"
     "    4  FOR1UP   0, 8\n"
     "    5  LDV      1, 7\n"
     "    6  WRITE    0, 1\n"
     "    7  FOR2UP   0, 5\n"
     "    8  HALT     0, 0\n"
     "ident 1 g1 kind 3 type 0 ref 2 level 0 addr 1 size -1\n"
     "ident 2 i kind 1 type 1 ref 0 level 1 addr 7 size 2\n"},
    {"g2",
     "program g2;\n"
     "var c: char; s: string;\n"
     "begin\n"
     "  case c of\n"
     "    'a', 'b': s := 'ab';\n"
     "  else s := c\n"
     "  end;\n"
     "  s := copy(s + 'x', 2, 3);\n"
     "  makelogentry('!', 'log: ' + s)\n"
     "end.\n",
     "    0  JMP      0, 1\n"
     "    1  LDV      1, 7\n"
     "    2  CASE     1, 11\n"
     "    3  LDA      1, 8\n"
     "    4  LDC      0, 1\n"
     "    5  COPYS    0, 0\n"
     "    6  JMP      0, 17\n"
     "    7  LDA      1, 8\n"
     "    8  LDV      1, 7\n"
     "    9  STCH     0, -1\n"
     "   10  JMP      0, 17\n"
     "   11  CASEENT  0, 97\n"
     "   12  CASEENT  0, 3\n"
     "   13  CASEENT  0, 98\n"
     "   14  CASEENT  0, 3\n"
     "   15  CASEENT  0, 0\n"
     "   16  CASEENT  0, 7\n"
     "   17  LDA      1, 8\n"
     "   18  LDV      1, 8\n"
     "   19  LDC      0, 120\n"
     "   20  CONCAT   0, 1\n"
     "   21  LDC      0, 2\n"
     "   22  LDC      0, 3\n"
     "   23  STDFN    0, 24\n"
     "   24  ASSIGNS  0, 0\n"
     "   25  LDC      0, 33\n"
     "   26  LDC      0, 2\n"
     "   27  LDV      1, 8\n"
     "   28  CONCAT   0, 3\n"
     "   29  BUILTIN  83, 1\n"
     "   30  HALT     0, 0\n"
     "site 1 \"co\"\n"
     "ident 1 g2 kind 3 type 0 ref 2 level 0 addr 1 size -1\n"
     "ident 2 c kind 1 type 4 ref 0 level 1 addr 7 size -1\n"
     "ident 3 s kind 1 type 5 ref 0 level 1 addr 8 size -1\n"},
    {"g3",
     "program g3;\n"
     "type tA = record zone, net, node, point: word; end;\n"
     "var a: tA; list: array[1..2] of tA;\n"
     "procedure p(n: integer; var s: string);\n"
     "begin if n > 0 then p(n - 1, s) else s := s + 'done' end;\n"
     "begin\n"
     "  getaddress(1, a);\n"
     "  getaddress(2, list[2])\n"
     "end.\n",
     "    0  JMP      0, 20\n"
     "    1  LDV      2, 7\n"
     "    2  LDC      0, 0\n"
     "    3  GTI      0, 0\n"
     "    4  JMPF     0, 14\n"
     "    5  MARK     0, 8\n"
     "    6  LDV      2, 7\n"
     "    7  LDC      0, 1\n"
     "    8  SUBI     0, 0\n"
     "    9  LDV      2, 8\n"
     "   10  MKSTR    0, 0\n"
     "   11  CALL     0, 8\n"
     "   12  UPDISP   1, 2\n"
     "   13  JMP      0, 19\n"
     "   14  LDV      2, 8\n"
     "   15  LDI      2, 8\n"
     "   16  LDC      0, 1\n"
     "   17  CONCAT   0, 3\n"
     "   18  ASSIGNS  0, 0\n"
     "   19  RETP     0, 0\n"
     "   20  LDC      0, 1\n"
     "   21  LDA      1, 7\n"
     "   22  BUILTIN  312, 1\n"
     "   23  LDC      0, 2\n"
     "   24  LDA      1, 19\n"
     "   25  LDA      1, 11\n"
     "   26  LDC      0, 2\n"
     "   27  INDEX    0, 1\n"
     "   28  STORE    0, 0\n"
     "   29  LDA      1, 20\n"
     "   30  LDV      1, 19\n"
     "   31  CPBLK    0, 4\n"
     "   32  LDA      1, 20\n"
     "   33  BUILTIN  312, 2\n"
     "   34  LDV      1, 19\n"
     "   35  LDA      1, 20\n"
     "   36  CPBLK    0, 4\n"
     "   37  HALT     0, 0\n"
     "site 1 \"iE00061\"\n"
     "site 2 \"iE00121\"\n"
     "ident 1 g3 kind 3 type 0 ref 2 level 0 addr 20 size -1\n"
     "ident 2 zone kind 1 type 1 ref 0 level 0 addr 0 size 2\n"
     "ident 3 net kind 1 type 1 ref 0 level 0 addr 1 size 2\n"
     "ident 4 node kind 1 type 1 ref 0 level 0 addr 2 size 2\n"
     "ident 5 point kind 1 type 1 ref 0 level 0 addr 3 size 2\n"
     "ident 6 a kind 1 type 7 ref 3 level 1 addr 7 size -1\n"
     "ident 7 list kind 1 type 6 ref 1 level 1 addr 11 size -1\n"
     "ident 8 p kind 3 type 0 ref 4 level 1 addr 1 size -1\n"
     "ident 9 n kind 1 type 1 ref 0 level 2 addr 7 size 2\n"
     "ident 10 s kind 1 type 5 ref 0 level 2 addr 8 size -1 var\n"
     "ident 11 $temp kind 1 type 1 ref 0 level 1 addr 19 size 2\n"
     "ident 12 $temp kind 1 type 7 ref 3 level 1 addr 20 size -1\n"},
    {"g4",
     "program g4;\n"
     "type tR = record n: integer; s: string; end;\n"
     "var r: tR;\n"
     "procedure show(v: tR);\n"
     "begin writeln(v.s) end;\n"
     "begin\n"
     "  show(r)\n"
     "end.\n",
     "    0  JMP      0, 10\n"
     "    1  LDA      2, 8\n"
     "    2  LDV      2, 7\n"
     "    3  CPBLK    0, 2\n"
     "    4  LDA      2, 8\n"
     "    5  ADDOFS   0, 1\n"
     "    6  LDIND    0, 0\n"
     "    7  WRITES   0, 0\n"
     "    8  WRITELN  0, 0\n"
     "    9  RETP     0, 0\n"
     "   10  MARK     0, 5\n"
     "   11  LDA      1, 7\n"
     "   12  CALL     0, 7\n"
     "   13  HALT     0, 0\n"
     "ident 1 g4 kind 3 type 0 ref 2 level 0 addr 10 size -1\n"
     "ident 2 n kind 1 type 1 ref 0 level 0 addr 0 size 2\n"
     "ident 3 s kind 1 type 5 ref 0 level 0 addr 1 size -1\n"
     "ident 4 r kind 1 type 7 ref 3 level 1 addr 7 size -1\n"
     "ident 5 show kind 3 type 0 ref 4 level 1 addr 1 size -1\n"
     "ident 6 $v kind 1 type 1 ref 0 level 2 addr 7 size 2\n"
     "ident 7 v kind 1 type 7 ref 3 level 2 addr 8 size -1\n"},
};

TEST(KvcListing, Golden) {
  for (const Golden& g : kGolden) {
    kiv::kvc::Options options;
    options.listing = true;
    options.keepUnusedRoutines = true;  // g3's routine is its own only caller
    kiv::kvc::Result r = kiv::kvc::Compile(g.source, std::string(g.name) + ".kvs", options);
    EXPECT_TRUE(r.ok) << g.name << testing::PrintToString(r.diagnostics);
    EXPECT_EQ(r.listing, g.listing) << g.name;
  }
}

// Routines no reachable code calls are left out: the module runs as the
// whole code does, with jumps, loops, case tables, nested and recursive
// routines moved, and a run-time error still names its line.
TEST(KvcProgram, UnusedRoutinesAreLeftOut) {
  kivtest::TempDir dir;
  ::mkdir((dir / "inc").c_str(), 0755);
  kivtest::WriteFile(dir / "inc/lib.kvs", R"(
procedure unused1(n: integer);
var i: integer;
begin
  for i := 1 to n do writeln('unused one ', i)
end;
function unusedfact(n: integer): integer;
begin
  if n < 2 then unusedfact := 1 else unusedfact := n * unusedfact(n - 1)
end;
function kind(n: integer): string;
  function small(k: integer): boolean;
  begin
    small := k < 3
  end;
  procedure deadinner;
  begin
    writeln('dead inner')
  end;
begin
  case n of
    1: kind := 'one';
    2, 3: kind := 'two or three';
  else
    if small(n) then kind := 'small' else kind := 'other'
  end
end;
procedure unused2;
begin
  unused1(3);
  writeln(unusedfact(5))
end;
function even(n: integer): boolean; forward;
function odd(n: integer): boolean;
begin
  if n = 0 then odd := false else odd := even(n - 1)
end;
function even(n: integer): boolean;
begin
  if n = 0 then even := true else even := odd(n - 1)
end;
function half(n: integer): integer;
begin
  half := 10 div n
end;
)");
  kivtest::WriteFile(dir / "page.kvs", R"(program page;
{$I lib}
var i, z: integer;
begin
  z := 0;
  for i := 0 to 4 do writeln(i, ' ', kind(i), ' ', even(i));
  i := 0;
  while i < 3 do begin
    if odd(i) then writeln('odd ', i);
    i := i + 1
  end;
  writeln(half(5));
  writeln(half(z))
end.
)");
  kivtest::ChildResult build = kivtest::RunProgram({kKvc, "-I", "inc", "page.kvs"}, {}, "", dir.path());
  ASSERT_EQ(build.exitStatus, 0) << build.err;
  const std::string src = kivtest::ReadFile(dir / "page.kvs");
  const std::string lib = kivtest::ReadFile(dir / "inc/lib.kvs");
  kiv::kvc::Options keep, drop;
  keep.listing = drop.listing = true;
  keep.keepUnusedRoutines = true;
  keep.readFile = drop.readFile = [&](const std::string& path, std::string& text) {
    if (path.find("lib") == std::string::npos) return false;
    text = lib;
    return true;
  };
  const kiv::kvc::Result all = kiv::kvc::Compile(src, "page.kvs", keep);
  const kiv::kvc::Result some = kiv::kvc::Compile(src, "page.kvs", drop);
  ASSERT_TRUE(all.ok && some.ok);
  EXPECT_LT(some.module.size() + 40 * 8, all.module.size());
  EXPECT_NE(all.listing.find("MULI"), std::string::npos);
  EXPECT_EQ(some.listing.find("MULI"), std::string::npos);  // unusedfact's code is gone
  // So are the strings only dropped code wrote ("unused one " stays: its
  // slot, 1, is also an integer operand); the others are kept.
  const std::string module = kivtest::ReadFile(dir / "page.kvm");
  EXPECT_EQ(module.find("dead inner"), std::string::npos);
  for (const char* text : {"two or three", "odd "}) EXPECT_NE(module.find(text), std::string::npos) << text;

  kivtest::WriteFile(dir / "all.kvm", std::string(reinterpret_cast<const char*>(all.module.data()), all.module.size()));
  kivtest::ChildResult whole = kivtest::RunProgram({KIVWEB_BIN_DIR "/kivweb", "all"}, {}, "", dir.path());
  kivtest::ChildResult pruned = kivtest::RunProgram({KIVWEB_BIN_DIR "/kivweb", "page"}, {}, "", dir.path());
  const std::vector<std::string> lines = kivtest::SplitLines(pruned.out);
  const std::string divide = "lib.kvs:" +
      std::to_string(1 + std::count(lib.begin(), lib.begin() + static_cast<long>(lib.find("10 div n")), '\n'));
  const std::vector<std::string> want = {"0 small TRUE", "1 one FALSE", "2 two or three TRUE",
                                         "3 two or three FALSE", "4 other TRUE", "odd 1", "2"};
  ASSERT_GE(lines.size(), want.size() + 1);
  EXPECT_EQ(std::vector<std::string>(lines.end() - static_cast<long>(want.size()) - 1, lines.end() - 1), want)
      << pruned.out;
  // The division by zero names its line in both.
  EXPECT_NE(lines.back().find(divide + " because of: Division by zero"), std::string::npos) << lines.back();
  const std::vector<std::string> wholeLines = kivtest::SplitLines(whole.out);
  ASSERT_EQ(wholeLines.size(), lines.size());
  EXPECT_EQ(std::vector<std::string>(wholeLines.begin(), wholeLines.end() - 1),
            std::vector<std::string>(lines.begin(), lines.end() - 1));
  EXPECT_NE(wholeLines.back().find("Division by zero"), std::string::npos) << wholeLines.back();
}

}  // namespace

