// Linked into the static kivweb only.
//
// libfcgi can open a listening socket of its own by host name
// (FCGX_OpenSocket with "host:port"), through gethostbyname. kivweb never
// does: it serves the connection the web server hands it on descriptor 0.
// The static program links that one call to this stand-in (ld --wrap), so
// the C library's name-service code, which a static program cannot load
// safely, is not linked at all.
#include <netdb.h>

extern "C" hostent* __wrap_gethostbyname(const char*) {
  h_errno = HOST_NOT_FOUND;
  return nullptr;
}
