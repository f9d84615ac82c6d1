// What the standard functions share with the host and with tests: the text
// to number rules, the random generator, and the record conversion used by
// the record reads and writes of the script file API.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "engine/state.h"

namespace kiv {

// Largest record image the file API moves (its buffer holds 10244 bytes).
constexpr int32_t kRecordImageLimit = 10240;
// At most this many leading characters of a text are read as a number.
constexpr size_t kNumberTextLimit = 80;

// The integer value of text: leading blanks, an optional sign, then decimal
// digits or "$" and hexadecimal digits make up the rest. 0 for anything
// else, a decimal magnitude above 2147483647 or more than 8 significant
// hexadecimal digits.
int32_t ScriptTextToInteger(std::string_view text);
// The real value of text: leading blanks, an optional sign, digits, an
// optional "." with digits, an optional exponent ("E" or "e", optional
// sign, digits). False (value 0) for anything else or a value outside the
// 48-bit range.
bool ScriptTextToReal(std::string_view text, long double& value);

// The generator of the random functions (process-wide). Runs start from a
// fixed seed until a script randomizes; tests seed it to repeat a sequence.
void SeedScriptRandom(uint64_t seed);
// 0 to range - 1; range must be at least 1.
int32_t ScriptRandomInt(int32_t range);
// A multiple of 2^-39 in [0, 1): exact in the 48-bit real format, so a
// stored result never rounds up to 1.
long double ScriptRandomReal();

// Converts between the record variable whose first cell is address (type
// identifier ident, addressing flag as the record conversion of the
// built-ins takes it) and its host image; image.size() is the record's image
// size. False when the conversion fails.
using RecordImportFn = bool (*)(InterpreterState& state, std::span<const uint8_t> image,
                                int32_t ident, bool addressing, int32_t address);
using RecordExportFn = bool (*)(InterpreterState& state, std::span<uint8_t> image, int32_t ident,
                                bool addressing, int32_t address);
// Installs the conversion; nullptr restores the raw move (below).
void SetRecordImageConverters(RecordImportFn importFn, RecordExportFn exportFn);

// The raw move: the image fills the value bytes of consecutive cells from
// address, 8 bytes per cell (the last one zero-padded). Cells linked into a
// frame's string or map list keep their value, so a raw record never
// disturbs the string bookkeeping. False when a cell is outside the stack.
bool RawRecordImport(InterpreterState& state, std::span<const uint8_t> image, int32_t ident,
                     bool addressing, int32_t address);
bool RawRecordExport(InterpreterState& state, std::span<uint8_t> image, int32_t ident,
                     bool addressing, int32_t address);

}  // namespace kiv
