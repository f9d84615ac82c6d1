// The user, online and language built-ins through the gate, on a small board
// in a temporary directory: results as scripts see them, record arguments
// passed as whole images into and out of script record variables.
#include "bbsdata/people_builtins.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <variant>
#include <vector>

#include "bbsdata/config.h"
#include "bbsdata/language.h"
#include "bbsdata/session.h"
#include "bbsdata/stats.h"
#include "bbsdata/useron.h"
#include "bbsdata/users.h"
#include "engine/builtins.h"
#include "engine/builtins_core.h"
#include "engine/gate.h"
#include "engine/machine.h"
#include "engine/module_builder.h"
#include "engine/recordimage.h"
#include "engine/runner.h"
#include "online_fixture.h"
#include "support/crc.h"
#include "support/dates.h"
#include "platform/log.h"
#include "testutil.h"

namespace {

using kiv::BuiltinNumber;
using kiv::Session;
using onlinetest::ByteAt;
using onlinetest::DwordAt;
using onlinetest::Image;
using onlinetest::StrAt;
using onlinetest::WordAt;

// Image sizes in bytes of the user record, the user extension buffer and the exit information. A
// user record lies inside the exit information from byte 241, so NoCalls, at 456 in the user
// record, is found at 241 + 456 = 697 there.
constexpr std::size_t kUser = 1016;
constexpr std::size_t kExt = 1024;
constexpr std::size_t kExit = 2363;

// A users.bbs record with a pattern in every byte the test does not set, so
// that a round trip that drops or moves a byte shows.
std::string User(const std::string& name, const std::string& handle, uint8_t attribute = 0,
                 uint8_t attribute2 = 0) {
  // The pattern goes in first and the fields are written over it; the other way round it would
  // wipe them out. The values wrap at 256: byte 36 gets 36 * 7 + 3 = 255 and byte 37 gets 262,
  // stored as 6, so neighbouring bytes differ and a shift by one byte is noticed.
  Image u(kUser);
  // The Name is a string[35] in the scripts' record: no pattern behind it.
  for (std::size_t i = 36; i < kUser; ++i) u.bytes[i] = static_cast<char>(i * 7 + 3);
  u.Str(0, name).Str(266, handle).Byte(434, attribute).Byte(435, attribute2);
  u.Str(887, "01-01-20").Str(896, "").Str(425, "01-01-20");
  return u.bytes;
}

// Wraps the identifier number of a record variable, so that the variant below can tell it from a
// plain integer argument.
struct Var {
  int ident;
};
using Arg = std::variant<int32_t, std::string, Var>;

// Fixture that plays the part of a running script: it lays out record variables in an interpreter
// state, fills and reads them as byte images, and dispatches built-ins by name with a matching
// call-site string. The board files live in the temporary directory of the base class, while the
// session, configuration and log are process-wide and are therefore set up anew for every test.
class PeopleBuiltins : public onlinetest::Board {
 protected:
  // Replaces the base class's SetUp without calling it, because ConfigureBoard repeats those steps
  // and adds the message base path and the log. The machine comes first, since the record
  // variables of the tests are laid out in its tables.
  void SetUp() override {
    ASSERT_TRUE(kiv::InitMachine(*s));
    s->running = true;
    // NewRecord makes variables of level 1, so with this base at 0 their addresses are also their
    // stack positions.
    s->display[1] = 0;
    ConfigureBoard();
    // The remembered extension size and the runner outlive a test. Without a runner the
    // user-support module cannot be started, which several tests below rely on.
    kiv::ForgetUserExtSize();
    kiv::SetUserSupportRunner(nullptr);
  }
  // Puts the process-wide log, runner, user source and session back, so that nothing here reaches
  // tests of other fixtures in the same process.
  void TearDown() override {
    kiv::ReleaseMachine(*s, true, true);
    kiv::Log() = kiv::LogSettings{};
    kiv::ForgetUserExtSize();
    kiv::SetUserSupportRunner(nullptr);
    kiv::SetSessionUserSource({});
    kiv::ResetSession();
  }

  // Users and online files in the one directory; files written before
  // this are found by the data-file resolution.
  void ConfigureBoard() {
    // Tests that need board files call this a second time after writing them. It replaces the
    // configuration and resets the session, so values such as UserExtSize or DefaultLanguage must
    // be set after the call or they are lost. The paths have to be in the configuration before
    // InitSystemNames resolves the file names from them.
    kiv::AllocateConfiguration();
    kiv::Config().ra->SetStr(kiv::ConfigRecord::kSysPath, sys.path() + "/");
    kiv::Config().ra->SetStr(kiv::ConfigRecord::kMsgBasePath, sys.path() + "/");
    kiv::InitSystemNames(1);
    kiv::ResetSession();
    kiv::UserOnBuffer().Clear();
    kiv::Log() = kiv::LogSettings{};
    // The log is set up by hand rather than from a configuration, and its file is put in the
    // temporary directory, where LogTexts reads it back.
    kiv::Log().configured = true;
    kiv::Log().fileName = File("system.log");
    kiv::Log().logStyle = 1;
  }

