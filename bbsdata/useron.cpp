#include "bbsdata/useron.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>

#include "bbsdata/config.h"
#include "platform/hostfs.h"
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
  return file.IoResult() == 0 && put == kUserOnRecordSize;
}

int64_t NodeOffset(int32_t node) { return int64_t{node - 1} * kUserOnRecordSize; }

// The directory part of a name ("./" for none), for work files beside it.
std::string DirectoryOf(std::string_view name) {
  std::string dir = JustPath(name);
  return dir.empty() ? std::string("./") : dir;
}

// The open descriptor still is the file that bears the name (a rewrite may
// have moved a new file into its place).
bool IsCurrentFile(int fd, const std::string& name) {
  struct stat opened = {};
  struct stat named = {};
  const std::string path = ResolvePath(name);
  if (::fstat(fd, &opened) != 0 || ::stat(path.c_str(), &named) != 0) return false;
  return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

}  // namespace

bool EnsureFileExists(std::string_view name) {
  if (EntryExists(name)) return true;
  const std::string temp = TempFileName(DirectoryOf(name));
  if (temp.empty()) return false;
  FileObj mover;
  mover.Assign(temp);
  if (!mover.Rename(name, false)) {
    FileObj leftover;
    leftover.Assign(temp);
    leftover.Erase();
  }
  return EntryExists(name);
}

bool UserOnRecord::IsFree() const {
  return StripBoth(Name(), ' ').empty() || (Line() == 0 && LineNumber() == 0);
}

std::string UserOnFileName() { return GetSysPath() + "useron.bbs"; }

UserOnRecord& UserOnBuffer() {
  static UserOnRecord buffer;
  return buffer;
}

int32_t GetUserOn(std::string_view name, bool web, bool returnRecord) {
  if (returnRecord) UserOnBuffer().Clear();
  // An empty name would match every free record and every record without
  // an alias.
  if (name.empty()) return -1;
  FileObjPtr file = OpenUserOn(kShareRead);
  if (!file) return -1;
  const std::string wanted = SupCase(name);
  int32_t node = 0;
  if (web) {
    file->Seek(kFirstWebNodeOffset);
    node = kFirstWebNode - 1;
  }
  int32_t found = -1;
  UserOnRecord record;
  while (found < 0 && ReadRecord(*file, record)) {
    ++node;
    const std::string recordName = NameKey(record.Name());
    const std::string recordHandle = NameKey(record.Handle());
    const bool matches = (!recordName.empty() && recordName == wanted) ||
                         (!recordHandle.empty() && recordHandle == wanted);
    if (!matches) continue;
    const uint8_t attribute = record.Attribute();
    if ((attribute & UserOnRecord::kAttrHidden) && !web) continue;
    if (attribute & UserOnRecord::kAttrUserBit7) continue;
    found = node;
    if (returnRecord) UserOnBuffer() = record;
  }
  CloseReport(file);
  return found;
}

bool DoubleUserOn(std::string_view name) {
  const std::string wanted = NameKey(name);
  if (wanted.empty()) return false;  // would match every free record
  FileObjPtr file = OpenUserOn(kShareRead);
  if (!file) return false;
  const int32_t node = Session().NodeNumber;
  bool online = false;
  UserOnRecord record;
  while (ReadRecord(*file, record)) {
    if (NameKey(record.Name()) == wanted && record.Line() != node &&
        record.LineNumber() < kFirstWebNode)
      online = true;
  }
  CloseReport(file);
  return online;
}

bool CheckOkToSend(int32_t node, UserOnRecord& record) {
  record.Clear();
  if (node < 1) return false;
  FileObjPtr file = OpenUserOn(kShareRead);
  if (!file) return false;
  file->Seek(NodeOffset(node));
  if (!ReadRecord(*file, record)) record.Clear();
  CloseReport(file);
  const bool onNode = record.Line() == node || record.LineNumber() == node;
  return onNode && !record.Name().empty() && (record.Attribute() & UserOnRecord::kAttrHidden) == 0;
}

int32_t EmptyNodeNr(bool web) {
  FileObjPtr file = OpenUserOn(kShareRead);
  if (!file) return web ? kFirstWebNode : 1;
  const int32_t records = static_cast<int32_t>(file->FileSize() / kUserOnRecordSize);
  int32_t result = web ? std::max(kFirstWebNode, records) + 1 : records + 1;
  int32_t node = 0;
  if (web) {
    file->Seek(kFirstWebNodeOffset);
    node = kFirstWebNode - 1;
  }
  UserOnRecord record;
  while (ReadRecord(*file, record)) {
    ++node;
    if (record.IsFree()) {
      result = node;
      break;
    }
  }
  CloseReport(file);
  return result;
}

