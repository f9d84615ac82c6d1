// The built-in dispatcher, the family table and the argument accessor.
#include "engine/gate.h"

#include <algorithm>
#include <cstring>

#include "engine/machine.h"
#include "engine/recordimage.h"
#include "engine/stdfunc_host.h"
#include "platform/cpulimit.h"

namespace kiv {

namespace {

// The board's numbers from here on reach no case; KivWEB's own rows
// (from kFirstOwnBuiltin) do.
constexpr int32_t kFirstNumberWithoutCase = 600;

// Entries not assigned here stay nullptr, which DispatchBuiltin treats as a family without cases.
// One handler serves three families, so SupportBuiltins receives the calls of all of them.
std::array<BuiltinHandler, static_cast<size_t>(BuiltinFamily::Count)> MakeFamilies() {
  std::array<BuiltinHandler, static_cast<size_t>(BuiltinFamily::Count)> f{};
  f[static_cast<size_t>(BuiltinFamily::Core)] = CoreBuiltins;
  f[static_cast<size_t>(BuiltinFamily::Strings)] = SupportBuiltins;
  f[static_cast<size_t>(BuiltinFamily::Dates)] = SupportBuiltins;
  f[static_cast<size_t>(BuiltinFamily::Log)] = SupportBuiltins;
  return f;
}

// The table is built on the first call, so a SetFamilyHandler that runs during static
// initialization already finds the defaults in place and they cannot overwrite its entry later.
auto& Families() {
  static auto families = MakeFamilies();
  return families;
}

// The image buffers; overwritten by every record argument.
uint8_t firstImage[kRecordImageCapacity];
uint8_t furtherImages[2][kSecondRecordImageCapacity];

// Cells with these tags keep a list link behind the first four value bytes; clearing the full
// value would cut the list.
bool Linked(const StackCell& c) { return c.tag == kTagString || c.tag == kTagWindow; }

// Clears the value part, keeping the list link of a linked cell.
void ClearValue(StackCell& c) { std::memset(c.value, 0, Linked(c) ? 4 : sizeof c.value); }

bool IsRecordLetter(char c) { return c == 'E' || c == 'e'; }
// Used on call-site letters, while IsRecordLetter is used on signature letters. An array entry is
// six characters long like a record entry but takes no image buffer, so the two tests must stay
// separate.
bool IsSixCharEntry(char c) { return c == 'E' || c == 'e' || c == 'A'; }

// Argument classes for the no-case rule: values that share a cell form.
enum class ValueClass { Ordinal, Real, String, Other };
// Letters within one class are interchangeable as a prepared result. Every letter not listed
// becomes Other, which makes NoCase clear the result of any function that returns a value.
ValueClass LetterClass(char letter) {
  switch (letter) {
    case 'i':
    case 'I':
    case 'l':
    case 'b':
    case 'B':
    case 'c':
    case 'C': return ValueClass::Ordinal;
    case 'r': return ValueClass::Real;
    case 's':
    case 'S': return ValueClass::String;
    default: return ValueClass::Other;
  }
}
ValueClass ResultClass(BuiltinResult r) {
  switch (r) {
    case BuiltinResult::Real: return ValueClass::Real;
    case BuiltinResult::String: return ValueClass::String;
    case BuiltinResult::None: return ValueClass::Other;
    default: return ValueClass::Ordinal;
  }
}

// A row without a case: procedures do nothing, functions hand back their
// first argument where it has the result's form.
void NoCase(BuiltinCall& call) {
  const BuiltinRow& row = call.Row();
  if (row.kind != BuiltinKind::Func) return;
  ValueClass want = ResultClass(row.result);
  ValueClass have = call.ArgCount() > 0 ? LetterClass(row.signature[0]) : ValueClass::Other;
  if (want == ValueClass::String && have == ValueClass::String) {
    // A copy of its own: the argument may be a temporary the machine frees.
    call.ReturnStr(call.StrView(0));  // a new slot: copied before the allocation
    return;
  }
  if (want != have) ClearValue(call.Result());
}

}  // namespace

// ---------------------------------------------------------------------------
// Strings

std::string GetStringArg(const InterpreterState& state, int32_t slot, int32_t start,
                         int32_t count) {
  // Positions become 0-based: for "abcdef", start 3 and count 2 give from 2 and n 2, so "cd". The
  // size check comes before substr, which throws when its position lies past the end; a count that
  // runs past the end is simply cut.
  std::string_view text = SlotText(state, slot);
  size_t from = start < 1 ? 0 : static_cast<size_t>(start) - 1;
  if (from >= text.size()) return {};
  size_t n = count < 1 ? std::string_view::npos : static_cast<size_t>(count);
  return std::string(text.substr(from, n));
}

bool PutStringValue(InterpreterState& state, StackCell& cell, std::string_view text, bool reuse) {
  int32_t slot = cell.Int();
  bool own = reuse && slot > 0 && slot < kStringSlotCapacity && state.slots &&
             state.slots[static_cast<size_t>(slot)] &&
             state.slots[static_cast<size_t>(slot)]->inUse &&
             !(state.constantSlot && state.constantSlot[static_cast<size_t>(slot)]);
  if (!own) {
    int32_t fresh = 0;
    if (!NewStringSlot(state, text, fresh)) return false;
    cell.SetInt(fresh);
    return true;
  }
  StringSlot& s = *state.slots[static_cast<size_t>(slot)];
  // Text that lies in this slot's own buffer moves when the buffer grows.
  std::string copy;
  const char* buffer = s.text.get();
  if (buffer && text.data() >= buffer && text.data() < buffer + s.allocated) {
    copy.assign(text);
    text = copy;
  }
  auto n = static_cast<int32_t>(text.size());
  if (!GrowSlot(state, n, slot)) return false;
  if (n > 0) std::memmove(s.text.get(), text.data(), text.size());
  s.text[static_cast<size_t>(n)] = '\0';
  s.length = n;
  return true;
}

// ---------------------------------------------------------------------------
// Call-site entries

CallSiteEntry CallSiteArg(std::string_view site, int k) {
  size_t pos = 0;
  // Skips k entries of differing width. In "iE00121s", argument 1 starts at 1 and reads as letter
  // 'E', ident 12, flag 1; argument 2 starts at 1 + 6 = 7, the 's'. A cut-off entry can push pos
  // past the end, which the next check catches.
  for (int i = 0; i < k && pos < site.size(); ++i) pos += IsSixCharEntry(site[pos]) ? 6 : 1;
  CallSiteEntry e;
  if (k < 0 || pos >= site.size()) return e;
  e.letter = site[pos];
  // From here on an early return keeps the letter but leaves ident at -1, so a malformed entry is
  // not taken for a variable. The ident and flag are stored together only after all five digits
  // have passed.
  if (!IsSixCharEntry(e.letter) || pos + 6 > site.size()) return e;
  int32_t ident = 0;
  for (size_t i = pos + 1; i < pos + 5; ++i) {
    if (site[i] < '0' || site[i] > '9') return e;
    ident = ident * 10 + (site[i] - '0');
  }
  char flag = site[pos + 5];
  if (flag < '0' || flag > '9') return e;
  e.ident = ident;
  e.flag = flag - '0';
  return e;
}

// ---------------------------------------------------------------------------
// The accessor

BuiltinCall::BuiltinCall(const BuiltinRow& row, InterpreterState& state, BuiltinArgs& args,
                         StackCell& result, ScriptSession& session, std::string_view callSite)
    : row_(row),
      state_(state),
      args_(args),
      result_(result),
      session_(session),
      callSite_(callSite) {}

std::string BuiltinCall::Str(int k) const {
  const StackCell& c = args_[static_cast<size_t>(k)];
  // Such a cell holds the character itself, not a slot number; reading it as a slot would fetch an
  // unrelated string.
  if (Site(k).letter == 'c') return std::string(1, static_cast<char>(c.Byte()));
  return GetStringArg(state_, c.Int());
}

std::string_view BuiltinCall::StrView(int k) const {
  const StackCell& c = args_[static_cast<size_t>(k)];
  if (Site(k).letter == 'c') return {reinterpret_cast<const char*>(c.value), 1};
  return SlotText(state_, c.Int());
}

// The value accessors do not check k, so a handler must keep it within the arguments of its row.
// They also do not convert: the caller picks the one that matches the parameter's type.
int32_t BuiltinCall::Int(int k) const { return args_[static_cast<size_t>(k)].Int(); }
bool BuiltinCall::Bool(int k) const { return args_[static_cast<size_t>(k)].Bool(); }
char BuiltinCall::Char(int k) const {
  return static_cast<char>(args_[static_cast<size_t>(k)].Byte());
}
long double BuiltinCall::Real(int k) const { return CellReal(args_[static_cast<size_t>(k)]); }

bool BuiltinCall::SetStr(int k, std::string_view text) {
  // The cell is not cleared first, unlike in the other setters, because its slot number is needed
  // to reuse the slot.
  if (PutStringValue(state_, args_[static_cast<size_t>(k)], text, true)) return true;
  Stop(state_, kStatusString);
  return false;
}

void BuiltinCall::SetInt(int k, int32_t v) {
  StackCell& c = args_[static_cast<size_t>(k)];
  // Clearing first keeps bytes of the former value from surviving beside the new one, while a
  // linked cell retains its link.
  ClearValue(c);
  c.SetInt(v);
}

void BuiltinCall::SetBool(int k, bool v) {
  StackCell& c = args_[static_cast<size_t>(k)];
  ClearValue(c);
  c.SetBool(v);
}

void BuiltinCall::SetChar(int k, char v) {
  StackCell& c = args_[static_cast<size_t>(k)];
  ClearValue(c);
  c.SetByte(static_cast<uint8_t>(v));
}

bool BuiltinCall::ReturnStr(std::string_view text) {
  // The result cell starts as a copy of the first argument and may name that argument's slot.
  // Dropping the number and passing reuse as false keeps the argument's text from being
  // overwritten.
  ClearValue(result_);
  if (PutStringValue(state_, result_, text, false)) return true;
  Stop(state_, kStatusString);
  return false;
}

void BuiltinCall::ReturnInt(int32_t v) {
  ClearValue(result_);
  result_.SetInt(v);
}

void BuiltinCall::ReturnBool(bool v) {
  ClearValue(result_);
  result_.SetBool(v);
}

void BuiltinCall::ReturnChar(char v) {
  ClearValue(result_);
  result_.SetByte(static_cast<uint8_t>(v));
}

bool BuiltinCall::ReturnReal(long double v) {
  Real48 r{};
  // Converted before the cell is touched, so a value that does not fit leaves the result as the
  // machine prepared it.
  if (!LongToReal48(v, r)) {
    Stop(state_, kStatusArgument);
    return false;
  }
  ClearValue(result_);
  result_.SetReal(r);
  return true;
}

// Counts the record letters in the signature before k: 0 selects the large buffer, 1 the first
// small one and 2 the second. The storage is static and shared by all calls, so its contents last
// only until the next use of the same buffer.
std::span<uint8_t> BuiltinCall::RecordBuffer(int k) {
  int ordinal = 0;
  for (int i = 0; i < k && i < ArgCount(); ++i)
    ordinal += IsRecordLetter(row_.signature[static_cast<size_t>(i)]);
  if (ordinal == 0) return {firstImage, sizeof firstImage};
  return {furtherImages[ordinal == 1 ? 0 : 1], kSecondRecordImageCapacity};
}

int32_t BuiltinCall::RecordSize(int k) const {
  CallSiteEntry e = Site(k);
  return e.IsVariable() ? RecordImageSize(state_, e.ident) : -1;
}

std::span<uint8_t> BuiltinCall::ExportRecord(int k) {
  std::span<uint8_t> buffer = RecordBuffer(k);
  CallSiteEntry e = Site(k);
  if (e.IsVariable() && ExportRecordImage(state_, buffer, e.ident, e.flag)) {
    // Clears the tail so that a handler reading the whole buffer sees zeros there and not the
    // remains of an earlier, larger record.
    auto size = static_cast<size_t>(RecordImageSize(state_, e.ident));
    std::fill(buffer.begin() + static_cast<ptrdiff_t>(size), buffer.end(), uint8_t{0});
  }
  return buffer;
}

bool BuiltinCall::ImportRecord(int k) {
  CallSiteEntry e = Site(k);
  return e.IsVariable() && ImportRecordImage(state_, RecordBuffer(k), e.ident, e.flag);
}

bool BuiltinCall::ImportRecord(int k, std::span<const uint8_t> image) {
  std::span<uint8_t> buffer = RecordBuffer(k);
  // A shorter image replaces only the front of the buffer; the bytes behind it stay as they were.
  size_t n = std::min(image.size(), buffer.size());
  std::copy_n(image.begin(), n, buffer.begin());
  return ImportRecord(k);
}

const ArrayEntry* BuiltinCall::ArrayOf(int k) const {
  CallSiteEntry e = Site(k);
  // The ident comes from up to four digits of text, so it is checked against both the table's
  // capacity and its filled part before it is used as an index. References count from 1, and
  // anything lower means there is no array.
  if (!e.IsVariable() || !state_.idents || e.ident >= kIdentCapacity ||
      e.ident > state_.identCount || !state_.arrays)
    return nullptr;
  int32_t ref = state_.idents[static_cast<size_t>(e.ident)].reference;
  if (ref < 1 || ref > state_.arrayCount || ref > kArrayCapacity) return nullptr;
  return &state_.arrays[static_cast<size_t>(ref)];
}

int32_t BuiltinCall::ArrayLow(int k) const {
  const ArrayEntry* a = ArrayOf(k);
  return a ? a->low : 0;
}

int32_t BuiltinCall::ArrayHigh(int k) const {
  const ArrayEntry* a = ArrayOf(k);
  // Together with the low bound of 0, a high bound of -1 makes a loop from low to high run zero
  // times when there is no array.
  return a ? a->high : -1;
}

StackCell* BuiltinCall::ArrayElement(int k, int32_t index) {
  const ArrayEntry* a = ArrayOf(k);
  if (!a || index < a->low || index > a->high) return nullptr;
  // Arrays are always addressed through the display.
  int32_t first = VariableFirstCell(state_, Site(k).ident, 1);
  if (first < 0) return nullptr;
  // With low 5 and first cell 100, index 8 lands on cell 103. The sum is formed in 64 bits so that
  // it cannot wrap before the comparison with kStackTop.
  int64_t cell = int64_t{first} + (index - a->low);
  if (cell > kStackTop) return nullptr;
  return &state_.stack[static_cast<size_t>(cell)];
}

// ---------------------------------------------------------------------------
// Families and the gate

void SetFamilyHandler(BuiltinFamily family, BuiltinHandler handler) {
  if (family >= BuiltinFamily::Count) return;
  Families()[static_cast<size_t>(family)] = handler;
}

BuiltinHandler FamilyHandler(BuiltinFamily family) {
  // Keeps Count and larger values from indexing past the table; DispatchBuiltin then finds no
  // handler and falls back to NoCase.
  if (family >= BuiltinFamily::Count) return nullptr;
  return Families()[static_cast<size_t>(family)];
}

void DispatchBuiltin(int32_t number, InterpreterState& state, BuiltinArgs& args, StackCell& result,
                     ScriptSession& session, std::string_view callSite) {
  // Groups of one hundred from 0 to 599 and KivWEB's own rows; below and
  // between there is no case.
  if (number < 0 || (number >= kFirstNumberWithoutCase && number < kFirstOwnBuiltin)) return;
  const BuiltinRow* row = FindBuiltin(number);
  if (!row) return;
  // A request over its CPU-time limit stops here, at its next built-in.
  if (CpuLimitStopsRuns()) {
    Stop(state, kStatusBudget);
    return;
  }
  BuiltinCall call(*row, state, args, result, session, callSite);
  BuiltinHandler handler = FamilyHandler(row->family);
  if (handler && handler(call)) return;
  NoCase(call);
}

namespace {

// Records read and written through the script file handles convert like
// record arguments of the built-ins, with the layout of the identifier's
// record type placed at the variable address the instruction was given.
bool ImportFileRecord(InterpreterState& state, std::span<const uint8_t> image, int32_t ident,
                      bool, int32_t address) {
  // The unnamed bool is there to fit the converter type that SetRecordImageConverters takes; the
  // address alone decides where the record lies.
  return ImportRecordImageAt(state, image, ident, address);
}
bool ExportFileRecord(InterpreterState& state, std::span<uint8_t> image, int32_t ident, bool,
                      int32_t address) {
  return ExportRecordImageAt(state, image, ident, address);
}

}  // namespace

void InstallBuiltinHooks(InterpreterState& state) {
  state.loadHook = RegisterBuiltinsHook;
  state.builtinGate = DispatchBuiltin;
}

void InstallBuiltinHooks(ScriptSession& session) {
  session.registerBuiltins = RegisterBuiltinsHook;
  session.builtinDispatcher = DispatchBuiltin;
  // The converters are set without naming a session, so they are not tied to the one passed here.
  // The overload for a state does not set them.
  SetRecordImageConverters(ImportFileRecord, ExportFileRecord);
}

}  // namespace kiv
