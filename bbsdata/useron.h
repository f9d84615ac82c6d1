// The online-user file useron.bbs (SysPath), one record per node, shared with
// the board's lines: who is online where, this process's own node record, and
// the node allocation of web logins.
//
// The board's lines write their records without locks, whole records at their
// own position, and their layout is kept as it is. KivWEB processes
// additionally serialise their own changes of the file among themselves
// (NodeAllocationLock, on the lock file useron.lck beside it): choosing a new
// web node together with the write of its record, so two logins at the same
// moment never share a node, and every other write and rewrite, so a rewrite
// never brings back a record another KivWEB process has just freed or loses
// one it has just written. No change is made without that lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/fileobj.h"
#include "platform/workfile.h"
#include "bbsdata/record.h"

namespace kiv {

// ---- useron.bbs (record k, counted from 1, belongs to node k) --------------------
//  offset  size  field
//       0    36  Name           empty for a free node
//      36    36  Handle         alias
//      72     1  Line           node number when 255 or less, else 0
//      73     2  Baud           the exit-information Baud
//      75    26  City           the user's Location
//     101     1  Status         255 whenever ActivityText is not empty
//     102     1  Attribute      bit 0 hidden, 1 exit-info OnlineFlag,
//                               3 user Attribute bit 7, 6 listed
//     103    11  ActivityText
//     114    90  reserved       written as zero
//     204     2  NoCalls        u16, 65535 when larger
//     206     4  LineNumber     i32, the full node number
//     210     4  LastActivity   Unix time of the last write
class UserOnRecord : public RecordImage<214> {
 public:
  static constexpr Field kName{0, 36};
  static constexpr Field kHandle{36, 36};
  static constexpr std::size_t kLine = 72;
  static constexpr std::size_t kBaud = 73;  // u16
  static constexpr Field kCity{75, 26};
  static constexpr std::size_t kStatus = 101;
  static constexpr std::size_t kAttribute = 102;
  static constexpr Field kActivityText{103, 11};
  static constexpr Field kReserved{114, 90};
  static constexpr std::size_t kNoCalls = 204;       // u16
  static constexpr std::size_t kLineNumber = 206;    // i32
  static constexpr std::size_t kLastActivity = 210;  // i32

  static constexpr uint8_t kAttrHidden = 0x01;
  static constexpr uint8_t kAttrOnlineFlag = 0x02;
  static constexpr uint8_t kAttrUserBit7 = 0x08;
  static constexpr uint8_t kAttrListed = 0x40;

  std::string Name() const { return Str(kName); }
  std::string Handle() const { return Str(kHandle); }
  uint8_t Line() const { return U8(kLine); }
  uint8_t Status() const { return U8(kStatus); }
  uint8_t Attribute() const { return U8(kAttribute); }
  std::string ActivityText() const { return Str(kActivityText); }
  uint16_t NoCalls() const { return U16(kNoCalls); }
  int32_t LineNumber() const { return I32(kLineNumber); }
  int32_t LastActivity() const { return I32(kLastActivity); }

