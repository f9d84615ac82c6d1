/*
 * Composes complete message bases as strings, field by field, so their bytes do not depend on the
 * code that reads and writes bases in the program. The number and text helpers append or return
 * fixed-width fields, and the two builders join these into records. BuildHudson gets by with a
 * single pass, while BuildSquish first works out where every frame will lie, because frames link
 * forward to later ones. The results are written out with WriteTo or compared with a stored copy
 * by ExpectFixture.
 */
#include "base_bytes.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "testutil.h"

namespace kivtest {

// Low byte first: 0x1234 is appended as 34 12. Bits above the lower 16 are dropped.
void Le16(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}

void Le32(std::string& out, uint32_t v) {
  Le16(out, v & 0xFFFF);
  Le16(out, v >> 16);
}

// One byte of length, the text, then zeros up to fieldSize, which must be at least 1. Text beyond
// fieldSize - 1 is cut: "09:30" just fills a field of 6.
std::string PString(const std::string& s, size_t fieldSize) {
  std::string out(fieldSize, '\0');
  const size_t n = std::min(s.size(), fieldSize - 1);
  out[0] = static_cast<char>(n);
  out.replace(1, n, s.substr(0, n));
  return out;
}

// The text is cut to fieldSize - 1, so at least one zero always ends it.
std::string ZString(const std::string& s, size_t fieldSize) {
  std::string out(fieldSize, '\0');
  out.replace(0, std::min(s.size(), fieldSize - 1), s.substr(0, fieldSize - 1));
  return out;
}

// Every message adds one 187 byte header and one entry to each index, deleted ones too, so the
// same position in these files means the same message.
HudsonFiles BuildHudson(const std::vector<HudsonMessage>& messages) {
  HudsonFiles f;
  uint16_t lowest = 0, highest = 0, active = 0;
  uint16_t boards[200] = {};
  for (const HudsonMessage& m : messages) {
    const bool deleted = (m.msgAttr & 0x01) != 0;
    // Text is stored in blocks of 256 bytes, so the size so far divided by 256 is the number of
    // this message's first block.
    const uint32_t start = static_cast<uint32_t>(f.text.size() / 256);
    uint32_t blocks = 0;
    // Each block is a length byte and up to 255 characters, padded with zeros. A text of 300 takes
    // two blocks, with lengths 255 and 45; an empty text takes none.
    for (size_t at = 0; at < m.text.size(); at += 255, ++blocks) {
      std::string piece = m.text.substr(at, 255);
      f.text += static_cast<char>(piece.size());
      f.text += piece + std::string(255 - piece.size(), '\0');
    }
    std::string h;
    Le16(h, m.number);
    Le16(h, m.replyTo);
    Le16(h, m.firstReply);
    Le16(h, 0);
    Le16(h, start);
    Le16(h, blocks);
    Le16(h, m.dest.net);
    Le16(h, m.dest.node);
    Le16(h, m.orig.net);
    Le16(h, m.orig.node);
    h += static_cast<char>(m.dest.zone);
    h += static_cast<char>(m.orig.zone);
    Le16(h, 0);
    h += static_cast<char>(m.msgAttr);
    h += static_cast<char>(m.netAttr);
    h += static_cast<char>(m.board);
    h += PString(m.time, 6) + PString(m.date, 9) + PString(m.to, 36) + PString(m.from, 36) +
         PString(m.subject, 73);
    f.header += h;
    Le16(f.index, deleted ? 0xFFFF : m.number);
    f.index += static_cast<char>(m.board);
    f.toIndex += PString(deleted ? "* Deleted *" : (m.msgAttr & 0x10) ? "* Received *" : m.to, 36);
    // Takes the first message's number, not the smallest, so the list must be in ascending order.
    // Deleted messages count here and for the highest number, but not as active.
    if (lowest == 0) lowest = m.number;
    highest = std::max(highest, m.number);
    if (!deleted) {
      ++active;
      // Boards are numbered from 1 and the array from 0; the test keeps other numbers from writing
      // outside it.
      if (m.board >= 1 && m.board <= 200) ++boards[m.board - 1];
    }
  }
  // An empty base gets lowest 1 and highest 0.
  Le16(f.info, lowest == 0 ? 1 : lowest);
  Le16(f.info, highest);
  Le16(f.info, active);
  for (uint16_t count : boards) Le16(f.info, count);
  return f;
}

void HudsonFiles::WriteTo(const std::string& d) const {
  WriteFile(d + "/msginfo.bbs", info);
  WriteFile(d + "/msghdr.bbs", header);
  WriteFile(d + "/msgidx.bbs", index);
  WriteFile(d + "/msgtoidx.bbs", toIndex);
  WriteFile(d + "/msgtxt.bbs", text);
}

namespace {

// Capitals A to Z are lowered first, so JOE and Joe hash alike. Each step shifts by four bits and
// adds the character: "ab" gives 0x61, then 0x610 + 0x62 = 0x672. Bits that reach the top four are
// also folded into the low byte before the next shift pushes them out, and the result keeps 31
// bits.
uint32_t Hash(const std::string& name) {
  uint32_t h = 0;
  for (unsigned char c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c + 32);
    h = (h << 4) + c;
    uint32_t g = h & 0xF0000000u;
    if (g) h |= g >> 24 | g;
  }
  return h & 0x7FFFFFFFu;
}

// Overwrites in place; the length stays the same as long as the bytes fit behind at.
void PutAt(std::string& s, size_t at, const std::string& bytes) { s.replace(at, bytes.size(), bytes); }
std::string U32(uint32_t v) {
  std::string s;
  Le32(s, v);
  return s;
}
std::string U16(uint32_t v) {
  std::string s;
  Le16(s, v);
  return s;
}

}  // namespace

