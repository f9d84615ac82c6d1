// The module text form: a bounds-checked reader and a writer of module
// files, the disassembler and the two-pass assembler.
#include "compiler/modtext.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>

#include "engine/machine.h"
#include "engine/opcodes.h"
#include "support/strings.h"

namespace kiv {

namespace {

// --- section kinds ---

bool ZeroBased(int32_t type) {
  // For these four kinds the count in a section header is the last index, not the number of
  // entries. SectionEntriesFor adds one when reading and EndSection takes one off when writing, so
  // a kind added to or removed from this list changes both directions together.
  return type == static_cast<int32_t>(SectionType::InitialDisplay) ||
         type == static_cast<int32_t>(SectionType::Identifiers) ||
         type == static_cast<int32_t>(SectionType::CallSites) ||
         type == static_cast<int32_t>(SectionType::Code);
}

// The highest count a section may store: its table's last index.
int64_t MaxCount(int32_t type) {
  // The four ZeroBased kinds give capacity minus one because their count is a last index. The
  // others give the capacity itself, since for them the count is the number of entries.
  switch (static_cast<SectionType>(type)) {
    case SectionType::InitialDisplay: return kDisplayCapacity - 1;
    case SectionType::Identifiers: return kIdentCapacity - 1;
    case SectionType::Arrays: return kArrayCapacity;
    case SectionType::Blocks: return kBlockCapacity;
    case SectionType::RealConstants: return kRealConstCapacity;
    case SectionType::StringConstants: return kStringSlotCapacity;
    case SectionType::CallSites: return kCallSiteCapacity - 1;
    case SectionType::Maps: return kMapCapacity;
    case SectionType::Code: return kCodeCapacity - 1;
  }
  // An unknown type gets -1, so no count from 0 up would pass. ParseModuleImage has already
  // refused such a type by its empty SectionName before it asks here.
  return -1;
}

// A section's type stays the plain integer found in the file, so the switches below can run on it
// before it is known to name a real kind.
constexpr int32_t kTypeDisplay = static_cast<int32_t>(SectionType::InitialDisplay);
constexpr int32_t kTypeIdents = static_cast<int32_t>(SectionType::Identifiers);
constexpr int32_t kTypeArrays = static_cast<int32_t>(SectionType::Arrays);
constexpr int32_t kTypeBlocks = static_cast<int32_t>(SectionType::Blocks);
constexpr int32_t kTypeReals = static_cast<int32_t>(SectionType::RealConstants);
constexpr int32_t kTypeStrings = static_cast<int32_t>(SectionType::StringConstants);
constexpr int32_t kTypeCallSites = static_cast<int32_t>(SectionType::CallSites);
constexpr int32_t kTypeMaps = static_cast<int32_t>(SectionType::Maps);
constexpr int32_t kTypeCode = static_cast<int32_t>(SectionType::Code);

// Directive walks this list to recognise ".code", ".idents" and the rest. A kind missing here
// could be read and listed but could not be opened in assembler text.
constexpr int32_t kAllSectionTypes[] = {kTypeDisplay, kTypeIdents,    kTypeArrays,
                                        kTypeBlocks,  kTypeReals,     kTypeStrings,
                                        kTypeCallSites, kTypeMaps,    kTypeCode};

constexpr int32_t kMaxStringSlot = kStringSlotCapacity - 1;  // slot 0 is the empty string

// HALT is the filler AddDefaultEntry puts into a code section when it has to be padded.
constexpr int16_t kOpHalt = static_cast<int16_t>(Op::HALT);
// A case table is a run of pairs: a CASEENT instruction followed by one whose y is the code index
// to jump to. CollectLabels relies on this layout.
constexpr int16_t kOpCaseEntry = static_cast<int16_t>(Op::CASEENT);
constexpr int16_t kOpCase = static_cast<int16_t>(Op::CASE);

std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The result is cut at 511 characters by the buffer. Text whose length depends on the module, such
// as quoted strings, is therefore joined with + in the disassembler instead of being passed
// through here.
std::string Format(const char* fmt, ...) {
  char buf[512];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, args);
  va_end(args);
  return buf;
}

// Names are padded with blanks, not zeros, and TrimmedName strips those blanks again. The
// disassembler leaves out fields equal to this entry and the assembler starts from it, so both
// must share the same defaults.
IdentEntry DefaultIdent() {
  IdentEntry e;
  e.name.fill(' ');
  return e;
}

// --- words accepted for some fields ---
struct Word {
  std::string_view name;
  int64_t value;
};
using WordTable = std::vector<Word>;
// Both spellings are accepted on input; KindWord writes the short one, so "procedure" comes back
// from a listing as "proc".
const WordTable kKindWords = {{"var", kIdentVariable},      {"variable", kIdentVariable},
                              {"proc", kIdentProcedure},    {"procedure", kIdentProcedure},
                              {"func", kIdentFunction},     {"function", kIdentFunction}};
// TypeWord returns the first row with a matching value, so if a second spelling were added for a
// type, the earlier row would be the one written.
const WordTable kTypeWords = {{"none", kTypeNone},       {"integer", kTypeInteger},
                              {"real", kTypeReal},       {"boolean", kTypeBoolean},
                              {"char", kTypeChar},       {"string", kTypeString},
                              {"array", kTypeArray},     {"record", kTypeRecord},
                              {"byte", kTypeByte}};

// An empty result tells the caller to write the number instead, so a kind without a word still
// survives a trip through text.
std::string_view KindWord(uint8_t kind) {
  switch (kind) {
    case kIdentVariable: return "var";
    case kIdentProcedure: return "proc";
    case kIdentFunction: return "func";
  }
  return {};
}
// Takes a wide value because Operand passes instruction operands here as well as the one-byte
// types of table entries.
std::string_view TypeWord(int64_t type) {
  for (const Word& w : kTypeWords)
    if (w.value == type) return w.name;
  return {};
}

// The cast to unsigned char matters: tolower is undefined for negative values, which plain char
// can hold for bytes from 0x80 up.
bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// The code page 437 byte of a Unicode character, -1 when it has none.
int Cp437Byte(uint32_t cp) {
  if (cp < 0x80) return static_cast<int>(cp);
  for (int i = 0; i < 128; ++i)
    if (Cp437ToUnicode(static_cast<unsigned char>(0x80 + i)) == cp) return 0x80 + i;
  return -1;
}

// ===================================================================
// Reading and writing module files
// ===================================================================

void Append32(std::vector<std::byte>& out, int32_t v) {
  size_t at = out.size();
  out.resize(at + 4);
  WriteLe32(out, at, v);
}

// Each encoder gets a window of exactly one entry. The window is taken after the resize because
// growing the vector may move its storage, and new bytes start as zero.
template <typename Entry, typename Encode>
void AppendEntries(std::vector<std::byte>& out, const std::vector<Entry>& entries, size_t size,
                   Encode encode) {
  for (const Entry& e : entries) {
    size_t at = out.size();
    out.resize(at + size);
    encode(e, std::span<std::byte>(out).subspan(at, size));
  }
}

}  // namespace

// Counts the one vector that belongs to the section's type; anything in the other vectors is
// ignored. This is the real number of entries, which for a ZeroBased kind differs from the stored
// count.
size_t ModuleSection::EntryCount() const {
  switch (type) {
    case kTypeDisplay: return display.size();
    case kTypeIdents: return idents.size();
    case kTypeArrays: return arrays.size();
    case kTypeBlocks: return blocks.size();
    case kTypeReals: return reals.size();
    case kTypeStrings: return strings.size();
    case kTypeCallSites: return callSites.size();
    case kTypeMaps: return maps.size();
    case kTypeCode: return code.size();
  }
  return 0;
}

// A count of 5 means 6 entries for code but 5 for arrays. A count of 0 means an empty section for
// every kind, which leaves a ZeroBased table of exactly one entry without a representation;
// EndSection pads for that. The sum is done in 64 bits so the largest count cannot overflow.
int64_t SectionEntriesFor(int32_t type, int32_t count) {
  if (count <= 0) return 0;
  return ZeroBased(type) ? int64_t{count} + 1 : int64_t{count};
}

// Tables that are not ZeroBased number their entries from 1. Strings give 0 although they are not
// shown with an index: their lines carry a slot, and the assembler uses the result as a plain
// position.
int32_t SectionFirstIndex(int32_t type) { return type == kTypeStrings || ZeroBased(type) ? 0 : 1; }

// Serves two purposes: an empty name marks a type as unknown to the parser, and the name after a
// dot is the directive that opens the section. Changing a word here changes the text form for
// reading and writing alike.
std::string_view SectionName(int32_t type) {
  switch (type) {
    case kTypeDisplay: return "display";
    case kTypeIdents: return "idents";
    case kTypeArrays: return "arrays";
    case kTypeBlocks: return "blocks";
    case kTypeReals: return "reals";
    case kTypeStrings: return "strings";
    case kTypeCallSites: return "callsites";
    case kTypeMaps: return "maps";
    case kTypeCode: return "code";
  }
  return {};
}

