#include "support/strings.h"
#include "support/requestscope.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>

namespace kiv {

namespace {

using u8 = unsigned char;

// Arguments are short strings: only their first 255 characters count.
std::string_view Short(std::string_view s) { return s.substr(0, std::min(s.size(), kMaxShortString)); }

// The counterpart of Short for results: text that an operation made longer than 255 bytes loses
// its end.
std::string Fit(std::string s) {
  if (s.size() > kMaxShortString) s.resize(kMaxShortString);
  return s;
}

// Appends n copies of ch without passing the length limit.
void AppendFill(std::string& s, std::size_t n, char ch) {
  // Without this test the subtraction below would wrap around for an s that is already over the
  // limit and let through a huge fill.
  if (s.size() >= kMaxShortString) return;
  s.append(std::min(n, kMaxShortString - s.size()), ch);
}

// Negative lengths must become 0 before the conversion, because a negative number turned into
// size_t is enormous.
std::size_t Clamp0(int32_t n) { return n < 0 ? 0 : static_cast<std::size_t>(n); }

// The two nine-character case tables; lookup is by first occurrence.
constexpr std::string_view kLowerTable = "\x81\x82\x83\x84\x86\x87\x91\x94\xA4";
// Entry k here is the capital of entry k in kLowerTable, so both tables must keep the same length
// and order. 83 hex stands for itself.
constexpr std::string_view kUpperTable = "\x9A\x90\x83\x8E\x8F\x80\x92\x99\xA5";

// The national case map: ASCII plus the accented lower-case letters of code
// page 437 that have a capital there (83 hex has none).
struct NationalMap {
  // Both arrays are indexed by the byte value 0 to 255. Callers cast to u8 first, since a plain
  // char may be negative for bytes from 80 hex up.
  std::array<char, 256> up{}, down{};
  constexpr NationalMap() {
    // Start from identity, so that bytes without a partner map to themselves.
    for (int c = 0; c < 256; ++c) up[c] = down[c] = static_cast<char>(c);
    for (int c = 'a'; c <= 'z'; ++c) {
      up[c] = static_cast<char>(c - 32);
      down[c - 32] = static_cast<char>(c);
    }
    // Each pair is lower case, then capital; one entry fills both directions, which keeps up and
    // down inverse to each other for these letters.
    constexpr std::pair<u8, u8> pairs[] = {{0x81, 0x9A}, {0x82, 0x90}, {0x84, 0x8E}, {0x86, 0x8F},
                                           {0x87, 0x80}, {0x91, 0x92}, {0x94, 0x99}, {0xA4, 0xA5}};
    for (auto [lo, hi] : pairs) {
      up[lo] = static_cast<char>(hi);
      down[hi] = static_cast<char>(lo);
    }
  }
};
// Built at compile time, so it is ready even for code that runs during static initialisation.
constexpr NationalMap kNational;

// Tells whether c may continue a colour code after its backtick. Letters are compared as capitals,
// so "x10:" is accepted like "X10:".
bool IsColourRunChar(char c) {
  char u = UpCaseChar(c);
  if (u >= '0' && u <= '9') return true;
  if (u >= 'A' && u <= 'H') return true;
  switch (u) {
    case '$': case '+': case ',': case '-': case ':': case 'L': case 'S': case 'X': case 'Y':
      return true;
    default:
      return false;
  }
}

// Position (0-based) of needle in hay from `from` on, npos when absent; an
// empty needle never occurs.
std::string Upper(std::string_view s) {
  // One byte maps to one byte, so length and positions are unchanged. Find relies on this when it
  // searches the upper-cased copy and returns the position for the original.
  std::string out(s);
  for (char& c : out) c = kNational.up[static_cast<u8>(c)];
  return out;
}

std::size_t Find(std::string_view hay, std::string_view needle, std::size_t from, bool ignoreCase) {
  // This also keeps ReplaceArray finite: an empty old text with an empty new text would otherwise
  // be found at the same place forever.
  if (needle.empty()) return std::string_view::npos;
  if (!ignoreCase) return hay.find(needle, from);
  return std::string_view(Upper(hay)).find(Upper(needle), from);
}

std::string Decimal(int64_t n) { return std::to_string(n); }

// Directory / name / extension split; ":", "\" and "/" end the directory.
struct PathParts {
  // Views into the string given to SplitPath, so they must not outlive it. ext includes its dot;
  // dir includes its final separator.
  std::string_view dir, name, ext;
};
PathParts SplitPath(std::string_view s) {
  std::size_t cut = s.find_last_of(":\\/");
  std::size_t dirLen = cut == std::string_view::npos ? 0 : cut + 1;
  std::string_view rest = s.substr(dirLen);
  // The dot is looked for only behind the directory, so "a.b/file" has no extension.
  // "C:\x\file.tar.gz" splits into "C:\x\", "file.tar" and ".gz".
  std::size_t dot = rest.rfind('.');
  if (dot == std::string_view::npos) dot = rest.size();
  return {s.substr(0, dirLen), rest.substr(0, dot), rest.substr(dot)};
}

char HexDigit(unsigned v) { return "0123456789ABCDEF"[v & 15]; }

// Fills from the last digit backwards, four bits at a time. Higher digits that don't fit are
// dropped: 1234 hex with two digits gives "34".
std::string Hex(uint32_t v, int digits) {
  std::string out(digits, '0');
  for (int i = digits - 1; i >= 0; --i, v >>= 4) out[i] = HexDigit(v);
  return out;
}

// Digit value of a hexadecimal character; anything else counts as 0.
unsigned HexValue(char c) {
  char u = UpCaseChar(c);
  if (u >= '0' && u <= '9') return static_cast<unsigned>(u - '0');
  if (u >= 'A' && u <= 'F') return static_cast<unsigned>(u - 'A' + 10);
  return 0;
}

std::string TwoDigit(int32_t n) { return LeadingZero(n, 2); }

const RequestLocal<char> gThousandsSeparator([] { return '.'; });

}  // namespace

// The cast gives an index from 0 to 255; a negative char would be turned into an index far outside
// the set.
CharSet ToCharSet(std::string_view s) {
  CharSet set;
  for (char c : s) set.set(static_cast<u8>(c));
  return set;
}

// ---- Case ------------------------------------------------------------------

char UpCaseChar(char c) {
  if (c >= 'a' && c <= 'z') return static_cast<char>(c - 32);
  // The ASCII letters are done above; here the index found in one table picks the partner in the
  // other. A byte in neither place comes back unchanged.
  std::size_t k = kLowerTable.find(c);
  return k == std::string_view::npos ? c : kUpperTable[k];
}

char LoCaseChar(char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<char>(c + 32);
  std::size_t k = kUpperTable.find(c);
  return k == std::string_view::npos ? c : kLowerTable[k];
}

std::string SupCase(std::string_view s) { return Upper(Short(s)); }

std::string SlowCase(std::string_view s) {
  std::string out(Short(s));
  for (char& c : out) c = kNational.down[static_cast<u8>(c)];
  return out;
}

std::string FirstUpper(std::string_view s) {
  std::string out(Short(s));
  if (!out.empty()) out[0] = UpCaseChar(out[0]);
  return out;
}

std::string FixUserName(std::string_view s) {
  std::string out(Short(s));
  for (std::size_t i = 0; i < out.size(); ++i) {
    bool start = i == 0;
    if (!start) {
      // Reading the previous character from s is equivalent to reading it from out, as a case
      // change doesn't touch the separators. "jOHN-paul o.brien" becomes "John-Paul O.Brien".
      char prev = s[i - 1];
      start = prev == ' ' || prev == ',' || prev == '-' || prev == '.';
    }
    out[i] = start ? UpCaseChar(out[i]) : LoCaseChar(out[i]);
  }
  return out;
}

// ---- Trimming and spacing --------------------------------------------------

std::string TrimLeft(std::string_view s) {
  s = Short(s);
  // The unsigned comparison in the loop matters: with a signed char, accented bytes from 80 hex up
  // would be negative and be trimmed as if they were control characters.
  std::size_t i = 0;
  while (i < s.size() && static_cast<u8>(s[i]) <= 0x20) ++i;
  return std::string(s.substr(i));
}

std::string TrimRight(std::string_view s) {
  s = Short(s);
  std::size_t n = s.size();
  while (n > 0 && static_cast<u8>(s[n - 1]) <= 0x20) --n;
  return std::string(s.substr(0, n));
}

std::string Trim(std::string_view s) { return TrimLeft(TrimRight(s)); }

std::string NoDoubleSpace(std::string_view s) {
  // Each space is compared with the last character already written, so a run shrinks to one space.
  // Runs at either end also keep one.
  std::string out;
  for (char c : Short(s))
    if (c != ' ' || out.empty() || out.back() != ' ') out += c;
  return out;
}

std::string Under2Norm(std::string_view s) {
  std::string out(Short(s));
  std::replace(out.begin(), out.end(), '_', ' ');
  return out;
}

std::string Space2Dot(std::string_view s) {
  std::string out(Short(s));
  std::replace(out.begin(), out.end(), ' ', '.');
  return out;
}

std::string StripLeft(std::string_view s, char ch) {
  s = Short(s);
  std::size_t i = 0;
  while (i < s.size() && s[i] == ch) ++i;
  return std::string(s.substr(i));
}

std::string StripRight(std::string_view s, char ch) {
  s = Short(s);
  std::size_t n = s.size();
  while (n > 0 && s[n - 1] == ch) --n;
  return std::string(s.substr(0, n));
}

std::string StripBoth(std::string_view s, char ch) { return StripRight(StripLeft(s, ch), ch); }

// ---- Colour codes ----------------------------------------------------------

std::size_t ColourCodeLength(std::string_view s, std::size_t i) {
  // Two forms are known: a backtick with the longest run of IsColourRunChar characters behind it,
  // and the byte 0B hex with up to three bytes behind it. In "`A3: ok" the code at index 0 has
  // length 4, because the space ends the run.
  if (i >= s.size()) return 0;
  if (s[i] == '`') {
    std::size_t j = i + 1;
    while (j < s.size() && IsColourRunChar(s[j])) ++j;
    return j - i;
  }
  // The minimum keeps a code at the end of the text from reaching past it: 0B hex followed by two
  // bytes has length 3.
  if (s[i] == '\x0B') return 1 + std::min<std::size_t>(3, s.size() - i - 1);
  return 0;
}

std::size_t VisibleLength(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    // A code has length 1 or more, so the scan moves forward in both branches.
    std::size_t code = ColourCodeLength(s, i);
    if (code) {
      i += code;
    } else {
      ++n;
      ++i;
    }
  }
  return n;
}

