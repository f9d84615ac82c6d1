#include "site_board.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace kivtest {

SiteBoard::SiteBoard() : board_(tmp_.path() + "/b/") {
  ChildResult r = RunProgram({KIVWEB_BIN_DIR "/kvboard", "init", board_, "--password", "pw4site",
                              "--site", KIVWEB_BIN_DIR "/../site"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
}

std::vector<std::string> SiteBoard::Env(const std::string& query, const std::string& body,
                                        const std::vector<std::string>& extra) const {
  std::vector<std::string> env = kivtest::CgiEnv(board_, query, body);
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

ChildResult SiteBoard::Cgi(const std::string& query, const std::string& body,
                           const std::vector<std::string>& extra) const {
  return RunProgram({KIVWEB_BIN_DIR "/kivweb"}, Env(query, body, extra), body, board_);
}

std::string SiteBoard::Login(const std::string& name, const std::string& password) const {
  const std::string out =
      Cgi("", "action=1&kiv_username=" + FormValue(name) + "&kiv_password=" + FormValue(password)).out;
  std::string cookies;
  for (size_t p = 0; (p = out.find("Set-Cookie: ", p)) != std::string::npos;) {
    p += 12;
    const std::string c = out.substr(p, out.find(';', p) - p);
    cookies += (cookies.empty() ? "" : "; ") + c;
  }
  return "HTTP_COOKIE=" + cookies;
}

SiteBoard::Child SiteBoard::Spawn(const std::vector<std::string>& env, const std::string& stdinFile,
                                  const std::string& outFile) const {
  Child child;
  child.out = outFile.empty() ? tmp_.path() + "/out." + std::to_string(spawned_++) : outFile;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, stdinFile.empty() ? "/dev/null" : stdinFile.c_str(),
                                   O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, child.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, board_.c_str());
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(KIVWEB_BIN_DIR "/kivweb"), nullptr};
  if (::posix_spawn(&child.pid, argv[0], &actions, nullptr, argv, envp.data()) != 0) child.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return child;
}

std::string SiteBoard::Finish(const Child& child, long* maxRssKb) const {
  int status = 0;
  struct rusage usage {};
  if (child.pid > 0) ::wait4(child.pid, &status, 0, &usage);
  if (maxRssKb) *maxRssKb = usage.ru_maxrss;
  return child.out == "/dev/null" ? std::string() : ReadFile(child.out);
}

std::string SiteBoard::Password(const std::string& name) const {
  for (const std::string& line : SplitLines(ReadFile(board_ + "logins.txt")))
    if (line.rfind(name + "\t", 0) == 0) return line.substr(name.size() + 1);
  return "";
}

std::string FormToken(const std::string& page) {
  const std::string mark = "name=\"tok\" value=\"";
  const size_t p = page.find(mark);
  if (p == std::string::npos) return "";
  return page.substr(p + mark.size(), page.find('"', p + mark.size()) - p - mark.size());
}

std::string SetCookieValue(const std::string& response, const std::string& name) {
  const std::string mark = "Set-Cookie: " + name + "=";
  const size_t p = response.find(mark);
  if (p == std::string::npos) return "";
  const size_t start = p + mark.size();
  return response.substr(start, response.find_first_of(";\r\n", start) - start);
}

std::string FormValue(const std::string& text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace kivtest
