// Built-ins that are thin calls into the user base, the online-user and
// statistics files and the language records. Record arguments pass as whole
// images in the layout of the board's records; a script record of another
// size gets the image cut to its size, or zeros past the image.
#include "bbsdata/people_builtins.h"
#include "support/requestscope.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include "bbsdata/language.h"
#include "bbsdata/record_args.h"
#include "bbsdata/session.h"
#include "bbsdata/stats.h"
#include "bbsdata/useron.h"
#include "bbsdata/users.h"
#include "engine/builtins.h"
#include "engine/builtins_core.h"
#include "engine/gate.h"
#include "engine/recordimage.h"
#include "engine/runner.h"

namespace kiv {

namespace {

using UserImage = std::array<std::byte, kUserRecordSize>;
using ExtImage = std::array<std::byte, kUserExtBufferSize>;

// set/reset/toggleuserflags: the first four bytes of the record change, the
// rest of the record is given back as it was.
template <typename Change>
void ChangeFlags(BuiltinCall& c, Change change) {
  const int32_t size = c.RecordSize(0);
  if (size < 0) return;
  std::vector<std::byte> image(static_cast<std::size_t>(std::max<int32_t>(size, 4)));
  if (!ExportArg(c, 0, image)) return;
  uint32_t flags = GetU32(image, 0);
  change(flags, c.Str(1));
  for (std::size_t i = 0; i < 4; ++i) image[i] = static_cast<std::byte>(flags >> (8 * i));
  ImportArg(c, 0, image);
}

bool UserBuiltins(BuiltinCall& c) {
  switch (c.Number()) {
    case BuiltinNumber("searchuser"): c.ReturnInt(SearchUser(c.Str(0))); return true;
    case BuiltinNumber("getuserrecordnr"): {
      UserImage user{};
      ExtImage ext{};
      // Bytes the read leaves alone keep the variable's value.
      ExportArg(c, 2, ext);
      GetUserRecord(c.Int(0), user, ext, c.Bool(3));
      ImportArg(c, 1, user);
      ImportArg(c, 2, ext);
      return true;
    }
    case BuiltinNumber("writeuserrecord"): {
      UserImage user{};
      ExtImage ext{};
      if (ExportArg(c, 1, user) && ExportArg(c, 2, ext)) WriteUserRecord(c.Int(0), user, ext);
      return true;
    }
    case BuiltinNumber("getuserrecord"): {
      UserImage user{};
      ExtImage ext{};
      GetSessionUser(user, ext);
      ImportArg(c, 0, user);
      ImportArg(c, 1, ext);
      return true;
    }
    case BuiltinNumber("setuserrecord"): {
      UserImage user{};
      ExtImage ext{};
      if (ExportArg(c, 0, user) && ExportArg(c, 1, ext)) SetSessionUser(user, ext);
      return true;
    }
    case BuiltinNumber("updateuserrecord"): UpdateUserRecord(); return true;
    case BuiltinNumber("addtouserbase"): AddToUserBase(); return true;
    case BuiltinNumber("setnewuserdefaults"): {
      UserImage user{};
      ExtImage ext{};
      // Without the user-support module the extension stays as it was.
      ExportArg(c, 1, ext);
      SetNewUserDefaults(user, ext);
      ImportArg(c, 0, user);
      ImportArg(c, 1, ext);
      return true;
    }
    case BuiltinNumber("usr_getextensions"): {
      ExtImage ext{};
      GetUserExtensions(ext);
      ImportArg(c, 0, ext);
      return true;
    }
    case BuiltinNumber("usr_setextensions"): {
      ExtImage ext{};
      if (ExportArg(c, 0, ext)) SetUserExtensions(ext);
      return true;
    }
    case BuiltinNumber("usr_extsetdefaults"): {
      ExtImage ext{};
      ExportArg(c, 0, ext);
      if (UserExtDefaults(ext)) ImportArg(c, 0, ext);
      return true;
    }
    case BuiltinNumber("buildfastindex"): BuildFastIndex(); return true;
    case BuiltinNumber("buildlastread"): BuildLastRead(); return true;
    case BuiltinNumber("checkuserflags"):
      c.ReturnBool(CheckUserFlags(FlagsArg(c, 0), c.Str(1)));
      return true;
    case BuiltinNumber("setuserflags"):
      ChangeFlags(c, [](uint32_t& f, std::string_view s) { SetUserFlags(f, s); });
      return true;
    case BuiltinNumber("resetuserflags"):
      ChangeFlags(c, [](uint32_t& f, std::string_view s) { ResetUserFlags(f, s); });
      return true;
    case BuiltinNumber("toggleuserflags"):
      ChangeFlags(c, [](uint32_t& f, std::string_view s) { ToggleUserFlags(f, s); });
      return true;
    case BuiltinNumber("cmpuserflags"):
      c.ReturnBool(CmpUserFlags(FlagsArg(c, 0), FlagsArg(c, 1)));
      return true;
    default: return false;
  }
}

bool OnlineBuiltins(BuiltinCall& c) {
  switch (c.Number()) {
    case BuiltinNumber("retrieveexitinfo"): ImportArg(c, 0, Session().exitInfo.bytes); return true;
    case BuiltinNumber("putexitinfo"): {
      ExitInfoRecord record;
      if (ExportArg(c, 0, record.bytes)) Session().exitInfo = record;
      return true;
    }
    // checkoktosend, doubleuseron, getuseron and emptynodenr are procedures:
    // the operation runs, its result reaches no script.
    case BuiltinNumber("checkoktosend"): {
      UserOnRecord record;
      CheckOkToSend(c.Int(0), record);
      return true;
    }
    case BuiltinNumber("doubleuseron"): DoubleUserOn(c.Str(0)); return true;
    case BuiltinNumber("getuseron"): GetUserOn(c.Str(0), c.Bool(1), false); return true;
    case BuiltinNumber("emptynodenr"): EmptyNodeNr(c.Bool(0)); return true;
    case BuiltinNumber("nextuseron"): {
      UserOnRecord record;
      c.ReturnInt(NextListedUserOn(c.Int(0), c.Int(1), record));
      ImportArg(c, 2, record.bytes);
      return true;
    }
    case BuiltinNumber("writeuseron"): WriteUserOn(c.Str(0), c.Byte(1)); return true;
    case BuiltinNumber("loadlimitinfo"): LoadLimitInfo(c.Word(0)); return true;
    case BuiltinNumber("updatestatistics"): UpdateStatistics(); return true;
    case BuiltinNumber("writemsginf"):
      WriteMsgInf(c.Str(0), c.Str(1), c.Str(2), c.Str(3), c.Str(4), c.Bool(5));
      return true;
    case BuiltinNumber("getexitinfo"): {
      ExitInfoRecord record;
      if (!ExportArg(c, 0, record.bytes)) return true;
      GetExitinfoInfo(record);
      ImportArg(c, 0, record.bytes);
      return true;
    }
    case BuiltinNumber("readsysinfobbs"): {
      SysInfoRecord record;
      if (!ExportArg(c, 0, record.bytes)) return true;
      ReadSysinfoBbs(record.bytes);
      ImportArg(c, 0, record.bytes);
      return true;
    }
    default: return false;
  }
}

bool LanguageBuiltins(BuiltinCall& c) {
  RalObj& ral = Ral();
  switch (c.Number()) {
    case BuiltinNumber("ralget"): c.ReturnStr(ral.Get(c.Int(0))); return true;
    case BuiltinNumber("ralgetkeys"): c.ReturnStr(ral.ralGetKeys(c.Int(0))); return true;
    case BuiltinNumber("ralgetstr"): c.ReturnStr(ral.ralGetStr(c.Int(0))); return true;
    case BuiltinNumber("ralgetdsp"): c.ReturnStr(ral.GetDsp(c.Int(0))); return true;
    case BuiltinNumber("ralgetdefaultkey"): c.ReturnStr(ral.GetDefaultKey(c.Int(0))); return true;
    case BuiltinNumber("ralgettitleinfo"): c.ReturnStr(ral.GetTitleInfo()); return true;
    case BuiltinNumber("ralgetkey"): c.ReturnChar(ral.ralGetKey(c.Int(0))); return true;
    case BuiltinNumber("ralhaskey"): c.ReturnBool(ral.HasKey(c.Int(0))); return true;
    // The table gives this row a boolean result: the colour 0 is false.
    case BuiltinNumber("ralgetcolor"): c.ReturnBool(ral.GetColor(c.Int(0)) != 0); return true;
    case BuiltinNumber("ralgetentries"): c.ReturnInt(ral.GetEntries()); return true;
    case BuiltinNumber("ralresetcache"): ral.ResetCache(); return true;
    // No entry is ever valid: the six variables stay as they are.
    case BuiltinNumber("ralgetall"): return true;
    case BuiltinNumber("readlanguagera"): ReadLanguageRa(c.Int(0)); return true;
    default: return false;
  }
}

std::span<const uint8_t> SessionUserBytes() {
  std::span<const std::byte> user = std::as_const(Session().exitInfo).User();
  return {reinterpret_cast<const uint8_t*>(user.data()), user.size()};
}

// The user-support module runs inside a script's built-in; it must not run
// itself again through a built-in of its own.
const RequestLocal<bool> gUserSupportRunningOf;

}  // namespace

bool PeopleBuiltins(BuiltinCall& call) {
  switch (call.Row().family) {
    case BuiltinFamily::User: return UserBuiltins(call);
    case BuiltinFamily::Online: return OnlineBuiltins(call);
    case BuiltinFamily::Language: return LanguageBuiltins(call);
    default: return false;
  }
}

bool RunUserSupportModule(std::string_view module, std::string_view params,
                          std::string& returnValue) {
  if (*gUserSupportRunningOf) return false;
  RunContext& context = ProcessRunContext();
  ScriptSession& session = context.session ? *context.session : ProcessSession();
  // The run in progress keeps its own return value and error state.
  std::string outerValue = std::exchange(session.returnValue, std::string());
  const int32_t outerCode = context.errorCode;
  std::string outerText = context.errorText;
  // The module lives where every other script does: in the current
  // language's script directory, which the start-up has already set, also
  // when no script has run yet to hand it to the run context (a login asks
  // for the size first).
  std::string outerDirectory = context.scriptDirectory;
  if (context.scriptDirectory.empty())
    context.scriptDirectory = Session().language.ScriptDirectory();
  *gUserSupportRunningOf = true;
  const RunResult r = RunNamedScript(ProcessModuleCache(), context, module, params, false, true);
  *gUserSupportRunningOf = false;
  context.scriptDirectory = std::move(outerDirectory);
  returnValue = std::exchange(session.returnValue, std::move(outerValue));
  context.errorCode = outerCode;
  context.errorText = std::move(outerText);
  return r.success;
}

void InstallPeopleHooks() {
  SetSessionUserSource(SessionUserBytes);
  SetUserSupportRunner(RunUserSupportModule);
}

}  // namespace kiv
