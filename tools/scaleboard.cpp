// scaleboard: grows a board made by kvboard init to the sizes of a large
// board, writing the files directly (posting a hundred thousand messages
// through the bases would take minutes). bench/board-scale and the scale
// tests build their boards with it.
//
//   scaleboard DIR [--areas N] [--jam N] [--hudson N] [--squish N]
//                  [--users N] [--online N] [--jam-text BYTES] [--no-rdx]
//
// The message areas are replaced, AREAS of them (at least 4):
//   1 .. H      boards of one shared Hudson base (H = AREAS / 4, at least 2)
//               holding HUDSON messages; board 1 is a quiet board with every
//               hundredth message, the others share the rest in turn;
//   H + 1       a JAM area of JAM messages;
//   H + 2       a Squish area of SQUISH messages;
//   the rest    small JAM areas of 10 messages each.
// Every area is readable at security 10 (the site's callers), the large JAM
// area by anyone (its Atom feed); one message group. USERS callers are added to the user base ("Caller N", password
// "pw"), and useron.bbs gets ONLINE records: board lines 1 to 999, then web
// nodes, all active. messages.rdx is written unless --no-rdx. --jam-text
// fills each text of the large JAM area out to that many bytes.
//
// Exit status: 0 done, 1 a failure, 2 usage.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "bbsdata/areas.h"
#include "bbsdata/config.h"
#include "bbsdata/record.h"
#include "bbsdata/useron.h"
#include "bbsdata/users.h"
#include "msgbase/hudson.h"
#include "msgbase/jam.h"
#include "msgbase/squish.h"
#include "support/crc.h"
#include "support/dates.h"

