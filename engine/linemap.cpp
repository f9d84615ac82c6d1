/*
 * Keeps a compact table from instructions to source positions, searches it, and turns it into text
 * and back. Add keeps the runs in rising order of their first instruction, and Find relies on that
 * order for its binary search, so ParseLineMap refuses text that would break it. The file number
 * in a run is an index into the list of names.
 */
#include "engine/linemap.h"

#include <algorithm>
#include <charconv>

namespace kiv {

void LineMap::Add(int32_t instruction, int32_t file, int32_t line) {
  if (!runs.empty() && runs.back().file == file && runs.back().line == line) return;
  // A start at or before the last run's start rewrites that run in place, which keeps the starts
  // strictly rising: after {5, 0, 7}, Add(5, 0, 9) leaves {5, 0, 9}.
  if (!runs.empty() && runs.back().first >= instruction) {
    runs.back() = Run{runs.back().first, file, line};
    return;
  }
  runs.push_back(Run{instruction, file, line});
}

bool LineMap::Find(int32_t instruction, std::string& file, int32_t& line) const {
  // Finds the first run that starts after the instruction and steps back one: with runs at 0, 5
  // and 12, instruction 7 stops at 12 and uses 5. The last run is open-ended.
  auto after = std::upper_bound(runs.begin(), runs.end(), instruction,
                                [](int32_t i, const Run& r) { return i < r.first; });
  if (after == runs.begin()) return false;
  const Run& r = *(after - 1);
  if (r.file < 0 || static_cast<size_t>(r.file) >= files.size()) return false;
  file = files[static_cast<size_t>(r.file)];
  line = r.line;
  return true;
}

std::string FormatLineMap(const LineMap& map) {
  std::string out(kLineMapHeading);
  out += '\n';
  for (const std::string& f : map.files) out += "file " + f + "\n";
  for (const LineMap::Run& r : map.runs)
    out += std::to_string(r.first) + " " + std::to_string(r.file) + " " + std::to_string(r.line) + "\n";
  return out;
}

namespace {

bool ReadNumber(std::string_view& rest, int32_t& value) {
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  // A number too large for 32 bits is reported through ec, and a minus sign is caught by the range
  // test. The text is advanced only on success.
  if (ec != std::errc() || end == rest.data() || value < 0) return false;
  rest.remove_prefix(static_cast<size_t>(end - rest.data()));
  return true;
}

}  // namespace

bool ParseLineMap(std::string_view text, LineMap& map) {
  // The map is filled while reading, so after a false return it may hold part of the text.
  map = LineMap{};
  bool first = true;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (first) {
      if (line != kLineMapHeading) return false;
      first = false;
      continue;
    }
    if (line.empty()) continue;
    if (line.starts_with("file ")) {
      if (!map.runs.empty()) return false;  // files come first
      std::string_view name = line.substr(5);
      // A source name never holds control characters; one that does could
      // not be written back to the same map.
      auto isControl = [](char c) { return static_cast<unsigned char>(c) < 32; };
      if (std::any_of(name.begin(), name.end(), isControl)) return false;
      map.files.emplace_back(name);
      continue;
    }
    LineMap::Run r{};
    if (!ReadNumber(line, r.first) || !line.starts_with(' ')) return false;
    line.remove_prefix(1);
    if (!ReadNumber(line, r.file) || !line.starts_with(' ')) return false;
    line.remove_prefix(1);
    if (!ReadNumber(line, r.line) || !line.empty()) return false;
    // All file lines precede the runs, so the list is already complete here.
    if (static_cast<size_t>(r.file) >= map.files.size()) return false;
    if (!map.runs.empty() && r.first <= map.runs.back().first) return false;
    map.runs.push_back(r);
  }
  // Empty text fails for lack of a heading; a heading alone is a valid, empty map.
  return !first;
}

std::string LineMapFileName(std::string_view modulePath) {
  size_t slash = modulePath.find_last_of("/\\");
  size_t dot = modulePath.rfind('.');
  // The dot counts only after the last separator: "a.b/page" becomes "a.b/page.kvl", not "a.kvl".
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash))
    modulePath = modulePath.substr(0, dot);
  return std::string(modulePath) + std::string(kLineMapExtension);
}

}  // namespace kiv
