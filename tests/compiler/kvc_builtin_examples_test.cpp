// The examples of the built-in reference (engine/builtins.txt) are real
// Kivscript: each compiles as the body of a page with the board's records
// and a few ordinary variables declared.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler/kvc.h"
#include "testutil.h"

namespace {

// One example: the name of the built-in it belongs to, used in failure messages and as the file
// name, and its code without the indentation.
struct Example {
  std::string entry;
  std::string code;
};

// Reads the reference by indentation. A line starting in column one names an entry up to its
// bracket, "  example:" opens an example, and lines indented by four or more belong to it with
// four spaces removed. Any other non-empty line closes it; a blank line is skipped and does not.
std::vector<Example> Examples() {
  std::vector<Example> out;
  std::string entry;
  bool inExample = false;
  for (const std::string& line : kivtest::SplitLines(kivtest::ReadFile(KIVWEB_SOURCE_DIR "/engine/builtins.txt"))) {
    if (!line.empty() && line[0] != ' ' && line[0] != '#') {
      entry = line.substr(0, line.find('('));
      inExample = false;
    } else if (line.rfind("  example:", 0) == 0) {
      out.push_back(Example{entry, {}});
      inExample = true;
    } else if (inExample && line.rfind("    ", 0) == 0) {
      out.back().code += line.substr(4) + "\n";
    } else if (!line.empty()) {
      inExample = false;
    }
  }
  return out;
}

TEST(BuiltinReference, EveryExampleCompiles) {
  const std::vector<Example> examples = Examples();
  // Guards against a changed layout of the reference, which would yield few or no examples and let
  // the loop pass unnoticed.
  ASSERT_GT(examples.size(), 40u);
  kiv::kvc::Options options;
  options.includeDirs.push_back(KIVWEB_SOURCE_DIR "/site/include");
  for (const Example& e : examples) {
    const std::string source =
        "program example;\n{$I board}\n"
        "var name, text, line, reason, path, phone, second: string;\n"
        "  n, nr, node, why, msgnum, zone, net, point, kb, age, lastvisit, code, h: integer;\n"
        "  online: tUserOn;\n"
        "  user: tUserRecord; ext: tUserExt; area: tMsgArea; farea: tFileArea; hdr: tFilesHdr;\n"
        "procedure showpreview; begin end;\nprocedure savemessage; begin end;\n"
        "begin\n" + e.code + "end.\n";
    kiv::kvc::Result r = kiv::kvc::Compile(source, e.entry + ".kvs", options);
    EXPECT_TRUE(r.ok) << e.entry << "\n" << e.code << testing::PrintToString(r.diagnostics);
  }
}

}  // namespace
