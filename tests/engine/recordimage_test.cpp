// Record images on hand-made identifier, block and array entries.
#include "engine/recordimage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/gate.h"
#include "engine/machine.h"
#include "engine/runner.h"
#include "engine/stdfunc_host.h"
#include "engine/stdfuncs.h"
#include "testutil.h"

namespace {

using kiv::kTypeArray;
using kiv::kTypeBoolean;
using kiv::kTypeByte;
using kiv::kTypeChar;
using kiv::kTypeInteger;
using kiv::kTypeReal;
using kiv::kTypeRecord;
using kiv::kTypeString;

// Record type (block 1), in declaration order:
//   ident  field                 cell  image bytes
//   2      name: string[5]       0     6
//   3      age: integer (1)      1     1
//   4      count: integer        2     2 (undeclared)
//   5      big: integer (4)      3     4
//   6      flag: boolean         4     1
//   7      ch: char              5     1
//   8      money: real           6     6
//   9      list: array[1..3] of integer (2)   7..9   6
//   10     inner: record x: integer; s: string[3] end (block 2)   10..11   6
//   13     odd: integer (3)      12    3
//   14     small: one-byte value 13    1
// 37 bytes. Variables: ident 20 (cell 100), ident 21 (cell 200), ident 22
// (cell 300, a record of block 3 with one undeclared string).
constexpr int32_t kImageSize = 37;
constexpr int kVarA = 20, kVarB = 21, kVarC = 22;
constexpr int32_t kCellA = 100, kCellB = 200, kCellC = 300;

class RecordImage : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kiv::InitMachine(*s));
    s->running = true;
    Field(2, 0, kTypeString, 0, 5);
    Field(3, 2, kTypeInteger, 1, 1);
    Field(4, 3, kTypeInteger, 2, -1);
    Field(5, 4, kTypeInteger, 3, 4);
    Field(6, 5, kTypeBoolean, 4, -1);
    Field(7, 6, kTypeChar, 5, -1);
    Field(8, 7, kTypeReal, 6, -1);
    Field(9, 8, kTypeArray, 7, -1, 1);
    Field(10, 9, kTypeRecord, 10, -1, 2);
    Field(11, 0, kTypeInteger, 0, -1);
    Field(12, 11, kTypeString, 1, 3);
    Field(13, 10, kTypeInteger, 12, 3);
    Field(14, 13, kTypeByte, 13, -1);
    Field(15, 0, kTypeString, 0, -1);
    s->blocks[1].lastIdent = 14;
    s->blocks[1].imageSize = kImageSize;
    s->blocks[2].lastIdent = 12;
    s->blocks[2].imageSize = 6;
    s->blocks[3].lastIdent = 15;
    s->blocks[3].imageSize = 256;
    s->blockCount = 3;
    kiv::ArrayEntry& a = s->arrays[1];
    a.elementType = kTypeInteger;
    a.low = 1;
    a.high = 3;
    a.elementSize = 1;
    a.elementImageSize = 2;
    s->arrayCount = 1;
    Var(kVarA, kCellA, 1);
    Var(kVarB, kCellB, 1);
    Var(kVarC, kCellC, 3);
    s->identCount = 30;
    s->display[1] = 0;
  }
  void TearDown() override { kiv::ReleaseMachine(*s, true, true); }

  void Field(int i, int link, uint8_t type, int32_t offset, int32_t declared, int16_t ref = 0) {
    kiv::IdentEntry& e = s->idents[static_cast<size_t>(i)];
    e.kind = kiv::kIdentVariable;
    e.link = static_cast<int16_t>(link);
    e.type = type;
    e.address = offset;
    e.imageSize = declared;
    e.reference = ref;
  }
  void Var(int i, int32_t cell, int16_t block) {
    kiv::IdentEntry& e = s->idents[static_cast<size_t>(i)];
    e.kind = kiv::kIdentVariable;
    e.type = kTypeRecord;
    e.level = 1;
    e.address = cell;
    e.reference = block;
  }
  kiv::StackCell& Cell(int32_t i) { return s->stack[static_cast<size_t>(i)]; }
  std::string Text(int32_t cell) { return std::string(kiv::SlotText(*s, Cell(cell).Int())); }
  void SetText(int32_t cell, std::string_view text) {
    int32_t slot = 0;
    ASSERT_TRUE(kiv::NewStringSlot(*s, text, slot));
    Cell(cell).SetInt(slot);
  }
  void FillA() {
    SetText(kCellA + 0, "Alice");
    Cell(kCellA + 1).SetInt(200);
    Cell(kCellA + 2).SetInt(-2);
    Cell(kCellA + 3).SetInt(-100000);
    Cell(kCellA + 4).SetBool(true);
    Cell(kCellA + 5).SetByte('Z');
    kiv::Real48 r{};
    ASSERT_TRUE(kiv::LongToReal48(1.5L, r));
    Cell(kCellA + 6).SetReal(r);
    Cell(kCellA + 7).SetInt(1);
    Cell(kCellA + 8).SetInt(0x1234);
    Cell(kCellA + 9).SetInt(-1);
    Cell(kCellA + 10).SetInt(513);
    SetText(kCellA + 11, "xy");
    Cell(kCellA + 12).SetInt(0x7abcdef);
    Cell(kCellA + 13).SetInt(0x1ff);
  }

  std::unique_ptr<kiv::InterpreterState> s = std::make_unique<kiv::InterpreterState>();
};

