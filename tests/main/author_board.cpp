#include "author_board.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstddef>

#include "compiler/kvc.h"

namespace kivtest {

namespace {

void CopyFolder(const std::string& from, const std::string& to) {
  ::mkdir(to.c_str(), 0755);
  DIR* dir = ::opendir(from.c_str());
  if (dir == nullptr) return;
  while (dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    WriteFile(to + "/" + name, ReadFile(from + "/" + name));
  }
  ::closedir(dir);
}

}  // namespace

AuthorBoard::AuthorBoard() : board_(tmp_.path() + "/b/"), scripts_(tmp_.path() + "/site/scripts/") {
  const std::string site = tmp_.path() + "/site";
  ::mkdir(site.c_str(), 0755);
  CopyFolder(KIVWEB_BIN_DIR "/../site/scripts", site + "/scripts");
  CopyFolder(KIVWEB_BIN_DIR "/../site/html", site + "/html");
  ChildResult r = RunProgram({KIVWEB_BIN_DIR "/kvboard", "init", board_, "--password", "pw4docs",
                              "--site", site});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
}

std::string AuthorBoard::Page(const std::string& name, const std::string& source) const {
  kiv::kvc::Options options;
  options.includeDirs.push_back(KIVWEB_SOURCE_DIR "/site/include");
  kiv::kvc::Result r = kiv::kvc::Compile(source, name + ".kvs", options);
  if (!r.ok) {
    std::string messages;
    for (const std::string& d : r.diagnostics) messages += d + "\n";
    return messages;
  }
  WriteFile(scripts_ + name + ".kvm",
            std::string(reinterpret_cast<const char*>(r.module.data()), r.module.size()));
  return "";
}

ChildResult AuthorBoard::Cgi(const std::string& query, const std::string& body,
                             const std::string& contentType,
                             const std::vector<std::string>& extraEnv) const {
  std::vector<std::string> env = kivtest::CgiEnv(board_, query, body, contentType);
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  // A page that never ends must not hold the tests: it is stopped.
  return RunProgram({"/usr/bin/timeout", "-s", "KILL", "10", KIVWEB_BIN_DIR "/kivweb"}, env, body,
                    board_);
}

std::string AuthorBoard::Run(const std::string& name, const std::string& query,
                             const std::vector<std::string>& extraEnv) const {
  const std::string out = Cgi("action=3&script=" + name + query, "", "", extraEnv).out;
  const size_t end = out.find("\r\n\r\n");
  return end == std::string::npos ? out : out.substr(end + 4);
}

std::string AuthorBoard::Login() const {
  const std::string out = Cgi("", "action=1&kiv_username=Sysop&kiv_password=pw4docs").out;
  std::string cookies;
  for (size_t p = 0; (p = out.find("Set-Cookie: ", p)) != std::string::npos;) {
    p += 12;
    const std::string c = out.substr(p, out.find(';', p) - p);
    cookies += (cookies.empty() ? "" : "; ") + c;
  }
  return "HTTP_COOKIE=" + cookies;
}

}  // namespace kivtest
