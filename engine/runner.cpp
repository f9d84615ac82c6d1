// Machine set-up and release, the module loader, the module cache and the
// script runner.
#include "engine/runner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <new>
#include <unordered_map>

#include "platform/hostfs.h"
#include "engine/linemap.h"
#include "engine/machine.h"
#include "platform/log.h"
#include "support/leakcheck.h"
#include "support/requestscope.h"
#include "support/strings.h"

namespace kiv {

// ---------------------------------------------------------------------------
// Process-wide records

namespace {
const RequestLocal<ScriptSession> gSession;
const RequestLocal<RunContext> gRunContext([] {
  RunContext c;
  c.session = &gSession.Get();
  return c;
});
const RequestLocal<ModuleCache> gModuleCache;
}  // namespace

ScriptSession& ProcessSession() { return *gSession; }
RunContext& ProcessRunContext() { return *gRunContext; }
ModuleCache& ProcessModuleCache() { return *gModuleCache; }

// ---------------------------------------------------------------------------
// Module files

namespace {

// Module files larger than this are not modules.
constexpr off_t kMaxModuleFile = 64 * 1024 * 1024;

class HostModuleSource final : public ModuleSource {
 public:
  bool Exists(const std::string& path) override {
    struct stat st;
    return ::stat(ResolvePath(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }
  bool Read(const std::string& path, ModuleBytes& bytes) override {
    // The name as written first; only a miss looks for it in another case,
    // and a name found in no case is not tried again.
    std::string host = HostPath(path);
    int fd = host.empty() ? -1 : ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      std::string resolved = errno == ENOENT ? ResolveMissingPath(path) : ResolvePath(path);
      if (resolved != host) fd = ::open(resolved.c_str(), O_RDONLY | O_CLOEXEC);
      host = std::move(resolved);
    }
    if (fd < 0) return false;
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxModuleFile;
    if (ok) {
      if (const CachedFile* hit = Find(host, st)) {
        bytes = hit->bytes;
      } else {
        const size_t size = static_cast<size_t>(st.st_size);
        std::byte* to = bytes.Allocate(size);
        ok = size == 0 || ReadFully(fd, to, size) == static_cast<ssize_t>(size);
        if (ok) Remember(host, st, bytes);
      }
    }
    ::close(fd);
    return ok;
  }

 private:
  // A process serving many requests reads a module file once while it stays
  // the same file: same device, inode, size and modification time. A file
  // changed within the clock's resolution of being read is read again. The
  // bytes are kept from the second read on, so that a process that reads a
  // file once (one CGI request) keeps nothing.
  struct CachedFile {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    struct timespec modified {};
    bool held = false;
    ModuleBytes bytes;
  };
  static constexpr size_t kMaxCachedFiles = 64;

  static bool Same(const CachedFile& c, const struct stat& st) {
    return c.device == st.st_dev && c.inode == st.st_ino && c.size == st.st_size &&
           c.modified.tv_sec == st.st_mtim.tv_sec && c.modified.tv_nsec == st.st_mtim.tv_nsec;
  }
  const CachedFile* Find(const std::string& host, const struct stat& st) const {
    auto it = files_.find(host);
    return it != files_.end() && it->second.held && Same(it->second, st) ? &it->second : nullptr;
  }
  void Remember(const std::string& host, const struct stat& st, const ModuleBytes& bytes) {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Written this very second: a change within it would keep the same time.
    if (st.st_mtim.tv_sec >= now.tv_sec - 1) return;
    auto it = files_.find(host);
    if (it != files_.end() && Same(it->second, st)) {
      it->second.held = true;
      it->second.bytes = bytes;
      return;
    }
    if (files_.size() >= kMaxCachedFiles && it == files_.end()) files_.clear();
    files_[host] = CachedFile{st.st_dev, st.st_ino, st.st_size, st.st_mtim, false, {}};
  }

  std::unordered_map<std::string, CachedFile> files_;
};

}  // namespace

ModuleSource& FileModuleSource() {
  static HostModuleSource source;
  return source;
}

// ---------------------------------------------------------------------------
// Machine set-up

namespace {

// Where each fixed-size table lies in the state's one zeroed mapping.
struct TablePlaces {
  size_t idents, slots, arrays, blocks, constantSlot, bytes;
};
constexpr size_t PlaceAfter(size_t end, size_t align) { return (end + align - 1) / align * align; }
constexpr TablePlaces kTablePlaces = [] {
  TablePlaces p{};
  p.idents = 0;
  p.slots = PlaceAfter(p.idents + sizeof(IdentEntry) * kIdentCapacity, alignof(SlotEntry));
  p.arrays = PlaceAfter(p.slots + sizeof(SlotEntry) * kStringSlotCapacity, alignof(ArrayEntry));
  p.blocks = PlaceAfter(p.arrays + sizeof(ArrayEntry) * (kArrayCapacity + 1), alignof(BlockEntry));
  p.constantSlot = p.blocks + sizeof(BlockEntry) * (kBlockCapacity + 1);
  p.bytes = p.constantSlot + kStringSlotCapacity;
  return p;
}();
static_assert(std::is_trivially_copyable_v<IdentEntry> && std::is_trivially_copyable_v<ArrayEntry> &&
              std::is_trivially_copyable_v<BlockEntry> &&
              std::is_trivially_destructible_v<SlotEntry> &&
              std::is_trivially_default_constructible_v<SlotEntry>,
              "the tables are valid as zero bytes");

template <typename T>
T* Place(ZeroedTable<std::byte>& memory, size_t at) {
  return std::launder(reinterpret_cast<T*>(memory.get() + at));
}

}  // namespace

bool InitMachine(InterpreterState& s) {
  if (s.tableMemory) ReleaseMachine(s, true, true);
  s.tablesLoaded = false;
  s.recordLayouts.reset();
  s.constantRuns.clear();
  s.identCount = 0;
  s.callSiteCount = 0;
  s.frameMarkDepth = 0;
  s.freeSlotCache.fill(0);
  s.slotSearchPos = 0;
  s.slotEntryEnd = 0;
  s.lastConstSlot = 1;
  s.lastCode = -1;
  s.arrayCount = s.mapCount = s.blockCount = s.realCount = 0;

  // The tables come from one mapping and stay untouched where a module
  // leaves them empty: the loader fills identifiers 0 to their count (the
  // machine reads no entry above it) and the other tables from 1 to
  // theirs; identifier 0 is read even when a module has none.
  s.tableMemory = NewZeroedTable<std::byte>(kTablePlaces.bytes);
  s.maps.reset(new (std::nothrow) MapEntry[kMapCapacity + 1]);
  bool ok = s.tableMemory && s.maps;
  if (ok) {
    s.idents = TableView<IdentEntry>(Place<IdentEntry>(s.tableMemory, kTablePlaces.idents));
    s.idents[0] = IdentEntry{};
    s.slots.Place(Place<SlotEntry>(s.tableMemory, kTablePlaces.slots));
    s.arrays = TableView<ArrayEntry>(Place<ArrayEntry>(s.tableMemory, kTablePlaces.arrays));
    s.blocks = TableView<BlockEntry>(Place<BlockEntry>(s.tableMemory, kTablePlaces.blocks));
    s.constantSlot = TableView<uint8_t>(Place<uint8_t>(s.tableMemory, kTablePlaces.constantSlot));
  }
  s.signatures = Signatures{};
  s.callSites.clear();
  s.display.fill(0);
  s.initialDisplay.fill(0);
  s.frameMarks.fill(0);
  int32_t empty = -1;
  if (ok) ok = AllocateSlot(s, 0, empty) && empty == 0;
  if (ok) {
    s.slots[0]->text[0] = '\0';
    s.reservedSlot = 0;
  }
  s.loadHook = nullptr;
  s.builtinGate = nullptr;
  s.userHook = nullptr;
  s.outputHook = nullptr;
  s.outputSink = {};
  s.inputHook = nullptr;
  if (!ok) ReleaseMachine(s, true, true);
  return ok;
}

void ReleaseMachine(InterpreterState& s, bool freeTables, bool freeStrings) {
  if (freeTables) {
    s.tablesLoaded = false;
    s.recordLayouts.reset();
    s.idents.reset();
    s.arrays.reset();
    s.maps.reset();
    s.blocks.reset();
    s.display.fill(0);
    s.frameMarks.fill(0);
  }
  if (s.slots) {
    // No slot entry exists at or above the table's end.
    const int32_t end = static_cast<int32_t>(std::min<size_t>(s.slots.End(), kMaxSlot + 1));
    for (int32_t i = 1; i < end; ++i) {
      auto& slot = s.slots[static_cast<size_t>(i)];
      if (!slot) continue;
      if (freeStrings) {
        slot.reset();
      } else if (!(s.constantSlot && s.constantSlot[static_cast<size_t>(i)])) {
        // Strings of the run go; the constants stay for the next run.
        slot->length = 0;
        slot->inUse = 0;
        if (slot->text) slot->text[0] = '\0';
      }
    }
    if (freeStrings) {
      s.freeSlotCache.fill(0);
      s.constantRuns.clear();
    }
  }
  if (freeTables) {
    s.slots.reset();
    s.constantSlot.reset();
    s.constantText.clear();
    s.tableMemory.reset();
    s.signatures = Signatures{};
  }
  if (freeStrings) {
    s.callSites.clear();
    s.callSiteCount = 0;
  }
  if (freeTables) s.callSites.shrink_to_fit();
}

// ---------------------------------------------------------------------------
// The loader

namespace {

// Reads the fixed-size records first to last, handing each to
// store(index, bytes); the whole run is taken (and checked) at once.
template <typename Store>
bool ReadEntries(ByteReader& r, int32_t first, int32_t last, size_t size, Store store) {
  if (last < first) return true;
  std::span<const std::byte> all;
  if (!r.Take(static_cast<size_t>(last - first + 1) * size, all)) return false;
  const std::byte* at = all.data();
  for (int32_t i = first; i <= last; ++i, at += size) store(i, std::span<const std::byte>(at, size));
  return true;
}

// The entry head of a string constant: slot number and byte count.
bool StringConstantHead(ByteReader& r, int32_t& slot, int32_t& bytes) {
  if (!r.Le32(slot) || !r.Le32(bytes)) return false;
  return slot >= 0 && slot <= kMaxSlot && bytes >= 0 && bytes - 1 <= kMaxStringLength;
}

bool LoadStringConstants(InterpreterState& s, ByteReader& r, int32_t count) {
  if (count > kStringSlotCapacity) return false;
  // The section's texts go into one block (each with its NUL), which the
  // slots of the constants borrow: no allocation per constant. The entries
  // are checked on the way.
  size_t blockBytes = 0;
  ByteReader scan = r;
  for (int32_t i = 0; i < count; ++i) {
    int32_t slot = 0, bytes = 0;
    std::span<const std::byte> text;
    if (!StringConstantHead(scan, slot, bytes) || !scan.Take(static_cast<size_t>(bytes), text))
      return false;
    if (slot != 0) blockBytes += static_cast<size_t>(bytes > 0 ? bytes : 1);
  }
  char* block = nullptr;
  if (blockBytes > 0) {
    std::unique_ptr<char[]> owned(new (std::nothrow) char[blockBytes]);
    if (!owned) return false;
    block = owned.get();
    try {
      s.constantText.push_back(std::move(owned));
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  for (int32_t i = 0; i < count; ++i) {
    int32_t slot = 0, bytes = 0;
    std::span<const std::byte> text;
    if (!StringConstantHead(r, slot, bytes) || !r.Take(static_cast<size_t>(bytes), text))
      return false;
    const int32_t length = bytes > 0 ? bytes - 1 : 0;
    const size_t n = static_cast<size_t>(length);
    StringSlot* st = nullptr;
    if (slot == 0) {
      // Any free slot, with a buffer of its own.
      if (!AllocateSlot(s, length, slot)) return false;
      st = s.slots[static_cast<size_t>(slot)].get();
    } else {
      auto& entry = s.slots[static_cast<size_t>(slot)];
      if (!entry) s.slotEntryEnd = std::max(s.slotEntryEnd, slot + 1);
      st = &entry.Make();
      st->text.Borrow(block);
      st->allocated = length + 1;
      st->capacity = std::max(st->capacity, SlotCapacityFor(length));
      st->inUse = 1;
      block += n + 1;
    }
    if (n > 0) std::memcpy(st->text.get(), text.data(), n);
    st->text[n] = '\0';
    st->length = length;
    s.constantSlot[static_cast<size_t>(slot)] = 1;
    s.lastConstSlot = std::max(s.lastConstSlot, slot);
  }
  return true;
}

bool LoadSection(InterpreterState& s, ByteReader& r, int32_t type, int32_t count) {
  if (count < 0) return false;
  switch (static_cast<SectionType>(type)) {
    case SectionType::InitialDisplay:
      if (count == 0) return true;
      if (count > kDisplayCapacity - 1) return false;
      return ReadEntries(r, 0, count, 4, [&](int32_t i, std::span<const std::byte> b) {
        s.initialDisplay[static_cast<size_t>(i)] = ReadLe32(b, 0);
        s.display[static_cast<size_t>(i)] = s.initialDisplay[static_cast<size_t>(i)];
      });
    case SectionType::Identifiers:
      if (count > kIdentCapacity - 1) return false;
      s.identCount = count;
      s.t = count;
      if (count == 0) return true;
      return ReadEntries(r, 0, count, kvm::kIdentSize, [&](int32_t i, std::span<const std::byte> b) {
        s.idents[static_cast<size_t>(i)] = DecodeIdentEntry(b);
      });
    case SectionType::Arrays:
      if (count > kArrayCapacity) return false;
      s.arrayCount = count;
      return ReadEntries(r, 1, count, kvm::kArraySize, [&](int32_t i, std::span<const std::byte> b) {
        s.arrays[static_cast<size_t>(i)] = DecodeArrayEntry(b);
      });
    case SectionType::Blocks:
      if (count > kBlockCapacity) return false;
      s.blockCount = count;
      return ReadEntries(r, 1, count, kvm::kBlockSize, [&](int32_t i, std::span<const std::byte> b) {
        s.blocks[static_cast<size_t>(i)] = DecodeBlockEntry(b);
      });
    case SectionType::RealConstants:
      if (count > kRealConstCapacity) return false;
      s.realCount = count;
      return ReadEntries(r, 1, count, kReal48Size, [&](int32_t i, std::span<const std::byte> b) {
        for (size_t k = 0; k < kReal48Size; ++k) s.reals[static_cast<size_t>(i)][k] = ReadU8(b, k);
      });
    case SectionType::StringConstants:
      return LoadStringConstants(s, r, count);
    case SectionType::CallSites:
      if (count == 0) return true;
      if (count > kCallSiteCapacity - 1) return false;
      try {
        const size_t sites = static_cast<size_t>(count) + 1;
        if (s.callSites.size() < sites) s.callSites.resize(sites);
      } catch (const std::bad_alloc&) {
        return false;
      }
      for (int32_t i = 0; i <= count; ++i) {
        uint8_t len = 0;
        std::span<const std::byte> text;
        if (!r.U8(len) || !r.Take(len, text)) return false;
        auto& site = s.callSites[static_cast<size_t>(i)];
        site.assign(reinterpret_cast<const char*>(text.data()), text.size());
      }
      s.callSiteCount = count + 1;
      return true;
    case SectionType::Maps:
      if (count > kMapCapacity) return false;
      for (int32_t i = 1; i <= count; ++i) {
        std::span<const std::byte> b;
        if (!r.Take(kvm::kMapSize, b)) return false;
        MapEntry& m = s.maps[static_cast<size_t>(i)];
        MapFields f = DecodeMapEntry(b);
        f.handle = i;
        f.lowKey = kMapNoLowKey;
        m.loaded = m.fields = f;
        m.elementType = 0;
        m.map.reset(new (std::nothrow) IntHashMap);
        if (!m.map) return false;
      }
      s.mapCount = count;
      return true;
    case SectionType::Code:
      if (count == 0) return true;
      if (count > kCodeCapacity - 1) return false;
      try {
        if (s.code.size() < static_cast<size_t>(count) + 1) s.code.resize(static_cast<size_t>(count) + 1);
      } catch (const std::bad_alloc&) {
        return false;
      }
      s.lastCode = count;
      return ReadEntries(r, 0, count, kvm::kInstrSize, [&](int32_t i, std::span<const std::byte> b) {
        s.code[static_cast<size_t>(i)] = DecodeInstruction(b);
      });
  }
  return false;
}

}  // namespace

bool LoadModuleBytes(InterpreterState& s, std::span<const std::byte> bytes) {
  if (!s.idents || !s.slots) return false;
  s.tablesLoaded = false;
  s.recordLayouts.reset();
  s.constantRuns.clear();
  ByteReader r(bytes);
  std::span<const std::byte> head;
  if (!r.Take(kvm::kHeaderSize, head)) return false;
  s.header = DecodeModuleHeader(head);
  s.title = s.header.title;
  s.mainBlock = s.header.mainBlock;
  while (!r.AtEnd()) {
    int32_t type = 0, count = 0;
    if (!r.Le32(type) || !r.Le32(count)) return false;
    if (!LoadSection(s, r, type, count)) return false;
  }
  try {
    for (int32_t i = 1; i <= s.lastConstSlot && i <= kMaxSlot; ++i) {
      if (!s.constantSlot[static_cast<size_t>(i)]) continue;
      if (!s.constantRuns.empty() && s.constantRuns.back().second == i)
        ++s.constantRuns.back().second;
      else
        s.constantRuns.emplace_back(i, i + 1);
    }
  } catch (const std::bad_alloc&) {
    s.constantRuns.clear();  // the searches then look at every slot
  }
  s.tablesLoaded = true;
  return true;
}

bool LoadModule(InterpreterState& s, const std::string& path, ModuleSource* source) {
  ModuleSource& from = source ? *source : FileModuleSource();
  ModuleBytes bytes;
  if (!from.Read(path, bytes)) return false;
  return LoadModuleBytes(s, bytes.Span());
}

// ---------------------------------------------------------------------------
// Names

namespace {

// The index just after the last separator or colon: 8 for "scripts/page", 0 for a bare name, and
// the full length when the path ends in a separator.
size_t NameStart(std::string_view path) {
  size_t start = 0;
  for (size_t i = 0; i < path.size(); ++i)
    if (IsPathSeparator(path[i]) || path[i] == ':') start = i + 1;
  return start;
}
bool HasDirectory(std::string_view path) { return NameStart(path) > 0; }
bool HasExtension(std::string_view path) {
  // The search starts at the file name, so the dot in "v1.2/page" does not count as an extension.
  return path.find('.', NameStart(path)) != std::string_view::npos;
}

// Adds a slash just where one is needed: "scripts" and "page" give "scripts/page", while an empty
// directory leaves the name bare.
std::string WithDirectory(const RunContext& context, std::string_view name) {
  std::string dir = context.scriptDirectory;
  if (!dir.empty() && !IsPathSeparator(dir.back()) && dir.back() != ':') dir += '/';
  return dir + std::string(name);
}

void LogLine(const RunContext& context, char severity, const std::string& text) {
  LogEntry(severity, text);
  if (context.logObserver) context.logObserver(severity, text);
}

}  // namespace

std::string ModuleFileName(std::string_view name) {
  size_t dot = name.rfind('.');
  // The dot must lie within the file name. In "v1.2/page" the last dot is at 2 and the name starts
  // at 5, so nothing is cut and the result is "v1.2/page.kvm"; "page.old.kvs" becomes
  // "page.old.kvm".
  if (dot != std::string_view::npos && dot >= NameStart(name)) name = name.substr(0, dot);
  return std::string(name) + std::string(kModuleExtension);
}

// ---------------------------------------------------------------------------
// Running

namespace {

// The error message with the source position of the failing instruction
// after its index ("at [12] in page.kvs:7 because of"), when the line map
// kvc wrote beside the module is there and knows the instruction.
std::string WithSourcePosition(const std::string& message, const std::string& modulePath,
                               int32_t instruction, ModuleSource& source) {
  ModuleBytes bytes;
  if (!source.Read(LineMapFileName(modulePath), bytes)) return message;
  LineMap map;
  std::string file;
  int32_t line = 0;
  const std::span<const std::byte> text = bytes.Span();
  if (!ParseLineMap(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()), map) ||
      !map.Find(instruction, file, line))
    return message;
  size_t bracket = message.find(']');
  if (bracket == std::string::npos) return message;
  file = file.substr(NameStart(file));
  return message.substr(0, bracket + 1) + " in " + file + ":" + std::to_string(line) +
         message.substr(bracket + 1);
}

void StdoutWriter(std::string_view text, bool newline) {
  // Written by length, because a string_view need not end in a NUL.
  std::fwrite(text.data(), 1, text.size(), stdout);
  if (newline) std::fputc('\n', stdout);
}

}  // namespace

bool RunModule(std::string_view name, std::string_view parameters,
               std::unique_ptr<InterpreterState>& state, bool keep, RunContext& context) {
  ScriptSession& session = context.session ? *context.session : ProcessSession();
  context.errorCode = kRunOk;
  context.errorText.clear();
  session.flags[0] = session.flags[1] = 0;
  // An outer run's open bases are set aside and given back afterwards.
  auto outerFileBase = std::move(session.fileBase);
  auto outerMsgBase = std::move(session.msgBase);
  session.fileBase.reset();
  session.msgBase.reset();
  auto restoreBases = [&] {
    session.fileBase = std::move(outerFileBase);
    session.msgBase = std::move(outerMsgBase);
  };

  const bool cached = state != nullptr;
  if (!cached) {
    // The file first: a module that is not there costs no machine.
    const std::string path = ModuleFileName(name);
    ModuleBytes bytes;
    ModuleSource& source = context.source ? *context.source : FileModuleSource();
    auto unreadable = [&] {
      LogLine(context, '!', "Unable to read \"" + path + "\"");
      context.errorCode = kRunBadModule;
      restoreBases();
      return false;
    };
    if (!source.Read(path, bytes)) return unreadable();
    state.reset(new (std::nothrow) InterpreterState);
    if (!state || !InitMachine(*state)) {
      LogLine(context, '!', "Unable to initialize compiler/interpreter");
      state.reset();
      context.errorCode = kRunNoMemory;
      restoreBases();
      return false;
    }
    state->moduleNames.assign(1, std::string(name));
    state->loadHook = session.registerBuiltins;
    state->builtinGate = session.builtinDispatcher;
    state->userHook = [](StackCell&, ScriptSession*, int32_t, StackCell*, InterpreterState&,
                         int32_t) {};
    state->outputHook = session.outputHook ? session.outputHook : OutputHook(StdoutWriter);
    state->inputHook = [](StackCell&, int32_t, int32_t, std::string&) {};
    if (!LoadModuleBytes(*state, bytes.Span())) {
      ReleaseMachine(*state, true, true);
      state.reset();
      return unreadable();
    }
    if (state->header.version != kModuleFormatVersion) {
      LogLine(context, '!', "Incompatible version of Kivscript module (please recompile)");
      ReleaseMachine(*state, true, true);
      state.reset();
      context.errorCode = kRunBadVersion;
      restoreBases();
      return false;
    }
    if (state->loadHook) {
      state->registering = true;
      state->loadHook(*state, true);
      state->registering = false;
    }
  }
  LogLine(context, '!', std::string(cached ? "actually interpretering from cache: "
                                   : "actually interpreting from memory: ") +
                   std::string(name));

  state->instructionBudget = session.instructionLimit > 0 ? session.instructionLimit : -1;
  state->outputSink = session.outputSink ? session.outputSink() : OutputSink{};
  bool ok = Interpret(*state, parameters, &session);
  state->outputSink = {};  // the response it names ends with the request
  if (!ok) {
    ModuleSource& source = context.source ? *context.source : FileModuleSource();
    context.errorText = WithSourcePosition(state->errorMessage, ModuleFileName(name),
                                           state->instrIndex, source)
                            .substr(0, 255);
    context.errorCode = kRunRuntimeError;
    LogLine(context, '!', context.errorText);
  }
  if (session.closeOpenBases) session.closeOpenBases(session);
  session.fileBase.reset();
  session.msgBase.reset();
  restoreBases();

  if (keep) {
    ReleaseMachine(*state, false, false);
  } else {
    ReleaseMachine(*state, true, true);
    state.reset();
  }
  return ok;
}

RunResult RunNamedScript(ModuleCache& cache, RunContext& context, std::string_view name,
                         std::string_view parameters, bool filter, bool addPath) {
  std::string script;
  // With filter set, dots and separators go too: "sub/page.kvs" becomes "subpagekvs", and addPath
  // then supplies the directory and extension.
  for (char c : name)
    if (!filter || c == '-' || c == '_' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
        (c >= 'a' && c <= 'z'))
      script.push_back(c);
  if (addPath) {
    if (!HasDirectory(script)) script = WithDirectory(context, script);
    if (!HasExtension(script)) script += kModuleExtension;
  }
  std::string key;
  // Names that differ just in case share one cache entry, while script keeps its spelling for
  // opening the file.
  for (char c : script) key.push_back(UpCaseChar(c));
  auto now = [&]() -> int64_t { return cache.clock ? cache.clock() : std::time(nullptr); };
  // Takes the outcome from context, so it has to be called after the run.
  auto result = [&]() {
    return RunResult{context.errorCode == kRunOk, context.errorCode, context.errorText};
  };

  int found = -1;
  for (int i = 0; i < kModuleCacheEntries; ++i)
    if (!cache.entries[static_cast<size_t>(i)].key.empty() &&
        cache.entries[static_cast<size_t>(i)].key == key)
      found = i;
  if (found >= 0) {
    auto& state = cache.entries[static_cast<size_t>(found)].state;
    if (state && state->running) {
      // The module runs itself again: the inner run gets a state of its own.
      std::unique_ptr<InterpreterState> own;
      // This run loads the file again and frees its machine at the end; the cache entry and its
      // use count stay untouched.
      RunModule(script, parameters, own, false, context);
      return result();
    }
  } else {
    for (int i = 0; i < kModuleCacheEntries && found < 0; ++i)
      if (cache.entries[static_cast<size_t>(i)].key.empty()) found = i;
    if (found < 0) {
      // Evict the least recently used entry: examined from 19 down, a later
      // one wins only when strictly older. A running state is never evicted.
      for (int i = kModuleCacheEntries - 1; i >= 0; --i) {
        const auto& e = cache.entries[static_cast<size_t>(i)];
        if (e.state && e.state->running) continue;
        // On a tie the higher index stays: if entries 19 and 4 were both last used at 100 and the
        // others later, 19 goes.
        if (found < 0 || e.lastUse < cache.entries[static_cast<size_t>(found)].lastUse) found = i;
      }
      // Every entry is in the middle of a run, so this script runs uncached.
      if (found < 0) {
        std::unique_ptr<InterpreterState> own;
        RunModule(script, parameters, own, false, context);
        return result();
      }
      auto& victim = cache.entries[static_cast<size_t>(found)];
      if (victim.state) ReleaseMachine(*victim.state, true, true);
      // The entry passes straight from one module to another, so freeEntries does not change; the
      // branch below, which takes a free entry, lowers it.
      victim = ModuleCacheEntry{};
    } else {
      --cache.freeEntries;
    }
    // The key is set before the run, so a nested call of the same script finds this entry and sees
    // that its state is running.
    cache.entries[static_cast<size_t>(found)].key = key;
  }
  // The entries sit in a fixed array, so this reference stays valid while nested calls fill or
  // evict other entries.
  auto& entry = cache.entries[static_cast<size_t>(found)];
  entry.lastUse = now();
  ++entry.useCount;
  RunModule(script, parameters, entry.state, true, context);
  // An entry that ends with an error is dropped, so the next call reads the module file afresh.
  // The state is null when loading itself failed.
  if (context.errorCode != kRunOk) {
    if (entry.state) ReleaseMachine(*entry.state, true, true);
    entry = ModuleCacheEntry{};
    ++cache.freeEntries;
  }
  return result();
}

void LeaveModulesToProcessExit(ModuleCache& cache) {
  for (ModuleCacheEntry& entry : cache.entries) {
    if (!entry.state) continue;
    // Files close as at any end: a file object may hold what it has not
    // written yet.
    for (FileTableEntry& file : entry.state->files) file = FileTableEntry{};
#ifndef KIV_LEAK_CHECKED
    // The rest is memory only; a leak check sees it freed as usual.
    (void)entry.state.release();
#endif
  }
}

RunResult RunNamedScript(std::string_view name, std::string_view parameters, bool filter,
                         bool addPath) {
  return RunNamedScript(ProcessModuleCache(), ProcessRunContext(), name, parameters, filter,
                        addPath);
}

bool RunScriptFile(RunContext& context, std::string_view path, std::string_view parameters,
                   bool log) {
  ScriptSession& session = context.session ? *context.session : ProcessSession();
  session.returnValue.clear();
  context.errorCode = kRunOk;
  context.errorText.clear();
  std::string file(path);
  if (!HasDirectory(file)) file = WithDirectory(context, file);
  if (!HasExtension(file)) file += kModuleExtension;
  ModuleSource& source = context.source ? *context.source : FileModuleSource();
  // Testing for the file first lets a missing script be reported as code 1, where RunModule would
  // give 4.
  if (!source.Exists(file)) {
    if (log) LogLine(context, '!', "Unable to find Kivscript script: " + file);
    context.errorCode = kRunNotFound;
    return false;
  }
  if (log) LogLine(context, '>', "Running Kivscript script " + file);
  std::unique_ptr<InterpreterState> state;
  if (!RunModule(file, parameters, state, false, context)) {
    // Replaces whatever the script had set, so a caller that looks just at the return value can
    // tell the run failed. It covers load failures as well; a script that was not found leaves the
    // value empty.
    session.returnValue = "!! ERROR IN EXECUTION !!";
    return false;
  }
  return true;
}

bool RunScriptFile(std::string_view path, std::string_view parameters, bool log) {
  return RunScriptFile(ProcessRunContext(), path, parameters, log);
}

}  // namespace kiv
