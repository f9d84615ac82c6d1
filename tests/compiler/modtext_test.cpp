// The module text form in-process: assembling, disassembling, byte-exact
// round trips, the loader's view of assembled modules, and diagnostics.
#include "compiler/modtext.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/machine.h"
#include "engine/opcodes.h"
#include "engine/runner.h"

namespace {

using namespace kiv;

// A module using every section kind and most of the text form: labels
// before and after indexes, gaps, symbols of each table, words for kinds
// and types, raw bytes, explicit and automatic string slots, a case table,
// operands given by name, instructions without a row, a header with
// reserved bytes, and a code section replaced by a later one.
const char* const kEverySection = R"KV(; every section kind
.title "sections"
.version 2
.main main
.reserved "KVM compiled\x1a"

.display
[0] 0
[1] 0
[2] 7 + 1

.idents
[1] prog: "PROG" kind=proc addr=start
fib: "FIB" kind=func type=integer ref=fibblk level=1 addr=fib_code link=prog
n: "N" kind=var type=integer direct=1 level=2 addr=5 size=4
[6] "ODD" kind=9 type=200

.arrays
vec: low=1 high=10 type=integer image=4
[3] grid: low=-5 high=5 cells=2 type=record ref=2 image=12 c0=7 c12=0x1234

.blocks
main: last=prog
[2] vars=11
fibblk: last=fib vars=9 c2=-1 c4=3

.reals
half: 0.5
[2] -1234.5e3
third: 0.333333333333
raw "\x00\x01\x00\x00\x00\x00"

.strings
hello: "Hello, w\x94rld"
slot=10 "ten"
slot=0 "any"
raw "a\0b\0"
empty: ""
"tab\there \"quoted\" back\\slash"

.callsites
[0] ""
site: "web_write(x)"

.maps
m1:
  key=-1 fetched=-1
m2: handle=5 high=9 low=-3

.code
start:  LDC hello
        writes
        WRITELN
        LDC 3
        CASE 1, table
        JMP done
table:  CASEENT 1
        CASEENT one
        CASEENT 2
        CASEENT done
one:    LDR half
        WRITE real
        MARK fib
        CALL 7
        INDEX vec
        MAPSEL m1
        MAPBND m2, 1
        BUILTIN 12, site
        LDV 1, 5
        LDA x=1, y=-2
        LDC 'A'
        LDC empty + 1
        HALT x=3
        .insn 200, -1, 0x7fffffff
        .insn 4, 0, 0
done:   HALT
fib_code:
        RETF
end:

.code
        HALT
)KV";

// Prints "Hello" through the machine: block 1 names the program, block 2
// is its variable area.
const char* const kHello = R"(
.title "hello"
.idents
[1] prog: "HELLO" kind=proc addr=start
.blocks
[1] last=prog
[2] vars=8
.strings
msg: "Hello, wörld ░"
.code
start:  LDC     msg
        WRITES
        WRITELN
        LDC     'x'
        WRITE   char
        LDC     6
        LDC     7
        MULI
        WRITE   integer
        HALT
)";

// Assembles text that is meant to be correct. A failure is recorded with the joined diagnostics
// but does not stop the test, because gtest's ASSERT macros cannot be used in a function that
// returns a value. The caller then goes on with whatever bytes there are.
std::vector<std::byte> Assemble(const std::string& text) {
  std::vector<std::byte> bytes;
  std::vector<std::string> diags;
  bool ok = AssembleModuleBytes(text, "test.kvmtext", bytes, diags);
  std::string all;
  for (const auto& d : diags) all += d + "\n";
  EXPECT_TRUE(ok) << all;
  return bytes;
}

// The counterpart for faulty text: it is a test failure if the text assembles. The file name
// passed here is the prefix of the expected messages further down.
std::vector<std::string> Diagnostics(const std::string& text) {
  std::vector<std::byte> bytes;
  std::vector<std::string> diags;
  EXPECT_FALSE(AssembleModuleBytes(text, "bad.kvmtext", bytes, diags)) << text;
  return diags;
}

