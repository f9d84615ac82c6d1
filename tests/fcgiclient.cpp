#include "fcgiclient.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kivtest {

namespace {

constexpr unsigned char kBeginRequest = 1, kEndRequest = 3, kParams = 4, kStdin = 5, kStdout = 6,
                        kStderr = 7;

void Record(std::string& out, unsigned char type, const std::string& content) {
  unsigned char head[8] = {1, type, 0, 1, static_cast<unsigned char>(content.size() >> 8),
                           static_cast<unsigned char>(content.size() & 0xFF), 0, 0};
  out.append(reinterpret_cast<char*>(head), 8);
  out += content;
}

void Length(std::string& out, size_t n) {
  if (n < 128) {
    out += static_cast<char>(n);
  } else {
    out += static_cast<char>(0x80 | (n >> 24));
    out += static_cast<char>((n >> 16) & 0xFF);
    out += static_cast<char>((n >> 8) & 0xFF);
    out += static_cast<char>(n & 0xFF);
  }
}

// Records of a whole request: begin, parameters, body.
std::string RequestBytes(const std::vector<std::string>& params, const std::string& body) {
  std::string out;
  Record(out, kBeginRequest, std::string("\0\1\0\0\0\0\0\0", 8));
  std::string pairs;
  for (const std::string& p : params) {
    const size_t eq = p.find('=');
    const std::string name = p.substr(0, eq), value = eq == std::string::npos ? "" : p.substr(eq + 1);
    Length(pairs, name.size());
    Length(pairs, value.size());
    pairs += name + value;
  }
  for (size_t at = 0; at < pairs.size(); at += 65535) Record(out, kParams, pairs.substr(at, 65535));
  Record(out, kParams, "");
  for (size_t at = 0; at < body.size(); at += 65535) Record(out, kStdin, body.substr(at, 65535));
  Record(out, kStdin, "");
  return out;
}

int Connect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  for (int attempt = 0; attempt < 500; ++attempt) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
    ::usleep(10000);  // the backend is starting
  }
  ::close(fd);
  throw std::runtime_error("cannot connect to " + path);
}

bool SendAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool ReadAll(int fd, unsigned char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::read(fd, data + done, size - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

FcgiResponse FcgiRequest(const std::string& socketPath, const std::vector<std::string>& params,
                         const std::string& body) {
  FcgiResponse r;
  int fd = Connect(socketPath);
  // Sent from a child of its own, so a large body cannot deadlock against
  // the response.
  const std::string bytes = RequestBytes(params, body);
  pid_t feeder = ::fork();
  if (feeder == 0) {
    SendAll(fd, bytes);
    ::_exit(0);
  }
  for (;;) {
    unsigned char head[8];
    if (!ReadAll(fd, head, 8)) break;
    const size_t length = static_cast<size_t>(head[4] << 8 | head[5]);
    std::string content(length + head[6], '\0');
    if (!ReadAll(fd, reinterpret_cast<unsigned char*>(content.data()), content.size())) break;
    content.resize(length);
    if (head[1] == kStdout) r.out += content;
    if (head[1] == kStderr) r.err += content;
    if (head[1] == kEndRequest) {
      r.complete = true;
      if (content.size() >= 4)
        r.appStatus = static_cast<unsigned char>(content[0]) << 24 |
                      static_cast<unsigned char>(content[1]) << 16 |
                      static_cast<unsigned char>(content[2]) << 8 | static_cast<unsigned char>(content[3]);
      break;
    }
  }
  ::close(fd);
  ::waitpid(feeder, nullptr, 0);
  return r;
}

void FcgiAbandonedRequest(const std::string& socketPath, const std::vector<std::string>& params,
                          const std::string& bodyStart) {
  int fd = Connect(socketPath);
  std::string bytes = RequestBytes(params, bodyStart);
  bytes.resize(bytes.size() - 8);  // without the end of the body
  SendAll(fd, bytes);
  ::close(fd);
}

FcgiBackend::FcgiBackend(const std::string& dir, const std::vector<std::string>& env,
                         const std::string& workDir)
    : socket_(dir + "/kivweb.sock") {
  ::unlink(socket_.c_str());
  int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_.c_str(), sizeof addr.sun_path - 1);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 128) != 0)
    throw std::runtime_error("cannot listen on " + socket_);
  pid_ = ::fork();
  if (pid_ == 0) {
    // A test program that dies leaves no backend behind.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::dup2(listener, 0);
    if (listener != 0) ::close(listener);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    if (!workDir.empty() && ::chdir(workDir.c_str()) != 0) ::_exit(127);
    for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
    ::execl(KIVWEB_BIN_DIR "/kivweb", KIVWEB_BIN_DIR "/kivweb", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(listener);
}

FcgiBackend::~FcgiBackend() { Stop(); }

int FcgiBackend::Stop() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  ::unlink(socket_.c_str());
  return status;
}

std::vector<pid_t> FcgiBackend::Workers() const {
  std::vector<pid_t> out;
  std::ifstream f("/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children");
  pid_t p;
  while (f >> p) out.push_back(p);
  return out;
}

}  // namespace kivtest
