// lighttpd serving the kivweb program of a board: 127.0.0.1, mod_cgi, a
// generated configuration and a free port; a small HTTP client for it.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "board.h"

namespace kivtest {

// The lighttpd binary, or nullptr when none is installed.
const char* FindLighttpd();

struct HttpResponse {
  int status = 0;  // 0 when no response could be read
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string Header(const std::string& name) const;
  // Every value of a header that may come more than once, in order.
  std::vector<std::string> Headers(const std::string& name) const;
};

HttpResponse ParseResponse(const std::string& raw);

// lighttpd running kivweb.cgi (a wrapper setting KIVWEB to the board) from
// the board's www directory, beside the default site's login page and with
// the site's lighttpd settings; stopped by its process id.
class WebServer {
 public:
  explicit WebServer(const Board& board) : WebServer(board.Dir()) {}
  // boardDir ends in "/".
  explicit WebServer(const std::string& boardDir);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;
  bool Running() const { return pid_ > 0; }

  // One request on its own connection; a POST carries body as a form.
  HttpResponse Request(const std::string& method, const std::string& target,
                       const std::string& body = "",
                       const std::vector<std::string>& headers = {},
                       const std::string& version = "HTTP/1.1") const;

 private:
  bool WaitUntilServing(pid_t pid);

  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace kivtest
