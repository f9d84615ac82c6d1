// File-base and tag-list built-ins. A script has at most one file base open
// (kept in its ScriptSession until fb_closefilebase or the end of the run);
// the fb_* built-ins work on its current record and give default results
// when none is open. The tag list is opened at the first tag built-in.
#include "bbsdata/filebase_builtins.h"

#include <algorithm>
#include <memory>

#include "bbsdata/filebase.h"
#include "bbsdata/record_args.h"
#include "bbsdata/session.h"
#include "bbsdata/taglist.h"
#include "bbsdata/users.h"
#include "engine/builtins.h"
#include "engine/gate.h"
#include "engine/state.h"

namespace kiv {

namespace {

// The attribute test of each fb_is* built-in.
uint8_t AttributeOf(int32_t number) {
  // The masks are single bits of the header's attribute byte. The default of 0 makes HasAttribute
  // false whatever the byte holds, so a number added to the caller's list but not here would
  // always answer false.
  switch (number) {
    case BuiltinNumber("fb_isdeleted"): return FilesHdrRecord::kDeleted;
    case BuiltinNumber("fb_isunlisted"): return FilesHdrRecord::kUnlisted;
    case BuiltinNumber("fb_isfree"): return FilesHdrRecord::kFree;
    case BuiltinNumber("fb_isnotavail"): return FilesHdrRecord::kNotAvail;
    case BuiltinNumber("fb_islocked"): return FilesHdrRecord::kLocked;
    case BuiltinNumber("fb_ismissing"): return FilesHdrRecord::kMissing;
    case BuiltinNumber("fb_isnotime"): return FilesHdrRecord::kNoTime;
    default: return 0;
  }
}

// Copies the current record into slot entry of the session's tag array, which a script counts from
// 1. An entry below 1 or past the array's size changes nothing.
void FillTagEntry(FdbFileObj& base, int32_t entry, int32_t flag) {
  std::vector<RecordImage<kTagEntrySize>>& tags = Session().tags;
  if (entry < 1 || entry > static_cast<int32_t>(tags.size())) return;
  RecordImage<kTagEntrySize>& e = tags[static_cast<std::size_t>(entry - 1)];
  // Clearing first leaves nothing of an earlier file in the bytes that the setters below do not
  // cover.
  e.Clear();
  e.SetStr(TagEntry::kName, base.GetFileName());
  e.SetI32(TagEntry::kArea, base.Area());
  e.SetStr(TagEntry::kUploader, base.Header().Str(FilesHdrRecord::kUploader));
  // The base counts records from 0 and the tag entry from 1, so record 0 is stored as 1.
  e.SetI32(TagEntry::kRecordNumber, base.CurrentNumber() + 1);
  e.SetU8(TagEntry::kAttribute, base.Header().Attribute());
  // Only the low byte of flag is kept: 257 is stored as 1.
  e.SetU8(TagEntry::kFlag, static_cast<uint8_t>(flag));
}

// The built-ins that need an open file base; false when the number is
// not one of them.
bool OpenBaseBuiltins(BuiltinCall& c, FdbFileObj& base) {
  switch (c.Number()) {
    case BuiltinNumber("fb_read"): base.Read(c.Int(0)); c.ReturnBool(base.GetError() == 0); return true;
    case BuiltinNumber("fb_write"):
      // The target is the number the script passes, which need not be the current record, and the
      // data is the header in memory. To change a file, a script reads it, sets the header with
      // fb_sethdrrecord and then writes it.
      base.Write(c.Int(0), base.Header());
      c.ReturnBool(base.GetError() == 0);
      return true;
    case BuiltinNumber("fb_totalrecords"): c.ReturnInt(base.TotalRecords()); return true;
    case BuiltinNumber("fb_getfilename"): c.ReturnStr(base.GetFileName()); return true;
    case BuiltinNumber("fb_getshortname"): c.ReturnStr(base.GetShortName()); return true;
    case BuiltinNumber("fb_gethdrrecord"): ImportArg(c, 0, base.Header().Bytes()); return true;
    case BuiltinNumber("fb_sethdrrecord"): {
      FilesHdrRecord h;
      // Replaces the header in memory only, and only when the export succeeded; otherwise the
      // current one stays. Nothing reaches the disk until fb_write.
      if (ExportArg(c, 0, h.Bytes())) base.SetHeader(h);
      return true;
    }
    case BuiltinNumber("fb_getidxrecord"): ImportArg(c, 0, base.Index().Bytes()); return true;
    case BuiltinNumber("fb_setidxrecord"): {
      FilesIdxRecord i;
      // This too changes only memory. fb_write does not use it, because it builds the index record
      // from the header.
      if (ExportArg(c, 0, i.Bytes())) base.SetIndex(i);
      return true;
    }
    case BuiltinNumber("fb_addrecord"): {
      FilesHdrRecord h;
      // The result of AddRecord is not handed to the script, which has to ask fb_geterror.
      if (ExportArg(c, 0, h.Bytes())) base.AddRecord(h);
      return true;
    }
    case BuiltinNumber("fb_addlfnptr"): {
      // The short name is a value parameter: nothing is handed back.
      std::string shortName = c.Str(2);
      c.ReturnInt(base.AddLfnPtr(c.Str(0), shortName));
      return true;
    }
    case BuiltinNumber("fb_newsincelastlogon"):
      // The comparison is by day, not by time: with a last date of 05-10-98, a file uploaded at
      // any hour of 05-10-98 counts as new and one of 05-09-98 does not.
      c.ReturnBool(IsNewFile(GetPString(Session().exitInfo.User(), UserRecord::kLastDate),
                             base.Header().U32(FilesHdrRecord::kUploadDate)));
      return true;
    case BuiltinNumber("fb_matchshowing"): c.ReturnBool(base.ShowFile(c.Int(0), c.Str(1))); return true;
    case BuiltinNumber("fb_iscomment"): c.ReturnBool(base.IsComment()); return true;
    case BuiltinNumber("fb_isdeleted"):
    case BuiltinNumber("fb_isunlisted"):
    case BuiltinNumber("fb_isfree"):
    case BuiltinNumber("fb_isnotavail"):
    case BuiltinNumber("fb_islocked"):
    case BuiltinNumber("fb_ismissing"):
    case BuiltinNumber("fb_isnotime"):
      // The built-in's own number selects the mask. For an attribute byte of 11 hex, fb_isdeleted
      // (01) and fb_islocked (10) are true and the other five are false.
      c.ReturnBool(base.HasAttribute(AttributeOf(c.Number())));
      return true;
    // Has to come before the line built-ins: a script loads the text here, then calls
    // fb_getdescline until fb_endofdesc is true. A write empties the loaded description, so it
    // must be loaded again afterwards.
    case BuiltinNumber("fb_doreaddescription"): base.DoReadDescription(); return true;
    case BuiltinNumber("fb_resetdescriptionptr"): base.ResetDescriptionPtr(); return true;
    case BuiltinNumber("fb_getdescline"): c.ReturnStr(base.GetDescLine(c.Int(0))); return true;
    case BuiltinNumber("fb_endofdesc"): c.ReturnBool(base.EndOfDesc()); return true;
    case BuiltinNumber("fb_unlistedfile"): c.ReturnBool(UnlistedFile(base.Header())); return true;
    case BuiltinNumber("fb_addtotagarray"): FillTagEntry(base, c.Int(0), c.Int(1)); return true;
    case BuiltinNumber("fb_geterror"): c.ReturnInt(base.GetError()); return true;
    default: return false;
  }
}

bool TagBuiltins(BuiltinCall& c) {
  switch (c.Number()) {
    case BuiltinNumber("taggetheader"): ImportArg(c, 1, TagList().GetTagHeader(c.Int(0)).Bytes()); return true;
    case BuiltinNumber("tagputheader"): {
      TagRecord r;
      if (ExportArg(c, 1, r.Bytes())) TagList().PutTagHeader(c.Int(0), r);
      return true;
    }
    case BuiltinNumber("tagfixfilename"): c.SetStr(0, TagFixFileName(c.Str(0))); return true;
    case BuiltinNumber("taggetcurrenttagged"): c.ReturnInt(TagList().Count()); return true;
    case BuiltinNumber("taggettotalkbstagged"): c.ReturnInt(TagList().TotalKbsTagged()); return true;
    case BuiltinNumber("tagistagged"): c.ReturnBool(TagList().IsTagged(c.Str(0), c.Int(1))); return true;
    case BuiltinNumber("tagaddtotagfile"): {
      FilesHdrRecord h;
      ExportArg(c, 0, h.Bytes());
      c.ReturnBool(TagList().AddToTagfile(h, c.Int(1), c.Int(2), c.Int(3), c.Str(4)));
      return true;
    }
    case BuiltinNumber("tagdeletefromtag"): TagList().DeleteFromTagged(c.Str(0)); return true;
    case BuiltinNumber("tagdeletetagnumber"): TagList().DeleteTagNumber(c.Int(0)); return true;
    case BuiltinNumber("tagfileadd"): {
      TagRecord r;
      if (!ExportArg(c, 1, r.Bytes()) || c.Str(0).empty()) {
        c.ReturnInt(kTagFileFailed);
        return true;
      }
      c.ReturnInt(AddToTagListFile(c.Str(0), r, std::clamp(c.Int(2), 0, tTagFileObj::kMaxRecords)));
      return true;
    }
    case BuiltinNumber("tagfiledrop"):
      c.ReturnInt(c.Str(0).empty() ? kTagFileFailed : DropFromTagListFile(c.Str(0), c.Int(1), c.Int(2)));
      return true;
    default: return false;
  }
}

}  // namespace

bool FileBaseBuiltins(BuiltinCall& c) {
  ScriptSession& session = c.Session();
  switch (c.Number()) {
    case BuiltinNumber("fb_openfilebase"): {
      session.fileBase.reset();
      session.fileBase = std::make_shared<FdbFileObj>(c.Int(0), true);
      Session().tags.assign(kTagEntryCount, RecordImage<kTagEntrySize>{});
      c.ReturnBool(session.fileBase->GetError() == 0);
      return true;
    }
    case BuiltinNumber("fb_closefilebase"):
      session.fileBase.reset();
      Session().tags.clear();
      return true;
    case BuiltinNumber("fb_islfn"): c.ReturnBool(IsLongFileName(c.Str(0))); return true;
    case BuiltinNumber("fb_isnewfile"):
      c.ReturnBool(IsNewFile(c.Str(1), static_cast<uint32_t>(c.Int(0))));
      return true;
    default: break;
  }
  if (TagBuiltins(c)) return true;
  if (session.fileBase && OpenBaseBuiltins(c, *session.fileBase)) return true;
  // Without an open file base: the function results stay at their zero
  // values, except the long-name pointer.
  switch (c.Number()) {
    case BuiltinNumber("fb_addlfnptr"): c.ReturnInt(-1); return true;
    case BuiltinNumber("fb_read"):
    case BuiltinNumber("fb_write"):
    case BuiltinNumber("fb_matchshowing"):
    case BuiltinNumber("fb_newsincelastlogon"):
    case BuiltinNumber("fb_iscomment"):
    case BuiltinNumber("fb_isdeleted"):
    case BuiltinNumber("fb_isunlisted"):
    case BuiltinNumber("fb_isfree"):
    case BuiltinNumber("fb_isnotavail"):
    case BuiltinNumber("fb_islocked"):
    case BuiltinNumber("fb_ismissing"):
    case BuiltinNumber("fb_isnotime"):
    case BuiltinNumber("fb_unlistedfile"): c.ReturnBool(false); return true;
    case BuiltinNumber("fb_endofdesc"): c.ReturnBool(true); return true;  // nothing to read
    case BuiltinNumber("fb_totalrecords"):
    case BuiltinNumber("fb_geterror"): c.ReturnInt(0); return true;
    case BuiltinNumber("fb_getfilename"):
    case BuiltinNumber("fb_getshortname"):
    case BuiltinNumber("fb_getdescline"): c.ReturnStr(""); return true;
    default: return false;
  }
}

}  // namespace kiv
