// A Kivscript page compiled with kvc and run by kivweb as a CGI request on
// a board with message areas, file areas and a file base: it lists the
// areas its user may see, lists a file area with long names and
// descriptions, adds a file, and tags and untags files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "bbsdata/config.h"
#include "board.h"
#include "compiler/kvc.h"
#include "bbsdata/record_image.h"

namespace {

using kivtest::Image;
using kivtest::ReadFile;
using kivtest::WriteFile;

// Two scripts are compiled inside the tests, added to a board and requested through CGI, and the
// body's lines are compared with the complete expected output. The first test builds binary area
// and file base records with the helpers below; the second supplies an HTML page. Both scripts set
// the user's security before anything else, because the access results and the displayed level
// depend on it.
const char* const kScript = R"(program areas;
{$I board}
var
  u: tUserRecord;
  ext: tUserExt;
  m: tMsgArea;
  f: tFileArea;
  h: tFilesHdr;
  n, k, lfn: integer;
begin
  getuserrecord(u, ext);
  u.security := 50;
  setuserrecord(u, ext);
  for n := 1 to 5 do
    if getmessagerecord(m, n, true) then
      if checkmsgareaaccess(m, false, true, 0) then writeln('msg ', m.areanum, ' ', m.name);
  for n := 1 to 4 do
    if getfilesrecord(f, n, true) then
      if checkfileareaaccess(f, false, false, true, false, 0) then
        writeln('file ', f.areanum, ' ', f.name, ' ', f.path);
  if fb_openfilebase(2) then begin
    for k := 0 to fb_totalrecords - 1 do begin
      fb_read(k);
      write('[', fb_getfilename, ']');
      fb_doreaddescription;
      while not fb_endofdesc do write(' ', fb_getdescline(30));
      writeln;
    end;
    lfn := fb_addlfnptr('A brand new file.zip', '', 'BRANDN~1.ZIP');
    h.name := 'BRANDN~1.ZIP';
    h.size := 3072;
    h.descptr := -1;
    h.lfnptr := lfn;
    fb_addrecord(h);
    fb_read(fb_totalrecords - 1);
    writeln('added ', fb_totalrecords, ' ', fb_getfilename, ' ', fb_matchshowing(1, 'brand'));
    for k := 0 to fb_totalrecords - 1 do begin
      fb_read(k);
      fb_gethdrrecord(h);
      tagaddtotagfile(h, 2, k + 1, 0, fb_getfilename);
    end;
    writeln('tagged ', taggetcurrenttagged, ' ', taggettotalkbstagged);
    tagdeletefromtag('*.zip');
    writeln('tagged ', taggetcurrenttagged, ' ', tagistagged('a brand new FILE.zip', 2),
            ' ', tagistagged('tool.zip', 2));
    fb_closefilebase;
  end;
  writeln('no base ', fb_read(0), ' ', fb_addlfnptr('A long name.zip', '', ''));
end.
)";

// readLevel is a minimum that includes its own value: the script's user has 50 and is shown Chat,
// which wants 50. An age of 0 sets no age limit.
std::string MsgArea(uint16_t number, const std::string& name, uint16_t readLevel, uint8_t age = 0) {
  return Image(224).Word(0, number).Str(4, name).Word(52, readLevel).Byte(144, age).bytes;
}
std::string FileArea(uint16_t number, const std::string& name, const std::string& path,
                     uint16_t levelA) {
  return Image(168).Word(0, number).Str(4, name).Str(46, path).Word(118, levelA).bytes;
}
// desc and lfn are byte offsets into the area's text file. An lfn of 0 means no long name,
// although 0 is a valid desc: TOOL.ZIP has 0 in both and is listed by its short name with the text
// at offset 0.
std::string Hdr(const std::string& name, uint32_t size, int32_t desc, int32_t lfn = 0) {
  return Image(194)
      .Str(0, name)
      .Dword(13, size)
      .Dword(170, static_cast<uint32_t>(desc))
      .Dword(174, static_cast<uint32_t>(lfn))
      .bytes;
}
std::string Idx(const std::string& name) { return Image(41).Str(0, name).bytes; }

