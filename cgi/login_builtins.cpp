// The login's built-ins of the Web family: the three login numbers, the
// login check and HTML files.
#include "bbsdata/session.h"
#include "cgi/login.h"
#include "cgi/request.h"
#include "cgi/web_builtins.h"
#include "engine/builtins.h"
#include "engine/gate.h"

namespace kiv {

bool LoginBuiltins(BuiltinCall& call) {
  LoginState& login = Login();
  switch (call.Number()) {
    case BuiltinNumber("web_getuin"): call.ReturnInt(login.LoginNode); return true;
    case BuiltinNumber("web_getuir"): call.ReturnInt(login.LoginRecordNumber); return true;
    case BuiltinNumber("web_getuip"): call.ReturnInt(login.LoginPasswordCrc); return true;
    case BuiltinNumber("web_showhtmlfile"):
      call.ReturnBool(ShowHtmlFile(call.Str(0).substr(0, kWebStringMax)));
      return true;
    case BuiltinNumber("web_setlogindata"):
      login.LoginNode = call.Int(0);
      login.LoginPasswordCrc = call.Int(1);
      login.LoginRecordNumber = call.Int(2);
      login.AllowRelogin = call.Bool(3);
      return true;
    case BuiltinNumber("web_isloggedon"): call.ReturnBool(login.LoggedOn); return true;
    case BuiltinNumber("web_matchcredentials"): {
      int32_t error = kCredentialsOk;
      login.LoggedOn =
          MatchCredentials(call.Int(0), call.Int(1), call.Int(2), login.AllowRelogin, error);
      if (login.LoggedOn) {
        SetupSession();
      } else {
        // The user just read was not verified: the session holds no one.
        Session().UserLoggedOn = false;
      }
      call.SetInt(3, error);
      call.ReturnBool(login.LoggedOn);
      return true;
    }
    default: return false;
  }
}

}  // namespace kiv
