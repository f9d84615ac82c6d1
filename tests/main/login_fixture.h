// What the login tests share: users written as users.bbs records, record
// images as strings and back, assembled module texts, and a login script
// that hands the three login numbers to the browser as cookies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "bbsdata/users.h"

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

}  // namespace kivtest::login