const std::vector<uint8_t> kExpected = {
    5,    'A',  'l',  'i',  'c',  'e',   // name
    200,                                 // age
    0xfe, 0xff,                          // count
    0x60, 0x79, 0xfe, 0xff,              // big = -100000
    1,    'Z',                           // flag, ch
    0x81, 0,    0,    0,    0,    0x40,  // money = 1.5
    1,    0,    0x34, 0x12, 0xff, 0xff,  // list
    0x01, 0x02, 2,    'x',  'y',  0,     // inner
    0xef, 0xcd, 0xab,                    // odd: the low three bytes
    0xff,                                // small
};

TEST_F(RecordImage, ExportLayoutAndImportRoundTrip) {
  FillA();
  ASSERT_EQ(kExpected.size(), static_cast<size_t>(kImageSize));
  EXPECT_EQ(kiv::RecordImageSize(*s, kVarA), kImageSize);
  std::vector<uint8_t> image(kiv::kRecordImageCapacity, 0xee);
  ASSERT_TRUE(kiv::ExportRecordImage(*s, image, kVarA, 1));
  EXPECT_EQ(std::vector<uint8_t>(image.begin(), image.begin() + kImageSize), kExpected);
  EXPECT_EQ(image[kImageSize], 0xee);  // nothing written after the image

  ASSERT_TRUE(kiv::ImportRecordImage(*s, image, kVarB, 1));
  EXPECT_EQ(Text(kCellB + 0), "Alice");
  EXPECT_NE(Cell(kCellB).Int(), Cell(kCellA).Int());  // a slot of its own
  EXPECT_EQ(Cell(kCellB + 1).Int(), 200);
  EXPECT_EQ(Cell(kCellB + 2).Int(), -2);
  EXPECT_EQ(Cell(kCellB + 3).Int(), -100000);
  EXPECT_TRUE(Cell(kCellB + 4).Bool());
  EXPECT_EQ(Cell(kCellB + 5).Byte(), 'Z');
  EXPECT_EQ(kiv::CellReal(Cell(kCellB + 6)), 1.5L);
  EXPECT_EQ(Cell(kCellB + 7).Int(), 1);
  EXPECT_EQ(Cell(kCellB + 8).Int(), 0x1234);
  EXPECT_EQ(Cell(kCellB + 9).Int(), -1);
  EXPECT_EQ(Cell(kCellB + 10).Int(), 513);
  EXPECT_EQ(Text(kCellB + 11), "xy");
  EXPECT_EQ(Cell(kCellB + 12).Int(), 0xabcdef);
  EXPECT_EQ(Cell(kCellB + 13).Int(), 0xff);
  EXPECT_EQ(Cell(kCellB + 1).tag, kTypeInteger);
  EXPECT_EQ(Cell(kCellB + 6).tag, kTypeReal);

  // Exporting the imported copy gives the same bytes again.
  std::vector<uint8_t> again(kImageSize);
  ASSERT_TRUE(kiv::ExportRecordImage(*s, again, kVarB, 1));
  EXPECT_EQ(again, kExpected);
}