// Reads the fixed header, then sections until the bytes run out. Sections may come in any order
// and a kind may repeat; all are kept in file order so the image can be written back the same. On
// failure image holds the part read so far, so the return value has to be checked.
bool ParseModuleImage(std::span<const std::byte> bytes, ModuleImage& image, std::string& error) {
  // Clears whatever the caller passed in, so sections of an earlier image are not mixed with the
  // new ones.
  image = ModuleImage{};
  ByteReader in(bytes);
  std::span<const std::byte> b;
  if (!in.Take(kvm::kHeaderSize, b)) {
    error = Format("file too short for a module header (%zu bytes, %zu needed)", bytes.size(),
                   kvm::kHeaderSize);
    return false;
  }
  std::copy(b.begin(), b.end(), image.header.begin());

  while (!in.AtEnd()) {
    // Remembered before reading so that messages about this section point at the start of its
    // header.
    size_t at = in.Position();
    ModuleSection s;
    if (!in.Le32(s.type) || !in.Le32(s.count)) {
      error = Format("offset %zu: file ends inside a section header", at);
      return false;
    }
    std::string_view name = SectionName(s.type);
    // An unknown type ends the parse, because the section header holds no byte length that would
    // allow skipping to the next one.
    if (name.empty()) {
      error = Format("offset %zu: unknown section type %d", at, s.type);
      return false;
    }
    // Must come before SectionEntriesFor, which treats a negative count as an empty section and
    // would let it through.
    if (s.count < 0) {
      error = Format("offset %zu: %.*s section with a negative count %d", at,
                     static_cast<int>(name.size()), name.data(), s.count);
      return false;
    }
    if (s.count > MaxCount(s.type)) {
      error = Format("offset %zu: %.*s section count %d beyond the table's capacity (at most %lld)",
                     at, static_cast<int>(name.size()), name.data(), s.count,
                     static_cast<long long>(MaxCount(s.type)));
      return false;
    }
    // The capacity test above bounds n, so a damaged count cannot lead to an unlimited number of
    // entries.
    auto n = static_cast<size_t>(SectionEntriesFor(s.type, s.count));
    int size = EntrySize(s.type);
    // Dividing the bytes left avoids the overflow a multiplication could have. With 25 bytes left
    // and entries of 10 bytes, 25 / 10 is 2, so a section of 3 entries is refused before any is
    // decoded.
    if (size > 0 && in.Left() / static_cast<size_t>(size) < n) {
      error = Format("offset %zu: file ends inside the %.*s section (%zu entries of %d bytes)", at,
                     static_cast<int>(name.size()), name.data(), n, size);
      return false;
    }
    for (size_t i = 0; i < n; ++i) {
      size_t entryAt = in.Position();
      // The result can be ignored because the test above has shown that all n fixed-size entries
      // are there. Strings and call sites take their own bytes below and check each length as they
      // go.
      if (size > 0) in.Take(static_cast<size_t>(size), b);
      switch (s.type) {
        case kTypeDisplay: s.display.push_back(ReadLe32(b, 0)); break;
        case kTypeIdents: s.idents.push_back(DecodeIdentEntry(b)); break;
        case kTypeArrays: s.arrays.push_back(DecodeArrayEntry(b)); break;
        case kTypeBlocks: s.blocks.push_back(DecodeBlockEntry(b)); break;
        case kTypeMaps: s.maps.push_back(DecodeMapEntry(b)); break;
        case kTypeCode: s.code.push_back(DecodeInstruction(b)); break;
        // The bytes are copied without converting them to a number, so unusual bit patterns are
        // kept exactly.
        case kTypeReals: {
          Real48 r;
          for (size_t k = 0; k < r.size(); ++k) r[k] = ReadU8(b, k);
          s.reals.push_back(r);
          break;
        }
        case kTypeStrings: {
          StringConstant c;
          int32_t length = 0;
          if (!in.Le32(c.slot) || !in.Le32(length)) {
            error = Format("offset %zu: file ends inside string constant %zu", entryAt, i + 1);
            return false;
          }
          // Slot numbers come straight from the file and must be within the slot table. Several
          // constants may name the same slot; that is not an error here.
          if (c.slot < 0 || c.slot > kMaxStringSlot) {
            error = Format("offset %zu: string constant %zu names slot %d (0 to %d allowed)",
                           entryAt, i + 1, c.slot, kMaxStringSlot);
            return false;
          }
          // The stored length includes the ending NUL, hence the minus one against
          // kMaxStringLength. The negative test comes first so that neither the subtraction nor
          // the cast to an unsigned size can go wrong. A length of 0 is accepted.
          if (length < 0 || length - 1 > kMaxStringLength ||
              static_cast<size_t>(length) > in.Left()) {
            error = Format("offset %zu: string constant %zu has a bad length %d", entryAt, i + 1,
                           length);
            return false;
          }
          in.Take(static_cast<size_t>(length), b);
          for (std::byte x : b) c.bytes.push_back(static_cast<char>(x));
          s.strings.push_back(std::move(c));
          break;
        }
        // A call-site string is one length byte and then its text, with no NUL. Its number in the
        // message starts at 0, as the table does, while string constants are counted from 1.
        case kTypeCallSites: {
          uint8_t length = 0;
          if (!in.U8(length) || !in.Take(length, b)) {
            error = Format("offset %zu: file ends inside call-site string %zu", entryAt, i);
            return false;
          }
          std::string text;
          for (std::byte x : b) text.push_back(static_cast<char>(x));
          s.callSites.push_back(std::move(text));
          break;
        }
      }
    }
    image.sections.push_back(std::move(s));
  }
  return true;
}

// The inverse of ParseModuleImage: header bytes as they are, then each section in order. It checks
// nothing, so an image changed by hand must already be consistent.
std::vector<std::byte> EncodeModuleImage(const ModuleImage& image) {
  std::vector<std::byte> out(image.header.begin(), image.header.end());
  for (const ModuleSection& s : image.sections) {
    Append32(out, s.type);
    // The stored count is written as it stands and is not worked out from the vectors. Whoever
    // changes the entries must update it too, as EndSection does, or a reader will misplace the
    // sections that follow.
    Append32(out, s.count);
    switch (s.type) {
      case kTypeDisplay:
        for (int32_t v : s.display) Append32(out, v);
        break;
      case kTypeIdents: AppendEntries(out, s.idents, kvm::kIdentSize, EncodeIdentEntry); break;
      case kTypeArrays: AppendEntries(out, s.arrays, kvm::kArraySize, EncodeArrayEntry); break;
      case kTypeBlocks: AppendEntries(out, s.blocks, kvm::kBlockSize, EncodeBlockEntry); break;
      case kTypeMaps: AppendEntries(out, s.maps, kvm::kMapSize, EncodeMapEntry); break;
      case kTypeCode: AppendEntries(out, s.code, kvm::kInstrSize, EncodeInstruction); break;
      case kTypeReals:
        for (const Real48& r : s.reals)
          for (uint8_t x : r) out.push_back(std::byte{x});
        break;
      case kTypeStrings:
        for (const StringConstant& c : s.strings) {
          Append32(out, c.slot);
          // The size includes the NUL, which is part of bytes, matching what the parser expects.
          Append32(out, static_cast<int32_t>(c.bytes.size()));
          for (char x : c.bytes) out.push_back(static_cast<std::byte>(x));
        }
        break;
      case kTypeCallSites:
        for (const std::string& c : s.callSites) {
          // The length has to fit the single byte in front of the text. A longer text is cut here
          // so that the length byte and the bytes after it agree.
          size_t n = std::min(c.size(), kCallSiteMaxLength);
          out.push_back(std::byte(n));
          for (size_t i = 0; i < n; ++i) out.push_back(static_cast<std::byte>(c[i]));
        }
        break;
    }
  }
  return out;
}

// The result is plain ASCII that Lex turns back into the same bytes. A, a quote and byte 0x80
// become "A\"\x80", quotes included.
std::string QuoteBytes(std::string_view bytes) {
  std::string out = "\"";
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c >= 0x20 && c < 0x7f) {
      out += ch;
    } else {
      // Two digits are always written and Lex reads exactly two, so a following letter is not
      // drawn into the escape: byte 1 followed by A gives \x01A.
      out += Format("\\x%02X", c);
    }
  }
  out += '"';
  return out;
}

// ===================================================================
// Disassembler
// ===================================================================

namespace {

// Shortest decimal text that reads back as exactly r, or empty when r is
// not the canonical form of its value (it is then written as raw bytes).
std::string RealText(const Real48& r) {
  Real48 back{};
  // Converts to a number and back and compares every byte. A pattern that does not return
  // unchanged could not be restored from decimal text, so the empty result sends the caller to the
  // raw form.
  if (!LongToReal48(Real48ToLong(r), back) || back != r) return {};
  long double v = Real48ToLong(r);
  // Precision grows by one digit at a time and the first text that converts back to the same bytes
  // wins, which is what makes it the shortest. For 12, one digit gives 1e+01 and fails; two digits
  // give 12.
  for (int digits = 1; digits <= 21; ++digits) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*Lg", digits, v);
    Real48 again{};
    if (LongToReal48(std::strtold(buf, nullptr), again) && again == r) {
      // Text with an exponent is already a real literal to Lex, so 100 stays 1e+02 while 12
      // becomes 12.0.
      std::string text = buf;
      // Keep it a real literal: "3" becomes "3.0".
      if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
      return text;
    }
  }
  return {};
}

// Only trailing blanks go; blanks at the front or inside are part of the name. An all-blank name
// becomes empty and is then left out of the listing.
std::string TrimmedName(const IdentEntry& e) {
  std::string name(e.name.begin(), e.name.end());
  while (!name.empty() && name.back() == ' ') name.pop_back();
  return name;
}

// Turns an image into text that the assembler can read back. When a kind occurs more than once,
// the last section is the one whose entries get symbolic labels. It holds a reference to the
// image, which must outlive it, and gathers its output in out_, so an object is meant for a single
// Run.
class Disassembler {
 public:
  explicit Disassembler(const ModuleImage& image) : image_(image) {
    // A later section of the same type overwrites the earlier index, which leaves the last one of
    // each type in the map.
    for (size_t i = 0; i < image.sections.size(); ++i) last_[image.sections[i].type] = i;
  }

  // Labels are collected before any text is written, because an instruction or identifier may
  // refer to code that appears further down.
  std::string Run(std::string_view source) {
    CollectLabels();
    if (!source.empty()) out_ += "; disassembly of " + std::string(source) + "\n";
    Header();
    // Sections keep their image order, replaced ones included, so assembling the listing rebuilds
    // the same sequence.
    for (size_t i = 0; i < image_.sections.size(); ++i) Section(i);
    return out_;
  }

 private:
  // Returns null when the image has no section of that type, so callers must test the result.
  const ModuleSection* Final(int32_t type) const {
    auto it = last_.find(type);
    return it == last_.end() ? nullptr : &image_.sections[it->second];
  }
  // The lookup cannot fail, since the constructor entered the type of every section in the image.
  bool IsFinal(size_t index) const { return last_.at(image_.sections[index].type) == index; }

  // Labels are given only to indexes of the code section the machine runs.
  void CollectLabels() {
    const ModuleSection* code = Final(kTypeCode);
    if (!code) return;
    auto n = static_cast<int64_t>(code->code.size());
    // Indexes outside the code section get no label. CodeRef then prints them as plain numbers,
    // which avoids a reference to a label that is not defined anywhere in the listing.
    auto mark = [&](int64_t at) {
      if (at >= 0 && at < n) labels_.insert(static_cast<int32_t>(at));
    };
    for (int64_t i = 0; i < n; ++i) {
      const Instruction& ins = code->code[static_cast<size_t>(i)];
      const OpcodeInfo* row = FindOpcode(ins.opcode);
      // An unknown opcode is written with .insn and plain numbers, so its y is not examined for a
      // target.
      if (!row) continue;
      if (row->y == OperandKind::Target) mark(ins.y);
      if (ins.opcode == kOpCase) {
        // The targets of the case table's pairs.
        for (int64_t h = ins.y; h >= 0 && h + 1 < n; h += 2) {
          // The walk starts at the y of the CASE instruction and ends at the first even step that
          // is not a CASEENT. With CASE y=20, CASEENT at 20 and 22 and something else at 24, the
          // targets are the y values of instructions 21 and 23.
          if (code->code[static_cast<size_t>(h)].opcode != kOpCaseEntry) break;
          // Remembers the second half of the pair so that Code prints its y as a label whatever
          // operand kind the opcode table gives it. Without this the target would stay a bare
          // number when code is inserted.
          caseTargets_.insert(static_cast<int32_t>(h + 1));
          mark(code->code[static_cast<size_t>(h + 1)].y);
        }
      }
    }
    // Routine addresses need labels too, since a routine may be reached through its identifier and
    // not be the target of any jump.
    if (const ModuleSection* idents = Final(kTypeIdents)) {
      for (size_t i = 0; i < idents->idents.size(); ++i)
        if (RoutineIdent(i)) mark(idents->idents[i].address);
    }
  }

  // An identifier whose address is a code index: a procedure, a function or
  // the program identifier of the main block.
  bool RoutineIdent(size_t index) const {
    // The section is used without a null test, so callers must ask only about entries of the last
    // idents section. CollectLabels and Section both keep to that.
    const ModuleSection* idents = Final(kTypeIdents);
    const IdentEntry& e = idents->idents[index];
    if (e.kind == kIdentProcedure || e.kind == kIdentFunction) return true;
    int32_t mainBlock = ReadLe32(image_.header, kvm::kHeaderMainBlock);
    if (const ModuleSection* blocks = Final(kTypeBlocks)) {
      // Block numbers start at 1, so main block 1 is element 0. The subtraction is done in 64 bits
      // because the header value is unchecked, and a number outside the table means no identifier
      // matches.
      int64_t at = int64_t{mainBlock} - 1;
      if (at >= 0 && at < static_cast<int64_t>(blocks->blocks.size()))
        return blocks->blocks[static_cast<size_t>(at)].lastIdent == static_cast<int64_t>(index);
    }
    return false;
  }

  std::string CodeRef(int64_t value) const {
    // The range test comes before the narrowing cast, so a value outside 32 bits cannot be
    // mistaken for a small label. The name L plus index agrees with the label line Code writes.
    if (value >= 0 && value <= INT32_MAX && labels_.count(static_cast<int32_t>(value)))
      return Format("L%lld", static_cast<long long>(value));
    return std::to_string(value);
  }

