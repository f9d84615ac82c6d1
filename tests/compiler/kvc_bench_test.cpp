// The benchmark programs in Kivscript (bench/scripts/*.kvs) compile with
// kvc and write what bench/vm-vs-lua expects of them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler/kvc.h"
#include "testutil.h"

namespace {

TEST(KvcBench, ScriptsCompileAndTheQuickOnesRun) {
  // All compile; fib and format are quick enough to run here too (sum and
  // append take seconds under the sanitizers).
  const char* scripts[] = {"empty", "fib", "format", "sum", "append"};
  std::string line;
  for (int i = 1; i <= 100; ++i) {
    if (i > 1) line.push_back(',');
    line.append(std::to_string(i));
  }
  kivtest::TempDir dir;
  for (const char* name : scripts) {
    std::string path = std::string(KIVWEB_SOURCE_DIR "/bench/scripts/") + name + ".kvs";
    kiv::kvc::Result r = kiv::kvc::Compile(kivtest::ReadFile(path), path);
    ASSERT_TRUE(r.ok) << name << testing::PrintToString(r.diagnostics);
    kivtest::WriteFile(dir / (std::string(name) + ".kvm"),
                       std::string(reinterpret_cast<const char*>(r.module.data()), r.module.size()));
  }
  for (const auto& [name, last] : {std::pair<std::string, std::string>{"fib", "196418"},
                                   {"format", line}}) {
    kivtest::ChildResult run = kivtest::RunProgram({KIVWEB_BIN_DIR "/kivweb", name}, {}, "", dir.path());
    std::vector<std::string> lines = kivtest::SplitLines(run.out);
    ASSERT_FALSE(lines.empty()) << name;
    EXPECT_EQ(lines.back(), last) << name;
  }
}

}  // namespace
