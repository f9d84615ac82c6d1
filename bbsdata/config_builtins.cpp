// The Config family: thin calls into the configuration's routines.
#include "bbsdata/config_builtins.h"

#include <algorithm>
#include <array>
#include <cstddef>

#include "bbsdata/config.h"
#include "engine/gate.h"
#include "support/log.h"

namespace kiv {

namespace {

// The getpath_ built-ins that give a resolved data-file name.
bool DataFileOf(int32_t number, DataFile& file) {
  switch (number) {
    case BuiltinNumber("getpath_protocolra"): file = DataFile::kProtocolRa; return true;
    case BuiltinNumber("getpath_languagera"): file = DataFile::kLanguageRa; return true;
    case BuiltinNumber("getpath_limitsra"): file = DataFile::kLimitsRa; return true;
    case BuiltinNumber("getpath_eventsra"): file = DataFile::kEventsRa; return true;
    case BuiltinNumber("getpath_fgroupsra"): file = DataFile::kFgroupsRa; return true;
    case BuiltinNumber("getpath_mgroupsra"): file = DataFile::kMgroupsRa; return true;
    case BuiltinNumber("getpath_filesra"): file = DataFile::kFilesRa; return true;
    case BuiltinNumber("getpath_akasbbs"): file = DataFile::kAkasBbs; return true;
    case BuiltinNumber("getpath_modemra"): file = DataFile::kModemRa; return true;
    case BuiltinNumber("getpath_telnetkiv"): file = DataFile::kTelnetKiv; return true;
    case BuiltinNumber("getpath_pagestatra"): file = DataFile::kPagestatRa; return true;
    case BuiltinNumber("getpath_messagesra"): file = DataFile::kMessagesRa; return true;
    case BuiltinNumber("getpath_taglistra"): file = DataFile::kTaglistRa; return true;
    case BuiltinNumber("getpath_lastcallbbs"): file = DataFile::kLastcallBbs; return true;
    case BuiltinNumber("getpath_sysinfobbs"): file = DataFile::kSysinfoBbs; return true;
    case BuiltinNumber("getpath_timelogbbs"): file = DataFile::kTimelogBbs; return true;
    case BuiltinNumber("getpath_logfile"): file = DataFile::kLogFile; return true;
    case BuiltinNumber("getpath_messageskiv"): file = DataFile::kMessagesKiv; return true;
    case BuiltinNumber("getpath_fileskiv"): file = DataFile::kFilesKiv; return true;
    case BuiltinNumber("getpath_nwserverkiv"): file = DataFile::kNwserverKiv; return true;
    default: return false;
  }
}

}  // namespace

bool ConfigBuiltins(BuiltinCall& call) {
  DataFile file;
  if (DataFileOf(call.Number(), file)) {
    call.ReturnStr(DataFileName(file));
    return true;
  }
  // The node the names were last resolved for.
  const int32_t node = Log().nodeNumber;
  switch (call.Number()) {
    case BuiltinNumber("getpath_htmlpath"): call.ReturnStr(Config().htmlPath); return true;
    case BuiltinNumber("getpath_scrpath"): call.ReturnStr(Config().scrPath); return true;
    case BuiltinNumber("getpath_syspath"): call.ReturnStr(GetSysPath()); return true;
    case BuiltinNumber("getpath_msgbasepath"): call.ReturnStr(GetMsgBasePath()); return true;
    case BuiltinNumber("getpath_filebasepath"): call.ReturnStr(GetFileBasePath()); return true;
    case BuiltinNumber("openrafile"): call.ReturnStr(OpeningRaFile(call.Str(0))); return true;
    case BuiltinNumber("getlogfilename"): call.ReturnStr(GetLogFileName(node)); return true;
    case BuiltinNumber("initsystemnames"): InitSystemNames(node); return true;
    case BuiltinNumber("getsystemname"): call.ReturnStr(GetSystemName()); return true;
    case BuiltinNumber("getsysopname"): call.ReturnStr(GetSysopName()); return true;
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
      if (image.size() < 8) return true;
      std::array<std::byte, 8> address{};
      std::transform(image.begin(), image.begin() + 8, address.begin(),
                     [](uint8_t b) { return static_cast<std::byte>(b); });
      SetAddress(call.Int(0), address);
      return true;
    }
    default: return false;
  }
}

}  // namespace kiv
