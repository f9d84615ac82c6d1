// Linked into the static kivweb only.
//
// libfcgi can open a listening socket of its own by host name
// (FCGX_OpenSocket with "host:port"), through gethostbyname. kivweb never
// does: it serves the connection the web server hands it on descriptor 0.
// The static program defines that one call itself, as this stand-in, so
// the linker takes no member of the C library for it and the C library's
// name-service code, which a static program cannot load safely, is not
// linked at all.
#include <netdb.h>

extern "C" hostent* gethostbyname(const char*) {
  h_errno = HOST_NOT_FOUND;
  return nullptr;
}
