// A small board for the online-user, statistics and language tests: a
// system directory in a TempDir, the configuration pointing at it, a fresh
// session, and record images built byte by byte at the board's offsets
// (independent of the accessors under test).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "bbsdata/config.h"
#include "bbsdata/session.h"
#include "bbsdata/useron.h"
#include "record_image.h"
#include "testutil.h"

namespace onlinetest {

using kivtest::Image;

inline uint8_t ByteAt(const std::string& b, std::size_t at) {
  return static_cast<uint8_t>(b.at(at));
}
inline uint16_t WordAt(const std::string& b, std::size_t at) {
  return static_cast<uint16_t>(ByteAt(b, at) | ByteAt(b, at + 1) << 8);
}
inline uint32_t DwordAt(const std::string& b, std::size_t at) {
  return WordAt(b, at) | static_cast<uint32_t>(WordAt(b, at + 2)) << 16;
}
inline std::string StrAt(const std::string& b, std::size_t at) {
  return b.substr(at + 1, ByteAt(b, at));
}

// A useron.bbs record: name, alias, Line, LineNumber, Attribute.
inline std::string UserOn(const std::string& name, const std::string& handle, uint8_t line,
                          int32_t lineNumber, uint8_t attribute = 0x40, uint32_t lastActivity = 0) {
  return Image(214)
      .Str(0, name)
      .Str(36, handle)
      .Byte(72, line)
      .Byte(102, attribute)
      .Dword(206, static_cast<uint32_t>(lineNumber))
      .Dword(210, lastActivity)
      .bytes;
}
// A board line's record: Line and LineNumber both the node.
inline std::string BoardLine(const std::string& name, uint8_t node, uint8_t attribute = 0x40) {
  return UserOn(name, "", node, node, attribute);
}
inline std::string FreeRecord() { return std::string(214, '\0'); }

// The session user's record inside the exit information: name, alias,
// location, NoCalls, Attribute, Attribute2.
inline void SetSessionUser(const std::string& name, const std::string& handle,
                           const std::string& location = "", uint32_t noCalls = 0,
                           uint8_t attribute = 0, uint8_t attribute2 = 0) {
  auto user = kiv::Session().exitInfo.User();
  std::fill(user.begin(), user.end(), std::byte{0});
  Image u(1016);
  u.Str(0, name).Str(36, location).Str(266, handle).Dword(456, noCalls);
  u.Byte(434, attribute).Byte(435, attribute2);
  for (std::size_t i = 0; i < u.bytes.size(); ++i) user[i] = static_cast<std::byte>(u.bytes[i]);
}

// The board: configuration in memory with SysPath = the temporary directory,
// data files resolved there, a fresh session and online-user buffer.
class Board : public ::testing::Test {
 protected:
  void SetUp() override { Configure(); }

  // Files written before this are found by the data-file resolution.
  void Configure() {
    kiv::AllocateConfiguration();
    kiv::Config().ra->SetStr(kiv::ConfigRecord::kSysPath, sys.path() + "/");
    kiv::InitSystemNames(1);
    kiv::ResetSession();
    kiv::UserOnBuffer().Clear();
  }
  std::string File(const std::string& name) const { return sys / name; }
  std::string UserOnFile() const { return File("useron.bbs"); }
  std::string Read(const std::string& name) const { return kivtest::ReadFile(File(name)); }
  void Write(const std::string& name, const std::string& bytes) const {
    kivtest::WriteFile(File(name), bytes);
  }
  std::string Record(const std::string& file, int32_t node) const {
    return file.substr(static_cast<std::size_t>(node - 1) * 214, 214);
  }

  kivtest::TempDir sys;
};

}  // namespace onlinetest
