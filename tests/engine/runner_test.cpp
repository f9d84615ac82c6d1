// The loader, the module cache and the two runner entry points.
#include <gtest/gtest.h>

#include <set>

#include "engine/machine.h"
#include "engine/runner.h"
#include "module_builder.h"
#include "testutil.h"

namespace {

using kiv::Op;

// Joins prefix, number and suffix, so Numbered("m", 3, ".kvm") gives "m3.kvm", the file, and
// Numbered("m", 3) gives "m3", the name to run.
std::string Numbered(const char* prefix, int i, const char* suffix = "") {
  std::string name(prefix);
  name.append(std::to_string(i));
  name.append(suffix);
  return name;
}
using kivtest::ModuleBuilder;

// LDC pushes the slot number 10, not the text; WRITES then prints the string held in that slot. An
// empty text still makes a module that runs.
std::vector<std::byte> Printing(const std::string& text) {
  ModuleBuilder m;
  m.AddString(10, text);
  m.Emit(Op::LDC, 0, 10);
  m.Emit(Op::WRITES);
  m.Emit(Op::HALT);
  return m.Build();
}

// Pushes 1 and then 0, so the DIVI at index 2 divides by zero and the HALT is not reached. That
// index is the [2] in the expected error texts.
std::vector<std::byte> Dividing() {
  ModuleBuilder m;
  m.Emit(Op::LDC, 0, 1);
  m.Emit(Op::LDC, 0, 0);
  m.Emit(Op::DIVI);
  m.Emit(Op::HALT);
  return m.Build();
}

// Wires a runner to memory: modules come from source.files, log lines and script output collect in
// two strings, and the cache takes its time from a plain number. A test fills the source, calls
// Run by name, then compares the result with the log, the output and source.reads, which tells a
// cache hit from a fresh load.
class Runner : public testing::Test {
 protected:
  // The hooks capture this, so the session, the context and the cache must not be used after the
  // fixture is gone.
  Runner() {
    context.session = &session;
    context.source = &source;
    // The severity character is put in front of the text, which is why the expected log lines
    // begin with '!' or '>'.
    context.logObserver = [this](char severity, std::string_view text) {
      std::string line(1, severity);
      line.append(text);
      log.push_back(line);
    };
    session.outputHook = [this](std::string_view text, bool newline) {
      output += text;
      if (newline) output += '\n';
    };
    // Tests set the time of a run by assigning now; leaving it alone gives successive runs equal
    // times.
    cache.clock = [this] { return now; };
  }
  kiv::RunResult Run(const std::string& name) {
    return kiv::RunNamedScript(cache, context, name, "", false, false);
  }
  // Counts the entries that really hold a state, so that a test can check it against the cache's
  // own freeEntries figure.
  int CachedEntries() const {
    int n = 0;
    for (const auto& e : cache.entries) n += e.state != nullptr;
    return n;
  }

  kivtest::MemorySource source;
  kiv::ScriptSession session;
  kiv::RunContext context;
  kiv::ModuleCache cache;
  std::vector<std::string> log;
  std::string output;
  int64_t now = 1000;
};

// The second run must be served from the cache: the file is read once, the log names the other
// origin, and just one of the 20 entries is taken, leaving 19.
TEST_F(Runner, RunsAndLogsTheFirstRunFromMemoryTheSecondFromCache) {
  source.files["hello.kvm"] = Printing("hello");
  auto r = Run("hello");
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.errorCode, 0);
  EXPECT_EQ(r.errorText, "");
  r = Run("hello");
  EXPECT_TRUE(r.success);
  EXPECT_EQ(output, "hellohello");
  EXPECT_EQ(source.reads["hello.kvm"], 1);
  EXPECT_EQ(log, (std::vector<std::string>{"!actually interpreting from memory: hello",
                                           "!actually interpretering from cache: hello"}));
  EXPECT_EQ(cache.freeEntries, 19);
}

