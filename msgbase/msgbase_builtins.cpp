// The mb_* built-ins. The script's message-base state is the base it opened
// (kept in the script session until mb_closemessagebase, the next
// mb_openmsgbase or the end of the run) and the text-line buffer; a
// built-in that needs the base does nothing, or answers 0, false or "",
// while none is open.
#include "msgbase/msgbase_builtins.h"
#include "support/requestscope.h"

#include <algorithm>
#include <array>
#include <memory>

#include "bbsdata/access.h"
#include "bbsdata/record_args.h"
#include "bbsdata/session.h"
#include "bbsdata/users.h"
#include "engine/builtins.h"
#include "engine/gate.h"
#include "msgbase/areaview.h"
#include "msgbase/posting.h"
#include "support/dates.h"

namespace kiv {

namespace {

// Routes script calls by number through up to three stages: MsgBaseBuiltins handles opening,
// closing and reply linking, AreaBuiltins takes what works without an open base, and BaseBuiltins
// gets the rest while session.msgBase is set. A stage answers false for a number it does not know,
// which passes the call on. Two pieces of state are shared: the open base in the script session,
// and the line buffer that the mb_strbuf_* calls fill and that mb_postmessage and mb_updatemsgtext
// read. Setters change only the base object's header; mb_write or mb_addmessage stores it.
constexpr std::size_t kTextLines = 6000;
constexpr std::size_t kNewsArticleHeaderSize = 13324;

// The hooks are empty functions until RegisterMessageBaseFamily assigns them. Test a hook before
// calling it, because calling an empty std::function throws.
MsgBaseWebHooks& Hooks() {
  static MsgBaseWebHooks hooks;
  return hooks;
}

// The text-line buffer, lines numbered from 1.
const RequestLocal<std::vector<std::string>> gTextLines;
std::vector<std::string>& TextLines() { return *gTextLines; }

NetAddress AddressFrom(std::string text) {
  NetAddress addr;
  StringToAddr(text, addr);
  return addr;
}

// Copies script argument k into the area record and looks up the extension record that goes with
// it. An area number of 0 still gives true, with ext left as constructed, so callers that need a
// real area test AreaNum() themselves.
bool AreaArg(BuiltinCall& c, int k, MsgAreaRecord& area, MsgAreaExtRecord& ext) {
  if (!ExportArg(c, k, area.bytes)) return false;
  if (area.AreaNum() != 0) GetKivMessageRecord(ext, area.AreaNum(), true);
  return true;
}

// Matches the session user's name or handle, ignoring case and outer blanks. A blank name is
// refused first, otherwise it would match a user whose handle is empty.
bool SessionUserIs(std::string_view name) {
  const auto u = Session().exitInfo.User();
  const std::string n = Trim(SupCase(name));
  return !n.empty() && (n == Trim(SupCase(GetPString(u, UserRecord::kName))) ||
                        n == Trim(SupCase(GetPString(u, UserRecord::kHandle))));
}

// Message-sysop access settles the question before any other test. Everyone else needs an area
// that permits editing one's own messages, and must be the sender.
bool AllowEdit(const MsgAreaRecord& area, const MsgAreaExtRecord& ext, std::string_view from) {
  if (CheckMsgSysopAccess(area)) return true;
  const uint8_t kiv = ext.KivAttribute();
  if ((kiv & MsgAreaExtRecord::kKivOwnEdit) == 0 || (kiv & MsgAreaExtRecord::kKivSquish) != 0)
    return false;
  const uint8_t kind = area.AreaKind();
  // PostMessage stores kinds 2 to 4 as echomail, but only 2 and 3 are refused here along with
  // netmail (1). A kind 4 area therefore still reaches the sender test.
  if (kind == 1 || kind == 2 || kind == 3) return false;
  return SessionUserIs(from);
}

// Built-ins that work without an open base.
bool AreaBuiltins(BuiltinCall& c) {
  std::vector<std::string>& lines = TextLines();
  switch (c.Number()) {
    case BuiltinNumber("mb_getareaaddress"): c.ReturnStr(AreaAddressText(c.Int(0))); return true;
    case BuiltinNumber("mb_inmarkedlist"): c.ReturnBool(InMarkList(c.Int(0), c.Int(1))); return true;
    case BuiltinNumber("mb_addtomarklist"): AddToMarkList(c.Int(0), c.Int(1)); return true;
    case BuiltinNumber("mb_getnetmailboard"): c.ReturnInt(NetmailBoard()); return true;
    case BuiltinNumber("mb_getmsgareastats"): {
      MsgAreaRecord area;
      MsgAreaExtRecord ext;
      int32_t count = 0, lowest = 0, highest = 0;
      if (AreaArg(c, 0, area, ext)) GetMsgAreaStats(area, ext, count, lowest, highest);
      c.SetInt(1, count);
      c.SetInt(2, lowest);
      c.SetInt(3, highest);
      return true;
    }
    case BuiltinNumber("mb_silentdeletemsg"): DeleteAreaMessage(c.Int(0), c.Int(1), c.Bool(2)); return true;
    case BuiltinNumber("mb_menupost"): return true;  // reads its options, posts nothing
    case BuiltinNumber("mb_postfile"):
      PostFile(c.Int(0), c.Str(1), c.Str(2), c.Str(3), c.Str(4), "");
      return true;
    case BuiltinNumber("mb_htmlstring"): {
      const std::string text = c.Str(0);
      c.ReturnStr(Hooks().htmlString ? Hooks().htmlString(text) : text);
      return true;
    }
    case BuiltinNumber("mb_getmsglines"):
    case BuiltinNumber("mb_strbuf_count"): c.ReturnInt(static_cast<int32_t>(lines.size())); return true;
    case BuiltinNumber("mb_hasnewmail"): {
      MsgAreaRecord area;
      MsgAreaExtRecord ext;
      c.ReturnBool(AreaArg(c, 0, area, ext) && area.AreaNum() != 0 && AreaHasNewMail(area));
      return true;
    }
    case BuiltinNumber("mb_unreadcount"): {
      MsgAreaRecord area;
      MsgAreaExtRecord ext;
      int32_t first = 0;
      c.ReturnInt(AreaArg(c, 0, area, ext) && area.AreaNum() != 0 ? AreaUnreadCount(area, ext, first) : 0);
      c.SetInt(1, first);
      return true;
    }
    case BuiltinNumber("mb_markarearead"): {
      MsgAreaRecord area;
      MsgAreaExtRecord ext;
      c.ReturnBool(AreaArg(c, 0, area, ext) && area.AreaNum() != 0 && MarkAreaRead(area, ext));
      return true;
    }
    case BuiltinNumber("mb_listpage"): {
      MsgAreaRecord area;
      MsgAreaExtRecord ext;
      int32_t page = c.Int(4), pages = 1, start = -1;
      if (AreaArg(c, 0, area, ext) && area.AreaNum() != 0)
        start = ListPageStart(area, ext, c.Int(1), c.Int(2), c.Bool(3), page, pages);
      c.SetInt(4, std::max(1, page));
      c.SetInt(5, pages);
      c.ReturnInt(start);
      return true;
    }
    case BuiltinNumber("mb_search"): {
      MsgAreaRecord area;
      MsgAreaExtRecord ext;
      std::string numbers;
      bool more = false;
      if (AreaArg(c, 0, area, ext) && area.AreaNum() != 0) {
        SearchQuery q;
        q.fields = c.Int(1);
        q.text = c.Str(2);
        q.before = c.Int(3);
        // The numbers must fit one host string.
        q.maxHits = std::clamp(c.Int(4), 0, 20);
        q.sysop = CheckMsgSysopAccess(area);
        for (int32_t n : SearchArea(area, ext, q, more)) {
          if (!numbers.empty()) numbers += ' ';
          numbers += std::to_string(n);
        }
      }
      c.SetInt(5, more ? 1 : 0);
      c.ReturnStr(numbers);
      return true;
    }
    case BuiltinNumber("mb_getlastread"): {
      MsgAreaRecord area;
      MsgAreaExtRecord ext;
      c.ReturnInt(AreaArg(c, 0, area, ext) && area.AreaNum() != 0 ? AreaLastRead(area) : 0);
      return true;
    }
    case BuiltinNumber("mb_postmessage"): {
      PostInput in;
      in.area = c.Int(0);
      in.to = c.Str(1);
      in.from = c.Str(2);
      in.subject = c.Str(3);
      in.destAddr = c.Str(4);
      in.origAddr = c.Str(5);
      in.replyId = c.Str(6);
      in.flags.receiptRequest = c.Bool(7);
      in.flags.isPrivate = c.Bool(8);
      in.flags.killSent = c.Bool(9);
      in.flags.crash = c.Bool(10);
      in.flags.attach = c.Bool(11);
      in.flags.sent = c.Bool(12);
      in.lines = lines;
      in.dateText = DateStr();
      in.timeText = TimeStr(false, false);
      int32_t msgNum = c.Int(13);
      PostMessage(in, msgNum);
      c.SetInt(13, msgNum);
      return true;
    }
    case BuiltinNumber("mb_strbuf_init"):
    case BuiltinNumber("mb_strbuf_done"):
    case BuiltinNumber("mb_strbuf_clear"): lines.clear(); return true;
    case BuiltinNumber("mb_strbuf_get"): {
      const int32_t n = c.Int(0);
      c.ReturnStr(n >= 1 && static_cast<std::size_t>(n) <= lines.size() ? lines[static_cast<std::size_t>(n - 1)] : "");
      return true;
    }
    case BuiltinNumber("mb_strbuf_put"): {
      // Lines past the buffer's 6000 are not kept.
      const int32_t n = c.Int(0);
      if (n < 1 || static_cast<std::size_t>(n) > kTextLines) return true;
      if (static_cast<std::size_t>(n) > lines.size()) lines.resize(static_cast<std::size_t>(n));
      lines[static_cast<std::size_t>(n - 1)] = c.Str(1);
      return true;
    }
    case BuiltinNumber("mb_strbuf_delete"): {
      const int32_t n = c.Int(0);
      if (n >= 1 && static_cast<std::size_t>(n) <= lines.size()) lines.erase(lines.begin() + (n - 1));
      return true;
    }
    case BuiltinNumber("mb_strbuf_add"):
      if (lines.size() < kTextLines) lines.push_back(c.Str(0));
      return true;
    case BuiltinNumber("mb_form_to_strbuf"):
      lines.clear();
      if (Hooks().formLines) lines = Hooks().formLines(c.Str(0), c.Bool(1), kTextLines);
      if (lines.size() > kTextLines) lines.resize(kTextLines);
      return true;
    case BuiltinNumber("getnewsarticleheader"): {
      static const std::array<std::byte, kNewsArticleHeaderSize> zero{};
      ImportArg(c, 0, zero);
      return true;
    }
    case BuiltinNumber("mb_allowedit"): {
      MsgAreaRecord area;
      MsgAreaExtRecord ext;
      c.ReturnBool(AreaArg(c, 0, area, ext) && AllowEdit(area, ext, c.Str(1)));
      return true;
    }
    default: return false;
  }
}

// Built-ins on the script's open base.
bool BaseBuiltins(BuiltinCall& c, MsgBaseObj& b) {
  switch (c.Number()) {
    case BuiltinNumber("mb_read"): b.GoTo(c.Int(0)); b.ReadHeader(); return true;
    case BuiltinNumber("mb_write"):
      // Only onto the message asked for: GoTo of a number that is gone
      // selects the next one, whose header must not get these fields.
      b.GoTo(c.Int(0));
      // There is no ReadHeader between GoTo and RewriteHeader, because loading the stored header
      // would replace the fields the script has just set with the mb_set* calls.
      if (b.IsFound() && b.GetMsgNum() == c.Int(0)) b.RewriteHeader();
      return true;
    case BuiltinNumber("mb_messagefound"): c.ReturnBool(b.IsFound()); return true;
    case BuiltinNumber("mb_getprevious"): b.GoPrevious(); b.ReadHeader(); return true;
    case BuiltinNumber("mb_getnext"): b.GoNext(); b.ReadHeader(); return true;
    // The error code is dropped, so a script does not learn here that the write failed;
    // NewWriteMsg records it in the log.
    case BuiltinNumber("mb_addmessage"): NewWriteMsg(b); return true;
    // Answers how many messages there are, not the number of the current one, which
    // mb_getmsgnumber gives.
    case BuiltinNumber("mb_getactivemsgnum"): c.ReturnInt(b.CountMessages()); return true;
    case BuiltinNumber("mb_gethighmsgnum"): c.ReturnInt(b.GetHighMsgNum()); return true;
    case BuiltinNumber("mb_doreadmessagetext"): b.StartReading(); return true;
    case BuiltinNumber("mb_resetmessageptr"): b.StartTextRewrite(); return true;
    case BuiltinNumber("mb_endofmessage"): c.ReturnBool(b.EndOfText()); return true;
    case BuiltinNumber("mb_getmessageline"): {
      const int32_t n = c.Int(0);
      // -1 asks for the whole text in one string; another value is the maximum length for
      // ReadLine. A format that does not override GetWholeText answers with the fixed "not
      // implemented" text.
      c.ReturnStr(n == -1 ? b.GetWholeText() : b.ReadLine(n));
      return true;
    }
    case BuiltinNumber("mb_addmessageline"): AddMessageLine(c.Str(0), b); return true;
    case BuiltinNumber("mb_settowho"): b.SetToName(c.Str(0)); return true;
    case BuiltinNumber("mb_setfromwho"): b.SetFromName(c.Str(0)); return true;
    case BuiltinNumber("mb_setsubject"): b.SetSubject(c.Str(0)); return true;
    case BuiltinNumber("mb_setreturnreceipt"): b.SetReceiptRequestFlag(c.Bool(0)); return true;
    case BuiltinNumber("mb_setprivate"): b.SetPrivateFlag(c.Bool(0)); return true;
    case BuiltinNumber("mb_setreplyreceipt"): b.SetIsReceiptFlag(c.Bool(0)); return true;
    case BuiltinNumber("mb_setkillsent"): b.SetKillSentFlag(c.Bool(0)); return true;
    case BuiltinNumber("mb_setcrashmail"): b.SetCrashFlag(c.Bool(0)); return true;
    case BuiltinNumber("mb_setattachment"): b.SetAttachFlag(c.Bool(0)); return true;
    case BuiltinNumber("mb_setmarkassent"): b.SetSentFlag(c.Bool(0)); return true;
    case BuiltinNumber("mb_getmsgnumber"): c.ReturnInt(b.GetMsgNum()); return true;
    case BuiltinNumber("mb_setdestaddress"): b.SetDestAddr(AddressFrom(c.Str(0))); return true;
    case BuiltinNumber("mb_setorigaddress"): b.SetOrigAddr(AddressFrom(c.Str(0))); return true;
    case BuiltinNumber("mb_handlemessageread"): {
      MsgAreaRecord area;
      MsgAreaExtRecord ext;
      // The area is argument 1 here, not 0 as in the other area calls, because argument 0 carries
      // the flag that leaves the last-read pointers alone.
      if (AreaArg(c, 1, area, ext)) HandleMessageRead(b, area, c.Bool(0));
      return true;
    }
    case BuiltinNumber("mb_setreceived"): b.SetReceivedFlag(c.Bool(0)); return true;
    case BuiltinNumber("mb_setdatestr"): b.SetDateText(c.Str(0)); return true;
    case BuiltinNumber("mb_settimestr"): b.SetTimeText(c.Str(0)); return true;
    case BuiltinNumber("mb_gettowho"): c.ReturnStr(b.GetToName()); return true;
    case BuiltinNumber("mb_getfromwho"): c.ReturnStr(b.GetFromName()); return true;
    case BuiltinNumber("mb_getsubject"): c.ReturnStr(b.GetSubject()); return true;
    case BuiltinNumber("mb_getreturnreceipt"): c.ReturnBool(b.IsReceiptRequest()); return true;
    case BuiltinNumber("mb_getprivate"): c.ReturnBool(b.IsPrivate()); return true;
    case BuiltinNumber("mb_getreplyreceipt"): c.ReturnBool(b.IsReceipt()); return true;
    case BuiltinNumber("mb_getkillsent"): c.ReturnBool(b.IsKillSent()); return true;
    case BuiltinNumber("mb_getcrashmail"): c.ReturnBool(b.IsCrash()); return true;
    case BuiltinNumber("mb_getattachment"): c.ReturnBool(b.IsAttach()); return true;
    case BuiltinNumber("mb_getmarkassent"): c.ReturnBool(b.IsSent()); return true;
    case BuiltinNumber("mb_getdestaddress"): c.ReturnStr(AddrText(b.GetDestAddr())); return true;
    case BuiltinNumber("mb_getorigaddress"): c.ReturnStr(AddrText(b.GetOrigAddr())); return true;
    case BuiltinNumber("mb_getmarkasreceived"): c.ReturnBool(b.IsReceived()); return true;
    case BuiltinNumber("mb_getdatestr"): c.ReturnStr(b.GetDateText()); return true;
    case BuiltinNumber("mb_gettimestr"): c.ReturnStr(b.GetTimeText()); return true;
    case BuiltinNumber("mb_getreplyfirst"): c.ReturnInt(b.GetFirstReply()); return true;
    case BuiltinNumber("mb_getreplynext"): c.ReturnInt(b.GetNextReply()); return true;
    case BuiltinNumber("mb_getreplyto"): c.ReturnInt(b.GetReplyTo()); return true;
    case BuiltinNumber("mb_updatemsgtext"): {
      // Feeds the buffered lines into the text being rewritten, then RewriteText stores it and
      // reports through code, where 0 is success. mb_resetmessageptr is the call that starts such
      // a rewrite, so it belongs before this one.
      for (const std::string& line : TextLines()) AddMessageLine(line, b);
      int32_t code = 0;
      b.RewriteText(code);
      c.ReturnInt(code);
      return true;
    }
    case BuiltinNumber("mb_setreplyfirst"): b.SetFirstReply(c.Int(0)); return true;
    case BuiltinNumber("mb_setreplynext"): b.SetNextReply(c.Int(0)); return true;
    case BuiltinNumber("mb_setreplyto"): b.SetReplyTo(c.Int(0)); return true;
    default: return false;
  }
}

// Closes before freeing, since the destructor expects a closed base. Does nothing without a base,
// so it may be called twice; clearing the text lines is left to the caller.
void CloseScriptBase(ScriptSession& session) {
  if (!session.msgBase) return;
  session.msgBase->CloseBase();
  session.msgBase.reset();
}

bool MsgBaseBuiltins(BuiltinCall& c) {
  ScriptSession& session = c.Session();
  switch (c.Number()) {
    case BuiltinNumber("mb_openmsgbase"): {
      if (session.msgBase) {
        CloseScriptBase(session);
        TextLines().clear();
      }
      MsgAreaRecord area;
      MsgAreaExtRecord ext;
      MsgBasePtr base;
      const bool opened = AreaArg(c, 0, area, ext) && area.AreaNum() != 0 &&
                          OpenOrCreateBase(AreaMsgId(area, ext), base);
      if (opened) session.msgBase = std::shared_ptr<MsgBaseObj>(std::move(base));
      c.ReturnBool(opened);
      return true;
    }
    case BuiltinNumber("mb_closemessagebase"):
      CloseScriptBase(session);
      TextLines().clear();
      return true;
    case BuiltinNumber("mb_setreplynr"): SetReplyNr(c.Int(0), c.Int(1), c.Int(2)); return true;
    default: break;
  }
  if (AreaBuiltins(c)) return true;
  if (!session.msgBase) {
    // Without a base there is no text: a loop "while not mb_endofmessage"
    // must stop, not run forever.
    if (c.Number() != BuiltinNumber("mb_endofmessage")) return false;
    c.ReturnBool(true);
    return true;
  }
  return BaseBuiltins(c, *session.msgBase);
}

}  // namespace

// The hooks are moved into their static home first, and pageLine is then read from there, because
// the parameter has been moved from by that point.
void RegisterMessageBaseFamily(MsgBaseWebHooks hooks) {
  Hooks() = std::move(hooks);
  SetMsgBasePageWriter(Hooks().pageLine);
  SetFamilyHandler(BuiltinFamily::MsgBase, MsgBaseBuiltins);
}

}  // namespace kiv