  void Header() {
    std::span<const std::byte> h(image_.header);
    out_ += Format(".version %d\n", ReadLe32(h, kvm::kHeaderVersion));
    // The title field is a length byte, the text and zero padding. With a length of 3, bytes 1 to
    // 3 are text and everything from byte 4 on must be zero.
    size_t len = ReadU8(h, kvm::kHeaderTitle);
    // The comparison is strict because the length byte itself takes one place of the field.
    bool canonical = len < kvm::kHeaderTitleField;
    for (size_t i = 1 + len; canonical && i < kvm::kHeaderTitleField; ++i)
      canonical = ReadU8(h, kvm::kHeaderTitle + i) == 0;
    // The readable .title form is used just when it rebuilds the field exactly. A length that is
    // too large or leftover bytes in the padding lead to .title-field, which carries the field as
    // it is.
    if (canonical) {
      std::string title;
      for (size_t i = 0; i < len; ++i) title += static_cast<char>(ReadU8(h, kvm::kHeaderTitle + 1 + i));
      out_ += ".title " + QuoteBytes(title) + "\n";
    } else {
      out_ += ".title-field " + RawBytes(kvm::kHeaderTitle, kvm::kHeaderTitleField) + "\n";
    }
    out_ += Format(".main %d\n", ReadLe32(h, kvm::kHeaderMainBlock));
    bool reserved = false;
    for (size_t i = 0; i < kvm::kHeaderTitle - 4; ++i) reserved |= ReadU8(h, i) != 0;
    // Nonzero bytes at the front of the header are written out so they return on assembly. A
    // header without them gets no .reserved line.
    if (reserved) out_ += ".reserved " + RawBytes(kvm::kHeaderOpaque, kvm::kHeaderVersion) + "\n";
  }

  // Header bytes with trailing zeros left out (the assembler pads them).
  std::string RawBytes(size_t at, size_t size) const {
    std::string bytes;
    for (size_t i = 0; i < size; ++i) bytes += static_cast<char>(ReadU8(image_.header, at + i));
    while (!bytes.empty() && bytes.back() == 0) bytes.pop_back();
    return QuoteBytes(bytes);
  }

  void Section(size_t index) {
    const ModuleSection& s = image_.sections[index];
    // Decides whether symbols may be used. A replaced section is still listed, but with plain
    // numbers, because the labels belong to the last code section.
    bool final = IsFinal(index);
    std::string_view name = SectionName(s.type);
    out_ += "\n." + std::string(name);
    // Taken from the vectors and not from s.count, which for a ZeroBased kind is one less than the
    // number of entries.
    size_t n = s.EntryCount();
    if (!final) out_ += "  ; replaced by a later section of this kind";
    out_ += "\n";
    int32_t first = SectionFirstIndex(s.type);
    // Shows the index the rest of the module uses: the first array is [1], the first identifier
    // [0]. The assembler checks these numbers when it reads them.
    auto indexed = [&](size_t i) { return Format("[%zu]", i + static_cast<size_t>(first)); };
    switch (s.type) {
      case kTypeDisplay:
        for (size_t i = 0; i < n; ++i) out_ += indexed(i) + Format(" %d\n", s.display[i]);
        break;
      case kTypeIdents:
        // The test of final comes first and guards RoutineIdent, which looks in the last idents
        // section and would answer for the wrong entry otherwise.
        for (size_t i = 0; i < n; ++i) Ident(s.idents[i], indexed(i), final && RoutineIdent(i));
        break;
      case kTypeArrays:
        for (size_t i = 0; i < n; ++i) Array(s.arrays[i], indexed(i));
        break;
      case kTypeBlocks:
        for (size_t i = 0; i < n; ++i) Block(s.blocks[i], indexed(i));
        break;
      case kTypeReals:
        for (size_t i = 0; i < n; ++i) {
          std::string text = RealText(s.reals[i]);
          // No decimal text restores these bytes, so they are written as a raw string of the same
          // length.
          if (text.empty()) {
            std::string raw(s.reals[i].begin(), s.reals[i].end());
            text = "raw " + QuoteBytes(raw);
          }
          out_ += indexed(i) + " " + text + "\n";
        }
        break;
      case kTypeStrings:
        for (const StringConstant& c : s.strings) {
          // Plain form needs exactly one NUL, at the end. The bytes abc and NUL print as "abc",
          // and the assembler adds the NUL back. An empty constant, one without a NUL or one with
          // a NUL in the middle keeps its full bytes behind raw.
          bool canonical = !c.bytes.empty() && c.bytes.back() == '\0' &&
                           c.bytes.find('\0') == c.bytes.size() - 1;
          out_ += Format("slot=%d ", c.slot);
          if (canonical)
            out_ += QuoteBytes(std::string_view(c.bytes).substr(0, c.bytes.size() - 1)) + "\n";
          else
            out_ += "raw " + QuoteBytes(c.bytes) + "\n";
        }
        break;
      case kTypeCallSites:
        for (size_t i = 0; i < n; ++i) out_ += indexed(i) + " " + QuoteBytes(s.callSites[i]) + "\n";
        break;
      case kTypeMaps:
        for (size_t i = 0; i < n; ++i) Map(s.maps[i], indexed(i));
        break;
      case kTypeCode:
        // Code gets the plain position because its numbering starts at 0, and prints it as a
        // comment after the instruction instead of in brackets.
        for (size_t i = 0; i < n; ++i) Code(s.code[i], i, final);
        break;
    }
  }

  // Leaves out values equal to the default. The assembler starts each entry from the same default,
  // so a missing field comes back unchanged; a default must not be changed on one side alone.
  void Field(std::string& line, const char* key, int64_t value, int64_t defaultValue) {
    if (value != defaultValue) line += Format(" %s=%lld", key, static_cast<long long>(value));
  }

  void Ident(const IdentEntry& e, const std::string& index, bool routine) {
    IdentEntry d = DefaultIdent();
    std::string line = index;
    std::string name = TrimmedName(e);
    if (!name.empty()) line += " " + QuoteBytes(name);
    // A kind with a word is written even when it is the default; a kind without one is handled
    // like any other number.
    if (std::string_view w = KindWord(e.kind); !w.empty())
      line += " kind=" + std::string(w);
    else
      Field(line, "kind", e.kind, d.kind);
    if (e.type != d.type) {
      std::string_view w = TypeWord(e.type);
      line += w.empty() ? Format(" type=%d", e.type) : " type=" + std::string(w);
    }
    Field(line, "link", e.link, d.link);
    Field(line, "ref", e.reference, d.reference);
    Field(line, "direct", e.direct, d.direct);
    Field(line, "level", e.level, d.level);
    // A routine's address is a code index, so it is written in every case and as a label where one
    // exists. Other addresses stay plain numbers, even if they happen to equal a label's index.
    if (routine)
      line += " addr=" + CodeRef(e.address);
    else
      Field(line, "addr", e.address, d.address);
    Field(line, "size", e.imageSize, d.imageSize);
    out_ += line + "\n";
  }

  void Array(const ArrayEntry& e, const std::string& index) {
    ArrayEntry d;
    std::string line = index;
    Field(line, "low", e.low, d.low);
    Field(line, "high", e.high, d.high);
    Field(line, "cells", e.elementSize, d.elementSize);
    if (e.elementType != d.elementType) {
      std::string_view w = TypeWord(e.elementType);
      line += w.empty() ? Format(" type=%d", e.elementType) : " type=" + std::string(w);
    }
    Field(line, "ref", e.elementRef, d.elementRef);
    Field(line, "image", e.elementImageSize, d.elementImageSize);
    Field(line, "c0", e.compiler0, d.compiler0);
    // Two bytes are joined into one number with the first byte low: 0x34 and 0x12 become 0x1234,
    // written as 4660. The assembler's c12 field splits it the same way.
    Field(line, "c12", e.compiler12[0] | (e.compiler12[1] << 8), 0);
    out_ += line + "\n";
  }

  void Block(const BlockEntry& e, const std::string& index) {
    BlockEntry d;
    std::string line = index;
    Field(line, "last", e.lastIdent, d.lastIdent);
    Field(line, "vars", e.varSize, d.varSize);
    Field(line, "image", e.imageSize, d.imageSize);
    Field(line, "c2", e.compiler2, d.compiler2);
    Field(line, "c4", e.compiler4, d.compiler4);
    out_ += line + "\n";
  }

  void Map(const MapFields& e, const std::string& index) {
    MapFields d;
    std::string line = index;
    Field(line, "handle", e.handle, d.handle);
    Field(line, "key", e.currentKey, d.currentKey);
    Field(line, "fetched", e.fetchedValue, d.fetchedValue);
    Field(line, "high", e.highKey, d.highKey);
    Field(line, "low", e.lowKey, d.lowKey);
    out_ += line + "\n";
  }

  std::string Operand(OperandKind kind, int64_t value, bool final) const {
    // In a replaced code section targets stay numeric, because an L name there would refer to an
    // instruction of the last section.
    if (final && kind == OperandKind::Target) return CodeRef(value);
    // A type code without a word falls through to its number, and so does kTypeNone, which is left
    // as a number here. The assembler accepts both forms.
    if (kind == OperandKind::TypeCode && value != kTypeNone)
      if (std::string_view w = TypeWord(value); !w.empty()) return std::string(w);
    return std::to_string(value);
  }

  void Code(const Instruction& ins, size_t index, bool final) {
    // The label stands on a line of its own; the assembler holds it until the next instruction
    // appears.
    if (final && labels_.count(static_cast<int32_t>(index))) out_ += Format("L%zu:\n", index);
    const OpcodeInfo* row = FindOpcode(ins.opcode);
    std::string line = "        ";
    std::string note;
    if (!row) {
      // The opcode table does not know this number, so all three fields are written as they are
      // and nothing is lost.
      line += Format(".insn %d, %d, %d", ins.opcode, ins.x, ins.y);
    } else {
      line += std::string(row->mnemonic);
      // Operands start in column 17 when the mnemonic is short. A longer one still gets one blank,
      // since resize is asked for at least one more character than is there.
      line.resize(std::max<size_t>(line.size() + 1, 17), ' ');
      std::vector<std::string> ops;
      if (row->x != OperandKind::None) ops.push_back(Operand(row->x, ins.x, final));
      if (row->y != OperandKind::None) {
        // The second instruction of a case pair holds a target in y, recorded by CollectLabels,
        // and takes precedence over the table's operand kind.
        bool caseTarget = final && caseTargets_.count(static_cast<int32_t>(index));
        ops.push_back(caseTarget ? CodeRef(ins.y) : Operand(row->y, ins.y, final));
      }
      // An operand the instruction does not use may still be nonzero in the file. Naming it as x=
      // or y= keeps the value, and the assembler accepts these names even for unused operands.
      if (row->x == OperandKind::None && ins.x != 0) ops.push_back(Format("x=%d", ins.x));
      if (row->y == OperandKind::None && ins.y != 0) ops.push_back(Format("y=%d", ins.y));
      for (size_t i = 0; i < ops.size(); ++i) line += (i ? ", " : "") + ops[i];
      while (!line.empty() && line.back() == ' ') line.pop_back();
      note = Note(*row, ins);
    }
    // The index comment starts in column 40, or two blanks after a longer instruction. Lex drops
    // everything from the semicolon, so neither the index nor the note affects assembly.
    line.resize(std::max<size_t>(line.size() + 2, 40), ' ');
    line += Format("; %zu", index);
    if (!note.empty()) line += "  " + note;
    out_ += line + "\n";
  }