std::string NoColorCopy(std::string_view s, int32_t start, int32_t count) {
  s = Short(s);
  // start counts bytes, codes included, while count counts visible characters only.
  std::size_t i = start < 1 ? 0 : static_cast<std::size_t>(start) - 1;
  std::size_t want = Clamp0(count), seen = 0;
  std::string out;
  while (i < s.size() && seen < want) {
    std::size_t code = ColourCodeLength(s, i);
    if (code) {
      // Codes are copied without being counted. With start 1 and count 2, "`A3: abc" gives "`A3:
      // a": the code, then the space and the "a". A code behind the last wanted character is not
      // reached.
      out.append(s.substr(i, code));
      i += code;
    } else {
      out += s[i++];
      ++seen;
    }
  }
  return out;
}

// ---- Padding and justification ---------------------------------------------

std::string MakeLen(std::string_view s, int32_t len, int32_t pad, int32_t align, bool noColour) {
  std::string out(Short(s));
  const char padChar = pad == 0 ? '0' : ' ';
  // Measures the current content of out at each call, which the cutting loops below depend on.
  auto measure = [&] { return noColour ? VisibleLength(out) : out.size(); };
  std::size_t have = measure();
  // A len of 0 or less leaves the text as it is. For example "7" with len 2, pad 0 and align 1
  // becomes "07". With noColour the result may hold more than len bytes, since codes aren't
  // counted.
  if (len > 0 && have < static_cast<std::size_t>(len) && (align == 0 || align == 1)) {
    // Pad characters are visible, so one per missing character.
    std::size_t n = std::min(static_cast<std::size_t>(len) - have, kMaxShortString - out.size());
    if (align == 1)
      out.insert(0, n, padChar);
    else
      out.append(n, padChar);
  } else if (len > 0 && have > static_cast<std::size_t>(len)) {
    // One character at a time: deleting a code's first byte can make the
    // rest of it visible, so the measure is taken again each time.
    if (align == 0) {
      while (measure() > static_cast<std::size_t>(len)) out.pop_back();
    } else if (align == 1) {
      while (measure() > static_cast<std::size_t>(len)) out.erase(0, 1);
    }
  }
  return out;
}