// Disassembles bytes and assembles the text again.
std::vector<std::byte> RoundTrip(const std::vector<std::byte>& bytes, std::string* text = nullptr) {
  // The steps are bytes to image, image to text and text to bytes. The caller compares the result
  // with what it passed in.
  ModuleImage image;
  std::string error;
  EXPECT_TRUE(ParseModuleImage(bytes, image, error)) << error;
  // Checks the binary reader and writer by themselves before any text is involved, so a fault
  // there is not mistaken for one in the text form.
  EXPECT_EQ(EncodeModuleImage(image), bytes);
  // The name given is the disassembler's own argument; the tests that compare two disassemblies
  // pass the same one, so that the texts can be equal.
  std::string dis = DisassembleModule(image, "m.kvm");
  if (text) *text = dis;
  std::vector<std::byte> again;
  std::vector<std::string> diags;
  bool ok = AssembleModuleBytes(dis, "m.kvmtext", again, diags);
  std::string all;
  // Warnings do not make assembling fail: a module that fills one slot twice is legal and gives a
  // warning when its text is read. They are left out of the failure message so that it shows the
  // real errors.
  for (const auto& d : diags)
    if (d.find("warning") == std::string::npos) all += d + "\n";
  EXPECT_TRUE(ok) << all << dis;
  return again;
}

// An interpreter whose output is collected in a string. The hook holds a pointer to this object,
// so it must stay where it was built; the unique_ptr and the declared destructor rule out both
// copying and moving.
struct Machine {
  std::unique_ptr<InterpreterState> state = std::make_unique<InterpreterState>();
  std::string output;
  Machine() {
    EXPECT_TRUE(InitMachine(*state));
    // The newline flag is turned into a "\n" in the text, so expected outputs can be written as
    // one plain string.
    state->outputHook = [this](std::string_view text, bool newline) {
      output += text;
      if (newline) output += "\n";
    };
  }
  // Pairs with InitMachine in the constructor, also when a test leaves early through an ASSERT.
  ~Machine() { ReleaseMachine(*state, true, true); }
  bool Load(const std::vector<std::byte>& bytes) { return LoadModuleBytes(*state, bytes); }
};

// The bytes must survive the trip through text, and the text must survive the trip through bytes.
// The second part catches output that assembles correctly but would look different each time it is
// disassembled.
TEST(ModText, EveryKindOfSectionRoundTripsByteForByte) {
  for (const char* source : {kEverySection, kHello}) {
    std::vector<std::byte> bytes = Assemble(source);
    std::string text;
    EXPECT_EQ(RoundTrip(bytes, &text), bytes) << text;
    // The disassembly is stable: its own round trip gives the same text.
    std::vector<std::byte> again = RoundTrip(bytes);
    ModuleImage image;
    std::string error;
    ASSERT_TRUE(ParseModuleImage(again, image, error));
    EXPECT_EQ(DisassembleModule(image, "m.kvm"), text);
  }
}