  // A reading aid after the instruction: the routine, call site or real.
  std::string Note(const OpcodeInfo& row, const Instruction& ins) const {
    // Every lookup checks its table and range first and gives no note when the operand points
    // nowhere, so a damaged module can still be listed.
    if (row.y == OperandKind::Ident) {
      const ModuleSection* idents = Final(kTypeIdents);
      if (idents && ins.y >= 0 && static_cast<size_t>(ins.y) < idents->idents.size())
      {
        // The note is a comment: a name with bytes a comment cannot hold is quoted.
        std::string name = TrimmedName(idents->idents[static_cast<size_t>(ins.y)]);
        // A line break inside a name would end the comment and put the rest on a line the
        // assembler reads. Names with bytes outside printable ASCII therefore go through
        // QuoteBytes.
        bool plain = std::all_of(name.begin(), name.end(),
                                 [](char c) { return c >= 0x20 && c < 0x7F; });
        return plain ? name : QuoteBytes(name);
      }
    }
    if (row.y == OperandKind::CallSite) {
      const ModuleSection* sites = Final(kTypeCallSites);
      if (sites && ins.y >= 0 && static_cast<size_t>(ins.y) < sites->callSites.size())
        return QuoteBytes(sites->callSites[static_cast<size_t>(ins.y)]);
    }
    if (row.y == OperandKind::RealConst) {
      const ModuleSection* reals = Final(kTypeReals);
      // Real constants are numbered from 1: y=1 reads element 0, and y equal to the size is still
      // valid.
      if (reals && ins.y >= 1 && static_cast<size_t>(ins.y) <= reals->reals.size()) {
        std::string text = RealText(reals->reals[static_cast<size_t>(ins.y) - 1]);
        if (!text.empty()) return text;
      }
    }
    return {};
  }

  const ModuleImage& image_;
  std::map<int32_t, size_t> last_;  // section type -> index of its last section
  // Code indexes of the last code section that get an L label. CodeRef uses a label just for
  // indexes in this set, so every L name it writes has its label line.
  std::set<int32_t> labels_;
  // Code indexes whose y is a case target, that is, the second instruction of each pair.
  std::set<int32_t> caseTargets_;
  std::string out_;
};

}  // namespace

// The image is borrowed for this call and the text is returned whole. An empty source leaves out
// the heading line.
std::string DisassembleModule(const ModuleImage& image, std::string_view source) {
  return Disassembler(image).Run(source);
}

// ===================================================================
// Assembler
// ===================================================================

namespace {

enum class Tok { Word, Int, Real, Str, Punct };

// An Int token keeps its digits in text when it was written in decimal. Hexadecimal numbers and
// character literals leave text empty, which RealEntry uses to refuse them as reals and Describe
// uses to print the value instead.
struct Token {
  Tok kind = Tok::Punct;
  std::string text;   // word, real literal, or string bytes
  int64_t value = 0;  // integer or character value
  char punct = 0;
};

// Splits one line into tokens; false with a message on a lexical error.
bool Lex(std::string_view line, std::vector<Token>& out, std::string& error) {
  size_t i = 0;
  auto isWordStart = [](char c) {
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '$';
  };
  // A dot may stand inside a word but not a minus sign, so a.b is one symbol while a-b is a
  // subtraction.
  auto isWordChar = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' || c == '.';
  };
  // One character of a quoted literal, escapes and UTF-8 decoded.
  auto quotedChar = [&](char quote, int& byte) -> bool {
    // Needs i on a character of the line. On success byte holds 0 to 255 and i has moved past the
    // whole character, escape or UTF-8 sequence included; on failure error is set and Lex gives up
    // on the line.
    auto c = static_cast<unsigned char>(line[i]);
    if (c == '\\') {
      if (i + 1 >= line.size()) {
        error = "unfinished escape";
        return false;
      }
      char e = line[i + 1];
      // Steps over the backslash and the letter before the switch, so every branch starts with i
      // on what follows the escape.
      i += 2;
      switch (e) {
        case 'n': byte = '\n'; return true;
        case 'r': byte = '\r'; return true;
        case 't': byte = '\t'; return true;
        case '0': byte = 0; return true;
        case '\\': byte = '\\'; return true;
        case '"': byte = '"'; return true;
        case '\'': byte = '\''; return true;
        case 'x': {
          // Here i is already on the first digit. The length test must come first because the two
          // lookups after it would otherwise read past the end of the line.
          if (i + 2 > line.size() || !std::isxdigit(static_cast<unsigned char>(line[i])) ||
              !std::isxdigit(static_cast<unsigned char>(line[i + 1]))) {
            error = "\\x needs two hexadecimal digits";
            return false;
          }
          // strtol needs text that ends in a NUL, which a view into the line does not have, so the
          // two digits are copied.
          byte = static_cast<int>(std::strtol(std::string(line.substr(i, 2)).c_str(), nullptr, 16));
          i += 2;
          return true;
        }
      }
      error = Format("unknown escape \\%c", e);
      return false;
    }
    if (c < 0x80) {
      // Even a tab inside quotes must be written as an escape, so that invisible bytes in the
      // source do not slip into the module.
      if (c < 0x20) {
        error = Format("control character 0x%02X in a %s; write \\x%02X", c,
                       quote == '"' ? "string" : "character", c);
        return false;
      }
      byte = c;
      ++i;
      return true;
    }
    // UTF-8: the character must exist in code page 437.
    int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : -1;
    // Keeps the value bits of the lead byte: five, four or three of them for sequences of two,
    // three or four bytes. For C3 A9 this gives 3, and the loop makes it (3 << 6) | 0x29 = 0xE9,
    // stored as byte 0x82.
    uint32_t cp = c & (extra == 3 ? 0x07 : extra == 2 ? 0x0F : 0x1F);
    bool ok = extra > 0 && i + static_cast<size_t>(extra) < line.size() + 1;
    for (int k = 1; ok && k <= extra; ++k) {
      if (i + static_cast<size_t>(k) >= line.size()) {
        ok = false;
        break;
      }
      auto d = static_cast<unsigned char>(line[i + static_cast<size_t>(k)]);
      // Bytes after the first must have the top bits 10. Anything else ends the loop and is
      // reported as text that is not UTF-8.
      ok = (d & 0xC0) == 0x80;
      cp = (cp << 6) | (d & 0x3F);
    }
    // The bytes C0 AF would decode to 0x2F, which one byte can hold, so the value is below 0x80
    // and the sequence is refused.
    if (ok) ok = cp >= (extra == 1 ? 0x80u : extra == 2 ? 0x800u : 0x10000u);  // no overlong forms
    if (!ok) {
      error = Format("byte 0x%02X is not UTF-8 text; write \\x%02X for a code page 437 byte", c, c);
      return false;
    }
    byte = Cp437Byte(cp);
    // The text was sound UTF-8 but the character is not in the table, so the message names the
    // character and not a byte.
    if (byte < 0) {
      error = Format("character U+%04X has no code page 437 form", cp);
      return false;
    }
    i += static_cast<size_t>(extra) + 1;
    return true;
  };

  while (i < line.size()) {
    char c = line[i];
    // The rest of the line is a comment. A semicolon inside quotes does not reach this test,
    // because the branches for quoted text consume it first.
    if (c == ';') break;
    // A carriage return counts as a blank, so text with CR LF line ends is read like any other.
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
      continue;
    }
    Token t;
    if (c == '"') {
      t.kind = Tok::Str;
      ++i;
      while (true) {
        if (i >= line.size()) {
          error = "string not closed";
          return false;
        }
        // A bare quote closes the string. An escaped one is taken together with its backslash by
        // quotedChar and does not get here.
        if (line[i] == '"') {
          ++i;
          break;
        }
        int byte = 0;
        if (!quotedChar('"', byte)) return false;
        t.text += static_cast<char>(byte);
      }
    } else if (c == '\'') {
      t.kind = Tok::Int;
      ++i;
      int byte = 0;
      // A quote straight after the opening one means there is no character. If quotedChar failed
      // instead, its own message is kept, which is why error is tested before the general one is
      // set.
      if (i >= line.size() || line[i] == '\'' || !quotedChar('\'', byte)) {
        if (error.empty()) error = "empty character literal";
        return false;
      }
      if (i >= line.size() || line[i] != '\'') {
        error = "character literal not closed (one character between quotes)";
        return false;
      }
      ++i;
      // A character literal is just a number to the rest of the assembler, so 'A' can stand
      // wherever 65 can in an expression.
      t.value = byte;
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      size_t start = i;
      if (c == '0' && i + 1 < line.size() && (line[i + 1] == 'x' || line[i + 1] == 'X')) {
        i += 2;
        size_t digits = i;
        while (i < line.size() && std::isxdigit(static_cast<unsigned char>(line[i]))) ++i;
        // Fifteen digits are at most 60 bits, so the value fits a signed 64-bit number with room
        // for later sums.
        if (i == digits || i - digits > 15) {
          error = "bad hexadecimal number";
          return false;
        }
        t.kind = Tok::Int;
        t.value = std::strtoll(std::string(line.substr(digits, i - digits)).c_str(), nullptr, 16);
      } else {
        while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) ++i;
        bool real = false;
        // The point counts as part of the number only when a digit follows. In "3." it is left
        // over and the check after the number refuses the text.
        if (i + 1 < line.size() && line[i] == '.' &&
            std::isdigit(static_cast<unsigned char>(line[i + 1]))) {
          real = true;
          ++i;
          while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) ++i;
        }
        // The exponent is taken only if a digit follows the e and its optional sign. Otherwise i
        // stays on the e and "2e+" is reported as a bad number.
        if (i < line.size() && (line[i] == 'e' || line[i] == 'E')) {
          size_t e = i + 1;
          if (e < line.size() && (line[e] == '+' || line[e] == '-')) ++e;
          if (e < line.size() && std::isdigit(static_cast<unsigned char>(line[e]))) {
            real = true;
            i = e;
            while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) ++i;
          }
        }
        t.text = std::string(line.substr(start, i - start));
        if (real) {
          t.kind = Tok::Real;
        } else {
          // The limit counts written digits, leading zeros included. Fifteen of them stay below
          // 10^15, so strtoll cannot overflow.
          if (t.text.size() > 15) {
            error = "number too large";
            return false;
          }
          t.kind = Tok::Int;
          t.value = std::strtoll(t.text.c_str(), nullptr, 10);
        }
      }
      // Catches letters, points and underscores stuck to a number, such as 12ab, which would
      // otherwise split silently into two tokens.
      if (i < line.size() && isWordChar(line[i])) {
        error = "bad number '" + std::string(line.substr(start, i + 1 - start)) + "'";
        return false;
      }
    } else if (isWordStart(c) || (c == '.' && i + 1 < line.size() && isWordStart(line[i + 1]))) {
      t.kind = Tok::Word;
      size_t start = i++;
      // Directive names may hold a minus sign so that .title-field is one word. In other words it
      // stays an operator.
      bool directive = c == '.';
      while (i < line.size() && (isWordChar(line[i]) || (directive && line[i] == '-'))) ++i;
      t.text = std::string(line.substr(start, i - start));
    } else if (std::string_view(":,=[]+-()").find(c) != std::string_view::npos) {
      t.kind = Tok::Punct;
      t.punct = c;
      ++i;
    } else {
      auto u = static_cast<unsigned char>(c);
      error = u >= 0x20 && u < 0x7f ? Format("unexpected '%c'", c)
                                    : Format("unexpected byte 0x%02X", u);
      return false;
    }
    out.push_back(std::move(t));
  }
  return true;
}

// A hexadecimal number or a character literal has no text and is shown by its decimal value, so
// 'A' appears as 65 in a message.
std::string Describe(const Token& t) {
  switch (t.kind) {
    case Tok::Word: return "'" + t.text + "'";
    case Tok::Int: return t.text.empty() ? Format("%lld", static_cast<long long>(t.value)) : t.text;
    case Tok::Real: return t.text;
    case Tok::Str: return "a string";
    case Tok::Punct: return Format("'%c'", t.punct);
  }
  return {};
}

