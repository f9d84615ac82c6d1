#include "bbsdata/config.h"
#include "support/requestscope.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "platform/boardpath.h"
#include "platform/fileobj.h"
#include "platform/fileutil.h"
#include "platform/hostfs.h"
#include "platform/log.h"

namespace kiv {

namespace {

// Indexed by DataFile, so the order must match the enum: kAkasBbs is 10 and entry 10 is akas.bbs.
// The assertion below ties only the last enumerator to the count; two swapped names would still
// compile.
constexpr std::array<std::string_view, kDataFileCount> kBareNames{
    "kivbbs.log",   "protocol.ra",  "language.ra", "limits.ra",    "events.ra",   "fgroups.ra",
    "mgroups.ra",   "files.ra",     "modem.ra",    "telnet.kiv",   "akas.bbs",    "page.ra",
    "pagestat.ra",  "messages.ra",  "taglist.ra",  "lastcall.bbs", "sysinfo.bbs", "timelog.bbs",
    "messages.kiv", "nwserver.kiv", "files.kiv"};
static_assert(static_cast<std::size_t>(DataFile::kFilesKiv) + 1 == kDataFileCount);

std::size_t Index(DataFile f) { return static_cast<std::size_t>(f); }

// The environment variables naming the board's system directory, in the
// order they are tried.
constexpr std::array<const char*, 5> kSystemVariables{"KIVBBS", "RA", "KIV", "kivbbs", "kiv"};

// getenv gives null for an unset variable, and a std::string must not be built from null. Unset
// and empty therefore look the same to callers.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string CurrentDirectory() {
  std::string buf(4096, '\0');
  // Fails when the path does not fit the buffer or the directory is gone; callers then get an
  // empty string and names stay relative.
  if (::getcwd(buf.data(), buf.size()) == nullptr) return {};
  buf.resize(buf.find('\0'));
  return ForceBack(buf);
}

// Reads one configuration record: opened for reading, denying other writers,
// tried once. A short file fills only the front of the image. Returns 0 or
// the open's error code.
int32_t ReadConfigRecord(const std::string& name, std::span<std::byte> image) {
  FileObj file;
  file.SetOpenMode(kAccessRead | kDenyWrite);
  file.Assign(name);
  // The record size is the whole image, so the single record read below covers all of it.
  if (!file.Open(static_cast<int32_t>(image.size()))) {
    int32_t code = file.IoResult();
    // A failed open that reports code 0 must not pass for success, since LoadConfiguration takes 0
    // to mean the record was read.
    return code != 0 ? code : 2;
  }
  // The outcome of the read is not passed on: a return of 0 says only that the file opened.
  file.BlkRead(image.data(), 1);
  file.Close();
  file.IoResult();
  return 0;
}

std::string OpenFailureText(const std::string& name, int32_t code) {
  return "\"" + name + "\" (" + FStr(code) + " / OS sais: \"" + IoErrorText(code) + "\")";
}

}  // namespace

// The directories a board file is looked for in, in order: the current
// directory, SysPath, the system directory of the environment. A name that
// is there as written takes one stat; a directory is read (at most once)
// only to find a name in another case.
class DataFileSearch {
 public:
  // Without a current directory it is asked for at the first look-up (no
  // request changes it).
  explicit DataFileSearch(std::optional<std::string> currentDirectory = std::nullopt)
      : dirs_{currentDirectory.value_or(std::string()),
              ConfigLoaded() ? Config().ra->SysPath() : std::string(), ForceBack(SystemPath())},
        knowsCurrent_(currentDirectory.has_value()) {}

