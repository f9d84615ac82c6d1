// Placeholders of the web login's two actions until the login is built: the
// login replaces this file with its own LoginAction and LogoutAction.
#include "cgi/mainline.h"

namespace kiv {

void LoginAction() { ShowErrorPage(kErrorAccessDenied, ""); }

void LogoutAction() { ShowErrorPage(kErrorAccessDenied, ""); }

}  // namespace kiv
