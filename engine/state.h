// The interpreter state of one loaded module, its cells, string slots and
// maps, the host hooks, and the process-wide records of the script runner
// (RunContext, ScriptSession, ModuleCache).
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "engine/module.h"
#include "engine/real48.h"

namespace kiv {

class FileObj;
class FdbFileObj;
class MsgBaseObj;
class tTcpServer;

// --- capacities of the machine ---
constexpr int32_t kStackTop = 5000;          // cells 0..5000
constexpr int32_t kStackCells = kStackTop + 1;
constexpr int32_t kMaxCalls = 150;           // frame marks 1..150
constexpr int32_t kFileHandles = 30;         // handles 1..30
constexpr int32_t kFreeSlotCacheSize = 10;
constexpr int32_t kBuiltinArgCount = 20;
constexpr int32_t kMapBuckets = 1009;
constexpr int32_t kMaxSlot = kStringSlotCapacity - 1;  // 4000

// Machine status codes; the messages are in engine/machine.cpp.
enum MachineStatus : uint8_t {
  kStatusRunning = 0,
  kStatusHalted = 1,
  kStatusStorage = 2,
  kStatusCaseItem = 3,
  kStatusDivision = 4,
  kStatusIndex = 5,
  kStatusEndOfFile = 6,
  kStatusString = 7,
  kStatusArgument = 8,
  kStatusInternal = 9,
  kStatusBaseZero = 10,
  kStatusBudget = 11,  // instruction limit reached (fuzzing, tests)
};

// Cell tags.
enum CellTag : uint8_t { kTagNone = 0, kTagString = 5, kTagWindow = 8 };

// One stack cell. Its layout is the machine's own (the gate and the
// families see its values only through these fields and accessors): the 8
// value bytes first, then the map number, the window address (a stack
// index, so 16 bits), the tag and a pad byte that stays 0 -- 16 bytes,
// aligned, so that the loops move a cell in two words. The list link shares
// value bytes 4-7 (only reals reach into them, and real cells are never
// linked).
struct alignas(16) StackCell {
  uint8_t value[8] = {};
  int32_t mapNumber = 0;      // > 0: a map window cell of that map
  int16_t windowAddress = 0;  // a window cell's own index
  uint8_t tag = 0;
  uint8_t pad = 0;

  int32_t Int() const { return Get32(0); }
  void SetInt(int32_t v) { Put32(0, v); }
  uint8_t Byte() const { return value[0]; }
  void SetByte(uint8_t v) { value[0] = v; }
  bool Bool() const { return value[0] != 0; }
  void SetBool(bool v) { value[0] = v ? 1 : 0; }
  Real48 Real() const {
    Real48 r;
    std::memcpy(r.data(), value, kReal48Size);
    return r;
  }
  void SetReal(const Real48& r) { std::memcpy(value, r.data(), kReal48Size); }
  int32_t Link() const { return Get32(4); }
  void SetLink(int32_t v) { Put32(4, v); }
  void Clear() { *this = StackCell{}; }

 private:
  int32_t Get32(int at) const {
    int32_t v;
    std::memcpy(&v, value + at, 4);
    return v;
  }
  void Put32(int at, int32_t v) { std::memcpy(value + at, &v, 4); }
};
static_assert(sizeof(StackCell) == 16 && std::is_trivially_copyable_v<StackCell>);
static_assert(kStackTop <= INT16_MAX, "a window address is a stack index");

// A slot's buffer: its own, or a place in the block that holds a module's
// string constants (the state keeps that block as long as its slots).
class SlotBuffer {
 public:
  SlotBuffer() = default;
  SlotBuffer(SlotBuffer&& other) noexcept : p_(other.p_), owned_(other.owned_) { other.Forget(); }
  SlotBuffer& operator=(SlotBuffer&& other) noexcept {
    if (this != &other) {
      Free();
      p_ = other.p_;
      owned_ = other.owned_;
      other.Forget();
    }
    return *this;
  }
  SlotBuffer& operator=(std::unique_ptr<char[]> buffer) {
    Free();
    p_ = buffer.release();
    owned_ = p_ != nullptr;
    return *this;
  }
  ~SlotBuffer() { Free(); }
  // A place in the constants' block.
  void Borrow(char* p) {
    Free();
    p_ = p;
  }
  char* get() const { return p_; }
  char& operator[](size_t i) const { return p_[i]; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  void Free() {
    if (owned_) delete[] p_;
    Forget();
  }
  void Forget() {
    p_ = nullptr;
    owned_ = false;
  }
  char* p_ = nullptr;
  bool owned_ = false;
};

// One string slot: its buffer holds the characters and a NUL.
struct StringSlot {
  int32_t length = 0;
  SlotBuffer text;
  int32_t inUse = 0;
  int32_t capacity = 0;
  // Bytes the buffer really has: short strings get a short buffer that
  // grows as the text does, up to capacity, so that a module's hundreds of
  // short constants do not each take (and touch) 2048 bytes.
  int32_t allocated = 0;
};

// An entry of the string slot table: empty until its slot is first made,
// then the slot itself, made in place. All zero bytes are an empty entry,
// so the table lives in zeroed memory and an entry never used costs
// nothing.
class SlotEntry {
 public:
  SlotEntry() = default;
  SlotEntry(const SlotEntry&) = delete;
  SlotEntry& operator=(const SlotEntry&) = delete;