// A round trip cannot notice a mistake made the same way in both directions. This test therefore
// compares single fields of the assembled image with values worked out by hand from kEverySection.
TEST(ModText, FieldsSymbolsAndDefaultsLandWhereTheFormatSaysSo) {
  std::vector<std::byte> bytes = Assemble(kEverySection);
  ModuleImage m;
  std::string error;
  ASSERT_TRUE(ParseModuleImage(bytes, m, error)) << error;
  // One view of the header bytes serves the reads below, which take byte offsets.
  std::span<const std::byte> h(m.header);
  EXPECT_EQ(ReadLe32(h, kvm::kHeaderVersion), 2);
  EXPECT_EQ(ReadLe32(h, kvm::kHeaderMainBlock), 1);
  // The title is stored as a length byte followed by its characters: "sections" has 8, and its 's'
  // comes one byte later.
  EXPECT_EQ(ReadU8(h, kvm::kHeaderTitle), 8);
  EXPECT_EQ(ReadU8(h, kvm::kHeaderTitle + 1), 's');
  EXPECT_EQ(ReadU8(h, 0), 'K');
  // The reserved text starts at offset 0. "KVM compiled" takes the bytes 0 to 11, so the escape
  // \x1a lands in byte 12, and byte 13 is left zero.
  EXPECT_EQ(ReadU8(h, 12), 0x1a);
  EXPECT_EQ(ReadU8(h, 13), 0);

  // One section for each directive that opens a table, in source order. The two .code sections
  // count separately, and .title, .version, .main and .reserved go to the header.
  ASSERT_EQ(m.sections.size(), 10u);
  const ModuleSection& display = m.sections[0];
  // For tables that start at index 0, count is the highest index and not the number of entries:
  // here it is 2 for three values. The same holds for idents, call sites and code.
  EXPECT_EQ(display.count, 2);
  EXPECT_EQ(display.display, (std::vector<int32_t>{0, 0, 8}));

  const ModuleSection& idents = m.sections[1];
  EXPECT_EQ(idents.type, 1);
  EXPECT_EQ(idents.count, 6);  // indexes 0..6, [0] and [4], [5] filled in
  ASSERT_EQ(idents.idents.size(), 7u);
  // Filler entries have a name of 30 spaces, the full width of the field, and an image size of -1
  // rather than 0.
  EXPECT_EQ(std::string(idents.idents[0].name.begin(), idents.idents[0].name.end()),
            std::string(30, ' '));
  EXPECT_EQ(idents.idents[0].imageSize, -1);
  // An entry without an index takes the next one: prog is given as [1], so fib becomes 2 and n
  // becomes 3.
  const IdentEntry& fib = idents.idents[2];
  EXPECT_EQ(std::string(fib.name.begin(), fib.name.begin() + 4), "FIB ");
  EXPECT_EQ(fib.kind, kIdentFunction);
  EXPECT_EQ(fib.type, kTypeInteger);
  // References may point forward to a table further down the text. In .blocks, main is 1, the next
  // entry is given as [2], so fibblk is 3.
  EXPECT_EQ(fib.reference, 3);  // fibblk
  EXPECT_EQ(fib.link, 1);       // prog
  EXPECT_EQ(fib.level, 1);
  // Instructions count from 0, and each .insn and CASEENT counts as one. The HALT labelled done is
  // number 25, so the RETF at fib_code is 26.
  EXPECT_EQ(fib.address, 26);   // fib_code
  EXPECT_EQ(idents.idents[6].kind, 9);
  EXPECT_EQ(idents.idents[6].type, 200);

  const ModuleSection& arrays = m.sections[2];
  // This table starts at index 1, so count is the real number of entries and entry [n] sits at
  // position n-1 in the vector. The grid, written as [3], is arrays[2], and arrays[1] is the
  // filler between it and vec. Blocks, reals and maps are laid out the same way.
  EXPECT_EQ(arrays.count, 3);
  EXPECT_EQ(arrays.arrays[2].low, -5);
  EXPECT_EQ(arrays.arrays[2].elementSize, 2);
  EXPECT_EQ(arrays.arrays[2].compiler0, 7);
  // c12 is kept as two bytes, low byte first: 0x1234 gives 0x34 and then 0x12.
  EXPECT_EQ(arrays.arrays[2].compiler12[0], 0x34);
  EXPECT_EQ(arrays.arrays[2].compiler12[1], 0x12);
  // vec gives no cells field, and the default is 1, not 0.
  EXPECT_EQ(arrays.arrays[0].elementSize, 1);

  const ModuleSection& blocks = m.sections[3];
  EXPECT_EQ(blocks.count, 3);
  EXPECT_EQ(blocks.blocks[1].varSize, 11);
  // fib is identifier 2; the symbol was resolved in the identifier table although the entry stands
  // in .blocks.
  EXPECT_EQ(blocks.blocks[2].lastIdent, 2);
  EXPECT_EQ(blocks.blocks[2].compiler2, -1);

  const ModuleSection& reals = m.sections[4];
  EXPECT_EQ(reals.count, 4);
  // 0.5 and 1234500 have short exact binary forms, so they can be compared for equality. The
  // constant third is not checked this way, because its stored value is a rounded one.
  EXPECT_EQ(Real48ToLong(reals.reals[0]), 0.5L);
  EXPECT_EQ(Real48ToLong(reals.reals[1]), -1234500.0L);
  // The raw form stores the six bytes as given, without passing through a number.
  EXPECT_EQ(reals.reals[3], (Real48{0, 1, 0, 0, 0, 0}));

  const ModuleSection& strings = m.sections[5];
  ASSERT_EQ(strings.strings.size(), 6u);
  // Each string constant carries its own slot, so count is simply the number of constants, and the
  // slots may have gaps and come in any order.
  EXPECT_EQ(strings.count, 6);
  EXPECT_EQ(strings.strings[0].slot, 1);
  // A quoted constant gets a NUL appended: 12 characters make 13 bytes. The length is passed to
  // std::string so that the comparison includes the NUL.
  EXPECT_EQ(strings.strings[0].bytes, std::string("Hello, w\x94rld\0", 13));
  EXPECT_EQ(strings.strings[1].slot, 10);
  EXPECT_EQ(strings.strings[2].slot, 0);
  // An automatic slot follows the highest one used so far, not the one given last: after slot 10
  // and then slot 0 comes 11.
  EXPECT_EQ(strings.strings[3].slot, 11);
  // A raw string is stored as written. Its last NUL comes from the text and no other is added, so
  // it stays at 4 bytes.
  EXPECT_EQ(strings.strings[3].bytes, std::string("a\0b\0", 4));
  EXPECT_EQ(strings.strings[4].slot, 12);
  EXPECT_EQ(strings.strings[4].bytes, std::string(1, '\0'));
  EXPECT_EQ(strings.strings[5].bytes, std::string("tab\there \"quoted\" back\\slash\0", 29));

  const ModuleSection& sites = m.sections[6];
  // One entry was numbered 0 and the labelled one 1, so count is 1 although there are two strings.
  EXPECT_EQ(sites.count, 1);
  EXPECT_EQ(sites.callSites[1], "web_write(x)");

  const ModuleSection& maps = m.sections[7];
  EXPECT_EQ(maps.count, 2);
  EXPECT_EQ(maps.maps[0].currentKey, -1);
  // m1 gives no low field. Its default is a marker for "no low key", since zero and negative
  // numbers are possible keys, as m2's -3 shows.
  EXPECT_EQ(maps.maps[0].lowKey, kMapNoLowKey);
  EXPECT_EQ(maps.maps[1].handle, 5);
  EXPECT_EQ(maps.maps[1].lowKey, -3);

  const std::vector<Instruction>& code = m.sections[8].code;
  // 27 instructions, numbered 0 to 26. The label end stands after the last one, which is allowed
  // in a code section and adds no instruction.
  ASSERT_EQ(code.size(), 27u);
  EXPECT_EQ(m.sections[8].count, 26);
  // Compares one instruction completely and puts its index into the failure message, since many of
  // the calls below look alike.
  auto is = [&](size_t i, Op op, int16_t x, int32_t y) {
    EXPECT_EQ(code[i].opcode, static_cast<int16_t>(op)) << i;
    EXPECT_EQ(code[i].x, x) << i;
    EXPECT_EQ(code[i].y, y) << i;
  };
  is(0, Op::LDC, 0, 1);        // slot of hello
  is(1, Op::WRITES, 0, 0);     // mnemonics in any case
  is(4, Op::CASE, 1, 6);       // table
  is(5, Op::JMP, 0, 25);       // done, a forward label
  is(7, Op::CASEENT, 0, 10);   // one
  is(10, Op::LDR, 0, 1);       // half
  // A type word such as real is accepted as an operand and becomes its type number.
  is(11, Op::WRITE, 0, kTypeReal);
  is(12, Op::MARK, 0, 2);      // fib
  is(14, Op::INDEX, 0, 1);     // vec
  is(15, Op::MAPSEL, 0, 1);    // m1
  is(16, Op::MAPBND, 2, 1);    // m2
  // The built-in's number goes to x and the call-site index to y.
  is(17, Op::BUILTIN, 12, 1);  // site
  is(19, Op::LDA, 1, -2);
  is(20, Op::LDC, 0, 'A');
  // Symbols can be part of an expression: the constant empty has slot 12, so empty + 1 is 13.
  is(21, Op::LDC, 0, 13);      // empty + 1
  is(22, Op::HALT, 3, 0);
  // .insn takes values that have no mnemonic, here opcode 200, and stores the three numbers
  // unchecked by any operand rule.
  EXPECT_EQ(code[23].opcode, 200);
  EXPECT_EQ(code[23].x, -1);
  EXPECT_EQ(code[23].y, 0x7fffffff);
  is(26, Op::RETF, 0, 0);

  // The later code section replaces the first; one instruction is padded,
  // since a table that starts at index 0 cannot store a single entry.
  EXPECT_EQ(m.sections[9].count, 1);
  ASSERT_EQ(m.sections[9].code.size(), 2u);
  EXPECT_EQ(m.sections[9].code[1].opcode, static_cast<int16_t>(Op::HALT));
}