void WriteUserOn(std::string_view activityText, uint8_t status) {
  SessionState& session = Session();
  const auto user = session.exitInfo.User();
  const std::string name = GetPString(user, UserRecord::kName);
  if (name.empty()) return;
  UserOnRecord& record = UserOnBuffer();
  record.Clear();
  const int32_t node = session.NodeNumber;
  if (node < 1) return;
  NodeAllocationLock lock;
  if (!EnsureFileExists(UserOnFileName())) return;
  FileObjPtr file = OpenUserOn(kShareReadWrite);
  if (!file) return;

  // Zero records up to this node's position.
  const int64_t target = NodeOffset(node);
  static const std::array<std::byte, UserOnRecord::kSize> zeros{};
  for (int64_t size = file->FileSize(); size < target;) {
    file->Seek(size);
    const int32_t chunk = static_cast<int32_t>(std::min<int64_t>(target - size, zeros.size()));
    if (file->BlkWrite(zeros.data(), chunk) != chunk || file->IoResult() != 0) break;
    size += chunk;
  }

  record.SetStr(UserOnRecord::kName, name);
  record.SetStr(UserOnRecord::kHandle, GetPString(user, UserRecord::kHandle));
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
  record.SetU16(UserOnRecord::kNoCalls, calls < 65535 ? static_cast<uint16_t>(calls) : 65535);
  if (!record.ActivityText().empty()) record.SetU8(UserOnRecord::kStatus, 255);

  file->Seek(target);
  WriteRecord(*file, record);
  CloseReport(file);
}

void ClearUserOn() {
  SessionState& session = Session();
  const std::string name = GetPString(session.exitInfo.User(), UserRecord::kName);
  const int32_t node = session.NodeNumber;
  if (name.empty() || node < 1) return;
  if (!EntryExists(UserOnFileName())) return;  // the lock would create it
  NodeAllocationLock lock;
  FileObjPtr file = OpenUserOn(kShareReadWrite);
  if (!file) return;
  file->Seek(NodeOffset(node));
  UserOnRecord record;
  if (ReadRecord(*file, record) && SupCase(record.Name()) == SupCase(name)) {
    record.Clear();
    file->Seek(NodeOffset(node));
    WriteRecord(*file, record);
  }
  CloseReport(file);
}

// ---- Node allocation -----------------------------------------------------------

namespace {
// The outermost lock of this process, the one that holds the byte; nested
// locks only count.
NodeAllocationLock* gOutermost = nullptr;
int gLockDepth = 0;
}  // namespace

NodeAllocationLock::NodeAllocationLock() {
  if (gLockDepth > 0) {
    // A second description of the file would wait for this process's own lock.
    nested_ = held_ = true;
    ++gLockDepth;
    return;
  }
  const std::string name = UserOnFileName();
  // A rewrite moves a new file over the one locked; a lock obtained on a
  // file that no longer bears the name is given up and taken again.
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (!EnsureFileExists(name)) return;
    file_ = std::make_unique<FileObj>();
    file_->Assign(name);
    file_->SetOpenMode(kShareReadWrite);
    if (!file_->Open(1) || LockRange(*file_, kLockOffset, kLockLength) != 0) {
      file_.reset();
      return;
    }
    if (IsCurrentFile(file_->FileHandle(), name)) {
      held_ = true;
      ++gLockDepth;
      gOutermost = this;
      return;
    }
    file_.reset();  // gives up the lock with the descriptor
  }
}

NodeAllocationLock::~NodeAllocationLock() {
  if (held_) --gLockDepth;
  if (nested_ || !file_) return;
  if (held_) {
    UnlockRange(*file_, kLockOffset, kLockLength);
    gOutermost = nullptr;
  }
  file_->Close();
  file_->IoResult();
}

void NodeAllocationLock::TakeOver(FileObjPtr& file) {
  if (nested_ || !held_) {
    if (gOutermost && gOutermost != this) gOutermost->TakeOver(file);
    return;
  }
  std::swap(file_, file);
}

int32_t AllocateWebNode(std::string_view activityText, uint8_t status,
                        const std::function<void()>& prepare) {
  NodeAllocationLock lock;
  const auto user = Session().exitInfo.User();
  int32_t node = GetUserOn(GetPString(user, UserRecord::kName), true, true);
  if (node < 0) node = GetUserOn(GetPString(user, UserRecord::kHandle), true, true);
  if (node < 0) node = EmptyNodeNr(true);
  Session().NodeNumber = node;
  if (prepare) prepare();
  WriteUserOn(activityText, status);
  return node;
}

bool RewriteUserOn(const std::function<void(int32_t node, UserOnRecord& record)>& edit) {
  const std::string name = UserOnFileName();
  if (!EntryExists(name)) return false;  // the lock would create it
  NodeAllocationLock lock;
  FileObjPtr source = OpenUserOn(kShareRead);
  if (!source) return false;
  const std::string workName = TempFileName(DirectoryOf(name));
  if (workName.empty()) {
    CloseReport(source);
    return false;
  }
  auto work = std::make_unique<FileObj>();
  work->Assign(workName);
  work->SetOpenMode(kShareReadWrite);
  bool ok = work->Open(1);
  work->IoResult();
  UserOnRecord record;
  for (int32_t node = 1; ok && ReadRecord(*source, record); ++node) {
    if (edit) edit(node, record);
    ok = WriteRecord(*work, record);
  }
  CloseReport(source);
  // The new file carries the lock before it bears the name, so the process
  // keeps holding it across the swap.
  const bool carryLock =
      ok && lock.Held() &&
      LockRange(*work, NodeAllocationLock::kLockOffset, NodeAllocationLock::kLockLength) == 0;
  if (ok) ok = work->Rename(name, true);
  if (ok && carryLock) {
    lock.TakeOver(work);  // work now holds the old file, closed below
  } else if (!ok) {
    FileObj leftover;
    leftover.Assign(workName);
    leftover.Erase();
  }
  work->Close();
  work->IoResult();
  return ok;
}

}  // namespace kiv