  // As for an owning pointer, a const entry still gives a slot to change.
  StringSlot* get() const { return made_ ? Slot() : nullptr; }
  StringSlot* operator->() const { return Slot(); }
  StringSlot& operator*() const { return *Slot(); }
  explicit operator bool() const { return made_; }
  // The slot, made empty when the entry has none.
  StringSlot& Make() {
    if (!made_) {
      new (storage_) StringSlot;
      made_ = true;
    }
    return *Slot();
  }
  // Empties the entry.
  void reset() {
    if (made_) Slot()->~StringSlot();
    made_ = false;
  }
  // The entry takes over slot's content (nullptr: empties it).
  SlotEntry& operator=(std::unique_ptr<StringSlot> slot) {
    reset();
    if (slot) {
      new (storage_) StringSlot(std::move(*slot));
      made_ = true;
    }
    return *this;
  }
  void reset(StringSlot* slot) { *this = std::unique_ptr<StringSlot>(slot); }

 private:
  // The slot was made in this storage, which is never const itself.
  StringSlot* Slot() const {
    return std::launder(reinterpret_cast<StringSlot*>(const_cast<unsigned char*>(storage_)));
  }
  alignas(StringSlot) unsigned char storage_[sizeof(StringSlot)];
  bool made_;
};

// A table in zeroed memory: the pages of a large one come straight from
// the system and cost nothing until they are written (calloc would clear
// memory the process used before), and the tables are sized for the
// largest module while most modules are small. T must be valid as all zero
// bytes.
void* AllocateZeroed(size_t bytes);
void FreeZeroed(void* p, size_t bytes);
struct ZeroedDeleter {
  size_t bytes = 0;
  void operator()(void* p) const { FreeZeroed(p, bytes); }
};
template <typename T>
using ZeroedTable = std::unique_ptr<T[], ZeroedDeleter>;
template <typename T>
ZeroedTable<T> NewZeroedTable(size_t count) {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);
  const size_t bytes = count * sizeof(T);
  return ZeroedTable<T>(static_cast<T*>(AllocateZeroed(bytes)), ZeroedDeleter{bytes});
}

// A table placed in memory that its state owns (the module's tables share
// one zeroed mapping).
template <typename T>
class TableView {
 public:
  TableView() = default;
  explicit TableView(T* p) : p_(p) {}
  T& operator[](size_t i) const { return p_[i]; }
  T* get() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  void reset() { p_ = nullptr; }

 private:
  T* p_ = nullptr;
};

// The string slot table (slots 0 to 4000) in memory its state owns. It
// ends the slots it has made: every entry at or above End() is one that
// nothing has asked for.
class SlotTable {
 public:
  SlotTable() = default;
  SlotTable(const SlotTable&) = delete;
  SlotTable& operator=(const SlotTable&) = delete;
  ~SlotTable() { reset(); }
  void Place(SlotEntry* entries) {
    reset();
    entries_ = entries;
  }
  SlotEntry& operator[](size_t i) {
    if (i >= end_) end_ = i + 1;
    return entries_[i];
  }
  const SlotEntry& operator[](size_t i) const { return entries_[i]; }
  // The entries, for reading them (what is made goes through operator[]).
  const SlotEntry* get() const { return entries_; }
  explicit operator bool() const { return entries_ != nullptr; }
  size_t End() const { return end_; }
  // Ends every slot; the table is gone (its memory stays its owner's).
  void reset() {
    if (entries_)
      for (size_t i = 0; i < end_; ++i) entries_[i].reset();
    entries_ = nullptr;
    end_ = 0;
  }

