// Actions 1 and 2 of the main line: log in with a name (or record number)
// and password (or checksum), and log out.
#include <climits>
#include <cstdlib>
#include <cstdint>
#include <string>
#include <utility>

#include "bbsdata/session.h"
#include "support/requestscope.h"
#include "bbsdata/useron.h"
#include "bbsdata/users.h"
#include "cgi/login.h"
#include "cgi/mainline.h"
#include "platform/log.h"
#include "support/crc.h"
#include "support/requestscope.h"
#include "support/strings.h"

namespace kiv {

namespace {

// The record a login names, or -1. A record number that is no number or
// lies outside 0 to 65535 names no user; a name may find a record beyond
// 65535, which the caller refuses.
int32_t RequestedRecord(std::string_view name) {
  WebRequest& request = CurrentRequest();
  if (request.FieldIndex(kUserRecField) < 0) return SearchUser(name);
  int64_t n = 0;
  if (!ParseDecimal(request.GetField(kUserRecField, true), n)) return -1;
  return n >= 0 && n <= kMaxLoginRecord ? static_cast<int32_t>(n) : -1;
}

std::string EnvText(const char* name) {
  const char* v = RequestVariable(name);
  return v != nullptr ? v : "";
}

// The login form was sent by a page of another site: its Origin names
// another host than the request's, or is "null" (a sandboxed or
// privacy-stripped page), or, without an Origin, the browser says the
// request is cross-site. Clients that send neither (text browsers, tools)
// are taken as they are.
bool ForeignLoginForm() {
  const std::string origin = EnvText("HTTP_ORIGIN");
  if (!origin.empty()) {
    const size_t scheme = origin.find("://");
    if (scheme == std::string::npos) return true;
    std::string host = origin.substr(scheme + 3);
    if (const size_t slash = host.find('/'); slash != std::string::npos) host.resize(slash);
    return host.empty() || SupCase(host) != SupCase(EnvText("HTTP_HOST"));
  }
  return SupCase(EnvText("HTTP_SEC_FETCH_SITE")) == "CROSS-SITE";
}

// A checksum as scripts hand it on: the signed 32-bit value, or the same
// bits written unsigned.
uint32_t RequestedChecksum() {
  WebRequest& request = CurrentRequest();
  if (request.FieldIndex(kPasswordCrcField) >= 0) {
    const int64_t v = DecimalValue(request.GetField(kPasswordCrcField, true));
    return v >= INT32_MIN && v <= int64_t{UINT32_MAX} ? static_cast<uint32_t>(v) : 0;
  }
  // The password itself goes no further than this checksum.
  return RaCrc(request.GetField(kPasswordField, true), true);
}

}  // namespace

void LoginAction() {
  WebRequest& request = CurrentRequest();
  if (ForeignLoginForm()) {
    ShowErrorPage(kErrorAccessDenied, "the login form did not come from this board");
    return;
  }
  // A password in the address lands in the web server's logs.
  if (!QueryLoginAllowed() &&
      (request.FieldInQuery(kPasswordField) || request.FieldInQuery(kPasswordCrcField))) {
    ShowErrorPage(kErrorAccessDenied,
                  "a password is not taken in the address, please use the login form");
    return;
  }
  // A checksum stands for the password; only the sysop can allow it.
  if (request.FieldIndex(kPasswordCrcField) >= 0 && !ChecksumLoginAllowed()) {
    ShowErrorPage(kErrorAccessDenied, "login by password checksum is turned off on this board");
    return;
  }
  std::string name;
  if (request.FieldIndex(kUserRecField) < 0 &&
      !RequireField(kUserNameField, "Unable to retrieve \"kiv_username\" field - aborting KivWEB",
                    kWebStringMax, name))
    return;
  const uint32_t checksum = RequestedChecksum();

  LoginState& login = Login();
  login.LoginRecordNumber = RequestedRecord(name);
  if (login.LoginRecordNumber < 0) {
    ShowErrorPage(kErrorUnknownUser, name);
    return;
  }
  // Signed-in pages know users by record numbers up to 65535.
  if (login.LoginRecordNumber > kMaxLoginRecord) {
    LogEntry('!', "Web login refused for user record " + FStr(login.LoginRecordNumber) +
                      ": web logins take user records up to " + FStr(kMaxLoginRecord));
    ShowErrorPage(kErrorAccessDenied,
                  "this account cannot sign in on the web (user record beyond 65535), "
                  "please ask the sysop");
    return;
  }
  GetUserExtSize();
  LoadSessionUser(login.LoginRecordNumber);
  if (!SessionUserCanLogOn()) {
    ShowErrorPage(kErrorUnknownUser, name);
    return;
  }
  const auto user = std::as_const(Session().exitInfo).User();
  // A record that has seen too many failures is refused, right or wrong,
  // until its window has passed.
  if (LoginThrottled(login.LoginRecordNumber)) {
    ShowErrorPage(kErrorInvalidPassword, "");
    return;
  }
  if (checksum != GetU32(user, UserRecord::kPasswordCrc)) {
    CountFailedLogin(login.LoginRecordNumber);
    ShowErrorPage(kErrorInvalidPassword, "");
    return;
  }
  login.LoginPasswordCrc = static_cast<int32_t>(GetU32(user, UserRecord::kPasswordCrc));
  // A login that is not in the online-user file would be refused by the
  // very next request: it fails here, before "login" can hand out cookies.
  // The node, its entry and its secret in one hold of the lock: no other
  // login of the same user comes between them. The page waits until after.
  std::string problem;
  {
    NodeAllocationLock lock;
    if (!lock.Held()) {
      problem = OnlineFileProblem(lock.Error());
    } else if (CompleteLogin(problem) && !IssueSessionSecret()) {
      // Without its secret the login could never be used: nobody is online.
      ClearUserOn();
      login.LoggedOn = false;
      Session().UserLoggedOn = false;
      problem = "the login could not be recorded";
    }
  }
  if (!login.LoggedOn) {
    ShowErrorPage(kErrorAccessDenied, problem);
    return;
  }
  ClearFailedLogins(login.LoginRecordNumber);
  if (!RunScript(kLoginScript, "", true, true).success)
    ShowErrorPage(kErrorScriptNotFound, kLoginScript);
}

void LogoutAction() {
  RunScript(kGetCredsScript, "", true, true);
  if (!Login().LoggedOn) {
    ShowErrorPage(kErrorAccessDenied, "");
    return;
  }
  {
    // Under the lock the node is checked again: of several logouts of one
    // session sent at once only the first still finds it and books the call.
    NodeAllocationLock lock;
    if (!lock.Held()) {
      ShowErrorPage(kErrorAccessDenied, OnlineFileProblem(lock.Error()));
      return;
    }
    if (!NodeHoldsSessionUser()) {
      ShowErrorPage(kErrorAccessDenied, "");
      return;
    }
    FinishCall();
    EndSessionSecret();
    SweepStaleWebNodes();
  }
  RunScript(kLogoutScript, "", true, true);
}

}  // namespace kiv
