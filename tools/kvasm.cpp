// kvasm: assembles the text form of a module (docs/kvm-text.md) into a .kvm
// module file.
//
//   kvasm [-o out.kvm] [in.kvmtext]
//
// Without an input file the text is read from standard input. Without -o
// the module goes next to the input with the extension ".kvm", or to
// standard output when the text came from standard input ("-o -" also
// means standard output). Diagnostics are "file:line: message" on standard
// error; any of them gives exit status 1 and no output file.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "compiler/modtext.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: kvasm [-o out.kvm] [in.kvmtext]\n");
  return 2;
}

std::string ReplaceExtension(const std::string& path) {
  size_t slash = path.find_last_of('/');
  size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash) ||
      dot == (slash == std::string::npos ? 0 : slash + 1))
    return path + ".kvm";
  return path.substr(0, dot) + ".kvm";
}

}  // namespace

int main(int argc, char** argv) {
  std::string input, output;
  bool haveInput = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-o") {
      if (++i >= argc) return Usage();
      output = argv[i];
    } else if (arg == "-h" || arg == "--help") {
      Usage();
      return 0;
    } else if (arg.size() > 1 && arg[0] == '-') {
      return Usage();
    } else if (haveInput) {
      return Usage();
    } else {
      input = arg;
      haveInput = arg != "-";
    }
  }

  std::string text;
  std::string name = haveInput ? input : "<stdin>";
  if (haveInput) {
    std::ifstream in(input, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "kvasm: cannot open %s\n", input.c_str());
      return 1;
    }
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } else {
    std::ostringstream all;
    all << std::cin.rdbuf();
    text = all.str();
  }

  std::vector<std::string> diagnostics;
  std::vector<std::byte> bytes;
  bool ok = kiv::AssembleModuleBytes(text, name, bytes, diagnostics);
  for (const std::string& d : diagnostics) std::fprintf(stderr, "%s\n", d.c_str());
  if (!ok) return 1;

  if (output.empty()) output = haveInput ? ReplaceExtension(input) : "-";
  if (output == "-") {
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "kvasm: cannot write %s\n", output.c_str());
    std::remove(output.c_str());
    return 1;
  }
  return 0;
}
