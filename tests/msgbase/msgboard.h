// A board for the message-base tests: config.ra and config.kiv, message
// areas in messages.ra and messages.kiv, scripts compiled with kvc and run
// by the kivweb program from the console.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "testutil.h"

namespace kivtest {

struct AreaSpec {
  int32_t number = 0;
  uint8_t kind = 0;       // 0 local, 1 netmail, 2 echomail
  uint8_t attribute = 0;  // 0x80 JAM, 0x01 tear and origin lines, 0x40 own delete
  std::string name;
  std::string basePath;  // JAM path without extension
  std::string origin;
  uint8_t kivAttribute = 0;  // messages.kiv byte 133: 0x04 Squish
};

// A request's field text: name=value pairs, values percent-encoded.
std::string Query(const std::vector<std::pair<std::string, std::string>>& fields);

class MsgBoard {
 public:
  MsgBoard();
  std::string Dir() const { return dir_.path() + "/"; }
  std::string Path(const std::string& name) const { return dir_ / name; }
  // A JAM area whose base lies at Dir() + "jam/" + tag.
  void AddJamArea(int32_t number, uint8_t kind, const std::string& tag, uint8_t extraAttr = 0);
  void AddArea(const AreaSpec& area);
  std::string JamBase(const std::string& tag) const { return dir_ / ("jam/" + tag); }
  // Compiles source (with the site's include files) into the script directory.
  void Compile(const std::string& name, const std::string& source) const;
  // kivweb from the console; the output without the console banner.
  std::string Run(const std::string& name, const std::string& params = "") const;
  ChildResult RunRaw(const std::string& name, const std::string& params = "") const;
  std::vector<std::string> Command(const std::string& name, const std::string& params) const;
  std::vector<std::string> Env() const;

 private:
  TempDir dir_;
  std::vector<AreaSpec> areas_;
  void WriteAreas() const;
};

// Starts kivweb on the board with the fields, output discarded; gives its
// pid for the caller to wait for or kill.
pid_t StartKivweb(const MsgBoard& board, const std::string& script, const std::string& fields);

}  // namespace kivtest
