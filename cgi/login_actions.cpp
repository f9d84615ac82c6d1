// Actions 1 and 2 of the main line: log in with a name (or record number)
// and password (or checksum), and log out.
#include <climits>
#include <cstdint>
#include <string>
#include <utility>

#include "bbsdata/session.h"
#include "bbsdata/useron.h"
#include "bbsdata/users.h"
#include "cgi/login.h"
#include "cgi/mainline.h"
#include "support/crc.h"

namespace kiv {

namespace {

// The record a login names, or -1. A record number that is no number or
// lies outside 0 to 65535 names no user.
int32_t RequestedRecord(std::string_view name) {
  WebRequest& request = CurrentRequest();
  if (request.FieldIndex(kUserRecField) < 0) return SearchUser(name);
  int64_t n = 0;
  if (!ParseDecimal(request.GetField(kUserRecField, true), n)) return -1;
  return n >= 0 && n <= kMaxLoginRecord ? static_cast<int32_t>(n) : -1;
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
  std::string problem;
  if (!CompleteLogin(problem)) {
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
    SweepStaleWebNodes();
  }
  RunScript(kLogoutScript, "", true, true);
}

}  // namespace kiv