 private:
  SlotEntry* entries_ = nullptr;
  size_t end_ = 0;
};

// The stack's 5001 cells, in zeroed memory (as ZeroedTable): a run touches
// only the cells it uses. fresh is true until the first run starts, while
// every cell is still zero, so that run need not clear them.
class CellStack {
 public:
  CellStack() : cells_(NewZeroedTable<StackCell>(kStackCells)) {
    if (!cells_) throw std::bad_alloc();
  }
  StackCell& operator[](size_t i) { return cells_[i]; }
  const StackCell& operator[](size_t i) const { return cells_[i]; }
  StackCell* data() { return cells_.get(); }
  const StackCell* data() const { return cells_.get(); }
  static constexpr size_t size() { return kStackCells; }
  StackCell* begin() { return data(); }
  StackCell* end() { return data() + kStackCells; }
  bool fresh = true;

 private:
  ZeroedTable<StackCell> cells_;
};

// Buffer size for a string of length L: (L div 1024 + 1) * 2048 bytes.
constexpr int32_t SlotCapacityFor(int32_t length) { return (length / 1024 + 1) * 2048; }

// Integer-keyed hash map of int32 values (1009 buckets).
class IntHashMap {
 public:
  // The value stored under key, -1 when absent.
  int32_t Get(int32_t key) const;
  void Put(int32_t key, int32_t value);
  void Clear();
  template <typename F>
  void ForEach(F f) const {
    if (!buckets_) return;
    for (const auto& bucket : *buckets_)
      for (const auto& [k, v] : bucket) f(k, v);
  }

 private:
  static size_t Bucket(int32_t key) {
    return static_cast<size_t>(static_cast<uint32_t>(key) % kMapBuckets);
  }
  // Made by the first Put: most maps a module declares are never used.
  std::unique_ptr<std::array<std::vector<std::pair<int32_t, int32_t>>, kMapBuckets>> buckets_;
};

// A dynamic map: the module's MapEntry fields plus its hash map.
struct MapEntry {
  MapFields fields;
  MapFields loaded;  // the fields as loaded; every run starts from them
  std::unique_ptr<IntHashMap> map;
  // kTypeString once a string operation has used the map's window: its
  // values are then slot numbers, released when the map is cleared.
  uint8_t elementType = 0;
};

// Entry of the script file table (handles 1 to 30).
struct FileTableEntry {
  int32_t inUse = 0;
  std::shared_ptr<FileObj> file;  // created on first use of the handle
};

// Built-in signatures by number: "P..." procedure, "F..." string function,
// "f..." other function, empty when never registered. The texts live in
// static storage (the registration's table, or literals in tests), so a
// load registers the built-ins without building a string for each.
using SignatureTable = std::array<std::string_view, kSignatureCapacity>;

// A state's signatures: the registration's table, shared by every state and
// never written, until something gives the state signatures of its own
// (tests, hand-made hooks): Own() then makes it a copy to change.
class Signatures {
 public:
  std::string_view operator[](size_t number) const {
    return table_ && number < table_->size() ? (*table_)[number] : std::string_view();
  }
  void Share(const SignatureTable& table) {
    own_.reset();
    table_ = &table;
  }
  SignatureTable& Own() {
    if (!own_) {
      own_ = table_ ? std::make_unique<SignatureTable>(*table_) : std::make_unique<SignatureTable>();
      table_ = own_.get();
    }
    return *own_;
  }
  bool HasOwn() const { return own_ != nullptr; }