// Both 1 and 3 are refused, so the check is not a mere lower or upper limit. The error text stays
// empty because the reason goes to the log.
TEST_F(Runner, WrongVersionsAreCode5AndNotCached) {
  for (int version : {1, 3}) {
    ModuleBuilder m;
    m.version = version;
    m.Emit(Op::HALT);
    source.files["old.kvm"] = m.Build();
    // The log outlives a pass of the loop; without this the second version would find two lines.
    log.clear();
    auto r = Run("old");
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.errorCode, 5);
    EXPECT_EQ(r.errorText, "");
    EXPECT_EQ(log, (std::vector<std::string>{"!Incompatible version of Kivscript module (please recompile)"}));
    EXPECT_EQ(CachedEntries(), 0);
    // A refused load must give its entry back, or failed runs would slowly use up the cache.
    EXPECT_EQ(cache.freeEntries, 20);
  }
}

// The name is given without an extension, and the logged name shows that ".kvm" was added before
// the read.
TEST_F(Runner, MissingModuleIsCode4WithTheReadLine) {
  auto r = Run("nothere");
  EXPECT_EQ(r.errorCode, 4);
  EXPECT_EQ(log, (std::vector<std::string>{"!Unable to read \"nothere.kvm\""}));
}

// A module that fails while running must not stay cached, since its state may be half used. The
// second run therefore reads the file again, which makes two reads.
TEST_F(Runner, RuntimeErrorIsCode6AndDropsTheModule) {
  source.files["div.kvm"] = Dividing();
  auto r = Run("div");
  EXPECT_FALSE(r.success);
  EXPECT_EQ(r.errorCode, 6);
  EXPECT_EQ(r.errorText, "Error in interpretor code at [2] because of: Division by zero");
  EXPECT_EQ(context.errorText, r.errorText);
  Run("div");
  EXPECT_EQ(source.reads["div.kvm"], 2);
  EXPECT_EQ(CachedEntries(), 0);
}

// A line map lies beside the module under the extension .kvl and turns an instruction index into a
// file and line. A map that can't be used must not hide the error: the text falls back to the form
// without a source position.
TEST_F(Runner, RuntimeErrorNamesTheSourceLineWhenTheLineMapIsThere) {
  source.files["div.kvm"] = Dividing();
  const std::string plain = "Error in interpretor code at [2] because of: Division by zero";
  auto bytes = [](std::string_view text) {
    std::vector<std::byte> b(text.size());
    for (size_t i = 0; i < text.size(); ++i) b[i] = static_cast<std::byte>(text[i]);
    return b;
  };
  // A position line holds instruction, file number and source line, and files are numbered from 0
  // in the order listed. In the first map "2 0 3" matches [2] exactly, and the directory "pages/"
  // is dropped from the text. In the second no line starts at 2, so the nearest one before it, "1
  // 1 9", applies and gives inc.kvs:9.
  const struct {
    const char* map;
    std::string text;
  } cases[] = {
      {"kivscript line map 1\nfile pages/div.kvs\n0 0 1\n2 0 3\n3 0 4\n",
       "Error in interpretor code at [2] in div.kvs:3 because of: Division by zero"},
      {"kivscript line map 1\nfile div.kvs\nfile inc.kvs\n0 0 1\n1 1 9\n",
       "Error in interpretor code at [2] in inc.kvs:9 because of: Division by zero"},
      {"kivscript line map 1\nfile div.kvs\n5 0 1\n", plain},  // no position for [2]
      {"kivscript line map 2\nfile div.kvs\n0 0 1\n", plain},  // unknown format
      {"kivscript line map 1\nfile div.kvs\n0 3 1\n", plain},  // no such file number
      {"", plain},
  };
  for (const auto& c : cases) {
    // The map can change between rounds because the failed module is not kept in the cache and is
    // loaded afresh.
    source.files["div.kvl"] = bytes(c.map);
    log.clear();
    auto r = Run("div");
    EXPECT_EQ(r.errorText, c.text) << c.map;
    EXPECT_EQ(log.back(), "!" + c.text) << c.map;
  }
  // With the map file gone altogether the result must equal that of the empty map.
  source.files.erase("div.kvl");
  EXPECT_EQ(Run("div").errorText, plain);
}

