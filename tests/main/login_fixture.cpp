#include "login_fixture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <vector>

#include "bbsdata/language.h"
#include "board.h"

#include "compiler/modtext.h"
#include "support/crc.h"

namespace kivtest::login {

// The password is kept as a checksum, computed by the same RaCrc call as in Crc, so a stored
// record and a login number made from one password agree.
kiv::UserRecord MakeUser(const TestUser& u) {
  kiv::UserRecord r;
  r.SetStr(kiv::UserRecord::kName, u.name);
  r.SetStr(kiv::UserRecord::kHandle, u.handle);
  r.SetU32(kiv::UserRecord::kPasswordCrc, kiv::RaCrc(u.password, true));
  r.SetU16(kiv::UserRecord::kSecurity, 10);
  r.SetU32(kiv::UserRecord::kNoCalls, u.calls);
  r.SetU8(kiv::UserRecord::kLanguage, 1);
  r.SetStr(kiv::UserRecord::kLastDate, "01-02-99");
  r.SetStr(kiv::UserRecord::kLastTime, "11:11");
  return r;
}

// The cast keeps the 32 bits and changes their reading: a checksum of 0xFFFFFFFB comes out as -5,
// so its decimal text in a query or cookie may carry a minus sign.
int32_t Crc(const std::string& password) {
  return static_cast<int32_t>(kiv::RaCrc(password, true));
}

// The length is passed explicitly because records contain zero bytes, at which a plain C string
// would end.
std::string Image(std::span<const std::byte> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// EXPECT_TRUE is used because the ASSERT macros cannot return from a function with a result. After
// a failure the test therefore goes on with whatever bytes were produced, and the first diagnostic
// is shown.
std::string Assemble(const std::string& text) {
  std::vector<std::byte> bytes;
  std::vector<std::string> diagnostics;
  const bool ok = kiv::AssembleModuleBytes(text, "test.kvmtext", bytes, diagnostics);
  EXPECT_TRUE(ok) << (diagnostics.empty() ? "" : diagnostics.front());
  return Image(bytes);
}

// Each cookie is built as name text, number, number to string, joined string. The cookies go out
// before web_openoutput because HTTP headers precede the body. The order uin, uip, uir matters
// too: tests compare the joined cookies or scan them from a leading "uin=".
const char* const kCookieLoginScript = R"(
.title "login"
.idents
[1] prog: "LOGIN" kind=proc addr=start
.blocks
[1] last=prog
[2] vars=7
.strings
ctype: "text/html"
cuin: "uin="
cuip: "uip="
cuir: "uir="
done: "welcome"
.callsites
none: ""
int: "i"
str: "s"
tmp: "o"
.code
start:  LDC     cuin
        BUILTIN 370, none       ; web_getuin
        BUILTIN 143, int        ; fstr
        CONCAT  11              ; two strings; the right one is a temporary
        BUILTIN 387, tmp        ; web_sendcookie
        LDC     cuip
        BUILTIN 372, none       ; web_getuip
        BUILTIN 143, int
        CONCAT  11              ; two strings; the right one is a temporary
        BUILTIN 387, tmp
        LDC     cuir
        BUILTIN 371, none       ; web_getuir
        BUILTIN 143, int
        CONCAT  11              ; two strings; the right one is a temporary
        BUILTIN 387, tmp
        LDC     ctype
        BUILTIN 383, str        ; web_openoutput
        LDC     done
        WRITES
        HALT
)";

kiv::UserOnRecord OnRecord(const std::string& name, int32_t line, int64_t lastActivity,
                           const std::string& handle) {
  kiv::UserOnRecord r;
  r.SetStr(kiv::UserOnRecord::kName, name);
  r.SetStr(kiv::UserOnRecord::kHandle, handle);
  r.SetU8(kiv::UserOnRecord::kLine, line <= 255 ? static_cast<uint8_t>(line) : 0);
  r.SetI32(kiv::UserOnRecord::kLineNumber, line);
  r.SetI32(kiv::UserOnRecord::kLastActivity, static_cast<int32_t>(lastActivity));
  return r;
}

// Shows the three login numbers and the login flag.
std::string LoginScript() {
  // The record number is shown before the checksum, unlike the uin, uip, uir order used elsewhere.
  // The tests compare this text in full, so a change here needs the same change in their expected
  // lines.
  PageScript s;
  s.Call("web_openoutput", {std::string("text/html")});
  s.Text("node=").Call("web_getuin").Text(" rec=").Call("web_getuir");
  s.Text(" crc=").Call("web_getuip").Text(" on=").Call("web_isloggedon").Line();
  return s.Bytes();
}

// Takes the login numbers from the fields uin, uip, uir and relogin,
// re-establishes the login and shows the outcome (the header is opened
// after the check, so the cookie of a new login can still be sent).
const char* const kCheckScript = R"(
.title "check"
.idents
[1] prog: "CHECK" kind=proc addr=start
.blocks
[1] last=prog
[2] vars=8
.strings
ctype: "text/html"
fuin: "uin"
fuip: "uip"
fuir: "uir"
frel: "relogin"
tok: "ok="
terr: " err="
ton: " on="
tnode: " node="
.callsites
none: ""
str: "s"
tmp: "o"
set: "iiib"
match: "iiiI"
.code
start:  LDC     fuin
        BUILTIN 377, str        ; web_getformdata
        BUILTIN 133, tmp        ; fval
        LDC     fuip
        BUILTIN 377, str
        BUILTIN 133, tmp
        LDC     fuir
        BUILTIN 377, str
        BUILTIN 133, tmp
        LDC     frel
        BUILTIN 377, str
        BUILTIN 133, tmp
        BUILTIN 376, set        ; web_setlogindata
        BUILTIN 371, none       ; web_getuir
        BUILTIN 372, none       ; web_getuip
        BUILTIN 370, none       ; web_getuin
        LDA     1, 7
        BUILTIN 388, match      ; web_matchcredentials
        LDC     ctype           ; the header after the check: a new login's cookie goes first
        BUILTIN 383, str        ; web_openoutput
        LDC     tok
        WRITES
        WRITE   boolean
        LDC     terr
        WRITES
        LDV     1, 7
        WRITE   integer
        LDC     ton
        WRITES
        BUILTIN 379, none       ; web_isloggedon
        WRITE   boolean
        LDC     tnode
        WRITES
        BUILTIN 370, none
        WRITE   integer
        WRITELN
        HALT
)";