std::string FixedWidth(std::string_view s, int32_t len, char ch) {
  s = Short(s);
  std::size_t n = Clamp0(len);
  // Text that is long enough keeps its first len characters, and a negative len gives an empty
  // result. "42" with len 5 and "0" becomes "00042".
  if (s.size() >= n) return std::string(s.substr(0, n));
  std::string out;
  AppendFill(out, n - s.size(), ch);
  out.append(s);
  return Fit(std::move(out));
}

std::string LeftJustChar(std::string_view s, int32_t len, char ch) {
  std::string out(Short(s));
  // Pads only; text longer than len is returned uncut, so callers needing an exact width must cut
  // it themselves, as DotPadding does.
  if (out.size() < Clamp0(len)) AppendFill(out, Clamp0(len) - out.size(), ch);
  return out;
}

std::string RightJustChar(std::string_view s, int32_t len, char ch) {
  s = Short(s);
  std::string out;
  if (s.size() < Clamp0(len)) AppendFill(out, Clamp0(len) - s.size(), ch);
  out.append(s);
  return Fit(std::move(out));
}

std::string LeftJust(std::string_view s, int32_t len) { return LeftJustChar(s, len, ' '); }
std::string RightJust(std::string_view s, int32_t len) { return RightJustChar(s, len, ' '); }

std::string CenterJustChar(std::string_view s, int32_t width, char ch, bool both) {
  s = Short(s);
  // Both halves are rounded down separately, so filling both sides can miss the width by one.
  // "abc" in 10 gets 4 on each side, 11 in all; "ab" in 9 gets 3 on each side, 8 in all.
  int32_t n = width / 2 - static_cast<int32_t>(s.size()) / 2;
  std::string out;
  AppendFill(out, Clamp0(n), ch);
  out.append(s);
  if (both) AppendFill(out, Clamp0(n), ch);
  return Fit(std::move(out));
}

std::string CenterJust(std::string_view s, int32_t width, bool exact) {
  std::string out = CenterJustChar(s, width, ' ', exact);
  // Evens out the rounding of CenterJustChar by adding a space or cutting at the end. Text wider
  // than width is cut here too. An empty text with width 1 stays empty.
  if (exact) {
    std::size_t w = Clamp0(width);
    if (!out.empty() && out.size() < w) AppendFill(out, w - out.size(), ' ');
    if (out.size() > w) out.resize(w);
  }
  return out;
}

