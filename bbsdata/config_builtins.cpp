// The Config family: thin calls into the configuration's routines.
#include "bbsdata/config_builtins.h"

#include <algorithm>
#include <array>
#include <cstddef>

#include "bbsdata/config.h"
#include "bbsdata/session.h"
#include "engine/gate.h"

namespace kiv {

namespace {

// The getpath_ built-ins that give a resolved data-file name.
struct PathRow {
  // The built-in's number, worked out from its name by BuiltinNumber and compared with
  // call.Number().
  int32_t number;
  DataFile file;
};
// A constant table, so the numbers are computed at compile time. page.ra has no row, so no
// getpath_ call gives its name.
constexpr PathRow kPathRows[] = {
    {BuiltinNumber("getpath_protocolra"), DataFile::kProtocolRa},
    {BuiltinNumber("getpath_languagera"), DataFile::kLanguageRa},
    {BuiltinNumber("getpath_limitsra"), DataFile::kLimitsRa},
    {BuiltinNumber("getpath_eventsra"), DataFile::kEventsRa},
    {BuiltinNumber("getpath_fgroupsra"), DataFile::kFgroupsRa},
    {BuiltinNumber("getpath_mgroupsra"), DataFile::kMgroupsRa},
    {BuiltinNumber("getpath_filesra"), DataFile::kFilesRa},
    {BuiltinNumber("getpath_akasbbs"), DataFile::kAkasBbs},
    {BuiltinNumber("getpath_modemra"), DataFile::kModemRa},
    {BuiltinNumber("getpath_telnetkiv"), DataFile::kTelnetKiv},
    {BuiltinNumber("getpath_pagestatra"), DataFile::kPagestatRa},
    {BuiltinNumber("getpath_messagesra"), DataFile::kMessagesRa},
    {BuiltinNumber("getpath_taglistra"), DataFile::kTaglistRa},
    {BuiltinNumber("getpath_lastcallbbs"), DataFile::kLastcallBbs},
    {BuiltinNumber("getpath_sysinfobbs"), DataFile::kSysinfoBbs},
    {BuiltinNumber("getpath_timelogbbs"), DataFile::kTimelogBbs},
    {BuiltinNumber("getpath_logfile"), DataFile::kLogFile},
    {BuiltinNumber("getpath_messageskiv"), DataFile::kMessagesKiv},
    {BuiltinNumber("getpath_fileskiv"), DataFile::kFilesKiv},
    {BuiltinNumber("getpath_nwserverkiv"), DataFile::kNwserverKiv},
};

// On false, file is left untouched and the caller must not read it.
bool DataFileOf(int32_t number, DataFile& file) {
  for (const PathRow& row : kPathRows)
    if (row.number == number) {
      file = row.file;
      return true;
    }
  return false;
}

}  // namespace

// The result says whether the number belongs to this family, not whether the work succeeded.
// Data-file names are answered from the table first, and the switch handles the rest.
bool ConfigBuiltins(BuiltinCall& call) {
  DataFile file;
  if (DataFileOf(call.Number(), file)) {
    call.ReturnStr(DataFileName(file));
    return true;
  }
  // Taken afresh on each call, for the two cases that put the node number into the log's name.
  const int32_t node = Session().NodeNumber;
  switch (call.Number()) {
    // This and the next case read the holder's own strings, which exist without a loaded record
    // and are empty until LoadConfiguration fills them.
    case BuiltinNumber("getpath_htmlpath"):
      call.ReturnStr(Config().htmlPath);
      return true;
    case BuiltinNumber("getpath_scrpath"):
      call.ReturnStr(Config().scrPath);
      return true;
    case BuiltinNumber("getpath_syspath"):
      call.ReturnStr(GetSysPath());
      return true;
    case BuiltinNumber("getpath_msgbasepath"):
      call.ReturnStr(GetMsgBasePath());
      return true;
    case BuiltinNumber("getpath_filebasepath"):
      call.ReturnStr(GetFileBasePath());
      return true;
    case BuiltinNumber("openrafile"):
      call.ReturnStr(OpeningRaFile(call.Str(0)));
      return true;
    case BuiltinNumber("getlogfilename"):
      call.ReturnStr(GetLogFileName(node));
      return true;
    // Returns no value to the script; its effect shows in later getpath_ calls, which see the
    // newly resolved names.
    case BuiltinNumber("initsystemnames"):
      InitSystemNames(node);
      return true;
    case BuiltinNumber("getsystemname"):
      call.ReturnStr(GetSystemName());
      return true;
    case BuiltinNumber("getsysopname"):
      call.ReturnStr(GetSysopName());
      return true;
    // Argument 0 is the address number and argument 1 receives the eight bytes. An unknown number
    // gives zeros, so the script's record is overwritten in that case too.
    case BuiltinNumber("getaddress"): {
      std::array<std::byte, 8> address{};
      GetAddress(call.Int(0), address);
      std::array<uint8_t, 8> image{};
      std::transform(address.begin(), address.end(), image.begin(),
                     [](std::byte b) { return static_cast<uint8_t>(b); });
      call.ImportRecord(1, image);
      return true;
    }
    case BuiltinNumber("setaddress"): {
      std::span<uint8_t> image = call.ExportRecord(1);
      // A record under eight bytes stores nothing, yet the call counts as handled. Of a longer one
      // only the first eight bytes are used.
      if (image.size() < 8) return true;
      std::array<std::byte, 8> address{};
      std::transform(image.begin(), image.begin() + 8, address.begin(),
                     [](uint8_t b) { return static_cast<std::byte>(b); });
      // Whether the address was stored is not passed on to the script.
      SetAddress(call.Int(0), address);
      return true;
    }
    default:
      // Tells the caller that the number is not one of this family's.
      return false;
  }
}

}  // namespace kiv