// Pins the wording and layout of the disassembly, which a round trip leaves open: a text of plain
// numbers would survive that just as well.
TEST(ModText, DisassemblyReadsAsTheTextForm) {
  std::string text;
  RoundTrip(Assemble(kEverySection), &text);
  // Code labels only name indexes of the code section that runs; the
  // replaced section keeps plain numbers.
  EXPECT_NE(text.find("        JMP      25"), std::string::npos) << text;
  EXPECT_NE(text.find(".insn 200, -1, 2147483647"), std::string::npos) << text;
  // HALT has no operand of its own, so a nonzero x can only be written by name. "HALT 3" would be
  // refused as having too many operands.
  EXPECT_NE(text.find("HALT     x=3"), std::string::npos) << text;
  // Names from the source are not kept in a module, so references come back as numbers. The fields
  // appear in a fixed order of the disassembler's, with link before ref, whatever order the source
  // used.
  EXPECT_NE(text.find("[2] \"FIB\" kind=func type=integer link=1 ref=3 level=1 addr=26"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(".reserved \"KVM compiled\\x1A\""), std::string::npos) << text;
  EXPECT_NE(text.find("[4] raw \"\\x00\\x01\\x00\\x00\\x00\\x00\""), std::string::npos) << text;
  EXPECT_NE(text.find("[1] 0.5"), std::string::npos) << text;
  // A NUL inside the string forces the raw form, because the quoted form refuses one and adds its
  // own at the end.
  EXPECT_NE(text.find("slot=11 raw \"a\\x00b\\x00\""), std::string::npos) << text;

  RoundTrip(Assemble(kHello), &text);
  // This module has a single code section, so the address of the program does become a label here,
  // unlike FIB's above.
  EXPECT_NE(text.find("[1] \"HELLO\" kind=proc addr=L0"), std::string::npos) << text;
  // The source has these characters in UTF-8, and the module holds their code page 437 bytes, 0x94
  // and 0xB0. The disassembly writes those bytes as escapes.
  EXPECT_NE(text.find("slot=1 \"Hello, w\\x94rld \\xB0\""), std::string::npos) << text;
  EXPECT_NE(text.find("L0:\n        LDC      1"), std::string::npos) << text;
  EXPECT_NE(text.find("WRITE    char"), std::string::npos) << text;
}

TEST(ModText, CaseTablesAndLoopsGetLabels) {
  // Labels are named after the instruction index. Counting from 0, the table tab starts at 2,
  // first is 6, second is 7, again is 11 and out is 12. The CASEENT lines come in pairs, first the
  // value to match and then the target.
  std::string source = R"(
.idents
[1] p: "P" kind=proc addr=go
.blocks
[1] last=p
[2] vars=9
.code
go:     LDC 2
        CASE 0, tab
tab:    CASEENT 1
        CASEENT first
        CASEENT 2
        CASEENT second
first:  JMP out
second: LDA 1, 7
        LDC 1
        LDC 3
        FOR1UP out
again:  FOR2UP again
out:    HALT
)";
  std::string text;
  std::vector<std::byte> bytes = Assemble(source);
  EXPECT_EQ(RoundTrip(bytes, &text), bytes);
  EXPECT_NE(text.find("CASE     0, L2"), std::string::npos) << text;
  EXPECT_NE(text.find("CASEENT  L6"), std::string::npos) << text;
  EXPECT_NE(text.find("CASEENT  L7"), std::string::npos) << text;
  // The value 2 happens to equal the index of the label L2, so a disassembler that took each
  // CASEENT for a target would print L2 here.
  EXPECT_NE(text.find("CASEENT  2"), std::string::npos) << text;  // a label value stays a number
  EXPECT_NE(text.find("FOR2UP   L11"), std::string::npos) << text;
}

