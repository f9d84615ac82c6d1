// Web sign-ups: a new user record added through the locked AddNewUser, with
// the number of sign-ups per client address limited within an hour. The
// counts live in signup.dat (SysPath), a table of KivWEB's own that is only
// read and written under its own lock and never replaced.
#include "cgi/signup.h"
#include "support/requestscope.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "bbsdata/config.h"
#include "bbsdata/record.h"
#include "bbsdata/useron.h"
#include "bbsdata/users.h"
#include "platform/hostfs.h"
#include "platform/log.h"
#include "platform/workfile.h"
#include "support/dates.h"

namespace kiv {

namespace {

// ---- signup.dat: 64-byte entries ------------------------------------------
//  offset  size  field
//       0    47  address      client address (length byte, 46 characters)
//      48     4  windowStart  Unix time of the window's first sign-up
//      52     2  count        sign-ups within the window
//      54    10  reserved     zero
struct SignupEntry : RecordImage<64> {
  static constexpr Field kAddress{0, 47};
  static constexpr std::size_t kWindowStart = 48;
  static constexpr std::size_t kCount = 52;
};
static_assert(SignupEntry::kSize == 64 && SignupEntry::kAddress.end() <= SignupEntry::kWindowStart);

constexpr int64_t kSignupWindow = 3600;
constexpr long kDefaultSignupLimit = 3;
// The table never holds more addresses than this; the oldest go first.
constexpr std::size_t kMaxEntries = 4096;

std::string SignupFileName() { return GetSysPath() + "signup.dat"; }

std::string ClientAddress() {
  const char* v = RequestVariable("REMOTE_ADDR");
  return std::string(v ? v : "").substr(0, 46);
}

class SignupTable {
 public:
  SignupTable() : lock_(SignupFileName(), NodeLockWaitMs()) {
    if (!lock_.Held()) return;
    const int64_t now = NowAsUnixDate();
    std::vector<std::byte> bytes(kMaxEntries * SignupEntry::kSize);
    Host().lseek(lock_.Fd(), 0, SEEK_SET);
    const ssize_t got = ReadFully(lock_.Fd(), bytes.data(), bytes.size());
    for (ssize_t at = 0; got > 0 && at + 64 <= got; at += 64) {
      SignupEntry e;
      std::copy_n(bytes.begin() + at, 64, e.bytes.begin());
      const int64_t start = e.I32(SignupEntry::kWindowStart);
      if (now >= start && now - start < kSignupWindow) entries_.push_back(e);
    }
  }
  bool Held() const { return lock_.Held(); }

  int32_t Count(const std::string& address) {
    const SignupEntry* e = Find(address);
    return e ? e->U16(SignupEntry::kCount) : 0;
  }
  void Add(const std::string& address) {
    SignupEntry* e = Find(address);
    if (e == nullptr) {
      if (entries_.size() >= kMaxEntries) entries_.erase(entries_.begin());
      entries_.emplace_back();
      e = &entries_.back();
      e->SetStr(SignupEntry::kAddress, address);
      e->SetI32(SignupEntry::kWindowStart, static_cast<int32_t>(NowAsUnixDate()));
    }
    const uint16_t n = e->U16(SignupEntry::kCount);
    if (n < 0xFFFF) e->SetU16(SignupEntry::kCount, static_cast<uint16_t>(n + 1));
  }
  void Store() {
    std::vector<std::byte> bytes;
    for (const SignupEntry& e : entries_) bytes.insert(bytes.end(), e.bytes.begin(), e.bytes.end());
    Host().lseek(lock_.Fd(), 0, SEEK_SET);
    if (WriteFully(lock_.Fd(), bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()))
      (void)::ftruncate(lock_.Fd(), static_cast<off_t>(bytes.size()));
  }

 private:
  SignupEntry* Find(const std::string& address) {
    for (SignupEntry& e : entries_)
      if (e.Str(SignupEntry::kAddress) == address) return &e;
    return nullptr;
  }

  LockFile lock_;
  std::vector<SignupEntry> entries_;
};

}  // namespace

int32_t SignupLimit() {
  return static_cast<int32_t>(std::clamp<long>(EnvNumber("KIVWEB_SIGNUP_LIMIT", kDefaultSignupLimit), 0, 10000));
}

int32_t AddWebUser(std::span<const std::byte, kUserRecordSize> user,
                   std::span<const std::byte, kUserExtBufferSize> ext) {
  const int32_t limit = SignupLimit();
  if (limit == 0) {
    const int32_t n = AddNewUser(user, ext);
    return n >= 0 ? n : n == kAddUserNameTaken ? kSignupNameTaken : kSignupFailed;
  }
  const std::string address = ClientAddress();
  SignupTable table;
  if (!table.Held()) return kSignupFailed;
  if (table.Count(address) >= limit) return kSignupThrottled;
  const int32_t n = AddNewUser(user, ext);
  if (n < 0) return n == kAddUserNameTaken ? kSignupNameTaken : kSignupFailed;
  table.Add(address);
  table.Store();
  LogEntry('>', "New user " + GetPString(user, UserRecord::kName) + " signed up from " +
                    (address.empty() ? std::string("an unknown address") : address));
  return n;
}

}  // namespace kiv
