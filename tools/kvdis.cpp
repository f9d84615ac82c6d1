// kvdis: writes the text form (docs/kvm-text.md) of a .kvm module file to
// standard output; kvasm turns it back into the same bytes.
//
//   kvdis [m.kvm]
//
// Without a file the module is read from standard input. A file that is not
// a well-formed module is rejected with a message naming the byte offset and
// exit status 1.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "compiler/modtext.h"

int main(int argc, char** argv) {
  if (argc > 2 || (argc == 2 && std::string(argv[1]).size() > 1 && argv[1][0] == '-')) {
    std::fprintf(stderr, "usage: kvdis [m.kvm]\n");
    return 2;
  }
  std::string name = argc == 2 ? argv[1] : "-";
  std::string raw;
  if (name != "-") {
    std::ifstream in(name, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "kvdis: cannot open %s\n", name.c_str());
      return 1;
    }
    raw.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } else {
    std::ostringstream all;
    all << std::cin.rdbuf();
    raw = all.str();
    name = "<stdin>";
  }
  std::vector<std::byte> bytes(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) bytes[i] = static_cast<std::byte>(raw[i]);

  kiv::ModuleImage image;
  std::string error;
  if (!kiv::ParseModuleImage(bytes, image, error)) {
    std::fprintf(stderr, "kvdis: %s: %s\n", name.c_str(), error.c_str());
    return 1;
  }
  std::string text = kiv::DisassembleModule(image, name);
  std::fwrite(text.data(), 1, text.size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
