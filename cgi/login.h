// The web login. A web user is identified across requests by three numbers:
// the record number in users.bbs, the checksum of the password (the
// PasswordCrc the user base keeps) and the online-user node the login
// occupies. Action 1 checks a name and password, occupies a web node and runs
// "login", which hands the three numbers to the browser; later requests give
// them back to web_matchcredentials. Action 2 re-establishes the login
// through "getcreds", books the end of the call, frees the node and runs
// "logout".
//
// Every login also gets a random secret (bbsdata/websession.h), which the
// browser keeps in the HttpOnly cookie kivsid and which every signed-in
// request must bring: the three numbers alone, an old login's numbers or a
// checksum open nothing. Logging out and the sweep drop the secret.
//
// Web nodes count from 1000. A web node whose entry has not been active for
// 900 seconds is stale: web_matchcredentials refuses it and the sweep of the
// next login or logout frees it and books the user's call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kiv {

// Request fields of the login (matched case-insensitively).
inline constexpr std::string_view kUserNameField = "kiv_username";
inline constexpr std::string_view kPasswordField = "kiv_password";
inline constexpr std::string_view kPasswordCrcField = "kiv_passwordcrc";
inline constexpr std::string_view kUserRecField = "kiv_userrec";
// The cookie that carries the login's secret.
inline constexpr std::string_view kSessionCookie = "kivsid";

constexpr int64_t kInactivityLimit = 900;  // seconds
constexpr int32_t kMaxLoginRecord = 65535;

// Error codes of web_matchcredentials.
enum CredentialError : int32_t {
  kCredentialsOk = 0,
  kCredentialsBadChecksum = 1,
  kCredentialsNotOnNode = 2,
  kCredentialsNoEntry = 3,
  kCredentialsInactive = 4,
};

// The login state of the process; all false or 0 at start.
struct LoginState {
  bool LoggedOn = false;
  int32_t LoginRecordNumber = 0;
  int32_t LoginPasswordCrc = 0;
  int32_t LoginNode = 0;
  bool AllowRelogin = false;
  // The users.bbs record the session user was last read from by the login
  // (-1: none); unlike the exit information's 16-bit copy it holds every
  // record number up to 65535.
  int32_t sessionRecord = -1;
};
LoginState& Login();
// Back to the start-up state (tests).
void ResetLogin();

// Reads record n of users.bbs into the session user and its extension
// record (session effects on) and makes it the session's record.
void LoadSessionUser(int32_t n);
// The session user is one who may log on: it has a name and is not deleted
// (a record past the end of users.bbs reads as all zeros).
bool SessionUserCanLogOn();

// Action 1 of the main line.
void LoginAction();
// Action 2 of the main line.
void LogoutAction();

// Occupies a web node for the session user (the one the user already holds,
// else the first free one, chosen and written under the node allocation
// lock), loads the session and marks the process logged on; then sweeps.
// False, with problem saying why, when the lock could not be had or the
// entry could not be written: then nobody is logged on.
bool CompleteLogin(std::string& problem);

// Loads the session data for the session user: exit information, age,
// limits, language record and the script directory. The call counters stay
// as stored: a call is counted once, when it ends.
void SetupSession();

// Sysop settings. KIVWEB_CHECKSUM_LOGIN=1: a login may give the password's
// checksum (kiv_passwordcrc) in place of the password, and
// web_matchcredentials with a new login allowed may start one from the
// three numbers. KIVWEB_QUERY_LOGIN=1: the password or checksum may come in
// the query string. Both are off by default.
bool ChecksumLoginAllowed();
bool QueryLoginAllowed();

// A new secret for the login's node, sent as the kivsid cookie (HttpOnly,
// SameSite=Lax, Secure over HTTPS) while the header is still open. False
// when none could be made; the node then has none.
bool IssueSessionSecret();
// Drops the secret of the session's node and, while the header is open,
// tells the browser to forget the cookie.
void EndSessionSecret();

// The check behind web_matchcredentials; error receives a CredentialError.
// A record number outside 0 to 65535, past the end of users.bbs or of a
// deleted user is refused with error 3. The request must bring the node's
// secret in the kivsid cookie; without it the user does not count as online
// on that node (error 2). No outcome counts as a failed login.
bool MatchCredentials(int32_t recordNumber, int32_t checksum, int32_t node, bool allowNewLogin,
                      int32_t& error);

// Failed logins per user record and client address (REMOTE_ADDR;
// cgi/login_throttle.cpp): after kMaxFailedLogins wrong passwords or
// checksums given to the login within kFailureWindow seconds the record is
// refused from that address until the window has passed; the limit is
// logged once per window. KIVWEB_LOGIN_THROTTLE=0 turns it off.
constexpr uint16_t kMaxFailedLogins = 10;
constexpr int64_t kFailureWindow = 900;  // seconds
bool LoginThrottleEnabled();
bool LoginThrottled(int32_t record);
void CountFailedLogin(int32_t record);
// A login that succeeded starts the count afresh.
void ClearFailedLogins(int32_t record);

// Frees web nodes whose entries are stale (and records with a negative line
// number), booking each stale user's call.
void SweepStaleWebNodes();

// Books the end of the current call at logout and frees the node.
void FinishCall();

// A decimal request value: blanks around it ignored, an optional sign; 0
// when it is no number, the largest value of its sign when it is too large
// for 64 bits (so an oversized number is never taken for a small one).
// ParseDecimal says whether the text is a number at all.
bool ParseDecimal(std::string_view text, int64_t& value);
int64_t DecimalValue(std::string_view text);

// The display-code expansion web_showhtmlfile applies to each line of an
// HTML file (nullptr: lines go out as they stand).
using DisplayCodeExpander = std::string (*)(std::string_view line);
void SetDisplayCodeExpander(DisplayCodeExpander expander);

// Sends an HTML file: a bare name is looked up in the web HTM directory.
// The file is opened read-only. False (nothing written) when it cannot be
// opened.
bool ShowHtmlFile(std::string_view name);

// The login built-ins of the Web family (web_getuin, web_getuir,
// web_getuip, web_showhtmlfile, web_setlogindata, web_isloggedon,
// web_matchcredentials) are LoginBuiltins of cgi/web_builtins.h, defined in
// cgi/login_builtins.cpp.

}  // namespace kiv
