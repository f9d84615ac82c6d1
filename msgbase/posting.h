// Posting and area operations between the scripts and the message-base
// object: whole messages posted into an area (kludges, tear and origin
// lines, retries of a locked base), return receipts, reply chains, deletion
// with its access check, the mark list, area statistics and new-mail flags
// read straight from the message files.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bbsdata/areas.h"
#include "msgbase/msgbase.h"

namespace kiv {

inline constexpr char kPidKludge[] = "\x01PID: KivBBS/OS2 v0.10.rc1";
inline constexpr int kWriteAttempts = 10;

struct PostFlags {
  bool receiptRequest = false;
  bool isPrivate = false;
  bool isReceipt = false;
  bool killSent = false;
  bool crash = false;
  bool attach = false;
  bool sent = false;
  bool received = false;
};

struct PostInput {
  int32_t area = 0;
  std::string to, from, subject;
  PostFlags flags;
  std::span<const std::string> lines;
  std::string destAddr, origAddr;  // texts; empty: the area's own
  std::string dateText, timeText;
  std::string replyId;  // MSGID of the message answered, empty for none
};

// The area's records; false when area is 0 or names no used record.
bool ReadArea(int32_t area, MsgAreaRecord& record, MsgAreaExtRecord& ext);
// The identifier of the area's base.
std::string AreaMsgId(const MsgAreaRecord& record, const MsgAreaExtRecord& ext);
// The area's network address (its AKA).
NetAddress AreaAddress(const MsgAreaRecord& record);

// Posts one message; msgNum becomes its number, and stays as it was when
// nothing was stored. False when nothing was stored.
bool PostMessage(const PostInput& input, int32_t& msgNum);
// WriteMessage, up to 10 attempts, each failure logged; the last code.
int32_t NewWriteMsg(MsgBaseObj& base);
void AddMessageLine(std::string_view line, MsgBaseObj& base);
void AddOriginLine(const MsgAreaRecord& area, MsgBaseObj& base);
// The MSGID kludge line for a message from address.
std::string MessageIdText(const NetAddress& address);

// Links reply into the chain of parent in the area.
void SetReplyNr(int32_t area, int32_t parent, int32_t reply);
// A message being read: Received flag, return receipt, last-read pointer.
void HandleMessageRead(MsgBaseObj& base, const MsgAreaRecord& area, bool noLastRead);
// Posts a text file (a board data file) as a private message.
void PostFile(int32_t area, std::string_view from, std::string_view to, std::string_view subject,
              std::string_view fileName, std::string_view firstLine);
// The one point every line of a posted file passes through (the display-code
// expansion installs itself here); lines pass unchanged until then.
void SetPostFileLineFilter(std::function<std::string(std::string_view)> filter);

void GetMsgAreaStats(const MsgAreaRecord& area, const MsgAreaExtRecord& ext, int32_t& count,
                     int32_t& lowest, int32_t& highest);
int32_t AreaHighest(const MsgAreaRecord& area);
int32_t AreaLastRead(const MsgAreaRecord& area);
bool AreaHasNewMail(const MsgAreaRecord& area);

// Deletes message msgNum of area, after the delete access check when
// checkAccess is set; a refusal or a missing message is logged.
void DeleteAreaMessage(int32_t area, int32_t msgNum, bool checkAccess);

bool InMarkList(int32_t a, int32_t b);
void AddToMarkList(int32_t a, int32_t b);

// The number of the first netmail area, 0 when there is none.
int32_t NetmailBoard();
// zone:net/node.point with all four numbers.
std::string AreaAddressText(int32_t area);

}  // namespace kiv
