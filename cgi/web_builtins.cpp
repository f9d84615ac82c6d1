// The Web family: thin calls into the request, the response writer, the
// HTML conversions and the main line.
#include "cgi/web_builtins.h"

#include <array>
#include <cstddef>
#include <ctime>
#include <string>

#include "bbsdata/record_args.h"
#include "cgi/download.h"
#include "cgi/html.h"
#include "cgi/signup.h"
#include "cgi/mainline.h"
#include "engine/gate.h"
#include "engine/runner.h"
#include "support/dates.h"

namespace kiv {

namespace {

// String arguments are host strings, read where they lie: the callees
// read them before anything changes a slot (a script run gets copies).
std::string_view Arg(BuiltinCall& call, int k) {
  return call.StrView(k).substr(0, kWebStringMax);
}

}  // namespace

bool WebBuiltins(BuiltinCall& call) {
  WebRequest& request = CurrentRequest();
  switch (call.Number()) {
    case BuiltinNumber("web_getdatetime"):
      call.ReturnStr(UnixToRfcDate(static_cast<int64_t>(std::time(nullptr)), ""));
      return true;
    case BuiltinNumber("web_getcookie"):
      call.ReturnStr(GetRequestCookie(Arg(call, 0)));
      return true;
    case BuiltinNumber("web_getformdata"):
      call.ReturnStr(request.GetField(Arg(call, 0), true));
      return true;
    case BuiltinNumber("web_foundfield"):
      call.ReturnInt(request.FieldIndex(Arg(call, 0)));
      return true;
    case BuiltinNumber("web_runerrorscript"):
      ShowErrorPage(call.Int(0), std::string(Arg(call, 1)));
      return true;
    case BuiltinNumber("web_runscript"):
      // Scripts name scripts: no filter, so another directory may be named.
      call.ReturnBool(
          RunScript(std::string(Arg(call, 0)), std::string(Arg(call, 1)), false, true).success);
      return true;
    case BuiltinNumber("web_convertlink"):
      call.ReturnStr(UrlEncode(Arg(call, 0)));
      return true;
    case BuiltinNumber("web_openoutput"):
      request.SendHeader(Arg(call, 0));
      return true;
    case BuiltinNumber("web_escapehtml"): {
      const std::string_view text = Arg(call, 0);
      if (IsPlainHtmlText(text))
        call.ReturnStr(text);  // a new slot: copied before the allocation
      else
        call.ReturnStr(BoardTextHtml(text));
      return true;
    }
    case BuiltinNumber("web_esctononesc"):
      call.ReturnStr(EntitiesToText(Arg(call, 0)));
      return true;
    case BuiltinNumber("web_sendheader"):
      request.WriteHeaderLine(Arg(call, 0), Arg(call, 1));
      return true;
    case BuiltinNumber("web_getfieldsize"): {
      int32_t length = 0;
      call.ReturnInt(request.GetFieldPtr(Arg(call, 0), length) == nullptr ? -1 : length);
      return true;
    }
    case BuiltinNumber("web_getbigformdata"):
      call.ReturnStr(request.GetFieldText(Arg(call, 0)));
      return true;
    case BuiltinNumber("web_sendcookie"):
      request.SendCookie(Arg(call, 0));
      return true;
    case BuiltinNumber("web_addnewuser"): {
      std::array<std::byte, kUserRecordSize> user{};
      std::array<std::byte, kUserExtBufferSize> ext{};
      if (!ExportArg(call, 0, user) || !ExportArg(call, 1, ext)) {
        call.ReturnInt(kSignupFailed);
        return true;
      }
      call.ReturnInt(AddWebUser(user, ext));
      return true;
    }
    case BuiltinNumber("web_sendfile"): {
      int32_t remaining = 0;
      call.ReturnInt(SendAreaFile(request, call.Int(0), call.Int(1), remaining));
      call.SetInt(2, remaining);
      return true;
    }
    default:
      return LoginBuiltins(call);
  }
}

}  // namespace kiv
