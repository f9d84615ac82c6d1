/*
 * Connects the board's built-in functions to the script engine by giving each family its handler
 * and installing the people hooks and the source of the system path in the same call.
 */
#include "bbsdata/families.h"

#include "bbsdata/area_builtins.h"
#include "bbsdata/config.h"
#include "bbsdata/config_builtins.h"
#include "bbsdata/displaycodes.h"
#include "bbsdata/file_builtins.h"
#include "bbsdata/filebase_builtins.h"
#include "bbsdata/people_builtins.h"
#include "engine/builtins_core.h"
#include "engine/gate.h"

namespace kiv {

void RegisterBoardFamilies() {
  SetFamilyHandler(BuiltinFamily::Config, ConfigBuiltins);
  SetFamilyHandler(BuiltinFamily::Files, FileBuiltins);
  SetFamilyHandler(BuiltinFamily::Area, AreaBuiltins);
  SetFamilyHandler(BuiltinFamily::FileBase, FileBaseBuiltins);
  SetFamilyHandler(BuiltinFamily::Display, DisplayBuiltins);
  // The three families share one handler, which therefore receives the calls of all of them.
  for (BuiltinFamily f : {BuiltinFamily::User, BuiltinFamily::Online, BuiltinFamily::Language})
    SetFamilyHandler(f, PeopleBuiltins);
  InstallPeopleHooks();
  SetSystemPathSource(SystemPath);
}

}  // namespace kiv
