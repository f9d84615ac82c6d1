// kvboard: makes and inspects the board's data files.
//
//   kvboard init DIR [--sysop NAME --password PW] [--site DIR] [--name TEXT]
//   kvboard adduser DIR NAME PASSWORD [--security N] [--alias ALIAS]
//   kvboard setalias DIR NAME ALIAS
//   kvboard dump FILE
//   kvboard check DIR
//
// init writes a complete small board into DIR (which must be empty or
// missing): both configuration records, whose web script and HTML paths
// point at the compiled site, the language, limits and group records, the
// user base with the sysop and two callers, and the empty files a running
// board keeps. Passwords not given are made at random; the logins are
// written to DIR/logins.txt (readable by its owner only).
//
// setalias gives the user NAME the alias ALIAS ("" removes it); private
// mail addressed to the alias reaches that user, so an alias another user
// has as name or alias is refused. Callers cannot change their alias on
// the web.
//
// Exit status: 0 done, 1 a failure (check: a problem found), 2 usage.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "bbsdata/areas.h"
#include "bbsdata/config.h"
#include "bbsdata/record.h"
#include "bbsdata/session.h"
#include "bbsdata/stats.h"
#include "bbsdata/useron.h"
#include "bbsdata/users.h"
#include "platform/hostfs.h"
#include "msgbase/msgbase.h"
#include "support/crc.h"
#include "support/dates.h"
#include "support/strings.h"

namespace {

using kiv::ConfigExtRecord;
using kiv::ConfigRecord;
using kiv::Field;
using kiv::UserRecord;

// The extension record the default site's usrsup declares.
constexpr std::size_t kSiteExtSize = 64;
// Such a field takes 61 bytes in the layouts below, a length byte and 60 characters. Init tests
// paths against this before it creates anything.
constexpr std::size_t kPathLimit = 60;  // directory fields of the board's records

int Usage() {
  std::fputs(
      "usage: kvboard init DIR [--sysop NAME --password PW] [--site DIR] [--name TEXT]\n"
      "       kvboard adduser DIR NAME PASSWORD [--security N] [--alias ALIAS]\n"
      "       kvboard setalias DIR NAME ALIAS\n"
      "       kvboard dump FILE\n"
      "       kvboard check DIR\n",
      stderr);
  return 2;
}

int Fail(const std::string& text) {
  std::fprintf(stderr, "kvboard: %s\n", text.c_str());
  return 1;
}

// An empty string stays empty and so goes on meaning the current directory; adding a slash would
// turn it into the root.
std::string WithSlash(std::string dir) {
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir;
}

// Init stores these paths in the board's records, where a relative one would depend on the
// directory a later program is started from. With /srv as the current directory, "board" becomes
// "/srv/board"; "." and ".." are not resolved. When getcwd fails the path comes back as given.
std::string Absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return path;
  return std::string(cwd) + "/" + path;
}

