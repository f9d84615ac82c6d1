// The web built-ins of the request and the response: form fields, cookies,
// the Content-type header and extra header lines, conversions, running
// another script or the error page. The login's built-ins (web_getuin,
// web_getuir, web_getuip, web_setlogindata, web_isloggedon,
// web_matchcredentials) and web_showhtmlfile are not handled here.
#pragma once

namespace kiv {

class BuiltinCall;

// The handler of the Web family of the built-in table.
bool WebBuiltins(BuiltinCall& call);

}  // namespace kiv