// The table a symbol belongs to. Any stands for a place that accepts a symbol of whatever kind;
// symbols themselves are defined with one of the others.
enum class SymKind { Label, Ident, Array, Block, Real, String, CallSite, Map, Display, Any };

std::string_view SymKindName(SymKind k) {
  switch (k) {
    case SymKind::Label: return "a code label";
    case SymKind::Ident: return "an identifier";
    case SymKind::Array: return "an array";
    case SymKind::Block: return "a block";
    case SymKind::Real: return "a real constant";
    case SymKind::String: return "a string constant";
    case SymKind::CallSite: return "a call-site string";
    case SymKind::Map: return "a map";
    case SymKind::Display: return "a display entry";
    case SymKind::Any: return "a value";
  }
  return {};
}

SymKind SymKindOfSection(int32_t type) {
  switch (type) {
    case kTypeDisplay: return SymKind::Display;
    case kTypeIdents: return SymKind::Ident;
    case kTypeArrays: return SymKind::Array;
    case kTypeBlocks: return SymKind::Block;
    case kTypeReals: return SymKind::Real;
    case kTypeStrings: return SymKind::String;
    case kTypeCallSites: return SymKind::CallSite;
    case kTypeMaps: return SymKind::Map;
  }
  // Code is the remaining type: names in a code section are labels.
  return SymKind::Label;
}

SymKind SymKindOfOperand(OperandKind k) {
  switch (k) {
    case OperandKind::Target: return SymKind::Label;
    case OperandKind::Ident: return SymKind::Ident;
    case OperandKind::Array: return SymKind::Array;
    case OperandKind::RealConst: return SymKind::Real;
    case OperandKind::CallSite: return SymKind::CallSite;
    case OperandKind::Map: return SymKind::Map;
    // Operands that do not index a table, such as levels, counts and offsets, take symbols of any
    // kind, which lets an expression borrow a number from elsewhere.
    default: return SymKind::Any;
  }
}

std::string_view OperandName(OperandKind k) {
  switch (k) {
    case OperandKind::None: return "none";
    case OperandKind::Level: return "level";
    case OperandKind::Offset: return "offset";
    case OperandKind::Integer: return "integer";
    case OperandKind::Target: return "target";
    case OperandKind::ElseFlag: return "else flag";
    case OperandKind::StdFunc: return "standard function";
    case OperandKind::Ident: return "identifier";
    case OperandKind::CellCount: return "cell count";
    case OperandKind::Array: return "array";
    case OperandKind::Count: return "count";
    case OperandKind::RealConst: return "real constant";
    case OperandKind::Depth: return "depth";
    case OperandKind::TypeCode: return "type";
    case OperandKind::StrFlags: return "string flags";
    case OperandKind::Builtin: return "built-in";
    case OperandKind::CallSite: return "call-site string";
    case OperandKind::Map: return "map";
    case OperandKind::Position: return "position";
  }
  return {};
}

// Value ranges of the stored fields: signed, or unsigned written in hex.
constexpr int64_t kHi8 = 255;
// Each range joins the signed and the unsigned reading of a field, so -1 and 65535 are both
// accepted for 16 bits and store the same bits.
constexpr int64_t kLo16 = -32768, kHi16 = 65535;
constexpr int64_t kLo32 = INT32_MIN, kHi32 = UINT32_MAX;

using Apply = std::function<void(ModuleImage&, int64_t)>;

// An expression whose value is stored once every symbol is known.
struct Fixup {
  int line = 0;
  // The tokens are copied because the token list of a line is gone by the time expressions are
  // evaluated.
  std::vector<Token> expr;
  SymKind expect = SymKind::Any;
  // Words that stand for numbers in this place, or null. They are tried before symbols.
  const WordTable* words = nullptr;
  int64_t lo = kLo32, hi = kHi32;
  std::string what;
  // Receives the image and the checked value. The setters find their entry by index, since the
  // vectors may have moved between the two passes.
  Apply apply;
};

// The line is kept so that a second definition can point back at the first.
struct Symbol {
  SymKind kind;
  int64_t value;
  int line;
};

// A field written "key=value" in a table entry.
struct FieldSpec {
  std::string_view key;
  int64_t lo, hi;
  SymKind expect;
  const WordTable* words;
  std::function<void(ModuleSection&, size_t entry, int64_t)> set;
};

// Works in two passes. The first splits lines, creates sections and entries, gives symbols their
// values and queues a Fixup for nearly every operand and field; the second evaluates the queue
// once all symbols are known. This is what allows a reference to a name defined further down.
class Assembler {
 public:
  Assembler(std::string_view fileName, std::vector<std::string>& diagnostics)
      : file_(fileName), diags_(diagnostics) {}

  bool Run(std::string_view text, ModuleImage& out) {
    int line = 0;
    size_t start = 0;
    // A line that fails to lex or parse is reported and the loop goes on, so one run can report
    // errors from many lines.
    while (start <= text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size();
      ++line;
      std::vector<Token> tokens;
      std::string error;
      if (!Lex(text.substr(start, end - start), tokens, error))
        Error(line, error);
      else if (!tokens.empty())
        Line(line, tokens);
      if (end == text.size()) break;
      start = end + 1;
    }
    // The last section has no following directive to close it, so its trailing labels and its
    // count are settled here. This must come before the queue is resolved, as those labels may be
    // used in it.
    EndSection(line);
    BuildHeader(line);
    // All names are defined by now. An expression that fails leaves its default in place and the
    // others are still evaluated, so all undefined names are reported together.
    for (Fixup& f : fixups_) Resolve(f);
    // The image is handed over even when there were errors; only the return value says whether it
    // is usable.
    out = std::move(image_);
    return errors_ == 0;
  }

 private:
  // Unlike Error, this leaves the error count alone, so a module with warnings still assembles.
  void Warning(int line, const std::string& message) {
    diags_.push_back(file_ + ":" + std::to_string(line) + ": warning: " + message);
  }
  void Error(int line, const std::string& message) {
    ++errors_;
    diags_.push_back(file_ + ":" + std::to_string(line) + ": " + message);
  }

  // --- token cursor over one line ---
  struct Cursor {
    const std::vector<Token>& t;
    size_t i = 0;
    bool AtEnd() const { return i >= t.size(); }
    // Returns null past the end of the line. The tests below build on that, so looking ahead needs
    // no length check by the caller.
    const Token* Peek(size_t ahead = 0) const {
      return i + ahead < t.size() ? &t[i + ahead] : nullptr;
    }
    bool IsPunct(char c, size_t ahead = 0) const {
      const Token* p = Peek(ahead);
      return p && p->kind == Tok::Punct && p->punct == c;
    }
    bool IsWord(size_t ahead = 0) const {
      const Token* p = Peek(ahead);
      return p && p->kind == Tok::Word;
    }
  };

  // Takes an expression: term (("+" | "-") term)*, term := number | symbol |
  // ("+" | "-") term | "(" expression ")". False when there is none.
  bool TakeExpr(Cursor& c, std::vector<Token>& expr, int line) {
    // Checks the shape of an expression without computing it. Names are not looked up yet, since
    // they may be defined later; the tokens from here to the cursor are copied for Evaluate.
    size_t start = c.i;
    if (!TakeTerm(c, line)) return false;
    while (c.IsPunct('+') || c.IsPunct('-')) {
      ++c.i;
      if (!TakeTerm(c, line)) return false;
    }
    expr.assign(c.t.begin() + static_cast<std::ptrdiff_t>(start),
                c.t.begin() + static_cast<std::ptrdiff_t>(c.i));
    return true;
  }
  bool TakeTerm(Cursor& c, int line) {
    const Token* p = c.Peek();
    if (!p) {
      Error(line, "value missing at the end of the line");
      return false;
    }
    if (p->kind == Tok::Int || p->kind == Tok::Word) {
      ++c.i;
      return true;
    }
    if (c.IsPunct('-') || c.IsPunct('+')) {
      // A sign applies to the term after it and signs may follow one another, so --3 is taken as a
      // term.
      ++c.i;
      return TakeTerm(c, line);
    }
    if (c.IsPunct('(')) {
      ++c.i;
      // The copy made for the inner expression is not used. The outer one spans the parentheses as
      // well, and EvalTerm walks through them again.
      std::vector<Token> inner;
      if (!TakeExpr(c, inner, line)) return false;
      if (!c.IsPunct(')')) {
        Error(line, "')' missing");
        return false;
      }
      ++c.i;
      return true;
    }
    Error(line, "value expected, found " + Describe(*p));
    return false;
  }

  // Evaluates an expression; with allowSymbols false only numbers count.
  bool Evaluate(const std::vector<Token>& expr, const Fixup* f, int line, int64_t& value) {
    // A null f means numbers only, as TakeNumber needs, and a name is then an error. With a Fixup,
    // its word table and expected symbol kind apply.
    size_t i = 0;
    bool ok = EvalSum(expr, i, f, line, value);
    // Leftover tokens count as a failure, so a part of an expression cannot pass for the whole.
    return ok && i == expr.size();
  }
  bool EvalSum(const std::vector<Token>& e, size_t& i, const Fixup* f, int line, int64_t& v) {
    if (!EvalTerm(e, i, f, line, v)) return false;
    // Works from left to right, so 10-3-2 is 5.
    while (i < e.size() && e[i].kind == Tok::Punct && (e[i].punct == '+' || e[i].punct == '-')) {
      bool minus = e[i++].punct == '-';
      int64_t r = 0;
      if (!EvalTerm(e, i, f, line, r)) return false;
      v = minus ? v - r : v + r;
      // Keeps long sums from overflowing. A term read by Lex is below 2^60 and a running sum is at
      // most 2^40 when the next is added, so the addition itself fits easily in 64 bits. The exact
      // field range is tested later.
      if (v > (int64_t{1} << 40) || v < -(int64_t{1} << 40)) {
        Error(line, "value out of range");
        return false;
      }
    }
    return true;
  }
  bool EvalTerm(const std::vector<Token>& e, size_t& i, const Fixup* f, int line, int64_t& v) {
    if (i >= e.size()) return false;
    const Token& t = e[i++];
    if (t.kind == Tok::Int) {
      v = t.value;
      return true;
    }
    if (t.kind == Tok::Punct && (t.punct == '-' || t.punct == '+')) {
      if (!EvalTerm(e, i, f, line, v)) return false;
      if (t.punct == '-') v = -v;
      return true;
    }
    if (t.kind == Tok::Punct && t.punct == '(') {
      if (!EvalSum(e, i, f, line, v)) return false;
      ++i;  // the ')' checked when taken
      return true;
    }
    if (t.kind != Tok::Word) return false;
    // Words of the field come before symbols and ignore case, so in a type field "real" means the
    // type even if a symbol has that name.
    if (f && f->words) {
      for (const Word& w : *f->words)
        if (EqualNoCase(w.name, t.text)) {
          v = w.value;
          return true;
        }
    }
    if (!f) {
      Error(line, "'" + t.text + "': a number is needed here");
      return false;
    }
    auto it = symbols_.find(t.text);
    if (it == symbols_.end()) {
      Error(line, "undefined symbol '" + t.text + "'");
      return false;
    }
    // A name of the wrong table is refused although its number would fit, for example an array
    // name where a code label belongs. Plain numbers skip this test.
    if (f->expect != SymKind::Any && it->second.kind != f->expect) {
      Error(line, "'" + t.text + "' is " + std::string(SymKindName(it->second.kind)) + ", not " +
                      std::string(SymKindName(f->expect)) + " (" + f->what + ")");
      return false;
    }
    v = it->second.value;
    return true;
  }