 private:
  const SignatureTable* table_ = nullptr;
  std::unique_ptr<SignatureTable> own_;
};
using BuiltinArgs = std::array<StackCell, kBuiltinArgCount>;

struct InterpreterState;
struct ScriptSession;
struct RecordLayouts;  // engine/recordimage.cpp

// --- host hooks ---
// Writes text, with a line end when newline is set.
using OutputHook = std::function<void(std::string_view text, bool newline)>;
// Output written straight to where the host keeps it: target is handed to
// write with every text. A host asks for it at the start of each run
// (ScriptSession::outputSink); an empty sink leaves the output to the
// OutputHook.
using OutputSinkWrite = void (*)(void* target, std::string_view text, bool newline);
struct OutputSink {
  void* target = nullptr;
  OutputSinkWrite write = nullptr;
};
// Runs built-in number with the argument cells and the result cell.
using BuiltinGate = std::function<void(int32_t number, InterpreterState& state, BuiltinArgs& args,
                                       StackCell& result, ScriptSession& session,
                                       std::string_view callSite)>;
// Called once after a module is loaded, with the registration flag set.
using LoadHook = std::function<void(InterpreterState& state, bool registering)>;
// Host functions of the standard functions 39 and 44 to 51.
using UserHook = std::function<void(StackCell& result, ScriptSession* session, int32_t count,
                                    StackCell* cells, InterpreterState& state, int32_t number)>;
// Reads a value of the type code (1, 2, 4, 5) into target, or (mode 1) ends
// the input line; a string read goes into text.
using InputHook = std::function<void(StackCell& target, int32_t type, int32_t mode,
                                     std::string& text)>;

// A loaded module and its machine. Large (the stack alone is 85 KB):
// always allocated on the heap.
struct InterpreterState {
  CellStack stack;
  std::string parameters;  // the run's parameter string
  int32_t t = 0;           // top of stack; the identifier count after load
  int32_t mainBlock = 0;
  int32_t reservedSlot = 0;  // slot of the empty string
  int32_t callSiteCount = 0;
  std::string title;

  std::array<FileTableEntry, kFileHandles + 1> files;  // 1..30
  std::array<int32_t, kMaxCalls + 1> frameMarks{};
  int32_t frameMarkDepth = 0;
  std::array<int32_t, kDisplayCapacity> display{};
  std::array<int32_t, kDisplayCapacity> initialDisplay{};  // as loaded

  // The fixed-size tables below share one zeroed mapping: a module touches
  // only the pages of the entries it has. The texts of a section of string
  // constants are one block, which their slots borrow. Both outlive the
  // slot table.
  ZeroedTable<std::byte> tableMemory;
  std::vector<std::unique_ptr<char[]>> constantText;
  TableView<IdentEntry> idents;      // 0..3000
  SlotTable slots;                   // 0..4000
  TableView<ArrayEntry> arrays;      // 1..500
  std::unique_ptr<MapEntry[]> maps;  // 1..30
  TableView<BlockEntry> blocks;      // 1..500
  TableView<uint8_t> constantSlot;   // 1 = slot holds a constant

  std::array<int32_t, kFreeSlotCacheSize> freeSlotCache{};
  int32_t slotSearchPos = 0;
  // No slot entry exists at or above this number (entries are made only by
  // AllocateSlot and the loader): the free-slot scan stops there.
  int32_t slotEntryEnd = 0;

  Signatures signatures;
  std::vector<CallSiteString> callSites;  // 0..700, sized by the loader

  std::array<Real48, kRealConstCapacity + 1> reals{};  // 1..150
  // 0..lastCode, at most kCodeCapacity entries; sized by the loader, so
  // that a small module does not pay for touching the whole table.
  std::vector<Instruction> code;

  int32_t identCount = 0;
  int32_t lastCode = -1;  // -1: no code loaded
  int32_t arrayCount = 0;
  int32_t mapCount = 0;
  int32_t blockCount = 0;
  int32_t realCount = 0;
  int32_t lastConstSlot = 1;
  // The runs [first, end) of constant slots, by a load: they stay made and
  // in use while the constants do, so the searches for a slot pass over
  // them.
  std::vector<std::pair<int32_t, int32_t>> constantRuns;
  // Set by a load that succeeded: the tables above are the module's and
  // stay as they are, so what is derived from them may be kept.
  bool tablesLoaded = false;
  std::shared_ptr<RecordLayouts> recordLayouts;  // made on first use

  bool running = false;
  uint8_t status = kStatusRunning;
  std::array<int32_t, 6> work{};
  int32_t instrIndex = 0;  // index of the instruction being executed
  Instruction current;
  int32_t pc = 0;
  int32_t frameSearch = 0;
  int32_t b = 0;  // current frame base
  std::string errorMessage;
  ScriptSession* session = nullptr;
  std::vector<std::string> moduleNames;  // the first is the module name
  ModuleHeader header;
  bool registering = false;