std::string DotPadding(std::string_view s, int32_t len, bool flag, char ch) {
  if (len == 0) return std::string(Short(s));
  std::string out;
  // ch selects the alignment: "." follows flag, "," aligns right, "?" left and "`" centres.
  // Another ch returns the text without padding or cutting.
  switch (ch) {
    case '.': out = flag ? RightJust(s, len) : LeftJust(s, len); break;
    case ',': out = RightJust(s, len); break;
    case '?': out = LeftJust(s, len); break;
    case '`': out = CenterJust(s, len, true); break;
    default: return std::string(Short(s));
  }
  // RightJust and LeftJust don't shorten, so longer text is cut here. A negative len ends up as an
  // empty result.
  if (out.size() > Clamp0(len)) out.resize(Clamp0(len));
  return out;
}

// Only the low eight bits of n count, which keeps the length within 255: 256 gives an empty
// string, 300 gives 44 characters and -1 gives 255.
std::string Dup(char ch, int32_t n) { return std::string(static_cast<u8>(n & 0xFF), ch); }

std::string RaduCenter(std::string_view s, int32_t width) {
  std::string text = StripBoth(s, ' ');
  // The indent is written as a number in a colour code instead of as fill. "menu" with width 80
  // gives 40 - 2 = 38 and so "`X38:menu".
  int32_t n = width / 2 - static_cast<int32_t>(text.size()) / 2;
  return Fit("`X" + Decimal(n < 0 ? 0 : n) + ":" + text);
}

// ---- Words and values ------------------------------------------------------

int32_t WordCount(std::string_view s, const CharSet& delims, bool quotes) {
  s = Short(s);
  const std::size_t len = s.size();
  auto isDelim = [&](std::size_t i) { return delims.test(static_cast<u8>(s[i])); };
  // Leaves i on the last delimiter of the run that follows it.
  auto overDelims = [&](std::size_t& i) {
    while (i + 1 < len && isDelim(i + 1)) ++i;
  };
  std::size_t i = 0;
  while (i < len && isDelim(i)) ++i;
  int32_t count = 0;
  while (i < len) {
    // A word is counted where it ends, at a delimiter or at the last character. "a,b" counts once
    // at the comma and once at "b"; "a,b," also gives 2, as the last comma only ends "b".
    if (isDelim(i) || i == len - 1) {
      ++count;
      overDelims(i);
    }
    if (quotes && i < len && s[i] == '"') {
      std::size_t close = s.find('"', i + 1);
      // A quoted part counts as one word whatever delimiters it holds. Without a closing quote it
      // runs to the end of the text.
      i = close == std::string_view::npos ? len : close;
      ++count;
      overDelims(i);
    }
    ++i;
  }
  return count;
}

std::string ExtractWord(std::string_view s, int32_t n, const CharSet& delims, bool quotes,
                        bool keepDelim) {
  if (n < 1) return {};
  s = Short(s);
  const std::size_t len = s.size();
  auto isDelim = [&](std::size_t i) { return delims.test(static_cast<u8>(s[i])); };
  std::size_t i = 0;
  while (i < len && isDelim(i)) ++i;
  int32_t count = 0;
  std::string w;
  while (i < len) {
    if (quotes && s[i] == '"') {
      std::size_t close = s.find('"', i + 1);
      std::size_t end = close == std::string_view::npos ? len : close;
      w.assign(s.substr(i + 1, end - i - 1));
      i = end;
      if (count + 1 == n) {
        count = n;
        break;
      }
    }
    if (i < len) {
      if (isDelim(i)) {
        if (keepDelim) w += s[i];
        ++count;
        if (count != n) w.clear();
        while (i + 1 < len && isDelim(i + 1)) ++i;
      } else {
        // The run of word characters up to the next delimiter or quote.
        std::size_t j = i + 1;
        while (j < len && !isDelim(j) && !(quotes && s[j] == '"')) ++j;
        w.append(s.substr(i, j - i));
        i = j - 1;
      }
    }
    if (count == n) break;
    ++i;
    if (i >= len) ++count;
  }
  return count == n ? w : std::string();
}

void RemoveWordNr(std::string& s, int32_t n, const CharSet& delims, bool quotes) {
  const std::string in(Short(s));
  const std::size_t len = in.size();
  auto isDelim = [&](std::size_t i) { return delims.test(static_cast<u8>(in[i])); };
  std::string out;
  std::size_t i = 0;
  while (i < len && isDelim(i)) ++i;
  int32_t w = 1;
  // A delimiter run in front of word w: all but its last character are kept;
  // the last one goes with word w.
  auto copyRun = [&] {
    while (i + 1 < len && isDelim(i + 1)) out += in[i++];
    // Removing word 2 of "a,b,c" drops the comma before "b" and gives "a,c". Word 1 has no run
    // before it, so removing it leaves the next delimiter in front: ",b,c".
    if (w != n) out += in[i];
  };
  while (i < len) {
    if (isDelim(i)) {
      ++w;
      copyRun();
    } else if (quotes && in[i] == '"') {
      // A quoted part is copied with its quotes unless it is word n; what
      // follows it is the next word.
      std::size_t close = in.find('"', i + 1);
      // Without a closing quote the part extends to the last character, so that the copy below
      // stays inside the text.
      std::size_t end = close == std::string::npos ? len - 1 : close;
      if (w != n) out.append(in, i, end - i + 1);
      ++w;
      i = end;
      // The run behind a quoted part is handled here because w has already gone up; left to the
      // main loop, it would be counted as the start of yet another word.
      if (i + 1 < len && isDelim(i + 1)) {
        ++i;
        copyRun();
      }
    } else if (w != n) {
      out += in[i];
    }
    ++i;
  }
  s = std::move(out);
}

