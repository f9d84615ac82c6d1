// The machine's own built-ins: string insertion and deletion, bits, text
// attributes and colour codes, environment, version, window title, record
// sizes, the run's parameters and the script's return value.
#include "engine/builtins_core.h"
#include "support/requestscope.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "engine/gate.h"
#include "platform/log.h"
#include "support/strings.h"

namespace kiv {

namespace {

constexpr char kColourKey = 11;  // character 11 starts "[" + two hex digits or "!" codes
constexpr char kBackquote = '`';
constexpr size_t kBangCodeLimit = 15;  // characters one "!" code removes at most

// Stays null until SetSystemPathSource installs a function, so it is tested before the call.
SystemPathSource gSystemPathSource = nullptr;

// The function-local static is constructed on first use, so a source can be installed even while
// other files' statics are still being initialised.
SessionUserSource& UserSource() {
  static SessionUserSource source;
  return source;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  char u = UpCaseChar(c);
  if (u >= 'A' && u <= 'F') return u - 'A' + 10;
  return -1;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The ":" is not in the set, which is what lets it end a code in RemoveRaColors.
bool IsBackquoteCodeChar(char c) {
  char u = UpCaseChar(c);
  return IsDigit(u) || std::string_view("$+,-ABCDEFGHLSXY").find(u) != std::string_view::npos;
}

std::string Cut255(std::string s) {
  if (s.size() > kMaxShortString) s.resize(kMaxShortString);
  return s;
}

}  // namespace

void SetSystemPathSource(SystemPathSource source) { gSystemPathSource = source; }

void SetSessionUserSource(SessionUserSource source) { UserSource() = std::move(source); }

// The span is a view and copies nothing: the bytes belong to the source and must outlive the
// caller's use of them.
std::span<const uint8_t> SessionUserImage() {
  return UserSource() ? UserSource()() : std::span<const uint8_t>();
}

std::string InsertText(std::string_view src, std::string_view s, int32_t pos) {
  size_t at = pos < 1 ? 0 : static_cast<size_t>(pos) - 1;
  std::string out(s);
  // std::string::insert throws when the offset is past the end, hence the clamp. "X" into "abc"
  // gives "aXbc" at position 2 and "abcX" at position 9.
  out.insert(std::min(at, out.size()), src);
  return out;
}

std::string DeleteText(std::string_view s, int32_t pos, int32_t count) {
  std::string out(s);
  // The range test also keeps erase from throwing on a bad offset; a count that is too large is
  // clipped by erase itself. "abcdef" with position 2 and count 3 becomes "aef".
  if (pos < 1 || static_cast<size_t>(pos) > out.size() || count < 1) return out;
  out.erase(static_cast<size_t>(pos) - 1, static_cast<size_t>(count));
  return out;
}

// The three passes run in turn over the same string, and each search starts again from the front,
// so a code formed by joining the text around a removed one is caught too. Every round erases at
// least the marker character, which is why the loops end.
std::string RemoveRaColors(std::string_view text) {
  std::string s = Cut255(std::string(text));
  // (1) backquote codes: the backquote, its code characters, one ":".
  for (size_t p; (p = s.find(kBackquote)) != std::string::npos;) {
    size_t e = p + 1;
    while (e < s.size() && IsBackquoteCodeChar(s[e])) ++e;
    // "`A12:Hi" becomes "Hi". Without the ":" the run goes on through following letters that
    // belong to the code set.
    if (e < s.size() && s[e] == ':') ++e;
    s.erase(p, e - p);
  }
  // (2) character 11 codes: "[" and two hex digits, or "!" up to a "|".
  for (size_t p; (p = s.find(kColourKey)) != std::string::npos;) {
    if (p + 1 < s.size() && s[p + 1] == '!') {
      size_t end = std::min(s.size(), p + kBangCodeLimit);
      size_t bar = s.find('|', p + 2);
      // The bar counts when it lies within the 15 characters that start at the key. With the key
      // at 0 and the bar at 5, six characters go.
      if (bar != std::string::npos && bar < p + kBangCodeLimit) end = bar + 1;
      s.erase(p, end - p);
    } else {
      // Takes the key and up to three characters after it; erase stops at the end of the string,
      // so a code cut short there goes completely.
      s.erase(p, 4);
    }
  }
  // (3) "#" and the decimal digits after it.
  for (size_t p; !s.empty() && (p = s.find('#')) != std::string::npos;) {
    size_t e = p + 1;
    while (e < s.size() && IsDigit(s[e])) ++e;
    s.erase(p, e - p);
  }
  return s;
}

int32_t LastColor(std::string_view text) {
  std::string s = Cut255(std::string(text));
  // Attributes hold the foreground in the low four bits and the background above them.
  uint32_t attr = 3;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == kColourKey && i + 3 < s.size() && s[i + 1] == '[') {
      int hi = HexDigit(s[i + 2]), lo = HexDigit(s[i + 3]);
      if (hi >= 0 && lo >= 0) {
        // "[1E" after the key gives 1 * 16 + 14 = 30. Together with the loop's own step, the skip
        // of 3 lands just after the second digit.
        attr = static_cast<uint32_t>(hi * 16 + lo);
        i += 3;
      }
      // A code with bad hex digits leaves the attribute alone, and the scan goes on with the
      // character after the key.
      continue;
    }
    if (s[i] != kBackquote || i + 1 >= s.size()) continue;
    char kind = UpCaseChar(s[i + 1]);
    if (kind != 'A' && kind != 'F' && kind != 'B') continue;
    uint32_t n = 0;
    size_t j = i + 2;
    for (; j < s.size() && s[j] != ':'; ++j)
      if (IsDigit(s[j])) n = (n * 10 + static_cast<uint32_t>(s[j] - '0')) & 0xffff;
    // "A" replaces the whole attribute, "F" keeps the background bits 4 to 6, and "B" keeps the
    // foreground. From 3, "`F14:" gives 14, and "`B1:" after it gives 16 + 14 = 30.
    if (kind == 'A')
      attr = n & 0xff;
    else if (kind == 'F')
      attr = (attr & 0x70) | (n & 0x8f);
    else
      attr = (n * 16 + (attr & 0x0f)) & 0xff;
    i = j;  // on the ":" or past the end
  }
  return attr == 0 ? 3 : static_cast<int32_t>(attr);
}

