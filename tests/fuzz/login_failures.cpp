// Feeds arbitrary bytes to the failed-login table as loginfail.dat, then asks
// for, counts and clears failures of a record named by the first bytes: the
// table is read, pruned and written back without reading outside it. The
// same bytes, as websess.dat and as a cookie's secret text, go to the check
// of a login's secret.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstdlib>
#include <string>

#include "bbsdata/config.h"
#include "bbsdata/websession.h"
#include "cgi/login.h"

namespace {

const std::string& Directory() {
  static const std::string dir = [] {
    char name[] = "/tmp/kivfuzz.XXXXXX";
    const char* made = ::mkdtemp(name);
    return std::string(made ? made : "/tmp") + "/";
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool configured = [] {
    kiv::AllocateConfiguration();
    kiv::Config().ra->SetStr(kiv::ConfigRecord::kSysPath, Directory());
    kiv::Config().ra->SetStr(kiv::ConfigRecord::kLogFileName, Directory() + "fuzz.log");
    ::setenv("KIVWEB_LOCK_SECONDS", "1", 1);
    return true;
  }();
  (void)configured;
  if (size < 2) return 0;
  const int32_t record = (data[0] | data[1] << 8) & 0xFFFF;
  const std::string table = Directory() + "loginfail.dat";
  FILE* f = std::fopen(table.c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(data + 2, 1, size - 2, f);
  std::fclose(f);
  kiv::LoginThrottled(record);
  kiv::CountFailedLogin(record);
  kiv::LoginThrottled(record);
  kiv::ClearFailedLogins(record);
  kiv::CountFailedLogin(record ^ 1);

  f = std::fopen((Directory() + "websess.dat").c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(data + 2, 1, size - 2, f);
  std::fclose(f);
  const std::string text(reinterpret_cast<const char*>(data + 2),
                         std::min<size_t>(size - 2, kiv::kWebSecretTextSize));
  for (const int32_t node : {1000, 1000 + (record & 7), 999, -1})
    kiv::WebSecretMatches(node, record, text);
  kiv::DropWebSecret(1000 + (record & 3));
  return 0;
}