  // A record type and a variable of it: an optional string[35] first (the
  // Name of a user record), then one-byte values up to size bytes.
  int NewRecord(int32_t size, bool leadingName = false) {
    // A string[35] takes 36 image bytes with its length byte, but only one stack cell, which holds
    // a string slot. A user record of 1016 bytes thus becomes one string and 980 byte elements,
    // 981 cells in all, while an image without a name takes one cell for each byte.
    const int32_t nameBytes = leadingName ? 36 : 0;
    const int16_t count = static_cast<int16_t>(size - nameBytes);
    int link = 0;
    if (leadingName) {
      link = Ident(kiv::kTypeString, 0, 35, 0, 0);
    }
    // The count is raised before it is used, so afterwards it is also the index of the new entry;
    // the field identifier below refers to the array by it.
    kiv::ArrayEntry& a = s->arrays[static_cast<std::size_t>(++s->arrayCount)];
    a.elementType = kiv::kTypeByte;
    a.low = 0;
    a.high = static_cast<int16_t>(count - 1);
    a.elementSize = 1;
    a.elementImageSize = 1;
    // The array starts one cell into the record when a name precedes it, and its link leads back
    // to the name's identifier. Without a name the link is 0, which ends the chain of fields.
    const int field =
        Ident(kiv::kTypeArray, leadingName ? 1 : 0, -1, link, static_cast<int16_t>(s->arrayCount));
    // The block describes the record type: it names the last field, from which the others are
    // reached through their links, and the size of the whole image. The variable made next refers
    // to this block.
    kiv::BlockEntry& b = s->blocks[static_cast<std::size_t>(++s->blockCount)];
    b.lastIdent = static_cast<int16_t>(field);
    b.imageSize = size;
    const int var = Ident(kiv::kTypeRecord, nextCell_, -1, 0, static_cast<int16_t>(s->blockCount));
    s->idents[static_cast<std::size_t>(var)].level = 1;
    // Reserves the cells just laid out, so that the next record does not overlap this one. The
    // check after it catches a test whose records no longer fit on the stack.
    nextCell_ += (leadingName ? 1 : 0) + count;
    EXPECT_LE(nextCell_, kiv::kStackTop);
    return var;
  }
  // Appends a variable to the identifier table and returns its index, which serves as link, as
  // lastIdent or as the number in a call-site entry. The declared size is the maximum length for a
  // string and -1 for the arrays and records made here.
  int Ident(uint8_t type, int32_t address, int32_t declared, int link, int16_t ref) {
    const int i = ++s->identCount;
    kiv::IdentEntry& e = s->idents[static_cast<std::size_t>(i)];
    e.kind = kiv::kIdentVariable;
    e.type = type;
    e.address = address;
    e.imageSize = declared;
    e.link = static_cast<int16_t>(link);
    e.reference = ref;
    return i;
  }

  // Exports the variable as the flat byte image that a built-in would receive, so expectations can
  // be written at file offsets.
  std::string Get(int var) {
    std::vector<uint8_t> image(static_cast<std::size_t>(kiv::RecordImageSize(*s, var)));
    EXPECT_TRUE(kiv::ExportRecordImage(*s, image, var, 1));
    return std::string(image.begin(), image.end());
  }
  // The image is brought to the size of the variable before the import: shorter text is filled up
  // with zeros and longer text is cut. Putting "CCCCCCCC" into a 1024-byte record therefore also
  // clears its other 1016 bytes.
  void Put(int var, const std::string& bytes) {
    std::vector<uint8_t> image(bytes.begin(), bytes.end());
    image.resize(static_cast<std::size_t>(kiv::RecordImageSize(*s, var)));
    ASSERT_TRUE(kiv::ImportRecordImage(*s, image, var, 1));
  }

  // Runs a built-in as the machine does: strings in slots of their own,
  // records named by the call-site string; the result starts as a copy of
  // the first argument.
  kiv::StackCell Call(std::string_view name, const std::vector<Arg>& in = {}) {
    // Arguments that a test leaves out stay zero. So does the cell of a record argument, which is
    // known only by its entry in the call-site string; a call with 1, Var{5}, Var{9} and 0 gives
    // "iE00051E00091i".
    kiv::BuiltinArgs args{};
    std::string site;
    for (std::size_t k = 0; k < in.size(); ++k) {
      if (const auto* text = std::get_if<std::string>(&in[k])) {
        int32_t slot = 0;
        EXPECT_TRUE(kiv::NewStringSlot(*s, *text, slot));
        args[k].SetInt(slot);
        site += 's';
      } else if (const auto* v = std::get_if<Var>(&in[k])) {
        // An entry is E, four digits of the identifier number and a final 1, so six characters and
        // the terminator fit in the buffer.
        char entry[8];
        std::snprintf(entry, sizeof entry, "E%04d1", v->ident);
        site += entry;
      } else {
        args[k].SetInt(std::get<int32_t>(in[k]));
        site += 'i';
      }
    }
    kiv::StackCell result = args[0];
    kiv::DispatchBuiltin(BuiltinNumber(name), *s, args, result, session, site);
    return result;
  }
  // Gives the cell itself rather than its image, so a test can see that a Name arrived as a real
  // script string.
  kiv::StackCell& FirstCell(int var) {
    return s->stack[static_cast<std::size_t>(kiv::VariableFirstCell(*s, var, 1))];
  }
  std::string Text(const kiv::StackCell& c) { return std::string(kiv::SlotText(*s, c.Int())); }

  // The const view is asked for because this only reads; the bytes are copied, so the result does
  // not follow later changes to the session.
  std::string SessionUser() const {
    auto u = std::as_const(Session().exitInfo).User();
    return std::string(reinterpret_cast<const char*>(u.data()), u.size());
  }
  // The caller must pass at least 1016 bytes, since the index into the text is not checked.
  void SetSessionUserImage(const std::string& bytes) {
    auto u = Session().exitInfo.User();
    for (std::size_t i = 0; i < kUser; ++i) u[i] = static_cast<std::byte>(bytes[i]);
  }
  // Reduces the log to what a test can predict: the two leading characters with the mark, then the
  // text from column 12 on, leaving out the ten characters between them. Shorter lines are passed
  // over because substr would throw on them, and a log that was never written gives an empty list.
  std::vector<std::string> LogTexts() {
    std::vector<std::string> out;
    if (!kivtest::PathExists(File("system.log"))) return out;
    for (const std::string& line : kivtest::SplitLines(Read("system.log")))
      if (line.size() > 11 && line.find("system log created") == std::string::npos)
        out.push_back(line.substr(0, 2) + line.substr(12));
    return out;
  }

