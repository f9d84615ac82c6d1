// A demo board made by kvboard with the compiled default site, and kivweb
// run on it as a CGI program: one request at a time, or many started at
// once (posix_spawn) and collected afterwards.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "testutil.h"

namespace kivtest {

class SiteBoard {
 public:
  SiteBoard();
  const std::string& Dir() const { return board_; }

  // The CGI environment of a request: GET, or POST with the fields in body.
  std::vector<std::string> Env(const std::string& query, const std::string& body,
                               const std::vector<std::string>& extra) const;
  ChildResult Cgi(const std::string& query, const std::string& body = "",
                  const std::vector<std::string>& extra = {}) const;
  // Logs a user in; "HTTP_COOKIE=..." with the cookies as a browser sends
  // them back.
  std::string Login(const std::string& name = "Sysop", const std::string& password = "pw4site") const;

  // A kivweb started without waiting; stdout goes to a file of its own.
  struct Child {
    pid_t pid = -1;
    std::string out;  // the file of its standard output
  };
  // outFile other than "" receives the standard output instead.
  Child Spawn(const std::vector<std::string>& env, const std::string& stdinFile = "",
              const std::string& outFile = "") const;
  // Waits for the child; its standard output. maxRssKb, when given,
  // receives the child's peak resident size.
  std::string Finish(const Child& child, long* maxRssKb = nullptr) const;
  // The password kvboard gave a demo user.
  std::string Password(const std::string& name) const;

 private:
  TempDir tmp_;
  std::string board_;
  mutable int spawned_ = 0;
};

// The value of the hidden field tok of a page, "" when there is none.
std::string FormToken(const std::string& page);
// The value a response sets for the cookie name, "" when it sets none.
std::string SetCookieValue(const std::string& response, const std::string& name);
// Percent-encodes a form value.
std::string FormValue(const std::string& text);

}  // namespace kivtest
