// The resident backend: when its standard input is a listening socket
// (lighttpd's mod_fastcgi with bin-path, Apache mod_fcgid, spawn-fcgi, a
// systemd socket unit with StandardInput=socket) kivweb serves FastCGI
// requests on it, one after the other, each in a RequestContext of its own.
//
// The process on the socket keeps KIVWEB_FCGI_PROCESSES worker processes
// serving it and starts a new one whenever one ends: after a crash, after a
// request over the CPU-time limit, or after KIVWEB_FCGI_MAX_REQUESTS
// requests. SIGTERM, SIGINT or SIGHUP end the backend: idle workers at
// once, busy ones after their request.
#pragma once

namespace kiv {

// Settings of the backend, read once from its own environment at start.
struct BackendSettings {
  int processes = 1;      // KIVWEB_FCGI_PROCESSES, 1 to 256
  long maxRequests = 0;   // KIVWEB_FCGI_MAX_REQUESTS; 0: no limit
  static BackendSettings FromEnvironment();
};

// True when standard input is a socket that accepts connections.
bool InputIsListeningSocket();

// Serves FastCGI on standard input until asked to stop; the exit code.
int ServeFastCgi(const BackendSettings& settings);

}  // namespace kiv
