// Area, group and access built-ins: thin calls into areas and access.
// Records pass as whole images in the layout of the board's records.
#include "bbsdata/area_builtins.h"

#include <array>

#include "bbsdata/access.h"
#include "bbsdata/areas.h"
#include "bbsdata/record_args.h"
#include "bbsdata/session.h"
#include "engine/builtins.h"
#include "engine/gate.h"

namespace kiv {

namespace {

// Number of 16-bit area numbers in the script's array, which makes its image 400 bytes.
constexpr std::size_t kCombinedAreas = 200;

// The record argument k as a host record (zeros when it cannot be read).
template <typename Record>
Record RecordArg(BuiltinCall& c, int k) {
  Record r;
  // The check works on this copy, and the access cases below do not import it back, so the
  // script's record stays as it was.
  ExportArg(c, k, r.Bytes());
  return r;
}

// A record reader of the form (var record, n, by number).
template <typename Record>
void ReadInto(BuiltinCall& c, bool (*read)(Record&, int32_t, bool)) {
  Record r;
  c.ReturnBool(read(r, c.Int(1), c.Bool(2)));
  // Written back even when the read gave false: the readers clear the record first, so the script
  // then gets zeros and not its old contents.
  ImportArg(c, 0, r.Bytes());
}

}  // namespace

// True means that the number belongs to this family and was dealt with, not that access was
// granted or a record found; those answers go back through c.
bool AreaBuiltins(BuiltinCall& c) {
  switch (c.Number()) {
    case BuiltinNumber("checkflagaccess"):
      c.ReturnBool(CheckFlagAccess(FlagsArg(c, 0), FlagsArg(c, 1), FlagsArg(c, 2)));
      return true;
    case BuiltinNumber("checkfileareaaccess"):
      // The script's bools are passed on by position as levelB, checkGroup, levelA and levelC, so
      // reordering the parameters of CheckFileAreaAccess would silently change what scripts ask
      // for.
      c.ReturnBool(CheckFileAreaAccess(RecordArg<FileAreaRecord>(c, 0), c.Bool(1), c.Bool(2),
                                       c.Bool(3), c.Bool(4), c.Int(5)));
      return true;
    case BuiltinNumber("checkgroupaccess"):
      c.ReturnBool(CheckGroupAccess(RecordArg<GroupRecord>(c, 0)));
      return true;
    case BuiltinNumber("checklanguageaccess"):
      // The temporary record lives until the end of the full expression, so the bytes it hands out
      // stay valid throughout the check.
      c.ReturnBool(CheckLanguageAccess(RecordArg<LanguageRecord>(c, 0).Bytes(), c.Bool(1)));
      return true;
    case BuiltinNumber("checkmsgareaaccess"):
      c.ReturnBool(
          CheckMsgAreaAccess(RecordArg<MsgAreaRecord>(c, 0), c.Bool(1), c.Bool(2), c.Int(3)));
      return true;
    case BuiltinNumber("checkmenuaccess"):
      // May also set the session's age, which later area checks then read.
      c.ReturnBool(CheckMenuAccess(RecordArg<MenuItemRecord>(c, 0)));
      return true;
    case BuiltinNumber("checkreadmsgaccess"):
      c.ReturnBool(CheckReadMsgAccess(c.Str(0), c.Bool(1), c.Bool(2)));
      return true;
    case BuiltinNumber("checkmsgsysopaccess"):
      c.ReturnBool(CheckMsgSysopAccess(RecordArg<MsgAreaRecord>(c, 0)));
      return true;
    case BuiltinNumber("checkmsgdeleteaccess"):
      c.ReturnBool(
          CheckMsgDeleteAccess(RecordArg<MsgAreaRecord>(c, 0), c.Str(1), c.Str(2), c.Bool(3)));
      return true;
    case BuiltinNumber("groupname"): c.ReturnStr(GroupName(c.Int(0), c.Bool(1))); return true;
    case BuiltinNumber("ra250area"): c.ReturnInt(Ra250Area(c.Int(0))); return true;
    case BuiltinNumber("ra250msgarea"): c.ReturnInt(Ra250MsgArea(c.Int(0))); return true;
    case BuiltinNumber("ra250group"): c.ReturnInt(Ra250Group(c.Int(0), c.Bool(1))); return true;
    case BuiltinNumber("getfilesrecord"): ReadInto<FileAreaRecord>(c, GetFilesRecord); return true;
    case BuiltinNumber("getkivfilesrecord"):
      ReadInto<FileAreaExtRecord>(c, GetKivFilesRecord);
      return true;
    case BuiltinNumber("getmessagerecord"): ReadInto<MsgAreaRecord>(c, GetMessageRecord); return true;
    case BuiltinNumber("getkivmessagerecord"):
      ReadInto<MsgAreaExtRecord>(c, GetKivMessageRecord);
      return true;
    case BuiltinNumber("getgrouprecord"): {
      // Here the record is the last argument and two bools precede it, so ReadInto, which expects
      // the record first, does not fit.
      GroupRecord r;
      c.ReturnBool(GetGroupRecord(c.Int(0), c.Bool(1), c.Bool(2), r));
      ImportArg(c, 3, r.Bytes());
      return true;
    }
    case BuiltinNumber("selectallcombined"): {
      // Words past the last area stored keep the script's values.
      RecordImage<2 * kCombinedAreas> words;
      // An array that cannot be read ends the call with nothing written back; it still returns
      // true because the number was recognised.
      if (!ExportArg(c, 0, words.Bytes())) return true;
      std::array<uint16_t, kCombinedAreas> areas{};
      // All 200 words are loaded beforehand because all 200 are written back: with three used
      // areas, words 0 to 2 change and 3 to 199 return with the values read here.
      for (std::size_t i = 0; i < kCombinedAreas; ++i) areas[i] = words.U16(2 * i);
      // The number of areas stored is not passed on to the script.
      SelectAllCombined(areas);
      for (std::size_t i = 0; i < kCombinedAreas; ++i) words.SetU16(2 * i, areas[i]);
      ImportArg(c, 0, words.Bytes());
      return true;
    }
    // Leaves c untouched, so the caller can tell that the number is not one of this family.
    default: return false;
  }
}

}  // namespace kiv