  LoadHook loadHook;
  BuiltinGate builtinGate;
  UserHook userHook;
  OutputHook outputHook;
  OutputSink outputSink;  // in place of outputHook when set; for one run only
  InputHook inputHook;

  // Instructions left before the run stops with kStatusBudget; < 0: no limit.
  int64_t instructionBudget = -1;
  // Every instruction through the machine's checked loop, none through its
  // fast loop (tests compare the two).
  bool checkedLoopOnly = false;
  // Set when an instruction of the checked loop has read a cell above the
  // top, whose content is not defined (the fast loop leaves other values
  // there): the test that compares the loops sets such runs aside.
  bool readAboveTop = false;
};

// One process-wide record shared by all runs.
struct ScriptSession {
  OutputHook outputHook;
  // The sink of the run about to start (nullptr, or an empty sink: every
  // text through outputHook). Asked again for every run, so that it names
  // the current request's response.
  OutputSink (*outputSink)() = nullptr;
  uint8_t flags[2] = {0, 0};  // cleared at the start of every run
  std::string returnValue;    // setreturnvalue; at most 255 characters
  std::shared_ptr<FdbFileObj> fileBase;  // open file base of the running script
  std::shared_ptr<MsgBaseObj> msgBase;   // open message base of the running script
  // Closes and clears the two objects above (installed by their owners).
  std::function<void(ScriptSession&)> closeOpenBases;
  // The built-in table: registration after load and the dispatcher.
  LoadHook registerBuiltins;
  BuiltinGate builtinDispatcher;
  // Socket slots 1 to 5 at indexes 0 to 4: empty until sock_init. They
  // belong to the session, not to a run.
  std::array<std::shared_ptr<tTcpServer>, 5> sockets;
  // Directory-search records live with their family.
  std::shared_ptr<void> searchSlots;
  // Instruction limit per run (0: none); used by fuzzing.
  int64_t instructionLimit = 0;
};

// A module file's bytes, never changed once read: shared, so that a
// process serving many requests hands the bytes it keeps to the next load
// without copying them.
class ModuleBytes {
 public:
  std::span<const std::byte> Span() const { return {data_.get(), size_}; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Room for n bytes, left as it is: the caller fills all of them.
  std::byte* Allocate(size_t n) {
    data_ = std::make_shared_for_overwrite<std::byte[]>(n);
    size_ = n;
    return data_.get();
  }
  void Assign(std::span<const std::byte> bytes) {
    std::byte* to = Allocate(bytes.size());
    if (!bytes.empty()) std::memcpy(to, bytes.data(), bytes.size());
  }

 private:
  std::shared_ptr<std::byte[]> data_;
  size_t size_ = 0;
};

// Serves module files to the loader; tests serve them from memory.
class ModuleSource {
 public:
  virtual ~ModuleSource() = default;
  virtual bool Exists(const std::string& path) = 0;
  // The whole file; false when it cannot be opened or read.
  virtual bool Read(const std::string& path, ModuleBytes& bytes) = 0;
};
// Module files through the host path mapping (ResolvePath), POSIX reads.
ModuleSource& FileModuleSource();

// One per process.
struct RunContext {
  ScriptSession* session = nullptr;
  int32_t errorCode = 0;
  std::string errorText;  // at most 255 characters
  std::string scriptDirectory;  // prefixed to bare names (with separator)
  ModuleSource* source = nullptr;  // nullptr: FileModuleSource()
  // Sees every system-log line the runner writes (tests, tools).
  std::function<void(char severity, std::string_view text)> logObserver;
};

constexpr int kModuleCacheEntries = 20;

struct ModuleCacheEntry {
  std::string key;  // module file name in upper case; empty = free entry
  int32_t useCount = 0;
  int64_t lastUse = 0;  // Unix time
  std::unique_ptr<InterpreterState> state;
};

struct ModuleCache {
  std::array<ModuleCacheEntry, kModuleCacheEntries> entries;
  int32_t freeEntries = kModuleCacheEntries;
  // The clock for last-use times; tests install their own.
  std::function<int64_t()> clock;
};

}  // namespace kiv
