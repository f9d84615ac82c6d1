// Shared helpers of the test programs: a temporary board directory, child
// processes with captured output, and small file helpers.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace kivtest {

// A fresh directory under $TMPDIR, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct ChildResult {
  int exitStatus = -1;  // exit code, or -1 when killed
  int signal = 0;       // the signal that ended it, when killed
  std::string out;      // what it wrote to standard output
  std::string err;      // what it wrote to standard error
};

// Runs body in a forked child with standard output and error captured; the
// child exits 0 when body returns.
ChildResult RunInChild(const std::function<void()>& body);

// Runs a program with arguments, environment additions and standard input.
ChildResult RunProgram(const std::vector<std::string>& argv,
                       const std::vector<std::string>& env = {},
                       const std::string& input = {}, const std::string& workDir = {});

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);
bool PathExists(const std::string& path);
std::vector<std::string> SplitLines(const std::string& text);  // on CR LF or LF

// The CGI variables of a request to the board in boardDir as lighttpd sets
// them: a GET without a body, a POST with its length (and contentType when
// one is given).
std::vector<std::string> CgiEnv(const std::string& boardDir, const std::string& query,
                                const std::string& body, const std::string& contentType = {});

}  // namespace kivtest
