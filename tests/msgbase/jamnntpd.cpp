/*
 * Runs an external NNTP server as a child process and talks to it over loopback TCP. The JamNntpd
 * constructor writes the server's configuration files, forks and execs it, then opens short-lived
 * NntpSession objects until one is greeted; its destructor ends the child. NntpSession cuts the
 * socket's bytes into CRLF lines through one buffer, and Command, Block and Post are built on
 * that. Client and server share one fixed port, so IsolateNetwork has to come first to give the
 * process a loopback and port space of its own.
 */
#include "jamnntpd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "testutil.h"

namespace kivtest {

namespace {

constexpr char kProgram[] = "/usr/sbin/jamnntpd";
constexpr int kReplyTimeoutMs = 10000;

bool LoopbackUp() {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  struct ifreq ifr = {};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
  ok = ok && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  ::close(s);
  return ok;
}

}  // namespace

bool JamNntpdInstalled() { return ::access(kProgram, X_OK) == 0; }

bool IsolateNetwork(std::string& why) {
  // A fresh namespace each time, so that a peer's port left in TIME_WAIT by
  // an earlier test is not in the way.
  if (::unshare(CLONE_NEWNET) != 0) {
    why = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    return false;
  }
  if (!LoopbackUp()) {
    why = "cannot bring lo up in the new network namespace";
    return false;
  }
  return true;
}

JamNntpd::JamNntpd(const std::string& dir, const std::string& tag, const std::string& basePath) {
  WriteFile(dir + "/groups", tag + " A 2:280/1 " + basePath + "\n");
  WriteFile(dir + "/allow", "127.0.0.1 * *\n");
  WriteFile(dir + "/users", "");
  const std::vector<std::string> argv{kProgram, "-p", std::to_string(kPort), "-g", dir + "/groups",
                                      "-a", dir + "/allow", "-u", dir + "/users",
                                      "-l", dir + "/jamnntpd.log", "-noecholog", "-m", "20"};
  pid_ = ::fork();
  if (pid_ == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    // execv wants a null-terminated array of char*. The pointers lead into argv's strings, which
    // stay alive until the new program replaces this image.
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(kProgram, args.data());
    ::_exit(127);
  }
  // Ready once it accepts a connection.
  for (int i = 0; i < 200 && pid_ > 0; ++i) {
    // The wait is up to 200 tries with 20 ms between them, about 4 s when connections are refused
    // at once. A probe counts as connected only after a good greeting, not merely an accepted
    // connection.
    NntpSession probe;
    if (probe.Connected()) {
      probe.Command("QUIT");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

JamNntpd::~JamNntpd() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // The child has 100 polls of 10 ms, about a second, to go by itself before SIGKILL. The waitpid
  // that sees it gone also reaps it, so no zombie is left.
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

NntpSession::NntpSession() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(JamNntpd::kPort);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  greeting_ = ReadLine();
  // Matches 200 and 201 alike. A timeout gives an empty greeting, which fails here too. greeting_
  // keeps the refused text although the session is closed.
  if (greeting_.rfind("20", 0) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

NntpSession::~NntpSession() {
  if (fd_ >= 0) ::close(fd_);
}

bool NntpSession::Send(const std::string& text) {
  std::size_t done = 0;
  while (fd_ >= 0 && done < text.size()) {
    // send may take only part of the text, hence the loop over done. MSG_NOSIGNAL turns a peer
    // that has gone into an error return instead of a SIGPIPE that would end the test process.
    const ssize_t n = ::send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return done == text.size();
}

std::string NntpSession::ReadLine() {
  for (;;) {
    // The buffer is searched before the socket is read, because one recv can bring several lines;
    // what follows the first CRLF stays for the next call. An empty result can be a blank line as
    // well as a timeout or a closed connection.
    const std::size_t end = buffer_.find("\r\n");
    if (end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 2);
      return line;
    }
    if (fd_ < 0) return {};
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, kReplyTimeoutMs) <= 0) return {};
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return {};
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::string NntpSession::Command(const std::string& line) {
  if (!Send(line + "\r\n")) return {};
  return ReadLine();
}

std::vector<std::string> NntpSession::Block() {
  std::vector<std::string> lines;
  for (int guard = 0; guard < 1000000; ++guard) {
    std::string line = ReadLine();
    if (line == "." || (line.empty() && fd_ < 0)) break;
    // Undoes the sender's dot stuffing: "..x" becomes ".x". The lone "." was tested before this,
    // so a text line holding just a dot, sent as "..", does not end the block.
    if (line.rfind("..", 0) == 0) line.erase(0, 1);
    lines.push_back(line);
  }
  return lines;
}

std::string NntpSession::Post(const std::vector<std::string>& article) {
  const std::string go = Command("POST");
  // 340 is the server's request for the article. Any other status is the final answer, and no
  // article text is sent after it.
  if (go.rfind("340", 0) != 0) return go;
  std::string text;
  // A line that begins with a dot gets a second one, so "." travels as ".." and cannot be taken
  // for the end mark added below.
  for (const std::string& line : article) text += (line.rfind(".", 0) == 0 ? "." : "") + line + "\r\n";
  text += ".\r\n";
  if (!Send(text)) return {};
  return ReadLine();
}

}  // namespace kivtest