// The file name and the cache key are derived differently: "a.b.c" has its last extension replaced
// to read "a.b.kvm", while the key is the whole name in upper case.
TEST_F(Runner, NameWithDotsKeepsItsExtensionInTheKey) {
  source.files["a.b.kvm"] = Printing("x");
  auto r = kiv::RunNamedScript(cache, context, "a.b.c", "", false, true);
  EXPECT_TRUE(r.success) << r.errorCode;
  EXPECT_EQ(cache.entries[0].key, "A.B.C");
  EXPECT_EQ(source.reads["a.b.kvm"], 1);
  // The script directory is prefixed to bare names, with the filter on.
  context.scriptDirectory = "/scripts";
  source.files["/scripts/xy.kvm"] = Printing("y");
  // The filter takes the dots and the slash out of "../x.y", leaving "xy", so the name can't climb
  // out of the script directory. Directory and extension are added afterwards, and the key is the
  // upper-cased path.
  r = kiv::RunNamedScript(cache, context, "../x.y", "", true, true);
  EXPECT_TRUE(r.success) << r.errorCode;
  EXPECT_EQ(cache.entries[1].key, "/SCRIPTS/XY.KVM");
}

// Modules m0 to m19 fill the 20 entries at times 100 to 119. Running m0 again at 200 leaves m1,
// last used at 101, as the oldest, so m20 takes over entry 1.
TEST_F(Runner, TwentyFirstModuleEvictsTheLeastRecentlyUsed) {
  for (int i = 0; i <= 20; ++i) source.files[Numbered("m", i, ".kvm")] = Printing("");
  for (int i = 0; i < 20; ++i) {
    now = 100 + i;
    Run(Numbered("m", i));
  }
  now = 200;
  Run("m0");  // m1 is now the oldest
  now = 201;
  Run("m20");
  EXPECT_EQ(cache.entries[1].key, "M20");
  now = 202;
  // Still one read for m0: the later use saved it from eviction. The run of m1 that follows needs
  // a second read.
  Run("m0");
  EXPECT_EQ(source.reads["m0.kvm"], 1);
  Run("m1");
  EXPECT_EQ(source.reads["m1.kvm"], 2);
  EXPECT_EQ(cache.freeEntries, 0);
}

// The clock stands at 1000 throughout, so the 20 entries tie and the choice falls on the last one,
// number 19.
TEST_F(Runner, EqualTimesEvictTheHighestNumberedEntry) {
  for (int i = 0; i <= 20; ++i) source.files[Numbered("m", i, ".kvm")] = Printing("");
  for (int i = 0; i <= 20; ++i) Run(Numbered("m", i));
  EXPECT_EQ(cache.entries[19].key, "M20");
  EXPECT_EQ(cache.entries[18].key, "M18");
  // The count starts afresh for the new module; carried on from m19 it would be 2.
  EXPECT_EQ(cache.entries[19].useCount, 1);
}

TEST_F(Runner, ModuleRunningItselfAgainGetsItsOwnState) {
  // The built-in 381 runs the module once more from inside its own run.
  ModuleBuilder m;
  m.AddString(10, "<");
  m.AddString(11, ">");
  int site = m.AddCallSite("");
  m.Emit(Op::LDC, 0, 10);
  m.Emit(Op::WRITES);
  m.Emit(Op::BUILTIN, 381, site);
  m.Emit(Op::LDC, 0, 11);
  m.Emit(Op::WRITES);
  m.Emit(Op::HALT);
  source.files["self.kvm"] = m.Build();
  int depth = 0;
  session.registerBuiltins = [](kiv::InterpreterState& s, bool) { s.signatures.Own()[381] = "P"; };
  session.builtinDispatcher = [&](int32_t, kiv::InterpreterState&, kiv::BuiltinArgs&, kiv::StackCell&,
                                  kiv::ScriptSession&, std::string_view) {
    if (++depth <= 2) Run("self");
  };
  auto r = Run("self");
  EXPECT_TRUE(r.success) << r.errorText;
  EXPECT_EQ(output, "<<<>>>");
  EXPECT_EQ(source.reads["self.kvm"], 3);
  output.clear();
  EXPECT_TRUE(Run("self").success);  // the cached state is still usable
  EXPECT_EQ(output, "<>");
  EXPECT_EQ(source.reads["self.kvm"], 3);
}

