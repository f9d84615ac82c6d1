// Record image conversion. The layout is collected and checked first (every
// field inside the image, every cell on the stack), then converted, so a
// refused conversion changes nothing.
#include "engine/recordimage.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/gate.h"
#include "engine/machine.h"

namespace kiv {

namespace {

// Copies a script record between its cells on the machine's stack and a packed byte image, in
// either direction. Layout walks the identifier, block and array tables and flattens the record
// into leaves, each tying one stack cell to a byte range of the image. Import and Export then run
// through those leaves in the same order, last field first, handling strings themselves and
// passing other types to ImportScalar or ExportScalar. The public functions differ only in
// direction and in whether the first cell is looked up or given.
constexpr int kMaxNesting = 32;           // records and arrays inside each other
constexpr int32_t kMaxStringField = 255;  // what a length byte can say

// A scalar or string field, or a run of them: the elements of an array,
// converted from the last to the first as the array's elements are.
struct Leaf {
  uint8_t type;
  int32_t cell;  // stack index, from the record's first cell
  int32_t pos;   // byte offset in the image
  int32_t size;  // bytes in the image
  int32_t count = 1;       // elements in the run
  int32_t cellStride = 0;  // cells from one element to the next
  int32_t posStride = 0;   // bytes from one element to the next
};

// The layout of a record type, its cells counted from the record's first
// cell. Placed at a first cell, every cell it names must be a stack cell:
// the lowest and highest it names tell where it may be placed.
struct RecordLayout {
  bool sound = false;  // false: no first cell makes it convertible
  int32_t size = 0;
  int64_t lowCell = 0;
  int64_t highCell = 0;
  std::vector<Leaf> leaves;

  bool FitsAt(int32_t first) const {
    return sound && first >= 0 && first <= kStackTop && first + lowCell >= 0 &&
           first + highCell <= kStackTop;
  }
};

class Layout {
 public:
  Layout(const InterpreterState& state, RecordLayout& out) : s_(state), out_(out) {}

  // The layout of record type block (ident's type reference).
  void Collect(int32_t block) {
    out_ = RecordLayout{};
    const BlockEntry* b = Block(block);
    if (!b || b->imageSize < 0 || b->imageSize > kRecordImageCapacity) return;
    out_.size = b->imageSize;
    out_.sound = Record(*b, 0, 0, out_.size, 0);
  }

 private:
  bool ValidIdent(int32_t i) const {
    return s_.idents && i >= 0 && i < kIdentCapacity && i <= s_.identCount;
  }
  const BlockEntry* Block(int32_t ref) const {
    if (!s_.blocks || ref < 1 || ref > s_.blockCount || ref > kBlockCapacity) return nullptr;
    return &s_.blocks[static_cast<size_t>(ref)];
  }
  const ArrayEntry* Array(int32_t ref) const {
    if (!s_.arrays || ref < 1 || ref > s_.arrayCount || ref > kArrayCapacity) return nullptr;
    return &s_.arrays[static_cast<size_t>(ref)];
  }

  // Notes a cell the layout names; false when no placement could hold the
  // cells named so far.
  bool Names(int64_t cell) {
    out_.lowCell = std::min(out_.lowCell, cell);
    out_.highCell = std::max(out_.highCell, cell);
    return out_.highCell - out_.lowCell <= kStackTop && out_.highCell <= kStackTop &&
           out_.lowCell >= -kStackTop;
  }

  // Image size of a value of type with reference ref, -1 when unknown.
  int32_t TypeSize(uint8_t type, int32_t ref) const {
    switch (type) {
      case kTypeInteger: return 2;
      case kTypeReal: return kReal48Size;
      case kTypeBoolean:
      case kTypeChar:
      case kTypeByte: return 1;
      case kTypeString: return kMaxStringField + 1;
      case kTypeArray: {
        const ArrayEntry* a = Array(ref);
        if (!a || a->high < a->low || a->elementImageSize < 0) return -1;
        // Cannot overflow: at most 65536 elements of 32767 bytes make 2147418112, which still fits
        // an int32_t. Bounds 1 to 10 with 2-byte elements give 20.
        return (a->high - a->low + 1) * a->elementImageSize;
      }
      case kTypeRecord: {
        const BlockEntry* b = Block(ref);
        return b && b->imageSize >= 0 ? b->imageSize : -1;
      }
      default: return 0;  // a type without an image form takes no bytes
    }
  }

