// The examples of the documentation are real pages: every Kivscript block
// of docs/*.md is compiled as it stands there (the built-in reference's
// statement examples inside a page that declares their variables) and run
// by kivweb under CGI on a board made by kvboard, signed in as the sysop.
// None may stop with a run-time error; the whole programs say what the
// docs say they say.
#include <dirent.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "author_board.h"
#include "testutil.h"

namespace {

struct Block {
  std::string where;  // file:line
  std::string code;
};

std::vector<Block> PascalBlocks() {
  std::vector<Block> out;
  const std::string docs = KIVWEB_SOURCE_DIR "/docs";
  DIR* dir = ::opendir(docs.c_str());
  if (dir == nullptr) return out;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name.size() > 3 && name.substr(name.size() - 3) == ".md") names.push_back(name);
  }
  ::closedir(dir);
  for (const std::string& name : names) {
    const std::vector<std::string> lines = kivtest::SplitLines(kivtest::ReadFile(docs + "/" + name));
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i] != "```pascal") continue;
      Block b{name + ":" + std::to_string(i + 1), ""};
      for (++i; i < lines.size() && lines[i] != "```"; ++i) b.code += lines[i] + "\n";
      out.push_back(b);
    }
  }
  return out;
}

bool WholeProgram(const std::string& code) { return code.rfind("program ", 0) == 0; }

// The page around a statement example of the built-in reference.
std::string InPage(const std::string& code) {
  return "program example;\n{$I board}\n"
         "var name, text, line, reason, path, phone, second: string;\n"
         "  n, nr, node, why, msgnum, zone, net, point, kb, age, lastvisit, code, h: integer;\n"
         "  online: tUserOn;\n"
         "  user: tUserRecord; ext: tUserExt; area: tMsgArea; farea: tFileArea; hdr: tFilesHdr;\n"
         "procedure showpreview; begin writeln('preview') end;\n"
         "procedure savemessage; begin writeln('saved') end;\n"
         "begin\n"
         "  web_openoutput('text/html');\n"
         "  getuserrecord(user, ext);\n"
         "  if getfilesrecord(farea, 1, true) and fb_openfilebase(1) then fb_read(1);\n"
         "  if getmessagerecord(area, 1, true) and mb_openmsgbase(area) then mb_read(1);\n"
         "  n := 1;\n" +
         code + "end.\n";
}

TEST(DocsExamples, CompileAndRunAsTheyStand) {
  const std::vector<Block> blocks = PascalBlocks();
  ASSERT_GT(blocks.size(), 40u);
  kivtest::AuthorBoard board;
  const std::string cookie = board.Login();
  // What the whole programs of the docs write.
  const std::map<std::string, std::vector<std::string>> says = {
      {"hello", {"Hello, world"}},
      {"visitors", {"<h1>Who is online</h1>", "1 visit on node 2", "Sysop: Joe Sysop"}},
      {"totals", {"total 5"}},
      {"news", {"no news today"}},
      {"hello7000", {"the client got: 200 hello"}},
      {"newsgreeting", {"no connection: Unable to get hostname ("}},
  };
  size_t whole = 0, n = 0;
  for (const Block& b : blocks) {
    const std::string page = "docexample" + std::to_string(++n);
    const bool isProgram = WholeProgram(b.code);
    const std::string problems = board.Page(page, isProgram ? b.code : InPage(b.code));
    ASSERT_EQ(problems, "") << b.where << "\n" << b.code;
    const std::string query = "&name=Joe&to=Sysop&area=1&body=Hi&subject=Docs&address=2:280/5";
    const kivtest::ChildResult run =
        board.Cgi("action=3&script=" + page + query, "", "", {cookie, "RES_OPTIONS=timeout:1 attempts:1"});
    EXPECT_EQ(run.exitStatus, 0) << b.where << " did not end\n" << b.code;
    const std::string& out = run.out;
    EXPECT_EQ(out.find("Error in interpretor code"), std::string::npos) << b.where << "\n" << out;
    EXPECT_EQ(out.find("Something went wrong"), std::string::npos) << b.where << "\n" << out;
    if (!isProgram) continue;
    ++whole;
    const std::string title = b.code.substr(8, b.code.find(';') - 8);
    auto it = says.find(title);
    ASSERT_NE(it, says.end()) << b.where << ": program " << title << " has no expected output here";
    for (const std::string& text : it->second)
      EXPECT_NE(out.find(text), std::string::npos) << b.where << ": " << text << "\n" << out;
  }
  EXPECT_EQ(whole, says.size());
  const std::string log = kivtest::ReadFile(board.Dir() + "kivweb.log");
  EXPECT_EQ(log.find("Error in interpretor"), std::string::npos) << log;
}

}  // namespace