  std::unique_ptr<kiv::InterpreterState> s = std::make_unique<kiv::InterpreterState>();
  kiv::ScriptSession session;
  int32_t nextCell_ = 10;
};

// ---------------------------------------------------------------------------
// Every row of the three families has a case.

TEST_F(PeopleBuiltins, EveryRowOfTheFamiliesRuns) {
  Write("users.bbs", User("Ann", ""));
  Write("language.ra", std::string(466, '\0'));
  ConfigureBoard();
  auto child = kivtest::RunInChild([&] {
    if (::chdir(sys.path().c_str()) != 0) return;
    kiv::StackCell result;
    kiv::BuiltinArgs args{};
    int handled = 0, rows = 0;
    for (const kiv::BuiltinRow& row : kiv::kBuiltinTable) {
      if (row.family != kiv::BuiltinFamily::User && row.family != kiv::BuiltinFamily::Online &&
          row.family != kiv::BuiltinFamily::Language)
        continue;
      ++rows;
      kiv::BuiltinCall call(row, *s, args, result, session, "");
      if (kiv::FamilyHandler(row.family) == kiv::PeopleBuiltins && kiv::PeopleBuiltins(call))
        ++handled;
      else
        std::printf("no case: %s\n", std::string(row.name).c_str());
    }
    std::printf("%d of %d\n", handled, rows);
  });
  EXPECT_EQ(child.exitStatus, 0) << child.err;
  EXPECT_EQ(child.out, "44 of 44\n");
}

// ---------------------------------------------------------------------------
// User base

TEST_F(PeopleBuiltins, SearchUserByNameAndAlias) {
  // The records are numbered from 0. Record 1 carries the deleted bit 0x01, so "Bob Jones" must be
  // found at 2. The two blanks stored in "Carl  Two" are kept in the file while runs of blanks in
  // the wanted name are reduced to one, so that record cannot be matched.
  Write("users.bbs", User("Ann Smith", "Annie") + User("Bob Jones", "", 0x01) +
                         User("Bob Jones", "Bobby") + User("Carl  Two", ""));
  ConfigureBoard();
  const struct {
    const char* name;
    int32_t want;
  } cases[] = {
      {"Ann Smith", 0}, {"  ann   SMITH ", 0}, {"annie", 0},   {"Bob Jones", 2},  // first deleted
      {"Bobby", 2},     {"Carl Two", -1},      {"Nobody", -1}, {"", -1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Call("searchuser", {std::string(c.name)}).Int(), c.want) << c.name;
  // The missing index was built and logged once.
  EXPECT_EQ(Read("usersidx.bbs").size(), 4u * 8);
  // Eight searches ran, but the rebuild is reported once: the first search made the index, with 8
  // bytes for each of the four users, and the others used it.
  EXPECT_EQ(LogTexts(), (std::vector<std::string>{"! Rebuilding user fast-index",
                                                  "! Rebuilding user lastread index"}));
}

TEST_F(PeopleBuiltins, UserRecordFetchedAndWrittenBackUnchanged) {
  // The attribute bits given to Ann make the display flag come out true later, while Bob has none
  // and must leave it false.
  const std::string users = User("Ann", "A", 0x08, 0x40) + User("Bob", "B");
  Write("users.bbs", users);
  // Two empty index entries of 8 bytes. An entry holds the checksum of the name and then that of
  // the alias, so after the write Bob's name is looked for at byte 8.
  Write("usersidx.bbs", std::string(16, '\0'));
  ConfigureBoard();
  const int user = NewRecord(kUser, true);
  const int ext = NewRecord(kExt);
  Put(ext, std::string(kExt, 'x'));

  Call("getuserrecordnr", {1, Var{user}, Var{ext}, 0});
  EXPECT_EQ(Get(user), users.substr(kUser, kUser));
  EXPECT_EQ(Text(FirstCell(user)), "Bob");  // the Name as a script string
  EXPECT_EQ(Get(ext), std::string(kExt, 'x'));  // no extension file in use
  EXPECT_FALSE(Session().DisplayFlagA);

  // Comparing the whole file shows two things at once: Bob's record came back byte for byte, and
  // Ann's record before it was not touched.
  Call("writeuserrecord", {1, Var{user}, Var{ext}});
  EXPECT_EQ(Read("users.bbs"), users);
  EXPECT_EQ(DwordAt(Read("usersidx.bbs"), 8), kiv::RaCrc("BOB", false));

  // With the session flag: display flags and the saved copy.
  Call("getuserrecordnr", {0, Var{user}, Var{ext}, 1});
  EXPECT_EQ(Get(user), users.substr(0, kUser));
  EXPECT_TRUE(Session().DisplayFlagA);
  EXPECT_TRUE(Session().SavedUserValid);

  // A record past the end reads as zeros.
  Call("getuserrecordnr", {7, Var{user}, Var{ext}, 0});
  EXPECT_EQ(Get(user), std::string(kUser, '\0'));
}

TEST_F(PeopleBuiltins, ExtensionRecordsWhenTheModuleGivesASize) {
  const std::string users = User("Ann", "") + User("Bob", "");
  Write("users.bbs", users);
  Write("userskiv.bbs", "AAAAAAAABBBBBBBB");
  ConfigureBoard();
  // Stands in for the answer of the user-support module and has to follow ConfigureBoard, which
  // resets the session. With 8 bytes per user, record 1 starts at byte 8 of the extension file,
  // the first B.
  Session().UserExtSize = 8;
  const int user = NewRecord(kUser, true);
  const int ext = NewRecord(kExt);
  Put(ext, std::string(kExt, 'x'));
  Call("getuserrecordnr", {1, Var{user}, Var{ext}, 0});
  // Only the 8 bytes in use are replaced; the rest of the script's larger record keeps what it
  // held.
  EXPECT_EQ(Get(ext), "BBBBBBBB" + std::string(kExt - 8, 'x'));
  Put(ext, "CCCCCCCC");
  // The record now holds 1024 bytes, but only the first 8 are written, so the file stays at 16
  // bytes and the first user's extension is kept.
  Call("writeuserrecord", {1, Var{user}, Var{ext}});
  EXPECT_EQ(Read("userskiv.bbs"), "AAAAAAAACCCCCCCC");
}

TEST_F(PeopleBuiltins, ARecordArgumentWithoutLayoutWritesNothing) {
  const std::string users = User("Ann", "");
  Write("users.bbs", users);
  ConfigureBoard();
  const int user = NewRecord(kUser, true);
  const int ext = NewRecord(kExt);
  // An earlier call leaves an image of another user in the buffers.
  Put(user, User("Eve", ""));
  // Runs the normal path first, so that the buffers used for the conversion hold Eve when the next
  // calls arrive without usable records.
  Call("setuserrecord", {Var{user}, Var{ext}});
  kiv::StackCell result;
  kiv::BuiltinArgs args{};
  args[0].SetInt(0);
  // The call-site string marks all three arguments as integers, so there is no record to take an
  // image from. Record number 0 exists, and a write from left-over buffers would put Eve over Ann.
  kiv::DispatchBuiltin(BuiltinNumber("writeuserrecord"), *s, args, result, session, "iii");
  kiv::DispatchBuiltin(BuiltinNumber("setuserrecord"), *s, args, result, session, "ii");
  EXPECT_EQ(Read("users.bbs"), users);
  EXPECT_EQ(StrAt(SessionUser(), 0), "Eve");
}

TEST_F(PeopleBuiltins, SessionUserAndExtensions) {
  Write("users.bbs", "");
  ConfigureBoard();
  const int user = NewRecord(kUser, true);
  const int ext = NewRecord(kExt);
  // The second pair of variables starts out different from the first, so the comparison can only
  // succeed if the data really passed through the session.
  const int user2 = NewRecord(kUser, true);
  const int ext2 = NewRecord(kExt);
  const std::string ann = User("Ann", "Annie");
  Put(user, ann);
  Put(ext, std::string(kExt, 'e'));
  Call("setuserrecord", {Var{user}, Var{ext}});
  EXPECT_EQ(SessionUser(), ann);
  Call("getuserrecord", {Var{user2}, Var{ext2}});
  EXPECT_EQ(Get(user2), ann);
  EXPECT_EQ(Get(ext2), std::string(kExt, 'e'));

  Put(ext, std::string(kExt, 'f'));
  Call("usr_setextensions", {Var{ext}});
  Call("usr_getextensions", {Var{ext2}});
  EXPECT_EQ(Get(ext2), std::string(kExt, 'f'));

  // A smaller script record takes the start of the buffer; the rest of the
  // session buffer is cleared by a smaller record given back.
  const int small = NewRecord(4);
  Call("usr_getextensions", {Var{small}});
  EXPECT_EQ(Get(small), "ffff");
  Put(small, "abcd");
  Call("usr_setextensions", {Var{small}});
  // The buffer was full of f before, so the two zeros after "abcd" show that the shorter record
  // did not leave old bytes behind. The length is given because the text contains zeros.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(Session().userExt.bytes.data()), 6),
            std::string("abcd\0\0", 6));

  // The machine's own built-ins read the installed session user.
  kiv::InstallPeopleHooks();
  Put(user, Image(kUser).Str(0, "Ann").Word(482, 25).bytes);
  Call("setuserrecord", {Var{user}, Var{ext}});
  EXPECT_EQ(Call("getscreenlength").Int(), 25);
}

TEST_F(PeopleBuiltins, AddUpdateAndRebuild) {
  Write("users.bbs", User("Ann", ""));
  ConfigureBoard();
  SetSessionUserImage(User("Bob", "Bobby"));
  Call("addtouserbase");
  std::string users = Read("users.bbs");
  ASSERT_EQ(users.size(), 2 * kUser);
  EXPECT_EQ(users.substr(kUser), SessionUser());
  // Record n of every user file belongs to user n: the missing last-read
  // record of Ann is made before Bob's.
  EXPECT_EQ(Read("lastread.bbs"), std::string(800, '\0'));
  EXPECT_EQ(Read("usersidx.bbs").size(), 16u);

  // Written back only while logged on with a record number.
  Session().exitInfo.SetI16(kiv::ExitInfoRecord::kUserRecordNumber, 0);
  Call("updateuserrecord");
  EXPECT_EQ(StrAt(Read("users.bbs"), 0), "Ann");
  Session().UserLoggedOn = true;
  Call("updateuserrecord");
  EXPECT_EQ(StrAt(Read("users.bbs"), 0), "Bob");

  kivtest::WriteFile(File("lastread.bbs"), std::string(400, 'L'));
  Call("buildfastindex");
  Call("buildlastread");
  const std::string index = Read("usersidx.bbs");
  ASSERT_EQ(index.size(), 16u);
  EXPECT_EQ(DwordAt(index, 12), kiv::RaCrc("BOBBY", false));
  EXPECT_EQ(Read("lastread.bbs"), std::string(400, 'L') + std::string(400, '\0'));
}

TEST_F(PeopleBuiltins, NewUserDefaults) {
  ConfigureBoard();
  kiv::ConfigRecord& config = *kiv::Config().ra;
  // The settings are written at their raw offsets, so the test does not depend on named accessors.
  // They are expected to turn up in the user record at 450, 436 and 915.
  config.SetU16(1289, 20);          // Security
  config.SetU32(1293, 0x04030201);  // Flags
  config.SetU8(2947, 0);            // no subscription
  config.SetU8(2884, 3);            // DefaultLanguage
  const int user = NewRecord(kUser, true);
  const int ext = NewRecord(kExt);
  // Starts from a filled record, so that fields the defaults should clear are seen to be cleared
  // and not merely empty from the beginning.
  Put(user, User("Old", "Old"));
  Put(ext, std::string(kExt, 'x'));
  Call("setnewuserdefaults", {Var{user}, Var{ext}});
  const std::string u = Get(user);
  EXPECT_EQ(StrAt(u, 0), "");
  EXPECT_EQ(WordAt(u, 450), 20);
  EXPECT_EQ(DwordAt(u, 436), 0x04030201u);
  EXPECT_EQ(StrAt(u, 905), "");
  EXPECT_EQ(ByteAt(u, 914), 80);
  EXPECT_EQ(ByteAt(u, 915), 3);
  EXPECT_EQ(StrAt(u, 887), kiv::DateStr());
  // Without the user-support module the extension record stays as it was.
  EXPECT_EQ(Get(ext), std::string(kExt, 'x'));
  Call("usr_extsetdefaults", {Var{ext}});
  EXPECT_EQ(Get(ext), std::string(kExt, 'x'));
  // Two identical lines: setnewuserdefaults tries the module for the extension part, and
  // usr_extsetdefaults tries it again. No runner is installed in this fixture, so both attempts
  // fail.
  EXPECT_EQ(LogTexts(), (std::vector<std::string>(2, "! Unable to find/run \"usrsup.kvm\"")));
}

// A flag is a letter for the byte and a digit for the bit: the bit number is 8 times the letter's
// place from A, plus the digit less 1. A1 is 0x01, B1 is 0x0100, and D8 is bit 24 + 7 = 31, or
// 0x80000000.
TEST_F(PeopleBuiltins, UserFlags) {
  const int a = NewRecord(4);
  const int b = NewRecord(4);
  auto flags = [&](uint32_t v) { return Image(4).Dword(0, v).bytes; };
  const struct {
    uint32_t flags;
    const char* text;
    bool want;
  } checks[] = {
      {0x01, "A1", true},   {0x01, "a2", false}, {0x00, "E1", true},        {0x01, "A1E1", true},
      {0x0100, "B1", true}, {0x01, "B1", false}, {0x80000000u, "D8", true}, {0x01, "A9", true},
      {0x01, "A1B", true},  // a bad digit skipped, an odd end ignored
  };
  // The check asks whether all the named flags are set. Pairs outside A to D or 1 to 8 are passed
  // over, so "E1" alone is true even with no flags set, and "A1E1" depends on A1 only.
  for (const auto& c : checks) {
    Put(a, flags(c.flags));
    EXPECT_EQ(Call("checkuserflags", {Var{a}, std::string(c.text)}).Bool(), c.want) << c.text;
  }

  Put(a, flags(0));
  // A1 gives 0x01 and b3 gives bit 8 + 2 = 10, or 0x0400; X5 names no flag and is skipped, leaving
  // 0x0401.
  Call("setuserflags", {Var{a}, std::string("A1b3X5")});
  EXPECT_EQ(DwordAt(Get(a), 0), 0x0401u);
  Call("resetuserflags", {Var{a}, std::string("a1")});
  EXPECT_EQ(DwordAt(Get(a), 0), 0x0400u);
  // B3 was on and goes off, while D1, bit 24, goes on, so only 0x01000000 remains.
  Call("toggleuserflags", {Var{a}, std::string("B3D1")});
  EXPECT_EQ(DwordAt(Get(a), 0), 0x01000000u);
  // The log repeats the letters as the script wrote them. The skipped X5 leaves no line, and
  // neither does toggling.
  EXPECT_EQ(LogTexts(), (std::vector<std::string>{"> Flag A1 set ON", "> Flag b3 set ON",
                                                  "> Flag a1 set OFF"}));

  // True when every flag of b is also set in a. 0x0f contains 0x05, but 0x05 lacks the bits 0x0a
  // of 0x0f; the last row makes sure that the top bit is not taken for a sign.
  const struct {
    uint32_t a, b;
    bool want;
  } compares[] = {{0, 0, true},
                  {0, 1, false},
                  {0x0f, 0x05, true},
                  {0x05, 0x0f, false},
                  {0xffffffffu, 0x80000000u, true}};
  for (const auto& c : compares) {
    Put(a, flags(c.a));
    Put(b, flags(c.b));
    EXPECT_EQ(Call("cmpuserflags", {Var{a}, Var{b}}).Bool(), c.want) << c.a << " " << c.b;
  }

  // A larger flags record keeps its other bytes.
  const int wide = NewRecord(6);
  // The lengths are spelled out because a plain literal would end at its first zero. C2 is bit 17,
  // which is 0x02 in the third byte, and the letters after the four flag bytes must survive.
  Put(wide, std::string("\0\0\0\0yz", 6));
  Call("setuserflags", {Var{wide}, std::string("C2")});
  EXPECT_EQ(Get(wide), std::string("\0\0\x02\0yz", 6));
}

// ---------------------------------------------------------------------------
// Online users, exit information, limits and statistics

TEST_F(PeopleBuiltins, ExitInformationRoundTrip) {
  const int a = NewRecord(kExit);
  const int b = NewRecord(kExit);
  Image exit(kExit);
  // A period of 251 does not line up with blocks of 256 bytes, so a block copied to the wrong
  // place would not match by chance.
  for (std::size_t i = 0; i < kExit; ++i) exit.bytes[i] = static_cast<char>(i % 251);
  Put(a, exit.bytes);
  Call("putexitinfo", {Var{a}});
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(Session().exitInfo.bytes.data()), kExit),
            exit.bytes);
  Call("retrieveexitinfo", {Var{b}});
  EXPECT_EQ(Get(b), exit.bytes);
}

