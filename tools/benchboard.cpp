// benchboard: makes the small board bench/cgi-vs-floor serves its pages
// from: the two configuration records, ten users (the first, "Alice
// Smith" with password "Secret7", is the one who logs in), a language, and
// a limits.ra and a useron.bbs with nine callers on board lines 1 to 9.
//
//   benchboard DIR SCRIPTS HTML
//
// DIR is the board's system directory (its message bases in DIR/msgbase);
// SCRIPTS and HTML are the web script and HTML directories.
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <span>
#include <string>

#include "bbsdata/config.h"
#include "bbsdata/session.h"
#include "bbsdata/useron.h"
#include "bbsdata/users.h"
#include "support/crc.h"

namespace {

bool Write(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

// Copies the record's bytes, zeros included, into a string, so that several records can be joined
// with += before one Write.
std::string Image(std::span<const std::byte> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// Paths are built by plain concatenation, so "board" has to become "board/" first; a name that
// ends in a slash is left as it is.
std::string WithSlash(std::string dir) {
  if (dir.empty() || dir.back() != '/') dir += '/';
  return dir;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: benchboard DIR SCRIPTS HTML\n");
    return 2;
  }
  // DIR must exist: the mkdir below makes just msgbase in it. Its result is not tested, so a
  // msgbase left by an earlier run is accepted, and a missing DIR shows up when the first Write
  // fails.
  const std::string dir = WithSlash(argv[1]);
  ::mkdir((dir + "msgbase").c_str(), 0755);

  kiv::ConfigRecord ra;
  ra.SetStr(kiv::ConfigRecord::kSystemName, "Bench Board");
  ra.SetStr(kiv::ConfigRecord::kSysPath, dir);
  ra.SetStr(kiv::ConfigRecord::kMsgBasePath, dir + "msgbase");
  kiv::ConfigExtRecord ext;
  ext.SetStr(kiv::ConfigExtRecord::kScrPath, WithSlash(argv[2]));
  ext.SetStr(kiv::ConfigExtRecord::kHtmlPath, WithSlash(argv[3]));

  static const char* const kNames[] = {"Alice Smith", "Bob Jones",   "Carol White", "Dave Brown",
                                       "Erin Black",  "Frank Green", "Grace Hall",  "Heidi King",
                                       "Ivan Lee",    "Judy Moore"};
  static const char* const kCities[] = {"Utrecht",   "Leeds", "Ghent", "Aarhus", "Turku",
                                        "Innsbruck", "Porto", "Brno",  "Lund",   "Cork"};
  std::string users, index, online;
  // Taken once, so the activity times below are exact distances from a single moment.
  const int32_t now = static_cast<int32_t>(std::time(nullptr));
  // The user record and its index record are appended in the same pass, which keeps record i of
  // usersidx.bbs describing record i of users.bbs.
  for (int i = 0; i < 10; ++i) {
    kiv::UserRecord u;
    u.SetStr(kiv::UserRecord::kName, kNames[i]);
    u.SetStr(kiv::UserRecord::kLocation, kCities[i]);
    u.SetU32(kiv::UserRecord::kPasswordCrc, kiv::RaCrc(i == 0 ? "Secret7" : "hunter2", true));
    // The same level as the single limits record written below.
    u.SetU16(kiv::UserRecord::kSecurity, 10);
    u.SetU32(kiv::UserRecord::kNoCalls, static_cast<uint32_t>(10 + i));
    u.SetU8(kiv::UserRecord::kLanguage, 1);
    u.SetStr(kiv::UserRecord::kLastDate, "12-24-26");
    u.SetStr(kiv::UserRecord::kLastTime, "20:15");
    users += Image(u.Bytes());
    index += Image(kiv::MakeIndexRecord(u.Bytes(), true).Bytes());
    if (i == 0) continue;  // Alice comes in through the web
    // Users 1 to 9 get here, so the online file has nine records, and i serves as the line number
    // in both line fields.
    kiv::UserOnRecord on;
    on.SetStr(kiv::UserOnRecord::kName, kNames[i]);
    on.SetStr(kiv::UserOnRecord::kCity, kCities[i]);
    on.SetU8(kiv::UserOnRecord::kLine, static_cast<uint8_t>(i));
    on.SetU8(kiv::UserOnRecord::kStatus, 255);
    on.SetStr(kiv::UserOnRecord::kActivityText, i % 2 ? "Reading" : "Files");
    on.SetI32(kiv::UserOnRecord::kLineNumber, i);
    // Caller i was last active i minutes ago: caller 3 gets now - 180.
    on.SetI32(kiv::UserOnRecord::kLastActivity, now - 60 * i);
    online += Image(on.Bytes());
  }
  kiv::LimitsRecord limits;
  limits.SetU16(kiv::LimitsRecord::kLevel, 10);
  limits.SetU16(kiv::LimitsRecord::kMinutesPerDay, 120);
  kiv::SysInfoRecord sys;
  sys.SetI32(kiv::SysInfoRecord::kTotalCalls, 1000);
  // The chain stops at the first file that cannot be written and leaves the earlier ones in place;
  // main then names the directory and ends with status 1.
  const bool ok = Write(dir + "config.ra", Image(ra.Bytes())) &&
                  Write(dir + "config.kiv", Image(ext.Bytes())) &&
                  Write(dir + "msgbase/users.bbs", users) &&
                  Write(dir + "msgbase/usersidx.bbs", index) &&
                  Write(dir + "language.ra", Image(kiv::LanguageRecord().Bytes())) &&
                  Write(dir + "useron.bbs", online) &&
                  Write(dir + "limits.ra", Image(limits.Bytes())) &&
                  Write(dir + "sysinfo.bbs", Image(sys.Bytes()));
  if (!ok) {
    std::fprintf(stderr, "benchboard: cannot write the board in %s\n", dir.c_str());
    return 1;
  }
  return 0;
}