  // A free node: Name empty after trimming spaces, or Line and LineNumber 0.
  bool IsFree() const;
};
static_assert(UserOnRecord::kSize == 214);
static_assert(UserOnRecord::kActivityText.end() == UserOnRecord::kReserved.offset);
static_assert(UserOnRecord::kReserved.end() == UserOnRecord::kNoCalls);
static_assert(UserOnRecord::kLastActivity + 4 == UserOnRecord::kSize);

constexpr int32_t kUserOnRecordSize = static_cast<int32_t>(UserOnRecord::kSize);
constexpr int32_t kFirstWebNode = 1000;  // board lines use 1 to 999
constexpr int64_t kFirstWebNodeOffset = int64_t{kFirstWebNode - 1} * kUserOnRecordSize;

// SysPath + "useron.bbs".
std::string UserOnFileName();

// The process-wide online-user buffer: WriteUserOn builds its record here and
// GetUserOn can return the record it finds here.
UserOnRecord& UserOnBuffer();

// ---- Operations (each opens and closes useron.bbs within the call) ---------------
// The node (1-based record) on which name is online, or -1. With web only web
// nodes are searched and hidden users are found too. Name and Handle are
// compared trimmed and upper-cased; an empty name matches nothing. With
// returnRecord the buffer is cleared first and receives the record found.
int32_t GetUserOn(std::string_view name, bool web, bool returnRecord);

// Web node node's record holds the user (by name or by handle, as GetUserOn
// with web finds them): the record goes into the buffer (cleared otherwise).
// A signed-in page reads its own node this way instead of searching.
bool UserOnAtNode(int32_t node, std::string_view name, std::string_view handle);

// The user is online on a board line other than this process's node.
bool DoubleUserOn(std::string_view name);

// Reads node's record into record (zeros past the end of the file) and says
// whether a message may be sent to the user there.
bool CheckOkToSend(int32_t node, UserOnRecord& record);

// The node of the (skip + 1)-th listed record after node (node 0: from the
// first), a record being listed when it is taken and not hidden; the record
// goes into record (cleared when there is none) and the answer is 0 when
// there is none. Reads in pieces that grow from a few records, so a page
// of the list costs a few small reads and a long run of free board lines
// a few large ones.
int32_t NextListedUserOn(int32_t node, int32_t skip, UserOnRecord& record);

// The first free node: from 1 for board lines, from 1000 for web nodes (1001
// while the file has fewer than 1000 records).
int32_t EmptyNodeNr(bool web);

// Writes this process's node record for the session user, extending the
// file with zero records up to it; nothing when the user's Name is empty.
// Runs under the NodeAllocationLock. False when the record was not written
// (no name, the lock not had, the file not writable, the disk full).
bool WriteUserOn(std::string_view activityText, uint8_t status);

// This process's node record holds the session user (Name compared
// upper-cased, as ClearUserOn does).
bool NodeHoldsSessionUser();

// Frees this process's node record when it still holds the session user.
// Runs under the NodeAllocationLock; true when the record was freed.
bool ClearUserOn();

// ---- Node allocation among KivWEB processes -------------------------------------
// An exclusive lock on the first byte of SysPath + "useron.lck", a file of
// KivWEB's own that is created when missing and never replaced or deleted,
// so no rewrite of useron.bbs can move the lock away. The board's lines never
// see it; every KivWEB process takes it around its changes of useron.bbs. A
// lock taken while the process already holds one is nested and only counts.
// The wait is bounded (KIVWEB_LOCK_SECONDS, 10 by default); when it runs
// out, or the lock file cannot be made, Held() is false, a log line says so,
// and the caller changes nothing.
constexpr long kDefaultLockSeconds = 10;
std::string NodeLockFileName();
int NodeLockWaitMs();

// The text for a lock that could not be had: "the online-user file is busy"
// for another process holding it (error 33), else that the file cannot be
// written.
std::string OnlineFileProblem(int32_t lockError);

class NodeAllocationLock {
 public:
  NodeAllocationLock();
  ~NodeAllocationLock();
  NodeAllocationLock(const NodeAllocationLock&) = delete;
  NodeAllocationLock& operator=(const NodeAllocationLock&) = delete;

  bool Held() const { return held_; }
  // Why the lock is not held (33: another process held it all the wait).
  int32_t Error() const { return error_; }

 private:
  std::unique_ptr<LockFile> file_;
  bool held_ = false;
  bool nested_ = false;
  int32_t error_ = 0;
};

// A web login's node, under the lock: the web node on which the session user
// is already online (by Name, then Handle), else the first free web node.
// Sets the session's NodeNumber, runs prepare (when given; the session set-up
// between choosing and writing), writes the node record with WriteUserOn and
// releases. Returns the node, or -1 when the lock could not be had or the
// record could not be written.
int32_t AllocateWebNode(std::string_view activityText, uint8_t status,
                        const std::function<void()>& prepare = {});

// Rewrites useron.bbs record by record: edit sees each record (1-based node)
// and may change it. When any record changed, the new file is written as a
// work file (platform/workfile.h) beside it and moved over useron.bbs in one
// rename(), so no reader ever finds the file missing and a killed process
// leaves no copy; an unchanged file is left as it is. Runs under the
// NodeAllocationLock (a caller may hold it across, as the stale-node sweep
// does). False (useron.bbs untouched) when the lock cannot be had, the file
// or the work file cannot be opened or a write fails.
bool RewriteUserOn(const std::function<void(int32_t node, UserOnRecord& record)>& edit);

}  // namespace kiv