// This entry point takes no cache and returns only a bool; the details are left in the context and
// the session. The name may come with or without its extension.
TEST_F(Runner, RunScriptFileReportsMissingFilesAndErrors) {
  EXPECT_FALSE(kiv::RunScriptFile(context, "gone", "", true));
  EXPECT_EQ(context.errorCode, 1);
  EXPECT_EQ(log.back(), "!Unable to find Kivscript script: gone.kvm");
  source.files["div.kvm"] = Dividing();
  EXPECT_FALSE(kiv::RunScriptFile(context, "div.kvm", "", true));
  EXPECT_EQ(context.errorCode, 6);
  EXPECT_EQ(session.returnValue, "!! ERROR IN EXECUTION !!");
  // The start line comes third from the end, with one more line between it and the error.
  EXPECT_EQ(log[log.size() - 3], ">Running Kivscript script div.kvm");
  EXPECT_EQ(log.back(), "!" + context.errorText);
  source.files["ok.kvm"] = Printing("fine");
  EXPECT_TRUE(kiv::RunScriptFile(context, "ok", "", false));
  // A successful run must clear the error marker that the failed one left in the session.
  EXPECT_EQ(session.returnValue, "");
  EXPECT_EQ(output, "fine");
}

// Only an extension in the last path part is replaced: the dot in "dir.x/name" belongs to the
// directory, so ".kvm" is appended. The rest of the name keeps its case.
TEST_F(Runner, ModuleFileNames) {
  EXPECT_EQ(kiv::ModuleFileName("login"), "login.kvm");
  EXPECT_EQ(kiv::ModuleFileName("a.b.c"), "a.b.kvm");
  EXPECT_EQ(kiv::ModuleFileName("dir.x/name"), "dir.x/name.kvm");
  EXPECT_EQ(kiv::ModuleFileName("C:\\KIV\\WEB.KVM"), "C:\\KIV\\WEB.kvm");
}