  // The fields of block, last to first, placed from end down to start.
  bool Record(const BlockEntry& block, int64_t firstCell, int32_t start, int32_t end, int depth) {
    if (depth > kMaxNesting) return false;
    int32_t pos = end;
    int32_t field = block.lastIdent;
    for (int guard = 0; field != 0; ++guard) {
      if (guard >= kIdentCapacity || !ValidIdent(field)) return false;
      const IdentEntry& f = s_.idents[static_cast<size_t>(field)];
      int32_t size = f.imageSize;
      if (size >= 0 && f.type == kTypeString) size = std::min(size, kRecordImageCapacity) + 1;
      if (size < 0) size = TypeSize(f.type, f.reference);
      if (size < 0 || size > pos - start) return false;
      pos -= size;
      const int64_t cell = firstCell + f.address;
      if (!Names(cell)) return false;
      if (!Value(f.type, f.reference, cell, pos, size, depth)) return false;
      field = f.link;
    }
    return true;
  }

  bool Value(uint8_t type, int32_t ref, int64_t cell, int32_t pos, int32_t size, int depth) {
    if (type == kTypeRecord) {
      const BlockEntry* b = Block(ref);
      return b && Record(*b, cell, pos, pos + size, depth + 1);
    }
    if (type == kTypeArray) {
      const ArrayEntry* a = Array(ref);
      if (!a || a->high < a->low || a->elementImageSize < 0 || a->elementSize < 0) return false;
      int32_t count = a->high - a->low + 1;
      if (int64_t{count} * a->elementImageSize > size) return false;
      if (depth + 1 > kMaxNesting) return false;
      if (a->elementType != kTypeRecord && a->elementType != kTypeArray) {
        // Scalars or strings: one run, its cells from the first element's
        // to the last one's.
        if (!Names(cell + int64_t{count - 1} * a->elementSize) || !Names(cell)) return false;
        if (a->elementImageSize > 0 || a->elementType == kTypeString)
          out_.leaves.push_back({a->elementType, static_cast<int32_t>(cell), pos,
                                 a->elementImageSize, count, a->elementSize,
                                 a->elementImageSize});
        return true;
      }
      // Highest index first, each element at its own position.
      for (int32_t i = count - 1; i >= 0; --i) {
        const int64_t c = cell + int64_t{i} * a->elementSize;
        if (!Names(c)) return false;
        if (!Value(a->elementType, a->elementRef, c, pos + i * a->elementImageSize,
                   a->elementImageSize, depth + 1))
          return false;
      }
      return true;
    }
    if (size > 0 || type == kTypeString)
      out_.leaves.push_back({type, static_cast<int32_t>(cell), pos, size});
    return true;
  }

