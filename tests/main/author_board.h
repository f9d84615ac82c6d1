// A board made by kvboard init whose site is the default one plus pages a
// test writes in Kivscript, compiled with kvc; kivweb runs them as CGI
// requests (action 3) the way a web server starts it.
#pragma once

#include <string>
#include <vector>

#include "testutil.h"

namespace kivtest {

class AuthorBoard {
 public:
  AuthorBoard();
  std::string Dir() const { return board_; }
  // Compiles source with the site's include files into the site's script
  // directory; "" when it compiled, else kvc's messages.
  std::string Page(const std::string& name, const std::string& source) const;
  // kivweb as CGI: a GET of the query, or a POST of body with its type.
  ChildResult Cgi(const std::string& query, const std::string& body = "",
                  const std::string& contentType = "application/x-www-form-urlencoded",
                  const std::vector<std::string>& extraEnv = {}) const;
  // A page's body (the response without its header block).
  std::string Run(const std::string& name, const std::string& query = "",
                  const std::vector<std::string>& extraEnv = {}) const;
  // Logs the sysop in through the site's login; the cookies as HTTP_COOKIE.
  std::string Login() const;

 private:
  TempDir tmp_;
  std::string board_, scripts_;
};

}  // namespace kivtest
