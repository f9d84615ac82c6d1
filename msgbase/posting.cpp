// Posting and area operations. Each opens and closes the base it works on;
// none touches the base a script holds open.
#include "msgbase/posting.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <set>

#include "bbsdata/access.h"
#include "bbsdata/config.h"
#include "bbsdata/session.h"
#include "bbsdata/users.h"
#include "msgbase/hudson.h"
#include "msgbase/jam.h"
#include "platform/fileobj.h"
#include "platform/log.h"
#include "support/crc.h"
#include "support/dates.h"

namespace kiv {

namespace {

constexpr char kReceiptFrom[] = "KivBBS/OS2";
constexpr char kReceiptSubject[] = "Return receipt confirmation";
constexpr std::size_t kLinePiece = 250;
constexpr int kHudsonHeaderSize = hudson::kHeaderSize;
constexpr int kHudsonBoards = hudson::kMaxBoards;

// Empty until SetPostFileLineFilter installs a filter; PostFile then takes its lines unchanged.
std::function<std::string(std::string_view)>& PostFileFilter() {
  static std::function<std::string(std::string_view)> filter;
  return filter;
}

// A copy of the session user's fields, so later changes to the session record do not show in it. A
// negative recordNumber means no user record, and AreaLastRead then answers 0 for Squish and
// Hudson.
struct User {
  std::string name, handle;
  uint16_t security = 0;
  int32_t recordNumber = -1;
  uint8_t dateFormat = 0;
};

User SessionUserOf() {
  const auto u = Session().exitInfo.User();
  User user;
  user.name = GetPString(u, UserRecord::kName);
  user.handle = GetPString(u, UserRecord::kHandle);
  user.security = GetU16(u, UserRecord::kSecurity);
  user.recordNumber = SessionUserRecord();
  user.dateFormat = GetU8(u, UserRecord::kDateFormat);
  return user;
}

bool IsSessionUser(const User& user, std::string_view name) {
  const std::string n = Trim(SupCase(name));
  return !n.empty() && (n == Trim(SupCase(user.name)) || n == Trim(SupCase(user.handle)));
}

std::string MsgBaseDirectory() {
  if (!ConfigLoaded()) return {};
  std::string dir = Config().ra->MsgBasePath();
  // File names are appended directly to this path, so it must end in a separator; either slash is
  // accepted. An empty path stays empty and does not become the root directory.
  if (!dir.empty() && dir.back() != '/' && dir.back() != '\\') dir += '/';
  return dir;
}

NetAddress ParsedAddress(std::string text) {
  NetAddress addr;
  StringToAddr(text, addr);
  return addr;
}

// Opens for reading while denying nothing to others, so a base in use can still be scanned. Any
// open error becomes a null pointer.
FileObjPtr OpenShared(const std::string& name, int32_t recordSize) {
  FileObjPtr file;
  if (OpenReport(file, name, recordSize, kAccessRead | kDenyNone, false, false) != 0) return nullptr;
  return file;
}

// Answers how many bytes arrived, which is fewer than count at the end of the file. The file must
// have been opened with record size 1 for count to mean bytes. The IoResult value is dropped, so
// callers judge by the returned count.
int64_t ReadBytesAt(FileObj& file, int64_t offset, void* buffer, int32_t count) {
  file.Seek(offset);
  const int32_t got = file.BlkRead(buffer, count);
  file.IoResult();
  return got;
}

}  // namespace

void SetPostFileLineFilter(std::function<std::string(std::string_view)> filter) {
  PostFileFilter() = std::move(filter);
}

// False for a number below 1, a record that cannot be read, or one whose own area number is 0. The
// extension lookup does not affect the result.
bool ReadArea(int32_t area, MsgAreaRecord& record, MsgAreaExtRecord& ext) {
  if (area <= 0) return false;
  if (!GetMessageRecord(record, area, true) || record.AreaNum() == 0) return false;
  GetKivMessageRecord(ext, area, true);
  return true;
}

std::string AreaMsgId(const MsgAreaRecord& record, const MsgAreaExtRecord& ext) {
  return MakeMsgId(record.bytes, ext.bytes, MsgBaseDirectory());
}

NetAddress AreaAddress(const MsgAreaRecord& record) {
  AddressRecord raw{};
  GetAddress(record.Aka(), raw);
  return RecordToAddress(raw);
}

std::string MessageIdText(const NetAddress& address) {
  static std::mt19937 rng;
  rng.seed(static_cast<uint32_t>(
      std::chrono::system_clock::now().time_since_epoch() / std::chrono::microseconds(1)));
  // Joins the digits of a text into one number and skips the separators: "12-31-24" becomes
  // 123124.
  auto digitsOf = [](std::string_view s) {
    int64_t v = 0;
    for (char c : s)
      if (c >= '0' && c <= '9') v = v * 10 + (c - '0');
    return v;
  };
  // The serial is a sum. Date digits 123124, time digits 102030 and a random 7 make 225161, which
  // is 36f89 in hex.
  const int64_t v = std::uniform_int_distribution<int32_t>(0, 254)(rng) + digitsOf(DateStr()) +
                    digitsOf(TimeStr(true, true));
  // The leading \x01 is what marks a kludge line. A hex escape takes in every hex digit that
  // follows, so a keyword starting with A to F would need the string split after \x01.
  return "\x01MSGID: " + AddrText(address) + " " + SlowCase(HexLong(static_cast<int32_t>(v)));
}

void AddMessageLine(std::string_view line, MsgBaseObj& base) {
  if (!line.empty() && line.front() == '\x01') {
    base.PutKludgeLine(line);
  } else if (line.size() > kLinePiece) {
    // A line of 600 characters goes out as pieces of 250, 250 and 100, and the empty PutLine below
    // then ends it as one line. A line of exactly 250 takes the plain branch, and kludge lines are
    // not split at all.
    for (std::size_t at = 0; at < line.size(); at += kLinePiece)
      base.PutText(line.substr(at, kLinePiece));
    base.PutLine("");
  } else {
    base.PutLine(line);
  }
}

void AddOriginLine(const MsgAreaRecord& area, MsgBaseObj& base) {
  if (area.AreaKind() != MsgAreaRecord::kEchomail ||
      (area.Attribute() & MsgAreaRecord::kAttrTearOrigin) == 0)
    return;
  const std::string address = AddrText(AreaAddress(area));
  std::string origin = area.Origin();
  if (origin.empty() && ConfigLoaded()) origin = Config().ra->OriginLine();
  // Origin text and address share 67 characters: an 11-character address leaves 56 for the text.
  // The comparison comes first because the unsigned subtraction would wrap for a longer address.
  const std::size_t room = address.size() < 67 ? 67 - address.size() : 0;
  base.PutLine("---");
  base.PutLine(" * Origin: " + origin.substr(0, std::min(room, origin.size())) + " (" + address +
               ")");
}

int32_t NewWriteMsg(MsgBaseObj& base) {
  SetExportListDirectory(MsgBaseDirectory());
  int32_t code = 0;
  for (int attempt = 0; attempt < kWriteAttempts; ++attempt) {
    code = base.WriteMessage();
    if (code == 0) return 0;
    // A full base stays full: its writer has logged the limit it reached.
    if (code == kMbTextFull) return code;
    LogEntry('!', "Locking violation error, asking user (#" + std::to_string(code) + ")");
  }
  LogEntry('!', "Message lost: not written after " + std::to_string(kWriteAttempts) +
                    " attempts (#" + std::to_string(code) + ")");
  return code;
}

// False means the area could not be read, the base could not be opened, or the write failed in all
// attempts. msgNum is touched only on success, and the base is closed in either case once it was
// open.
bool PostMessage(const PostInput& in, int32_t& msgNum) {
  MsgAreaRecord area;
  MsgAreaExtRecord ext;
  if (!ReadArea(in.area, area, ext)) return false;
  MsgBasePtr base;
  if (!OpenOrCreateBase(AreaMsgId(area, ext), base)) return false;

  const uint8_t kind = area.AreaKind();
  // Kind 1 becomes netmail, 2 to 4 echomail, and anything else stays local. Only kinds 1 and 2
  // also mark the session's exit info as having mail entered.
  int32_t mailType = kMailLocal;
  if (kind == 1) {
    mailType = kMailNet;
    PutU8(Session().exitInfo.bytes, ExitInfoRecord::kNetmailEntered, 1);
  } else if (kind >= 2 && kind <= 4) {
    mailType = kMailEcho;
    if (kind == 2) PutU8(Session().exitInfo.bytes, ExitInfoRecord::kEchomailEntered, 1);
  }
  NetAddress orig = AreaAddress(area), dest;
  if (kind == 1) {
    // Netmail without a destination goes to the area's own address. This must be worked out before
    // orig is replaced on the next line, or the default would become the sender's custom address.
    dest = in.destAddr.empty() ? orig : ParsedAddress(in.destAddr);
    if (!in.origAddr.empty()) orig = ParsedAddress(in.origAddr);
  }

  base->NewMessage();
  base->SetMailType(mailType);
  base->SetOrigAddr(orig);
  base->SetDestAddr(dest);
  base->SetFromName(in.from);
  base->SetToName(in.to);
  base->SetSubject(in.subject);
  base->SetDateText(in.dateText);
  base->SetTimeText(in.timeText);
  base->SetLocalFlag(true);
  base->SetEchoFlag(true);
  base->SetNetmailFlag(kind == 1);
  // An area of kind 3 turns kill-sent on whatever the caller chose.
  base->SetKillSentFlag(kind == 3 || in.flags.killSent);
  base->SetCrashFlag(in.flags.crash);
  base->SetReceiptRequestFlag(in.flags.receiptRequest);
  base->SetIsReceiptFlag(in.flags.isReceipt);
  base->SetAttachFlag(in.flags.attach);
  // Received, sent and private are only ever turned on here; when not requested they stay as
  // NewMessage left them, unlike the flags above, which are set either way.
  if (in.flags.received) base->SetReceivedFlag(true);
  if (in.flags.sent) base->SetSentFlag(true);
  if (in.flags.isPrivate) base->SetPrivateFlag(true);
  base->PutKludgeLine(kPidKludge);
  // Uses the final origin address, so a custom netmail sender also appears in the message id. The
  // kludge lines go in ahead of the text lines.
  base->PutKludgeLine(MessageIdText(orig));
  if (!in.replyId.empty()) base->PutKludgeLine("\x01REPLY: " + in.replyId);
  for (const std::string& line : in.lines) AddMessageLine(line, *base);
  AddOriginLine(area, *base);
  const bool stored = NewWriteMsg(*base) == 0;
  // The number has to be read before CloseAndFreeBase releases the object.
  if (stored) msgNum = base->GetMsgNum();
  CloseAndFreeBase(base);
  return stored;
}

// Links both ways: the reply gets its parent's number, and the parent, or the last reply in its
// chain, gets the reply's number. Each end is changed only if it is found under its exact number.
void SetReplyNr(int32_t area, int32_t parent, int32_t reply) {
  if (area <= 0 || parent <= 0 || reply <= 0) return;
  MsgAreaRecord record;
  MsgAreaExtRecord ext;
  MsgBasePtr base;
  if (!ReadArea(area, record, ext) || !OpenOrCreateBase(AreaMsgId(record, ext), base)) return;
  base->GoTo(reply);
  if (base->IsFound() && base->GetMsgNum() == reply) {
    base->ReadHeader();
    base->SetReplyTo(parent);
    base->RewriteHeader();
  }
  base->GoTo(parent);
  if (base->IsFound() && base->GetMsgNum() == parent) {
    base->ReadHeader();
    // A parent without replies gets this one as its first. If its first reply is already this
    // number nothing changes; otherwise the reply goes on the end of the chain.
    if (base->GetFirstReply() == 0) {
      base->SetFirstReply(reply);
      base->RewriteHeader();
    } else if (base->GetFirstReply() != reply) {
      // Follow the next-reply links to the last one; a chain that loops or
      // runs longer than the base has messages stops where it is.
      std::set<int32_t> seen{parent};
      // Widened to 64 bits before adding 1, so the largest 32-bit message number does not
      // overflow.
      const int64_t bound = int64_t{std::max(base->GetHighMsgNum(), 0)} + 1;
      int32_t at = base->GetFirstReply();
      int32_t last = 0;
      // With parent 10, first reply 12 and 12 linking to 15, the walk visits 12 and 15 and stops
      // at 0 with last at 15, which then gets the new link. Meeting the reply itself means it is
      // already in the chain.
      for (int64_t steps = 0; at != 0 && at != reply && steps < bound && seen.insert(at).second;
           ++steps) {
        base->GoTo(at);
        // A link to a message that is gone ends the walk with last on the message before it, so
        // the new reply replaces the dead link.
        if (!base->IsFound() || base->GetMsgNum() != at) break;
        base->ReadHeader();
        last = at;
        at = base->GetNextReply();
      }
      if (last != 0 && at != reply) {
        // Goes back to last because the walk may have ended after moving to another message, and
        // RewriteHeader works on the current one.
        base->GoTo(last);
        base->ReadHeader();
        base->SetNextReply(reply);
        base->RewriteHeader();
      }
    }
  }
  CloseAndFreeBase(base);
}

// Works on the caller's base, whose current header must already be loaded, and leaves it open. A
// receipt is posted through PostMessage, which opens an object of its own.
void HandleMessageRead(MsgBaseObj& base, const MsgAreaRecord& area, bool noLastRead) {
  const User user = SessionUserOf();
  const int32_t number = base.GetMsgNum();
  // The received flag makes this happen once: on a later reading by the addressee it is already
  // set, so no second receipt is sent.
  if (IsSessionUser(user, base.GetToName()) && !base.IsReceived()) {
    base.SetReceivedFlag(true);
    base.RewriteHeader();
    bool due = base.IsReceiptRequest() && ConfigLoaded() &&
               user.security >= Config().ra->ReceiptSecurity();
    // Netmail areas need the configuration's own netmail receipt setting on top of the conditions
    // above.
    if (due && area.AreaKind() == MsgAreaRecord::kNetmail)
      due = GetU8(Config().ra->bytes, ConfigRecord::kNetmailReceipt) != 0;
    if (due) {
      const std::vector<std::string> lines{
          "Confirmation receipt",
          "To   : " + base.GetToName(),
          "Date : " + RaFormatDate(base.GetDateText(), user.dateFormat, 2, 1) + " " +
              base.GetTimeText(),
          "Rcvd : " + RaFormatDate(DateStr(), user.dateFormat, 2, 1) + " " + TimeStr(true, false),
          "Subj : " + base.GetSubject(),
      };
      PostInput receipt;
      receipt.area = area.AreaNum();
      receipt.to = base.GetFromName();
      receipt.from = kReceiptFrom;
      receipt.subject = kReceiptSubject;
      receipt.flags.isPrivate = true;
      receipt.flags.isReceipt = true;
      receipt.lines = lines;
      receipt.dateText = DateStr();
      receipt.timeText = TimeStr(false, false);
      int32_t unused = 0;
      PostMessage(receipt, unused);
    }
  }
  // The flag holds back only the last-read pointers; the received mark and the receipt have been
  // dealt with by now.
  if (noLastRead) return;
  const uint32_t crc = JamStrCrc(user.name);
  // The pointer only moves forward: reading message 40 when the last read is 50 leaves 50.
  if (base.GetLastRead(user.recordNumber, crc) < number)
    base.SetLastRead(user.recordNumber, number, crc);
  if (!area.IsJam()) {
    auto u = Session().exitInfo.User();
    // Compared as 64-bit values, because in a mixed 32-bit comparison a negative message number
    // would turn into a large unsigned one.
    if (static_cast<int64_t>(GetU32(u, UserRecord::kMsgCounter)) < number)
      PutU32(u, UserRecord::kMsgCounter, static_cast<uint32_t>(number));
  }
}

// Posts a text file as a private message, or nothing if the file cannot be opened. A non-empty
// firstLine goes ahead of the file's lines and passes through the same filter.
void PostFile(int32_t area, std::string_view from, std::string_view to, std::string_view subject,
              std::string_view fileName, std::string_view firstLine) {
  FileObjPtr file = OpenShared(OpeningRaFile(fileName), 1);
  if (!file) return;
  std::vector<std::string> lines;
  auto add = [&](std::string_view line) {
    lines.push_back(PostFileFilter() ? PostFileFilter()(line) : std::string(line));
  };
  if (!firstLine.empty()) add(firstLine);
  while (!file->Eof()) {
    add(file->ReadLongLine());
    // A read error ends the loop, and the lines gathered up to then are still posted.
    if (file->IoResult() != 0) break;
  }
  CloseReport(file);
  PostInput in;
  in.area = area;
  in.from = std::string(from);
  in.to = std::string(to);
  in.subject = std::string(subject);
  in.flags.isPrivate = true;
  in.lines = lines;
  in.dateText = DateStr();
  in.timeText = TimeStr(false, false);
  int32_t unused = 0;
  PostMessage(in, unused);
}

void GetMsgAreaStats(const MsgAreaRecord& area, const MsgAreaExtRecord& ext, int32_t& count,
                     int32_t& lowest, int32_t& highest) {
  // Zeroed before the first exit, so area 0, a base that cannot be opened and an empty base all
  // report zeros where nothing was counted.
  count = lowest = highest = 0;
  if (area.AreaNum() == 0) return;
  MsgBasePtr base;
  if (!OpenOrCreateBase(AreaMsgId(area, ext), base)) return;
  count = base->CountMessages();
  // GoTo moves on to the next message when number 1 is gone, so in a base holding 7 and 9 this
  // finds 7, the lowest.
  base->GoTo(1);
  if (base->IsFound()) {
    base->ReadHeader();
    lowest = base->GetMsgNum();
    highest = AreaHighest(area);
  }
  CloseAndFreeBase(base);
}

namespace {

// A Squish area keeps its messages and last-read pointers in its own base,
// not in the Hudson files: it is read through its object.
bool IsSquishArea(const MsgAreaRecord& area) {
  // JAM takes precedence: an area with both settings counts as JAM, the same order AreaHighest
  // needs for its branches.
  if (area.IsJam()) return false;
  MsgAreaExtRecord ext;
  return GetKivMessageRecord(ext, area.AreaNum(), true) &&
         (ext.U8(MsgAreaExtRecord::kKivAttribute) & MsgAreaExtRecord::kKivSquish) != 0;
}

MsgBasePtr OpenSquishArea(const MsgAreaRecord& area) {
  MsgBasePtr base = CreateBaseObject(std::string("S").append(area.BasePath()));
  // Unlike OpenOrCreateBase, this does not create a missing base, so merely asking about an area
  // leaves no files behind.
  if (base && (!base->BaseExists() || base->OpenBase() != kMbOk)) base.reset();
  return base;
}

}  // namespace

int32_t AreaHighest(const MsgAreaRecord& area) {
  if (IsSquishArea(area)) {
    MsgBasePtr base = OpenSquishArea(area);
    if (!base) return 0;
    const int32_t highest = base->GoLast();
    CloseAndFreeBase(base);
    return highest;
  }
  if (area.IsJam()) {
    const std::string path = area.BasePath();
    FileObjPtr jdx = OpenShared(path + ".jdx", 1), jhr = OpenShared(path + ".jhr", 1);
    if (!jdx || !jhr) return 0;
    constexpr int32_t kGroup = 8;
    std::array<std::byte, kGroup * jam::kIndexSize> group{};
    std::array<std::byte, jam::kHeaderSize> header{};
    int32_t result = 0;
    for (int64_t end = jdx->FileSize() / static_cast<int64_t>(jam::kIndexSize); end > 0 && result == 0;) {
      const int64_t start = std::max<int64_t>(0, end - kGroup);
      const int64_t got = ReadBytesAt(*jdx, start * jam::kIndexSize, group.data(),
                                      static_cast<int32_t>((end - start) * jam::kIndexSize));
      for (int64_t k = got / static_cast<int64_t>(jam::kIndexSize); k-- > 0;) {
        const uint32_t offset = GetU32(group, static_cast<std::size_t>(k) * jam::kIndexSize + 4);
        if (offset == jam::kNone || offset < jam::kControlSize) continue;
        if (ReadBytesAt(*jhr, offset, header.data(), jam::kHeaderSize) != jam::kHeaderSize) continue;
        const int32_t number = GetI32(header, jam::kHdrMsgNum.offset);
        if ((GetU32(header, jam::kHdrAttribute.offset) & jam::kDeleted) || number < 0) continue;
        result = number;
        break;
      }
      end = start;
    }
    CloseReport(jdx);
    CloseReport(jhr);
    return result;
  }
  // Hudson: the board's last entry in msgidx.bbs that is not deleted, its
  // header not marked deleted either. Numbers are unsigned 16-bit; FFFF
  // marks a deleted entry.
  const int32_t board = area.AreaNum();
  if (board < 1 || board > kHudsonBoards) return 0;
  FileObjPtr idx = OpenShared(MsgBaseDirectory() + "msgidx.bbs", 1);
  if (!idx) return 0;
  FileObjPtr hdr = OpenShared(MsgBaseDirectory() + "msghdr.bbs", 1);
  if (!hdr) {
    CloseReport(idx);
    return 0;
  }
  constexpr int64_t kEntry = hudson::kIndexSize;
  constexpr int64_t kGroup = 1024;
  std::vector<std::byte> group(static_cast<std::size_t>(kGroup * kEntry));
  std::array<std::byte, kHudsonHeaderSize> header{};
  int32_t result = 0;
  for (int64_t end = idx->FileSize() / kEntry; end > 0 && result == 0;) {
    const int64_t start = std::max<int64_t>(0, end - kGroup);
    const int64_t got = ReadBytesAt(*idx, start * kEntry, group.data(),
                                    static_cast<int32_t>((end - start) * kEntry));
    for (int64_t k = got / kEntry; k-- > 0;) {
      const std::size_t at = static_cast<std::size_t>(k * kEntry);
      const uint16_t number = GetU16(group, at);
      if (GetU8(group, at + 2) != board || number == 0 || number == hudson::kDeletedNumber) continue;
      if (ReadBytesAt(*hdr, (start + k) * kHudsonHeaderSize, header.data(), kHudsonHeaderSize) !=
              kHudsonHeaderSize ||
          (GetU8(header, hudson::hdr::kMsgAttr) & hudson::kMsgDeleted) != 0)
        continue;
      result = number;
      break;
    }
    end = start;
  }
  CloseReport(idx);
  CloseReport(hdr);
  return result;
}

// The key depends on the format: Squish and Hudson go by the user's record number, JAM by the CRC
// of the name or handle. Without a pointer the answer is 0, which makes any message with a higher
// number count as new.
int32_t AreaLastRead(const MsgAreaRecord& area) {
  const User user = SessionUserOf();
  if (IsSquishArea(area)) {
    MsgBasePtr base = user.recordNumber >= 0 ? OpenSquishArea(area) : nullptr;
    if (!base) return 0;
    const int32_t lastRead = base->GetLastRead(user.recordNumber, 0);
    CloseAndFreeBase(base);
    return lastRead;
  }
  if (area.IsJam()) {
    FileObjPtr jlr = OpenShared(area.BasePath() + ".jlr", 1);
    if (!jlr) return 0;
    const uint32_t a = JamStrCrc(user.name), b = JamStrCrc(user.handle);
    constexpr int32_t kGroup = 31;
    std::array<std::byte, kGroup * jam::kLastReadSize> group{};
    int32_t result = 0;
    for (int64_t at = 0;;) {
      const int64_t got = ReadBytesAt(*jlr, at, group.data(), static_cast<int32_t>(group.size()));
      const int64_t records = got / static_cast<int64_t>(jam::kLastReadSize);
      // Ends at the end of the file and also at a cut-off last record. Because at advances by
      // whole records, such a remainder is read again alone and counts as zero records.
      if (records <= 0) break;
      bool found = false;
      for (int64_t r = 0; r < records && !found; ++r) {
        const std::size_t off = static_cast<std::size_t>(r) * jam::kLastReadSize;
        const uint32_t crc = GetU32(group, off);
        if (crc == a || crc == b) {
          result = GetI32(group, off + 12);
          found = true;
        }
      }
      if (found) break;
      at += records * static_cast<int64_t>(jam::kLastReadSize);
    }
    CloseReport(jlr);
    return result;
  }
  const int32_t board = area.AreaNum();
  if (board < 1 || board > kHudsonBoards || user.recordNumber < 0) return 0;
  FileObjPtr lr = OpenShared(UserFileName(UserFile::kLastRead), 1);
  if (!lr) return 0;
  std::array<std::byte, 2> word{};
  // One record per user holds a two-byte number per board: board 5 lies 8 bytes into the record.
  // The record number is widened first so that the product does not overflow.
  const int64_t got = ReadBytesAt(*lr, int64_t{user.recordNumber} * kLastReadRecordSize + 2 * (board - 1),
                                  word.data(), 2);
  CloseReport(lr);
  return got == 2 ? GetU16(word, 0) : 0;
}

bool AreaHasNewMail(const MsgAreaRecord& area) { return AreaHighest(area) > AreaLastRead(area); }

void DeleteAreaMessage(int32_t area, int32_t msgNum, bool checkAccess) {
  MsgAreaRecord record;
  MsgAreaExtRecord ext;
  if (!ReadArea(area, record, ext)) return;
  MsgBasePtr base;
  if (!OpenOrCreateBase(AreaMsgId(record, ext), base)) return;
  base->GoTo(msgNum);
  // Without the exact match, a number that is gone would lead to the deletion of the next message.
  const bool found = base->IsFound() && base->GetMsgNum() == msgNum;
  bool allowed = false;
  if (found) {
    base->ReadHeader();
    allowed = !checkAccess ||
              CheckMsgDeleteAccess(record, base->GetToName(), base->GetFromName(), base->IsSent());
  }
  if (found && allowed) {
    // Read while the message is still current. The links that name it are then removed from its
    // parent, so the parent does not point to a deleted message.
    const int32_t parent = base->GetReplyTo();
    if (parent > 0) {
      base->GoTo(parent);
      if (base->IsFound() && base->GetMsgNum() == parent) {
        base->ReadHeader();
        bool changed = false;
        if (base->GetFirstReply() == msgNum) base->SetFirstReply(0), changed = true;
        if (base->GetNextReply() == msgNum) base->SetNextReply(0), changed = true;
        if (changed) base->RewriteHeader();
      }
    }
    // Following the parent link changed the current message, so the position must return here;
    // otherwise DeleteMessage would remove the parent.
    base->GoTo(msgNum);
    base->ReadHeader();
    base->DeleteMessage();
  } else {
    // Covers both a message that was not found and one the user may not delete.
    LogEntry('!', "Unable to delete message #" + std::to_string(msgNum) + " in area " + record.Name());
  }
  CloseAndFreeBase(base);
}

bool InMarkList(int32_t a, int32_t b) {
  const SessionState& s = Session();
  for (int32_t i = 0; i < s.markCount; ++i)
    if (s.markList[static_cast<std::size_t>(i)].first == a &&
        s.markList[static_cast<std::size_t>(i)].second == b)
      return true;
  return false;
}

void AddToMarkList(int32_t a, int32_t b) {
  SessionState& s = Session();
  // A pair already in the list is not added again, and a full list ignores new ones. The bound
  // keeps markCount a valid index for the write below.
  if (InMarkList(a, b) || s.markCount >= static_cast<int32_t>(kMarkListCapacity)) return;
  s.markList[static_cast<std::size_t>(s.markCount++)] = {a, b};
}

int32_t NetmailBoard() {
  FileObjPtr file = OpenShared(DataFileName(DataFile::kMessagesRa), MsgAreaRecord::kSize);
  if (!file) return 0;
  MsgAreaRecord record;
  int32_t result = 0;
  // The file was opened with the area record's size, so a count of 1 reads one whole record. The
  // first netmail area in file order wins, and 0 means there is none.
  while (file->BlkRead(record.bytes.data(), 1) == 1) {
    if (record.AreaKind() == MsgAreaRecord::kNetmail) {
      result = record.AreaNum();
      break;
    }
  }
  file->IoResult();
  CloseReport(file);
  return result;
}

std::string AreaAddressText(int32_t area) {
  MsgAreaRecord record;
  MsgAreaExtRecord ext;
  // An area that cannot be read leaves the address at its default. The point is written even when
  // it is zero, as in 2:280/100.0.
  NetAddress a;
  if (ReadArea(area, record, ext)) a = AreaAddress(record);
  return std::to_string(a.zone) + ":" + std::to_string(a.net) + "/" + std::to_string(a.node) + "." +
         std::to_string(a.point);
}

}  // namespace kiv