std::string FirstWord(std::string& s, const CharSet& delims, bool quotes) {
  // Takes the first word off s, so repeated calls walk through a text until s is empty. "load a b"
  // split at spaces returns "load" and leaves "a b". The word must be extracted before it is
  // removed.
  s = StripBoth(s, ' ');
  std::string word = ExtractWord(s, 1, delims, quotes, false);
  if (WordCount(s, delims, quotes) > 1)
    RemoveWordNr(s, 1, delims, quotes);
  else
    s.clear();
  s = StripBoth(s, ' ');
  return word;
}

std::string LastWord(std::string_view s, const CharSet& delims, bool quotes) {
  return ExtractWord(s, WordCount(s, delims, quotes), delims, quotes, false);
}

std::string GetCommaArgument(std::string_view s, int32_t n) {
  s = Short(s);
  if (n < 1) return {};
  // Unlike in ExtractWord, neighbouring commas enclose an empty field: in "a,,c" field 2 is empty
  // and field 3 is "c". A field past the last one is also empty.
  for (int32_t field = 1;; ++field) {
    std::size_t comma = s.find(',');
    if (field == n) return std::string(s.substr(0, comma));
    if (comma == std::string_view::npos) return {};
    s.remove_prefix(comma + 1);
  }
}

std::string FirstNameOnly(std::string_view s) {
  s = Short(s);
  // Without a space find returns npos, and substr then gives the whole text.
  return std::string(s.substr(0, s.find(' ')));
}

std::string LastNameOnly(std::string_view s) {
  s = Short(s);
  std::size_t sp = s.find(' ');
  // Everything behind the first space counts, so "a b c" gives "b c"; a single word gives an empty
  // result.
  return sp == std::string_view::npos ? std::string() : std::string(s.substr(sp + 1));
}

std::string InitialString(std::string_view s) {
  // Stops at 13 letters. A letter is taken where a word starts, at the front or behind a space:
  // "the night owl" gives "TNO".
  constexpr std::size_t kMaxInitials = 13;
  std::string text = StripBoth(s, ' ');
  std::string out;
  for (std::size_t i = 0; i < text.size() && out.size() < kMaxInitials; ++i)
    if (text[i] != ' ' && (i == 0 || text[i - 1] == ' ')) out += UpCaseChar(text[i]);
  return out;
}

std::string InQuotes(std::string_view s) {
  s = Short(s);
  std::size_t open = s.find('"');
  if (open == std::string_view::npos) return {};
  std::size_t close = s.find('"', open + 1);
  // Only the first quoted part is returned. Without a closing quote it is the rest of the text.
  return std::string(s.substr(open + 1, close == std::string_view::npos ? close : close - open - 1));
}

std::string GetValue(std::string_view key, std::string& s, bool remove) {
  s = std::string(Short(s));
  key = Short(key);
  // The key is found in any case and anywhere in s, not just at a word start. For key "/f:" in
  // "run /F:abc now" the value is "abc", ending at the next space.
  std::size_t at = Find(s, key, 0, true);
  if (at == std::string_view::npos) return {};
  std::size_t from = at + key.size();
  std::size_t end = s.find(' ', from);
  if (end == std::string::npos) end = s.size();
  std::string value = s.substr(from, end - from);
  // Removes key and value but not the spaces around them, so the example leaves two spaces between
  // "run" and "now".
  if (remove) s.erase(at, end - at);
  return value;
}

// ---- Replacement, filtering and insertion ----------------------------------

void Replace(std::string_view oldText, std::string_view newText, std::string& s, bool ignoreCase) {
  s = std::string(Short(s));
  oldText = Short(oldText);
  std::size_t at = Find(s, oldText, 0, ignoreCase);
  if (at == std::string::npos) return;
  // Only the first occurrence is replaced; ReplaceArray handles all of them.
  s.replace(at, oldText.size(), Short(newText));
  s = Fit(std::move(s));
}

void ReplaceArray(std::string& s, std::span<const std::string> oldList,
                  std::span<const std::string> newList, bool ignoreCase) {
  s = std::string(Short(s));
  // Old and new texts are paired by index, and surplus entries of the longer list are ignored.
  // Later pairs also see what earlier ones inserted: with a to b and then b to c, "a" ends as "c".
  std::size_t count = std::min(oldList.size(), newList.size());
  for (std::size_t k = 0; k < count; ++k) {
    std::string_view oldText = Short(oldList[k]), newText = Short(newList[k]);
    std::size_t from = 0;
    for (;;) {
      std::size_t at = Find(s, oldText, from, ignoreCase);
      if (at == std::string::npos) break;
      s.replace(at, oldText.size(), newText);
      s = Fit(std::move(s));
      // Continuing behind the inserted text lets a new text contain the old one, such as "a" to
      // "aa", without looping. If Fit has cut s shorter than this position, the next search finds
      // nothing.
      from = at + newText.size();
    }
  }
}