  // An expression made only of numbers, evaluated at once.
  bool TakeNumber(Cursor& c, int line, int64_t lo, int64_t hi, const std::string& what,
                  int64_t& value) {
    // Used where the value is needed during the first pass: an entry index, a slot and the
    // version. A symbol might not be defined yet, so names are not accepted.
    std::vector<Token> expr;
    if (!TakeExpr(c, expr, line) || !Evaluate(expr, nullptr, line, value)) return false;
    if (value < lo || value > hi) {
      Error(line, Format("%s %lld out of range (%lld to %lld)", what.c_str(),
                         static_cast<long long>(value), static_cast<long long>(lo),
                         static_cast<long long>(hi)));
      return false;
    }
    return true;
  }

  void AddFixup(int line, std::vector<Token> expr, SymKind expect, const WordTable* words,
                int64_t lo, int64_t hi, std::string what, Apply apply) {
    fixups_.push_back({line, std::move(expr), expect, words, lo, hi, std::move(what),
                       std::move(apply)});
  }

  // Evaluates in the second pass. The range is tested before apply, because the setters narrow the
  // value and would drop the excess bits without notice.
  void Resolve(const Fixup& f) {
    int64_t value = 0;
    if (!Evaluate(f.expr, &f, f.line, value)) return;
    if (value < f.lo || value > f.hi) {
      Error(f.line, Format("%s %lld out of range (%lld to %lld)", f.what.c_str(),
                           static_cast<long long>(value), static_cast<long long>(f.lo),
                           static_cast<long long>(f.hi)));
      return;
    }
    f.apply(image_, value);
  }

  bool ExpectEnd(Cursor& c, int line) {
    if (c.AtEnd()) return true;
    Error(line, "unexpected " + Describe(*c.Peek()));
    return false;
  }

  void Define(const std::string& name, SymKind kind, int64_t value, int line) {
    // emplace keeps the first definition, so later uses refer to it and the message can name its
    // line. Symbol names are compared with case, unlike directives, fields and mnemonics.
    auto [it, fresh] = symbols_.emplace(name, Symbol{kind, value, line});
    if (!fresh) Error(line, Format("symbol '%s' already defined on line %d", name.c_str(), it->second.line));
  }

  // --- lines ---
  void Line(int line, const std::vector<Token>& tokens) {
    Cursor c{tokens};
    // A line may begin with several labels, and they may also stand alone on it. They wait in
    // pending_ until an entry is created that gives them a value.
    while (c.IsWord() && c.IsPunct(':', 1) && c.Peek()->text[0] != '.') {
      if (section_ < 0)
        Error(line, "label '" + c.Peek()->text + "' outside a section");
      else
        pending_.push_back({c.Peek()->text, line});
      c.i += 2;
    }
    if (c.AtEnd()) return;
    // .insn begins with a dot but creates an instruction, so it must go on to Instr instead of
    // being treated as a directive.
    if (c.IsWord() && c.Peek()->text[0] == '.' && !EqualNoCase(c.Peek()->text, ".insn")) {
      // In a code section a waiting label may cross a directive: it binds to the next instruction
      // or, if a new section starts, to the end of the code. Other tables have no such end
      // position, so there it is an error.
      if (!pending_.empty() && Current().type != kTypeCode) {
        Error(line, "label before a directive");
        pending_.clear();
      }
      Directive(line, c);
      return;
    }
    if (section_ < 0) {
      Error(line, "entry outside a section (start one with .code, .idents, ...)");
      return;
    }
    ModuleSection& s = Current();
    if (s.type == kTypeCode) {
      Instr(line, c);
      return;
    }
    // The index the next entry gets. With two arrays present it is 1 + 2 = 3; with two identifiers
    // it is 2.
    int64_t index = SectionFirstIndex(s.type) + static_cast<int64_t>(s.EntryCount());
    if (c.IsPunct('[')) {
      ++c.i;
      int64_t want = 0;
      if (s.type == kTypeStrings) {
        Error(line, "string constants have no index (use slot=)");
        return;
      }
      if (!TakeNumber(c, line, 0, MaxCount(s.type), "entry index", want)) return;
      if (!c.IsPunct(']')) {
        Error(line, "']' missing");
        return;
      }
      ++c.i;
      // An explicit index may move forward or confirm the next position but not go back, since
      // entries already created are not overwritten.
      if (want < index) {
        Error(line, Format("entry [%lld] out of order (the next entry is [%lld])",
                           static_cast<long long>(want), static_cast<long long>(index)));
        return;
      }
      // Skipped positions are filled with default entries. Writing [5] when [3] is next adds
      // entries 3 and 4 first.
      while (index < want) {
        AddDefaultEntry(s);
        ++index;
      }
      while (c.IsWord() && c.IsPunct(':', 1)) {  // "[3] name:" reads as well as "name: [3]"
        pending_.push_back({c.Peek()->text, line});
        c.i += 2;
      }
    }
    // Strings are left out because they have no index: StringEntry bounds the slot, and EndSection
    // checks the number of constants.
    if (index > MaxCount(s.type) && s.type != kTypeStrings) {
      Error(line, Format("too many %s entries (the table ends at [%lld])",
                         std::string(SectionName(s.type)).c_str(),
                         static_cast<long long>(MaxCount(s.type))));
      pending_.clear();
      return;
    }
    // Passes both numberings: the position in the vector, used to store, and the table index, used
    // as the value of labels. Array [3] is position 2.
    Entry(line, c, s, static_cast<size_t>(index - SectionFirstIndex(s.type)), index);
  }

  // Needs an open section. The reference is good until another section is added, which may move
  // the whole vector.
  ModuleSection& Current() { return image_.sections[static_cast<size_t>(section_)]; }

  void AddDefaultEntry(ModuleSection& s) {
    switch (s.type) {
      case kTypeDisplay: s.display.push_back(0); break;
      case kTypeIdents: s.idents.push_back(DefaultIdent()); break;
      case kTypeArrays: s.arrays.emplace_back(); break;
      case kTypeBlocks: s.blocks.emplace_back(); break;
      case kTypeReals: s.reals.push_back(Real48{}); break;
      case kTypeStrings: s.strings.push_back({0, std::string(1, '\0')}); break;
      case kTypeCallSites: s.callSites.emplace_back(); break;
      case kTypeMaps: s.maps.emplace_back(); break;
      case kTypeCode: s.code.push_back({kOpHalt, 0, 0}); break;
    }
  }

  // All waiting names get the same value, so two labels before one entry are aliases. The list is
  // emptied, or they would bind again to the next entry.
  void BindPending(SymKind kind, int64_t value) {
    for (const auto& [name, line] : pending_) Define(name, kind, value, line);
    pending_.clear();
  }