  // The first dir + name that FileExist finds, or name itself.
  std::string Find(const std::string& name) {
    if (!knowsCurrent_) {
      dirs_[0] = CurrentDirectory();
      knowsCurrent_ = true;
    }
    // A plain name needs only the listing; anything else takes FileExist.
    const bool plain = !boardpath::TrimBlanks(name).empty() &&
                       name.find_first_of("/\\:*?") == std::string::npos;
    for (std::size_t i = 0; i < dirs_.size(); ++i) {
      // A directory named twice has already answered; so has the current
      // directory for an empty one.
      if (std::find(dirs_.begin(), dirs_.begin() + i, dirs_[i]) != dirs_.begin() + i) continue;
      if (i > 0 && dirs_[i].empty() && !dirs_[0].empty()) continue;
      std::string full = dirs_[i] + name;
      if (!plain) {
        if (FileExist(full)) return full;
        continue;
      }
      // What FileExist finds for a plain name: anything but a directory
      // (hidden files count).
      struct stat st;
      if (::stat(HostPath(full).c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) return full;
        continue;  // the name as written is a directory: no other case counts
      }
      if (!lookups_[i]) lookups_[i].emplace(dirs_[i]);
      bool absent = false;
      std::string host = lookups_[i]->Resolve(name, &absent);
      if (!absent && ::stat(host.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return full;
    }
    return name;
  }

 private:
  std::array<std::string, 3> dirs_;
  std::array<std::optional<DirectoryLookup>, 3> lookups_;
  bool knowsCurrent_;
};

namespace {

std::string LowerName(std::string_view name) {
  std::string lower(name.substr(0, kMaxShortString));
  for (char& ch : lower) ch = LoCaseChar(ch);
  return lower;
}

std::string AddressFile() { return DataFileName(DataFile::kAkasBbs); }

// Also keeps negative numbers away from the casts to std::size_t in GetAddress and SetAddress.
bool ValidAddressNumber(int32_t n) { return n >= 0 && n <= kMaxAddressNumber; }

void FillLogSettings(int32_t nodeNumber) {
  const ConfigRecord& ra = *Config().ra;
  LogSettings& log = Log();
  // Without a configured log name no entry is written: its name is not needed.
  log.configured = !ra.LogFileName().empty();
  log.fileName = log.configured ? DataFileName(DataFile::kLogFile) : std::string();
  log.logStyle = ra.LogStyle();
  log.nodeNumber = nodeNumber;
  log.systemName = ra.SystemName();
  log.sysopName = ra.SysopName();
  log.location = ra.Location();
  log.sysPath = ra.SysPath();
  log.multiLine = ra.MultiLine();
}

}  // namespace

std::string_view BareDataFileName(DataFile f) { return kBareNames[Index(f)]; }

// ---- Records ---------------------------------------------------------------

NetAddress ConfigRecord::Address(std::size_t i) const {
  if (i >= kAddressCount) return {};
  // Entry 3 starts at 1178 + 3 * 8 = 1202, with its net at 1204, node at 1206 and point at 1208.
  std::size_t at = kAddresses.offset + i * kAddressSize;
  return {U16(at), U16(at + 2), U16(at + 4), U16(at + 6)};
}

void ConfigRecord::SetAddress(std::size_t i, const NetAddress& a) {
  if (i >= kAddressCount) return;
  std::size_t at = kAddresses.offset + i * kAddressSize;
  SetU16(at, a.zone);
  SetU16(at + 2, a.net);
  SetU16(at + 4, a.node);
  SetU16(at + 6, a.point);
}

// Same field order as an entry in config.ra, so GetAddress delivers one layout whichever source
// the address comes from.
AddressRecord AddressToRecord(const NetAddress& a) {
  AddressRecord r{};
  PutU16(r, 0, a.zone);
  PutU16(r, 2, a.net);
  PutU16(r, 4, a.node);
  PutU16(r, 6, a.point);
  return r;
}

NetAddress RecordToAddress(std::span<const std::byte, 8> r) {
  return {GetU16(r, 0), GetU16(r, 2), GetU16(r, 4), GetU16(r, 6)};
}

// ---- Holder ----------------------------------------------------------------

ConfigHolder::ConfigHolder() {
  // Gives every file a usable name before InitSystemNames has run.
  for (std::size_t i = 0; i < kDataFileCount; ++i) dataFileNames[i] = std::string(kBareNames[i]);
}

ConfigHolder::~ConfigHolder() = default;
ConfigHolder::ConfigHolder(ConfigHolder&&) noexcept = default;
ConfigHolder& ConfigHolder::operator=(ConfigHolder&&) noexcept = default;

namespace {
const RequestLocal<ConfigHolder> gConfig;
}  // namespace

ConfigHolder& Config() { return *gConfig; }

// Called by both LoadConfiguration and InitSystemNames, so either finds records to work on.
void AllocateConfiguration() {
  ConfigHolder& c = Config();
  if (!c.ra) c.ra = std::make_unique<ConfigRecord>();
  if (!c.ext) c.ext = std::make_unique<ConfigExtRecord>();
}

// Turns true on allocation, before anything is read, and stays true when a load fails.
bool ConfigLoaded() { return Config().ra != nullptr; }

const std::string& DataFileName(DataFile f) {
  ConfigHolder& c = Config();
  const std::size_t i = Index(f);
  if (c.pending[i]) {
    c.pending[i] = false;
    c.dataFileNames[i] = f == DataFile::kLogFile ? GetLogFileName(c.logNode)
                                                 : c.search->Find(LowerName(kBareNames[i]));
  }
  return c.dataFileNames[i];
}

// ---- Loading ---------------------------------------------------------------

std::string SystemPath() {
  for (const char* name : kSystemVariables) {
    std::string v = Env(name);
    if (!v.empty()) return v;
  }
  return {};
}

std::string ConfigDirectory() {
  std::string dir = ForceBack(Env("KIVWEB"));
  if (dir.empty()) dir = ForceBack(SystemPath());
  return dir;
}

ConfigLoadResult LoadConfiguration(bool webMode) {
  AllocateConfiguration();
  ConfigHolder& c = Config();
  // A missing or short config.kiv must leave no script path behind.
  c.ext->SetU8(ConfigExtRecord::kScrPath.offset, 0);

  ConfigLoadResult result;
  result.scriptDirectory = webMode ? "/nul/" : "";
  const std::string dir = ConfigDirectory();
  const std::pair<const char*, std::span<std::byte>> records[] = {{"config.ra", c.ra->Bytes()},
                                                                  {"config.kiv", c.ext->Bytes()}};
  for (const auto& [file, image] : records) {
    const std::string name = dir + file;
    int32_t code = ReadConfigRecord(name, image);
    if (code == 0) continue;
    if (webMode) {
      result.loaded = false;
      // A visitor sees the file's name; the path goes to the log.
      result.errorText = OpenFailureText(file, code);
      result.errorPath = name;
      return result;
    }
    result.warnings.push_back(std::string("WARNING: Unable to open ") + file);
  }

  c.scrPath = c.ext->ScrPath();
  c.htmlPath = c.ext->HtmlPath();
  if (!c.scrPath.empty()) result.scriptDirectory = c.scrPath.substr(0, ConfigRecord::kPathChars);
  return result;
}

void InitSystemNames(int32_t nodeNumber) {
  AllocateConfiguration();
  ConfigHolder& c = Config();
  for (const Field& f : ConfigRecord::kPathFields)
    c.ra->SetStr(f, ForceBack(c.ra->Str(f)).substr(0, ConfigRecord::kPathChars));

  c.logNode = nodeNumber;
  c.pending[Index(DataFile::kLogFile)] = true;
  const std::string sysPath = c.ra->SysPath();
  c.search = std::make_unique<DataFileSearch>();
  for (std::size_t i = Index(DataFile::kProtocolRa); i < kDataFileCount; ++i) {
    const auto f = static_cast<DataFile>(i);
    const std::string_view bare = kBareNames[i];
    std::string& name = c.dataFileNames[i];
    c.pending[i] = false;
    if (f == DataFile::kTaglistRa)
      name = std::string(bare);
    else if (f == DataFile::kLastcallBbs || f == DataFile::kSysinfoBbs)
      name = sysPath + std::string(bare);
    else
      c.pending[i] = true;
  }
  FillLogSettings(nodeNumber);
}

std::string OpeningRaFile(std::string_view name) {
  return DataFileSearch(CurrentDirectory()).Find(LowerName(name));
}

std::string GetLogFileName(int32_t nodeNumber) {
  std::string name = ConfigLoaded() ? Config().ra->LogFileName() : std::string();
  // For node 3, "node*N.log" becomes "node3.log", and the next step puts the current directory in
  // front of it.
  Replace("*N", FStr(nodeNumber), name, false);
  if (JustPath(name).empty()) name = CurrentDirectory() + name;
  return name;
}

// ---- Addresses -------------------------------------------------------------

void GetAddress(int32_t n, std::span<std::byte, 8> out) {
  // Zeroed first so that each early return below already leaves the promised empty address.
  std::fill(out.begin(), out.end(), std::byte{0});
  if (!ValidAddressNumber(n)) return;
  if (n < static_cast<int32_t>(ConfigRecord::kAddressCount)) {
    if (ConfigLoaded()) {
      AddressRecord r = AddressToRecord(Config().ra->Address(static_cast<std::size_t>(n)));
      std::copy(r.begin(), r.end(), out.begin());
    }
    return;
  }
  FileObjPtr file;
  if (OpenReport(file, AddressFile(), 8, kAccessRead | kDenyNone, false, false) != 0) {
    CloseReport(file);
    return;
  }
  // Only a whole record counts; a cut-off one at the end reads as zeros.
  AddressRecord record{};
  // Address 10 is record 0 and address 255 is record 245. Reading into a local record keeps a
  // failed read from touching out.
  if (SeekReport(*file, n - 10) == 0 && ReadReport(*file, record.data(), 1) == 0)
    std::copy(record.begin(), record.end(), out.begin());
  CloseReport(file);
}

bool SetAddress(int32_t n, std::span<const std::byte, 8> in) {
  if (!ValidAddressNumber(n)) return false;
  if (n < static_cast<int32_t>(ConfigRecord::kAddressCount)) {
    if (!ConfigLoaded()) return false;
    Config().ra->SetAddress(static_cast<std::size_t>(n), RecordToAddress(in));
    return true;
  }
  FileObjPtr file;
  if (OpenReport(file, AddressFile(), 8, kAccessReadWrite | kDenyNone, true, false) != 0) {
    CloseReport(file);
    return false;
  }
  // The write is attempted only after a successful seek, so a failed one cannot overwrite another
  // record.
  bool ok = SeekReport(*file, n - 10) == 0 && WriteReport(*file, in.data(), 1) == 0;
  CloseReport(file);
  return ok;
}

// ---- Availability ----------------------------------------------------------

bool CheckDataFiles(std::string& failedName) {
  const std::string msgBase = GetMsgBasePath();
  std::vector<std::string> names;
  for (const char* user :
       {"users.bbs", "usersidx.bbs", "userskiv.bbs", "usersxi.bbs", "lastread.bbs"})
    names.push_back(msgBase + user);
  // The log, protocol.ra, modem.ra, page.ra, pagestat.ra, taglist.ra and nwserver.kiv are not in
  // this list, so their absence does not fail the check.
  for (DataFile f :
       {DataFile::kLanguageRa, DataFile::kLimitsRa, DataFile::kEventsRa, DataFile::kFgroupsRa,
        DataFile::kMgroupsRa, DataFile::kFilesRa, DataFile::kMessagesRa, DataFile::kAkasBbs,
        DataFile::kTelnetKiv, DataFile::kLastcallBbs, DataFile::kSysinfoBbs, DataFile::kTimelogBbs,
        DataFile::kMessagesKiv, DataFile::kFilesKiv})
    names.push_back(DataFileName(f));

  for (const std::string& name : names) {
    FileObjPtr file;
    int32_t code = OpenReport(file, name, 1, kAccessRead | kDenyNone, false, false);
    // Closed before the code is looked at, so the early return leaves nothing open.
    CloseReport(file);
    if (code != 0) {
      failedName = name;
      return false;
    }
  }
  failedName.clear();
  return true;
}

// ---- Values for scripts ----------------------------------------------------

std::string GetSystemName() { return ConfigLoaded() ? Config().ra->SystemName() : std::string(); }
std::string GetSysopName() { return ConfigLoaded() ? Config().ra->SysopName() : std::string(); }
std::string GetSysPath() { return ConfigLoaded() ? Config().ra->SysPath() : std::string(); }
// CheckDataFiles puts this in front of the user file names; while it is empty they are tried in
// the current directory.
std::string GetMsgBasePath() { return ConfigLoaded() ? Config().ra->MsgBasePath() : std::string(); }
std::string GetFileBasePath() {
  return ConfigLoaded() ? Config().ra->FileBasePath() : std::string();
}

}  // namespace kiv