TEST(AreasScript, ListsAreasAndFilesAddsAndTags) {
  kivtest::Board board;
  const std::string dir = board.Dir();
  // FileBasePath in config.ra.
  std::string ra = ReadFile(dir + "config.ra");
  const std::string fdb = dir + "fdb/";
  ASSERT_LE(fdb.size(), kiv::ConfigRecord::kPathChars);
  // The path is stored as a length byte and its characters. Replacing 1 + size bytes with exactly
  // as many keeps the later fields of the record at their offsets.
  ra.replace(kiv::ConfigRecord::kFileBasePath.offset, 1 + fdb.size(),
             static_cast<char>(fdb.size()) + fdb);
  WriteFile(dir + "config.ra", ra);

  // Area 3 wants level 100, area 5 an adult; records out of number order.
  WriteFile(dir + "messages.ra", MsgArea(3, "Sysop", 100) + MsgArea(1, "General", 10) +
                                     MsgArea(5, "Adults", 10, 18) + MsgArea(2, "Chat", 50));
  // The script asks for areas 1 to 4 at security 50: only 2 is listed, as 1 has no path, 3 has no
  // record and 4 wants 200.
  WriteFile(dir + "files.ra", FileArea(2, "Utilities", "C:\\FILES\\UTIL", 10) +
                                  FileArea(1, "Uploads", "", 0) + FileArea(4, "Private", "/p/", 200));
  // Area 2's file base: a file, one with a long name, a comment.
  const std::string text = std::string("A handy tool") + '\0' + "Long name archive.zip" + '\0' +
                           "First line\r\nSecond, much longer line of text" + '\0' + "-- Comment --" +
                           '\0';
  ::mkdir(fdb.c_str(), 0755);
  for (const char* d : {"hdr", "idx", "txt"}) ::mkdir((fdb + d).c_str(), 0755);
  // The offsets count the strings above with their closing NULs: 12 + 1 puts the long name at 13,
  // 21 + 1 more puts its description at 35, and 44 + 1 more puts the comment at 80. Changing the
  // length of one string moves those behind it.
  WriteFile(fdb + "hdr/fdb2.hdr",
            Hdr("TOOL.ZIP", 1024, 0) + Hdr("LONGNA~1.ZIP", 2048, 35, 13) + Hdr("", 0, 80));
  WriteFile(fdb + "idx/fdb2.idx", Idx("TOOL.ZIP") + Idx("LONGNA~1.ZIP") + Idx(""));
  WriteFile(fdb + "txt/fdb2.txt", text);

  kiv::kvc::Options options;
  options.includeDirs.push_back(KIVWEB_SOURCE_DIR "/site/include");
  kiv::kvc::Result c = kiv::kvc::Compile(kScript, "areas.kvs", options);
  ASSERT_TRUE(c.ok) << testing::PrintToString(c.diagnostics);
  board.AddScript("areas.kvm",
                  std::string(reinterpret_cast<const char*>(c.module.data()), c.module.size()));

  const kivtest::Response r = kivtest::SplitResponse(board.Cgi("action=3&script=areas").out);
  // Each description piece is written after a blank, so the line break and the wrap at 30 both
  // show as one blank. Four records give three tags, since the comment is not tagged, and 1 + 2 +
  // 3 = 6 KB. The mask *.zip then drops just TOOL.ZIP; the two files with long names stay tagged.
  // Once the base is closed, reading gives FALSE and adding a long name gives -1.
  EXPECT_EQ(kivtest::SplitLines(r.body),
            (std::vector<std::string>{
                "msg 1 General",
                "msg 2 Chat",
                "file 2 Utilities C:\\FILES\\UTIL/",
                "[TOOL.ZIP] A handy tool",
                "[Long name archive.zip] First line Second,"
                " much longer line of text",
                "[] -- Comment --",
                "added 4 A brand new file.zip TRUE",
                "tagged 3 6",
                "tagged 2 TRUE FALSE",
                "no base FALSE -1",
            }));
  // The tag list is in the directory the request ran in.
  EXPECT_EQ(ReadFile(dir + "taglist.ra").size(), 100u);
}

}  // namespace

namespace {

const char* const kPageScript = R"(program page;
{$I board}
var u: tUserRecord; ext: tUserExt; ok: boolean;
begin
  getuserrecord(u, ext);
  u.name := 'Joe Sysop';
  u.security := 20;
  setuserrecord(u, ext);
  ok := web_showhtmlfile('page.htm');
  writeln;
  writeln(length(kivcodestr('|FA' + dup('x', 200) + dup('x', 200))));
end.
)";

TEST(AreasScript, HtmlFilesCarryDisplayCodes) {
  kivtest::Board board;
  ::mkdir((board.Dir() + "html").c_str(), 0755);
  WriteFile(board.Dir() + "html/page.htm",
            "<p>Hello |FA, level [|F,,,,O], node |KW</p>\n<p>plain | text |kA</p>\n");
  kiv::kvc::Options options;
  options.includeDirs.push_back(KIVWEB_SOURCE_DIR "/site/include");
  kiv::kvc::Result c = kiv::kvc::Compile(kPageScript, "page.kvs", options);
  ASSERT_TRUE(c.ok) << testing::PrintToString(c.diagnostics);
  board.AddScript("page.kvm",
                  std::string(reinterpret_cast<const char*>(c.module.data()), c.module.size()));
  const kivtest::Response r = kivtest::SplitResponse(board.Cgi("action=3&script=page").out);
  // |FA becomes the name, |F,,,,O the level right-aligned in four columns and |KW the node, while
  // a bar before a blank or a lower-case letter stays as text. The page's two lines arrive as one.
  // The last value is 255 because the expanded string, 9 + 400 characters, is cut at that length.
  EXPECT_EQ(kivtest::SplitLines(r.body),
            (std::vector<std::string>{
                "<p>Hello Joe Sysop, level [  20], node 1</p><p>plain | text |kA</p>", "255"}));
}

}  // namespace