TEST_F(PeopleBuiltins, GetExitInfoFillsTheScriptsRecordOnly) {
  Write("sysinfo.bbs", Image(168).Dword(0, 41).Str(4, "Last").bytes);
  Write("timelog.bbs", Image(71).Str(0, "01-01-26").bytes);
  ConfigureBoard();
  const int r = NewRecord(kExit);
  Put(r, Image(kExit).Str(241, "Ann").Dword(241 + 456, 9).Word(241 + 450, 30).bytes);
  // Kept for the comparison at the end: the built-in works on the script's record, and the exit
  // information of the session must not change with it.
  const std::string before(reinterpret_cast<const char*>(Session().exitInfo.bytes.data()), kExit);
  Call("getexitinfo", {Var{r}});
  const std::string got = Get(r);
  EXPECT_EQ(DwordAt(got, 241 + 456), 10u);  // NoCalls + 1
  EXPECT_EQ(DwordAt(got, 2), 41u);          // sysinfo copy
  EXPECT_EQ(StrAt(got, 170), "01-01-26");   // timelog copy
  EXPECT_EQ(DwordAt(got, 1295), 30u);       // SecurityCopy
  EXPECT_EQ(ByteAt(got, 2263), 1);          // InfoFilled
  EXPECT_EQ(StrAt(got, 1284), kiv::DateStr());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(Session().exitInfo.bytes.data()), kExit),
            before);

  const int info = NewRecord(168);
  Call("readsysinfobbs", {Var{info}});
  EXPECT_EQ(Get(info), Read("sysinfo.bbs"));
  // Takes the file away between two calls of the same built-in, so the second call meets a missing
  // file and the marker bytes put in next must still be there.
  std::remove(File("sysinfo.bbs").c_str());
  Put(info, std::string(168, 'k'));
  Call("readsysinfobbs", {Var{info}});
  EXPECT_EQ(Get(info), std::string(168, 'k'));  // a missing file leaves it unchanged
}

