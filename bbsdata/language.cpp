#include "bbsdata/language.h"
#include "support/requestscope.h"

#include <algorithm>
#include <array>
#include <new>

#include "bbsdata/config.h"
#include "support/strings.h"

namespace kiv {

// ---- language.ra ---------------------------------------------------------------

namespace {

// Record n into out; false (out untouched) when the file does not hold it.
bool ReadLanguageRecord(FileObj& file, int64_t n, LanguageRecord& out) {
  if (n < 0) return false;
  if (SeekReport(file, n * static_cast<int64_t>(LanguageRecord::kSize)) != 0) return false;
  LanguageRecord buffer;
  const auto size = static_cast<int32_t>(LanguageRecord::kSize);
  // Reading into a local buffer keeps a record cut off by the end of the file from overwriting
  // part of out.
  if (file.BlkRead(buffer.bytes.data(), size) != size || file.IoResult() != 0) return false;
  out = buffer;
  return true;
}

}  // namespace

void ReadLanguageRa(int32_t n) {
  FileObjPtr file;
  OpenReport(file, DataFileName(DataFile::kLanguageRa), 1, kAccessRead | kDenyNone, false, true);
  if (!file) return;
  LanguageRecord& record = Session().language;
  if (!ReadLanguageRecord(*file, n, record)) {
    // The configured number counts from 1: 3 selects record 2, while 0 or no configuration selects
    // record 0. If that read fails too, the session keeps its previous record.
    const int32_t defaultLanguage = ConfigLoaded() ? Config().ra->DefaultLanguage() : 0;
    ReadLanguageRecord(*file, std::max(defaultLanguage - 1, 0), record);
  }
  for (const Field& f :
       {LanguageRecord::kDirectory1, LanguageRecord::kDirectory2, LanguageRecord::kScriptDirectory})
    record.SetStr(f, ForceBack(record.Str(f)).substr(0, LanguageRecord::kDirChars));
  CloseReport(file);
}

// ---- The language-string reader ----------------------------------------------

RalObj::RalObj(std::string fileName) : fileName_(std::move(fileName)) {
  // A failed allocation gives null instead of an exception and is reported by InitFailed. The
  // trailing () zeroes the words, so the entry count starts at 0.
  index_.reset(new (std::nothrow) uint16_t[kIndexWords]());
  cache_.reset(new (std::nothrow) std::byte[kCacheSize]());
  initFailed_ = !index_ || !cache_;
}

int32_t RalObj::GetEntries() { return index_ ? index_[0] : 0; }

std::string RalObj::Get(int32_t n) {
  // The provider is asked before the range check, so it can answer for any number, even 0 or 900.
  std::string text = override_ ? override_(n) : std::string();
  if (n <= 0 || n > kMaxEntries || n > GetEntries()) return text;
  // No language-string file is ever opened, so no entry is valid past the
  // checks above.
  return text;
}

char RalObj::ralGetKey(int32_t n) {
  const bool saved = showKeys_;
  // The flag is off only during this call, for a Get that heeds it, and is then put back.
  showKeys_ = false;
  const std::string text = Get(n);
  showKeys_ = saved;
  return text.empty() ? '\0' : UpCaseChar(text.front());
}

std::string RalObj::ralGetKeys(int32_t n) {
  const std::string text = Get(n);
  const std::size_t space = text.find(' ');
  // "[Y] Yes" gives "[Y]"; a text that begins with a space gives an empty string.
  return StripBoth(space == std::string::npos ? text : text.substr(0, space + 1), ' ');
}

std::string RalObj::ralGetStr(int32_t n) { return Get(n); }

std::string RalObj::GetTitleInfo() { return {}; }

std::string RalObj::GetDefaultKey(int32_t n) { return std::string(1, LastChar(Get(n))); }

bool RalObj::HasKey(int32_t n) {
  const std::string text = Get(n);
  // Without the cast, a signed char of FF hex would compare as -1 and never match.
  return !text.empty() && static_cast<unsigned char>(text.back()) == 0xFF;
}

int32_t RalObj::GetColor(int32_t) { return 0; }

std::string RalObj::GetDsp(int32_t n) {
  const bool loaded = ConfigLoaded();
  std::string out;
  out += loaded ? Config().ra->LeftBracket() : '\0';
  out += ralGetKey(n);
  out += loaded ? Config().ra->RightBracket() : '\0';
  out += ' ';
  out += ralGetStr(n);
  return out;
}

namespace {
const RequestLocal<RalObj> gRal;
}  // namespace

RalObj& Ral() { return *gRal; }

}  // namespace kiv
