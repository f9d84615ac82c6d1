// The board's tag list (taglist.ra) changed by a hundred kivweb processes
// at once through the tag built-ins: every add and every removal is kept.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "msgboard.h"
#include "testutil.h"

namespace {

using kivtest::MsgBoard;
using kivtest::Query;
using kivtest::ReadFile;

int WaitFor(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(TagListBoard, AHundredAddsAndRemovalsAtOnceAreAllKept) {
  MsgBoard board;
  board.Compile("tagone",
                "program tagone;\n{$I board}\n"
                "var h: tFilesHdr; n: integer; name: string; ok: boolean;\n"
                "begin\n"
                "  n := fval(web_getformdata('n'));\n"
                "  name := 'F' + inttostr(n) + '.ZIP';\n"
                "  h.name := name;\n"
                "  h.size := 1024;\n"
                "  if web_getformdata('drop') <> '' then tagdeletefromtag(name)\n"
                "  else ok := tagaddtotagfile(h, 1, n, 0, name)\n"
                "end.\n");
  for (const char* change : {"", "1"}) {
    SCOPED_TRACE(change);
    std::vector<pid_t> pids;
    for (int n = 1; n <= 100; ++n)
      pids.push_back(kivtest::StartKivweb(board, "tagone", Query({{"n", std::to_string(n)}, {"drop", change}})));
    for (pid_t pid : pids) EXPECT_EQ(WaitFor(pid), 0);
    const std::string list = ReadFile(board.Path("taglist.ra"));
    ASSERT_EQ(list.size() % 50, 0u);
    std::set<std::string> names;
    for (size_t at = 0; at < list.size(); at += 50)
      names.insert(list.substr(at + 1, static_cast<unsigned char>(list[at])));
    if (*change == '\0') {
      EXPECT_EQ(list.size(), 100u * 50u);
      EXPECT_EQ(names.size(), 100u);
      EXPECT_EQ(names.count("F1.ZIP") + names.count("F100.ZIP"), 2u);
    } else {
      EXPECT_EQ(list.size(), 0u) << names.size() << " left";
    }
  }
}

}  // namespace
