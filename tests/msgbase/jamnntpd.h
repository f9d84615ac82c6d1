// Debian's jamnntpd (an independent JAM implementation serving a base over
// NNTP) as a test peer. It has no listen-address option, so it only ever
// runs inside a network namespace of the test process's own, with only the
// loopback interface up.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kivtest {

// Moves this process into a new network namespace of its own and brings lo
// up; false (with the reason) when that cannot be done here.
bool IsolateNetwork(std::string& why);
bool JamNntpdInstalled();

class JamNntpd {
 public:
  // Serves the JAM base at basePath (no extension) as group tag, from the
  // configuration files it writes into dir.
  JamNntpd(const std::string& dir, const std::string& tag, const std::string& basePath);
  ~JamNntpd();
  JamNntpd(const JamNntpd&) = delete;
  JamNntpd& operator=(const JamNntpd&) = delete;
  bool Running() const { return pid_ > 0; }

  static constexpr int kPort = 5119;

 private:
  pid_t pid_ = -1;
};

// One NNTP connection to the peer.
class NntpSession {
 public:
  NntpSession();
  ~NntpSession();
  bool Connected() const { return fd_ >= 0; }
  const std::string& Greeting() const { return greeting_; }
  // Sends a command, gives its status line.
  std::string Command(const std::string& line);
  // The lines of a multi-line answer, up to the lone ".", unstuffed.
  std::vector<std::string> Block();
  // POST with the article's header lines and body lines; the final status.
  std::string Post(const std::vector<std::string>& article);

 private:
  std::string ReadLine();
  bool Send(const std::string& text);
  int fd_ = -1;
  std::string buffer_;
  std::string greeting_;
};

}  // namespace kivtest