namespace {

using kiv::Field;

int Usage() {
  std::fputs(
      "usage: scaleboard DIR [--areas N] [--jam N] [--hudson N] [--squish N] [--users N] "
      "[--online N] [--jam-text BYTES] [--no-rdx]\n",
      stderr);
  return 2;
}

int Fail(const std::string& text) {
  std::fprintf(stderr, "scaleboard: %s\n", text.c_str());
  return 1;
}

bool ReadWhole(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

bool WriteWhole(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

template <std::size_t N>
std::string Image(const kiv::RecordImage<N>& r) {
  return std::string(reinterpret_cast<const char*>(r.bytes.data()), N);
}

void Put16(std::string& s, uint16_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>(v >> 8);
}
void Put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

std::string Subject(int32_t number) { return "Message " + std::to_string(number) + " of the scale board"; }
std::string Sender(int32_t number) { return "Caller " + std::to_string(1 + number % 97); }
std::string Text(int32_t number) {
  return "Line one of message " + std::to_string(number) +
         ".\rA second line, a little longer, so that a page has some text to show.\r";
}

// ---- JAM ------------------------------------------------------------------

void JamSubfield(std::string& s, uint16_t id, const std::string& data) {
  Put16(s, id);
  Put16(s, 0);
  Put32(s, static_cast<uint32_t>(data.size()));
  s += data;
}

// JAM texts filled out to at least textBytes with plain sentences (0 keeps
// the two short lines).
std::string JamText(int32_t number, int32_t textBytes) {
  std::string text = Text(number);
  static const std::string kFill =
      "The quick brown fox jumps over the lazy dog while the modem hums along. ";
  while (static_cast<int32_t>(text.size()) < textBytes) text += kFill.substr(0, 71) + "\r";
  return text;
}

bool WriteJam(const std::string& base, int32_t count, int32_t textBytes = 0) {
  namespace jam = kiv::jam;
  const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
  kiv::RecordImage<jam::kControlSize> control;
  std::memcpy(control.bytes.data(), "JAM\0", 4);
  control.SetU32(jam::kCtlDateCreated.offset, now);
  control.SetU32(jam::kCtlActive.offset, static_cast<uint32_t>(count));
  control.SetU32(jam::kCtlPassword.offset, 0xFFFFFFFF);
  control.SetU32(jam::kCtlBaseMsgNum.offset, 1);
  std::string jhr = Image(control), jdt, jdx;
  for (int32_t n = 1; n <= count; ++n) {
    const std::string text = JamText(n, textBytes);
    std::string sub;
    JamSubfield(sub, jam::kSfSender, Sender(n));
    JamSubfield(sub, jam::kSfReceiver, "All");
    JamSubfield(sub, jam::kSfSubject, Subject(n));
    kiv::RecordImage<jam::kHeaderSize> h;
    std::memcpy(h.bytes.data(), "JAM\0", 4);
    h.SetU16(jam::kHdrRevision.offset, 1);
    h.SetU32(jam::kHdrSubfieldLen.offset, static_cast<uint32_t>(sub.size()));
    h.SetU32(jam::kHdrDateWritten.offset, now - static_cast<uint32_t>(count - n) * 60);
    h.SetU32(jam::kHdrMsgNum.offset, static_cast<uint32_t>(n));
    h.SetU32(jam::kHdrAttribute.offset, jam::kLocal | jam::kTypeLocal);
    h.SetU32(jam::kHdrTextOffset.offset, static_cast<uint32_t>(jdt.size()));
    h.SetU32(jam::kHdrTextLength.offset, static_cast<uint32_t>(text.size()));
    h.SetU32(jam::kHdrPassword.offset, 0xFFFFFFFF);
    Put32(jdx, kiv::JamStrCrc("All"));
    Put32(jdx, static_cast<uint32_t>(jhr.size()));
    jhr += Image(h) + sub;
    jdt += text;
  }
  return WriteWhole(base + ".jhr", jhr) && WriteWhole(base + ".jdt", jdt) &&
         WriteWhole(base + ".jdx", jdx) && WriteWhole(base + ".jlr", "");
}

// ---- Hudson ---------------------------------------------------------------

bool WriteHudson(const std::string& dir, int32_t count, int32_t boards) {
  namespace h = kiv::hudson;
  kiv::hudson::InfoRecord info;
  std::string hdr, idx, toIdx, txt;
  std::vector<uint16_t> active(h::kMaxBoards, 0);
  int32_t busy = 0;
  for (int32_t n = 1; n <= count; ++n) {
    // Every hundredth message is the quiet board's.
    const int32_t board = (n % 100 == 0 || boards < 2) ? 1 : 2 + (busy++ % (boards - 1));
    const std::string text = Text(n);
    kiv::hudson::HeaderRecord r;
    r.SetU16(h::hdr::kMsgNum, static_cast<uint16_t>(n));
    r.SetU16(h::hdr::kStartBlock, static_cast<uint16_t>(txt.size() / h::kBlockSize));
    r.SetU16(h::hdr::kNumBlocks, 1);
    r.SetU8(h::hdr::kMsgAttr, h::kMsgLocal);
    r.SetU8(h::hdr::kBoard, static_cast<uint8_t>(board));
    r.SetStr(h::hdr::kTime, "12:00");
    r.SetStr(h::hdr::kDate, "01-02-27");
    r.SetStr(h::hdr::kTo, "All");
    r.SetStr(h::hdr::kFrom, Sender(n));
    r.SetStr(h::hdr::kSubject, Subject(n));
    hdr += Image(r);
    Put16(idx, static_cast<uint16_t>(n));
    idx += static_cast<char>(board);
    kiv::RecordImage<h::kToIndexSize> to;
    to.SetStr(Field{0, h::kToIndexSize}, "All");
    toIdx += Image(to);
    std::string block(h::kBlockSize, '\0');
    block[0] = static_cast<char>(text.size());
    std::memcpy(block.data() + 1, text.data(), text.size());
    txt += block;
    ++active[static_cast<size_t>(board - 1)];
  }
  info.SetU16(h::info::kLowest, count > 0 ? 1 : 0);
  info.SetU16(h::info::kHighest, static_cast<uint16_t>(count));
  info.SetU16(h::info::kActive, static_cast<uint16_t>(count));
  for (int32_t b = 0; b < h::kMaxBoards; ++b)
    info.SetU16(h::info::kBoardActive + 2 * static_cast<size_t>(b), active[static_cast<size_t>(b)]);
  return WriteWhole(dir + "msghdr.bbs", hdr) && WriteWhole(dir + "msgidx.bbs", idx) &&
         WriteWhole(dir + "msgtoidx.bbs", toIdx) && WriteWhole(dir + "msgtxt.bbs", txt) &&
         WriteWhole(dir + "msginfo.bbs", Image(info));
}

// ---- Squish ---------------------------------------------------------------

bool WriteSquish(const std::string& base, int32_t count) {
  namespace sq = kiv::squish;
  const sq::Layout& l = sq::kPublicLayout;
  std::string sqd(sq::kBaseHeaderSize, '\0'), sqi;
  uint32_t previous = 0;
  std::vector<uint32_t> offsets;
  for (int32_t n = 1; n <= count; ++n) {
    const std::string text = Text(n) + std::string(1, '\0');
    const uint32_t offset = static_cast<uint32_t>(sqd.size());
    const uint32_t messageLength = static_cast<uint32_t>(l.headerSize) + static_cast<uint32_t>(text.size());
    std::string frame;
    Put32(frame, sq::kFrameSignature);
    Put32(frame, n < count ? offset + static_cast<uint32_t>(l.frameSize) + messageLength : 0);
    Put32(frame, previous);
    Put32(frame, messageLength);
    Put32(frame, messageLength);
    Put32(frame, 0);  // no control information
    Put16(frame, sq::kFrameMessage);
    Put16(frame, 0);
    std::string m(static_cast<size_t>(l.headerSize), '\0');
    auto putZ = [&m](Field f, const std::string& v) {
      std::memcpy(m.data() + f.offset, v.data(), std::min(v.size(), f.size - 1));
    };
    auto put32 = [&m](size_t at, uint32_t v) {
      for (int i = 0; i < 4; ++i) m[at + static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
    };
    put32(sq::msg::kAttributes, sq::kLocal | sq::kScanned);
    putZ(sq::msg::kFrom, Sender(n));
    putZ(sq::msg::kTo, "All");
    putZ(sq::msg::kSubject, Subject(n));
    // 1 January 2027 12:00, the date in the low word as the format keeps it.
    const uint32_t packed = (uint32_t{(2027 - 1980) << 9 | 1 << 5 | 2}) | (uint32_t{12 << 11} << 16);
    put32(sq::msg::kDateWritten, packed);
    put32(sq::msg::kDateArrived, packed);
    put32(l.uidField, static_cast<uint32_t>(n));
    putZ(Field{l.dateText, sq::msg::kDateTextLength}, "02 Jan 27  12:00:00");
    sqd += frame + m + text;
    Put32(sqi, offset);
    Put32(sqi, static_cast<uint32_t>(n));
    Put32(sqi, sq::ReceiverHash("All"));
    offsets.push_back(offset);
    previous = offset;
  }
  auto set16 = [&sqd](size_t at, uint16_t v) {
    sqd[at] = static_cast<char>(v & 0xFF);
    sqd[at + 1] = static_cast<char>(v >> 8);
  };
  auto set32 = [&sqd](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) sqd[at + static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  set16(0, sq::kBaseHeaderSize);
  set32(l.count, static_cast<uint32_t>(count));
  set32(l.highest, static_cast<uint32_t>(count));
  set32(l.nextUid, static_cast<uint32_t>(count + 1));
  const std::string name = base.substr(base.find_last_of('/') + 1);
  std::memcpy(sqd.data() + l.baseName, name.data(), std::min<size_t>(name.size(), 79));
  set32(l.firstFrame, offsets.empty() ? 0 : offsets.front());
  set32(l.lastFrame, offsets.empty() ? 0 : offsets.back());
  set32(l.endOffset, static_cast<uint32_t>(sqd.size()));
  set16(l.frameSizeField, static_cast<uint16_t>(l.frameSize));
  return WriteWhole(base + ".sqd", sqd) && WriteWhole(base + ".sqi", sqi) &&
         WriteWhole(base + ".sql", "");
}

// ---- Areas ----------------------------------------------------------------

std::string AreaImage(int32_t number, const std::string& name, char format, const std::string& base,
                      uint16_t readSecurity) {
  kiv::MsgAreaRecord r;
  r.SetU16(kiv::MsgAreaRecord::kAreaNum, static_cast<uint16_t>(number));
  r.SetStr(kiv::MsgAreaRecord::kName, name);
  uint8_t attr = kiv::MsgAreaRecord::kAttrOwnDelete;
  if (format == 'J') attr |= kiv::MsgAreaRecord::kAttrJam;
  r.SetU8(kiv::MsgAreaRecord::kAttribute, attr);
  r.SetU16(kiv::MsgAreaRecord::kReadAccess, readSecurity);
  r.SetU16(kiv::MsgAreaRecord::kWriteAccess, 10);
  r.SetU16(kiv::MsgAreaRecord::kSysopAccess, 100);
  if (format != 'H') r.SetStr(kiv::MsgAreaRecord::kBasePath, base);
  r.SetU16(kiv::MsgAreaRecord::kGroup, 1);
  return Image(r);
}

std::string AreaExtImage(char format) {
  kiv::MsgAreaExtRecord r;
  if (format == 'S') r.SetU8(kiv::MsgAreaExtRecord::kKivAttribute, kiv::MsgAreaExtRecord::kKivSquish);
  return Image(r);
}

// ---- Users and who is online ---------------------------------------------

bool AddUsers(const std::string& msgbase, int32_t count) {
  std::string users, index, lastread, ext;
  if (!ReadWhole(msgbase + "users.bbs", users) || !ReadWhole(msgbase + "usersidx.bbs", index) ||
      !ReadWhole(msgbase + "lastread.bbs", lastread) || !ReadWhole(msgbase + "userskiv.bbs", ext))
    return false;
  const size_t existing = users.size() / kiv::kUserRecordSize;
  if (existing == 0) return false;
  const size_t extSize = ext.size() / existing;
  const std::string extRecord = ext.substr(ext.size() - extSize);
  const std::string today = kiv::DateStr();
  for (int32_t i = static_cast<int32_t>(existing); i < count; ++i) {
    kiv::UserRecord u;
    u.SetStr(kiv::UserRecord::kName, "Caller " + std::to_string(i + 1));
    u.SetStr(kiv::UserRecord::kLocation, "Scale City");
    u.SetU32(kiv::UserRecord::kPasswordCrc, kiv::RaCrc("pw", true));
    u.SetU16(kiv::UserRecord::kSecurity, 10);
    u.SetStr(kiv::UserRecord::kFirstDate, today);
    u.SetStr(kiv::UserRecord::kLastDate, today);
    u.SetU8(kiv::UserRecord::kLanguage, 1);
    u.SetU16(kiv::UserRecord::kMsgArea, 1);
    u.SetU16(kiv::UserRecord::kFileArea, 1);
    u.SetU16(kiv::UserRecord::kFileGroup, 1);
    u.SetU16(kiv::UserRecord::kMsgGroup, 1);
    users += Image(u);
    index += Image(kiv::MakeIndexRecord(u.Bytes(), true));
    ext += extRecord;
  }
  lastread.resize(users.size() / kiv::kUserRecordSize * kiv::kLastReadRecordSize, '\0');
  return WriteWhole(msgbase + "users.bbs", users) && WriteWhole(msgbase + "usersidx.bbs", index) &&
         WriteWhole(msgbase + "lastread.bbs", lastread) && WriteWhole(msgbase + "userskiv.bbs", ext);
}

bool WriteOnline(const std::string& dir, int32_t count) {
  std::string online;
  const int32_t now = static_cast<int32_t>(std::time(nullptr));
  for (int32_t node = 1; node <= count; ++node) {
    kiv::UserOnRecord on;
    on.SetStr(kiv::UserOnRecord::kName, "Caller " + std::to_string(4 + node));
    on.SetStr(kiv::UserOnRecord::kCity, "Scale City");
    on.SetU8(kiv::UserOnRecord::kLine, node <= 255 ? static_cast<uint8_t>(node) : 0);
    on.SetU8(kiv::UserOnRecord::kAttribute, kiv::UserOnRecord::kAttrListed);
    on.SetStr(kiv::UserOnRecord::kActivityText, node < kiv::kFirstWebNode ? "Reading" : "KivWEB");
    on.SetU8(kiv::UserOnRecord::kStatus, 255);
    on.SetI32(kiv::UserOnRecord::kLineNumber, node);
    on.SetI32(kiv::UserOnRecord::kLastActivity, now);
    online += Image(on);
  }
  return WriteWhole(dir + "useron.bbs", online);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string dir = argv[1];
  if (dir.back() != '/') dir += '/';
  std::map<std::string, int32_t> n{{"--areas", 10},  {"--jam", 600},  {"--hudson", 300},
                                   {"--squish", 100}, {"--users", 0}, {"--online", 0},
                                   {"--jam-text", 0}};
  bool rdx = true;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--no-rdx") {
      rdx = false;
    } else if (n.count(a) && i + 1 < argc) {
      n[a] = std::atoi(argv[++i]);
    } else {
      return Usage();
    }
  }
  const int32_t areas = std::clamp(n["--areas"], 4, 200);
  if (n["--hudson"] > 65534) return Fail("a Hudson base holds at most 65,534 message numbers");

  std::string configBytes;
  if (!ReadWhole(dir + "config.ra", configBytes)) return Fail("no board in " + dir + " (kvboard init first)");
  kiv::ConfigRecord config;
  std::memcpy(config.bytes.data(), configBytes.data(), std::min(configBytes.size(), config.bytes.size()));
  std::string msgbase = config.MsgBasePath();
  if (msgbase.empty()) msgbase = dir + "msgbase/";
  if (msgbase.back() != '/') msgbase += '/';
  const std::string jamDir = msgbase + "scale/";
  ::mkdir(jamDir.c_str(), 0755);

  const int32_t hudsonBoards = std::max(2, areas / 4);
  std::string areasRa, areasKiv;
  for (int32_t a = 1; a <= areas; ++a) {
    char format = 'J';
    std::string name, base;
    if (a <= hudsonBoards) {
      format = 'H';
      name = a == 1 ? "Hudson quiet board" : "Hudson board " + std::to_string(a);
    } else if (a == hudsonBoards + 1) {
      name = "JAM large area";
      base = jamDir + "large";
      if (!WriteJam(base, n["--jam"], std::clamp(n["--jam-text"], 0, 65536)))
        return Fail("cannot write " + base);
    } else if (a == hudsonBoards + 2) {
      format = 'S';
      name = "Squish large area";
      base = msgbase + "squish/scale";
      if (!WriteSquish(base, n["--squish"])) return Fail("cannot write " + base);
    } else {
      name = "JAM area " + std::to_string(a);
      base = jamDir + "a" + std::to_string(a);
      if (!WriteJam(base, 10)) return Fail("cannot write " + base);
    }
    // The large JAM area is public, so that it has an Atom feed.
    areasRa += AreaImage(a, name, format, base, a == hudsonBoards + 1 ? 0 : 10);
    areasKiv += AreaExtImage(format);
  }
  if (!WriteHudson(msgbase, n["--hudson"], hudsonBoards)) return Fail("cannot write the Hudson base");
  std::string index;
  for (int32_t a = 1; a <= areas; ++a) Put16(index, static_cast<uint16_t>(a));
  std::remove((dir + "messages.rdx").c_str());
  if (!WriteWhole(dir + "messages.ra", areasRa) || !WriteWhole(dir + "messages.kiv", areasKiv) ||
      (rdx && !WriteWhole(dir + "messages.rdx", index)))
    return Fail("cannot write the message areas");
  if (!rdx)
    for (const char* name : {"files.rdx", "mgroups.rdx", "fgroups.rdx"}) std::remove((dir + name).c_str());
  if (n["--users"] > 0 && !AddUsers(msgbase, n["--users"])) return Fail("cannot write the user base");
  if (n["--online"] > 0 && !WriteOnline(dir, n["--online"])) return Fail("cannot write useron.bbs");
  std::printf("scaleboard: %d areas (Hudson boards 1-%d, JAM %d, Squish %d) in %s\n", areas,
              hudsonBoards, hudsonBoards + 1, hudsonBoards + 2, dir.c_str());
  return 0;
}