bool CoreBuiltins(BuiltinCall& call) {
  switch (call.Number()) {
    case BuiltinNumber("insert"):
      call.SetStr(1, InsertText(call.Str(0), call.Str(1), call.Int(2)));
      return true;
    case BuiltinNumber("delete"):
      call.SetStr(0, DeleteText(call.Str(0), call.Int(1), call.Int(2)));
      return true;
    case BuiltinNumber("putinkeybuffer"):
    case BuiltinNumber("rangeedit"):
    case BuiltinNumber("stringedit"):
      // No keyboard in a web request: the variable keeps its text.
      return true;
    case BuiltinNumber("getbbsversion"):
      call.ReturnStr(std::string(kProgramName) + " v" + std::string(kProgramVersion));
      return true;
    case BuiltinNumber("getenvironment"): {
      std::string name = Cut255(call.Str(0));
      const char* v =
          name.empty() || name.find('=') != std::string::npos ? nullptr : RequestVariable(name);
      call.ReturnStr(Cut255(v ? v : ""));
      return true;
    }
    case BuiltinNumber("getsystemenvironment"): 
      call.ReturnStr(gSystemPathSource ? gSystemPathSource() : std::string());
      return true;
    case BuiltinNumber("setbit"):
    case BuiltinNumber("clearbit"): {
      uint8_t v = call.Byte(0), bit = call.Byte(1);
      if (bit < 8) {
        auto mask = static_cast<uint8_t>(1u << bit);
        v = call.Number() == BuiltinNumber("setbit") ? (v | mask) : (v & ~mask);
      }
      call.SetInt(0, v);
      return true;
    }
    case BuiltinNumber("readbit"): {
      uint8_t bit = call.Byte(1);
      call.ReturnBool(bit < 8 && ((call.Byte(0) >> bit) & 1));
      return true;
    }
    case BuiltinNumber("givetimeslice"): {
      timespec ts{0, 1000000};
      nanosleep(&ts, nullptr);
      return true;
    }
    case BuiltinNumber("setwindowtitle"): SetWindowTitle(call.Str(0)); return true;
    case BuiltinNumber("makeattr"):
      call.ReturnInt(((call.Byte(1) << 4) | call.Byte(0)) & 0xff);
      return true;
    case BuiltinNumber("getforeattr"): call.ReturnInt(call.Byte(0) % 16); return true;
    case BuiltinNumber("getbackattr"): call.ReturnInt(call.Byte(0) / 16); return true;
    case BuiltinNumber("getcolors"):
      call.SetInt(1, call.Byte(0) / 16);
      call.SetInt(2, call.Byte(0) % 16);
      return true;
    case BuiltinNumber("removeracolors"): call.SetStr(0, RemoveRaColors(call.Str(0))); return true;
    case BuiltinNumber("nocolorlength"):
      call.ReturnInt(static_cast<int32_t>(RemoveRaColors(call.Str(0)).size()));
      return true;
    case BuiltinNumber("getlastcolor"): call.ReturnInt(LastColor(call.Str(0))); return true;
    case BuiltinNumber("getscreenlength"): {
      int32_t lines = 0;
      std::span<const uint8_t> user = SessionUserImage();
      if (user.size() >= kUserScreenLength + 2)
        lines = static_cast<int16_t>(user[kUserScreenLength] | (user[kUserScreenLength + 1] << 8));
      call.ReturnInt(lines);
      return true;
    }
    case BuiltinNumber("getrecsize"): call.ReturnInt(std::max(call.RecordSize(0), 0)); return true;
    case BuiltinNumber("getparameter"):
      call.ReturnStr(
          ExtractWord(call.State().parameters, call.Int(0), ToCharSet(" \t;"), true, false));
      return true;
    case BuiltinNumber("setreturnvalue"):
      call.Session().returnValue = Cut255(call.Str(0));
      return true;
    default: return false;
  }
}

}  // namespace kiv