// Shows that the interpreter's own loader agrees with the assembler about the format, as the other
// checks mostly use the module reader.
TEST(ModText, AssembledModulesLoadAndRun) {
  Machine m;
  ASSERT_TRUE(m.Load(Assemble(kHello)));
  EXPECT_TRUE(Interpret(*m.state, "", nullptr)) << m.state->errorMessage;
  // LDC 'x' with WRITE char prints x, and 6 times 7 with WRITE integer prints 42. WRITELN stands
  // before both, so nothing follows the 42.
  EXPECT_EQ(m.output, "Hello, w\x94rld \xB0\nx42");

  Machine every;
  // This module is loaded but not run: its code was written to cover the text form and is no
  // sensible program.
  EXPECT_TRUE(every.Load(Assemble(kEverySection)));
  // 1 and not 26, so the later code section has taken the place of the first in the machine as
  // well.
  EXPECT_EQ(every.state->lastCode, 1);
  EXPECT_EQ(every.state->identCount, 6);
}

// Whatever the loader accepts, the reader accepts and the text form keeps
// byte for byte; whatever the reader gets, it survives.
TEST(ModText, MutatedModulesRoundTripWheneverTheLoaderTakesThem) {
  std::vector<std::vector<std::byte>> seeds = {Assemble(kEverySection), Assemble(kHello)};
  // A fixed seed, and mt19937 gives the same sequence on each platform, so the round number in a
  // failure message is enough to find the bytes again.
  std::mt19937 rng(20261222);
  // One state serves all rounds, so each round must initialise it before loading and release it
  // afterwards, whether or not the load succeeded.
  auto state = std::make_unique<InterpreterState>();
  int loaded = 0;
  for (int round = 0; round < 600; ++round) {
    std::vector<std::byte> bytes = seeds[static_cast<size_t>(round) % seeds.size()];
    int changes = 1 + static_cast<int>(rng() % 3);
    for (int c = 0; c < changes; ++c) {
      // Needs a size above zero; the push_back at the end of the loop guarantees that for the next
      // change.
      size_t at = rng() % bytes.size();
      // Of the six values, 0 cuts the file short, 1 inserts a byte and the other four overwrite
      // one. Most mutations therefore keep the length, which leaves more modules loadable.
      switch (rng() % 6) {
        case 0: bytes.resize(at); break;
        case 1: bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), std::byte(rng())); break;
        default: bytes[at] = std::byte(rng()); break;
      }
      // Cutting at 0 leaves nothing, and the next change would then take a remainder by zero.
      if (bytes.empty()) bytes.push_back(std::byte{0});
    }
    ASSERT_TRUE(InitMachine(*state));
    bool loaderTakes = LoadModuleBytes(*state, bytes);
    ReleaseMachine(*state, true, true);
    ModuleImage image;
    std::string error;
    bool readerTakes = ParseModuleImage(bytes, image, error);
    // The rule works in one direction: the reader must take what the loader takes, but it may also
    // accept a file that the loader refuses.
    if (loaderTakes) {
      ++loaded;
      ASSERT_TRUE(readerTakes) << "round " << round << ": " << error;
    }
    if (readerTakes) {
      // Damaged but readable input must be kept as it is. A reader that quietly repaired a field
      // would be found here.
      ASSERT_EQ(EncodeModuleImage(image), bytes) << "round " << round;
      ASSERT_EQ(RoundTrip(bytes), bytes) << "round " << round;
    } else {
      // A refusal has to come with a reason.
      EXPECT_FALSE(error.empty());
    }
  }
  // Guards against a test that checks nothing. If nearly all the mutated files were refused, the
  // rule about the loader would hardly have been tried.
  EXPECT_GT(loaded, 50);
}

