// What the login tests share: users written as users.bbs records, record
// images as strings and back, assembled module texts, and a login script
// that hands the three login numbers to the browser as cookies.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "bbsdata/useron.h"
#include "bbsdata/users.h"
#include "board.h"

namespace kivtest::login {

struct TestUser {
  std::string name, handle, password;
  uint32_t calls = 0;
};

// The user's users.bbs record: security 10, language 1, last call
// 01-02-99 11:11.
kiv::UserRecord MakeUser(const TestUser& u);

// The password's checksum as the login numbers carry it.
int32_t Crc(const std::string& password);

std::string Image(std::span<const std::byte> b);

// The record at byte at of bytes (zeros where bytes is too short).
template <typename Record>
Record FromBytes(const std::string& bytes, size_t at = 0) {
  Record r;
  if (bytes.size() >= at + Record::kSize)
    std::memcpy(r.bytes.data(), bytes.data() + at, Record::kSize);
  return r;
}

// The module text assembled; a failure to assemble fails the test.
std::string Assemble(const std::string& text);

// "login": hands the three login numbers to the browser as cookies, then
// writes "welcome".
extern const char* const kCookieLoginScript;


// An online-user record of name on line (the node number).
kiv::UserOnRecord OnRecord(const std::string& name, int32_t line, int64_t lastActivity,
                           const std::string& handle = "");

// "login" showing the three login numbers and the login flag.
std::string LoginScript();

// "check": takes the login numbers from the fields uin, uip, uir and
// relogin, re-establishes the login and shows the outcome.
extern const char* const kCheckScript;
// The check script reading cookies in place of form fields.
std::string CookieCheckScript();

// A board with users, a language record, the login scripts and an
// online-user file the test fills.
class LoginBoard : public kivtest::Board {
 public:
  // scrPath as for Board; language: the script directory of language 1.
  explicit LoginBoard(const std::vector<TestUser>& users, const std::string& scrPath = "",
                      const std::string& language = "");

  std::string File(const std::string& name) const { return kivtest::ReadFile(Dir() + name); }

  void PutOnline(int32_t node, const kiv::UserOnRecord& r) const {
    std::string file = File("useron.bbs");
    const size_t at = static_cast<size_t>(node - 1) * kiv::UserOnRecord::kSize;
    if (file.size() < at + kiv::UserOnRecord::kSize) file.resize(at + kiv::UserOnRecord::kSize);
    file.replace(at, kiv::UserOnRecord::kSize, Image(r.Bytes()));
    kivtest::WriteFile(Dir() + "useron.bbs", file);
  }
  // Record of node (zeros past the end of the file).
  kiv::UserOnRecord Online(int32_t node) const {
    return FromBytes<kiv::UserOnRecord>(File("useron.bbs"),
                                        static_cast<size_t>(node - 1) * kiv::UserOnRecord::kSize);
  }
  // Record n of users.bbs (zeros past the end of the file).
  kiv::UserRecord User(int32_t n) const {
    return FromBytes<kiv::UserRecord>(File("msgbase/users.bbs"),
                                      static_cast<size_t>(n) * kiv::UserRecord::kSize);
  }

  // A request as a browser sends a form: the fields posted, with the
  // session cookie the last login handed out (and the settings).
  kivtest::Response Request(const std::string& query) const;
  // The secret cookie the browser keeps ("" after a logout).
  std::string sessionCookie() const { return session_; }
  void useSession(const std::string& value) const { session_ = value; }
  // Sysop settings (KIVWEB_...=...) for every request.
  std::vector<std::string> settings;
  kivtest::Response LogIn(const std::string& name, const std::string& password) const {
    return Request("action=1&kiv_username=" + name + "&kiv_password=" + password);
  }
  kivtest::Response Check(int32_t node, int32_t crc, int32_t rec, bool relogin = false) const {
    return Request("action=3&script=check&uin=" + std::to_string(node) +
                   "&uip=" + std::to_string(crc) + "&uir=" + std::to_string(rec) +
                   "&relogin=" + (relogin ? "1" : "0"));
  }

 private:
  mutable std::string session_;
};

// The value of the kivsid cookie a response sets; false when it sets none.
bool SessionCookieSet(const std::string& head, std::string& value);

}  // namespace kivtest::login
