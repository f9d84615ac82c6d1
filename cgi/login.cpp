#include "cgi/login.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <limits>
#include <vector>

#include "bbsdata/config.h"
#include "platform/fileobj.h"
#include "bbsdata/language.h"
#include "bbsdata/session.h"
#include "bbsdata/stats.h"
#include "bbsdata/useron.h"
#include "bbsdata/users.h"
#include "bbsdata/websession.h"
#include "cgi/mainline.h"
#include "platform/log.h"
#include "support/dates.h"
#include "support/requestscope.h"
#include "support/strings.h"

namespace kiv {

namespace {

DisplayCodeExpander gExpander = nullptr;

std::string ClockText(const DateTimeRecord& t) {
  char text[8];
  std::snprintf(text, sizeof text, "%02d:%02d", static_cast<int>(t.hour) % 100,
                static_cast<int>(t.min) % 100);
  return text;
}

std::string CurrentClockText() { return TimeStr(false, false).substr(0, 5); }

// A record that holds no user: past the end of users.bbs (all zeros), or
// deleted. It can never be logged on to, whatever checksum is given.
bool HoldsNoUser(const std::span<const std::byte, kUserRecordSize> user) {
  return Trim(GetPString(user, UserRecord::kName)).empty() ||
         (GetU8(user, UserRecord::kAttribute) & UserRecord::kAttrDeleted) != 0;
}

// Writes the session user back to its record.
void StoreSessionUser() {
  const SessionState& s = Session();
  const int32_t n = Login().sessionRecord;
  if (n > std::numeric_limits<int16_t>::max() && s.UserLoggedOn) {
    WriteUserRecord(n, s.exitInfo.User(), s.userExt.Bytes());
    return;
  }
  UpdateUserRecord();
}

// The node the session user is online on among the web nodes, by Name, then
// by Handle (-1 when not online); the record found is in UserOnBuffer().
int32_t FindWebNode() {
  const auto user = std::as_const(Session().exitInfo).User();
  int32_t node = GetUserOn(GetPString(user, UserRecord::kName), true, true);
  if (node < 0) node = GetUserOn(GetPString(user, UserRecord::kHandle), true, true);
  return node;
}

// One more call: NoCalls and the two one-byte call counters (which stop at
// 255).
void CountCall(std::span<std::byte, kUserRecordSize> user) {
  PutU32(user, UserRecord::kNoCalls, GetU32(user, UserRecord::kNoCalls) + 1);
  for (const std::size_t at : {UserRecord::kCallCounter, UserRecord::kCallCounter2})
    if (const uint8_t n = GetU8(user, at); n < 255) PutU8(user, at, static_cast<uint8_t>(n + 1));
}

bool EnvFlag(const char* name) {
  const char* v = SettingValue(name);
  return v != nullptr && std::string_view(v) == "1";
}

bool OverHttps() {
  const char* https = RequestVariable("HTTPS");
  const char* scheme = RequestVariable("REQUEST_SCHEME");
  return (https != nullptr && SupCase(https) == "ON") ||
         (scheme != nullptr && SupCase(scheme) == "HTTPS");
}

void SendSessionCookie(std::string_view value, bool clear) {
  WebRequest& request = CurrentRequest();
  if (request.Response().HeaderSent()) return;
  std::string cookie = std::string(kSessionCookie) + "=" + std::string(value);
  if (clear) cookie += "; Max-Age=0";
  cookie += "; Path=/; HttpOnly; SameSite=Lax";
  if (OverHttps()) cookie += "; Secure";
  request.SendCookie(cookie);
}

// A stale web login found by the sweep.
struct StaleLogin {
  std::string name;
  int32_t node = 0;
  int32_t lastActivity = 0;
  uint16_t baud = 0;
};

// Books the call of a stale login: the user's last call becomes the entry's
// last activity, NoCalls grows by one, and the call goes into the
// statistics. The statistics book the session user, so the stale user
// stands in for it meanwhile.
void BookStaleLogin(const StaleLogin& stale) {
  const int32_t n = SearchUser(stale.name);
  if (n < 0) return;
  UserRecord user;
  RecordImage<kUserExtBufferSize> ext;
  GetUserRecord(n, user.Bytes(), ext.Bytes(), false);
  const DateTimeRecord last = Unix2Norm(stale.lastActivity);
  user.SetStr(UserRecord::kLastTime, ClockText(last));
  user.SetStr(UserRecord::kLastDate, DateStr(last));
  CountCall(user.Bytes());

  SessionState& s = Session();
  const auto sessionUser = s.exitInfo.User();
  std::vector<std::byte> savedUser(sessionUser.begin(), sessionUser.end());
  const int32_t savedNode = s.NodeNumber;
  const uint16_t savedBaud = s.exitInfo.Baud();
  const bool savedLoggedOn = s.UserLoggedOn;
  std::copy(user.bytes.begin(), user.bytes.end(), sessionUser.begin());
  s.NodeNumber = stale.node;
  s.exitInfo.SetU16(ExitInfoRecord::kBaud, stale.baud);
  s.UserLoggedOn = true;
  UpdateStatistics();
  std::copy(savedUser.begin(), savedUser.end(), sessionUser.begin());
  s.NodeNumber = savedNode;
  s.exitInfo.SetU16(ExitInfoRecord::kBaud, savedBaud);
  s.UserLoggedOn = savedLoggedOn;

  WriteUserRecord(n, std::as_const(user).Bytes(), std::as_const(ext).Bytes());
}

}  // namespace

void LoadSessionUser(int32_t n) {
  SessionState& s = Session();
  GetUserRecord(n, s.exitInfo.User(), s.userExt.Bytes(), true);
  // The exit information keeps a 16-bit copy; 65535 reads back as "none".
  s.exitInfo.SetI16(ExitInfoRecord::kUserRecordNumber, static_cast<int16_t>(n & 0xFFFF));
  s.UserRecordFull = n;
  Login().sessionRecord = n;
}

bool SessionUserCanLogOn() { return !HoldsNoUser(std::as_const(Session().exitInfo).User()); }

namespace {
const RequestLocal<LoginState> gLogin;
}  // namespace

LoginState& Login() { return *gLogin; }

void ResetLogin() { Login() = LoginState{}; }

bool ParseDecimal(std::string_view text, int64_t& value) {
  value = 0;
  const std::string trimmed = Trim(text);
  std::string_view t = trimmed;
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty() || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  uint64_t magnitude = 0;
  const auto result = std::from_chars(t.data(), t.data() + t.size(), magnitude);
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (result.ec == std::errc::result_out_of_range || magnitude > kMax) magnitude = kMax;
  value = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

int64_t DecimalValue(std::string_view text) {
  int64_t value = 0;
  ParseDecimal(text, value);
  return value;
}

void SetupSession() {
  SessionState& s = Session();
  // The exit information of a logon counts the call; a web call is counted
  // when it ends (FinishCall or the sweep), so the counters stay as read.
  const auto counted = s.exitInfo.User();
  const uint32_t calls = GetU32(counted, UserRecord::kNoCalls);
  const uint8_t counter = GetU8(counted, UserRecord::kCallCounter);
  const uint8_t counter2 = GetU8(counted, UserRecord::kCallCounter2);
  GetExitinfoInfo(s.exitInfo);
  PutU32(counted, UserRecord::kNoCalls, calls);
  PutU8(counted, UserRecord::kCallCounter, counter);
  PutU8(counted, UserRecord::kCallCounter2, counter2);
  const auto user = std::as_const(s.exitInfo).User();
  s.UserAge = static_cast<uint8_t>(
      std::clamp(GetUserAge(GetPString(user, UserRecord::kBirthDate)), 0, 255));
  s.UserLoggedOn = true;
  LoadLimitInfo(GetU16(user, UserRecord::kSecurity));
  // Language is counted from 1; 0 and unknown numbers give the default.
  const std::string startupDirectory = s.language.ScriptDirectory();
  ReadLanguageRa(static_cast<int32_t>(GetU8(user, UserRecord::kLanguage)) - 1);
  s.exitInfo.SetStr(ExitInfoRecord::kLoginTime, CurrentClockText());
  // Modules are looked up in the language's script directory from now on. A
  // configured web KVM path wins over it; a language that names none keeps
  // the directory the start-up chose.
  const std::string& scrPath = Config().scrPath;
  if (!scrPath.empty())
    s.language.SetStr(LanguageRecord::kScriptDirectory,
                      scrPath.substr(0, LanguageRecord::kDirChars));
  else if (s.language.ScriptDirectory().empty())
    s.language.SetStr(LanguageRecord::kScriptDirectory, startupDirectory);
}

bool ChecksumLoginAllowed() { return EnvFlag("KIVWEB_CHECKSUM_LOGIN"); }
bool QueryLoginAllowed() { return EnvFlag("KIVWEB_QUERY_LOGIN"); }

bool IssueSessionSecret() {
  const LoginState& login = Login();
  const std::string secret = CreateWebSecret(login.LoginNode, login.sessionRecord);
  if (secret.empty()) {
    LogEntry('!', "Login on node " + FStr(login.LoginNode) +
                      " refused: its session secret could not be recorded");
    return false;
  }
  SendSessionCookie(secret, false);
  return true;
}

void EndSessionSecret() {
  DropWebSecret(Session().NodeNumber);
  SendSessionCookie("", true);
}

bool CompleteLogin(std::string& problem) {
  // One hold of the lock for the node, its record and the sweep.
  NodeAllocationLock lock;
  if (!lock.Held()) {
    problem = OnlineFileProblem(lock.Error());
    return false;
  }
  const int32_t node = AllocateWebNode("KivWEB", 255, [] {
    SetupSession();
    Session().UserLoggedOn = true;
  });
  if (node < 0) {
    // Nobody is online on a node that holds no entry.
    Session().UserLoggedOn = false;
    problem = OnlineFileProblem(0);
    LogEntry('!', "Login of " + GetPString(std::as_const(Session().exitInfo).User(),
                                           UserRecord::kName) +
                      " not recorded: " + problem);
    return false;
  }
  LoginState& login = Login();
  login.LoginNode = node;
  login.LoggedOn = true;
  SweepStaleWebNodes();
  return true;
}

bool MatchCredentials(int32_t recordNumber, int32_t checksum, int32_t node, bool allowNewLogin,
                      int32_t& error) {
  error = kCredentialsOk;
  GetUserExtSize();
  if (recordNumber < 0 || recordNumber > kMaxLoginRecord) {
    error = kCredentialsNoEntry;
    return false;
  }
  LoadSessionUser(recordNumber);
  const auto user = std::as_const(Session().exitInfo).User();
  if (!SessionUserCanLogOn()) {
    error = kCredentialsNoEntry;
    return false;
  }
  // Numbers from cookies are no password attempt: a wrong one is refused
  // without counting toward the failed-login limit.
  if (static_cast<uint32_t>(checksum) != GetU32(user, UserRecord::kPasswordCrc)) {
    error = kCredentialsBadChecksum;
    return false;
  }
  // The node of the cookies first, straight at its record; a search only
  // when it does not hold the user.
  const std::string name = GetPString(user, UserRecord::kName);
  int32_t found = UserOnAtNode(node, name, GetPString(user, UserRecord::kHandle)) ? node : FindWebNode();
  int32_t lastActivity = found >= 0 ? UserOnBuffer().LastActivity() : 0;
  // The login on that node is this browser's only when it brings the
  // node's secret.
  const bool ownLogin = found >= 0 && found == node &&
                        WebSecretMatches(found, recordNumber, GetRequestCookie(kSessionCookie));
  if (!ownLogin && (found != node || found >= 0)) {
    // A new login from the numbers alone is a login by checksum; its secret
    // goes out as a cookie, so once the header is out there is none.
    if (!allowNewLogin || !ChecksumLoginAllowed() || LoginThrottled(recordNumber) ||
        CurrentRequest().Response().HeaderSent()) {
      error = kCredentialsNotOnNode;
      return false;
    }
    std::string problem;
    Login().LoginRecordNumber = recordNumber;
    if (!CompleteLogin(problem) || !IssueSessionSecret()) {
      error = kCredentialsNoEntry;
      return false;
    }
    found = Session().NodeNumber;
    lastActivity = static_cast<int32_t>(NowAsUnixDate());
  }
  if (found < 0) {
    error = kCredentialsNoEntry;
    return false;
  }
  Session().NodeNumber = found;
  if (NowAsUnixDate() > int64_t{lastActivity} + kInactivityLimit) {
    error = kCredentialsInactive;
    return false;
  }
  return true;
}

void SweepStaleWebNodes() {
  if (!EntryExists(UserOnFileName())) return;  // nothing to sweep
  // Held across the rewrite and the bookings, so another process's sweep
  // never books the same stale login again.
  NodeAllocationLock lock;
  if (!lock.Held()) return;
  const int64_t now = NowAsUnixDate();
  std::vector<StaleLogin> stale;
  std::vector<int32_t> freed;
  const bool rewritten = RewriteUserOn([&](int32_t node, UserOnRecord& record) {
    const int32_t line = record.LineNumber();
    if (line < 0) {
      record.Clear();
      freed.push_back(node);
      return;
    }
    const int32_t last = record.LastActivity();
    if (line >= kFirstWebNode && last > 0 && now - last >= kInactivityLimit) {
      stale.push_back({record.Name(), line, last, record.U16(UserOnRecord::kBaud)});
      record.Clear();
      freed.push_back(node);
    }
  });
  // Booked only once the entries are gone, so a failed rewrite books nothing.
  if (!rewritten) return;
  for (const int32_t node : freed) DropWebSecret(node);
  for (const StaleLogin& s : stale) BookStaleLogin(s);
}

void FinishCall() {
  SessionState& s = Session();
  const auto user = s.exitInfo.User();
  // The call counts once, over the stored counters (a page may have
  // changed the session's copy meanwhile).
  if (const int32_t n = Login().sessionRecord; n >= 0) {
    UserRecord stored;
    RecordImage<kUserExtBufferSize> ext;
    GetUserRecord(n, stored.Bytes(), ext.Bytes(), false);
    if (!HoldsNoUser(stored.Bytes())) {
      PutU32(user, UserRecord::kNoCalls, stored.NoCalls());
      for (const std::size_t at : {UserRecord::kCallCounter, UserRecord::kCallCounter2})
        PutU8(user, at, stored.U8(at));
    }
  }
  PutPString(user, UserRecord::kLastTime, CurrentClockText());
  PutPString(user, UserRecord::kLastDate, DateStr());
  CountCall(user);
  UpdateStatistics();
  StoreSessionUser();
  ClearUserOn();
}

// ---- web_showhtmlfile ------------------------------------------------------------

void SetDisplayCodeExpander(DisplayCodeExpander expander) { gExpander = expander; }

bool ShowHtmlFile(std::string_view name) {
  std::string path(name);
  if (JustPath(name).empty()) path = ForceBack(Config().htmlPath) + path;
  FileObjPtr file;
  // Read-only: showing a page never needs the right to change it.
  if (OpenReport(file, path, 1, kAccessRead | kDenyNone, false, false) != 0 || !file) {
    CloseReport(file);
    return false;
  }
  WebRequest& request = CurrentRequest();
  while (!file->Eof()) {
    const int32_t before = file->FilePos();
    std::string line = file->ReadLongLine();
    if (file->IoResult() != 0 || file->FilePos() <= before) break;
    request.Write(gExpander != nullptr ? gExpander(line) : line);
  }
  CloseReport(file);
  return true;
}

}  // namespace kiv
