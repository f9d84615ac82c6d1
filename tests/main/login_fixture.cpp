#include "login_fixture.h"

#include <gtest/gtest.h>

#include <vector>

#include "compiler/modtext.h"
#include "support/crc.h"

namespace kivtest::login {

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

int32_t Crc(const std::string& password) {
  return static_cast<int32_t>(kiv::RaCrc(password, true));
}

std::string Image(std::span<const std::byte> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

std::string Assemble(const std::string& text) {
  std::vector<std::byte> bytes;
  std::vector<std::string> diagnostics;
  const bool ok = kiv::AssembleModuleBytes(text, "test.kvmtext", bytes, diagnostics);
  EXPECT_TRUE(ok) << (diagnostics.empty() ? "" : diagnostics.front());
  return Image(bytes);
}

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

}  // namespace kivtest::login
