// builtindoc keeps the built-in reference in step with the table: it
// refuses descriptions that miss a named row, name one the table lacks,
// or give a row the wrong number of parameters.
#include <gtest/gtest.h>

#include <string>

#include "testutil.h"

namespace {

const std::string kBuiltindoc = KIVWEB_BIN_DIR "/builtindoc";
const std::string kDescriptions = KIVWEB_SOURCE_DIR "/engine/builtins.txt";

// Cuts one entry, from its heading up to the blank line after it. The heading must fill a whole
// line that is not the first. With heading "A", "\nA\n  x\n\nB\n" becomes "\n\nB\n".
std::string Without(std::string text, const std::string& heading) {
  size_t at = text.find("\n" + heading + "\n");
  EXPECT_NE(at, std::string::npos) << heading;
  size_t end = text.find("\n\n", at + 1);
  return text.erase(at + 1, end - at);
}

TEST(Builtindoc, WritesTheReferenceThatIsCheckedIn) {
  kivtest::TempDir dir;
  // The relative name out.md lands in the temporary directory because the program is started
  // there.
  kivtest::ChildResult r = kivtest::RunProgram({kBuiltindoc, kDescriptions, "out.md"}, {}, "", dir.path());
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(kivtest::ReadFile(dir / "out.md"), kivtest::ReadFile(KIVWEB_SOURCE_DIR "/docs/builtins.md"));
  EXPECT_EQ(kivtest::RunProgram({kBuiltindoc, "--check", kDescriptions, "out.md"}, {}, "", dir.path()).exitStatus, 0);
  // The same check that just passed must now fail, which shows that it compares the contents.
  kivtest::WriteFile(dir / "out.md", "stale\n");
  r = kivtest::RunProgram({kBuiltindoc, "--check", kDescriptions, "out.md"}, {}, "", dir.path());
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_NE(r.err.find("out.md is not up to date"), std::string::npos) << r.err;
}

TEST(Builtindoc, RefusesDescriptionsThatDisagreeWithTheTable) {
  kivtest::TempDir dir;
  // The real fval entry goes first, so the two-parameter one added below is tested for its
  // parameter count and not as a duplicate. The trim entry stays, which makes the added one its
  // second description.
  std::string text = Without(kivtest::ReadFile(kDescriptions), "fval(s)");
  text += "\nnosuchbuiltin(a)\n  Nothing.\n\nfval(s, t)\n  Two parameters.\n\ntrim(s)\n  Again.\n";
  kivtest::WriteFile(dir / "d.txt", text);
  kivtest::ChildResult r = kivtest::RunProgram({kBuiltindoc, "d.txt", "out.md"}, {}, "", dir.path());
  EXPECT_EQ(r.exitStatus, 1);
  // One run must report all four problems, so stopping at the first would fail here.
  for (const char* message :
       {"'nosuchbuiltin' is no built-in of the table", "'fval' takes 1 parameters, the heading names 2",
        "'trim' is described twice", "'fval' belongs to the family Strings, not NoEffect"})
    EXPECT_NE(r.err.find(message), std::string::npos) << message << "\n" << r.err;
  EXPECT_FALSE(kivtest::PathExists(dir / "out.md"));

  // Only one description is missing now, and check mode has to notice it as well.
  kivtest::WriteFile(dir / "d.txt", Without(kivtest::ReadFile(kDescriptions), "web_getuip"));
  r = kivtest::RunProgram({kBuiltindoc, "--check", "d.txt", KIVWEB_SOURCE_DIR "/docs/builtins.md"}, {}, "",
                          dir.path());
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_NE(r.err.find("built-in 'web_getuip' has no description"), std::string::npos) << r.err;
}

}  // namespace