TEST_F(RecordImage, StringsCutZeroFilledAndTakenAtMostN) {
  FillA();
  SetText(kCellA, "abcdefgh");  // longer than its 5 positions
  SetText(kCellA + 11, "");
  std::vector<uint8_t> image(kImageSize, 0xee);
  ASSERT_TRUE(kiv::ExportRecordImage(*s, image, kVarA, 1));
  EXPECT_EQ(std::vector<uint8_t>(image.begin(), image.begin() + 6),
            (std::vector<uint8_t>{5, 'a', 'b', 'c', 'd', 'e'}));
  EXPECT_EQ(std::vector<uint8_t>(image.begin() + 29, image.begin() + 33),
            (std::vector<uint8_t>{0, 0, 0, 0}));

  // A length byte above the declared length takes N characters; an empty
  // text leaves the cell with the empty-string slot.
  SetText(kCellB, "before");
  SetText(kCellB + 11, "old");
  int32_t oldSlot = Cell(kCellB + 11).Int();
  image[0] = 200;
  ASSERT_TRUE(kiv::ImportRecordImage(*s, image, kVarB, 1));
  EXPECT_EQ(Text(kCellB), "abcde");
  EXPECT_EQ(Cell(kCellB + 11).Int(), 0);
  EXPECT_FALSE(s->slots[static_cast<size_t>(oldSlot)]->inUse);

  // An existing slot of the variable is written in place.
  int32_t nameSlot = Cell(kCellB).Int();
  image[0] = 2;
  ASSERT_TRUE(kiv::ImportRecordImage(*s, image, kVarB, 1));
  EXPECT_EQ(Cell(kCellB).Int(), nameSlot);
  EXPECT_EQ(Text(kCellB), "ab");
}

TEST_F(RecordImage, UndeclaredStringTakes256Bytes) {
  EXPECT_EQ(kiv::RecordImageSize(*s, kVarC), 256);
  SetText(kCellC, std::string(300, 'q'));
  std::vector<uint8_t> image(256, 0xee);
  ASSERT_TRUE(kiv::ExportRecordImage(*s, image, kVarC, 1));
  EXPECT_EQ(image[0], 255);
  EXPECT_EQ(image[255], 'q');
  Cell(kCellC).SetInt(0);
  ASSERT_TRUE(kiv::ImportRecordImage(*s, image, kVarC, 1));
  EXPECT_EQ(Text(kCellC), std::string(255, 'q'));
}

TEST_F(RecordImage, AddressingFlags) {
  s->display[1] = 50;
  s->idents[kVarA].address = 10;  // flag 1: display[1] + 10 = 60; flag 0: 1 + 10 = 11
  EXPECT_EQ(kiv::VariableFirstCell(*s, kVarA, 1), 60);
  EXPECT_EQ(kiv::VariableFirstCell(*s, kVarA, 0), 11);
  std::vector<uint8_t> image(kExpected);
  ASSERT_TRUE(kiv::ImportRecordImage(*s, image, kVarA, 1));
  EXPECT_EQ(Cell(60 + 1).Int(), 200);
  ASSERT_TRUE(kiv::ImportRecordImage(*s, image, kVarA, 0));
  EXPECT_EQ(Cell(11 + 1).Int(), 200);
  s->idents[kVarA].address = 4990;  // the record would end past cell 5000
  EXPECT_FALSE(kiv::ImportRecordImage(*s, image, kVarA, 0));
  EXPECT_EQ(kiv::VariableFirstCell(*s, kVarA, 1), -1);
}

// A loaded module keeps the layout of each record type and places it where
// each call finds the variable.
TEST_F(RecordImage, KeptLayoutsConvertAsMadeOnes) {
  FillA();
  std::vector<uint8_t> made(kImageSize);
  ASSERT_TRUE(kiv::ExportRecordImage(*s, made, kVarA, 1));
  ASSERT_EQ(made, kExpected);
  s->tablesLoaded = true;  // as after a load: the tables stay as they are
  for (int round = 0; round < 2; ++round) {
    std::vector<uint8_t> kept(kImageSize);
    ASSERT_TRUE(kiv::ExportRecordImage(*s, kept, kVarA, 1));
    EXPECT_EQ(kept, kExpected) << round;
  }
  ASSERT_TRUE(s->recordLayouts);
  s->idents[kVarB].address = 4990;  // the record would end past cell 5000
  const std::vector<kiv::StackCell> before(s->stack.begin(), s->stack.end());
  EXPECT_FALSE(kiv::ImportRecordImage(*s, made, kVarB, 1));
  EXPECT_TRUE(std::equal(before.begin(), before.end(), s->stack.begin(),
                         [](const kiv::StackCell& a, const kiv::StackCell& b) {
                           return std::memcmp(&a, &b, sizeof a) == 0;
                         }));
  s->idents[kVarB].address = kCellB;
  ASSERT_TRUE(kiv::ImportRecordImage(*s, made, kVarB, 1));
  EXPECT_EQ(Text(kCellB), "Alice");
  EXPECT_EQ(Cell(kCellB + 9).Int(), -1);  // the array's last element
  EXPECT_EQ(Text(kCellB + 11), "xy");
  std::vector<uint8_t> again(kImageSize);
  ASSERT_TRUE(kiv::ExportRecordImage(*s, again, kVarB, 1));
  EXPECT_EQ(again, kExpected);
}