TEST_F(Runner, ReadsModuleFilesThroughTheHostPaths) {
  kivtest::TempDir dir;
  auto bytes = Printing("from disk");
  // The length is passed explicitly because a module contains zero bytes, which would end a C
  // string early.
  kivtest::WriteFile(dir / "disk.kvm", std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  // Without a source the runner goes to the file system. The name then becomes "DISK.kvm", which
  // must still find "disk.kvm".
  context.source = nullptr;
  auto r = Run(dir / "DISK");  // found case-insensitively
  EXPECT_TRUE(r.success) << r.errorCode;
  EXPECT_EQ(output, "from disk");
}

// --- the loader ---

std::vector<std::byte> Section(int32_t type, int32_t count, size_t bytes) {
  // Writes an 8-byte header, type and count as little-endian 32-bit values, followed by zero
  // bytes. The count is not checked against the size, so a caller can build a section that
  // contradicts itself.
  std::vector<std::byte> out;
  for (int32_t v : {type, count})
    for (int i = 0; i < 4; ++i) out.push_back(std::byte((static_cast<uint32_t>(v) >> (8 * i)) & 0xff));
  out.resize(out.size() + bytes);
  return out;
}

// Uses a new state for the image and releases it whether the load worked or not. A failed
// InitMachine also gives false, so the images expected to load are what show that the machine
// itself comes up.
bool Loads(const std::vector<std::byte>& image) {
  auto s = std::make_unique<kiv::InterpreterState>();
  if (!kiv::InitMachine(*s)) return false;
  bool ok = kiv::LoadModuleBytes(*s, image);
  kiv::ReleaseMachine(*s, true, true);
  return ok;
}

TEST(Loader, RejectsBadSectionsAndCounts) {
  // The smallest image that loads: 101 header bytes and no sections. The cases append one section
  // to it, so a refusal can be blamed on that section.
  std::vector<std::byte> base(101);
  base[51] = std::byte{2};
  auto with = [&](std::vector<std::byte> section) {
    auto image = base;
    image.insert(image.end(), section.begin(), section.end());
    return image;
  };
  EXPECT_TRUE(Loads(base));
  struct Case {
    const char* what;
    std::vector<std::byte> section;
    bool loads;
  };
  // Limits are tested in pairs, with the data complete on both sides, so that only the count can
  // cause the refusal. Types 0, 1 and 255 number their entries from 0 and store count + 1 of them:
  // display 150 takes 151 * 4 bytes. Arrays, reals and maps store exactly count. Call sites are
  // length-prefixed strings, so 701 zero bytes are 701 empty ones.
  const Case cases[] = {
      {"unknown type 8", Section(8, 0, 0), false},
      {"unknown type 254", Section(254, 0, 0), false},
      {"display 150", Section(0, 150, 151 * 4), true},
      {"display 151", Section(0, 151, 152 * 4), false},
      {"identifiers 3000", Section(1, 3000, 3001 * 46), true},
      {"identifiers 3001", Section(1, 3001, 3002 * 46), false},
      {"arrays 500", Section(2, 500, 500 * 14), true},
      {"arrays 501", Section(2, 501, 501 * 14), false},
      {"blocks 501", Section(3, 501, 501 * 10), false},
      {"reals 150", Section(4, 150, 150 * 6), true},
      {"reals 151", Section(4, 151, 151 * 6), false},
      {"call sites 700", Section(6, 700, 701), true},
      {"call sites 701", Section(6, 701, 702), false},
      {"maps 30", Section(7, 30, 30 * 20), true},
      {"maps 31", Section(7, 31, 31 * 20), false},
      {"code 95000", Section(255, 95000, 95001 * 8), true},
      {"code 95001", Section(255, 95001, 95002 * 8), false},
      {"negative count", Section(2, -1, 0), false},
      {"code ends early", Section(255, 3, 3 * 8), false},
      {"section header cut", std::vector<std::byte>(5), false},
      {"string slot 4001", Section(5, 1, 0), false},
  };
  for (const auto& c : cases) {
    auto section = c.section;
    // A string entry needs a slot number, a length and the text, which Section can't produce. Here
    // they are 4001, one past the last slot, then length 1 and one byte.
    if (std::string(c.what) == "string slot 4001") {
      for (int32_t v : {4001, 1}) {
        for (int i = 0; i < 4; ++i) section.push_back(std::byte((static_cast<uint32_t>(v) >> (8 * i)) & 0xff));
      }
      section.push_back(std::byte{0});
    }
    EXPECT_EQ(Loads(with(section)), c.loads) << c.what;
  }
  // One byte short of a full header.
  EXPECT_FALSE(Loads(std::vector<std::byte>(100)));
}

// Sections have no end mark, so a file cut exactly between two of them still loads, while a cut at
// another place must be refused.
TEST(Loader, EveryTruncationOfAModuleIsRejected) {
  ModuleBuilder m;
  m.AddString(10, "text");
  m.AddString(0, "any slot");
  m.AddCallSite("sE00011");
  m.AddArray(1, 3);
  m.AddReal(2.5L);
  m.AddMap();
  m.Emit(Op::LDC, 0, 1);
  m.Emit(Op::HALT);
  auto image = m.Build();
  ASSERT_TRUE(Loads(image));
  // Section boundaries: a file may end there, nowhere else.
  std::set<size_t> boundaries{101};
  std::span<const std::byte> all(image);
  // Walks the sections independently of the loader. The position is recorded in the loop step,
  // after the body has moved past a section, so the end of the image is recorded too.
  for (size_t pos = 101; pos < image.size(); boundaries.insert(pos)) {
    int32_t type = kiv::ReadLe32(all, pos), count = kiv::ReadLe32(all, pos + 4);
    pos += 8;
    if (type == 5) {
      // A string entry is slot, length and text: 8 + 4 = 12 bytes for "text". The length is read
      // at pos + 4 before pos moves.
      for (int i = 0; i < count; ++i) pos += 8 + static_cast<size_t>(kiv::ReadLe32(all, pos + 4));
    } else if (type == 6) {
      // There are count + 1 call sites, one length byte and the characters each; "sE00011" takes 8
      // bytes.
      for (int i = 0; i <= count; ++i) pos += 1 + kiv::ReadU8(all, pos);
    } else {
      bool fromZero = type == 0 || type == 1 || type == 255;
      pos += static_cast<size_t>(kiv::EntrySize(type)) * static_cast<size_t>(count + (fromZero ? 1 : 0));
    }
  }
  // The end of the header and the ends of eight sections. A walk that lost its way would most
  // likely give another number and make the loop below meaningless.
  ASSERT_EQ(boundaries.size(), 9u);
  for (size_t n = 0; n < image.size(); ++n) {
    std::vector<std::byte> cut(image.begin(), image.begin() + static_cast<long>(n));
    EXPECT_EQ(Loads(cut), boundaries.count(n) == 1) << n;
  }
}

TEST(Loader, LoadsEveryTableAndConstant) {
  ModuleBuilder m;
  m.AddString(12, "twelve");
  // Slot 0 asks the loader to choose a slot, in contrast to the fixed 12 above.
  m.AddString(0, "free");
  int site = m.AddCallSite("iS");
  int a = m.AddArray(-2, 5, 3);
  int r = m.AddReal(0.5L);
  int map = m.AddMap();
  m.Emit(Op::HALT);
  m.Emit(Op::HALT);
  auto s = std::make_unique<kiv::InterpreterState>();
  ASSERT_TRUE(kiv::InitMachine(*s));
  ASSERT_TRUE(kiv::LoadModuleBytes(*s, m.Build()));
  EXPECT_EQ(s->title, "test module");
  EXPECT_EQ(s->mainBlock, 1);
  EXPECT_EQ(s->identCount, 1);
  EXPECT_EQ(s->t, 1);
  EXPECT_EQ(s->blockCount, 2);
  EXPECT_EQ(s->lastCode, 1);
  EXPECT_EQ(kiv::SlotText(*s, 12), "twelve");
  EXPECT_EQ(kiv::SlotText(*s, 1), "free");  // the first free slot
  // The highest slot that holds a constant, not the number of constants, which is two.
  EXPECT_EQ(s->lastConstSlot, 12);
  EXPECT_EQ(s->callSites[static_cast<size_t>(site)], "iS");
  EXPECT_EQ(s->callSiteCount, 2);
  EXPECT_EQ(s->arrays[static_cast<size_t>(a)].low, -2);
  EXPECT_EQ(s->arrays[static_cast<size_t>(a)].elementSize, 3);
  // 0.5 is a power of two and survives the 48-bit format exactly, so plain equality is right here.
  EXPECT_EQ(kiv::Real48ToLong(s->reals[static_cast<size_t>(r)]), 0.5L);
  EXPECT_EQ(s->maps[static_cast<size_t>(map)].fields.lowKey, kiv::kMapNoLowKey);
  EXPECT_EQ(s->maps[static_cast<size_t>(map)].fields.currentKey, -1);
  kiv::ReleaseMachine(*s, true, true);
}

// The module calls a string function, selects from a map and calls a built-in, so that a changed
// byte can reach many kinds of operand.
TEST(Loader, PatchedBytesNeverCrashTheMachine) {
  // Every byte of a small module overwritten in turn, then loaded and run.
  ModuleBuilder m;
  m.AddString(10, "abc");
  int site = m.AddCallSite("s");
  int f = m.AddRoutine(true, 2);
  m.AddMap();
  m.Emit(Op::MARK, 0, f);
  m.Emit(Op::LDC, 0, 10);
  m.Emit(Op::PASSS);
  m.Emit(Op::CALL, 0, 7);
  m.Emit(Op::WRITEST);
  m.Emit(Op::LDA, 1, 7);
  m.Emit(Op::LDC, 0, 3);
  m.Emit(Op::MAPSEL, 0, 1);
  m.Emit(Op::LDC, 0, 10);
  m.Emit(Op::BUILTIN, 5, site);
  m.Emit(Op::HALT);
  m.BeginRoutine(f);
  m.Emit(Op::LDA, 2, 0);
  m.Emit(Op::LDV, 2, 7);
  m.Emit(Op::COPYS);
  m.Emit(Op::RETF);
  auto image = m.Build();
  auto plain = kivtest::RunImage(image);
  // The unchanged module has to work first, or the patched ones might all stop at the same early
  // point.
  ASSERT_TRUE(plain.ok) << plain.message;
  EXPECT_EQ(plain.output, "abc");
  // Starts with the last four header bytes and goes on through the sections.
  for (size_t i = kiv::kvm::kHeaderSize - 4; i < image.size(); ++i) {
    // Zero, a small number, the sign bit alone and all bits set: in the top byte of a 32-bit field
    // the last two make it negative.
    for (uint8_t v : {0x00, 0x07, 0x80, 0xff}) {
      auto patched = image;
      patched[i] = std::byte{v};
      // The result is ignored on purpose, since a patched module may load or not and finish or
      // stop. The test fails only if the process does.
      kivtest::RunImage(patched, 5000);
    }
  }
}

}  // namespace
