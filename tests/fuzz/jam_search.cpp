// Searching, counting and paging damaged JAM bases: the input is split into
// .jhr, .jdx, .jdt and .jlr (three 32-bit lengths, then the bytes), written
// into a directory of this process's own, searched in headers and texts,
// its unread messages counted and its list pages found; then a Range
// header, a file name and a download name from the first bytes. No crash,
// no read outside a buffer, no endless loop, and the answers keep their
// promises.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bbsdata/areas.h"
#include "bbsdata/session.h"
#include "cgi/download.h"
#include "msgbase/areaview.h"

namespace {

uint32_t Length(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

void Write(const std::string& name, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(name.c_str(), "wb");
  if (!f) std::abort();
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);
}

void Check(bool ok) {
  if (!ok) std::abort();
}

void Requests(const std::string& text) {
  for (int64_t size : {0LL, 1LL, 4096LL, 1LL << 40}) {
    int64_t first = -1, last = -1;
    bool past = false;
    if (kiv::ParseByteRange(text, size, first, last, past)) Check(0 <= first && first <= last && last < size);
  }
  if (kiv::PlainFileName(text))
    Check(text.find('/') == std::string::npos && text.find('\\') == std::string::npos &&
          text.find("..") == std::string::npos);
  const std::string cd = kiv::ContentDisposition(text.substr(0, 255));
  for (unsigned char c : cd) Check(c >= 32 && c < 127);
  Check(cd.find('"', 22) == cd.rfind("\"; filename*="));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 12) return 0;
  static const std::string dir = [] {
    std::string d = std::filesystem::temp_directory_path().string() + "/kivfuzz-jsearch-" +
                    std::to_string(::getpid());
    std::filesystem::create_directories(d);
    return d;
  }();
  Requests(std::string(reinterpret_cast<const char*>(data), std::min<size_t>(size, 80)));
  const std::string base = dir + "/b";
  size_t at = 12;
  const uint8_t* parts[4];
  size_t sizes[4];
  for (int i = 0; i < 3; ++i) {
    sizes[i] = std::min<size_t>(Length(data + 4 * i), size - at);
    parts[i] = data + at;
    at += sizes[i];
  }
  parts[3] = data + at;
  sizes[3] = size - at;
  const char* names[] = {".jhr", ".jdx", ".jdt", ".jlr"};
  for (int i = 0; i < 4; ++i) Write(base + names[i], parts[i], sizes[i]);

  kiv::ResetSession();
  kiv::Session().exitInfo.SetI16(kiv::ExitInfoRecord::kUserRecordNumber, 0);
  kiv::MsgAreaRecord area;
  area.SetU16(0, 1);
  area.SetU8(kiv::MsgAreaRecord::kAttribute, kiv::MsgAreaRecord::kAttrJam);
  area.SetStr(kiv::MsgAreaRecord::kBasePath, base);
  kiv::MsgAreaExtRecord ext;

  for (int32_t fields : {3, 15}) {
    kiv::SearchQuery q;
    q.fields = fields;
    q.text = "a";
    bool more = false;
    const std::vector<int32_t> hits = kiv::SearchArea(area, ext, q, more);
    Check(hits.size() <= 20);
    for (size_t i = 1; i < hits.size(); ++i) Check(hits[i] < hits[i - 1]);
  }
  int32_t first = 0;
  Check(kiv::AreaUnreadCount(area, ext, first) >= 0);
  for (bool newest : {false, true}) {
    int32_t page = 3, pages = 0;
    kiv::ListPageStart(area, ext, -1, 20, newest, page, pages);
    Check(pages >= 1 && page >= 1 && page <= pages);
    kiv::ListPageStart(area, ext, 5, 7, newest, page, pages);
    Check(pages >= 1 && page >= 1 && page <= pages);
  }
  return 0;
}