TEST_F(RecordImage, RefusedConversionsChangeNothing) {
  FillA();
  std::vector<uint8_t> image(kiv::kRecordImageCapacity + 10, 0xee);
  const std::vector<kiv::StackCell> before(s->stack.begin(), s->stack.end());
  auto same = [&] {
    for (size_t i = 0; i < before.size(); ++i)
      if (std::memcmp(&before[i], &s->stack[i], sizeof(kiv::StackCell)) != 0) return false;
    return true;
  };
  // Larger than 10240 bytes.
  s->blocks[1].imageSize = kiv::kRecordImageCapacity + 1;
  EXPECT_FALSE(kiv::ExportRecordImage(*s, image, kVarA, 1));
  EXPECT_FALSE(kiv::ImportRecordImage(*s, image, kVarA, 1));
  EXPECT_EQ(image[0], 0xee);
  EXPECT_TRUE(same());
  // Fields that do not fit the image size.
  s->blocks[1].imageSize = kImageSize - 1;
  EXPECT_FALSE(kiv::ExportRecordImage(*s, image, kVarA, 1));
  EXPECT_FALSE(kiv::ImportRecordImage(*s, image, kVarA, 1));
  // A buffer shorter than the image.
  s->blocks[1].imageSize = kImageSize;
  std::vector<uint8_t> small(kImageSize - 1);
  EXPECT_FALSE(kiv::ExportRecordImage(*s, small, kVarA, 1));
  EXPECT_FALSE(kiv::ImportRecordImage(*s, small, kVarA, 1));
  // A field chain that loops, a reference to no block, an array reference
  // to no array entry.
  s->idents[2].link = 14;
  EXPECT_FALSE(kiv::ImportRecordImage(*s, image, kVarA, 1));
  s->idents[2].link = 0;
  s->idents[9].reference = 7;
  EXPECT_FALSE(kiv::ExportRecordImage(*s, image, kVarA, 1));
  s->idents[9].reference = 1;
  s->idents[kVarA].reference = 99;
  EXPECT_FALSE(kiv::ImportRecordImage(*s, image, kVarA, 1));
  EXPECT_EQ(kiv::RecordImageSize(*s, kVarA), -1);
  EXPECT_FALSE(kiv::ImportRecordImage(*s, image, 4000, 1));
  EXPECT_EQ(image[0], 0xee);
  EXPECT_TRUE(same());
}

TEST_F(RecordImage, LargerImageBeforeTheFields) {
  // An image size above the fields' sum leaves bytes in front untouched:
  // the fields are placed from the end.
  s->blocks[1].imageSize = kImageSize + 3;
  FillA();
  std::vector<uint8_t> image(kImageSize + 3, 0xee);
  ASSERT_TRUE(kiv::ExportRecordImage(*s, image, kVarA, 1));
  EXPECT_EQ(image[0], 0xee);
  EXPECT_EQ(image[3], 5);
  EXPECT_EQ(image.back(), 0xff);
}

// getuserrecord-style built-in with two records: each variable through its
// own call-site entry, each with its own buffer.
bool TwoRecordHandler(kiv::BuiltinCall& call) {
  if (call.Number() != kiv::BuiltinNumber("getuserrecord")) return false;
  auto first = call.RecordBuffer(0);
  auto second = call.RecordBuffer(1);
  if (first.size() != 10240 || second.size() != 1024) return true;
  std::fill(first.begin(), first.end(), 0);
  std::fill(second.begin(), second.end(), 0);
  first[0] = 3;
  first[1] = 'B';
  first[2] = 'o';
  first[3] = 'b';
  first[6] = 42;
  second[0] = 1;
  second[1] = '!';
  second[6] = 7;
  call.ImportRecord(0);
  call.ImportRecord(1);
  return true;
}