  void Directive(int line, Cursor& c) {
    std::string name = c.Peek()->text;
    std::string lower;
    // Directives are matched in lower case, while messages keep the spelling of the source.
    for (char ch : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    ++c.i;
    for (int32_t type : kAllSectionTypes) {
      // The name without its dot is compared with each section word, which is why SectionName
      // fixes the spelling of these directives.
      if (std::string_view(lower).substr(1) == SectionName(type)) {
        StartSection(line, c, type);
        return;
      }
    }
    // A repeated directive is an error but is still read to its end, so mistakes in its value are
    // reported too.
    auto once = [&](bool& seen) {
      if (seen) Error(line, name + " given twice");
      seen = true;
    };
    if (lower == ".version") {
      once(seenVersion_);
      int64_t v = 0;
      if (TakeNumber(c, line, kLo32, kHi32, "version", v)) version_ = static_cast<int32_t>(v);
    } else if (lower == ".main") {
      once(seenMain_);
      std::vector<Token> expr;
      // The main block goes through the queue because it may be named by a block that is defined
      // further down. A plain block number works as well.
      if (TakeExpr(c, expr, line))
        AddFixup(line, std::move(expr), SymKind::Block, nullptr, kLo32, kHi32, "main block",
                 [](ModuleImage& m, int64_t v) {
                   WriteLe32(m.header, kvm::kHeaderMainBlock, static_cast<int32_t>(v));
                 });
    } else if (lower == ".title" || lower == ".title-field" || lower == ".reserved") {
      // .title and .title-field fill the same bytes of the header, so they share one flag and
      // giving both is an error.
      if (lower == ".reserved")
        once(seenReserved_);
      else
        once(seenTitle_);
      if (!c.Peek() || c.Peek()->kind != Tok::Str) {
        Error(line, name + " needs a quoted string");
        return;
      }
      std::string bytes = c.Peek()->text;
      ++c.i;
      // .title has one byte less than the field, because its length byte is added in front. The
      // other two forms give the bytes exactly and may use the full room.
      size_t limit = lower == ".title" ? kvm::kHeaderTitleField - 1
                     : lower == ".title-field" ? kvm::kHeaderTitleField
                                               : kvm::kHeaderVersion;
      if (bytes.size() > limit) {
        Error(line, Format("%s longer than %zu bytes", name.c_str(), limit));
        return;
      }
      if (lower == ".title") {
        // Builds the field as the disassembler checks it: for "abc" the bytes are 3, a, b, c, with
        // the rest of the field left to the header's own contents.
        titleField_ = std::string(1, static_cast<char>(bytes.size())) + bytes;
      } else if (lower == ".title-field") {
        titleField_ = bytes;
      } else {
        reserved_ = bytes;
      }
    } else {
      Error(line, "unknown directive " + name);
      return;
    }
    ExpectEnd(c, line);
  }

  void StartSection(int line, Cursor& c, int32_t type) {
    // The previous section must be closed before the new one is added, because its labels and
    // count are settled through section_.
    EndSection(line);
    ModuleSection s;
    s.type = type;
    image_.sections.push_back(std::move(s));
    // An index is kept and not a pointer, since adding sections can move them. Opening a kind a
    // second time makes a new section and does not continue the earlier one.
    section_ = static_cast<int>(image_.sections.size()) - 1;
    sectionLine_ = line;
    ExpectEnd(c, line);
  }

  void EndSection(int line) {
    if (section_ < 0) return;
    ModuleSection& s = Current();
    if (!pending_.empty()) {
      if (s.type == kTypeCode) {
        // A label after the last instruction gets the index just past it: after 10 instructions
        // that is 10. This allows a name for the end of the code.
        BindPending(SymKind::Label, static_cast<int64_t>(s.code.size()));
      } else {
        // Reported on the line of the label itself, which may be well above the line that closes
        // the section.
        Error(pending_.front().second, "label '" + pending_.front().first + "' has no entry");
        pending_.clear();
      }
    }
    // A table that starts at index 0 cannot store a single entry.
    if (ZeroBased(s.type) && s.EntryCount() == 1) AddDefaultEntry(s);
    auto n = static_cast<int64_t>(s.EntryCount());
    // The count as stored in the file, the reverse of SectionEntriesFor: 6 instructions give 5, 6
    // arrays give 6. A ZeroBased section with one entry has just been padded to two and gets 1, so
    // an empty one alone has 0.
    int64_t natural = n == 0 ? 0 : ZeroBased(s.type) ? n - 1 : n;
    if (natural > MaxCount(s.type)) {
      Error(sectionLine_, Format(".%s: %lld entries, more than the table holds",
                                 std::string(SectionName(s.type)).c_str(),
                                 static_cast<long long>(n)));
    }
    // Limiting the value keeps the cast to 32 bits sound after an overfull table has been
    // reported.
    s.count = static_cast<int32_t>(std::min(natural, MaxCount(s.type)));
    (void)line;
    // Until the next section directive, entries and labels are refused as being outside a section.
    section_ = -1;
  }

  void BuildHeader(int line) {
    (void)line;
    std::span<std::byte> h(image_.header);
    // The fields of the header are set from what the directives collected. Shorter strings leave
    // the bytes after them untouched, which is what lets the disassembler drop trailing zeros.
    for (size_t i = 0; i < reserved_.size(); ++i)
      WriteU8(h, kvm::kHeaderOpaque + i, static_cast<uint8_t>(reserved_[i]));
    WriteLe32(h, kvm::kHeaderVersion, version_);
    for (size_t i = 0; i < titleField_.size(); ++i)
      WriteU8(h, kvm::kHeaderTitle + i, static_cast<uint8_t>(titleField_[i]));
    // Block 1 is the default main block. With .main given, its queued expression writes the field
    // later, in the second pass.
    if (!seenMain_) WriteLe32(h, kvm::kHeaderMainBlock, 1);
  }

  // Reads "key=value" fields and, through `other`, the entry's other parts.
  void Fields(int line, Cursor& c, size_t entry, const std::vector<FieldSpec>& specs,
              const std::function<bool(Cursor&)>& other) {
    std::set<std::string_view> seen;
    // Captured by value because section_ will have moved on by the time the queued setter runs.
    int32_t sectionIndex = section_;
    while (!c.AtEnd()) {
      if (c.IsWord() && c.IsPunct('=', 1)) {
        std::string key = c.Peek()->text;
        const FieldSpec* spec = nullptr;
        for (const FieldSpec& f : specs)
          if (EqualNoCase(f.key, key)) spec = &f;
        // The message lists the fields this kind of entry has. Reading stops here, since without a
        // known field there is no range or setter for the value.
        if (!spec) {
          std::string known;
          for (const FieldSpec& f : specs) known += (known.empty() ? "" : ", ") + std::string(f.key);
          Error(line, "unknown field '" + key + "' (fields: " + known + ")");
          return;
        }
        if (!seen.insert(spec->key).second) Error(line, "field '" + key + "' given twice");
        c.i += 2;
        std::vector<Token> expr;
        if (!TakeExpr(c, expr, line)) return;
        // The setter is copied into the queued closure, so it does not depend on the row it came
        // from.
        auto set = spec->set;
        AddFixup(line, std::move(expr), spec->expect, spec->words, spec->lo, spec->hi,
                 std::string(spec->key),
                 [set, sectionIndex, entry](ModuleImage& m, int64_t v) {
                   set(m.sections[static_cast<size_t>(sectionIndex)], entry, v);
                 });
        continue;
      }
      // The handler for other parts must move the cursor when it returns true, or this loop would
      // not end. False means it did not recognise the token, which is then reported here.
      if (!other(c)) {
        if (!c.AtEnd()) Error(line, "unexpected " + Describe(*c.Peek()));
        return;
      }
    }
  }

  // Going through the unsigned type keeps the low 16 bits: 65535 and -1 both end up as -1. I32
  // does the same for 32 bits. The range has been checked by Resolve before.
  static int16_t I16(int64_t v) { return static_cast<int16_t>(static_cast<uint16_t>(v)); }
  static int32_t I32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v)); }
  static uint8_t U8(int64_t v) { return static_cast<uint8_t>(v); }

  void Entry(int line, Cursor& c, ModuleSection& s, size_t entry, int64_t index) {
    // In the branches below the default entry is added first, labels are bound next, and the
    // fields are read last. A line with a bad field thus still takes up its index, and the entries
    // and labels after it keep their numbers. Strings differ and are handled in StringEntry.
    SymKind kind = SymKindOfSection(s.type);
    switch (s.type) {
      case kTypeDisplay: {
        s.display.push_back(0);
        BindPending(kind, index);
        std::vector<Token> expr;
        int32_t sec = section_;
        if (TakeExpr(c, expr, line))
          AddFixup(line, std::move(expr), SymKind::Any, nullptr, kLo32, kHi32, "display entry",
                   [sec, entry](ModuleImage& m, int64_t v) {
                     m.sections[static_cast<size_t>(sec)].display[entry] = I32(v);
                   });
        ExpectEnd(c, line);
        return;
      }
      case kTypeIdents: {
        s.idents.push_back(DefaultIdent());
        BindPending(kind, index);
        // Built once and shared by all assembler objects, which works because the setters get the
        // section as an argument and capture nothing.
        static const std::vector<FieldSpec> specs = {
            {"kind", 0, kHi8, SymKind::Any, &kKindWords,
             [](ModuleSection& m, size_t e, int64_t v) { m.idents[e].kind = U8(v); }},
            {"type", 0, kHi8, SymKind::Any, &kTypeWords,
             [](ModuleSection& m, size_t e, int64_t v) { m.idents[e].type = U8(v); }},
            {"link", kLo16, kHi16, SymKind::Any, nullptr,
             [](ModuleSection& m, size_t e, int64_t v) { m.idents[e].link = I16(v); }},
            {"ref", kLo16, kHi16, SymKind::Any, nullptr,
             [](ModuleSection& m, size_t e, int64_t v) { m.idents[e].reference = I16(v); }},
            {"direct", 0, kHi8, SymKind::Any, nullptr,
             [](ModuleSection& m, size_t e, int64_t v) { m.idents[e].direct = U8(v); }},
            {"level", 0, kHi8, SymKind::Any, nullptr,
             [](ModuleSection& m, size_t e, int64_t v) { m.idents[e].level = U8(v); }},
            {"addr", kLo32, kHi32, SymKind::Any, nullptr,
             [](ModuleSection& m, size_t e, int64_t v) { m.idents[e].address = I32(v); }},
            {"size", kLo32, kHi32, SymKind::Any, nullptr,
             [](ModuleSection& m, size_t e, int64_t v) { m.idents[e].imageSize = I32(v); }},
        };
        bool named = false;
        Fields(line, c, entry, specs, [&](Cursor& cur) {
          // Fields calls this only while tokens remain, so the pointer is not null. A second
          // quoted string is left to be reported as unexpected.
          const Token* p = cur.Peek();
          if (p->kind != Tok::Str || named) return false;
          named = true;
          ++cur.i;
          if (p->text.size() > kvm::kIdentNameField) {
            Error(line, Format("identifier name longer than %zu characters", kvm::kIdentNameField));
            // True although the name was refused: the token has been consumed, and the fields
            // after it should still be checked.
            return true;
          }
          IdentEntry& e = Current().idents[entry];
          // Written over the front of the blank-filled name, so a shorter name keeps its padding.
          // The entry is found by index again through Current.
          std::copy(p->text.begin(), p->text.end(), e.name.begin());
          return true;
        });
        return;
      }
      case kTypeArrays: {
        s.arrays.emplace_back();
        BindPending(kind, index);
        static const std::vector<FieldSpec> specs = {
            {"low", kLo16, kHi16, SymKind::Any, nullptr,
             [](ModuleSection& m, size_t e, int64_t v) { m.arrays[e].low = I16(v); }},
            {"high", kLo16, kHi16, SymKind::Any, nullptr,
             [](ModuleSection& m, size_t e, int64_t v) { m.arrays[e].high = I16(v); }},
            {"cells", kLo16, kHi16, SymKind::Any, nullptr,
             [](ModuleSection& m, size_t e, int64_t v) { m.arrays[e].elementSize = I16(v); }},
            {"type", 0, kHi8, SymKind::Any, &kTypeWords,
             [](ModuleSection& m, size_t e, int64_t v) { m.arrays[e].elementType = U8(v); }},
            {"ref", kLo16, kHi16, SymKind::Any, nullptr,
             [](ModuleSection& m, size_t e, int64_t v) { m.arrays[e].elementRef = I16(v); }},
            {"image", kLo16, kHi16, SymKind::Any, nullptr,
             [](ModuleSection& m, size_t e, int64_t v) { m.arrays[e].elementImageSize = I16(v); }},
            {"c0", 0, kHi8, SymKind::Any, nullptr,
             [](ModuleSection& m, size_t e, int64_t v) { m.arrays[e].compiler0 = U8(v); }},
            {"c12", 0, kHi16, SymKind::Any, nullptr,
             [](ModuleSection& m, size_t e, int64_t v) {
               m.arrays[e].compiler12 = {U8(v & 0xff), U8(v >> 8)};
             }},
        };
        Fields(line, c, entry, specs, [](Cursor&) { return false; });
        return;
      }
      case kTypeBlocks: {
        s.blocks.emplace_back();
        BindPending(kind, index);
        // The last field expects an identifier symbol, so a block can name its last identifier
        // before the idents section has been read. The other fields accept any number or symbol.
        static const std::vector<FieldSpec> specs = {
            {"last", kLo16, kHi16, SymKind::Ident, nullptr,
             [](ModuleSection& m, size_t e, int64_t v) { m.blocks[e].lastIdent = I16(v); }},
            {"vars", kLo16, kHi16, SymKind::Any, nullptr,
             [](ModuleSection& m, size_t e, int64_t v) { m.blocks[e].varSize = I16(v); }},
            {"image", kLo16, kHi16, SymKind::Any, nullptr,
             [](ModuleSection& m, size_t e, int64_t v) { m.blocks[e].imageSize = I16(v); }},
            {"c2", kLo16, kHi16, SymKind::Any, nullptr,
             [](ModuleSection& m, size_t e, int64_t v) { m.blocks[e].compiler2 = I16(v); }},
            {"c4", kLo16, kHi16, SymKind::Any, nullptr,
             [](ModuleSection& m, size_t e, int64_t v) { m.blocks[e].compiler4 = I16(v); }},
        };
        Fields(line, c, entry, specs, [](Cursor&) { return false; });
        return;
      }
      case kTypeMaps: {
        s.maps.emplace_back();
        BindPending(kind, index);
        static const std::vector<FieldSpec> specs = {
            {"handle", kLo32, kHi32, SymKind::Any, nullptr,
             [](ModuleSection& m, size_t e, int64_t v) { m.maps[e].handle = I32(v); }},
            {"key", kLo32, kHi32, SymKind::Any, nullptr,
             [](ModuleSection& m, size_t e, int64_t v) { m.maps[e].currentKey = I32(v); }},
            {"fetched", kLo32, kHi32, SymKind::Any, nullptr,
             [](ModuleSection& m, size_t e, int64_t v) { m.maps[e].fetchedValue = I32(v); }},
            {"high", kLo32, kHi32, SymKind::Any, nullptr,
             [](ModuleSection& m, size_t e, int64_t v) { m.maps[e].highKey = I32(v); }},
            {"low", kLo32, kHi32, SymKind::Any, nullptr,
             [](ModuleSection& m, size_t e, int64_t v) { m.maps[e].lowKey = I32(v); }},
        };
        Fields(line, c, entry, specs, [](Cursor&) { return false; });
        return;
      }
      case kTypeReals: {
        s.reals.push_back(Real48{});
        BindPending(kind, index);
        // A real is a literal and cannot hold symbols, so it is stored at once and not queued. The
        // reference stays good because nothing is added to the vector meanwhile.
        RealEntry(line, c, s.reals.back());
        return;
      }
      case kTypeCallSites: {
        s.callSites.emplace_back();
        BindPending(kind, index);
        if (!c.Peek() || c.Peek()->kind != Tok::Str) {
          Error(line, "call-site string expected");
          return;
        }
        // An overlong text leaves the entry empty and is an error here, while EncodeModuleImage
        // would have to cut it.
        if (c.Peek()->text.size() > kCallSiteMaxLength)
          Error(line, Format("call-site string longer than %zu bytes", kCallSiteMaxLength));
        else
          s.callSites.back() = c.Peek()->text;
        ++c.i;
        ExpectEnd(c, line);
        return;
      }
      case kTypeStrings:
        StringEntry(line, c, s);
        return;
    }
  }

  void RealEntry(int line, Cursor& c, Real48& out) {
    if (c.IsWord() && EqualNoCase(c.Peek()->text, "raw")) {
      ++c.i;
      // Raw bytes must give the full length, as there is no padding rule for reals that would say
      // where missing bytes belong.
      if (!c.Peek() || c.Peek()->kind != Tok::Str || c.Peek()->text.size() != kReal48Size) {
        Error(line, Format("raw real needs a string of exactly %d bytes", kReal48Size));
        return;
      }
      for (int k = 0; k < kReal48Size; ++k)
        out[static_cast<size_t>(k)] = static_cast<uint8_t>(c.Peek()->text[static_cast<size_t>(k)]);
      ++c.i;
      ExpectEnd(c, line);
      return;
    }
    bool negative = false;
    // Lex delivers a sign as its own token. Each minus flips the result, so --2 is positive.
    while (c.IsPunct('-') || c.IsPunct('+')) {
      negative ^= c.Peek()->punct == '-';
      ++c.i;
    }
    const Token* p = c.Peek();
    // Decimal integers are accepted too, so 3 works like 3.0. Hexadecimal numbers and character
    // literals have no text to convert and are refused.
    if (!p || (p->kind != Tok::Real && !(p->kind == Tok::Int && !p->text.empty()))) {
      Error(line, "real number expected (or raw \"...\")");
      return;
    }
    // Converts from the written digits in long double, the same type RealText uses, so that its
    // shortest form returns to the same bytes.
    long double v = std::strtold(p->text.c_str(), nullptr);
    if (negative) v = -v;
    if (!LongToReal48(v, out)) Error(line, "real constant " + p->text + " out of range");
    ++c.i;
    ExpectEnd(c, line);
  }

  void StringEntry(int line, Cursor& c, ModuleSection& s) {
    // Built apart from the section and added only when the whole line is good. The text and slot=
    // may come in either order, each once.
    StringConstant k;
    bool haveText = false, haveSlot = false;
    while (!c.AtEnd()) {
      if (c.IsWord() && EqualNoCase(c.Peek()->text, "slot") && c.IsPunct('=', 1)) {
        c.i += 2;
        int64_t v = 0;
        if (haveSlot) Error(line, "slot given twice");
        if (!TakeNumber(c, line, 0, kMaxStringSlot, "slot", v)) return;
        k.slot = static_cast<int32_t>(v);
        haveSlot = true;
        continue;
      }
      bool raw = c.IsWord() && EqualNoCase(c.Peek()->text, "raw");
      if (raw) ++c.i;
      if (haveText || !c.Peek() || c.Peek()->kind != Tok::Str) {
        Error(line, c.Peek() ? "unexpected " + Describe(*c.Peek()) : "string expected");
        return;
      }
      k.bytes = c.Peek()->text;
      // Plain text gets the ending NUL that the file form stores; raw text is taken exactly as
      // written, with or without one.
      if (!raw) {
        // A NUL inside plain text would make the constant look shorter than it was written, so the
        // source must say raw if those bytes are wanted.
        if (k.bytes.find('\0') != std::string::npos) {
          Error(line, "a string constant ends at its first NUL; use raw \"...\" for the stored bytes");
          return;
        }
        k.bytes += '\0';
      }
      haveText = true;
      ++c.i;
    }
    if (!haveText) {
      Error(line, "string constant expected");
      return;
    }
    // Without slot= the constant takes the slot after the highest used so far: after slot=5 the
    // next one gets 6, even if 1 to 4 are free.
    if (!haveSlot) k.slot = nextSlot_;
    // An explicit slot has already passed its range test, so this catches a running number that
    // has gone past the table.
    if (k.slot > kMaxStringSlot) {
      Error(line, "no string slot left for this constant");
      return;
    }
    // Slot 0 is not recorded, so constants naming it cause no warning and do not move the running
    // number.
    if (k.slot > 0) {
      // A repeated slot is legal. Both constants are kept in order in the section, so the text of
      // a module that does this can be assembled back.
      if (!usedSlots_.insert(k.slot).second)
        Warning(line, Format("slot %d already holds a constant; this one replaces it", k.slot));
      // The maximum keeps the running number from falling back when a low slot is named after a
      // high one.
      nextSlot_ = std::max(nextSlot_, k.slot + 1);
    }
    // The value of a string symbol is its slot, not its position in the section, so the slot has
    // to be settled first.
    BindPending(SymKind::String, k.slot);
    s.strings.push_back(std::move(k));
  }

  void Instr(int line, Cursor& c) {
    ModuleSection& s = Current();
    size_t entry = s.code.size();
    if (static_cast<int64_t>(entry) > MaxCount(kTypeCode)) {
      Error(line, "too many instructions");
      pending_.clear();
      return;
    }
    if (!c.IsWord()) {
      Error(line, "instruction expected, found " + Describe(*c.Peek()));
      return;
    }
    std::string word = c.Peek()->text;
    ++c.i;
    // Added before anything is checked so that a faulty line still counts as an instruction and
    // later labels keep their indexes. Its fields are filled in below or in the second pass.
    s.code.push_back({});
    BindPending(SymKind::Label, static_cast<int64_t>(entry));
    int32_t sec = section_;
    // Looks the instruction up by section and position each time. A reference taken now would
    // break once the code vector or the section list grows.
    auto at = [sec, entry](ModuleImage& m) -> Instruction& {
      return m.sections[static_cast<size_t>(sec)].code[entry];
    };
    Apply setX = [at](ModuleImage& m, int64_t v) { at(m).x = I16(v); };
    Apply setY = [at](ModuleImage& m, int64_t v) { at(m).y = I32(v); };

    // The direct form names all three stored numbers, which allows opcodes the table does not
    // know. All three go through the queue, so symbols are allowed even for the opcode.
    if (EqualNoCase(word, ".insn")) {
      Apply setOp = [at](ModuleImage& m, int64_t v) { at(m).opcode = I16(v); };
      Apply setters[3] = {setOp, setX, setY};
      const char* names[3] = {"opcode", "x", "y"};
      int64_t lo[3] = {kLo16, kLo16, kLo32}, hi[3] = {kHi16, kHi16, kHi32};
      for (int k = 0; k < 3; ++k) {
        if (k > 0) {
          if (!c.IsPunct(',')) {
            Error(line, ".insn needs three values: opcode, x, y");
            return;
          }
          ++c.i;
        }
        std::vector<Token> expr;
        if (!TakeExpr(c, expr, line)) return;
        AddFixup(line, std::move(expr), SymKind::Any, nullptr, lo[k], hi[k], names[k], setters[k]);
      }
      ExpectEnd(c, line);
      return;
    }

    std::string upper;
    // Mnemonics are looked up in upper case, so any spelling is accepted, and messages show the
    // upper-case form.
    for (char ch : word) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    const OpcodeInfo* row = FindMnemonic(upper);
    if (!row) {
      Error(line, "unknown instruction '" + word + "'");
      return;
    }
    // The opcode is known now and stored at once; operands wait in the queue because they may name
    // something not yet defined.
    s.code[entry].opcode = row->number;
    OperandKind kinds[2] = {row->x, row->y};
    Apply setters[2] = {setX, setY};
    int64_t lo[2] = {kLo16, kLo32}, hi[2] = {kHi16, kHi32};
    bool given[2] = {false, false};
    size_t slot = 0;  // next positional operand
    // Skips operands the instruction does not have. If an instruction uses only y, a single value
    // without a name goes to y.
    auto nextUsed = [&]() {
      while (slot < 2 && kinds[slot] == OperandKind::None) ++slot;
    };
    bool first = true;
    while (!c.AtEnd()) {
      if (!first) {
        if (!c.IsPunct(',')) {
          Error(line, "',' expected between operands, found " + Describe(*c.Peek()));
          return;
        }
        ++c.i;
      }
      first = false;
      size_t which = 0;
      // x and y are operand names only when an equals sign follows; otherwise they are ordinary
      // symbols. A named operand may also be one the instruction does not use, which is how
      // leftover values from a listing come back.
      if (c.IsWord() && c.IsPunct('=', 1) &&
          (c.Peek()->text == "x" || c.Peek()->text == "y")) {
        which = c.Peek()->text == "x" ? 0 : 1;
        c.i += 2;
      } else {
        nextUsed();
        if (slot >= 2) {
          Error(line, Format("too many operands for %s", upper.c_str()));
          return;
        }
        // Named operands do not move this position. "1, y=2" works, but after x=1 an unnamed value
        // still aims at x and is reported as given twice.
        which = slot++;
      }
      if (given[which]) {
        Error(line, Format("operand %c given twice", which == 0 ? 'x' : 'y'));
        return;
      }
      given[which] = true;
      std::vector<Token> expr;
      if (!TakeExpr(c, expr, line)) return;
      OperandKind k = kinds[which];
      // Type names such as integer are understood only in operands that hold a type code;
      // elsewhere the same word is looked up as a symbol.
      const WordTable* words = k == OperandKind::TypeCode ? &kTypeWords : nullptr;
      std::string what = Format("%s operand %c (%s)", upper.c_str(), which == 0 ? 'x' : 'y',
                                std::string(OperandName(k)).c_str());
      AddFixup(line, std::move(expr), SymKindOfOperand(k), words, lo[which], hi[which], what,
               setters[which]);
    }
    // Missing operands are an error and not taken as 0. The message lists every operand the
    // instruction uses, given or not, with its kind.
    for (size_t k = 0; k < 2; ++k) {
      if (kinds[k] != OperandKind::None && !given[k]) {
        std::string need;
        int count = 0;
        for (size_t j = 0; j < 2; ++j)
          if (kinds[j] != OperandKind::None) {
            need += Format("%s%c (%s)", count ? ", " : "", j == 0 ? 'x' : 'y',
                           std::string(OperandName(kinds[j])).c_str());
            ++count;
          }
        Error(line, Format("%s takes %d operand%s: %s", upper.c_str(), count,
                           count == 1 ? "" : "s", need.c_str()));
        return;
      }
    }
  }

  std::string file_;
  std::vector<std::string>& diags_;
  int errors_ = 0;
  ModuleImage image_;
  // Index of the open section in image_.sections, or -1 when none is open.
  int section_ = -1;
  int sectionLine_ = 0;
  // Labels read but not yet bound, each with its line. It is filled only while a section is open
  // and emptied when that section closes.
  std::vector<std::pair<std::string, int>> pending_;
  std::map<std::string, Symbol> symbols_;
  // Resolved in the order the lines were read, so the messages of the second pass follow the
  // source.
  std::vector<Fixup> fixups_;
  std::set<int32_t> usedSlots_;
  // Starts at 1 because slot 0 is reserved for the empty string.
  int32_t nextSlot_ = 1;
  // Header.
  int32_t version_ = kModuleFormatVersion;
  // A single zero is the length byte of an empty title, which is what a module without a title
  // directive gets.
  std::string titleField_ = std::string(1, '\0');
  std::string reserved_;
  bool seenVersion_ = false, seenMain_ = false, seenTitle_ = false, seenReserved_ = false;
};

}  // namespace

// Messages are added to diagnostics without clearing it, and may include warnings when the result
// is true. The image is replaced even on failure.
bool AssembleModule(std::string_view text, std::string_view fileName, ModuleImage& image,
                    std::vector<std::string>& diagnostics) {
  return Assembler(fileName, diagnostics).Run(text, image);
}

bool AssembleModuleBytes(std::string_view text, std::string_view fileName,
                         std::vector<std::byte>& bytes, std::vector<std::string>& diagnostics) {
  ModuleImage image;
  // bytes is left as it was when assembly fails, so a caller cannot pick up a half-built module
  // from it.
  if (!AssembleModule(text, fileName, image, diagnostics)) return false;
  bytes = EncodeModuleImage(image);
  return true;
}

}  // namespace kiv
