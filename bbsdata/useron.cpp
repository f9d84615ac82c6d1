#include "bbsdata/useron.h"
#include "support/requestscope.h"

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "bbsdata/config.h"
#include "platform/log.h"
#include "platform/workfile.h"
#include "bbsdata/session.h"
#include "bbsdata/users.h"
#include "support/dates.h"
#include "support/strings.h"

namespace kiv {

namespace {

constexpr int32_t kShareRead = kAccessRead | kDenyNone;
constexpr int32_t kShareReadWrite = kAccessReadWrite | kDenyNone;

// The form in which names are compared: spaces trimmed at both ends, upper
// case by the code-page-437 map.
std::string NameKey(std::string_view s) { return SupCase(StripBoth(s, ' ')); }

FileObjPtr OpenUserOn(int32_t mode) {
  FileObjPtr file;
  if (OpenReport(file, UserOnFileName(), 1, mode, false, false) != 0) file.reset();
  return file;
}

// One whole record from the current position; false at the end of the file
// (a partial record at the end counts as none).
bool ReadRecord(FileObj& file, UserOnRecord& record) {
  const int32_t got = file.BlkRead(record.bytes.data(), kUserOnRecordSize);
  file.IoResult();
  return got == kUserOnRecordSize;
}

bool WriteRecord(FileObj& file, const UserOnRecord& record) {
  const int32_t put = file.BlkWrite(record.bytes.data(), kUserOnRecordSize);
  // IoResult is asked first so that the error state is fetched even when the count is already
  // short.
  return file.IoResult() == 0 && put == kUserOnRecordSize;
}

// Nodes count from 1, so node 1 is at offset 0 and node 3 two records in. Callers must rule out
// nodes below 1, which would give a negative offset.
int64_t NodeOffset(int32_t node) { return int64_t{node - 1} * kUserOnRecordSize; }

// The records from the current position to the end, read in large pieces
// (a thousand nodes are one read, not a thousand); visit gets each record
// with its node (1-based) and returns false to stop.
constexpr int32_t kRecordsPerRead = 1024;

template <typename Visit>
void ForEachRecord(FileObj& file, Visit visit) {
  std::vector<std::byte> piece(static_cast<std::size_t>(kRecordsPerRead) * UserOnRecord::kSize);
  int32_t node = file.FilePos() / kUserOnRecordSize;
  UserOnRecord record;
  for (;;) {
    const int32_t got = file.BlkRead(piece.data(), kRecordsPerRead * kUserOnRecordSize);
    file.IoResult();
    const int32_t records = got / kUserOnRecordSize;  // a cut last record is none
    for (int32_t i = 0; i < records; ++i) {
      std::copy_n(piece.data() + static_cast<std::size_t>(i) * UserOnRecord::kSize, UserOnRecord::kSize,
                  record.bytes.begin());
      if (!visit(++node, record)) return;
    }
    if (records < kRecordsPerRead) return;
  }
}

// The record matches a name (upper-cased) as GetUserOn finds it: by Name or
// by Handle, hidden users only when web, never a record with bit 3.
bool Matches(const UserOnRecord& record, const std::string& wanted, bool web) {
  const std::string recordName = NameKey(record.Name());
  const std::string recordHandle = NameKey(record.Handle());
  const bool matches = (!recordName.empty() && recordName == wanted) ||
                       (!recordHandle.empty() && recordHandle == wanted);
  if (!matches) return false;
  const uint8_t attribute = record.Attribute();
  if ((attribute & UserOnRecord::kAttrHidden) && !web) return false;
  return (attribute & UserOnRecord::kAttrUserBit7) == 0;
}

}  // namespace

bool UserOnRecord::IsFree() const {
  return StripBoth(Name(), ' ').empty() || (Line() == 0 && LineNumber() == 0);
}

std::string UserOnFileName() { return GetSysPath() + "useron.bbs"; }

namespace {
const RequestLocal<UserOnRecord> gUserOnBuffer;
}  // namespace

UserOnRecord& UserOnBuffer() { return *gUserOnBuffer; }

int32_t GetUserOn(std::string_view name, bool web, bool returnRecord) {
  if (returnRecord) UserOnBuffer().Clear();
  // An empty name would match every free record and every record without
  // an alias.
  if (name.empty()) return -1;
  FileObjPtr file = OpenUserOn(kShareRead);
  if (!file) return -1;
  const std::string wanted = SupCase(name);
  if (web) file->Seek(kFirstWebNodeOffset);
  int32_t found = -1;
  ForEachRecord(*file, [&](int32_t node, const UserOnRecord& record) {
    if (!Matches(record, wanted, web)) return true;
    found = node;
    if (returnRecord) UserOnBuffer() = record;
    return false;
  });
  CloseReport(file);
  return found;
}

bool UserOnAtNode(int32_t node, std::string_view name, std::string_view handle) {
  UserOnBuffer().Clear();
  if (node < kFirstWebNode) return false;
  FileObjPtr file = OpenUserOn(kShareRead);
  if (!file) return false;
  file->Seek(NodeOffset(node));
  UserOnRecord record;
  const bool read = ReadRecord(*file, record);
  CloseReport(file);
  const bool holds = read && ((!name.empty() && Matches(record, SupCase(name), true)) ||
                              (!handle.empty() && Matches(record, SupCase(handle), true)));
  if (holds) UserOnBuffer() = record;
  return holds;
}

bool DoubleUserOn(std::string_view name) {
  const std::string wanted = NameKey(name);
  if (wanted.empty()) return false;  // would match every free record
  FileObjPtr file = OpenUserOn(kShareRead);
  if (!file) return false;
  const int32_t node = Session().NodeNumber;
  bool online = false;
  ForEachRecord(*file, [&](int32_t, const UserOnRecord& record) {
    if (NameKey(record.Name()) == wanted && record.Line() != node &&
        record.LineNumber() < kFirstWebNode)
      online = true;
    return true;
  });
  CloseReport(file);
  return online;
}

int32_t NextListedUserOn(int32_t node, int32_t skip, UserOnRecord& record) {
  record.Clear();
  if (node < 0) node = 0;
  if (skip < 0) skip = 0;
  FileObjPtr file = OpenUserOn(kShareRead);
  if (!file) return 0;
  file->Seek(NodeOffset(node + 1));
  std::vector<std::byte> piece;
  int32_t perRead = 4;  // a dense list finds its next record in the first piece
  int32_t found = 0;
  while (found == 0) {
    piece.resize(static_cast<std::size_t>(perRead) * UserOnRecord::kSize);
    const int32_t got = file->BlkRead(piece.data(), perRead * kUserOnRecordSize);
    file->IoResult();
    const int32_t records = got / kUserOnRecordSize;  // a cut last record is none
    for (int32_t i = 0; i < records; ++i) {
      ++node;
      std::copy_n(piece.data() + static_cast<std::size_t>(i) * UserOnRecord::kSize, UserOnRecord::kSize,
                  record.bytes.begin());
      if (record.IsFree() || (record.Attribute() & UserOnRecord::kAttrHidden)) continue;
      if (skip-- == 0) {
        found = node;
        break;
      }
    }
    if (found == 0 && records < perRead) break;
    perRead = std::min(perRead * 4, kRecordsPerRead);
  }
  CloseReport(file);
  if (found == 0) record.Clear();
  return found;
}

bool CheckOkToSend(int32_t node, UserOnRecord& record) {
  record.Clear();
  if (node < 1) return false;
  FileObjPtr file = OpenUserOn(kShareRead);
  if (!file) return false;
  file->Seek(NodeOffset(node));
  if (!ReadRecord(*file, record)) record.Clear();
  CloseReport(file);
  // The record has to name the node it sits at. Line is 0 for nodes above 255, so there LineNumber
  // decides; a zeroed record fails because node is at least 1. The caller's record stays filled
  // even when a hidden user makes the answer false.
  const bool onNode = record.Line() == node || record.LineNumber() == node;
  return onNode && !record.Name().empty() && (record.Attribute() & UserOnRecord::kAttrHidden) == 0;
}

int32_t EmptyNodeNr(bool web) {
  FileObjPtr file = OpenUserOn(kShareRead);
  if (!file) return web ? kFirstWebNode : 1;
  const int32_t records = static_cast<int32_t>(file->FileSize() / kUserOnRecordSize);
  int32_t result = web ? std::max(kFirstWebNode, records) + 1 : records + 1;
  if (web) file->Seek(kFirstWebNodeOffset);
  ForEachRecord(*file, [&](int32_t node, const UserOnRecord& record) {
    if (!record.IsFree()) return true;
    result = node;
    return false;
  });
  CloseReport(file);
  return result;
}

bool WriteUserOn(std::string_view activityText, uint8_t status) {
  SessionState& session = Session();
  const auto user = session.exitInfo.User();
  const std::string name = GetPString(user, UserRecord::kName);
  if (name.empty()) return false;
  UserOnRecord& record = UserOnBuffer();
  record.Clear();
  const int32_t node = session.NodeNumber;
  if (node < 1) return false;
  NodeAllocationLock lock;
  if (!lock.Held() || !CreateIfMissing(UserOnFileName())) return false;
  FileObjPtr file = OpenUserOn(kShareReadWrite);
  if (!file) return false;

  // Zero records up to this node's position.
  const int64_t target = NodeOffset(node);
  static const std::array<std::byte, UserOnRecord::kSize> zeros{};
  // The gap is filled with zero records, which IsFree reports as free. A partial record at the end
  // is completed too: for node 3 and a file of 300 bytes the target is 428, so one chunk of 128
  // bytes closes the gap.
  for (int64_t size = file->FileSize(); size < target;) {
    file->Seek(size);
    const int32_t chunk = static_cast<int32_t>(std::min<int64_t>(target - size, zeros.size()));
    if (file->BlkWrite(zeros.data(), chunk) != chunk || file->IoResult() != 0) break;
    size += chunk;
  }

  record.SetStr(UserOnRecord::kName, name);
  record.SetStr(UserOnRecord::kHandle, GetPString(user, UserRecord::kHandle));
  // One byte cannot hold a node above 255, so it gets 0 here and LineNumber carries the full
  // number.
  record.SetU8(UserOnRecord::kLine, node <= 255 ? static_cast<uint8_t>(node) : 0);
  record.SetU16(UserOnRecord::kBaud, session.exitInfo.Baud());
  record.SetStr(UserOnRecord::kCity, GetPString(user, UserRecord::kLocation));
  record.SetU8(UserOnRecord::kStatus, status);
  record.SetI32(UserOnRecord::kLineNumber, node);
  record.SetI32(UserOnRecord::kLastActivity, static_cast<int32_t>(NowAsUnixDate()));
  const uint8_t userAttribute = GetU8(user, UserRecord::kAttribute);
  const uint8_t userAttribute2 = GetU8(user, UserRecord::kAttribute2);
  uint8_t attribute = (userAttribute2 & UserRecord::kAttr2Hidden) ? UserOnRecord::kAttrHidden
                                                                  : UserOnRecord::kAttrListed;
  if (session.exitInfo.OnlineFlag()) attribute |= UserOnRecord::kAttrOnlineFlag;
  if (userAttribute & 0x80) attribute |= UserOnRecord::kAttrUserBit7;
  record.SetU8(UserOnRecord::kAttribute, attribute);
  record.SetStr(UserOnRecord::kActivityText, Under2Norm(activityText).substr(0, 10));
  const uint32_t calls = GetU32(user, UserRecord::kNoCalls);
  // Capped, not truncated: 70000 calls are stored as 65535, where a cast would give 4464.
  record.SetU16(UserOnRecord::kNoCalls, calls < 65535 ? static_cast<uint16_t>(calls) : 65535);
  // A text that is not empty replaces the caller's status with 255, so the status argument counts
  // only without a text.
  if (!record.ActivityText().empty()) record.SetU8(UserOnRecord::kStatus, 255);

  file->Seek(target);
  bool written = WriteRecord(*file, record);
  file->Close();
  // A full disk may only show when the data leaves for the file.
  written = file->IoResult() == 0 && written;
  return written;
}

namespace {

// Opens useron.bbs at this process's node when the session has a user and
// a node, and says whether the node's record still holds that user (Name
// compared upper-cased, without trimming).
bool SessionNodeRecord(int32_t mode, FileObjPtr& file, bool& holds) {
  SessionState& session = Session();
  const std::string name = GetPString(session.exitInfo.User(), UserRecord::kName);
  const int32_t node = session.NodeNumber;
  holds = false;
  if (name.empty() || node < 1) return false;
  file = OpenUserOn(mode);
  if (!file) return false;
  file->Seek(NodeOffset(node));
  UserOnRecord record;
  holds = ReadRecord(*file, record) && SupCase(record.Name()) == SupCase(name);
  // Reading moved the position past the record; ClearUserOn writes from here and would otherwise
  // hit the next node. On true the file is open and the caller has to close it.
  file->Seek(NodeOffset(node));
  return true;
}

}  // namespace

bool NodeHoldsSessionUser() {
  FileObjPtr file;
  bool holds = false;
  if (SessionNodeRecord(kShareRead, file, holds)) CloseReport(file);
  return holds;
}

bool ClearUserOn() {
  const SessionState& session = Session();
  // Tested before the lock is taken, so a session with no record to clear does not wait for it.
  if (GetPString(session.exitInfo.User(), UserRecord::kName).empty() || session.NodeNumber < 1)
    return false;
  NodeAllocationLock lock;
  if (!lock.Held()) return false;
  FileObjPtr file;
  bool holds = false;
  if (!SessionNodeRecord(kShareReadWrite, file, holds)) return false;
  bool cleared = false;
  // Another user may have been given the node since; that record is left alone and the result is
  // false.
  if (holds) {
    UserOnRecord record;  // 214 zero bytes
    cleared = WriteRecord(*file, record);
  }
  CloseReport(file);
  return cleared;
}

// ---- Node allocation -----------------------------------------------------------

namespace {
// Locks of this process: only the outermost holds the lock file.
const RequestLocal<int> gLockDepthOf;
}  // namespace

std::string NodeLockFileName() { return GetSysPath() + "useron.lck"; }

int NodeLockWaitMs() {
  const long seconds = EnvNumber("KIVWEB_LOCK_SECONDS", kDefaultLockSeconds);
  // Clamped before the conversion, so the wait lies between 1000 and 600000 ms: 0 seconds becomes
  // 1, 900 becomes 600.
  return static_cast<int>(std::clamp<long>(seconds, 1, 600) * 1000);
}

std::string OnlineFileProblem(int32_t lockError) {
  return lockError == 33 ? "the online-user file is busy"
                         : "the online-user file cannot be written";
}

NodeAllocationLock::NodeAllocationLock() {
  if (*gLockDepthOf > 0) {
    // A second description of the lock file would wait for this process's
    // own lock.
    nested_ = held_ = true;
    ++*gLockDepthOf;
    return;
  }
  file_ = std::make_unique<LockFile>(NodeLockFileName(), NodeLockWaitMs());
  held_ = file_->Held();
  if (held_) {
    ++*gLockDepthOf;
    return;
  }
  error_ = file_->Error();
  file_.reset();
  LogEntry('!', OnlineFileProblem(error_) +
                    (error_ == 33 ? std::string() : " (error " + FStr(error_) + ")"));
}

NodeAllocationLock::~NodeAllocationLock() {
  if (held_) --*gLockDepthOf;
}

int32_t AllocateWebNode(std::string_view activityText, uint8_t status,
                        const std::function<void()>& prepare) {
  NodeAllocationLock lock;
  // The file the node is chosen from is the file it is written to.
  if (!lock.Held() || !CreateIfMissing(UserOnFileName())) return -1;
  const auto user = Session().exitInfo.User();
  // A node this user already has, by name or else by alias, is reused before a free one is sought.
  // The search leaves its match in UserOnBuffer, or an empty record when there is none.
  int32_t node = GetUserOn(GetPString(user, UserRecord::kName), true, true);
  if (node < 0) node = GetUserOn(GetPString(user, UserRecord::kHandle), true, true);
  if (node < 0) node = EmptyNodeNr(true);
  // Set before prepare and WriteUserOn, which takes the node from the session. prepare can still
  // read the earlier record in UserOnBuffer; WriteUserOn then clears it. A failed write returns -1
  // but leaves NodeNumber set.
  Session().NodeNumber = node;
  if (prepare) prepare();
  return WriteUserOn(activityText, status) ? node : -1;
}

bool RewriteUserOn(const std::function<void(int32_t node, UserOnRecord& record)>& edit) {
  const std::string name = UserOnFileName();
  if (!EntryExists(name)) return false;
  NodeAllocationLock lock;
  if (!lock.Held()) return false;
  FileObjPtr source = OpenUserOn(kShareRead);
  if (!source) return false;
  // The whole file at once: a few megabytes at most, and the lock is held
  // for as short a time as the disk allows.
  const int64_t records = source->FileSize() / kUserOnRecordSize;
  std::vector<std::byte> bytes(static_cast<std::size_t>(records) * UserOnRecord::kSize);
  const int32_t got = bytes.empty() ? 0 : source->BlkRead(bytes.data(), static_cast<int32_t>(bytes.size()));
  const bool read = source->IoResult() == 0 && got == static_cast<int32_t>(bytes.size());
  CloseReport(source);
  if (!read) return false;
  bool changed = false;
  UserOnRecord record;
  for (int64_t i = 0; i < records; ++i) {
    std::byte* at = bytes.data() + i * UserOnRecord::kSize;
    std::copy_n(at, UserOnRecord::kSize, record.bytes.begin());
    if (edit) edit(static_cast<int32_t>(i + 1), record);
    // Compared byte by byte with the original, so an edit that puts back the same values does not
    // cause a rewrite.
    if (!std::equal(record.bytes.begin(), record.bytes.end(), at)) {
      std::copy(record.bytes.begin(), record.bytes.end(), at);
      changed = true;
    }
  }
  // An unchanged file is not replaced: a board line writing its record
  // meanwhile keeps what it wrote.
  if (!changed) return true;
  WorkFile work(name);
  return work.Ready() && work.Write(bytes.data(), bytes.size()) && work.Commit();
}

}  // namespace kiv