TEST(ModText, ReaderRejectsMalformedFilesWithTheOffset) {
  std::vector<std::byte> good = Assemble(kHello);
  // Returns a copy of the good module with one 32-bit value overwritten, so each case differs from
  // a loadable file in one place.
  auto with = [&](size_t at, int32_t v) {
    std::vector<std::byte> b = good;
    WriteLe32(b, at, v);
    return b;
  };
  // The header takes 101 bytes, which is why the messages name offset 101. A section begins with
  // its type and, 4 bytes on, its count. A file of 100 bytes thus lacks part of the header, and
  // one of 105 has the type but not the count.
  const size_t firstSection = kvm::kHeaderSize;
  struct Case {
    std::vector<std::byte> bytes;
    std::string message;
  } cases[] = {
      {{}, "file too short for a module header (0 bytes"},
      {std::vector<std::byte>(good.begin(), good.begin() + 100), "too short"},
      {std::vector<std::byte>(good.begin(), good.begin() + 105), "offset 101: file ends inside a section header"},
      {std::vector<std::byte>(good.begin(), good.end() - 1), "file ends inside the code section"},
      {with(firstSection, 8), "offset 101: unknown section type 8"},
      {with(firstSection + 4, -1), "negative count"},
      {with(firstSection + 4, 3001), "count 3001 beyond the table's capacity (at most 3000)"},
      {with(firstSection + 4, 2000000000), "beyond the table's capacity"},
  };
  for (const Case& c : cases) {
    ModuleImage image;
    std::string error;
    EXPECT_FALSE(ParseModuleImage(c.bytes, image, error)) << c.message;
    // The message only has to be contained in the error, so cases can leave out the offset or the
    // end of the sentence.
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
  // A string constant whose length runs past the end of the file.
  ModuleImage image;
  std::string error;
  ASSERT_TRUE(ParseModuleImage(good, image, error));
  std::vector<std::byte> bytes;
  std::vector<std::byte> head(good.begin(), good.begin() + kvm::kHeaderSize);
  bytes = head;
  // Builds a string section by hand behind a valid header. The last value is the length, 1000, and
  // no bytes follow it. The error calls the constant number 1, its place in the section.
  for (int32_t v : {5, 1, 3, 1000}) {
    // The old size must be taken before the resize, since it is where the new value goes.
    size_t at = bytes.size();
    bytes.resize(at + 4);
    WriteLe32(bytes, at, v);
  }
  EXPECT_FALSE(ParseModuleImage(bytes, image, error));
  EXPECT_NE(error.find("string constant 1 has a bad length 1000"), std::string::npos) << error;
}

TEST(ModText, DiagnosticsNameFileAndLine) {
  // The expected text may be just the start of the message. That keeps rows short where the full
  // message goes on, for instance with a list of field names.
  struct Case {
    std::string text;
    std::string diagnostic;
  } cases[] = {
      {".code\n  FOO 1", "bad.kvmtext:2: unknown instruction 'FOO'"},
      {".code\n LDV 1", "bad.kvmtext:2: LDV takes 2 operands: x (level), y (offset)"},
      {".code\n HALT 5", "bad.kvmtext:2: too many operands for HALT"},
      {".code\n LDC 1 2", "bad.kvmtext:2: ',' expected between operands, found 2"},
      {".code\n LDC x=1", "bad.kvmtext:2: LDC takes 1 operand: y (integer)"},
      {".code\n LDC 1, y=2", "bad.kvmtext:2: operand y given twice"},
      {".code\n JMP nowhere", "bad.kvmtext:2: undefined symbol 'nowhere'"},
      {".strings\nmsg: \"x\"\n.code\n JMP msg",
       "bad.kvmtext:4: 'msg' is a string constant, not a code label (JMP operand y (target))"},
      {".code\nL: HALT\nL: HALT", "bad.kvmtext:3: symbol 'L' already defined on line 2"},
      {".code\n LDC 99999999999", "bad.kvmtext:2: LDC operand y (integer) 99999999999 out of range"},
      {".code\n LDV 70000, 1", "bad.kvmtext:2: LDV operand x (level) 70000 out of range"},
      {".code\n LDC 0x", "bad.kvmtext:2: bad hexadecimal number"},
      {".code\n LDC 12ab", "bad.kvmtext:2: bad number '12a'"},
      {".code\n LDC ''", "bad.kvmtext:2: empty character literal"},
      {".code\n LDC 'ab'", "bad.kvmtext:2: character literal not closed"},
      {".code\n LDC (1", "bad.kvmtext:2: ')' missing"},
      {".code\n LDC", "bad.kvmtext:2: LDC takes 1 operand"},
      {".code\n .insn 1, 2", "bad.kvmtext:2: .insn needs three values: opcode, x, y"},
      {".code\n 5", "bad.kvmtext:2: instruction expected, found 5"},
      {".code\n LDC #", "bad.kvmtext:2: unexpected '#'"},
      {".title \"" + std::string(42, 'a') + "\"", "bad.kvmtext:1: .title longer than 41 bytes"},
      {".title \"a\"\n.title \"b\"", "bad.kvmtext:2: .title given twice"},
      {".reserved 5", "bad.kvmtext:1: .reserved needs a quoted string"},
      {".version 1 2", "bad.kvmtext:1: unexpected 2"},
      {".main prog\n.idents\nprog: \"P\"", "bad.kvmtext:1: 'prog' is an identifier, not a block"},
      {".version x", "bad.kvmtext:1: 'x': a number is needed here"},
      {".strings\n\"abc", "bad.kvmtext:2: string not closed"},
      {".strings\n\"a\\q\"", "bad.kvmtext:2: unknown escape \\q"},
      {".strings\n\"a\\x4\"", "bad.kvmtext:2: \\x needs two hexadecimal digits"},
      {".strings\n\"\xe2\x82\xac\"", "bad.kvmtext:2: character U+20AC has no code page 437 form"},
      {".strings\n\"\xff\"", "bad.kvmtext:2: byte 0xFF is not UTF-8 text; write \\xFF"},
      {".strings\n\"\xc1\x81\"", "bad.kvmtext:2: byte 0xC1 is not UTF-8 text"},
      {".strings\n\"\xc3\"", "bad.kvmtext:2: byte 0xC3 is not UTF-8 text"},
      {".strings\n\"a\tb\"", "bad.kvmtext:2: control character 0x09 in a string; write \\x09"},
      {".strings\n\"a\\0b\"", "bad.kvmtext:2: a string constant ends at its first NUL"},
      {".strings\nslot=4001 \"a\"", "bad.kvmtext:2: slot 4001 out of range (0 to 4000)"},
      {".strings\n[1] \"a\"", "bad.kvmtext:2: string constants have no index"},
      {".strings\nslot=3", "bad.kvmtext:2: string constant expected"},
      {".idents\n[2] \"A\"\n[1] \"B\"", "bad.kvmtext:3: entry [1] out of order (the next entry is [3])"},
      {".idents\n\"" + std::string(31, 'N') + "\"", "bad.kvmtext:2: identifier name longer than 30"},
      {".idents\n\"X\" colour=3", "bad.kvmtext:2: unknown field 'colour' (fields: kind, type"},
      {".idents\n\"X\" kind=3 kind=4", "bad.kvmtext:2: field 'kind' given twice"},
      {".idents\n\"X\" type=colour", "bad.kvmtext:2: undefined symbol 'colour'"},
      {".idents\n\"X\" level=256", "bad.kvmtext:2: level 256 out of range (0 to 255)"},
      {".idents\n[3001] \"X\"", "bad.kvmtext:2: entry index 3001 out of range (0 to 3000)"},
      {".blocks\n[1] last=1 \"x\"", "bad.kvmtext:2: unexpected a string"},
      {".blocks\nb:", "bad.kvmtext:2: label 'b' has no entry"},
      {".reals\n1e400", "bad.kvmtext:2: real constant 1e400 out of range"},
      {".reals\nhalf", "bad.kvmtext:2: real number expected"},
      {".reals\nraw \"abc\"", "bad.kvmtext:2: raw real needs a string of exactly 6 bytes"},
      {".callsites\n\"" + std::string(256, 'c') + "\"", "bad.kvmtext:2: call-site string longer than 255"},
      {".maps\n[31]", "bad.kvmtext:2: entry index 31 out of range (0 to 30)"},
      {"HALT", "bad.kvmtext:1: entry outside a section"},
      {"x: .code", "bad.kvmtext:1: label 'x' outside a section"},
      {".bogus", "bad.kvmtext:1: unknown directive .bogus"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> diags = Diagnostics(c.text);
    // An ASSERT, because the next line reads the first element.
    ASSERT_FALSE(diags.empty()) << c.text;
    // Later messages for the same text are not looked at. If the message is shorter than expected,
    // substr gives what there is and the comparison fails normally.
    EXPECT_EQ(diags[0].substr(0, c.diagnostic.size()), c.diagnostic) << c.text;
  }
}

// Four faults in one text, with a correct LDC between them. Each line that cannot be read is
// skipped and the next one is read as usual, even in another section.
TEST(ModText, EveryProblemIsReportedNotOnlyTheFirst) {
  std::vector<std::string> diags =
      Diagnostics(".code\n BOGUS\n LDC 1\n JMP missing\n LDV 1\n.strings\n\"unclosed\n");
  ASSERT_EQ(diags.size(), 4u);
  // rfind with position 0 tests whether the message starts with this text.
  EXPECT_EQ(diags[0].rfind("bad.kvmtext:2:", 0), 0u);
  EXPECT_EQ(diags[1].rfind("bad.kvmtext:5:", 0), 0u);
  EXPECT_EQ(diags[2].rfind("bad.kvmtext:7:", 0), 0u);
  EXPECT_EQ(diags[3].rfind("bad.kvmtext:4:", 0), 0u);  // symbols resolve at the end
}

TEST(ModText, HandWrittenDefaults) {
  // An empty text is a header alone: version 2, main block 1, no title.
  std::vector<std::byte> bytes = Assemble("; nothing\n");
  // No section is written for an empty text, not even an empty one.
  ASSERT_EQ(bytes.size(), kvm::kHeaderSize);
  EXPECT_EQ(ReadLe32(bytes, kvm::kHeaderVersion), 2);
  EXPECT_EQ(ReadLe32(bytes, kvm::kHeaderMainBlock), 1);
  EXPECT_EQ(ReadU8(bytes, kvm::kHeaderTitle), 0);

  // Hexadecimal and character values, unary minus, comments, duplicate
  // explicit slots (a warning: the later constant wins, as on load).
  std::vector<std::string> diags;
  ModuleImage image;
  // The call succeeds and still fills diags, so callers cannot take a non-empty list as failure.
  ASSERT_TRUE(AssembleModule(".strings\nslot=3 \"a\" ; one\nslot=3 \"b\"\n.code\n LDC -0x10\n LDC ';'\n",
                             "w.kvmtext", image, diags));
  ASSERT_EQ(diags.size(), 1u);
  EXPECT_EQ(diags[0], "w.kvmtext:3: warning: slot 3 already holds a constant; this one replaces it");
  // The strings are section 0 and the code is section 1. The minus sign is applied to the
  // hexadecimal number: -0x10 is -16.
  EXPECT_EQ(image.sections[1].code[0].y, -16);
  // Inside quotes a semicolon is a character and does not begin a comment.
  EXPECT_EQ(image.sections[1].code[1].y, ';');

  // Sixteen-bit fields take unsigned hex; they are stored as the same bits.
  ASSERT_TRUE(AssembleModule(".code\n LDV 0xffff, 0xffffffff\n HALT\n", "w", image, diags));
  // 0xffff fills the 16 bits of x and reads back as -1. A value that needs more than 16 bits, such
  // as 70000, is refused as out of range.
  EXPECT_EQ(image.sections[0].code[0].x, -1);
  EXPECT_EQ(image.sections[0].code[0].y, -1);
}

}  // namespace