void FilterString(std::string& s, const CharSet& allowed) {
  std::string out;
  for (char c : Short(s))
    if (allowed.test(static_cast<u8>(c))) out += c;
  s = std::move(out);
}

void RemoveChars(std::string& s, const CharSet& remove) {
  std::string out;
  for (char c : Short(s))
    if (!remove.test(static_cast<u8>(c))) out += c;
  s = std::move(out);
}

void FullInsert(std::string_view src, std::string& s, int32_t index) {
  s = std::string(Short(s));
  std::size_t at = index < 1 ? 1 : static_cast<std::size_t>(index);
  // A text too short for the position is filled with spaces first: inserting "X" at 5 into "ab"
  // gives "ab  X".
  if (s.size() < at) s = MakeLen(s, index - 1, 1, 0, true);
  // MakeLen stops at 255 bytes, so a larger index can still lie past the end, where insert would
  // throw.
  s.insert(std::min(at - 1, s.size()), Short(src));
  s = Fit(std::move(s));
}

void DoWrap(std::string& s, std::string& rest, int32_t width) {
  rest.clear();
  s = std::string(Short(s));
  if (s.empty()) return;
  auto isBreak = [](char c) {
    switch (c) {
      case '\0': case '\n': case ' ': case '!': case ')': case '*': case ',': case '.': case '?':
      case ']': case '_':
        return true;
      default:
        return false;
    }
  };
  // The signed 64-bit comparison keeps a negative width negative; compared as unsigned it would
  // look like a huge width.
  if (isBreak(s.back()) && static_cast<int64_t>(s.size()) <= width) return;
  // Looks backwards for the last break within width and leaves the break character in s. Text that
  // fits is split too when it ends inside a word: "hello wor" with width 20 gives "hello " and
  // "wor". If no break is found from the second character on, s stays whole and rest stays empty.
  for (std::size_t pos = s.size(); pos >= 2; --pos) {
    if (isBreak(s[pos - 1]) && static_cast<int64_t>(pos) <= width) {
      rest = s.substr(pos);
      s.resize(pos);
      return;
    }
  }
}

// ---- File names and URLs ---------------------------------------------------

std::string ForceBack(std::string_view s) {
  std::string out(Short(s));
  // An empty path stays empty; adding a separator would turn it into the root directory.
  if (out.empty() || out.back() == '\\' || out.back() == '/' || out.back() == ':') return out;
  out += '/';
  return Fit(std::move(out));
}

std::string NoBackSlash(std::string_view s) {
  s = Short(s);
  // One character is kept, so that "/" alone remains the root.
  std::size_t n = s.size();
  while (n > 1 && (s[n - 1] == '\\' || s[n - 1] == '/')) --n;
  return std::string(s.substr(0, n));
}

std::string JustPath(std::string_view s) { return std::string(SplitPath(Short(s)).dir); }

std::string JustName(std::string_view s) {
  PathParts p = SplitPath(Short(s));
  return std::string(p.name) + std::string(p.ext);
}

std::string NoExtension(std::string_view s) {
  PathParts p = SplitPath(Short(s));
  return std::string(p.dir) + std::string(p.name);
}

std::string JustExtension(std::string_view s) {
  std::string_view ext = SplitPath(Short(s)).ext;
  // Drops the dot that SplitPath leaves in ext, after making sure there is one to drop.
  return std::string(ext.empty() ? ext : ext.substr(1));
}

std::string RdxName(std::string_view s) { return Fit(NoExtension(s) + ".rdx"); }

bool IsFtpUrl(std::string_view s) { return SupCase(s.substr(0, std::min<std::size_t>(6, s.size()))) == "FTP://"; }

// ---- Escapes ---------------------------------------------------------------

std::string SlashStr(std::string_view s) {
  std::string out;
  for (char c : Short(s)) {
    u8 b = static_cast<u8>(c);
    // The backslash introduces an escape, so a literal one has to be doubled; "]" and "}" are
    // doubled as well.
    if (c == '\\' || c == ']' || c == '}') {
      out += c;
      out += c;
    } else if (b < 0x20 || b > 0x7F) {
      out += '\\';
      // Two digits are always written, which is the length AsciiStr reads back. A line feed
      // becomes "\0A".
      out += Hex(b, 2);
    } else {
      out += c;
    }
  }
  return Fit(std::move(out));
}

std::string AsciiStr(std::string_view s) {
  s = Short(s);
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Must be tested before the hexadecimal form, which would otherwise take the second backslash
    // as a digit.
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '\\') {
      out += '\\';
      ++i;
    } else if (s[i] == '\\' && i + 2 < s.size()) {
      // "\41" gives 4 * 16 + 1 = 65, the letter "A". A backslash with fewer than two characters
      // behind it is copied as it is.
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// ---- Numbers ---------------------------------------------------------------

std::string FStr(int32_t n) { return Decimal(n); }

int32_t FVal(std::string_view s) {
  std::string text = StripBoth(s, ' ');
  std::string_view t = text;
  // from_chars does not accept a leading plus sign, so one is removed here.
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty() || t[0] == '+') return 0;
  int32_t value = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  // The whole text must be a number that fits 32 bits: "12a" and out-of-range values give 0, as
  // does a real zero.
  if (ec != std::errc() || end != t.data() + t.size()) return 0;
  return value;
}

