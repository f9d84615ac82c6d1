// Hudson and Squish bases built byte by byte from their record layouts, for
// fixtures and for damaged bases; and the committed fixture files they are
// checked against.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/strings.h"

namespace kivtest {

// Little-endian numbers and length-prefixed / zero-ended texts.
void Le16(std::string& out, uint32_t v);
void Le32(std::string& out, uint32_t v);
std::string PString(const std::string& s, size_t fieldSize);
std::string ZString(const std::string& s, size_t fieldSize);

struct HudsonMessage {
  uint16_t number = 0;
  uint8_t board = 1;
  std::string from, to, subject;
  std::string date = "01-02-03", time = "09:30";
  std::string text;  // CR line ends
  uint8_t msgAttr = 0x40, netAttr = 0;
  uint16_t replyTo = 0, firstReply = 0;
  kiv::NetAddress orig, dest;
};

// The five files of a Hudson base: msginfo.bbs, msghdr.bbs, msgidx.bbs,
// msgtoidx.bbs, msgtxt.bbs. Deleted messages (attribute 01) get FFFF in
// the index and "* Deleted *" as receiver.
struct HudsonFiles {
  std::string info, header, index, toIndex, text;
  void WriteTo(const std::string& directory) const;
};
HudsonFiles BuildHudson(const std::vector<HudsonMessage>& messages);

struct SquishMessage {
  uint32_t uid = 0;
  std::string from, to, subject;
  uint32_t attr = 0x0100;
  kiv::NetAddress orig, dest;
  uint32_t written = 0;  // packed date-time, date in the high half
  uint32_t replyTo = 0, firstReply = 0;
  std::string control;  // control information before the text
  std::string text;     // without the zero byte
  bool freed = false;   // a deleted message: its frame is in the free chain
  uint32_t slack = 0;   // frame bytes beyond the message
};

// A .SQD and .SQI in the public (28/238) or widened (32/240) layout; extra
// index entries of offset 0 and id FFFFFFFF follow the real ones.
struct SquishFiles {
  std::string data, index;
  void WriteTo(const std::string& basePath) const;  // basePath + ".SQD", ".SQI", ".SQL"
};
SquishFiles BuildSquish(const std::vector<SquishMessage>& messages, bool widened,
                        uint32_t maxMsgs = 0, int extraIndexEntries = 0);

// The fixture directory in the source tree.
std::string FixtureDir();
// Compares bytes with the committed fixture file; with KIVWEB_UPDATE_FIXTURES
// set it writes the file instead.
void ExpectFixture(const std::string& name, const std::string& bytes);

}  // namespace kivtest
