// Record arguments of built-ins as host images in the layout of the board's
// records: a script record of another size gets the image cut to its size,
// or zeros past the image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kiv {

class BuiltinCall;

// Record argument k as a host image of out's size: the variable's image,
// cut to out or with zeros past it. False, with out untouched, when the
// argument names no record variable or its image cannot be made -- a write
// built-in then writes nothing rather than a stale buffer.
bool ExportArg(BuiltinCall& c, int k, std::span<std::byte> out);

// A host image into record argument k. The buffer is cleared first, so a
// script record larger than the image never sees bytes of an earlier call.
bool ImportArg(BuiltinCall& c, int k, std::span<const std::byte> image);

// The four flag sets (A to D) at the start of record argument k; 0 when it
// cannot be read.
uint32_t FlagsArg(BuiltinCall& c, int k);

}  // namespace kiv