double StrToReal(std::string_view s) {
  std::string t(Short(s));
  if (t.empty()) return 0.0;
  // These three steps bring short forms to the full one: ".5" becomes "0.5", "-.5" becomes "-0.5"
  // and "5." becomes "5". A lone "." turns into "0." first, so removing the final dot can't leave
  // t empty for the t[0] below.
  if (t[0] == '.') t.insert(0, 1, '0');
  if (t.size() >= 2 && t[0] == '-' && t[1] == '.') t.insert(1, 1, '0');
  if (t.back() == '.') t.pop_back();
  // Sign, digits, an optional fraction with digits, an optional exponent.
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t start = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i > start;
  };
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  // The plus sign is skipped when converting, because from_chars rejects it; a minus sign is
  // passed on.
  std::size_t numberStart = t[0] == '+' ? 1 : 0;
  if (!digits()) return 0.0;
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digits()) return 0.0;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return 0.0;
  }
  // Checking the form first also keeps out words such as "inf" and "nan", which from_chars would
  // take as numbers. Spaces are not stripped, so " 5" gives 0.
  if (i != t.size()) return 0.0;
  double value = 0.0;
  auto [end, ec] = std::from_chars(t.data() + numberStart, t.data() + t.size(), value);
  if (ec != std::errc() || end != t.data() + t.size()) return 0.0;
  return value;
}

std::string Real2Str(double r, int32_t width, int32_t decimals) {
  int w = static_cast<int>(std::min<std::size_t>(Clamp0(width), kMaxShortString));
  int d = static_cast<int>(std::min<std::size_t>(Clamp0(decimals), 64));
  // The first call only measures; the buffer then gets one more byte for the terminator that
  // snprintf writes, and the resize takes it off again.
  int need = std::snprintf(nullptr, 0, "%*.*f", w, d, r);
  if (need <= 0) return {};
  std::string out(static_cast<std::size_t>(need) + 1, '\0');
  std::snprintf(out.data(), out.size(), "%*.*f", w, d, r);
  out.resize(static_cast<std::size_t>(need));
  return Fit(std::move(out));
}

// Negative numbers appear in two's complement, so -1 gives "FFFFFFFF". The two functions below
// keep only the low 16 and 8 bits.
std::string HexLong(int32_t n) { return Hex(static_cast<uint32_t>(n), 8); }
std::string HexStr(int32_t n) { return Hex(static_cast<uint32_t>(n) & 0xFFFF, 4); }
std::string ToHex(int32_t n) { return Hex(static_cast<uint32_t>(n) & 0xFF, 2); }

std::string LeadingZero(int32_t n, int32_t len) {
  std::string digits = Decimal(n), out;
  if (digits.size() < Clamp0(len)) AppendFill(out, Clamp0(len) - digits.size(), '0');
  return Fit(out + digits);
}

char ThousandsSeparator() { return *gThousandsSeparator; }
void SetThousandsSeparator(char sep) { *gThousandsSeparator = sep; }

std::string CommaStr(int32_t n) { return CommaStr(n, *gThousandsSeparator); }

std::string CommaStr(int32_t n, char sep) {
  std::string t = Decimal(n);
  // p is a 1-based position; the separator goes after it.
  for (std::size_t p = t.size(); p > 3;) {
    p -= 3;
    // Keeps the separator from following a minus sign: "-123456" becomes "-123.456". Working from
    // the right leaves the earlier positions valid: 1234567 is split after position 4, then after
    // 1, giving "1.234.567".
    if (t[p - 1] != '-') t.insert(p, 1, sep);
  }
  return t;
}

// The minutes are not padded here but are in Word2Time: 125 gives "2:05" here and "02:05" there.
std::string FormatMinSec(int32_t n) { return Decimal(n / 60) + ":" + TwoDigit(n % 60); }
std::string Word2Time(int32_t n) { return TwoDigit(n / 60) + ":" + TwoDigit(n % 60); }
int32_t FixBaud(int32_t n) { return n == 11520 ? 115200 : n; }

std::string Byte2Flags(int32_t n) {
  std::string out(8, '-');
  // Bit 0 is the first character, so 5 gives "X-X-----". Str2Flags reads the same order.
  for (int k = 0; k < 8; ++k)
    if (n & (1 << k)) out[k] = 'X';
  return out;
}

std::string Byte2FlagsOff(int32_t on, int32_t off) {
  std::string out(8, '-');
  for (int k = 0; k < 8; ++k) {
    // A bit set in both masks shows as "X", because on is tested first.
    if (on & (1 << k))
      out[k] = 'X';
    else if (off & (1 << k))
      out[k] = 'O';
  }
  return out;
}

