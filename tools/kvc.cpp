// kvc: the Kivscript compiler.
//
//   kvc file.kvs [-o file.kvm] [-I dir]... [--check] [--list]
//   kvc --builtins [PATTERN]
//
// Diagnostics go to standard error as "file:line:column: message". Exit
// status 0 when the source compiled, 1 when it has errors, 2 for a usage
// error or a file that cannot be read or written. Beside the module goes
// its line map (file.kvl), which kivweb reads to name the source line of a
// run-time error.
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "compiler/kvc.h"
#include "engine/builtins.h"
#include "engine/linemap.h"

namespace {

int Usage() {
  std::fputs(
      "usage: kvc file.kvs [-o file.kvm] [-I dir]... [--check] [--list]\n"
      "       kvc --builtins [PATTERN]\n"
      "  -o file   write the module to file (default: the source name with .kvm)\n"
      "            and its line map beside it (.kvl)\n"
      "  -I dir    search dir for {$I name} include files\n"
      "  --check   check the source only, write nothing\n"
      "  --list    print the generated code under the source lines it came from\n"
      "  --builtins [PATTERN]\n"
      "            print the signatures of the built-ins whose names contain\n"
      "            PATTERN (* and ? match any text and any character)\n",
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

bool WriteBytes(const std::string& path, const char* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data, static_cast<std::streamsize>(size));
  out.close();
  return static_cast<bool>(out);
}

// Prints the built-ins matching pattern, in table order; 1 when none does.
int PrintBuiltins(std::string_view pattern) {
  int shown = 0;
  for (const kiv::BuiltinRow& row : kiv::kBuiltinTable) {
    if (row.family == kiv::BuiltinFamily::Placeholder) continue;
    if (!kiv::kvc::NameMatches(row.name, pattern)) continue;
    std::printf("%s\n", kiv::kvc::BuiltinSignature(row).c_str());
    ++shown;
  }
  return shown > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string input, output;
  bool check = false;
  kiv::kvc::Options options;
  if (argc >= 2 && std::string_view(argv[1]) == "--builtins") {
    if (argc > 3) return Usage();
    return PrintBuiltins(argc == 3 ? argv[2] : "");
  }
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
      options.listSource = true;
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
  if (!WriteBytes(output, reinterpret_cast<const char*>(r.module.data()), r.module.size())) {
    std::fprintf(stderr, "kvc: cannot write %s\n", output.c_str());
    return 2;
  }
  const std::string mapName = kiv::LineMapFileName(output);
  const std::string map = kiv::FormatLineMap(r.lineMap);
  if (!WriteBytes(mapName, map.data(), map.size())) {
    std::fprintf(stderr, "kvc: cannot write %s\n", mapName.c_str());
    return 2;
  }
  return 0;
}
