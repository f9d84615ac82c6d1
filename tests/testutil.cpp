#include "testutil.h"

#include "differential.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace kivtest {
namespace {

// Takes over both descriptors and closes each at its end of file or on a read error. Polling them
// together keeps the child from blocking on one stream while the parent reads the other.
std::string DrainBoth(int outFd, int errFd, std::string& err) {
  std::string out;
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  int open = 2;
  char buf[4096];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A pipe whose writers are gone may report only POLLHUP, so that also leads to the read that
      // returns 0 and ends the stream. Poll skips entries whose descriptor is -1.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? out : err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  return out;
}

ChildResult Wait(pid_t pid, int outFd, int errFd) {
  ChildResult r;
  r.out = DrainBoth(outFd, errFd, r.err);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The two cases exclude each other, so the field that does not apply keeps its default of -1 or
  // 0.
  if (WIFEXITED(status)) r.exitStatus = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  return r;
}

}  // namespace

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // mkdtemp replaces the X characters in place, so it needs this writable string, which then holds
  // the real path.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/kivtest.XXXXXX";
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error code overload reports failures without throwing, which a destructor must not do.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

ChildResult RunInChild(const std::function<void()>& body) {
  int out[2], err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) throw std::runtime_error("pipe failed");
  // Text still buffered at the fork would be copied into the child and show up in its captured
  // output.
  fflush(stdout);
  fflush(stderr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::close(out[0]);
    ::close(err[0]);
    ::close(out[1]);
    ::close(err[1]);
    body();
    // _exit does not flush stdio buffers, so output of body still held there would be lost.
    fflush(stdout);
    ::_exit(0);
  }
  ::close(out[1]);
  ::close(err[1]);
  return Wait(pid, out[0], err[0]);
}

ChildResult RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       const std::string& input, const std::string& workDir) {
  ChildResult result;
  if (RunDifferential(argv, env, input, workDir, result)) return result;
  return RunProgramOnce(argv, env, input, workDir);
}

ChildResult RunProgramOnce(const std::vector<std::string>& argv,
                           const std::vector<std::string>& env, const std::string& input,
                           const std::string& workDir) {
  int in[2], out[2], err[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0 || ::pipe(err) != 0) throw std::runtime_error("pipe");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
    if (!workDir.empty() && ::chdir(workDir.c_str()) != 0) ::_exit(127);
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // Feed the input from a child of our own so a large body cannot deadlock
  // against the program's output.
  pid_t feeder = ::fork();
  if (feeder == 0) {
    ::close(out[0]);
    ::close(err[0]);
    size_t done = 0;
    while (done < input.size()) {
      ssize_t n = ::write(in[1], input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(in[1]);
  ChildResult r = Wait(pid, out[0], err[0]);
  ::waitpid(feeder, nullptr, 0);
  return r;
}

std::string ReadFile(const std::string& path) {
  // A file that cannot be opened yields an empty string.
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool PathExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string cur;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      if (!cur.empty() && cur.back() == '\r') cur.pop_back();
      lines.push_back(cur);
      cur.clear();
    } else {
      cur += text[i];
    }
  }
  // Keeps a last line without a newline: "a\r\nb" gives "a" and "b", while "a\n" gives just "a".
  if (!cur.empty()) lines.push_back(cur);
  return lines;
}

std::vector<std::string> CgiEnv(const std::string& boardDir, const std::string& query,
                                const std::string& body, const std::string& contentType) {
  std::vector<std::string> env{"KIVWEB=" + boardDir, "SERVER_NAME=127.0.0.1", "SERVER_PORT=80",
                               "SCRIPT_NAME=/kivweb.cgi", "QUERY_STRING=" + query};
  if (body.empty()) {
    env.push_back("REQUEST_METHOD=GET");
  } else {
    env.push_back("REQUEST_METHOD=POST");
    env.push_back("CONTENT_LENGTH=" + std::to_string(body.size()));
    if (!contentType.empty()) env.push_back("CONTENT_TYPE=" + contentType);
  }
  return env;
}

}  // namespace kivtest
