#include "webserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace kivtest {

namespace {

// Binding with port 0 lets the kernel choose a free port, and getsockname tells which. The port is
// released again on return, so another process may take it before lighttpd does; the constructor
// then tries a new one. Gives -1 when binding fails.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// The caller owns the returned descriptor and must close it; -1 means that nothing accepted the
// connection.
int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // After 30 seconds without data recv fails, so a program that hangs cannot block the test run
  // for good.
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

}  // namespace

const char* FindLighttpd() {
  for (const char* p : {"/usr/sbin/lighttpd", "/usr/bin/lighttpd", "/usr/local/sbin/lighttpd"})
    if (::access(p, X_OK) == 0) return p;
  return nullptr;
}

// The name must be given in lower case, as ParseResponse stores it; a missing header and an empty
// one both give an empty string.
std::string HttpResponse::Header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

std::vector<std::string> HttpResponse::Headers(const std::string& name) const {
  std::vector<std::string> values;
  // A multimap keeps equal keys in the order of insertion, so the values come in the order the
  // server sent them.
  for (auto [it, end] = headers.equal_range(name); it != end; ++it) values.push_back(it->second);
  return values;
}

HttpResponse ParseResponse(const std::string& raw) {
  HttpResponse r;
  size_t end = raw.find("\r\n\r\n");
  // Without the HTTP/1. prefix or the blank line the result stays empty with status 0.
  if (raw.rfind("HTTP/1.", 0) != 0 || end == std::string::npos) return r;
  // In "HTTP/1.1 200 OK" the code starts at offset 9, and atoi stops at the blank after it.
  r.status = std::atoi(raw.c_str() + 9);
  size_t p = raw.find("\r\n") + 2;
  while (p < end) {
    // The last header line ends at the blank line's first CR LF, so a line end is found for every
    // p below end.
    size_t eol = raw.find("\r\n", p);
    std::string line = raw.substr(p, eol - p);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // Blanks after the colon are skipped; a header with nothing else after it is stored with an
      // empty value.
      size_t v = line.find_first_not_of(' ', colon + 1);
      r.headers.emplace(name, v == std::string::npos ? "" : line.substr(v));
    }
    p = eol + 2;
  }
  r.body = raw.substr(end + 4);
  return r;
}

WebServer::WebServer(const std::string& boardDir) {
  const char* binary = FindLighttpd();
  if (binary == nullptr) return;
  const std::string www = boardDir + "www";
  const std::string site = KIVWEB_BIN_DIR "/../site/";
  ::mkdir(www.c_str(), 0755);
  const char* asan = std::getenv("ASAN_OPTIONS");
  WriteFile(www + "/index.html", ReadFile(site + "html/index.html"));
  WriteFile(www + "/kivweb.cgi",
            "#!/bin/sh\nKIVWEB='" + boardDir + "'\nexport KIVWEB\n" +
                (asan ? "ASAN_OPTIONS='" + std::string(asan) + "'\nexport ASAN_OPTIONS\n"
                      : std::string()) +
                "exec '" KIVWEB_BIN_DIR "/kivweb'\n");
  ::chmod((www + "/kivweb.cgi").c_str(), 0755);
  for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) {
    port_ = FreePort();
    const std::string conf = boardDir + "lighttpd.conf";
    WriteFile(conf, "server.document-root = \"" + www +
                        "\"\n"
                        "server.bind = \"127.0.0.1\"\n"
                        "server.port = " +
                        std::to_string(port_) +
                        "\n"
                        "server.modules = (\"mod_cgi\")\n"
                        "server.errorlog = \"" +
                        boardDir +
                        "error.log\"\n"
                        "index-file.names = (\"index.html\")\n"
                        "cgi.assign = (\".cgi\" => \"\")\n"
                        "include \"" +
                        site + "webserver/lighttpd-kivweb.conf\"\n");
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execl(binary, binary, "-D", "-f", conf.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    if (pid < 0) break;
    if (WaitUntilServing(pid)) {
      pid_ = pid;
    } else {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
}

// Waiting after the signal means the server has ended before the destructor returns, and leaves no
// zombie.
WebServer::~WebServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

HttpResponse WebServer::Request(const std::string& method, const std::string& target,
                                const std::string& body, const std::vector<std::string>& headers,
                                const std::string& version) const {
  int fd = Connect(port_);
  if (fd < 0) return {};
  std::string req = method + " " + target + " " + version +
                    "\r\nHost: 127.0.0.1\r\n"
                    "Connection: close\r\n";
  for (const std::string& h : headers) req += h + "\r\n";
  // Only a POST gets a length and a form type; extra headers are passed without their line ends.
  if (method == "POST")
    req += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  for (size_t done = 0; done < req.size();) {
    // send may take only part of the data, hence the loop; MSG_NOSIGNAL turns a closed connection
    // into an error instead of a SIGPIPE that would end the test program.
    ssize_t n = ::send(fd, req.data() + done, req.size() - done, MSG_NOSIGNAL);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  std::string raw;
  char buf[65536];
  // The request asks for Connection: close, so the end of the stream marks the end of the
  // response. A timeout ends the loop too, and what has arrived is parsed.
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    raw.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return ParseResponse(raw);
}

// Polls port_, which must already be set, up to 100 times with 50 ms pauses, so for about five
// seconds.
bool WebServer::WaitUntilServing(pid_t pid) {
  for (int i = 0; i < 100; ++i) {
    // WNOHANG returns at once; it gives pid only when the child has ended, for example because its
    // port was taken or exec failed.
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return false;  // it gave up
    int fd = Connect(port_);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace kivtest