int32_t Str2Flags(std::string_view s) {
  int32_t flags = 0;
  // A short text leaves the remaining bits clear, and any character other than "X" or "x" counts
  // as clear.
  for (std::size_t k = 0; k < 8 && k < s.size(); ++k)
    if (UpCaseChar(s[k]) == 'X') flags |= 1 << k;
  return flags;
}

std::string FixTime(std::string_view s) {
  s = Short(s);
  std::string_view hours, minutes;
  std::size_t colon = s.find(':');
  if (colon != std::string_view::npos) {
    hours = s.substr(0, colon);
    minutes = s.substr(colon + 1, 2);
  } else {
    hours = s.substr(0, 1);
    // Without a colon the hour is one character and the minutes start at the third: "9.30" gives
    // "09:30". The minimum keeps substr from throwing on shorter text.
    minutes = s.substr(std::min<std::size_t>(2, s.size()), 2);
  }
  // Both parts are padded or cut at the front to two characters, so "9:5" gives "09:05" and an
  // empty text gives "00:00".
  return MakeLen(hours, 2, 0, 1, false) + ":" + MakeLen(minutes, 2, 0, 1, false);
}

// ---- Characters ------------------------------------------------------------

char FirstChar(std::string_view s) { return s.empty() ? '\0' : s.front(); }
char LastChar(std::string_view s) { return s.empty() ? '\0' : Short(s).back(); }

std::size_t LastPos(std::string_view s, char ch) {
  std::size_t at = Short(s).rfind(ch);
  return at == std::string_view::npos ? 0 : at + 1;
}

// ---- Network addresses -----------------------------------------------------

std::string AddrToString(int32_t zone, int32_t net, int32_t node, int32_t point) {
  std::string out = Decimal(zone) + ":" + Decimal(net) + "/" + Decimal(node);
  // Point 0 means the node itself and is left out: "1:2/3" as against "1:2/3.4".
  if (point != 0) out += "." + Decimal(point);
  return out;
}

std::string AddrText(const NetAddress& addr) {
  return AddrToString(addr.zone, addr.net, addr.node, addr.point);
}

void StringToAddr(std::string& s, uint16_t& zone, uint16_t& net, uint16_t& node, uint16_t& point) {
  if (!s.empty()) {
    // Digits too many for a 32-bit number make the number 0.
    auto store = [](std::string_view digits, uint16_t& target) {
      // A separator with no digits before it leaves that number as it was, so ".7" changes the
      // point only.
      if (digits.empty()) return;
      int32_t value = 0;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      // Only the low 16 bits are kept: 70000 is stored as 4464.
      target = ec == std::errc() ? static_cast<uint16_t>(value) : 0;
    };
    std::string digits;
    char last = '\0';
    for (char c : Short(s)) {
      if (c >= '0' && c <= '9') {
        digits += c;
      } else if (c == ':' || c == '/' || c == '.') {
        // The separator tells what the number before it was: zone before ":", net before "/", node
        // before ".". Characters that are neither digits nor separators are skipped without ending
        // the number.
        store(digits, c == ':' ? zone : c == '/' ? net : node);
        // Once a separator is seen, an old point no longer applies; one given in the text is
        // stored after the loop.
        point = 0;
        digits.clear();
        last = c;
      }
    }
    // A bare node number names the node itself, not one of its points.
    if (last == '\0' && !digits.empty()) point = 0;
    // The last number is named by the separator before it. "5/6" sets net 5 and node 6 and keeps
    // the zone; "1:2" sets zone 1 and net 2 and keeps the node.
    store(digits, last == ':' ? net : last == '.' ? point : node);
  }
  s = AddrToString(zone, net, node, point);
}

void StringToAddr(std::string& s, NetAddress& addr) {
  StringToAddr(s, addr.zone, addr.net, addr.node, addr.point);
}

// ---- Fixed byte fields -----------------------------------------------------

void ToFixedField(std::string_view s, std::span<uint8_t> field) {
  // A field of no bytes has no room for the terminator, and size() - 1 below would wrap around.
  if (field.empty()) return;
  // One byte is reserved for the terminator, so "hello" in a field of 4 bytes is stored as "hel"
  // and a zero.
  std::size_t n = std::min(s.size(), field.size() - 1);
  std::copy_n(reinterpret_cast<const uint8_t*>(s.data()), n, field.begin());
  field[n] = 0;
}

std::string FromFixedField(std::span<const uint8_t> field) {
  // A field without a zero byte is taken as text over its full length, so the read stays within
  // the field.
  auto end = std::find(field.begin(), field.end(), uint8_t{0});
  return Fit(std::string(field.begin(), end));
}

// ---- Code page 437 and Unicode ---------------------------------------------

namespace {

// Characters 128 to 255 of code page 437.
constexpr uint16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8,
    0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2,
    0x00FB, 0x00F9, 0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1,
    0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD,
    0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562,
    0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534,
    0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560,
    0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393,
    0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6,
    0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248, 0x00B0,
    0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

}  // namespace

uint32_t Cp437ToUnicode(unsigned char c) { return c < 0x80 ? c : kCp437High[c - 0x80]; }

std::string Cp437ToUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const uint32_t cp = Cp437ToUnicode(static_cast<unsigned char>(ch));
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

}  // namespace kiv