  const InterpreterState& s_;
  RecordLayout& out_;
};

}  // namespace

// A loaded module's record layouts, by record type (block number): made on
// first use, since a module's tables do not change once it is loaded.
struct RecordLayouts {
  std::vector<std::unique_ptr<RecordLayout>> byBlock;
};

namespace {

// The layout of ident's record type placed at its variable (flag as the
// built-ins give it), or at firstCell when that is not negative; nullptr
// when it cannot be converted there.
const RecordLayout* LayoutAt(InterpreterState& state, int32_t ident, int32_t flag,
                             int32_t firstCell, RecordLayout& scratch) {
  if (!state.idents || ident < 0 || ident >= kIdentCapacity || ident > state.identCount)
    return nullptr;
  const int32_t block = state.idents[static_cast<size_t>(ident)].reference;
  const RecordLayout* layout = &scratch;
  if (state.tablesLoaded && block >= 1 && block <= state.blockCount && block <= kBlockCapacity) {
    if (!state.recordLayouts) state.recordLayouts = std::make_shared<RecordLayouts>();
    auto& byBlock = state.recordLayouts->byBlock;
    if (byBlock.size() <= static_cast<size_t>(block)) byBlock.resize(static_cast<size_t>(block) + 1);
    auto& known = byBlock[static_cast<size_t>(block)];
    if (!known) {
      known = std::make_unique<RecordLayout>();
      Layout(state, *known).Collect(block);
    }
    layout = known.get();
  } else {
    Layout(state, scratch).Collect(block);
  }
  const int32_t first = firstCell >= 0 ? firstCell : VariableFirstCell(state, ident, flag);
  return layout->FitsAt(first) ? layout : nullptr;
}

// A scalar cell linked into a string or map list keeps its link bytes.
bool Linked(const StackCell& c) { return c.tag == kTagString || c.tag == kTagWindow; }

// b holds leaf.size bytes, at least one.
// Every element of a run of scalars; the conversion is chosen once per run.
template <typename Put>
void ImportEach(StackCell* cells, const Leaf& leaf, const uint8_t* bytes, Put put) {
  for (int32_t k = leaf.count - 1; k >= 0; --k) {
    StackCell& c = cells[k * leaf.cellStride];
    if (Linked(c)) continue;
    std::memset(c.value, 0, sizeof c.value);
    put(c, bytes + k * leaf.posStride);
  }
}

void ImportScalars(StackCell* cells, const Leaf& leaf, const uint8_t* bytes) {
  // The one-byte value and anything without a form of its own read as an
  // integer.
  auto byteInt = [](StackCell& c, const uint8_t* b) {
    c.SetInt(b[0]);
    c.tag = kTypeInteger;
  };
  switch (leaf.type) {
    case kTypeInteger:
      if (leaf.size == 2)
        ImportEach(cells, leaf, bytes, [](StackCell& c, const uint8_t* b) {
          c.SetInt(static_cast<int16_t>(b[0] | b[1] << 8));
          c.tag = kTypeInteger;
        });
      else if (leaf.size == 3)
        ImportEach(cells, leaf, bytes, [](StackCell& c, const uint8_t* b) {
          c.SetInt(static_cast<int32_t>(b[0] | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16));
          c.tag = kTypeInteger;
        });
      else if (leaf.size >= 4)
        ImportEach(cells, leaf, bytes, [](StackCell& c, const uint8_t* b) {
          c.SetInt(static_cast<int32_t>(b[0] | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 |
                                        uint32_t{b[3]} << 24));
          c.tag = kTypeInteger;
        });
      else
        ImportEach(cells, leaf, bytes, byteInt);
      break;
    case kTypeReal: {
      const int n = std::min(kReal48Size, leaf.size);
      ImportEach(cells, leaf, bytes, [n](StackCell& c, const uint8_t* b) {
        std::memcpy(c.value, b, static_cast<size_t>(n));  // the rest stays zero
        c.tag = kTypeReal;
      });
      break;
    }
    case kTypeBoolean:
      ImportEach(cells, leaf, bytes, [](StackCell& c, const uint8_t* b) {
        c.SetBool(b[0] != 0);
        c.tag = kTypeBoolean;
      });
      break;
    case kTypeChar:
      ImportEach(cells, leaf, bytes, [](StackCell& c, const uint8_t* b) {
        c.SetByte(b[0]);
        c.tag = kTypeChar;
      });
      break;
    default: ImportEach(cells, leaf, bytes, byteInt); break;
  }
}

void ExportScalar(const StackCell& c, const Leaf& leaf, std::span<uint8_t> bytes) {
  auto put = [&](int32_t i, uint8_t v) {
    if (i < leaf.size) bytes[static_cast<size_t>(i)] = v;
  };
  switch (leaf.type) {
    case kTypeInteger: {
      auto v = static_cast<uint32_t>(c.Int());
      // Bytes past the fourth repeat the sign, so -2 in six bytes is fe ff ff ff ff ff. A short
      // field keeps the low bytes: 70000 in two bytes becomes 4464.
      uint8_t sign = c.Int() < 0 ? 0xff : 0;
      for (int32_t i = 0; i < leaf.size; ++i)
        put(i, i < 4 ? static_cast<uint8_t>(v >> (8 * i)) : sign);
      break;
    }
    case kTypeReal: {
      Real48 r = c.Real();
      for (int i = 0; i < kReal48Size; ++i) put(i, r[static_cast<size_t>(i)]);
      break;
    }
    case kTypeBoolean: put(0, c.Bool() ? 1 : 0); break;
    default: put(0, c.Byte()); break;
  }
}

}  // namespace

int32_t RecordImageSize(const InterpreterState& state, int32_t ident) {
  if (!state.idents || !state.blocks || ident < 0 || ident >= kIdentCapacity ||
      ident > state.identCount)
    return -1;
  int32_t ref = state.idents[static_cast<size_t>(ident)].reference;
  if (ref < 1 || ref > state.blockCount || ref > kBlockCapacity) return -1;
  return state.blocks[static_cast<size_t>(ref)].imageSize;
}

// With flag 1 the level picks a frame base from the display: level 2, display[2] = 500 and address
// 7 give cell 507. With any other flag the level number itself is the base, giving 9.
int32_t VariableFirstCell(const InterpreterState& state, int32_t ident, int32_t flag) {
  if (!state.idents || ident < 0 || ident >= kIdentCapacity || ident > state.identCount) return -1;
  const IdentEntry& var = state.idents[static_cast<size_t>(ident)];
  int64_t base = var.level;
  if (flag == 1) {
    if (var.level >= kDisplayCapacity) return -1;
    base = state.display[var.level];
  }
  int64_t first = base + var.address;
  return first < 0 || first > kStackTop ? -1 : static_cast<int32_t>(first);
}

namespace {

// A string element of leaf: cell at, image bytes from pos.
bool ImportString(InterpreterState& state, std::span<const uint8_t> image, const Leaf& leaf,
                  int32_t at, int32_t pos) {
  auto bytes = image.subspan(static_cast<size_t>(pos), static_cast<size_t>(leaf.size));
  StackCell& c = state.stack[static_cast<size_t>(at)];
  int32_t n = std::min({leaf.size - 1, kMaxStringField, bytes.empty() ? 0 : int32_t{bytes[0]}});
  if (n <= 0) {
    ReleaseSlot(state, c.Int());
    c.SetInt(0);
    return true;
  }
  std::string_view text(reinterpret_cast<const char*>(bytes.data()) + 1, static_cast<size_t>(n));
  bool hadSlot = c.Int() != 0;
  if (!PutStringValue(state, c, text, true)) {
    Stop(state, kStatusString);
    return false;
  }
  if (!hadSlot) RegisterStringCell(state, at);
  return true;
}

bool Import(InterpreterState& state, std::span<const uint8_t> image, int32_t ident, int32_t flag,
            int32_t firstCell) {
  RecordLayout scratch;
  const RecordLayout* layout = LayoutAt(state, ident, flag, firstCell, scratch);
  if (!layout || image.size() < static_cast<size_t>(layout->size)) return false;
  const int32_t first = firstCell >= 0 ? firstCell : VariableFirstCell(state, ident, flag);
  for (const Leaf& leaf : layout->leaves) {
    if (leaf.type == kTypeString) {
      for (int32_t k = leaf.count - 1; k >= 0; --k)
        if (!ImportString(state, image, leaf, first + leaf.cell + k * leaf.cellStride,
                          leaf.pos + k * leaf.posStride))
          return false;
      continue;
    }
    // Scalars take at least one byte each; the layout keeps them inside
    // the image and on the stack.
    ImportScalars(state.stack.data() + first + leaf.cell, leaf, image.data() + leaf.pos);
  }
  return true;
}

bool Export(InterpreterState& state, std::span<uint8_t> image, int32_t ident, int32_t flag,
            int32_t firstCell) {
  RecordLayout scratch;
  const RecordLayout* layout = LayoutAt(state, ident, flag, firstCell, scratch);
  if (!layout || image.size() < static_cast<size_t>(layout->size)) return false;
  const int32_t first = firstCell >= 0 ? firstCell : VariableFirstCell(state, ident, flag);
  for (const Leaf& leaf : layout->leaves)
    for (int32_t k = leaf.count - 1; k >= 0; --k) {
      auto bytes = image.subspan(static_cast<size_t>(leaf.pos + k * leaf.posStride),
                                 static_cast<size_t>(leaf.size));
      std::fill(bytes.begin(), bytes.end(), uint8_t{0});
      const StackCell& c =
          state.stack[static_cast<size_t>(first + leaf.cell + k * leaf.cellStride)];
      if (leaf.type != kTypeString) {
        ExportScalar(c, leaf, bytes);
        continue;
      }
      if (bytes.empty()) continue;
      std::string_view text = SlotText(state, c.Int());
      size_t n = std::min({text.size(), bytes.size() - 1, static_cast<size_t>(kMaxStringField)});
      bytes[0] = static_cast<uint8_t>(n);
      if (n > 0) std::memcpy(bytes.data() + 1, text.data(), n);
    }
  return true;
}

}  // namespace

bool ImportRecordImage(InterpreterState& state, std::span<const uint8_t> image, int32_t ident,
                       int32_t flag) {
  return Import(state, image, ident, flag, -1);
}
bool ExportRecordImage(InterpreterState& state, std::span<uint8_t> image, int32_t ident,
                       int32_t flag) {
  return Export(state, image, ident, flag, -1);
}
bool ImportRecordImageAt(InterpreterState& state, std::span<const uint8_t> image, int32_t ident,
                         int32_t firstCell) {
  // A negative cell must be refused here, because Collect would take it as a request to look up
  // the variable. The flag of 1 goes unused once a cell is given.
  return firstCell >= 0 && Import(state, image, ident, 1, firstCell);
}
bool ExportRecordImageAt(InterpreterState& state, std::span<uint8_t> image, int32_t ident,
                         int32_t firstCell) {
  return firstCell >= 0 && Export(state, image, ident, 1, firstCell);
}

}  // namespace kiv