TEST_F(PeopleBuiltins, OnlineUserProcedures) {
  Write("useron.bbs", onlinetest::BoardLine("Ann", 1) + onlinetest::FreeRecord());
  ConfigureBoard();
  // The four procedures run and leave their arguments alone.
  const int rec = NewRecord(214);
  Put(rec, std::string(214, 'r'));
  Call("checkoktosend", {1, Var{rec}, 0});
  EXPECT_EQ(Get(rec), std::string(214, 'r'));
  Call("doubleuseron", {std::string("Ann")});
  Call("getuseron", {std::string("Ann"), 0});
  Call("emptynodenr", {1});

  // The 70000 calls are more than the 16-bit counter of an online record can hold, so 65535 is
  // expected there instead of the wrapped value 4464.
  onlinetest::SetSessionUser("Bob", "Bobby", "Town", 70000, 0, 0x08);
  Session().NodeNumber = 5;
  // Underscores in the text become blanks and the text is cut to ten characters, which leaves
  // "Read mail " with its final blank. When a text is given, the status byte is 255 and the number
  // passed is not used for it.
  Call("writeuseron", {std::string("Read_mail_now"), 0x102});
  std::string file = Read("useron.bbs");
  // Node 5 is written to a file of two records, so the file grows to 5 * 214 = 1070 bytes and the
  // nodes between become free records.
  ASSERT_EQ(file.size(), 5u * 214);
  EXPECT_EQ(Record(file, 1), onlinetest::BoardLine("Ann", 1));
  EXPECT_EQ(Record(file, 3), onlinetest::FreeRecord());
  const std::string mine = Record(file, 5);
  EXPECT_EQ(StrAt(mine, 0), "Bob");
  EXPECT_EQ(StrAt(mine, 103), "Read mail ");
  EXPECT_EQ(ByteAt(mine, 101), 255);
  EXPECT_EQ(ByteAt(mine, 102), 0x01);  // hidden
  EXPECT_EQ(WordAt(mine, 204), 65535);
  Call("writeuseron", {std::string(""), 0x102});
  // With an empty text the number counts: 0x102 is stored in one byte as 2.
  EXPECT_EQ(ByteAt(Record(Read("useron.bbs"), 5), 101), 2);  // the low byte of the status
}

