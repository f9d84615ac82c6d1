// The line map (.kvl) that kvc writes beside a module: which source file and
// line each instruction came from, so that a run-time error can name the
// line. The module itself carries no positions; without a map an error is
// reported by instruction index only.
//
//   kivscript line map 1
//   file page.kvs                  file 0, then 1, ... in order
//   file include/common.kvs
//   0 0 3                          instruction, file, line: this position
//   5 0 7                          holds from the instruction up to the
//   12 1 20                        next line's instruction
//
// Lines end in LF; instructions rise strictly from line to line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kiv {

inline constexpr std::string_view kLineMapExtension = ".kvl";
inline constexpr std::string_view kLineMapHeading = "kivscript line map 1";

struct LineMap {
  struct Run {
    int32_t first;  // first instruction of the run
    int32_t file;
    int32_t line;
  };
  std::vector<std::string> files;
  std::vector<Run> runs;

  // Appends a run unless the position is the one of the last run.
  void Add(int32_t instruction, int32_t file, int32_t line);
  // The source position of an instruction; false when it has none.
  bool Find(int32_t instruction, std::string& file, int32_t& line) const;
};

std::string FormatLineMap(const LineMap& map);
// False for anything but the format above (bad heading, numbers out of
// order or range, a file number without its file line).
bool ParseLineMap(std::string_view text, LineMap& map);

// The map's file name for a module path: its extension replaced by ".kvl".
std::string LineMapFileName(std::string_view modulePath);

}  // namespace kiv
