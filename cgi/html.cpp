#include "cgi/html.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "cgi/request.h"
#include "support/strings.h"

namespace kiv {

namespace {

std::string_view HostText(std::string_view text) { return text.substr(0, kWebStringMax); }

std::string Cut(std::string text) {
  if (text.size() > kWebStringMax) text.resize(kWebStringMax);
  return text;
}

// Row index + 1 for every character code, 0 when it has no entity.
constexpr std::array<unsigned char, 256> MakeEntityIndex() {
  std::array<unsigned char, 256> index{};
  // Rows are stored one higher so that 0 can mean "no entity": "<" sits in row 0 and is stored as
  // 1, which EntityOf turns back into row 0.
  for (size_t i = 0; i < kEntityTable.size(); ++i)
    index[kEntityTable[i].code] = static_cast<unsigned char>(i + 1);
  return index;
}
constexpr std::array<unsigned char, 256> kEntityIndex = MakeEntityIndex();

// Walks text with the tag rule of the escaping conversions and hands each
// character to emit with whether it lies outside a tag.
template <typename Emit>
void WalkTags(std::string_view text, bool keepTags, Emit emit) {
  size_t lastGt = text.rfind('>');
  bool escaping = true;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // With keepTags, a "<" opens a tag only if some ">" follows it. In "<b>1 < 2" the last ">" is
    // at 2, so the "<" at 0 is copied and the one at 5 is escaped.
    if (c == '<') escaping = !keepTags || lastGt == std::string_view::npos || lastGt < i;
    emit(c, escaping);
    // Reset only after emit, so the ">" that closes a tag is still passed on as part of it.
    if (c == '>') escaping = true;
  }
}

bool IsWordDelimiter(char c) {
  switch (c) {
    case ' ': case '^': case '&': case '*': case '(': case ')': case '{': case '}':
    case '<': case '>': case '[': case ']': case '|': case ';': case '"': case '\'':
      return true;
    default:
      return false;
  }
}

bool IsWordChar(char c) {
  char u = UpCaseChar(c);
  return u == '-' || u == '.' || u == '_' || (u >= 'A' && u <= 'Z');
}

}  // namespace

uint16_t Cp437CodePoint(unsigned char c) { return static_cast<uint16_t>(Cp437ToUnicode(c)); }

std::string EntityOf(char c) {
  // The cast keeps codes from 0x80 up from becoming negative indexes where char is signed.
  unsigned char row = kEntityIndex[static_cast<unsigned char>(c)];
  if (row == 0) return std::string(1, c);
  return std::string(kEntityTable[row - 1].entity);
}

std::string HtmlEscape(std::string_view text, bool keepTags, bool keepAmpersands) {
  std::string decoded = PercentDecode(HostText(text));
  std::string out;
  WalkTags(decoded, keepTags, [&](char c, bool escaping) {
    if (escaping && !(c == '&' && keepAmpersands))
      out += EntityOf(c);
    else
      out += c;
  });
  return Cut(std::move(out));
}

std::string SpacesToNbsp(std::string_view text) {
  std::string decoded = PercentDecode(HostText(text));
  std::string out;
  WalkTags(decoded, true, [&](char c, bool outside) {
    if (outside && c == ' ')
      out += "&nbsp;";
    else
      out += c;
  });
  return Cut(std::move(out));
}

std::string ExtractEmailWord(std::string_view text, size_t& p) {
  if (p > text.size()) p = text.size();
  // Digits stop the scan back: "a1@x.org" yields "@x.org", not an address.
  while (p >= 1 && text[p - 1] != ':' && IsWordChar(text[p - 1])) --p;
  size_t end = p;
  while (end < text.size() && !IsWordDelimiter(text[end])) ++end;
  return std::string(text.substr(p, end - p));
}

bool IsEmailAddress(std::string_view word) {
  size_t at = word.find('@');
  if (at == std::string_view::npos) return false;
  // The "@" stays in this part, so a lone "@" means that nothing precedes it.
  std::string_view local = word.substr(0, at + 1);
  // What follows the character after the "@".
  std::string_view rest = at + 2 <= word.size() ? word.substr(at + 2) : std::string_view();
  if (rest.empty() || local.empty() || local == "@") return false;
  if (rest.find('@') != std::string_view::npos) return false;
  if (local.find(' ') != std::string_view::npos || rest.find(' ') != std::string_view::npos)
    return false;
  return rest.find('.') != std::string_view::npos;
}