// mkdir -p: every missing directory of the path.
bool MakeDirectories(const std::string& path) {
  // The search starts behind position 1, so the leading slash is not taken for a part.
  // "/srv/board/" gives "/srv", "/srv/board" and, when find returns npos, the whole path; a
  // directory that exists already (EEXIST) is no failure.
  for (size_t at = 1; at != std::string::npos;) {
    at = path.find('/', at + 1);
    const std::string part = path.substr(0, at);
    if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// False means the file could not be opened, and out then keeps what it held; callers that ignore
// the result rely on this to see an empty string. An empty file is a success.
bool ReadWhole(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return true;
}

// Writes a new file whole: under a temporary name first, renamed into place.
bool WriteWhole(const std::string& path, std::string_view bytes, mode_t mode = 0644) {
  // The temporary name is in the same directory, as rename cannot move a file to another file
  // system. Readers find the old file or the whole new one, not a part of it.
  const std::string temp = path + ".kvboard-new";
  // O_EXCL makes the call fail if the temporary file is there already, and that file is left
  // alone. mode counts at creation, so a file asked for with 0600 does not start out with wider
  // rights.
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return false;
  bool ok = true;
  // write may take fewer bytes than asked for, so the loop goes on from done. EINTR is tried
  // again; a result of 0 ends the loop as a failure instead of repeating for ever.
  for (size_t done = 0; ok && done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  // close comes first in the expression so that the descriptor is closed even after a failed
  // write, and its own error counts too. rename runs only when the steps before it worked; after a
  // failure the temporary file is removed.
  ok = ::close(fd) == 0 && ok;
  if (ok) ok = ::rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

// One write with O_APPEND puts the bytes at the current end of the file, which is created if
// needed. A short write counts as a failure, and what was written stays.
bool AppendBytes(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  return ::close(fd) == 0 && ok;
}

// A view of the record's own bytes, not a copy: the record must outlive it. Callers that keep the
// bytes wrap the result in std::string.
template <typename Record>
std::string_view Bytes(const Record& r) {
  return {reinterpret_cast<const char*>(r.bytes.data()), r.bytes.size()};
}

// A random password of letters and digits that are not mistaken for each other.
std::string RandomPassword() {
  static const char kChars[] = "abcdefghjkmnpqrstuvwxyz23456789";
  unsigned char raw[10] = {};
  std::ifstream rnd("/dev/urandom", std::ios::binary);
  rnd.read(reinterpret_cast<char*>(raw), sizeof raw);
  std::string pw;
  // sizeof counts the closing zero of kChars, so one is taken off and the index stays within its
  // 31 characters: a byte of 40 gives 40 % 31 = 9, the letter 'k'.
  for (unsigned char c : raw) pw += kChars[c % (sizeof kChars - 1)];
  return pw;
}

// ---- Users ----------------------------------------------------------------------

struct NewUser {
  std::string name, handle, location, password;
  uint16_t security = 10;
};

// The clear password does not go into the record, just its RaCrc. The last-time field is 6 bytes
// with its length byte, so the time is cut to five characters. Areas, groups and the language
// start at 1, the number of the first ones Init writes.
UserRecord MakeUserRecord(const NewUser& u) {
  UserRecord r;
  r.SetStr(UserRecord::kName, u.name);
  r.SetStr(UserRecord::kHandle, u.handle);
  r.SetStr(UserRecord::kLocation, u.location);
  r.SetU32(UserRecord::kPasswordCrc, kiv::RaCrc(u.password, true));
  r.SetU16(UserRecord::kSecurity, u.security);
  const std::string today = kiv::DateStr();
  r.SetStr(UserRecord::kFirstDate, today);
  r.SetStr(UserRecord::kLastDate, today);
  r.SetStr(UserRecord::kLastTime, kiv::TimeStr(false, false).substr(0, 5));
  r.SetU16(UserRecord::kScreenLength, 24);
  r.SetU8(UserRecord::kScreenWidth, 80);
  r.SetU8(UserRecord::kLanguage, 1);
  r.SetU16(UserRecord::kMsgArea, 1);
  r.SetU16(UserRecord::kFileArea, 1);
  r.SetU16(UserRecord::kFileGroup, 1);
  r.SetU16(UserRecord::kMsgGroup, 1);
  return r;
}

// The site's extension defaults (usrsup): 20 messages and 25 files a page,
// replies quote the original.
std::string SiteExtension() {
  std::string ext(kSiteExtSize, '\0');
  ext[0] = 20;
  ext[1] = 25;
  ext[2] = 1;
  return ext;
}

// The user base in memory: four files whose record n belongs to user n. users.bbs decides how many
// users there are. dir must end in a slash, because file names are joined to it directly.
struct UserBase {
  std::string dir;  // MsgBasePath
  std::string users, index, ext, lastread;
  // Files that cannot be read leave their strings empty, which later code treats as zero records;
  // the result is true in each case.
  bool Load() {
    ReadWhole(dir + "users.bbs", users);
    ReadWhole(dir + "usersidx.bbs", index);
    ReadWhole(dir + "userskiv.bbs", ext);
    ReadWhole(dir + "lastread.bbs", lastread);
    return true;
  }
  // Integer division: a torn record at the end of the file is not counted.
  size_t Count() const { return users.size() / UserRecord::kSize; }
  // i must be below Count(), as the copy does no bounds check of its own.
  UserRecord At(size_t i) const {
    UserRecord r;
    std::memcpy(r.bytes.data(), users.data() + i * UserRecord::kSize, UserRecord::kSize);
    return r;
  }
};

// Whether a user of the base has this name or alias (national upper case,
// spaces trimmed).
bool NameTaken(const UserBase& base, const std::string& name) {
  // The key is made with the same Trim and SupCase as the stored names get below, so "  CAROL
  // CALLER " and "Carol Caller" compare equal.
  const std::string key = kiv::SupCase(kiv::Trim(name));
  for (size_t i = 0; i < base.Count(); ++i) {
    const UserRecord r = base.At(i);
    // A deleted user's record stays in the file, but its name and alias are free again.
    if (r.Deleted()) continue;
    if (kiv::SupCase(kiv::Trim(r.Name())) == key) return true;
    // Users without an alias are passed over, so that an empty key cannot match them here.
    if (!r.Handle().empty() && kiv::SupCase(kiv::Trim(r.Handle())) == key) return true;
  }
  return false;
}

// Appends a user to the four files of the base, each at its own record
// number (a short file is padded first so record n stays user n).
bool AppendUser(const std::string& msgBase, const UserRecord& r, size_t extSize) {
  UserBase base{msgBase, {}, {}, {}, {}};
  base.Load();
  // The number of records before the append, hence the zero-based number of the new user and the
  // position the other files must be padded to.
  const size_t n = base.Count();
  // Zeros for the records a file lacks. With n = 3 and a lastread.bbs of one 400-byte record this
  // gives 3 * 400 - 400 = 800 bytes, so the new record starts at 1200. A file that is long enough
  // gets nothing.
  auto pad = [n](std::string& file, size_t size) {
    if (size > 0 && file.size() < n * size) return std::string(n * size - file.size(), '\0');
    return std::string();
  };
  const kiv::UserIndexRecord idx = kiv::MakeIndexRecord(r.Bytes(), true);
  std::string ext = SiteExtension();
  // A size other than 64 cuts the site's defaults short or fills them up with zeros, so that the
  // record fits a base whose extension records have another size.
  ext.resize(extSize, '\0');
  // users.bbs comes last, since its size is what Count() goes by: when one of the earlier appends
  // fails, the chain stops and the number of users has not changed. An extSize of 0 means the base
  // keeps no extension records.
  return AppendBytes(msgBase + "usersidx.bbs",
                     pad(base.index, kiv::UserIndexRecord::kSize) + std::string(Bytes(idx))) &&
         AppendBytes(msgBase + "lastread.bbs",
                     pad(base.lastread, kiv::kLastReadRecordSize) +
                         std::string(kiv::kLastReadRecordSize, '\0')) &&
         (extSize == 0 || AppendBytes(msgBase + "userskiv.bbs", pad(base.ext, extSize) + ext)) &&
         AppendBytes(msgBase + "users.bbs", Bytes(r));
}

// ---- Configuration ----------------------------------------------------------------

bool ReadConfig(const std::string& dir, ConfigRecord& config) {
  std::string bytes;
  if (!ReadWhole(WithSlash(dir) + "config.ra", bytes)) return false;
  // The smaller size is copied: a short file leaves the rest of config as it was, and bytes beyond
  // the record are ignored.
  std::memcpy(config.bytes.data(), bytes.data(), std::min(bytes.size(), config.bytes.size()));
  return true;
}

std::string MsgBaseDir(const std::string& dir, const ConfigRecord& config) {
  const std::string path = config.MsgBasePath();
  return path.empty() ? WithSlash(dir) : WithSlash(path);
}

// Where the compiled site is: next to the programs in a build tree
// (build/bin -> build/site), or share/kivweb in an installed tree.
std::string FindSite() {
  char self[4096];
  // readlink does not add a closing zero, hence the byte kept free for it. The link leads to the
  // running program, so the site is found whatever the current directory is.
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "";
  self[n] = '\0';
  std::string bin(self);
  // For /usr/bin/kvboard bin becomes /usr/bin and up becomes /usr, giving /usr/site and
  // /usr/share/kivweb; the first with a scripts directory is taken.
  bin = bin.substr(0, bin.find_last_of('/'));
  const std::string up = bin.substr(0, bin.find_last_of('/'));
  for (const std::string& c : {up + "/site", up + "/share/kivweb"})
    if (IsDirectory(c + "/scripts")) return c;
  return "";
}


// ---- Message areas, their bases and the file area ----------------------------------

struct DemoMessage {
  std::string from, to, subject;
  std::vector<std::string> lines;
  bool isPrivate = false;
  int replyTo = 0;  // 1-based number of the message answered, in this area
};

struct DemoArea {
  std::string name;
  uint8_t kind;        // 0 local, 1 netmail, 2 echomail
  char format;         // 'J', 'H', 'S'
  std::string base;    // JAM or Squish base path (Hudson: the message-base directory)
  bool tearAndOrigin;
  std::vector<DemoMessage> messages;
  bool publicRead = false;
};

// An access setting is 10 bytes: a level and two 32-bit words, 2 + 4 + 4, which is the distance
// between ReadSecurity at 52 and WriteSecurity at 62 in the dump layout. The two words are set to
// zero here.
void SetAccess(kiv::RecordImage<kiv::kMsgAreaRecordSize>& r, size_t at, uint16_t security) {
  r.SetU16(at, security);
  r.SetU32(at + 2, 0);
  r.SetU32(at + 6, 0);
}

// JAM is marked in this record's attribute, Squish in the one from MsgAreaExtImage, so both
// records of an area have to be written at the same position of their files.
std::string MsgAreaImage(int number, const DemoArea& a) {
  kiv::MsgAreaRecord r;
  r.SetU16(kiv::MsgAreaRecord::kAreaNum, static_cast<uint16_t>(number));
  r.SetStr(kiv::MsgAreaRecord::kName, a.name);
  r.SetU8(kiv::MsgAreaRecord::kKind, a.kind);
  uint8_t attr = kiv::MsgAreaRecord::kAttrOwnDelete;
  if (a.format == 'J') attr |= kiv::MsgAreaRecord::kAttrJam;
  if (a.tearAndOrigin) attr |= kiv::MsgAreaRecord::kAttrTearOrigin;
  r.SetU8(kiv::MsgAreaRecord::kAttribute, attr);
  // Public areas may be read without a login (their Atom feeds).
  SetAccess(r, kiv::MsgAreaRecord::kReadAccess, a.kind == 1 ? 10 : a.publicRead ? 0 : 10);
  SetAccess(r, kiv::MsgAreaRecord::kWriteAccess, 10);
  SetAccess(r, kiv::MsgAreaRecord::kSysopAccess, 100);
  if (a.tearAndOrigin) r.SetStr(kiv::MsgAreaRecord::kOrigin, "KivWEB Demo Board, where the web meets the BBS");
  r.SetU8(kiv::MsgAreaRecord::kAka, 0);
  if (a.format != 'H') r.SetStr(kiv::MsgAreaRecord::kBasePath, a.base);
  r.SetU16(kiv::MsgAreaRecord::kGroup, 1);
  return std::string(Bytes(r));
}

std::string MsgAreaExtImage(const DemoArea& a) {
  kiv::MsgAreaExtRecord r;
  uint8_t attr = 0;
  if (a.format == 'S') attr |= kiv::MsgAreaExtRecord::kKivSquish;
  if (a.kind == 0 && a.format == 'J') attr |= kiv::MsgAreaExtRecord::kKivOwnEdit;
  r.SetU8(kiv::MsgAreaExtRecord::kKivAttribute, attr);
  return std::string(Bytes(r));
}

// Writes the area's messages into its base through the message-base object.
// False when the base cannot be made; a format this build lacks is skipped.
bool FillBase(int number, const DemoArea& a, const std::string& msgBasePath, std::string& note) {
  // The identifier carries the format and the place of the base; creating the object and opening
  // the base below go by it alone.
  const std::string id = kiv::MakeMsgId(a.format == 'J', a.format == 'S', number, a.base, msgBasePath);
  kiv::MsgBasePtr base;
  // A null object tells that the format is not built in. That is reported through note and counts
  // as success, so init still finishes, with this area left empty.
  if (kiv::CreateBaseObject(id) == nullptr) {
    note = "no " + std::string(1, a.format) + " format in this build";
    return true;
  }
  if (!kiv::OpenOrCreateBase(id, base)) return false;
  const kiv::NetAddress here{2, 280, 1, 0};
  // Base numbers of the messages in the order they were written: numbers[0] belongs to message 1
  // of the list. replyTo is translated through it, since the base hands out its own numbers.
  std::vector<int32_t> numbers;
  // Area blocks start 0x100 apart: area 2 begins at 0x4b690200. This keeps the MSGID values of two
  // areas different as long as an area has at most 256 messages.
  uint32_t serial = 0x4b690000u + static_cast<uint32_t>(number) * 0x100u;
  bool ok = true;
  for (const DemoMessage& m : a.messages) {
    base->NewMessage();
    base->SetMailType(a.kind == 1 ? kiv::kMailNet : a.kind == 2 ? kiv::kMailEcho : kiv::kMailLocal);
    base->SetOrigAddr(here);
    base->SetDestAddr(a.kind == 1 ? kiv::NetAddress{2, 280, 1, 0} : kiv::NetAddress{});
    base->SetFromName(m.from);
    base->SetToName(m.to);
    base->SetSubject(m.subject);
    base->SetDateText(kiv::DateStr());
    base->SetTimeText(kiv::TimeStr(false, false).substr(0, 5));
    base->SetLocalFlag(true);
    base->SetEchoFlag(true);
    base->SetNetmailFlag(a.kind == 1);
    base->SetPrivateFlag(m.isPrivate);
    // A message can name only one written before it, as a later one has no number yet; 0 means no
    // reply.
    if (m.replyTo > 0 && static_cast<size_t>(m.replyTo) <= numbers.size())
      base->SetReplyTo(numbers[static_cast<size_t>(m.replyTo) - 1]);
    char msgid[64];
    std::snprintf(msgid, sizeof msgid, "\x01MSGID: %s %08x", kiv::AddrText(here).c_str(), serial++);
    base->PutKludgeLine("\x01PID: kvboard");
    base->PutKludgeLine(msgid);
    for (const std::string& line : m.lines) base->PutLine(line);
    if (a.tearAndOrigin) {
      base->PutLine("---");
      base->PutLine(" * Origin: KivWEB Demo Board, where the web meets the BBS (" + kiv::AddrText(here) + ")");
    }
    // A failed write leaves the loop rather than the function, so the base is still closed below.
    if (base->WriteMessage() != kiv::kMbOk) {
      ok = false;
      break;
    }
    numbers.push_back(base->GetMsgNum());
  }
  // Link replies into the chains of the messages they answer.
  for (size_t i = 0; ok && i < a.messages.size(); ++i) {
    // This is a second pass because an answer's number is known only after it has been written. In
    // the first area message 2 answers message 1, so message 1 gets 2 as its first reply.
    const int parent = a.messages[i].replyTo;
    if (parent <= 0 || static_cast<size_t>(parent) > numbers.size()) continue;
    base->GoTo(numbers[static_cast<size_t>(parent) - 1]);
    if (!base->IsFound()) continue;
    base->ReadHeader();
    if (base->GetFirstReply() == 0) {
      base->SetFirstReply(numbers[i]);
      base->RewriteHeader();
    }
  }
  kiv::CloseAndFreeBase(base);
  return ok;
}

// The order fixes the area numbers: Hudson board is area 4 and Squish area is area 5. replyTo
// counts within one area. The sysop's name is passed in so that the sample messages carry the name
// the board is made with.
std::vector<DemoArea> DemoAreas(const std::string& msgbase, const std::string& sysop) {
  const std::string jam = msgbase + "jam/", squish = msgbase + "squish/";
  return {
      {"General chat", 0, 'J', jam + "general", false,
       {{sysop, "All", "Welcome to the board",
         {"Welcome to the KivWEB demo board!", "",
          "This area is a local JAM message base. Read, reply, and post",
          "as you like: everything you write stays on this board."}},
        {"Alice Example", sysop, "Re: Welcome to the board",
         {"> Welcome to the KivWEB demo board!", "", "Thank you, it is good to be here."}, false, 1},
        {"Bob Example", "All", "Caf\x82 meeting on Friday",
         {"Who is coming to the caf\x82 on Friday?", "Bring your old modems <grin>."}}},
       true},
      {"Fidonet chatter", 2, 'J', jam + "echo", true,
       {{sysop, "All", "Echomail test",
         {"An echomail area: the board adds the tear line and the origin."}},
        {"Alice Example", "All", "Hello from Amsterdam", {"Greetings to all the nodes out there."}}},
       true},
      {"Netmail", 1, 'J', jam + "netmail", false,
       {{sysop, "Alice Example", "Your node application",
         {"Hello Alice,", "", "your node number is on its way."}, true}}},
      {"Hudson board", 0, 'H', msgbase, false,
       {{sysop, "All", "The Hudson message base",
         {"This board lives in the Hudson message base of the system."}},
        {"Bob Example", "All", "Old but gold", {"Hudson bases have served boards for decades."}}}},
      {"Squish area", 0, 'S', squish + "area", false,
       {{sysop, "All", "Squish is here too", {"A Squish message base, read through the same pages."}}}},
  };
}

struct DemoFile {
  std::string name, longName;
  std::vector<std::string> description;
  std::string content;
};

std::vector<DemoFile> DemoFiles() {
  return {
      {"README.TXT", "", {"Read me first: what this file area is for."},
       "This is the demo board's file area.\r\n"},
      {"KIVWEB.ZIP", "KivWEB web gateway for KivBBS.zip",
       {"KivWEB - the web gateway of KivBBS.", "Serves the board's messages and files",
        "to any browser."},
       std::string(4096, 'k')},
      {"NODELIST.Z99", "", {"The current nodelist, compressed."}, std::string(20000, 'n')},
  };
}

// files.ra area 1 with its file base (hdr, idx and txt below FileBasePath)
// and the files themselves in the area's directory.
bool WriteFileArea(const std::string& filebase, const std::string& files, std::string& out,
                   std::string& ext) {
  // out and ext receive the files.ra and files.kiv records for the caller to write; the other
  // files are written here. The directory in files must exist already, while the three under
  // filebase are made further down.
  kiv::FileAreaRecord area;
  area.SetU16(kiv::FileAreaRecord::kAreaNum, 1);
  area.SetStr(kiv::FileAreaRecord::kName, "Demo files");
  area.SetStr(kiv::FileAreaRecord::kPath, files);
  area.SetU16(kiv::FileAreaRecord::kGroup, 1);
  for (size_t at : {kiv::FileAreaRecord::kAccessA, kiv::FileAreaRecord::kAccessB,
                    kiv::FileAreaRecord::kAccessC})
    area.SetU16(at, 10);
  out = std::string(Bytes(area));
  ext = std::string(kiv::kFileAreaExtRecordSize, '\0');

  std::string hdr, idx, txt(1, '\0');  // no pointer is 0
  const uint32_t now = kiv::PackDateTime(kiv::Now());
  for (const DemoFile& f : DemoFiles()) {
    if (!WriteWhole(files + kiv::SlowCase(f.name), f.content)) return false;
    kiv::RecordImage<194> h;
    // The offsets in this record and in the index record below match the .hdr and .idx layouts in
    // Files(); changing one means changing the other.
    h.SetStr(Field{0, 13}, f.name);
    h.SetU32(13, static_cast<uint32_t>(f.content.size()));
    h.SetU32(57, now);
    h.SetStr(Field{72, 16}, "Sysop");
    h.SetStr(Field{88, 16}, "DEMO");
    // The pointer is the length of the text so far, which is where the next text starts. The first
    // file gets 1; its 42 characters and closing zero bring the length to 44, the pointer of the
    // second.
    h.SetI32(170, static_cast<int32_t>(txt.size()));
    for (size_t i = 0; i < f.description.size(); ++i) txt += (i ? "\n" : "") + f.description[i];
    txt += '\0';
    if (!f.longName.empty()) {
      h.SetI32(174, static_cast<int32_t>(txt.size()));
      txt += f.longName;
      txt += '\0';
    }
    kiv::RecordImage<41> x;
    x.SetStr(Field{0, 13}, f.name);
    x.SetU32(13, now);
    x.SetU32(17, kiv::RaCrc("DEMO", true));
    for (size_t at : {21, 25, 29, 33}) x.SetU32(at, kiv::RaCrc("", true));
    x.SetI32(37, h.I32(170));
    // Both records are added in the same pass, so record r of the header file and of the index
    // name the same file, which Check verifies pair by pair.
    hdr += std::string(Bytes(h));
    idx += std::string(Bytes(x));
  }
  for (const char* sub : {"hdr", "idx", "txt"})
    if (!MakeDirectories(filebase + sub)) return false;
  return WriteWhole(filebase + "hdr/fdb1.hdr", hdr) && WriteWhole(filebase + "idx/fdb1.idx", idx) &&
         WriteWhole(filebase + "txt/fdb1.txt", txt);
}

// The fast index of a record file whose records start with their area (or
// group) number: entry n - 1 holds the 1-based record of number n, 0 for none.
std::string FastIndex(const std::string& records, size_t recordSize) {
  std::string index;
  for (size_t r = 0; (r + 1) * recordSize <= records.size(); ++r) {
    const auto record = std::as_bytes(std::span(records.data() + r * recordSize, recordSize));
    const uint16_t number = kiv::GetU16(record, 0);
    if (number == 0) continue;
    if (index.size() < size_t{number} * 2) index.resize(size_t{number} * 2, '\0');
    if (kiv::GetU16(std::as_bytes(std::span(index.data(), index.size())), (number - 1) * 2u) != 0)
      continue;  // the first record of a number is the one found by scanning
    index[(number - 1) * 2u] = static_cast<char>((r + 1) & 0xFF);
    index[(number - 1) * 2u + 1] = static_cast<char>((r + 1) >> 8);
  }
  return index;
}

struct InitOptions {
  std::string dir, sysop = "Sysop", password, site, name = "KivWEB Demo Board";
};

int Init(const InitOptions& o) {
  const std::string dir = WithSlash(Absolute(o.dir));
  const std::string site = WithSlash(Absolute(o.site.empty() ? FindSite() : o.site));
  if (site == "/" || !IsDirectory(site + "scripts"))
    return Fail("cannot find the compiled site (give --site DIR, the folder holding scripts/ and html/)");
  const std::string scripts = site + "scripts/", html = site + "html/";
  const std::string msgbase = dir + "msgbase/", filebase = dir + "filebase/",
                    files = dir + "files/", sema = dir + "sema/";
  for (const std::string& p : {dir, msgbase, filebase, sema, scripts})
    if (p.size() > kPathLimit)
      return Fail("the path " + p + " is longer than the board's " + std::to_string(kPathLimit) +
                  " characters; choose a shorter one");
  if (IsDirectory(dir) && ::access((dir + "config.ra").c_str(), F_OK) == 0)
    return Fail(dir + " already holds a board");
  for (const std::string& p : {dir, msgbase, filebase, files, sema})
    if (!MakeDirectories(p)) return Fail("cannot create " + p);

  ConfigRecord config;
  config.SetStr(ConfigRecord::kSysPath, dir);
  config.SetStr(ConfigRecord::kMsgBasePath, msgbase);
  config.SetStr(ConfigRecord::kFileBasePath, filebase);
  config.SetStr(ConfigRecord::kSemaphorePath, sema);
  config.SetStr(ConfigRecord::kSystemName, o.name);
  config.SetStr(ConfigRecord::kSysopName, o.sysop);
  config.SetStr(ConfigRecord::kLocation, "Somewhere on the net");
  config.SetStr(ConfigRecord::kOriginLine, o.name);
  config.SetStr(ConfigRecord::kLogFileName, dir + "kivweb.log");
  config.SetU8(ConfigRecord::kDefaultLanguage, 1);
  config.SetU16(ConfigRecord::kNewSecurity, 10);
  config.SetU16(ConfigRecord::kReceiptSecurity, 10);
  config.SetU8(ConfigRecord::kLeftBracket, '(');
  config.SetU8(ConfigRecord::kRightBracket, ')');
  config.SetAddress(0, kiv::NetAddress{2, 280, 1, 0});
  config.SetAddress(1, kiv::NetAddress{2, 280, 1, 1});

  ConfigExtRecord ext;
  ext.SetStr(ConfigExtRecord::kHtmlPath, html);
  ext.SetStr(ConfigExtRecord::kScrPath, scripts);

  kiv::LanguageRecord language;
  language.SetStr(Field{0, 21}, "English");
  language.SetU8(21, 1);  // available
  language.SetStr(kiv::LanguageRecord::kScriptDirectory, scripts);

  // Callers of level 10 get an hour and 2 MB a day; the sysop is unlimited.
  std::string limits;
  for (const auto& [level, minutes, kb] :
       {std::tuple<uint16_t, uint16_t, uint16_t>{10, 60, 2048}, {100, 32767, 32767}}) {
    kiv::LimitsRecord l;
    l.SetU16(kiv::LimitsRecord::kLevel, level);
    l.SetU16(kiv::LimitsRecord::kMinutesPerDay, minutes);
    for (size_t off = 4; off <= 26; off += 2) l.SetU16(off, kb);
    for (size_t off : {38, 42, 44, 46, 48, 63, 65, 67}) l.SetU16(off, kb);
    limits += std::string(Bytes(l));
  }

  // One message group and one file group everybody may use.
  auto group = [](uint16_t number, std::string_view name) {
    kiv::RecordImage<153> g;
    g.SetU16(0, number);
    g.SetStr(Field{2, 41}, name);
    g.SetU16(43, 0);
    return std::string(Bytes(g));
  };

  kiv::RecordImage<8> aka;
  aka.SetU16(0, 2);
  aka.SetU16(2, 280);
  aka.SetU16(4, 1);
  aka.SetU16(6, 10);

  const std::vector<std::pair<std::string, std::string>> fixed = {
      {dir + "config.ra", std::string(Bytes(config))},
      {dir + "config.kiv", std::string(Bytes(ext))},
      {dir + "language.ra", std::string(Bytes(language))},
      {dir + "limits.ra", limits},
      {dir + "mgroups.ra", group(1, "General")},
      {dir + "fgroups.ra", group(1, "General")},
      {dir + "akas.bbs", std::string(Bytes(aka))},
      {dir + "useron.bbs", ""},
      {dir + "sysinfo.bbs", ""},
      {dir + "timelog.bbs", ""},
      {dir + "lastcall.bbs", ""},
      {dir + "events.ra", ""},
      {dir + "telnet.kiv", ""},
      {msgbase + "usersxi.bbs", ""},
      {msgbase + "users.bbs", ""},
      {msgbase + "usersidx.bbs", ""},
      {msgbase + "userskiv.bbs", ""},
      {msgbase + "lastread.bbs", ""},
  };
  for (const auto& [path, bytes] : fixed)
    if (!WriteWhole(path, bytes)) return Fail("cannot write " + path);

  // Message areas of every format, each with a few messages, and the file area.
  std::string areasRa, areasKiv;
  const std::vector<DemoArea> areas = DemoAreas(msgbase, o.sysop);
  for (size_t i = 0; i < areas.size(); ++i) {
    areasRa += MsgAreaImage(static_cast<int>(i + 1), areas[i]);
    areasKiv += MsgAreaExtImage(areas[i]);
  }
  std::string filesRa, filesKiv;
  if (!MakeDirectories(msgbase + "jam") || !MakeDirectories(msgbase + "squish") ||
      !WriteWhole(dir + "messages.ra", areasRa) || !WriteWhole(dir + "messages.kiv", areasKiv) ||
      !WriteFileArea(filebase, files, filesRa, filesKiv) || !WriteWhole(dir + "files.ra", filesRa) ||
      !WriteWhole(dir + "files.kiv", filesKiv))
    return Fail("cannot write the areas");
  // The fast indexes: without them every lookup of an area by number reads
  // its record file from the start.
  for (const auto& [name, records, size] :
       {std::tuple<std::string, std::string, size_t>{"messages.rdx", areasRa, 224},
        {"files.rdx", filesRa, 168},
        {"mgroups.rdx", group(1, "General"), 153},
        {"fgroups.rdx", group(1, "General"), 153}})
    if (!WriteWhole(dir + name, FastIndex(records, size))) return Fail("cannot write " + dir + name);
  for (size_t i = 0; i < areas.size(); ++i) {
    std::string note;
    if (!FillBase(static_cast<int>(i + 1), areas[i], msgbase, note))
      return Fail("cannot write the messages of " + areas[i].name);
    if (!note.empty()) std::printf("kvboard: area %zu (%s) left empty: %s\n", i + 1, areas[i].name.c_str(), note.c_str());
  }

  const std::string sysopPassword = o.password.empty() ? RandomPassword() : o.password;
  const std::vector<NewUser> users = {
      {o.sysop, "Sysop", "Somewhere on the net", sysopPassword, 100},
      {"Alice Example", "Ally", "Amsterdam", RandomPassword(), 10},
      {"Bob Example", "", "Berlin", RandomPassword(), 10},
  };
  std::string logins = "# The logins of this board (kvboard init).\n";
  for (const NewUser& u : users) {
    if (!AppendUser(msgbase, MakeUserRecord(u), kSiteExtSize)) return Fail("cannot write the user base");
    logins += u.name + "\t" + u.password + "\n";
  }
  if (!WriteWhole(dir + "logins.txt", logins, 0600)) return Fail("cannot write logins.txt");
  std::printf("kvboard: a board in %s\n", dir.c_str());
  for (const NewUser& u : users)
    std::printf("  login: %-16s password: %s\n", u.name.c_str(), u.password.c_str());
  return 0;
}

int AddUser(const std::string& dirArg, const NewUser& u) {
  const std::string dir = WithSlash(dirArg);
  ConfigRecord config;
  if (!ReadConfig(dir, config)) return Fail("no config.ra in " + dir);
  if (u.name.empty() || u.name.size() > 35) return Fail("a name has 1 to 35 characters");
  if (u.password.empty() || u.password.size() > 15) return Fail("a password has 1 to 15 characters");
  const std::string msgbase = MsgBaseDir(dir, config);
  UserBase base{msgbase, {}, {}, {}, {}};
  base.Load();
  if (NameTaken(base, u.name)) return Fail("a user called " + u.name + " exists already");
  if (u.handle.size() > 35) return Fail("an alias has at most 35 characters");
  if (!u.handle.empty() && (NameTaken(base, u.handle) ||
                            kiv::SupCase(kiv::Trim(u.handle)) == kiv::SupCase(kiv::Trim(u.name))))
    return Fail("the alias " + u.handle + " is a name or alias in use");
  const size_t count = base.Count();
  const size_t extSize = count > 0 && base.ext.size() % count == 0 ? base.ext.size() / count
                                                                    : kSiteExtSize;
  if (!AppendUser(msgbase, MakeUserRecord(u), extSize)) return Fail("cannot write the user base");
  std::printf("kvboard: user %zu is %s\n", count, u.name.c_str());
  return 0;
}

int SetAlias(const std::string& dirArg, const std::string& name, const std::string& alias) {
  const std::string dir = WithSlash(dirArg);
  ConfigRecord config;
  if (!ReadConfig(dir, config)) return Fail("no config.ra in " + dir);
  if (alias.size() > 35) return Fail("an alias has at most 35 characters");
  const std::string msgbase = MsgBaseDir(dir, config);
  UserBase base{msgbase, {}, {}, {}, {}};
  base.Load();
  const std::string nameKey = kiv::SupCase(kiv::Trim(name));
  const std::string aliasKey = kiv::SupCase(kiv::Trim(alias));
  size_t found = base.Count();
  for (size_t i = 0; i < base.Count(); ++i) {
    const UserRecord r = base.At(i);
    if (!r.Deleted() && kiv::SupCase(kiv::Trim(r.Name())) == nameKey) found = i;
  }
  if (found == base.Count()) return Fail("no user called " + name);
  for (size_t i = 0; i < base.Count() && !aliasKey.empty(); ++i) {
    const UserRecord r = base.At(i);
    if (r.Deleted()) continue;
    const bool asName = kiv::SupCase(kiv::Trim(r.Name())) == aliasKey;
    const bool asAlias = i != found && kiv::SupCase(kiv::Trim(r.Handle())) == aliasKey;
    if (asName || asAlias) return Fail("the alias " + alias + " is a name or alias in use");
  }
  UserRecord r = base.At(found);
  r.SetStr(UserRecord::kHandle, kiv::Trim(alias));
  std::string users = base.users;
  users.replace(found * UserRecord::kSize, UserRecord::kSize, Bytes(r));
  // The fast index keeps the alias's checksum: rebuilt for that record.
  std::string index = base.index;
  const size_t at = found * kiv::UserIndexRecord::kSize;
  if (index.size() >= at + kiv::UserIndexRecord::kSize)
    index.replace(at, kiv::UserIndexRecord::kSize,
                  Bytes(kiv::MakeIndexRecord(r.Bytes(), true)));
  if (!WriteWhole(msgbase + "users.bbs", users) || !WriteWhole(msgbase + "usersidx.bbs", index))
    return Fail("cannot write the user base");
  std::printf("kvboard: user %zu (%s) has the alias %s\n", found, r.Name().c_str(),
              alias.empty() ? "(none)" : kiv::Trim(alias).c_str());
  return 0;
}

// ---- Dump ---------------------------------------------------------------------

enum class Kind { U8, U16, I16, U32, I32, Str, Addr, Hex };
// offset counts from the start of a record. size stays 0 for the number kinds and for addresses,
// whose width the kind itself decides.
struct FieldDesc {
  const char* name;
  size_t offset;
  Kind kind;
  size_t size = 0;  // Str: field bytes with the length byte; Hex: bytes
};
// recordSize must not be 0, as Dump divides by it. The fields may leave gaps; bytes between them
// are not shown, and a file without fields lists just its record numbers.
struct FileDesc {
  const char* name;  // lower-case file name, or an extension starting with "."
  size_t recordSize;
  std::vector<FieldDesc> fields;
};

// The list is built on the first call and lives until the program ends, so the pointers DescFor
// returns into it stay valid. Its sizes and offsets must agree with the records written above and
// with the sizes Check uses.
const std::vector<FileDesc>& Files() {
  using K = Kind;
  static const std::vector<FileDesc> files = {
      {"config.ra",
       6331,
       {{"Path1", 751, K::Str, 61},          {"Path2", 812, K::Str, 61},
        {"Path3", 873, K::Str, 61},          {"Path4", 934, K::Str, 61},
        {"MsgBasePath", 995, K::Str, 61},    {"SysPath", 1056, K::Str, 61},
        {"Address0", 1178, K::Addr},         {"Address1", 1186, K::Addr},
        {"Address2", 1194, K::Addr},         {"SystemName", 1258, K::Str, 31},
        {"NewSecurity", 1289, K::U16},       {"NewCredit", 1291, K::U16},
        {"NewFlags", 1293, K::U32},          {"OriginLine", 1297, K::Str, 77},
        {"SysopName", 1374, K::Str, 36},     {"LogFileName", 1410, K::Str, 89},
        {"MultiLine", 1538, K::U8},          {"LogStyle", 1547, K::U8},
        {"ShowMissingFiles", 2164, K::U8},   {"LeftBracket", 2330, K::U8},
        {"RightBracket", 2331, K::U8},       {"Location", 2503, K::Str, 188},
        {"DefaultLanguage", 2884, K::U8},    {"NewDateFormat", 2929, K::U8},
        {"NewSubscriptionDays", 2947, K::U8}, {"SemaphorePath", 3027, K::Str, 61},
        {"FileBasePath", 3089, K::Str, 61},  {"Path5", 3152, K::Str, 61},
        {"ReceiptSecurity", 5337, K::U16},   {"NetmailReceipt", 5339, K::U8},
        {"Path6", 5754, K::Str, 61}}},
      {"config.kiv", 8947, {{"HtmlPath", 270, K::Str, 251}, {"ScrPath", 521, K::Str, 256}}},
      {"users.bbs",
       1016,
       {{"Name", 0, K::Str, 36},          {"Location", 36, K::Str, 26},
        {"Organisation", 62, K::Str, 51}, {"Handle", 266, K::Str, 36},
        {"Comment", 302, K::Str, 81},     {"PasswordCrc", 383, K::Hex, 4},
        {"DataPhone", 387, K::Str, 16},   {"VoicePhone", 403, K::Str, 16},
        {"LastTime", 419, K::Str, 6},     {"LastDate", 425, K::Str, 9},
        {"Attribute", 434, K::Hex, 1},    {"Attribute2", 435, K::Hex, 1},
        {"Flags", 436, K::Hex, 4},        {"Credit", 440, K::I32},
        {"MsgsPosted", 448, K::U16},      {"Security", 450, K::U16},
        {"MsgCounter", 452, K::U32},      {"NoCalls", 456, K::U32},
        {"Uploads", 460, K::U32},         {"Downloads", 464, K::U32},
        {"Elapsed", 480, K::I16},         {"ScreenLength", 482, K::U16},
        {"FirstDate", 887, K::Str, 9},    {"BirthDate", 896, K::Str, 9},
        {"SubDate", 905, K::Str, 9},      {"ScreenWidth", 914, K::U8},
        {"Language", 915, K::U8},         {"DateFormat", 916, K::U8},
        {"MsgArea", 953, K::U16},         {"FileArea", 955, K::U16},
        {"FileGroup", 958, K::U16},       {"MsgGroup", 966, K::U16},
        {"Attribute3", 968, K::Hex, 1}}},
      {"usersidx.bbs", 8, {{"NameCrc", 0, K::Hex, 4}, {"HandleCrc", 4, K::Hex, 4}}},
      {"userskiv.bbs",
       kSiteExtSize,
       {{"MsgsPerPage", 0, K::U8}, {"FilesPerPage", 1, K::U8}, {"QuoteLines", 2, K::U8}}},
      {"lastread.bbs", 400, {{"Board1", 0, K::U16}, {"Board2", 2, K::U16}, {"Board3", 4, K::U16}}},
      {"useron.bbs",
       214,
       {{"Name", 0, K::Str, 36},
        {"Handle", 36, K::Str, 36},
        {"Line", 72, K::U8},
        {"Baud", 73, K::U16},
        {"City", 75, K::Str, 26},
        {"Status", 101, K::U8},
        {"Attribute", 102, K::Hex, 1},
        {"ActivityText", 103, K::Str, 11},
        {"NoCalls", 204, K::U16},
        {"LineNumber", 206, K::I32},
        {"LastActivity", 210, K::I32}}},
      {"lastcall.bbs",
       118,
       {{"Line", 0, K::U8},
        {"Name", 1, K::Str, 36},
        {"Handle", 37, K::Str, 36},
        {"City", 73, K::Str, 26},
        {"Baud", 99, K::U16},
        {"NoCalls", 101, K::U32},
        {"LogonTime", 105, K::Str, 6},
        {"LogoffTime", 111, K::Str, 6},
        {"Attribute", 117, K::Hex, 1}}},
      {"sysinfo.bbs",
       168,
       {{"TotalCalls", 0, K::I32}, {"LastCaller", 4, K::Str, 36}, {"LastHandle", 40, K::Str, 36}}},
      {"timelog.bbs", 71, {{"StartDate", 0, K::Str, 9}, {"HourCounters", 9, K::Hex, 48}}},
      {"limits.ra",
       80,
       {{"Security", 0, K::U16}, {"MinutesPerDay", 2, K::U16}, {"KbLocal", 26, K::U16}}},
      {"language.ra",
       466,
       {{"Name", 0, K::Str, 21},
        {"Available", 21, K::U8},
        {"Directory1", 83, K::Str, 61},
        {"Directory2", 144, K::Str, 61},
        {"ScriptDirectory", 205, K::Str, 61},
        {"Security", 266, K::U16}}},
      {"messages.ra",
       224,
       {{"AreaNum", 0, K::U16},
        {"Name", 4, K::Str, 41},
        {"Kind", 45, K::U8},
        {"Attribute", 47, K::Hex, 1},
        {"ReadSecurity", 52, K::U16},
        {"WriteSecurity", 62, K::U16},
        {"SysopSecurity", 72, K::U16},
        {"Origin", 82, K::Str, 61},
        {"Aka", 143, K::U8},
        {"MinAge", 144, K::U8},
        {"BasePath", 145, K::Str, 61},
        {"Group", 206, K::U16}}},
      {"messages.kiv", 287, {{"KivAttribute", 133, K::Hex, 1}}},
      {"files.ra",
       168,
       {{"AreaNum", 0, K::U16},
        {"Name", 4, K::Str, 41},
        {"Path", 46, K::Str, 41},
        {"MinAge", 109, K::U8},
        {"Group", 111, K::U16},
        {"ListSecurity", 118, K::U16},
        {"DownloadSecurity", 128, K::U16},
        {"UploadSecurity", 138, K::U16}}},
      {"files.kiv", 1139, {}},
      {"mgroups.ra", 153, {{"Number", 0, K::U16}, {"Name", 2, K::Str, 41}, {"Security", 43, K::U16}}},
      {"fgroups.ra", 153, {{"Number", 0, K::U16}, {"Name", 2, K::Str, 41}, {"Security", 43, K::U16}}},
      {"akas.bbs", 8, {{"Address", 0, K::Addr}}},
      {"taglist.ra",
       50,
       {{"Name", 0, K::Str, 13},
        {"Uploader", 13, K::Str, 16},
        {"Attribute", 29, K::Hex, 1},
        {"Area", 30, K::U16},
        {"RecNum", 32, K::U16},
        {"Size", 34, K::U32}}},
      {".hdr",
       194,
       {{"Name", 0, K::Str, 13},
        {"Size", 13, K::U32},
        {"UploadDate", 57, K::Hex, 4},
        {"Attribute", 71, K::Hex, 1},
        {"Uploader", 72, K::Str, 16},
        {"Keyword1", 88, K::Str, 16},
        {"DescPtr", 170, K::I32},
        {"LfnPtr", 174, K::I32}}},
      {".idx",
       41,
       {{"Name", 0, K::Str, 13}, {"UploadDate", 13, K::Hex, 4}, {"DescPtr", 37, K::I32}}},
  };
  return files;
}

std::string FieldText(std::span<const std::byte> r, const FieldDesc& f) {
  char buf[64];
  switch (f.kind) {
    case Kind::U8: return std::to_string(kiv::GetU8(r, f.offset));
    case Kind::U16: return std::to_string(kiv::GetU16(r, f.offset));
    case Kind::I16: return std::to_string(kiv::GetI16(r, f.offset));
    case Kind::U32: return std::to_string(kiv::GetU32(r, f.offset));
    case Kind::I32: return std::to_string(kiv::GetI32(r, f.offset));
    case Kind::Str: {
      std::string s = "\"";
      s += kiv::GetPString(r, Field{f.offset, f.size});
      s += '"';
      return s;
    }
    case Kind::Addr: {
      kiv::NetAddress a{kiv::GetU16(r, f.offset), kiv::GetU16(r, f.offset + 2),
                        kiv::GetU16(r, f.offset + 4), kiv::GetU16(r, f.offset + 6)};
      return kiv::AddrText(a);
    }
    case Kind::Hex: {
      std::string s;
      if (f.size <= 4) {
        uint32_t v = 0;
        // Up to four bytes are read as one little-endian number, last byte first: 78 56 34 12 in
        // the file is shown as 12345678. The width of two digits a byte keeps leading zeros, so a
        // single byte 5 is 05.
        for (size_t i = f.size; i-- > 0;) v = v << 8 | kiv::GetU8(r, f.offset + i);
        std::snprintf(buf, sizeof buf, "%0*X", static_cast<int>(f.size * 2), v);
        return buf;
      }
      for (size_t i = 0; i < f.size; ++i) {
        std::snprintf(buf, sizeof buf, "%s%02X", i ? " " : "", kiv::GetU8(r, f.offset + i));
        s += buf;
      }
      return s;
    }
  }
  return "";
}

// Board text (code page 437) as it shows on a terminal: UTF-8, control
// characters as dots.
std::string Printable(std::string s) {
  for (char& c : s)
    if (static_cast<unsigned char>(c) < 32) c = '.';
  return kiv::Cp437ToUtf8(s);
}

// A caller's own tag list of the web site: tags/<user record>.ra below the
// system directory, in the layout of taglist.ra.
bool IsUserTagList(const std::string& path, const std::string& name) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos || slash < 5) return false;
  std::string dir = path.substr(0, slash);
  dir = dir.substr(dir.find_last_of('/') + 1);
  for (char& c : dir) c = kiv::LoCaseChar(c);
  if (dir != "tags" || name.size() < 4 || name.substr(name.size() - 3) != ".ra") return false;
  const std::string digits = name.substr(0, name.size() - 3);
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

const FileDesc* DescFor(const std::string& path) {
  std::string name = path.substr(path.find_last_of('/') + 1);
  for (char& c : name) c = kiv::LoCaseChar(c);
  if (IsUserTagList(path, name)) name = "taglist.ra";
  const size_t dot = name.find_last_of('.');
  const std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  for (const FileDesc& d : Files())
    if (name == d.name || (d.name[0] == '.' && ext == d.name)) return &d;
  return nullptr;
}

std::string Extension(const std::string& path) {
  const std::string name = path.substr(path.find_last_of('/') + 1);
  const size_t dot = name.find_last_of('.');
  std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  for (char& c : ext) c = kiv::LoCaseChar(c);
  return ext;
}

std::string LowerName(const std::string& path) {
  std::string name = path.substr(path.find_last_of('/') + 1);
  for (char& c : name) c = kiv::LoCaseChar(c);
  return name;
}

// Kludge lines begin with character 1; shown as "^A".
std::string ShownLine(const std::string& line) {
  if (!line.empty() && line[0] == '\x01') return "^A" + Printable(line.substr(1));
  return Printable(line);
}

// Every message of a base, header and text, through the message-base object.
int DumpBase(const std::string& identifier, const std::string& title, bool quietWhenEmpty) {
  // quietWhenEmpty is for a caller that tries many bases: one that cannot be opened or has no
  // messages then prints nothing and counts as success.
  kiv::MsgBasePtr base = kiv::CreateBaseObject(identifier);
  if (base == nullptr) return Fail("this build cannot read " + title);
  if (base->OpenBase() != kiv::kMbOk) {
    if (quietWhenEmpty) return 0;
    return Fail("cannot open " + title);
  }
  const int32_t count = base->CountMessages();
  if (count == 0 && quietWhenEmpty) {
    base->CloseBase();
    return 0;
  }
  const int32_t high = base->GetHighMsgNum();
  std::printf("%s: %d message%s, highest number %d\n", title.c_str(), count, count == 1 ? "" : "s", high);
  // The loop goes by number up to the highest one, not by count, since numbers may have gaps. A
  // GoTo that ends at another number than n is passed over, which keeps a message from being
  // printed twice.
  for (int32_t n = 1; n <= high; ++n) {
    base->GoTo(n);
    if (!base->IsFound() || base->GetMsgNum() != n) continue;
    base->ReadHeader();
    const kiv::MsgHeader& h = base->Header();
    std::printf("message %d\n", n);
    std::printf("  %-12s \"%s\" %s\n", "From", Printable(h.from).c_str(),
                h.origAddr == kiv::NetAddress{} ? "" : kiv::AddrText(h.origAddr).c_str());
    std::printf("  %-12s \"%s\" %s\n", "To", Printable(h.to).c_str(),
                h.destAddr == kiv::NetAddress{} ? "" : kiv::AddrText(h.destAddr).c_str());
    std::printf("  %-12s \"%s\"\n", "Subject", Printable(h.subject).c_str());
    std::printf("  %-12s %s %s\n", "Date", h.dateText.c_str(), h.timeText.c_str());
    std::printf("  %-12s %08X%s%s%s\n", "Attributes", h.attributes, base->IsPrivate() ? " private" : "",
                base->IsReceived() ? " received" : "", base->IsDeleted() ? " deleted" : "");
    std::printf("  %-12s reply to %d, first reply %d, next reply %d\n", "Chain", base->GetReplyTo(),
                base->GetFirstReply(), base->GetNextReply());
    base->StartReading();
    // The limit of 100000 lines ends the loop for a text that does not report its end.
    for (int lines = 0; !base->EndOfText() && lines < 100000; ++lines)
      std::printf("  | %s\n", ShownLine(base->ReadLine(255)).c_str());
  }
  base->CloseBase();
  return 0;
}

// The zero-terminated entries of a file base's text file, with their offsets.
int DumpFileBaseText(const std::string& path) {
  std::string bytes;
  if (!ReadWhole(path, bytes)) return Fail("cannot read " + path);
  std::printf("%s: %zu bytes of descriptions and long names\n", path.c_str(), bytes.size());
  // at is the offset of an entry in the file, the same value DescPtr and LfnPtr hold in the .hdr
  // dump, so the two can be matched. A file from init starts with a zero byte; this gives an empty
  // entry, which is skipped, and the first one shown is @1.
  for (size_t at = 0; at < bytes.size();) {
    size_t end = bytes.find('\0', at);
    // A last entry without its zero runs to the end of the file; end + 1 then lies past the end
    // and stops the loop.
    if (end == std::string::npos) end = bytes.size();
    if (end > at) {
      std::string text = bytes.substr(at, end - at);
      for (char& c : text)
        if (c == '\n') c = '|';
      std::printf("  @%-8zu %s\n", at, Printable(text).c_str());
    }
    at = end + 1;
  }
  return 0;
}

int Dump(const std::string& given) {
  // Board file names are found whatever the case they are written in.
  const std::string path = kiv::ResolvePath(given);
  const std::string ext = Extension(path), name = LowerName(path);
  // The path without its extension, which names a whole JAM or Squish base. Giving dump
  // general.jdt therefore shows the same messages as giving it general.jhr.
  const std::string stem = path.substr(0, path.size() - ext.size());
  if (ext == ".jhr" || ext == ".jdt" || ext == ".jdx" || ext == ".jlr")
    return DumpBase("J" + stem, "JAM base " + stem, false);
  if (ext == ".sqd" || ext == ".sqi" || ext == ".sql")
    return DumpBase("S" + stem, "Squish base " + stem, false);
  if (name == "msghdr.bbs" || name == "msgtxt.bbs" || name == "msgidx.bbs" ||
      name == "msgtoidx.bbs" || name == "msginfo.bbs") {
    const std::string dir = path.substr(0, path.find_last_of('/') + 1);
    // The Hudson files hold the messages of up to 200 boards together, so whichever file was
    // given, the boards are tried in turn and the empty ones stay silent. Board 4 has an
    // identifier that starts with H004, followed by the directory.
    for (int board = 1; board <= 200; ++board) {
      char id[8];
      std::snprintf(id, sizeof id, "H%03d", board);
      if (DumpBase(id + dir, "Hudson board " + std::to_string(board), true) != 0) return 1;
    }
    return 0;
  }
  // Tested before the table, which has no entry for text files; another .txt file, such as
  // logins.txt, goes on and is refused as unknown.
  if (ext == ".txt" && name.rfind("fdb", 0) == 0) return DumpFileBaseText(path);
  const FileDesc* desc = DescFor(path);
  if (desc == nullptr) return Fail("kvboard does not know the file " + path);
  std::string bytes;
  if (!ReadWhole(path, bytes)) return Fail("cannot read " + path);
  const auto all = std::as_bytes(std::span(bytes.data(), bytes.size()));
  const size_t count = bytes.size() / desc->recordSize;
  std::printf("%s: %zu record%s of %zu bytes\n", path.c_str(), count, count == 1 ? "" : "s",
              desc->recordSize);
  for (size_t i = 0; i < count; ++i) {
    const auto r = all.subspan(i * desc->recordSize, desc->recordSize);
    std::printf("record %zu\n", i);
    for (const FieldDesc& f : desc->fields)
      std::printf("  %-20s %s\n", f.name, Printable(FieldText(r, f)).c_str());
  }
  if (bytes.size() % desc->recordSize != 0)
    std::printf("(%zu bytes left over after the last whole record)\n",
                bytes.size() % desc->recordSize);
  return 0;
}

// ---- Check --------------------------------------------------------------------

int Check(const std::string& dirArg) {
  const std::string dir = WithSlash(dirArg);
  int problems = 0;
  auto problem = [&problems](const std::string& text) {
    std::printf("problem: %s\n", text.c_str());
    ++problems;
  };
  ConfigRecord config;
  if (!ReadConfig(dir, config)) {
    problem(dir + "config.ra cannot be opened");
    return 1;
  }
  // Finds the file whatever the case of its name on disk. An empty base stands for the board's
  // directory.
  auto resolve = [&](const std::string& base, const std::string& name) {
    return kiv::ResolvePath(WithSlash(base.empty() ? dir : base) + name);
  };
  const std::string sys = config.SysPath().empty() ? dir : config.SysPath();
  const std::string msg = MsgBaseDir(dir, config);
  struct Item {
    std::string path;
    size_t recordSize;
    bool required;
  };
  // recordSize 0 turns the size test off for userskiv.bbs, whose record size is not fixed and is
  // tested against the number of users below. A missing file is a problem only where required is
  // true.
  std::vector<Item> items = {
      {resolve(dir, "config.ra"), 6331, true},  {resolve(dir, "config.kiv"), 8947, true},
      {resolve(msg, "users.bbs"), 1016, true},  {resolve(msg, "usersidx.bbs"), 8, true},
      {resolve(msg, "lastread.bbs"), 400, true}, {resolve(msg, "userskiv.bbs"), 0, false},
      {resolve(sys, "language.ra"), 466, true}, {resolve(sys, "limits.ra"), 80, true},
      {resolve(sys, "useron.bbs"), 214, false}, {resolve(sys, "lastcall.bbs"), 118, false},
      {resolve(sys, "sysinfo.bbs"), 168, false}, {resolve(sys, "timelog.bbs"), 71, false},
      {resolve(sys, "mgroups.ra"), 153, false}, {resolve(sys, "fgroups.ra"), 153, false},
      {resolve(sys, "messages.ra"), 224, false}, {resolve(sys, "messages.kiv"), 287, false},
      {resolve(sys, "files.ra"), 168, false},   {resolve(sys, "files.kiv"), 1139, false},
      {resolve(sys, "akas.bbs"), 8, false},
  };
  std::map<std::string, size_t> counts;
  for (const Item& it : items) {
    std::string bytes;
    if (!ReadWhole(it.path, bytes)) {
      if (it.required) problem(it.path + " cannot be opened");
      continue;
    }
    const std::string name = it.path.substr(it.path.find_last_of('/') + 1);
    if (it.recordSize > 0 && bytes.size() % it.recordSize != 0)
      problem(it.path + " is " + std::to_string(bytes.size()) + " bytes, not a whole number of " +
              std::to_string(it.recordSize) + "-byte records");
    counts[name] = it.recordSize > 0 ? bytes.size() / it.recordSize : bytes.size();
  }
  // The user base's files hold one record per user, and the index the
  // checksums of each user's name and alias.
  UserBase base{msg, {}, {}, {}, {}};
  base.users.clear();
  // Read through resolve and not with Load, which opens the lower-case names as they are.
  ReadWhole(resolve(msg, "users.bbs"), base.users);
  ReadWhole(resolve(msg, "usersidx.bbs"), base.index);
  ReadWhole(resolve(msg, "lastread.bbs"), base.lastread);
  ReadWhole(resolve(msg, "userskiv.bbs"), base.ext);
  const size_t users = base.Count();
  // The index must have exactly one record for each user. lastread.bbs may be longer than the user
  // base but not shorter, so the test after this one asks for less and not for unequal.
  if (base.index.size() / 8 != users)
    problem("usersidx.bbs has " + std::to_string(base.index.size() / 8) + " records for " +
            std::to_string(users) + " users");
  if (base.lastread.size() / 400 < users)
    problem("lastread.bbs has " + std::to_string(base.lastread.size() / 400) + " records for " +
            std::to_string(users) + " users");
  if (users > 0 && !base.ext.empty() && base.ext.size() % users != 0)
    problem("userskiv.bbs (" + std::to_string(base.ext.size()) +
            " bytes) does not hold one record for each of " + std::to_string(users) + " users");
  // Both limits are needed: with a short index the loop ends at its last whole record, as the
  // missing ones have been reported above.
  for (size_t i = 0; i < users && (i + 1) * 8 <= base.index.size(); ++i) {
    const UserRecord u = base.At(i);
    const auto idx = std::as_bytes(std::span(base.index.data() + i * 8, 8));
    const uint32_t name = kiv::GetU32(idx, 0), handle = kiv::GetU32(idx, 4);
    // Two ways of making the key are accepted, from the trimmed and from the stored form of the
    // name; one match is enough, separately for name and alias.
    const bool nameOk = name == kiv::TrimmedNameKey(u.Name()) || name == kiv::StoredNameKey(u.Name());
    const bool handleOk =
        handle == kiv::TrimmedNameKey(u.Handle()) || handle == kiv::StoredNameKey(u.Handle());
    if (!nameOk || !handleOk)
      problem("usersidx.bbs record " + std::to_string(i) + " does not match user " +
              std::to_string(i) + " (" + Printable(u.Name()) + ")");
  }
  // Each area's fast index (.rdx) names records of its area file, and each
  // file base has one index record per header record, of the same name.
  for (const std::string areaFile : {"messages.ra", "files.ra"}) {
    std::string records, rdx;
    ReadWhole(resolve(sys, areaFile), records);
    const size_t recordSize = areaFile == std::string("messages.ra") ? 224 : 168;
    const std::string rdxName = areaFile.substr(0, areaFile.find('.')) + ".rdx";
    if (!ReadWhole(resolve(sys, rdxName), rdx)) continue;
    const auto entries = std::as_bytes(std::span(rdx.data(), rdx.size()));
    for (size_t i = 0; i + 2 <= rdx.size(); i += 2) {
      const uint16_t rec = kiv::GetU16(entries, i);
      // Entries hold record numbers from 1, and 0 stands for no record. With a messages.ra of 1120
      // bytes, which is 5 records, a value of 5 passes and 6 is reported.
      if (rec != 0 && rec > records.size() / recordSize)
        problem(rdxName + " entry " + std::to_string(i / 2 + 1) + " names record " +
                std::to_string(rec) + " past the end of " + areaFile);
    }
  }
  const std::string fdb = config.FileBasePath().empty() ? dir : WithSlash(config.FileBasePath());
  std::string fileAreas;
  ReadWhole(resolve(sys, "files.ra"), fileAreas);
  for (size_t i = 0; (i + 1) * 168 <= fileAreas.size(); ++i) {
    const auto area = std::as_bytes(std::span(fileAreas.data() + i * 168, 168));
    const uint16_t number = kiv::GetU16(area, 0);
    if (number == 0) continue;
    const std::string n = std::to_string(number);
    std::string hdr, idx;
    const std::string hdrPath = resolve(fdb, "hdr/fdb" + n + ".hdr"),
                      idxPath = resolve(fdb, "idx/fdb" + n + ".idx");
    if (!ReadWhole(hdrPath, hdr) || !ReadWhole(idxPath, idx)) {
      problem("the file base of file area " + n + " cannot be opened");
      continue;
    }
    if (hdr.size() % 194 != 0) problem(hdrPath + " is not a whole number of 194-byte records");
    if (idx.size() % 41 != 0) problem(idxPath + " is not a whole number of 41-byte records");
    // 582 header bytes are 3 records and 82 index bytes are 2, so that pair is reported. continue
    // then skips the comparison by name, which could read past the end of the shorter file.
    if (hdr.size() / 194 != idx.size() / 41) {
      problem(idxPath + " has " + std::to_string(idx.size() / 41) + " records for " +
              std::to_string(hdr.size() / 194) + " files");
      continue;
    }
    const auto h = std::as_bytes(std::span(hdr.data(), hdr.size()));
    const auto x = std::as_bytes(std::span(idx.data(), idx.size()));
    for (size_t r = 0; r < hdr.size() / 194; ++r)
      if (kiv::GetPString(h.subspan(r * 194, 194), Field{0, 13}) !=
          kiv::GetPString(x.subspan(r * 41, 41), Field{0, 13}))
        problem(idxPath + " record " + std::to_string(r) + " does not match the header record");
  }
  // Every message area's base opens.
  std::string msgAreas, msgKiv;
  ReadWhole(resolve(sys, "messages.ra"), msgAreas);
  ReadWhole(resolve(sys, "messages.kiv"), msgKiv);
  for (size_t i = 0; (i + 1) * 224 <= msgAreas.size(); ++i) {
    const auto area = std::as_bytes(std::span(msgAreas.data() + i * 224, 224));
    if (kiv::GetU16(area, 0) == 0) continue;
    // A missing or short messages.kiv is made up with zeros, so MakeMsgId gets a whole record for
    // each area.
    std::string ext(287, '\0');
    if ((i + 1) * 287 <= msgKiv.size()) ext = msgKiv.substr(i * 287, 287);
    const std::string id =
        kiv::MakeMsgId(area, std::as_bytes(std::span(ext.data(), ext.size())), msg);
    kiv::MsgBasePtr base = kiv::CreateBaseObject(id);
    // The order matters: a null object must not be asked anything, and OpenBase runs only for a
    // base that exists. CloseBase is in the else branch, so it is called just for bases that were
    // opened.
    if (base == nullptr || !base->BaseExists() || base->OpenBase() != kiv::kMbOk)
      problem("the message base of area " + std::to_string(kiv::GetU16(area, 0)) + " (" +
              Printable(kiv::GetPString(area, Field{4, 41})) + ") cannot be opened");
    else
      base->CloseBase();
  }
  if (problems == 0) std::printf("%s: no problems found (%zu users)\n", dir.c_str(), users);
  return problems == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return Usage();
  const std::string cmd = args[0];
  auto option = [&args](const std::string& name) -> std::optional<std::string> {
    for (size_t i = 1; i + 1 < args.size(); ++i)
      if (args[i] == name) {
        std::string v = args[i + 1];
        args.erase(args.begin() + static_cast<std::ptrdiff_t>(i),
                   args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
        return v;
      }
    return std::nullopt;
  };
  if (cmd == "init") {
    InitOptions o;
    if (auto v = option("--sysop")) o.sysop = *v;
    if (auto v = option("--password")) o.password = *v;
    if (auto v = option("--site")) o.site = *v;
    if (auto v = option("--name")) o.name = *v;
    if (args.size() != 2) return Usage();
    o.dir = args[1];
    return Init(o);
  }
  if (cmd == "adduser") {
    NewUser u;
    if (auto v = option("--security")) {
      char* end = nullptr;
      const long level = std::strtol(v->c_str(), &end, 10);
      if (end == v->c_str() || *end != '\0' || level < 0 || level > 65535) return Usage();
      u.security = static_cast<uint16_t>(level);
    }
    if (auto v = option("--alias")) u.handle = *v;
    if (args.size() != 4) return Usage();
    u.name = args[2];
    u.password = args[3];
    return AddUser(args[1], u);
  }
  if (cmd == "setalias" && args.size() == 4) return SetAlias(args[1], args[2], args[3]);
  if (cmd == "dump" && args.size() == 2) return Dump(args[1]);
  if (cmd == "check" && args.size() == 2) return Check(args[1]);
  return Usage();
}
