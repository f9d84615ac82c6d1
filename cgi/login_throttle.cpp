// Failed logins per user record and client address: after kMaxFailedLogins
// failures within kFailureWindow seconds the record is refused from that
// address, whatever password or checksum comes, until the window has passed. The counts live in
// loginfail.dat (SysPath), a small table of KivWEB's own that is only read
// and written under its own lock and never replaced.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "bbsdata/config.h"
#include "bbsdata/record.h"
#include "bbsdata/useron.h"
#include "cgi/login.h"
#include "platform/fileobj.h"
#include "platform/hostfs.h"
#include "platform/log.h"
#include "platform/workfile.h"
#include "support/crc.h"
#include "support/dates.h"
#include "support/requestscope.h"
#include "support/strings.h"

namespace kiv {

namespace {

// ---- loginfail.dat: 16-byte entries ---------------------------------------
//  offset  size  field
//       0     4  record       users.bbs record number
//       4     4  windowStart  Unix time of the window's first failure
//       8     2  failures     within the window
//      10     1  flags        bit 0: the limit has been logged
//      11     1  reserved     zero
//      12     4  address      RaCrc of the client address (REMOTE_ADDR)
struct FailureEntry : RecordImage<16> {
  static constexpr std::size_t kRecord = 0;
  static constexpr std::size_t kWindowStart = 4;
  static constexpr std::size_t kFailures = 8;
  static constexpr std::size_t kFlags = 10;
  static constexpr std::size_t kAddress = 12;
  static constexpr uint8_t kLogged = 0x01;
};
static_assert(FailureEntry::kSize == 16);

// A bound on the table's size: more entries than there are record numbers.
constexpr std::size_t kMaxEntries = static_cast<std::size_t>(kMaxLoginRecord) + 1;

std::string FailureFileName() { return GetSysPath() + "loginfail.dat"; }

bool WindowOpen(const FailureEntry& e, int64_t now) {
  return now - int64_t{e.I32(FailureEntry::kWindowStart)} < kFailureWindow &&
         now >= int64_t{e.I32(FailureEntry::kWindowStart)};
}

// The table under its lock; entries whose window has passed are dropped.
class FailureTable {
 public:
  FailureTable() : lock_(FailureFileName(), NodeLockWaitMs()) {
    if (!lock_.Held()) return;
    const int64_t now = NowAsUnixDate();
    std::vector<std::byte> bytes((kMaxEntries + 1) * FailureEntry::kSize);
    Host().lseek(lock_.Fd(), 0, SEEK_SET);
    const ssize_t got = ReadFully(lock_.Fd(), bytes.data(), bytes.size());
    for (ssize_t at = 0; got > 0 && at + 16 <= got && entries_.size() < kMaxEntries; at += 16) {
      FailureEntry e;
      std::copy_n(bytes.begin() + at, 16, e.bytes.begin());
      if (WindowOpen(e, now)) entries_.push_back(e);
    }
  }
  bool Held() const { return lock_.Held(); }

  FailureEntry* Find(int32_t record, uint32_t address) {
    for (FailureEntry& e : entries_)
      if (e.I32(FailureEntry::kRecord) == record && e.U32(FailureEntry::kAddress) == address)
        return &e;
    return nullptr;
  }
  FailureEntry& Add(int32_t record, uint32_t address) {
    entries_.emplace_back();
    entries_.back().SetI32(FailureEntry::kRecord, record);
    entries_.back().SetU32(FailureEntry::kAddress, address);
    return entries_.back();
  }
  void Remove(int32_t record, uint32_t address) {
    std::erase_if(entries_, [&](const FailureEntry& e) {
      return e.I32(FailureEntry::kRecord) == record && e.U32(FailureEntry::kAddress) == address;
    });
  }
  void Store() {
    std::vector<std::byte> bytes;
    bytes.reserve(entries_.size() * FailureEntry::kSize);
    for (const FailureEntry& e : entries_) bytes.insert(bytes.end(), e.bytes.begin(), e.bytes.end());
    Host().lseek(lock_.Fd(), 0, SEEK_SET);
    if (WriteFully(lock_.Fd(), bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()))
      (void)::ftruncate(lock_.Fd(), static_cast<off_t>(bytes.size()));
  }

 private:
  LockFile lock_;
  std::vector<FailureEntry> entries_;
};

// The client's address as the web server reports it.
uint32_t ClientAddress() {
  const char* v = RequestVariable("REMOTE_ADDR");
  return RaCrc(v != nullptr ? v : "", false);
}

}  // namespace

bool LoginThrottleEnabled() {
  const char* v = SettingValue("KIVWEB_LOGIN_THROTTLE");
  return v == nullptr || std::string_view(v) != "0";
}

bool LoginThrottled(int32_t record) {
  // No file: no login has failed yet, and nothing needs the lock.
  if (!LoginThrottleEnabled() || !EntryExists(FailureFileName())) return false;
  FailureTable table;
  if (!table.Held()) return false;
  const FailureEntry* e = table.Find(record, ClientAddress());
  return e != nullptr && e->U16(FailureEntry::kFailures) >= kMaxFailedLogins;
}

void CountFailedLogin(int32_t record) {
  if (!LoginThrottleEnabled()) return;
  FailureTable table;
  if (!table.Held()) return;
  const uint32_t address = ClientAddress();
  FailureEntry* e = table.Find(record, address);
  if (e == nullptr) {
    e = &table.Add(record, address);
    e->SetI32(FailureEntry::kWindowStart, static_cast<int32_t>(NowAsUnixDate()));
  }
  const uint16_t failures = e->U16(FailureEntry::kFailures);
  if (failures < 0xFFFF) e->SetU16(FailureEntry::kFailures, static_cast<uint16_t>(failures + 1));
  if (e->U16(FailureEntry::kFailures) >= kMaxFailedLogins &&
      (e->U8(FailureEntry::kFlags) & FailureEntry::kLogged) == 0) {
    e->SetU8(FailureEntry::kFlags, e->U8(FailureEntry::kFlags) | FailureEntry::kLogged);
    const DateTimeRecord until =
        Unix2Norm(e->I32(FailureEntry::kWindowStart) + static_cast<int32_t>(kFailureWindow));
    char clock[8];
    std::snprintf(clock, sizeof clock, "%02d:%02d", static_cast<int>(until.hour) % 100,
                  static_cast<int>(until.min) % 100);
    const char* from = RequestVariable("REMOTE_ADDR");
    LogEntry('!', FStr(kMaxFailedLogins) + " failed logins for user record " + FStr(record) +
                      (from != nullptr && *from != '\0' ? std::string(" from ") + from : "") +
                      ", further logins refused until " + clock);
  }
  table.Store();
}

void ClearFailedLogins(int32_t record) {
  if (!LoginThrottleEnabled() || !EntryExists(FailureFileName())) return;
  FailureTable table;
  const uint32_t address = ClientAddress();
  if (!table.Held() || table.Find(record, address) == nullptr) return;
  table.Remove(record, address);
  table.Store();
}

}  // namespace kiv
