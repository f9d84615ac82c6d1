// A board for the main line's tests: a temporary directory with the two
// configuration records and a script directory, page scripts built from a
// few write and built-in steps, and the kivweb program run as CGI or from
// the console.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/module_builder.h"
#include "testutil.h"

namespace kivtest {

// A script made of steps: write a text, end a line, call a built-in with
// constant arguments and write its result.
class PageScript {
 public:
  using Arg = std::variant<std::string, int32_t>;
  PageScript& Text(const std::string& text);
  PageScript& Line();
  PageScript& Call(std::string_view builtin, const std::vector<Arg>& args = {});
  // An integer division by zero: the run stops with a run-time error.
  PageScript& DivideByZero();
  std::string Bytes();

 private:
  int32_t Slot(const std::string& text);
  ModuleBuilder m_;
  int32_t nextSlot_ = 10;
};

class Board {
 public:
  // scrPath: the web KVM path of config.kiv ("" keeps the default, the
  // board's scripts directory; "-" leaves it empty).
  explicit Board(const std::string& scrPath = "");
  std::string Dir() const { return dir_.path() + "/"; }
  std::string Scripts() const { return dir_.path() + "/scripts/"; }
  void AddScript(const std::string& name, const std::string& bytes);
  void RemoveFile(const std::string& name);

  // kivweb as a CGI program: a GET when body is empty and no content length
  // is given, otherwise a POST.
  ChildResult Cgi(const std::string& query, const std::string& body = "",
                  const std::string& contentLength = "",
                  const std::vector<std::string>& env = {}) const;
  // kivweb from the console in the board's directory.
  ChildResult Console(const std::vector<std::string>& args,
                      const std::vector<std::string>& env = {}) const;
  // The CGI environment of a request, without the body's length.
  std::vector<std::string> CgiEnv(const std::string& query) const;

 private:
  TempDir dir_;
};

// The header block of the main line's own pages (message page, error page,
// test page): the status line when one is given, the security header lines
// and the content type, then the empty line.
std::string MainLinePageHeader(const std::string& status = "");

// The response's header block and body.
struct Response {
  std::string head, body;
};
Response SplitResponse(const std::string& out);

}  // namespace kivtest
