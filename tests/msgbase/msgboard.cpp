#include "msgboard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <fcntl.h>

#include <cctype>

#include "bbsdata/areas.h"
#include "bbsdata/config.h"
#include "compiler/kvc.h"

namespace kivtest {

namespace {

// Takes the record's bytes with their length, so zero bytes inside a record are kept.
std::string Text(std::span<const std::byte> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

}  // namespace

std::string Query(const std::vector<std::pair<std::string, std::string>>& fields) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string q;
  for (const auto& [name, value] : fields) {
    if (!q.empty()) q += '&';
    q += name + "=";
    // The unsigned type matters: a character above 127 would otherwise be negative and c >> 4
    // would index outside kHex. As an example, "2:280/1" becomes "2%3A280%2F1". Names are written
    // as they are, so they must not need encoding.
    for (unsigned char c : value) {
      if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
        q += static_cast<char>(c);
      } else {
        q += '%';
        q += kHex[c >> 4];
        q += kHex[c & 15];
      }
    }
  }
  return q;
}

MsgBoard::MsgBoard() {
  ::mkdir((dir_ / "scripts").c_str(), 0755);
  ::mkdir((dir_ / "msgbase").c_str(), 0755);
  kiv::ConfigRecord ra;
  ra.SetStr(kiv::ConfigRecord::kSystemName, "Test Board");
  ra.SetStr(kiv::ConfigRecord::kSysPath, dir_.path());
  ra.SetStr(kiv::ConfigRecord::kMsgBasePath, dir_.path() + "/msgbase/");
  ra.SetStr(kiv::ConfigRecord::kOriginLine, "The Test Board");
  ra.SetAddress(0, {2, 280, 1, 0});
  ra.SetAddress(1, {2, 280, 1, 7});
  kiv::ConfigExtRecord ext;
  ext.SetStr(kiv::ConfigExtRecord::kScrPath, dir_.path() + "/scripts/");
  ext.SetStr(kiv::ConfigExtRecord::kHtmlPath, dir_.path() + "/html/");
  WriteFile(dir_ / "config.ra", Text(ra.Bytes()));
  WriteFile(dir_ / "config.kiv", Text(ext.Bytes()));
  WriteAreas();
}

void MsgBoard::AddJamArea(int32_t number, uint8_t kind, const std::string& tag, uint8_t extraAttr) {
  // 0x80 makes it a JAM area, and extraAttr is added to that: 0x01 gives 0x81. Just the area's
  // records are written here, no message base.
  AddArea({number, kind, static_cast<uint8_t>(0x80 | extraAttr), tag, JamBase(tag), ""});
}

void MsgBoard::AddArea(const AreaSpec& area) {
  areas_.push_back(area);
  WriteAreas();
}

// Each area adds one record to each file in the same order, so record i of messages.kiv belongs to
// record i of messages.ra. Both are rewritten whole, which keeps them in step.
void MsgBoard::WriteAreas() const {
  std::string ra, kiv;
  for (const AreaSpec& a : areas_) {
    kiv::MsgAreaRecord r;
    kiv::PutU16(r.bytes, kiv::MsgAreaRecord::kAreaNum, static_cast<uint16_t>(a.number));
    kiv::PutPString(r.bytes, kiv::MsgAreaRecord::kName, a.name);
    kiv::PutU8(r.bytes, kiv::MsgAreaRecord::kKind, a.kind);
    kiv::PutU8(r.bytes, kiv::MsgAreaRecord::kAttribute, a.attribute);
    kiv::PutPString(r.bytes, kiv::MsgAreaRecord::kOrigin, a.origin);
    kiv::PutPString(r.bytes, kiv::MsgAreaRecord::kBasePath, a.basePath);
    // Nobody is the area's sysop.
    kiv::PutU16(r.bytes, kiv::MsgAreaRecord::kSysopAccess, 65535);
    ra += Text(r.bytes);
    kiv::MsgAreaExtRecord x;
    kiv::PutU8(x.bytes, kiv::MsgAreaExtRecord::kKivAttribute, a.kivAttribute);
    kiv += Text(x.bytes);
  }
  WriteFile(dir_ / "messages.ra", ra);
  WriteFile(dir_ / "messages.kiv", kiv);
}

void MsgBoard::Compile(const std::string& name, const std::string& source) const {
  kiv::kvc::Options options;
  options.includeDirs.push_back(KIVWEB_SOURCE_DIR "/site/include");
  kiv::kvc::Result c = kiv::kvc::Compile(source, name + ".kvs", options);
  ASSERT_TRUE(c.ok) << ::testing::PrintToString(c.diagnostics);
  // Console runs load modules from the current directory, web requests
  // from the script directory.
  const std::string module(reinterpret_cast<const char*>(c.module.data()), c.module.size());
  WriteFile(dir_ / (name + ".kvm"), module);
  WriteFile(dir_ / ("scripts/" + name + ".kvm"), module);
}

std::vector<std::string> MsgBoard::Env() const { return {"KIVWEB=" + dir_.path()}; }

std::vector<std::string> MsgBoard::Command(const std::string& name, const std::string& params) const {
  std::vector<std::string> argv{KIVWEB_BIN_DIR "/kivweb", name};
  if (!params.empty()) argv.push_back(params);
  return argv;
}

ChildResult MsgBoard::RunRaw(const std::string& name, const std::string& params) const {
  return RunProgram(Command(name, params), Env(), "", dir_.path());
}

std::string MsgBoard::Run(const std::string& name, const std::string& params) const {
  const std::string out = RunRaw(name, params).out;
  // The console banner ends with its KIVWEB line and three more.
  std::vector<std::string> lines = SplitLines(out);
  // With the KIVWEB line at index i, output starts at i + 4; the minimum covers output that ends
  // inside the banner. Without such a line everything is kept, so an early error message still
  // reaches the test.
  std::size_t from = 0;
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].rfind("KIVWEB;", 0) == 0) {
      from = std::min(i + 4, lines.size());
      break;
    }
  std::string text;
  for (std::size_t i = from; i < lines.size(); ++i) text += lines[i] + "\n";
  return text;
}

// Doesn't wait, unlike RunRaw, so a test can act while the program runs. Exit code 126 means the
// directory could not be entered, 127 that the program could not be started.
pid_t StartKivweb(const MsgBoard& board, const std::string& script, const std::string& fields) {
  const std::vector<std::string> argv = board.Command(script, fields);
  const std::vector<std::string> env = board.Env();
  const std::string dir = board.Dir();
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    // putenv keeps the pointer instead of copying the string, so env has to live until execv.
    for (const std::string& e : env) ::putenv(const_cast<char*>(e.c_str()));
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  return pid;
}

}  // namespace kivtest
