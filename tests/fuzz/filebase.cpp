// Feeds arbitrary header, index and text files to the file-base reader:
// every record is read, named, its description read line by line and run
// through the listing filter. Damaged pointers, lengths and cut records
// must give empty values, never a read outside a buffer.
//
// Input: two 16-bit little-endian lengths (header bytes, index bytes), a
// byte of description width, then the header file, the index file, a
// search text up to the first zero byte, and the text file.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bbsdata/config.h"
#include "bbsdata/filebase.h"

namespace {

std::string& BaseDir() {
  static std::string dir = [] {
    char pattern[] = "/tmp/fuzzfdb.XXXXXX";
    std::string d = ::mkdtemp(pattern) ? pattern : "/tmp";
    for (const char* sub : {"/hdr", "/idx", "/txt"}) ::mkdir((d + sub).c_str(), 0755);
    kiv::AllocateConfiguration();
    kiv::Config().ra->SetStr(kiv::ConfigRecord::kFileBasePath, d + "/");
    return d;
  }();
  return dir;
}

void Put(const std::string& path, std::string_view bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return;
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  const std::string& dir = BaseDir();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t hdrLen = data[0] | size_t{data[1]} << 8;
  const size_t idxLen = data[2] | size_t{data[3]} << 8;
  const int32_t width = data[4] % 90;
  in.remove_prefix(5);
  const std::string_view hdr = in.substr(0, hdrLen);
  in.remove_prefix(hdr.size());
  const std::string_view idx = in.substr(0, idxLen);
  in.remove_prefix(idx.size());
  const std::string_view search = in.substr(0, in.find('\0'));
  in.remove_prefix(std::min(in.size(), search.size() + 1));
  Put(dir + "/hdr/fdb1.hdr", hdr);
  Put(dir + "/idx/fdb1.idx", idx);
  Put(dir + "/txt/fdb1.txt", in);

  kiv::FdbFileObj base(1, false, kiv::FdbFileObj::kReadOnly);
  const int32_t total = base.TotalRecords();
  for (int32_t n = -1; n <= total + 1 && n < 60; ++n) {
    base.Read(n);
    const std::string name = base.GetFileName();
    if (name.size() > 255) __builtin_trap();
    base.DoReadDescription();
    if (base.Description().size() >= kiv::FdbFileObj::kDescBufferSize) __builtin_trap();
    for (int lines = 0; lines < 300 && !base.EndOfDesc(); ++lines) {
      const std::string line = base.GetDescLine(width);
      if (line.size() > 255 && base.IsComment()) __builtin_trap();
    }
    for (int32_t mode = 0; mode <= 4; ++mode) base.ShowFile(mode, search);
    kiv::UnlistedFile(base.Header());
    kiv::MakeIndexRecord(base.Header());
  }
  kiv::IsLongFileName(search);
  kiv::IsNewFile(search, static_cast<uint32_t>(size * 2654435761u));
  return 0;
}