// The words from 4 to 26 hold the level plus their own offset, so a value tells both which record
// and which field it came from. In the record of level 20, the word at 26 is 46.
std::string Limits(uint16_t level, uint16_t minutes) {
  Image r(80);
  r.Word(0, level).Word(2, minutes);
  for (std::size_t at = 4; at <= 26; at += 2) r.Word(at, static_cast<uint16_t>(level + at));
  r.Word(38, 38).Word(67, 67);
  return r.bytes;
}

TEST_F(PeopleBuiltins, LoadLimitInfoByLevel) {
  Write("limits.ra", Limits(10, 60) + Limits(20, 90) + Limits(30, 120));
  ConfigureBoard();
  // The record taken is the one with the highest level not above the wanted one, so 25 finds 20
  // and 40 finds 30. A level below them all gets the lowest, and 65556 is reduced to 16 bits,
  // which is 20.
  const struct {
    int32_t level;
    uint16_t found;
  } cases[] = {{25, 20}, {5, 10}, {40, 30}, {20, 20}, {65536 + 20, 20}};
  for (const auto& c : cases) {
    // The minutes are cleared before each call, so no case starts from what the call before it
    // left.
    Session().exitInfo.SetU16(kiv::ExitInfoRecord::kMinutesLeft, 0);
    Call("loadlimitinfo", {c.level, 0, 0});
    EXPECT_EQ(Session().limits.Level(), c.found) << c.level;
    EXPECT_EQ(Session().DownloadLimit, c.found + 26) << c.level;  // Baud 0
  }
}

