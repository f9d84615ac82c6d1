// Record images: the packed byte form in which record variables of a script
// pass to and from host routines, in the layout of the board's file records.
//
//   field type        bytes               encoding
//   integer           declared 1, 2, 4    1 unsigned, 2 and 4 signed LE;
//                     (2 when undeclared)  3 bytes: low 24 bits, unsigned
//   char, boolean,    1                   the code; 0 or 1
//   one-byte value
//   real              6                   48-bit real (engine/real48.h)
//   string [N]        N + 1               length byte, N positions; cut to N
//                     (256 undeclared)    on export, positions after the
//                                         text zero-filled
//   array             count * element     elements in index order
//   record            its image size      fields in declaration order
//
// A field's image size is the declared size of its IdentEntry (offset 42)
// when that is 0 or more (a string's declared length N), otherwise it
// follows from the type as above. Fields are placed by walking the record
// from its last field to its first, each taking its size off the end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/state.h"

namespace kiv {

// The buffer of the first record argument of a call, and of each further one.
constexpr int32_t kRecordImageCapacity = 10240;
constexpr int32_t kSecondRecordImageCapacity = 1024;

// The image size of the record type of identifier ident (its BlockEntry's
// image size), -1 when ident names no record layout.
int32_t RecordImageSize(const InterpreterState& state, int32_t ident);

// The stack index of the first cell of record or array variable ident:
// addressing flag 1 adds the variable's offset to the display entry of its
// level, flag 0 to the level number. -1 when that is not a stack cell.
int32_t VariableFirstCell(const InterpreterState& state, int32_t ident, int32_t flag);

// Host image to script variable. False, with nothing changed, when the
// image size exceeds 10240 bytes or image is shorter than it, or when the
// layout is inconsistent (fields outside the image, cells outside the
// stack). A string slot that cannot be had stops the machine with status 7.
bool ImportRecordImage(InterpreterState& state, std::span<const uint8_t> image, int32_t ident,
                       int32_t flag);
// Script variable to host image; refused in the same cases. Only the first
// image-size bytes of image are written.
bool ExportRecordImage(InterpreterState& state, std::span<uint8_t> image, int32_t ident,
                       int32_t flag);

// The same for a variable given by the stack index of its first cell, with
// the layout of ident's record type (records of the script file handles).
bool ImportRecordImageAt(InterpreterState& state, std::span<const uint8_t> image, int32_t ident,
                         int32_t firstCell);
bool ExportRecordImageAt(InterpreterState& state, std::span<uint8_t> image, int32_t ident,
                         int32_t firstCell);

}  // namespace kiv
