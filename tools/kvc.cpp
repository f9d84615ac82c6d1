// kvc: the Kivscript compiler.
//
//   kvc file.kvs [-o file.kvm] [-I dir]... [--check] [--list]
//
// Diagnostics go to standard error as "file:line:column: message". Exit
// status 0 when the source compiled, 1 when it has errors, 2 for a usage
// error or a file that cannot be read or written.
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "compiler/kvc.h"

namespace {

int Usage() {
  std::fputs(
      "usage: kvc file.kvs [-o file.kvm] [-I dir]... [--check] [--list]\n"
      "  -o file   write the module to file (default: the source name with .kvm)\n"
      "  -I dir    search dir for {$I name} include files\n"
      "  --check   check the source only, write nothing\n"
      "  --list    print the generated code\n",
      stderr);
  return 2;
}

std::string ModuleName(const std::string& source) {
  size_t slash = source.find_last_of('/');
  size_t dot = source.find_last_of('.');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
    return source.substr(0, dot) + ".kvm";
  return source + ".kvm";
}

}  // namespace

int main(int argc, char** argv) {
  std::string input, output;
  bool check = false;
  kiv::kvc::Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "-o" && i + 1 < argc) {
      output = argv[++i];
    } else if (a == "-I" && i + 1 < argc) {
      options.includeDirs.emplace_back(argv[++i]);
    } else if (a.size() > 2 && a.substr(0, 2) == "-I") {
      options.includeDirs.emplace_back(a.substr(2));
    } else if (a == "--check") {
      check = true;
    } else if (a == "--list") {
      options.listing = true;
    } else if (a == "-h" || a == "--help") {
      Usage();
      return 0;
    } else if (!a.empty() && a[0] == '-') {
      return Usage();
    } else if (input.empty()) {
      input = a;
    } else {
      return Usage();
    }
  }
  if (input.empty()) return Usage();
  std::string text;
  if (!kiv::kvc::ReadTextFile(input, text)) {
    std::fprintf(stderr, "kvc: cannot read %s\n", input.c_str());
    return 2;
  }
  kiv::kvc::Result r = kiv::kvc::Compile(text, input, options);
  for (const std::string& d : r.diagnostics) std::fprintf(stderr, "%s\n", d.c_str());
  if (options.listing) std::fputs(r.listing.c_str(), stdout);
  if (!r.ok) return 1;
  if (check) return 0;
  if (output.empty()) output = ModuleName(input);
  std::ofstream out(output, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(r.module.data()), static_cast<std::streamsize>(r.module.size()));
  out.close();
  if (!out) {
    std::fprintf(stderr, "kvc: cannot write %s\n", output.c_str());
    return 2;
  }
  return 0;
}