TEST_F(PeopleBuiltins, StatisticsOfAWebLogout) {
  Write("sysinfo.bbs", Image(168).Dword(0, 7).bytes);
  Write("timelog.bbs", Image(71).Str(0, "01-01-26").bytes);
  ConfigureBoard();
  onlinetest::SetSessionUser("Ann", "Annie", "Town", 3);
  Session().UserLoggedOn = true;
  // The node does not fit in the one-byte line field. The record is expected to hold 255, not the
  // low byte of 1001, which would be 233.
  Session().NodeNumber = 1001;
  Call("updatestatistics");
  const std::string calls = Read("lastcall.bbs");
  ASSERT_EQ(calls.size(), 118u);
  EXPECT_EQ(ByteAt(calls, 0), 255);
  EXPECT_EQ(StrAt(calls, 1), "Ann");
  EXPECT_EQ(StrAt(calls, 105), "Kiv");
  EXPECT_EQ(StrAt(calls, 111), "WEB");
  // The file said 7 before, but the total is counted from the copy in the session, which is 0
  // after the reset, and the file is overwritten with the result.
  EXPECT_EQ(DwordAt(Read("sysinfo.bbs"), 0), 1u);  // the session's copy (0) + 1
}

TEST_F(PeopleBuiltins, WriteMsgInfInTheCurrentDirectory) {
  // The file goes to the current directory, which belongs to the whole process, so the change is
  // made in a child. The file itself remains for the parent to read.
  auto child = kivtest::RunInChild([&] {
    if (::chdir(sys.path().c_str()) != 0) return;
    Call("writemsginf", {std::string("a"), std::string("b"), std::string("c"), std::string("d"),
                         std::string("e"), 0});
  });
  EXPECT_EQ(child.exitStatus, 0) << child.err;
  EXPECT_EQ(Read("msginf"), "a\r\nb\r\nc\r\nd\r\ne\r\nNO\r\n");
}

// ---------------------------------------------------------------------------
// Languages

TEST_F(PeopleBuiltins, LanguageStringsAnswerFromTheEmptyTable) {
  kiv::Config().ra->SetU8(kiv::ConfigRecord::kLeftBracket, '[');
  kiv::Config().ra->SetU8(kiv::ConfigRecord::kRightBracket, ']');
  for (int32_t n : {0, 1, 5, 715, 716, -1}) {
    for (const char* name : {"ralget", "ralgetkeys", "ralgetstr"})
      EXPECT_EQ(Text(Call(name, {n})), "") << name << " " << n;
    // The answer is one character with the value 0, not an empty string. In ralgetdsp the same
    // character stands between the brackets, so four characters are expected and the length must
    // be given.
    EXPECT_EQ(Text(Call("ralgetdefaultkey", {n})), std::string(1, '\0')) << n;
    EXPECT_EQ(Text(Call("ralgetdsp", {n})), std::string("[\0] ", 4)) << n;
    EXPECT_EQ(Call("ralgetkey", {n}).Byte(), 0) << n;
    EXPECT_FALSE(Call("ralhaskey", {n}).Bool()) << n;
    EXPECT_FALSE(Call("ralgetcolor", {n}).Bool()) << n;
  }
  EXPECT_EQ(Text(Call("ralgettitleinfo")), "");
  EXPECT_EQ(Call("ralgetentries").Int(), 0);
  kiv::Ral().ResetCache();
  Call("ralresetcache");
  EXPECT_EQ(kiv::Ral().CacheStart(), -1);

  // ralgetall leaves its six variables as they are.
  kiv::BuiltinArgs args{};
  int32_t slot = 0;
  ASSERT_TRUE(kiv::NewStringSlot(*s, "keep", slot));
  args[0].SetInt(3);
  args[1].SetBool(true);
  // Both text arguments share one slot, so the check of the slot after the call covers the two of
  // them.
  args[2].SetInt(slot);
  args[3].SetInt(slot);
  args[4].SetByte('k');
  kiv::BuiltinArgs before = args;
  kiv::StackCell result = args[0];
  kiv::DispatchBuiltin(BuiltinNumber("ralgetall"), *s, args, result, session, "ibssCbb");
  // Compares the raw cells, which shows that no argument was replaced. A string cell only holds a
  // slot number, so the text in the slot is checked separately.
  for (std::size_t k = 0; k < 7; ++k)
    EXPECT_EQ(std::memcmp(&args[k], &before[k], sizeof args[k]), 0) << k;
  EXPECT_EQ(kiv::SlotText(*s, slot), "keep");
}

TEST_F(PeopleBuiltins, ReadLanguageRaLoadsTheSessionsLanguage) {
  Write("language.ra",
        Image(466).Byte(0, 1).Str(205, "D:\\BBS\\SCRIPTS").bytes + Image(466).Byte(0, 2).bytes);
  ConfigureBoard();
  // Must follow ConfigureBoard, which makes a new configuration. The file has two records, so the
  // request for 9 below finds none and falls back to this language.
  kiv::Config().ra->SetU8(kiv::ConfigRecord::kDefaultLanguage, 2);
  Call("readlanguagera", {0});
  EXPECT_EQ(static_cast<uint8_t>(Session().language.bytes[0]), 1);
  // The directory gets a closing slash, while the backslashes from the file are left as they are.
  EXPECT_EQ(Session().language.ScriptDirectory(), "D:\\BBS\\SCRIPTS/");
  Call("readlanguagera", {9});
  EXPECT_EQ(static_cast<uint8_t>(Session().language.bytes[0]), 2);
}

// ---------------------------------------------------------------------------
// The user-support module through the script runner

