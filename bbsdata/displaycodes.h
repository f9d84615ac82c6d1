// Display codes in board texts: "|K" codes for system, session and area
// values and "|F" codes for fields of the session user's record, each
// optionally aligned in a field whose width is the number of alignment
// characters ("." "," "?" "`") before the code letter.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "bbsdata/areas.h"

namespace kiv {

class BuiltinCall;

// Expands every code of text in place, each where it stands. The scan goes
// on through inserted values, so a value holding a code is expanded too; a
// text whose values keep bringing new codes stops after a bounded number.
void ExpandDisplayCodes(std::string& text);
// The same for one line, as web_showhtmlfile and PostFile pass them.
std::string ExpandDisplayCodeLine(std::string_view line);

// Where the message counts of an area come from (the message bases sit
// above this layer and install it): count, lowest and highest number.
using MsgAreaStatsSource = void (*)(const MsgAreaRecord& area, const MsgAreaExtRecord& ext,
                                    int32_t& count, int32_t& lowest, int32_t& highest);
void SetMsgAreaStatsSource(MsgAreaStatsSource source);

// The handler of family Display (kivcodestr).
bool DisplayBuiltins(BuiltinCall& call);

}  // namespace kiv
