// The web built-ins of the request and the response: form fields, cookies,
// the Content-type header and extra header lines, conversions, running
// another script or the error page. The login's built-ins (web_getuin,
// web_getuir, web_getuip, web_setlogindata, web_isloggedon,
// web_matchcredentials) are LoginBuiltins; web_showhtmlfile is not handled
// yet.
#pragma once

namespace kiv {

class BuiltinCall;

// The handler of the Web family of the built-in table; the numbers it has no
// case for go to LoginBuiltins.
bool WebBuiltins(BuiltinCall& call);

// The login's web built-ins (defined by the login, cgi/login_actions.cpp);
// false for a number it has no case for.
bool LoginBuiltins(BuiltinCall& call);

}  // namespace kiv
