// kivweb behind a real web server: lighttpd on 127.0.0.1 with mod_cgi, a
// generated configuration and a free port; requests go over HTTP.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "board.h"

namespace {

using kivtest::Board;
using kivtest::PageScript;

const char* FindLighttpd() {
  for (const char* p : {"/usr/sbin/lighttpd", "/usr/bin/lighttpd", "/usr/local/sbin/lighttpd"})
    if (::access(p, X_OK) == 0) return p;
  return nullptr;
}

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
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

struct HttpResponse {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

HttpResponse ParseResponse(const std::string& raw) {
  HttpResponse r;
  size_t end = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.", 0) != 0 || end == std::string::npos) return r;
  r.status = std::atoi(raw.c_str() + 9);
  size_t p = raw.find("\r\n") + 2;
  while (p < end) {
    size_t eol = raw.find("\r\n", p);
    std::string line = raw.substr(p, eol - p);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      size_t v = line.find_first_not_of(' ', colon + 1);
      r.headers.emplace(name, v == std::string::npos ? "" : line.substr(v));
    }
    p = eol + 2;
  }
  r.body = raw.substr(end + 4);
  return r;
}

// lighttpd serving kivweb.cgi from a board; stopped by its process id.
class Server {
 public:
  explicit Server(const Board& board) {
    const char* binary = FindLighttpd();
    if (binary == nullptr) return;
    const std::string www = board.Dir() + "www";
    ::mkdir(www.c_str(), 0755);
    const char* asan = std::getenv("ASAN_OPTIONS");
    kivtest::WriteFile(www + "/kivweb.cgi",
                       "#!/bin/sh\nKIVWEB='" + board.Dir() + "'\nexport KIVWEB\n" +
                           (asan ? "ASAN_OPTIONS='" + std::string(asan) + "'\nexport ASAN_OPTIONS\n"
                                 : std::string()) +
                           "exec '" KIVWEB_BIN_DIR "/kivweb'\n");
    ::chmod((www + "/kivweb.cgi").c_str(), 0755);
    for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) {
      port_ = FreePort();
      const std::string conf = board.Dir() + "lighttpd.conf";
      kivtest::WriteFile(conf, "server.document-root = \"" + www +
                                   "\"\n"
                                   "server.bind = \"127.0.0.1\"\n"
                                   "server.port = " +
                                   std::to_string(port_) +
                                   "\n"
                                   "server.modules = (\"mod_cgi\")\n"
                                   "server.errorlog = \"" +
                                   board.Dir() +
                                   "error.log\"\n"
                                   "cgi.assign = (\".cgi\" => \"\")\n");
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
  ~Server() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool Running() const { return pid_ > 0; }

  HttpResponse Request(const std::string& method, const std::string& target,
                       const std::string& body = "",
                       const std::vector<std::string>& headers = {}) const {
    int fd = Connect(port_);
    if (fd < 0) return {};
    std::string req = method + " " + target +
                      " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                      "Connection: close\r\n";
    for (const std::string& h : headers) req += h + "\r\n";
    if (method == "POST")
      req += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    for (size_t done = 0; done < req.size();) {
      ssize_t n = ::send(fd, req.data() + done, req.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    std::string raw;
    char buf[65536];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
      raw.append(buf, static_cast<size_t>(n));
    ::close(fd);
    return ParseResponse(raw);
  }

 private:
  bool WaitUntilServing(pid_t pid) {
    for (int i = 0; i < 100; ++i) {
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

  pid_t pid_ = -1;
  int port_ = 0;
};

// Writes the fields and the login cookie a browser sent.
std::string EchoScript() {
  PageScript s;
  s.Call("web_sendcookie", {std::string("kivsession=1001-4242; Path=/")})
      .Call("web_sendheader", {std::string("X-KivWEB:"), std::string("echo")})
      .Call("web_openoutput", {std::string("text/html")});
  for (std::string n : {"a", "b", "long"}) {
    std::string label = n;
    label += '=';
    s.Text(label).Call("web_getformdata", {n}).Line();
  }
  s.Text("longbig=").Call("web_getbigformdata", {std::string("long")}).Line();
  s.Text("cookie=").Call("web_getcookie", {std::string("kivlogin")}).Line();
  return s.Bytes();
}

class Http : public ::testing::Test {
 protected:
  void SetUp() override {
    board.AddScript("echo.kvm", EchoScript());
    server = std::make_unique<Server>(board);
    if (!server->Running())
      GTEST_SKIP() << "lighttpd could not be started (is the lighttpd package installed?)";
  }
  Board board;
  std::unique_ptr<Server> server;
};

TEST_F(Http, GetAndPostFormsReachTheScript) {
  // A long query string loses nothing.
  const std::string longQuery(600, 'q');
  HttpResponse r =
      server->Request("GET", "/kivweb.cgi?action=3&script=echo&a=1+2%2B3&b=%e9&long=" + longQuery);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-type"), "text/html");
  EXPECT_EQ(r.body, "a=1 2+3\r\nb=\xE9\r\nlong=Field to big for string!\r\nlongbig=" + longQuery +
                        "\r\ncookie=\r\n");

  const std::string longValue(300, 'z');
  r = server->Request("POST", "/kivweb.cgi",
                      "action=3&script=echo&a=x+y%26z&b=%3Cb%3E&long=" + longValue + "%21");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "a=x y&z\r\nb=<b>\r\nlong=Field to big for string!\r\nlongbig=" + longValue +
                        "!\r\ncookie=\r\n");
}

TEST_F(Http, ScriptHeaderLinesCookiesAndALongCookieHeader) {
  const std::string cookies =
      "Cookie: theme=" + std::string(400, 't') + "; other=1;kivlogin=1001-7-1000";
  HttpResponse r = server->Request("GET", "/kivweb.cgi?action=3&script=echo", "", {cookies});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("set-cookie"), "kivsession=1001-4242; Path=/");
  EXPECT_EQ(r.Header("x-kivweb"), "echo");
  EXPECT_NE(r.body.find("cookie=1001-7-1000\r\n"), std::string::npos) << r.body;
}

TEST_F(Http, BuiltInPages) {
  HttpResponse r = server->Request("GET", "/kivweb.cgi?action=3&script=nosuch%3Cp%3E");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-type"), "text/html");
  EXPECT_NE(r.body.find("Error-handler script is not available!"), std::string::npos);
  EXPECT_NE(r.body.find("KivWEB error: #5 - Unable to find specified script<BR>"),
            std::string::npos);
  EXPECT_NE(r.body.find("Extra error msg: nosuch&lt;p&gt;()<BR>"), std::string::npos);

  r = server->Request("GET", "/kivweb.cgi?script=echo");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body,
            "\r\n\r\n<HTML>\r\n  <BODY>\r\n    <B>\r\n      Unable to retrieve &quot;action&quot; "
            "field - aborting KivWEB\r\n    </B>\r\n  </BODY>\r\n</HTML>\r\n");
}

}  // namespace
