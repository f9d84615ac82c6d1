// Every string routine on arbitrary bytes: no crash, no result past 255
// characters, and the round trips and widths that must hold.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/strings.h"

namespace {

// One input supplies both the text and the arguments for a single pass over the string routines.
// Four leading bytes become numbers, flags and a fill character; the rest is the text, which may
// be empty. That text stays constant, and routines that edit in place get a copy, so one call
// cannot change what the next one sees.
void Check(bool ok) {
  if (!ok) std::abort();
}

void Short(const std::string& s) { Check(s.size() <= kiv::kMaxShortString); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const int32_t n = static_cast<int8_t>(data[0]);
  // Even values from -10 to 500, so negative widths, zero and widths past 255 are all reached.
  const int32_t len = data[1] * 2 - 10;
  const bool flag = data[2] & 1, flag2 = data[2] & 2;
  const char ch = static_cast<char>(data[3]);
  const std::string s(reinterpret_cast<const char*>(data + 4), size - 4);
  // The top three bits give 0 to 7 delimiter characters, taken from the text so that they occur in
  // it; bits 0 and 1 are the flags.
  const std::string delimText = s.substr(0, data[2] >> 5);
  const kiv::CharSet delims = kiv::ToCharSet(delimText);

  Short(kiv::SupCase(s));
  Short(kiv::SlowCase(s));
  Short(kiv::FixUserName(s));
  Short(kiv::Trim(s));
  Short(kiv::NoDoubleSpace(s));
  for (int32_t align = 0; align < 3; ++align) {
    std::string m = kiv::MakeLen(s, len, data[0] & 1, align, flag);
    Short(m);
    if (!flag && align < 2 && len > 0 && len <= 255) Check(m.size() == static_cast<size_t>(len));
  }
  Short(kiv::LeftJustChar(s, len, ch));
  Short(kiv::RightJustChar(s, len, ch));
  Short(kiv::CenterJustChar(s, len, ch, flag));
  Short(kiv::CenterJust(s, len, flag));
  Short(kiv::DotPadding(s, len, flag, ch));
  Short(kiv::RaduCenter(s, len));
  Short(kiv::FixedWidth(s, len, ch));
  Short(kiv::NoColorCopy(s, n, len));
  Check(kiv::VisibleLength(s) <= s.size());

  int32_t count = kiv::WordCount(s, delims, flag);
  Check(count >= 0);
  // Runs from below zero to past the count, so numbers that name no word are tried too.
  for (int32_t k = -1; k <= count + 1 && k < 40; ++k) {
    Short(kiv::ExtractWord(s, k, delims, flag, flag2));
    std::string r = s;
    kiv::RemoveWordNr(r, k, delims, flag);
    Check(r.size() <= std::min<size_t>(s.size(), 255));
  }
  std::string fw = s;
  Short(kiv::FirstWord(fw, delims, flag));
  Short(kiv::LastWord(s, delims, flag));
  Short(kiv::GetCommaArgument(s, n));
  Short(kiv::InitialString(s));
  Short(kiv::InQuotes(s));
  std::string gv = s;
  Short(kiv::GetValue(delimText, gv, flag));

  std::string rep = s;
  kiv::Replace(delimText, s, rep, flag);
  Short(rep);
  std::vector<std::string> olds = {delimText, s.substr(0, 1)}, news = {s, s.substr(0, 3)};
  rep = s;
  kiv::ReplaceArray(rep, olds, news, flag);
  Short(rep);
  std::string ins = s;
  kiv::FullInsert(delimText, ins, len);
  Short(ins);
  std::string wrap = s, rest;
  kiv::DoWrap(wrap, rest, len);
  // Wrapping must neither lose nor add a character: 300 bytes of input leave 255 in wrap and rest
  // together.
  Check(wrap.size() + rest.size() == std::min<size_t>(s.size(), 255));

  Short(kiv::ForceBack(s));
  Short(kiv::NoBackSlash(s));
  Short(kiv::RdxName(s));
  Check(kiv::JustPath(s) + kiv::JustName(s) == s.substr(0, 255));

  std::string esc = kiv::SlashStr(s);
  Short(esc);
  Short(kiv::AsciiStr(s));
  std::string plain;
  // Even at three characters per byte, 85 bytes escape to 255, which still fits the length limit.
  for (char c : s.substr(0, 85))
    if (c != '\\' && c != ']' && c != '}') plain += c;
  Check(kiv::AsciiStr(kiv::SlashStr(plain)) == plain);

  kiv::FVal(s);
  kiv::StrToReal(s);
  Short(kiv::Real2Str(kiv::StrToReal(s), len, n));
  Short(kiv::FixTime(s));
  kiv::Str2Flags(s);

  std::string addr = s;
  kiv::NetAddress a{1, 2, 3, 4};
  kiv::StringToAddr(addr, a);
  Check(addr == kiv::AddrText(a));

  std::vector<uint8_t> field(static_cast<size_t>(data[1] % 40));
  kiv::ToFixedField(s, field);
  Short(kiv::FromFixedField(field));
  return 0;
}
