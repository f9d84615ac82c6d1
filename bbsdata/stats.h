// The line's view of the system at logon and the booking of a call at logout:
// the exit information, sysinfo.bbs, timelog.bbs, lastcall.bbs, the limits
// of limits.ra, and the msginf text file for an external message program.
//
// These files are shared with the board's lines and written without locks:
// lastcall.bbs is appended to, sysinfo.bbs and timelog.bbs are overwritten
// whole from the copies read at logon (the last writer wins).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "bbsdata/record.h"
#include "bbsdata/session.h"

namespace kiv {

// ---- lastcall.bbs (records appended in call order; today's calls only) ----------
//  offset  size  field
//       0     1  node modulo 256 below node 1000; 255 for a web node
//       1    36  user name
//      37    36  alias
//      73    26  the user's Location
//      99     2  the exit-information Baud
//     101     4  the user's NoCalls
//     105     6  logon time "hh:mm"; "Kiv" for a web node
//     111     6  logoff time "hh:mm"; "WEB" for a web node
//     117     1  bit 0 hidden (the user's Attribute2 bit 3)
class LastCallRecord : public RecordImage<118> {
 public:
  static constexpr std::size_t kLine = 0;
  static constexpr Field kName{1, 36};
  static constexpr Field kHandle{37, 36};
  static constexpr Field kCity{73, 26};
  static constexpr std::size_t kBaud = 99;      // u16
  static constexpr std::size_t kNoCalls = 101;  // u32
  static constexpr Field kLogonTime{105, 6};
  static constexpr Field kLogoffTime{111, 6};
  static constexpr std::size_t kAttribute = 117;
  static constexpr uint8_t kAttrHidden = 0x01;
};
static_assert(LastCallRecord::kSize == 118);
static_assert(LastCallRecord::kCity.end() == LastCallRecord::kBaud);
static_assert(LastCallRecord::kLogoffTime.end() == LastCallRecord::kAttribute);

// SysPath + "sysinfo.bbs" and SysPath + "lastcall.bbs".
std::string SysInfoFileName();
std::string LastCallFileName();

// Fills record for a logon of the user it holds (its User part): call
// counters, today's resets, the sysinfo.bbs and timelog.bbs copies, login
// time and date and the copies of the user's values. A missing timelog.bbs
// is created for today; when that fails the program ends with the error
// report.
void GetExitinfoInfo(ExitInfoRecord& record);

// Reads sysinfo.bbs into record; a missing or short file leaves it unchanged.
void ReadSysinfoBbs(std::span<std::byte, SysInfoRecord::kSize> record);

// The word of a limits record that holds the daily download limit at a speed
// (an exit-information Baud value).
std::size_t DownloadLimitOffset(uint16_t baud);

// Loads the session's limits record for a security level (the record of the
// level, else of the highest level below it, else the first) and derives
// the session's MinutesLeft and DownloadLimit. Without limits.ra the limits
// record is zero and the two values stay as they are.
void LoadLimitInfo(uint16_t level);

// Books the end of the session user's call into lastcall.bbs (started anew
// each day), sysinfo.bbs and timelog.bbs. Without a logged-on user only the
// call counter in the session's copy of sysinfo is raised.
void UpdateStatistics();

// Writes "msginf" in the current directory: the five texts, then "YES" or
// "NO", each line ending in CR LF.
void WriteMsgInf(std::string_view text1, std::string_view text2, std::string_view text3,
                 std::string_view text4, std::string_view text5, bool flag);

}  // namespace kiv