// The check script reading cookies in place of form fields.
std::string CookieCheckScript() {
  // Each replacement removes one match and cannot create a new one, so the loop ends once all four
  // reads are changed. Both texts are 11 characters long, and the field names then serve as cookie
  // names.
  std::string text = kCheckScript;
  for (size_t at; (at = text.find("BUILTIN 377")) != std::string::npos;)
    text.replace(at, 11, "BUILTIN 375");  // web_getcookie
  return text;
}

bool SessionCookieSet(const std::string& head, std::string& value) {
  bool set = false;
  for (const std::string& line : kivtest::SplitLines(head)) {
    const std::string prefix = "Set-Cookie: kivsid=";
    if (line.rfind(prefix, 0) != 0) continue;
    value = line.substr(prefix.size(), line.find(';') - prefix.size());
    set = true;
  }
  return set;
}

kivtest::Response LoginBoard::Request(const std::string& query) const {
  std::vector<std::string> env = settings;
  if (!session_.empty()) env.push_back("HTTP_COOKIE=kivsid=" + session_);
  kivtest::ChildResult r = Cgi("", query, "", env);
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  kivtest::Response response = SplitResponse(r.out);
  std::string value;
  if (SessionCookieSet(response.head, value)) session_ = value;
  return response;
}

// The base class comes first because Dir() is used at once, and msgbase has to exist before the
// record files are written into it.
LoginBoard::LoginBoard(const std::vector<TestUser>& users, const std::string& scrPath,
                       const std::string& language)
    : kivtest::Board(scrPath) {
  ::mkdir((Dir() + "msgbase").c_str(), 0755);
  ::mkdir((Dir() + "html").c_str(), 0755);
  // Both files grow in the same loop, so a user's record and index entry share one position.
  std::string records, index;
  for (const TestUser& u : users) {
    const kiv::UserRecord r = MakeUser(u);
    records += Image(r.Bytes());
    index += Image(kiv::MakeIndexRecord(r.Bytes(), true).Bytes());
  }
  kivtest::WriteFile(Dir() + "msgbase/users.bbs", records);
  kivtest::WriteFile(Dir() + "msgbase/usersidx.bbs", index);
  kiv::LanguageRecord lang;
  lang.SetStr(kiv::LanguageRecord::kScriptDirectory, language);
  kivtest::WriteFile(Dir() + "language.ra", Image(lang.Bytes()));
  AddScript("login.kvm", LoginScript());
  AddScript("check.kvm", Assemble(kCheckScript));
  // The logout runs getcreds before its own script, so the check script's line appears ahead of
  // "bye" in a logout response.
  AddScript("getcreds.kvm", Assemble(kCheckScript));
  PageScript bye;
  bye.Text("bye").Line();
  AddScript("logout.kvm", bye.Bytes());
}

}  // namespace kivtest::login
