// Placeholders of the web login until it is built: actions 1 and 2 show the
// "Access denied" error page and the login's built-ins have no effect. The
// login replaces this file with its own LoginAction, LogoutAction and
// LoginBuiltins.
#include "cgi/mainline.h"
#include "cgi/web_builtins.h"

namespace kiv {

void LoginAction() { ShowErrorPage(kErrorAccessDenied, ""); }

void LogoutAction() { ShowErrorPage(kErrorAccessDenied, ""); }

bool LoginBuiltins(BuiltinCall&) { return false; }

}  // namespace kiv
