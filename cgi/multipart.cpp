#include "cgi/multipart.h"

namespace kiv {

namespace {

constexpr size_t kMaxBoundary = 70;

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameWord(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Walks the parameters of a header value ("type; a=1; b="x y""), handing
// each name and its value, unquoted, to param. The text before the first
// ";" comes first with an empty value.
template <typename Param>
void HeaderParams(std::string_view value, Param param) {
  size_t i = 0;
  bool first = true;
  while (i <= value.size()) {
    size_t start = i;
    while (i < value.size() && value[i] != ';' && value[i] != '=') ++i;
    std::string_view name = Trim(value.substr(start, i - start));
    std::string text;
    if (i < value.size() && value[i] == '=') {
      ++i;
      while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
      if (i < value.size() && value[i] == '"') {
        for (++i; i < value.size() && value[i] != '"'; ++i) {
          if (value[i] == '\\' && i + 1 < value.size()) ++i;
          text += value[i];
        }
        while (i < value.size() && value[i] != ';') ++i;
      } else {
        start = i;
        while (i < value.size() && value[i] != ';') ++i;
        text = std::string(Trim(value.substr(start, i - start)));
      }
    }
    if (first || !name.empty()) param(name, text, first);
    first = false;
    ++i;  // the ";"
  }
}

// The position of the next delimiter line at or after from (the "--" that
// starts it), npos when there is none. A delimiter starts the body or a
// line and is followed by "--", blanks or the line end.
size_t FindDelimiter(std::string_view body, std::string_view delimiter, size_t from) {
  if (from == 0 && body.substr(0, delimiter.size()) == delimiter) {
    std::string_view after = body.substr(delimiter.size());
    if (after.empty() || after[0] == '-' || after[0] == '\r' || after[0] == '\n' ||
        after[0] == ' ' || after[0] == '\t')
      return 0;
  }
  for (size_t at = from; (at = body.find(delimiter, at)) != std::string_view::npos; ++at) {
    if (at == 0 || body[at - 1] != '\n') continue;
    std::string_view after = body.substr(at + delimiter.size());
    if (after.empty() || after.substr(0, 2) == "--" || after[0] == '\r' || after[0] == '\n' ||
        after[0] == ' ' || after[0] == '\t')
      return at;
  }
  return std::string_view::npos;
}

}  // namespace

std::string MultipartBoundary(std::string_view contentType) {
  bool multipart = false;
  std::string boundary;
  HeaderParams(contentType, [&](std::string_view name, const std::string& value, bool first) {
    if (first)
      multipart = SameWord(name, "multipart/form-data");
    else if (SameWord(name, "boundary"))
      boundary = value;
  });
  if (!multipart || boundary.empty() || boundary.size() > kMaxBoundary) return "";
  if (boundary.find_first_of("\r\n") != std::string::npos) return "";
  return boundary;
}

void SplitMultipart(std::string_view body, std::string_view boundary, size_t maxParts,
                    const std::function<void(const MultipartPart&)>& part) {
  if (boundary.empty()) return;
  const std::string delimiter = "--" + std::string(boundary);
  size_t at = FindDelimiter(body, delimiter, 0);
  size_t parts = 0;
  while (at != std::string_view::npos && parts < maxParts) {
    size_t p = at + delimiter.size();
    if (body.substr(p, 2) == "--") return;  // the closing delimiter
    p = body.find('\n', p);
    if (p == std::string_view::npos) return;
    ++p;
    // The part's header lines, up to an empty line.
    MultipartPart current;
    bool named = false;
    while (p < body.size()) {
      size_t end = body.find('\n', p);
      if (end == std::string_view::npos) end = body.size();
      std::string_view line = Trim(body.substr(p, end - p));
      p = end + 1;
      if (line.empty()) break;
      const size_t colon = line.find(':');
      if (colon == std::string_view::npos ||
          !SameWord(Trim(line.substr(0, colon)), "content-disposition"))
        continue;
      HeaderParams(line.substr(colon + 1),
                   [&](std::string_view name, const std::string& value, bool) {
                     if (SameWord(name, "name")) {
                       current.name = value;
                       named = true;
                     } else if ((SameWord(name, "filename") || SameWord(name, "filename*")) &&
                                !value.empty()) {
                       current.isFile = true;
                     }
                   });
    }
    if (p > body.size()) p = body.size();
    const size_t next = FindDelimiter(body, delimiter, p);
    // The line end before the delimiter belongs to it, not to the content.
    size_t end = next == std::string_view::npos ? body.size() : next - 1;
    if (end < p) end = p;
    if (next != std::string_view::npos && end > p && body[end - 1] == '\r') --end;
    current.content = body.substr(p, end - p);
    if (named && !current.name.empty()) {
      part(current);
      ++parts;
    }
    at = next;
  }
}

}  // namespace kiv
