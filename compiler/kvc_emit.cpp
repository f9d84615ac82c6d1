// Code emission: instructions and the module's tables (identifiers,
// arrays, blocks, constants, call sites), then the module file and the
// listing.
#include <cstdio>
#include <span>

#include "compiler/kvc_internal.h"

namespace kiv::kvc::detail {

// ===================================================================
// Tables
// ===================================================================

int Compiler::Emit(Op op, int x, int32_t y) {
  // A full code table does not end the compile: the caller still gets the index of the last stored
  // instruction. The tableFull_ flag is shared with the other tables in this file, so only the
  // first overflow of any of them is reported.
  if (code_.size() >= static_cast<size_t>(kCodeCapacity)) {
    if (!tableFull_) Report(tok_.pos, "program too large (more than 95000 instructions)");
    tableFull_ = true;
    return Here() - 1;
  }
  code_.push_back(Instruction{static_cast<int16_t>(op), static_cast<int16_t>(x), y});
  // codePos_ runs parallel to code_, one source position per instruction. BuildLineMap and Listing
  // index both with the same number, so whatever grows one must grow the other at the same place.
  codePos_.push_back(consumed_);
  return Here() - 1;
}

// Inserts an instruction in front of code already emitted for the current
// expression; jumps inside that code that lead past the insertion point
// move with it.
void Compiler::InsertAt(int at, Op op, int x, int32_t y) {
  if (at < 0 || at > Here() || code_.size() >= static_cast<size_t>(kCodeCapacity)) return;
  // The instruction belongs to the expression whose code it precedes.
  const Pos pos = at < Here() ? codePos_[static_cast<size_t>(at)] : consumed_;
  code_.insert(code_.begin() + at, Instruction{static_cast<int16_t>(op), static_cast<int16_t>(x), y});
  codePos_.insert(codePos_.begin() + at, pos);
  // The scan starts behind the new instruction and leaves earlier code alone. With at = 10, a
  // later jump to 14 becomes 15, while a jump to exactly 10 keeps its target and so now runs the
  // inserted instruction first.
  for (size_t i = static_cast<size_t>(at) + 1; i < code_.size(); ++i) {
    Instruction& in = code_[i];
    if ((in.opcode == static_cast<int16_t>(Op::JMP) || in.opcode == static_cast<int16_t>(Op::JMPF)) &&
        in.y > at)
      ++in.y;
  }
}

// Inserts a block of instructions whose jumps already name their final
// places; jumps after it that lead past the insertion point move with it.
void Compiler::InsertCode(int at, const std::vector<Instruction>& block) {
  const int n = static_cast<int>(block.size());
  if (at < 0 || at > Here() || code_.size() + block.size() > static_cast<size_t>(kCodeCapacity)) return;
  // Only the old instructions may be shifted, so this has to run before the block goes in; its own
  // jumps are final already. With three instructions inserted at 20, a later jump to 25 becomes 28
  // and one to 20 now enters the block.
  for (size_t i = static_cast<size_t>(at); i < code_.size(); ++i) {
    Instruction& in = code_[i];
    if ((in.opcode == static_cast<int16_t>(Op::JMP) || in.opcode == static_cast<int16_t>(Op::JMPF)) &&
        in.y > at)
      in.y += n;
  }
  const Pos pos = at < Here() ? codePos_[static_cast<size_t>(at)] : consumed_;
  code_.insert(code_.begin() + at, block.begin(), block.end());
  codePos_.insert(codePos_.begin() + at, block.size(), pos);
}

// Adds an entry at the head of a linked chain: the entry's link takes the old value of chain, and
// chain becomes the new index, so following the links visits the newest name first. When the table
// is full, chain stays unchanged and the result is 0.
int Compiler::AddIdent(const std::string& name, uint8_t kind, const Type* t, int level,
                       int32_t address, bool direct, int& chain) {
  if (idents_.size() > static_cast<size_t>(kIdentCapacity - 1)) {
    if (!tableFull_) Report(tok_.pos, "too many identifiers (at most 3000)");
    tableFull_ = true;
    return 0;
  }
  IdentEntry e;
  // The name field has a fixed width: short names are padded with blanks, which Listing strips
  // again, and longer ones are cut.
  e.name.fill(' ');
  for (size_t i = 0; i < name.size() && i < e.name.size(); ++i) e.name[i] = name[i];
  e.link = static_cast<int16_t>(chain);
  e.kind = kind;
  e.type = t ? TypeCode(t) : static_cast<uint8_t>(kTypeNone);
  e.reference = t ? TypeReference(t) : 0;
  e.direct = direct ? 1 : 0;
  e.level = static_cast<uint8_t>(std::clamp(level, 0, 255));
  e.address = address;
  // An identifier without a type gets kTypeNone, reference 0 and the image size -1.
  e.imageSize = t ? DeclaredSize(t) : -1;
  idents_.push_back(e);
  chain = static_cast<int>(idents_.size()) - 1;
  return chain;
}

int Compiler::NewBlock() {
  // Entry 0 is a placeholder that is never handed out, so the table may hold one entry more than
  // the capacity. On overflow the result is 1, an index that exists by then.
  if (blocks_.size() > static_cast<size_t>(kBlockCapacity)) {
    if (!tableFull_) Report(tok_.pos, "too many routines and record types (at most 500 blocks)");
    tableFull_ = true;
    return 1;
  }
  blocks_.push_back(BlockEntry{});
  return static_cast<int>(blocks_.size()) - 1;
}

// Copies the sizes, type code and reference of the element type as they are now, so the element
// type must be complete before its array is entered. For nested arrays that means the inner one
// first.
int Compiler::NewArray(const Type* t) {
  if (arrays_.size() > static_cast<size_t>(kArrayCapacity)) {
    if (!tableFull_) Report(tok_.pos, "too many array types (at most 500)");
    tableFull_ = true;
    return 1;
  }
  ArrayEntry a;
  a.elementType = TypeCode(t->elem);
  a.elementRef = TypeReference(t->elem);
  a.low = static_cast<int16_t>(t->low);
  a.high = static_cast<int16_t>(t->high);
  a.elementSize = static_cast<int16_t>(t->elem->cells);
  a.elementImageSize = static_cast<int16_t>(t->elem->image);
  arrays_.push_back(a);
  return static_cast<int>(arrays_.size()) - 1;
}

int Compiler::StringConstSlot(const std::string& text, Pos pos) {
  // The empty string has the fixed slot 0 and takes no table entry. Real slots start at 1, and
  // equal texts share one: "abc", "de", "abc" give 1, 2, 1.
  if (text.empty()) return 0;
  // WriteModule ends each text with a zero byte, so a zero inside the text could not be told from
  // its end.
  if (text.find('\0') != std::string::npos) {
    Error(pos, "string constants cannot hold character #0");
    return 0;
  }
  auto it = stringSlots_.find(text);
  if (it != stringSlots_.end()) return it->second;
  if (strings_.size() >= static_cast<size_t>(kMaxConstSlots)) {
    if (!tableFull_) Report(pos, "too many string constants (at most 2000)");
    tableFull_ = true;
    return 0;
  }
  int slot = static_cast<int>(strings_.size()) + 1;
  strings_.emplace_back(slot, text);
  stringSlots_[text] = slot;
  return slot;
}

int Compiler::RealConst(long double value, Pos pos) {
  Real48 r{};
  if (!LongToReal48(value, r)) {
    Error(pos, "real number out of range");
    return 1;
  }
  // The comparison is made after conversion to Real48, so two literals that differ only beyond
  // that precision share one entry. The search skips the placeholder at index 0.
  for (size_t i = 1; i < reals_.size(); ++i)
    if (reals_[i] == r) return static_cast<int>(i);
  if (reals_.size() > static_cast<size_t>(kRealConstCapacity)) {
    if (!tableFull_) Report(pos, "too many real constants (at most 150)");
    tableFull_ = true;
    return 1;
  }
  reals_.push_back(r);
  return static_cast<int>(reals_.size()) - 1;
}

// Every call gets a new entry, even when an equal site string exists. WriteModule stores the
// length in a single byte, so kCallSiteMaxLength must stay within 255.
int Compiler::NewCallSite(const std::string& site, Pos pos) {
  if (site.size() > kCallSiteMaxLength) {
    Error(pos, "too many arguments");
    return 0;
  }
  if (callSites_.size() >= static_cast<size_t>(kCallSiteCapacity)) {
    if (!tableFull_) Report(pos, "too many built-in calls (at most 700)");
    tableFull_ = true;
    return 0;
  }
  callSites_.push_back(site);
  return static_cast<int>(callSites_.size()) - 1;
}

// ===================================================================
// Output
// ===================================================================

std::vector<std::byte> Compiler::WriteModule() const {
  std::vector<std::byte> out;
  auto put32 = [&](int32_t v) {
    std::byte b[4];
    WriteLe32(b, 0, v);
    out.insert(out.end(), b, b + 4);
  };
  auto section = [&](SectionType type, int32_t count) {
    put32(static_cast<int32_t>(type));
    put32(count);
  };
  // The span is taken after the resize, since growing the vector may move its storage. It is valid
  // only during the encode call.
  auto append = [&](size_t size, auto encode) {
    size_t at = out.size();
    out.resize(at + size);
    encode(std::span<std::byte>(out.data() + at, size));
  };

  ModuleHeader h;
  const std::string_view stamp = "Kivscript module, compiled by kvc";
  // The stamp is stored with its length in the first byte and the characters after it.
  h.image[0] = static_cast<std::byte>(stamp.size());
  for (size_t i = 0; i < stamp.size(); ++i) h.image[i + 1] = static_cast<std::byte>(stamp[i]);
  h.version = kModuleFormatVersion;
  h.title = title_.substr(0, kvm::kHeaderTitleField - 1);
  h.mainBlock = 1;
  append(kvm::kHeaderSize, [&](std::span<std::byte> b) { EncodeModuleHeader(h, b); });

  if (idents_.size() > 1) {
    // The count written is the last index, but the loop also writes entry 0, so count + 1 records
    // follow. Call sites and code are written the same way; arrays, blocks and real constants
    // leave entry 0 out.
    section(SectionType::Identifiers, static_cast<int32_t>(idents_.size() - 1));
    for (const IdentEntry& e : idents_)
      append(kvm::kIdentSize, [&](std::span<std::byte> b) { EncodeIdentEntry(e, b); });
  }
  if (arrays_.size() > 1) {
    section(SectionType::Arrays, static_cast<int32_t>(arrays_.size() - 1));
    for (size_t i = 1; i < arrays_.size(); ++i)
      append(kvm::kArraySize, [&](std::span<std::byte> b) { EncodeArrayEntry(arrays_[i], b); });
  }
  section(SectionType::Blocks, static_cast<int32_t>(blocks_.size() - 1));
  for (size_t i = 1; i < blocks_.size(); ++i)
    append(kvm::kBlockSize, [&](std::span<std::byte> b) { EncodeBlockEntry(blocks_[i], b); });
  if (reals_.size() > 1) {
    section(SectionType::RealConstants, static_cast<int32_t>(reals_.size() - 1));
    for (size_t i = 1; i < reals_.size(); ++i)
      for (uint8_t byte : reals_[i]) out.push_back(static_cast<std::byte>(byte));
  }
  if (!strings_.empty()) {
    section(SectionType::StringConstants, static_cast<int32_t>(strings_.size()));
    for (const auto& [slot, text] : strings_) {
      put32(slot);
      // The stored length includes the closing zero: "abc" is written as its slot, the number 4
      // and four bytes.
      put32(static_cast<int32_t>(text.size() + 1));
      for (char c : text) out.push_back(static_cast<std::byte>(c));
      out.push_back(std::byte{0});
    }
  }
  if (callSites_.size() > 1) {
    section(SectionType::CallSites, static_cast<int32_t>(callSites_.size() - 1));
    for (const std::string& s : callSites_) {
      out.push_back(static_cast<std::byte>(s.size()));
      for (char c : s) out.push_back(static_cast<std::byte>(c));
    }
  }
  if (maps_ > 0) {
    // The map records are all default values; only their number differs between modules.
    section(SectionType::Maps, maps_);
    for (int i = 0; i < maps_; ++i)
      append(kvm::kMapSize, [&](std::span<std::byte> b) { EncodeMapEntry(MapFields{}, b); });
  }
  section(SectionType::Code, static_cast<int32_t>(code_.size() - 1));
  for (const Instruction& in : code_)
    append(kvm::kInstrSize, [&](std::span<std::byte> b) { EncodeInstruction(in, b); });
  return out;
}

const Source* Compiler::SourceOf(int fileIndex) const {
  // Searches the sources in sources_ first, then those in finished_. The caller gets a borrowed
  // pointer, or null for an unknown index.
  for (const auto& s : sources_)
    if (s->fileIndex == fileIndex) return s.get();
  for (const auto& s : finished_)
    if (s->fileIndex == fileIndex) return s.get();
  return nullptr;
}

LineMap Compiler::BuildLineMap() const {
  LineMap map;
  map.files = fileNames_;
  for (size_t i = 0; i < codePos_.size(); ++i)
    map.Add(static_cast<int32_t>(i), codePos_[i].fileIndex, codePos_[i].line);
  return map;
}

namespace {

// The lines of a text, without their line ends, for the listing.
std::vector<std::string_view> LinesOf(std::string_view text) {
  // The views point into the given text, which must outlive them. A final line end adds no empty
  // line: "a\r\nb\n" gives "a" and "b".
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace

std::string Compiler::Listing() const {
  std::string out;
  char line[96];
  // File index -1 matches no real position, so the first instruction gets its source line printed.
  // After that a line is printed when the file or line changes, and may appear again if the code
  // returns to it.
  Pos shown{-1, 0, 0};
  std::map<int, std::vector<std::string_view>> lines;  // by file index, made when first needed
  for (size_t i = 0; i < code_.size(); ++i) {
    const Instruction& in = code_[i];
    if (opt_.listSource && i < codePos_.size() &&
        (codePos_[i].fileIndex != shown.fileIndex || codePos_[i].line != shown.line)) {
      shown = codePos_[i];
      auto it = lines.find(shown.fileIndex);
      if (it == lines.end()) {
        const Source* src = SourceOf(shown.fileIndex);
        it = lines.emplace(shown.fileIndex, src ? LinesOf(src->text) : std::vector<std::string_view>()).first;
      }
      const size_t at = static_cast<size_t>(shown.line - 1);
      out += "; " + fileNames_[static_cast<size_t>(shown.fileIndex)] + ":" + std::to_string(shown.line) +
             ": " + std::string(at < it->second.size() ? it->second[at] : std::string_view()) + "\n";
    }
    const OpcodeInfo* info = FindOpcode(in.opcode);
    // The temporary string made for the mnemonic lives until the whole call has ended, so its
    // pointer is still valid while snprintf reads it.
    std::snprintf(line, sizeof line, "%5zu  %-8s %d, %d\n", i,
                  info ? std::string(info->mnemonic).c_str() : "?", in.x, static_cast<int>(in.y));
    out += line;
  }
  for (size_t i = 1; i < callSites_.size(); ++i)
    out += "site " + std::to_string(i) + " \"" + callSites_[i] + "\"\n";
  for (size_t i = 1; i < idents_.size(); ++i) {
    const IdentEntry& e = idents_[i];
    std::string name(e.name.data(), e.name.size());
    while (!name.empty() && name.back() == ' ') name.pop_back();
    std::snprintf(line, sizeof line, "ident %zu %s kind %d type %d ref %d level %d addr %d size %d%s\n", i,
                  name.c_str(), e.kind, e.type, e.reference, e.level, static_cast<int>(e.address),
                  static_cast<int>(e.imageSize), e.direct ? "" : " var");
    out += line;
  }
  return out;
}

}  // namespace kiv::kvc::detail