SquishFiles BuildSquish(const std::vector<SquishMessage>& messages, bool widened,
                        uint32_t maxMsgs, int extraIndexEntries) {
  const size_t frameSize = widened ? 32 : 28, headerSize = widened ? 240 : 238;
  std::vector<uint32_t> offsets;
  std::string frames;
  // The first frame follows the 256 byte base header. With the narrow layout, no control data, no
  // slack and a text of 10, the message takes 238 + 10 + 1 = 249 bytes and the next frame starts
  // at 256 + 28 + 249 = 533.
  uint32_t offset = 256;
  for (const SquishMessage& m : messages) {
    offsets.push_back(offset);
    const uint32_t stored = static_cast<uint32_t>(headerSize + m.control.size() + m.text.size() + 1);
    offset += static_cast<uint32_t>(frameSize) + stored + m.slack;
  }
  const uint32_t end = offset;
  // Chains: messages in order, freed frames in order.
  std::vector<size_t> live, freed;
  for (size_t i = 0; i < messages.size(); ++i) (messages[i].freed ? freed : live).push_back(i);
  // Finds the frames before and after i in its own chain, 0 where there is none. With messages 0,
  // 1, 2 and 1 freed, 0 and 2 link to each other and 1 has no neighbours.
  auto neighbours = [&](const std::vector<size_t>& chain, size_t i, uint32_t& prev, uint32_t& next) {
    prev = next = 0;
    for (size_t k = 0; k < chain.size(); ++k)
      if (chain[k] == i) {
        if (k > 0) prev = offsets[chain[k - 1]];
        if (k + 1 < chain.size()) next = offsets[chain[k + 1]];
      }
  };
  for (size_t i = 0; i < messages.size(); ++i) {
    const SquishMessage& m = messages[i];
    uint32_t prev, next;
    neighbours(m.freed ? freed : live, i, prev, next);
    const uint32_t stored = static_cast<uint32_t>(headerSize + m.control.size() + m.text.size() + 1);
    // The frame length includes the slack, the message length after it does not; a reader must use
    // the first to find the frame's end.
    std::string f = U32(0xAFAE4453) + U32(next) + U32(prev) + U32(stored + m.slack) + U32(stored) +
                    U32(static_cast<uint32_t>(m.control.size()));
    f += widened ? U32(m.freed ? 1 : 0) + U32(0) : U16(m.freed ? 1 : 0) + U16(0);
    std::string h = U32(m.attr) + ZString(m.from, 36) + ZString(m.to, 36) + ZString(m.subject, 72);
    for (const kiv::NetAddress* a : {&m.orig, &m.dest})
      h += U16(a->zone) + U16(a->net) + U16(a->node) + U16(a->point);
    // The halves change places because the date comes first on disk: 0x12345678 is written as 34
    // 12 78 56.
    const uint32_t swapped = m.written << 16 | m.written >> 16;
    h += U32(swapped) + U32(swapped);
    // This field is what makes the widened header 240 bytes instead of 238.
    h += widened ? U32(0) : U16(0);
    h += U32(m.replyTo) + U32(m.firstReply) + std::string(32, '\0') + U32(0);
    h += ZString("01 Feb 03  09:30:00", 20);
    frames += f + h + m.control + m.text + std::string(1, '\0') + std::string(m.slack, '\0');
  }

  // Fields not set below stay zero.
  std::string base(256, '\0');
  const size_t shift = widened ? 4 : 0;  // the widened header's fields sit 4 further on
  PutAt(base, 0, widened ? U32(256) : U16(256));
  // Both counts cover live messages only, neither freed frames nor the extra index entries.
  PutAt(base, 4 + shift, U32(static_cast<uint32_t>(live.size())));
  PutAt(base, 8 + shift, U32(static_cast<uint32_t>(live.size())));
  // The next id lies above every id used, freed messages included, and is at least 1.
  uint32_t nextUid = 1;
  for (const SquishMessage& m : messages) nextUid = std::max(nextUid, m.uid + 1);
  PutAt(base, 20 + shift, U32(nextUid));
  PutAt(base, 24 + shift, ZString("fixture", 80));
  PutAt(base, 104 + shift, U32(live.empty() ? 0 : offsets[live.front()]));
  PutAt(base, 108 + shift, U32(live.empty() ? 0 : offsets[live.back()]));
  PutAt(base, 112 + shift, U32(freed.empty() ? 0 : offsets[freed.front()]));
  PutAt(base, 116 + shift, U32(freed.empty() ? 0 : offsets[freed.back()]));
  PutAt(base, 120 + shift, U32(end));
  PutAt(base, 124 + shift, U32(maxMsgs));
  // The two last fields grow from 16 to 32 bits, so the second moves from 130 to 136 rather than
  // by 4 alone. It holds the frame header's size.
  if (widened) {
    PutAt(base, 132, U32(10));
    PutAt(base, 136, U32(32));
  } else {
    PutAt(base, 128, U16(10));
    PutAt(base, 130, U16(28));
  }

  SquishFiles out;
  out.data = base + frames;
  // Twelve bytes for each live message, in chain order; freed ones have no entry.
  for (size_t i : live) out.index += U32(offsets[i]) + U32(messages[i].uid) + U32(Hash(messages[i].to));
  for (int i = 0; i < extraIndexEntries; ++i) out.index += U32(0) + U32(0xFFFFFFFF) + U32(0);
  return out;
}

void SquishFiles::WriteTo(const std::string& basePath) const {
  WriteFile(basePath + ".SQD", data);
  WriteFile(basePath + ".SQI", index);
  WriteFile(basePath + ".SQL", "");
}

std::string FixtureDir() { return std::string(KIVWEB_SOURCE_DIR) + "/tests/msgbase/fixtures/"; }

void ExpectFixture(const std::string& name, const std::string& bytes) {
  const std::string path = FixtureDir() + name;
  // Being set is enough, whatever the value; nothing is compared in that run.
  if (std::getenv("KIVWEB_UPDATE_FIXTURES")) {
    WriteFile(path, bytes);
    return;
  }
  // A failed ASSERT leaves only this function, so the calling test goes on.
  ASSERT_TRUE(PathExists(path)) << path;
  // Comparing inside EXPECT_TRUE keeps a mismatch from printing both binary files.
  EXPECT_TRUE(ReadFile(path) == bytes) << name << " differs from the record layout";
}

}  // namespace kivtest
