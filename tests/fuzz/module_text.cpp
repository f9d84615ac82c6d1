// Arbitrary bytes as a module for the disassembler, and as text for the
// assembler. A module the reader accepts must survive the text round trip
// byte for byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "compiler/modtext.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data), size);
  kiv::ModuleImage image;
  std::string error;
  if (kiv::ParseModuleImage(bytes, image, error)) {
    std::string text = kiv::DisassembleModule(image);
    kiv::ModuleImage again;
    std::vector<std::string> diagnostics;
    if (!kiv::AssembleModule(text, "fuzz", again, diagnostics)) std::abort();
    if (kiv::EncodeModuleImage(again) != std::vector<std::byte>(bytes.begin(), bytes.end()))
      std::abort();
  }
  kiv::ModuleImage fromText;
  std::vector<std::string> diagnostics;
  kiv::AssembleModule(std::string_view(reinterpret_cast<const char*>(data), size), "fuzz",
                      fromText, diagnostics);
  return 0;
}