TEST_F(RecordImage, TwoRecordArgumentsAndRecordSize) {
  kiv::SetFamilyHandler(kiv::BuiltinFamily::User, TwoRecordHandler);
  kiv::ScriptSession session;
  kiv::BuiltinArgs args{};
  kiv::StackCell result;
  kiv::DispatchBuiltin(kiv::BuiltinNumber("getuserrecord"), *s, args, result, session,
                       "E00201E00211");
  kiv::SetFamilyHandler(kiv::BuiltinFamily::User, nullptr);
  EXPECT_EQ(Text(kCellA), "Bob");
  EXPECT_EQ(Cell(kCellA + 1).Int(), 42);
  EXPECT_EQ(Text(kCellB), "!");
  EXPECT_EQ(Cell(kCellB + 1).Int(), 7);

  kiv::DispatchBuiltin(kiv::BuiltinNumber("getrecsize"), *s, args, result, session, "E00201");
  EXPECT_EQ(result.Int(), kImageSize);
  kiv::DispatchBuiltin(kiv::BuiltinNumber("getrecsize"), *s, args, result, session, "E00221");
  EXPECT_EQ(result.Int(), 256);
}

TEST_F(RecordImage, SecondRecordLargerThanItsBufferIsRefused) {
  // The second buffer holds 1024 bytes: a larger second record is not
  // converted at all.
  s->idents[15].imageSize = 2000;  // string[2000]: 2001 bytes
  s->blocks[3].imageSize = 2001;
  SetText(kCellC, "keep");
  kiv::SetFamilyHandler(kiv::BuiltinFamily::User, TwoRecordHandler);
  kiv::ScriptSession session;
  kiv::BuiltinArgs args{};
  kiv::StackCell result;
  kiv::DispatchBuiltin(kiv::BuiltinNumber("getuserrecord"), *s, args, result, session,
                       "E00201E00221");
  kiv::SetFamilyHandler(kiv::BuiltinFamily::User, nullptr);
  EXPECT_EQ(Text(kCellA), "Bob");
  EXPECT_EQ(Text(kCellC), "keep");
}

}  // namespace

namespace {

// Records read and written through the script file handles (standard
// functions 70 and 71) convert through the same images as the built-ins.
TEST_F(RecordImage, FileHandlesMoveRecordsAsImages) {
  kivtest::TempDir dir;
  kiv::ScriptSession session;
  kiv::InstallBuiltinHooks(session);  // installs the record conversion
  FillA();
  s->b = 0;
  s->stack[3].SetInt(-1);
  s->stack[4].SetInt(0);
  s->t = 10;
  s->status = kiv::kStatusRunning;
  auto push = [&](int32_t v) { s->stack[static_cast<size_t>(++s->t)].SetInt(v); };
  auto call = [&](int number) {
    s->current = kiv::Instruction{8, 0, number};
    kiv::StdFunction(*s, number);
  };
  int32_t name = 0;
  ASSERT_TRUE(kiv::NewStringSlot(*s, dir / "rec.dat", name));
  push(name);
  push(2);
  push(3);
  call(55);  // assign
  int32_t handle = s->stack[static_cast<size_t>(s->t)].Int();
  s->t = 10;
  push(handle);
  call(59);  // create
  for (int32_t v : {handle, kVarA, 0, kCellA, 0}) push(v);
  call(71);
  ASSERT_TRUE(s->running);
  push(handle);
  call(63);  // close
  std::string bytes = kivtest::ReadFile(dir / "rec.dat");
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), kExpected);

  push(handle);
  call(58);  // open
  for (int32_t v : {handle, kVarA, 0, kCellB, 0}) push(v);
  call(70);
  ASSERT_TRUE(s->running);
  EXPECT_EQ(s->t, 10);
  EXPECT_EQ(Text(kCellB), "Alice");
  EXPECT_EQ(Cell(kCellB + 3).Int(), -100000);
  EXPECT_EQ(Text(kCellB + 11), "xy");
  push(handle);
  call(63);
  kiv::SetRecordImageConverters(nullptr, nullptr);
}

}  // namespace