namespace {

// Where a link was put into a text: its first byte and its length.
struct LinkSpan {
  size_t at = 0, size = 0;
};

// Links the first e-mail address and the first URL of s; gives the spans of
// the links made, in text order.
std::vector<LinkSpan> LinkifyInPlace(std::string& s) {
  std::vector<LinkSpan> links;
  size_t p = s.find('@');
  if (p != std::string::npos) {
    std::string word = ExtractEmailWord(s, p);
    s.erase(p, word.size());
    if (IsEmailAddress(word)) {
      word = "<A HREF=\"mailto:" + word + "\">" + word + "</A>";
      links.push_back({p, word.size()});
    }
    s.insert(p, word);
  }
  p = s.find("://");
  if (p != std::string::npos) {
    std::string word = ExtractEmailWord(s, p);
    const size_t taken = word.size();
    s.erase(p, taken);
    word = "<A HREF=\"" + word + "\">" + word + "</A>";
    s.insert(p, word);
    LinkSpan url{p, word.size()};
    for (LinkSpan& link : links) {
      if (link.at >= p + taken) {
        link.at += word.size() - taken;  // after the URL: moved along
      } else if (link.at + link.size > p) {
        // A URL inside the address's link: the two count as one.
        const size_t end = std::max(link.at + link.size + word.size() - taken, p + word.size());
        url.at = std::min(link.at, p);
        url.size = end - url.at;
        link.size = 0;
      }
    }
    links.push_back(url);
  }
  return links;
}

}  // namespace

std::string LinkifyText(std::string_view text) {
  std::string s(HostText(text));
  LinkifyInPlace(s);
  return Cut(std::move(s));
}

std::string MessageLineHtml(std::string_view text) {
  const std::string decoded = PercentDecode(HostText(text));
  std::string s;
  s.reserve(decoded.size() * 2);
  for (char c : decoded) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '&') {
      s += c;  // entities written in the text stay entities
    } else if (kEntityIndex[u] != 0) {
      s += EntityOf(c);
    } else if (u >= 0x80) {
      s += "&#" + std::to_string(Cp437ToUnicode(u)) + ";";
    } else if (c == ' ') {
      s += "&nbsp;";
    } else {
      s += c;
    }
  }
  const std::vector<LinkSpan> links = LinkifyInPlace(s);
  if (s.size() <= kWebStringMax) return s;
  // Cut without leaving half a link or half an entity in the page.
  size_t cut = kWebStringMax;
  for (const LinkSpan& link : links)
    if (link.size > 0 && link.at < cut && link.at + link.size > cut) cut = link.at;
  const size_t amp = cut > 0 ? s.rfind('&', cut - 1) : std::string::npos;
  const size_t end = amp == std::string::npos ? amp : s.find(';', amp);
  if (end != std::string::npos && end >= cut && end - amp <= 10) cut = amp;
  s.resize(cut);
  return s;
}

namespace {

bool PlainHtmlChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x20 && u < 0x80 && c != '<' && c != '>' && c != '&' && c != '"' && c != '\'';
}

}  // namespace

bool IsPlainHtmlText(std::string_view text) {
  return text.size() <= kWebStringMax && std::all_of(text.begin(), text.end(), PlainHtmlChar);
}

std::string BoardTextHtml(std::string_view text) {
  text = text.substr(0, kWebStringMax);
  // Most board texts (names, places) need no entity: they are the page text.
  const auto first = std::find_if_not(text.begin(), text.end(), PlainHtmlChar);
  if (first == text.end()) return std::string(text);
  std::string s(text.begin(), first);
  s.reserve(kWebStringMax);
  for (char c : text.substr(static_cast<size_t>(first - text.begin()))) {
    const auto u = static_cast<unsigned char>(c);
    char code[12];
    std::string_view piece;
    switch (c) {
      case '<': piece = "&lt;"; break;
      case '>': piece = "&gt;"; break;
      case '&': piece = "&amp;"; break;
      case '"': piece = "&quot;"; break;
      case '\'': piece = "&#39;"; break;
      default:
        if (u >= 0x80) {
          const int n = std::snprintf(code, sizeof code, "&#%u;", Cp437ToUnicode(u));
          piece = std::string_view(code, static_cast<size_t>(n));
        } else {
          piece = std::string_view(u < 0x20 ? " " : &c, 1);
        }
    }
    // A page must never hold half an entity.
    if (s.size() + piece.size() > kWebStringMax) break;
    s += piece;
  }
  return s;
}

std::string EntitiesToText(std::string_view text) {
  std::string s(HostText(text));
  for (const EntityRow& row : kEntityTable) {
    // Replaces at most 50 entities per row. Row order shows in the result: "&amp;lt;" ends as
    // "&lt;" because that row has passed, but "&amp;quot;" ends as a plain quote.
    for (int n = 0; n < 50 && s.find('&') != std::string::npos; ++n) {
      size_t at = s.find(row.entity);
      if (at == std::string::npos) break;
      s.replace(at, row.entity.size(), 1, static_cast<char>(row.code));
    }
  }
  return s;
}

std::string UrlEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : HostText(text)) {
    bool keep = c == '&' || c == '.' || c == '/' || c == '?' || c == '\\' || c == '_' ||
                (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (keep) {
      out += c;
    } else {
      // Unsigned, so that the shift gives an index from 0 to 15: 0xE9 becomes "%E9".
      unsigned char u = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return Cut(std::move(out));
}

std::string EscapeLessThan(std::string_view text) {
  std::string out;
  // A lower bound only, since each "<" grows the result by three characters.
  out.reserve(text.size());
  for (char c : text) {
    if (c == '<')
      out += "&lt;";
    else
      out += c;
  }
  return out;
}

}  // namespace kiv
