// The tests' FastCGI side: a kivweb backend started on a listening unix
// socket (as spawn-fcgi starts one), and a client that sends it one
// request and reads the response, as a web server would.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kivtest {

struct FcgiResponse {
  bool complete = false;  // the backend ended the request (END_REQUEST)
  std::string out;        // its standard output: the CGI response
  std::string err;
  int appStatus = -1;
};

// One request over the socket. params are "NAME=value" entries.
FcgiResponse FcgiRequest(const std::string& socketPath, const std::vector<std::string>& params,
                         const std::string& body = {});
// The request's first bytes only: the connection is closed before its
// body is complete and before its response is read.
void FcgiAbandonedRequest(const std::string& socketPath, const std::vector<std::string>& params,
                          const std::string& bodyStart);

// kivweb serving FastCGI on a socket in dir, with env added to the
// process environment (its settings), in workDir.
class FcgiBackend {
 public:
  FcgiBackend(const std::string& dir, const std::vector<std::string>& env,
              const std::string& workDir = {});
  ~FcgiBackend();  // SIGTERM, then waits
  FcgiBackend(const FcgiBackend&) = delete;
  FcgiBackend& operator=(const FcgiBackend&) = delete;

  const std::string& Socket() const { return socket_; }
  pid_t Pid() const { return pid_; }
  FcgiResponse Request(const std::vector<std::string>& params, const std::string& body = {}) const {
    return FcgiRequest(socket_, params, body);
  }
  // The worker processes serving the socket now.
  std::vector<pid_t> Workers() const;
  // Ends the backend; its exit status.
  int Stop();

 private:
  std::string socket_;
  pid_t pid_ = -1;
};

}  // namespace kivtest