class UserSupportModule : public PeopleBuiltins {
 protected:
  // The base class removes the runner, so the hooks have to be installed after its SetUp. The
  // script directory is remembered because AddModule changes it for the whole process.
  void SetUp() override {
    PeopleBuiltins::SetUp();
    saved_ = kiv::ProcessRunContext().scriptDirectory;
    kiv::ProcessRunContext().source = &modules;
    kiv::InstallBuiltinHooks(kiv::ProcessSession());
    kiv::InstallPeopleHooks();
  }
  void TearDown() override {
    // The source points at a member of this fixture and would dangle once the test object is gone.
    kiv::ProcessRunContext().source = nullptr;
    kiv::ProcessRunContext().scriptDirectory = saved_;
    kiv::ProcessSession().returnValue.clear();
    PeopleBuiltins::TearDown();
  }
  // Modules live in a directory of each test's own, so the process's module
  // cache never serves one test's module to another.
  void AddModule(const std::string& dir, const kivtest::ModuleBuilder& m) {
    kiv::ProcessRunContext().scriptDirectory = dir;
    modules.files[dir + "usrsup.kvm"] = m.Build();
  }

  // The log without the runner's own lines about each run.
  std::vector<std::string> Failures() {
    std::vector<std::string> out;
    for (const std::string& line : LogTexts())
      if (line.find("interpret") == std::string::npos) out.push_back(line);
    return out;
  }

  kivtest::MemorySource modules;
  std::string saved_;
};

// setreturnvalue(text) and halt.
kivtest::ModuleBuilder Answering(const std::string& text) {
  kivtest::ModuleBuilder m;
  m.AddString(10, text);
  const int site = m.AddCallSite("s");
  // Pushes the string at position 10 of the string table as the only argument, which the call-site
  // string "s" describes.
  m.Emit(kiv::Op::LDC, 0, 10);
  m.Emit(kiv::Op::BUILTIN, static_cast<int16_t>(BuiltinNumber("setreturnvalue")), site);
  m.Emit(kiv::Op::HALT);
  return m;
}

TEST_F(UserSupportModule, TheExtensionSizeIsTheModulesReturnValue) {
  AddModule("/size/", Answering("12"));
  // A value as if left by a script that is already running. The module sets a return value of its
  // own, and the old one must be back afterwards.
  kiv::ProcessSession().returnValue = "outer";
  EXPECT_EQ(kiv::GetUserExtSize(), 12);
  EXPECT_EQ(Session().UserExtSize, 12);
  EXPECT_EQ(kiv::ProcessSession().returnValue, "outer");  // the running script's value stays

  std::string value;
  EXPECT_TRUE(kiv::RunUserSupportModule("usrsup", "0 0", value));
  EXPECT_EQ(value, "12");
  EXPECT_FALSE(kiv::RunUserSupportModule("nosuchmodule", "0 0", value));
  EXPECT_EQ(kiv::ProcessRunContext().errorCode, 0);  // the running script's state stays
}

// The module's "0 2": a record string[3] := "abc", usr_setextensions of it.
kivtest::ModuleBuilder SettingDefaults(bool callsItself) {
  constexpr int kVar = 7;
  kivtest::ModuleBuilder m;
  // Identifier 2 is the string field and 3 the record variable. The text of three characters has
  // an image of four bytes with its length byte, hence the record's size of 4.
  m.idents.resize(4);
  m.idents[2].type = kiv::kTypeString;
  m.idents[2].imageSize = 3;
  kiv::BlockEntry record;
  record.lastIdent = 2;
  record.imageSize = 4;
  m.blocks.push_back(record);
  m.idents[3].type = kiv::kTypeRecord;
  m.idents[3].level = 1;
  m.idents[3].address = kVar;
  m.idents[3].reference = static_cast<int16_t>(m.blocks.size() - 1);
  m.AddString(10, "abc");
  const int site = m.AddCallSite("E00031");
  // The first address is used up by the string copy, so it is loaded again for the built-in. The
  // call-site entry "E00031" names identifier 3.
  m.Emit(kiv::Op::LDA, 1, kVar);
  m.Emit(kiv::Op::LDC, 0, 10);
  m.Emit(kiv::Op::COPYS);
  m.Emit(kiv::Op::LDA, 1, kVar);
  m.Emit(kiv::Op::BUILTIN, static_cast<int16_t>(BuiltinNumber("usr_setextensions")), site);
  // Starts the module from within itself, so that the refusal of a nested run can be tested.
  if (callsItself) {
    m.Emit(kiv::Op::LDA, 1, kVar);
    m.Emit(kiv::Op::BUILTIN, static_cast<int16_t>(BuiltinNumber("usr_extsetdefaults")), site);
  }
  m.Emit(kiv::Op::HALT);
  return m;
}

TEST_F(UserSupportModule, DefaultsComeFromTheModulesExtensionBuffer) {
  AddModule("/defaults/", SettingDefaults(false));
  // The module writes into the session's extension buffer while it runs. The marker shows that the
  // buffer gets its former contents back after the result has been taken from it.
  Session().userExt.bytes.fill(std::byte{'s'});
  const int ext = NewRecord(kExt);
  Put(ext, std::string(kExt, 'x'));
  Call("usr_extsetdefaults", {Var{ext}});
  // The module's record is shorter than the buffer: zeros after it.
  EXPECT_EQ(Get(ext),
            "\x03"
            "abc" +
                std::string(kExt - 4, '\0'));
  for (std::byte b : Session().userExt.bytes) ASSERT_EQ(b, std::byte{'s'});  // restored
  EXPECT_EQ(Failures(), std::vector<std::string>{});
}

TEST_F(UserSupportModule, AModuleThatRunsItselfAgainIsRefused) {
  AddModule("/again/", SettingDefaults(true));
  const int ext = NewRecord(kExt);
  Call("usr_extsetdefaults", {Var{ext}});
  // The outer run still delivers its result although the nested one was refused. The literal is
  // split because a, b and c are hexadecimal digits and would otherwise become part of the escape.
  EXPECT_EQ(Get(ext).substr(0, 4),
            "\x03"
            "abc");
  // Exactly one line: the nested run is refused once and does not make the outer run fail.
  EXPECT_EQ(Failures(), std::vector<std::string>{"! Unable to find/run \"usrsup.kvm\""});
}

}  // namespace
