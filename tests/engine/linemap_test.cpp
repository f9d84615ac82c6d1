// The line map beside a module: written by kvc, read when a run fails.
#include <gtest/gtest.h>

#include <string>

#include "engine/linemap.h"

namespace {

// Checks the table that leads from an instruction index back to a source file and line. Add starts
// a run only when the position changes, FormatLineMap and ParseLineMap carry the runs through text
// and back, and Find answers from the last run starting at or before the instruction. With runs at
// 0, 4 and 9, instruction 8 therefore belongs to the run at 4, and 90000 to the one at 9.
TEST(LineMap, RunsHoldUntilTheNextOneAndRoundTrip) {
  kiv::LineMap map;
  map.files = {"page.kvs", "inc/common.kvs"};
  map.Add(0, 0, 2);
  map.Add(1, 0, 2);  // same position: no new run
  map.Add(4, 1, 10);
  map.Add(9, 0, 7);
  ASSERT_EQ(map.runs.size(), 3u);
  const std::string text = kiv::FormatLineMap(map);
  EXPECT_EQ(text, "kivscript line map 1\nfile page.kvs\nfile inc/common.kvs\n0 0 2\n4 1 10\n9 0 7\n");
  kiv::LineMap back;
  ASSERT_TRUE(kiv::ParseLineMap(text, back));
  std::string file;
  int32_t line = 0;
  const struct {
    int32_t instruction;
    const char* file;
    int32_t line;
  } finds[] = {{0, "page.kvs", 2}, {3, "page.kvs", 2}, {4, "inc/common.kvs", 10},
               {8, "inc/common.kvs", 10}, {9, "page.kvs", 7}, {90000, "page.kvs", 7}};
  for (const auto& f : finds) {
    ASSERT_TRUE(back.Find(f.instruction, file, line)) << f.instruction;
    EXPECT_EQ(file, f.file);
    EXPECT_EQ(line, f.line);
  }
  // No run starts at or before -1, so there is nothing to report.
  EXPECT_FALSE(back.Find(-1, file, line));
}

TEST(LineMap, MalformedMapsAreRefused) {
  const char* bad[] = {
      "",
      "kivscript line map 2\nfile a\n0 0 1\n",
      "file a\n0 0 1\n",
      "kivscript line map 1\nfile a\n0 1 1\n",         // file 1 unknown
      "kivscript line map 1\nfile a\n3 0 1\n3 0 2\n",   // instructions must rise
      "kivscript line map 1\nfile a\n0 0 1\nfile b\n",  // files come first
      "kivscript line map 1\nfile a\n0 0\n",
      "kivscript line map 1\nfile a\n0 0 1 2\n",
      "kivscript line map 1\nfile a\n-1 0 1\n",
      "kivscript line map 1\nfile a\n0 0 99999999999\n",
      "kivscript line map 1\nfile a\nx 0 1\n",
  };
  for (const char* text : bad) {
    kiv::LineMap map;
    EXPECT_FALSE(kiv::ParseLineMap(text, map)) << text;
  }
  kiv::LineMap map;
  // Carriage returns and blank lines are tolerated, and the file name must come out without its
  // trailing return.
  EXPECT_TRUE(kiv::ParseLineMap("kivscript line map 1\r\nfile a\r\n\r\n0 0 1\r\n", map));
  EXPECT_EQ(map.files, (std::vector<std::string>{"a"}));
}

TEST(LineMap, FileNameBesideTheModule) {
  EXPECT_EQ(kiv::LineMapFileName("page.kvm"), "page.kvl");
  // The dot in the directory name is not an extension, so the suffix is appended; in the next case
  // only the last extension is replaced.
  EXPECT_EQ(kiv::LineMapFileName("site.d/page"), "site.d/page.kvl");
  EXPECT_EQ(kiv::LineMapFileName("/web/a.b.kvm"), "/web/a.b.kvl");
}

}  // namespace
