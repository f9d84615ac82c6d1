// Every script in tests/compiler/kvc is compiled with kvc (module and line
// map) and run through the real kivweb in console mode; its output must be
// exactly the lines of its "// expect: " comments.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "compiler/kvc.h"
#include "testutil.h"

namespace {

namespace fs = std::filesystem;

const std::string kScriptDir = KIVWEB_SOURCE_DIR "/tests/compiler/kvc";
const std::string kIncludeDir = KIVWEB_SOURCE_DIR "/site/include";

struct RunOutput {
  bool compiled = false;
  std::vector<std::string> diagnostics;
  std::vector<std::string> lines;  // kivweb's output without its banner
};

// kivweb's console output without what it writes before the script runs:
// start-up warnings, then the banner (two title lines and two blank lines).
std::vector<std::string> WithoutBanner(const std::string& out) {
  std::vector<std::string> lines = kivtest::SplitLines(out);
  for (size_t i = 0; i + 1 < lines.size(); ++i)
    if (lines[i].rfind("KIVWEB;", 0) == 0) {
      lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(std::min(i + 4, lines.size())));
      break;
    }
  return lines;
}

// Compiles source as name.kvs and runs name through kivweb in a fresh
// directory.
RunOutput CompileAndRun(const std::string& name, const std::string& source) {
  RunOutput r;
  kiv::kvc::Options options;
  options.includeDirs.push_back(kIncludeDir);
  kiv::kvc::Result c = kiv::kvc::Compile(source, name + ".kvs", options);
  r.compiled = c.ok;
  r.diagnostics = c.diagnostics;
  if (!c.ok) return r;
  kivtest::TempDir dir;
  kivtest::WriteFile(dir / (name + ".kvm"),
                     std::string(reinterpret_cast<const char*>(c.module.data()), c.module.size()));
  kivtest::WriteFile(dir / (name + ".kvl"), kiv::FormatLineMap(c.lineMap));
  kivtest::ChildResult run = kivtest::RunProgram({KIVWEB_BIN_DIR "/kivweb", name}, {}, "", dir.path());
  r.lines = WithoutBanner(run.out);
  return r;
}

std::vector<std::string> ScriptNames() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(kScriptDir, ec))
    if (e.path().extension() == ".kvs") names.push_back(e.path().stem().string());
  std::sort(names.begin(), names.end());
  return names;
}

class KvcScript : public testing::TestWithParam<std::string> {};

TEST_P(KvcScript, OutputMatchesExpectations) {
  const std::string name = GetParam();
  const std::string source = kivtest::ReadFile(kScriptDir + "/" + name + ".kvs");
  std::vector<std::string> expected;
  for (const std::string& line : kivtest::SplitLines(source)) {
    if (line.rfind("// expect:", 0) == 0)
      expected.push_back(line.size() > 11 ? line.substr(11) : std::string());
  }
  ASSERT_FALSE(expected.empty()) << name << " has no expectations";
  RunOutput r = CompileAndRun(name, source);
  ASSERT_TRUE(r.compiled) << testing::PrintToString(r.diagnostics);
  EXPECT_EQ(r.lines, expected);
}

INSTANTIATE_TEST_SUITE_P(Scripts, KvcScript, testing::ValuesIn(ScriptNames()),
                         [](const testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
