// The board's configuration (config.ra and its extension config.kiv), the
// directory it is found in, and the resolved names of the data files.
//
// Both records are kept whole as read; only the fields below are ever looked
// at. Strings are length-prefixed, numbers little-endian. Path fields hold a
// directory that ends with a separator after InitSystemNames (unless empty)
// and holds at most 60 characters.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bbsdata/record.h"
#include "support/strings.h"

namespace kiv {

// ---- config.ra -------------------------------------------------------------
//  offset  size  field
//     751    61  path 1              normalised only
//     812    61  path 2              normalised only
//     873    61  path 3              normalised only
//     934    61  path 4              normalised only
//     995    61  MsgBasePath         user base and Hudson message base
//    1056    61  SysPath             the board's system directory
//    1178    80  Addresses           10 x (zone, net, node, point) u16
//    1258    31  SystemName
//    1289     2  new-user Security
//    1291     2  new-user Credit
//    1293     4  new-user Flags
//    1297    77  OriginLine          default origin of posted messages
//    1374    36  SysopName
//    1410    89  LogFileName         may hold "*N" for the node number
//    1499..1501  new-user bytes
//    1538     1  MultiLine
//    1542     1  new-user byte
//    1547     1  LogStyle
//    2164     1  ShowMissingFiles
//    2330     1  LeftBracket         around hot keys of language texts
//    2331     1  RightBracket
//    2500, 2501  new-user bytes
//    2503   188  Location
//    2691, 2883  new-user bytes
//    2884     1  DefaultLanguage     1-based record of language.ra
//    2929     1  new-user DateFormat
//    2947     1  new-user subscription days
//    3027    61  SemaphorePath       SysPath when empty
//    3089    61  FileBasePath        file-base index files
//    3152    61  path 5              normalised only
//    3660     1  new-user byte
//    3661     2  new-user word
//    5334     1  new-user byte
//    5337     2  receipt security level
//    5339     1  receipts in netmail areas
//    5340   400  new-user CombinedAreas
//    5754    61  path 6              normalised only
// Strings the board declares without a width here (OriginLine, LogFileName,
// Location) are read no further than the next field the program uses.
class ConfigRecord : public RecordImage<6331> {
 public:
  static constexpr std::size_t kPathSize = 61;  // 60 characters
  static constexpr std::size_t kPathChars = kPathSize - 1;

  static constexpr Field kPath1{751, kPathSize};
  static constexpr Field kPath2{812, kPathSize};
  static constexpr Field kPath3{873, kPathSize};
  static constexpr Field kPath4{934, kPathSize};
  static constexpr Field kMsgBasePath{995, kPathSize};
  static constexpr Field kSysPath{1056, kPathSize};
  static constexpr Field kAddresses{1178, 80};
  static constexpr std::size_t kAddressCount = 10;
  static constexpr std::size_t kAddressSize = 8;
  static constexpr Field kSystemName{1258, 31};
  static constexpr std::size_t kNewSecurity = 1289;  // u16
  static constexpr std::size_t kNewCredit = 1291;    // u16
  static constexpr std::size_t kNewFlags = 1293;     // u32
  static constexpr Field kOriginLine{1297, 77};
  static constexpr Field kSysopName{1374, 36};
  static constexpr Field kLogFileName{1410, 89};
  static constexpr std::size_t kNewUserByte1499 = 1499;
  static constexpr std::size_t kNewUserByte1500 = 1500;
  static constexpr std::size_t kNewUserByte1501 = 1501;
  static constexpr std::size_t kMultiLine = 1538;
  static constexpr std::size_t kNewUserByte1542 = 1542;
  static constexpr std::size_t kLogStyle = 1547;
  static constexpr std::size_t kShowMissingFiles = 2164;
  static constexpr std::size_t kLeftBracket = 2330;
  static constexpr std::size_t kRightBracket = 2331;
  static constexpr std::size_t kNewUserByte2500 = 2500;
  static constexpr std::size_t kNewUserByte2501 = 2501;
  static constexpr Field kLocation{2503, 188};
  static constexpr std::size_t kNewUserByte2691 = 2691;
  static constexpr std::size_t kNewUserByte2883 = 2883;
  static constexpr std::size_t kDefaultLanguage = 2884;
  static constexpr std::size_t kNewDateFormat = 2929;
  static constexpr std::size_t kNewSubscriptionDays = 2947;
  static constexpr Field kSemaphorePath{3027, kPathSize};
  static constexpr Field kFileBasePath{3089, kPathSize};
  static constexpr Field kPath5{3152, kPathSize};
  static constexpr std::size_t kNewUserByte3660 = 3660;
  static constexpr std::size_t kNewUserWord3661 = 3661;  // u16
  static constexpr std::size_t kNewUserByte5334 = 5334;
  static constexpr std::size_t kReceiptSecurity = 5337;  // u16
  static constexpr std::size_t kNetmailReceipt = 5339;
  static constexpr Field kNewCombinedAreas{5340, 400};
  static constexpr Field kPath6{5754, kPathSize};

  // The order InitSystemNames normalises the path fields in.
  static constexpr std::array<Field, 10> kPathFields{
      kSysPath, kFileBasePath, kMsgBasePath, kPath5, kSemaphorePath,
      kPath1,   kPath4,        kPath3,       kPath2, kPath6};

  std::string SysPath() const { return Str(kSysPath); }
  std::string MsgBasePath() const { return Str(kMsgBasePath); }
  std::string FileBasePath() const { return Str(kFileBasePath); }
  std::string SemaphorePath() const { return Str(kSemaphorePath); }
  std::string SystemName() const { return Str(kSystemName); }
  std::string SysopName() const { return Str(kSysopName); }
  std::string OriginLine() const { return Str(kOriginLine); }
  std::string LogFileName() const { return Str(kLogFileName); }
  std::string Location() const { return Str(kLocation); }
  bool MultiLine() const { return U8(kMultiLine) != 0; }
  uint8_t LogStyle() const { return U8(kLogStyle); }
  bool ShowMissingFiles() const { return U8(kShowMissingFiles) != 0; }
  char LeftBracket() const { return static_cast<char>(U8(kLeftBracket)); }
  char RightBracket() const { return static_cast<char>(U8(kRightBracket)); }
  uint8_t DefaultLanguage() const { return U8(kDefaultLanguage); }
  uint16_t NewSecurity() const { return U16(kNewSecurity); }
  uint16_t NewCredit() const { return U16(kNewCredit); }
  uint32_t NewFlags() const { return U32(kNewFlags); }
  uint8_t NewDateFormat() const { return U8(kNewDateFormat); }
  uint8_t NewSubscriptionDays() const { return U8(kNewSubscriptionDays); }
  uint16_t ReceiptSecurity() const { return U16(kReceiptSecurity); }
  uint8_t NetmailReceipt() const { return U8(kNetmailReceipt); }
  std::span<const std::byte> NewCombinedAreas() const {
    return FieldBytes(bytes, kNewCombinedAreas);
  }

  // Address entry i (0 to 9); an index outside the table reads as all zeros.
  NetAddress Address(std::size_t i) const;
  void SetAddress(std::size_t i, const NetAddress& a);
};

static_assert(ConfigRecord::kSize == 6331);
static_assert(ConfigRecord::kAddresses.size ==
              ConfigRecord::kAddressCount * ConfigRecord::kAddressSize);
static_assert(FitsIn(ConfigRecord::kPath6, ConfigRecord::kSize));
static_assert(ConfigRecord::kNewCombinedAreas.end() <= ConfigRecord::kPath6.offset);
static_assert(ConfigRecord::kLocation.end() == ConfigRecord::kNewUserByte2691);
static_assert(ConfigRecord::kOriginLine.end() == ConfigRecord::kSysopName.offset);
static_assert(ConfigRecord::kLogFileName.end() == ConfigRecord::kNewUserByte1499);

// ---- config.kiv ------------------------------------------------------------
//  offset  size  field
//     270   251  HtmlPath     HTML files of the web pages
//     521   256  ScrPath      compiled script modules
class ConfigExtRecord : public RecordImage<8947> {
 public:
  static constexpr Field kHtmlPath{270, 251};
  static constexpr Field kScrPath{521, 256};

  std::string HtmlPath() const { return Str(kHtmlPath); }
  std::string ScrPath() const { return Str(kScrPath); }
};

static_assert(ConfigExtRecord::kSize == 8947);
static_assert(ConfigExtRecord::kHtmlPath.end() == ConfigExtRecord::kScrPath.offset);
static_assert(FitsIn(ConfigExtRecord::kScrPath, ConfigExtRecord::kSize));

// ---- Data-file names -------------------------------------------------------
// In the order InitSystemNames resolves them (the system log first).
enum class DataFile : uint8_t {
  kLogFile,
  kProtocolRa,
  kLanguageRa,
  kLimitsRa,
  kEventsRa,
  kFgroupsRa,
  kMgroupsRa,
  kFilesRa,
  kModemRa,
  kTelnetKiv,
  kAkasBbs,
  kPageRa,
  kPagestatRa,
  kMessagesRa,
  kTaglistRa,
  kLastcallBbs,
  kSysinfoBbs,
  kTimelogBbs,
  kMessagesKiv,
  kNwserverKiv,
  kFilesKiv,
};
constexpr std::size_t kDataFileCount = 21;

// The name a data file has before it is resolved.
std::string_view BareDataFileName(DataFile f);

// ---- The configuration holder ----------------------------------------------
class DataFileSearch;

struct ConfigHolder {
  ConfigHolder();
  ~ConfigHolder();
  ConfigHolder(ConfigHolder&&) noexcept;
  ConfigHolder& operator=(ConfigHolder&&) noexcept;
  // Both empty until start-up allocates them: the configuration is not loaded.
  std::unique_ptr<ConfigRecord> ra;
  std::unique_ptr<ConfigExtRecord> ext;
  // The program's own copies of the two config.kiv paths.
  std::string htmlPath, scrPath;
  std::array<std::string, kDataFileCount> dataFileNames;
  // After InitSystemNames: the directories the names are looked up in, and
  // which names are still to be looked up there. A name is looked up when it
  // is first asked for, so a request pays only for the files it uses.
  std::unique_ptr<DataFileSearch> search;
  std::array<bool, kDataFileCount> pending{};
  int32_t logNode = 0;  // the node the log's name is made for
};
ConfigHolder& Config();

// Zero-filled records (start-up allocates them before the load) and bare
// data-file names; a second call keeps what is there.
void AllocateConfiguration();
bool ConfigLoaded();

// ---- Loading ---------------------------------------------------------------
// The board's system directory from the environment: the first of KIVBBS,
// RA, KIV, kivbbs, kiv that is set and not empty, as it stands.
std::string SystemPath();

// The directory the configuration is read from: KIVWEB, else SystemPath(),
// with a separator added.
std::string ConfigDirectory();

struct ConfigLoadResult {
  // False only in web mode, when a record could not be opened; the rest of
  // the load did not happen.
  bool loaded = true;
  // Web mode failure: the extra text of the error page -- the file's name
  // (no directory) in double quotes, then " (", the error number,
  // " / OS sais: ", the system's text for it in double quotes, and ")";
  // and the full path of that file, for the log only.
  std::string errorText;
  std::string errorPath;
  // Console mode: "WARNING: Unable to open config.ra" and the like.
  std::vector<std::string> warnings;
  // The script directory for the current language record: "/nul/" in web
  // mode, "" otherwise, or ScrPath (60 characters at most) when configured.
  std::string scriptDirectory;
};
ConfigLoadResult LoadConfiguration(bool webMode);

// Normalises the path fields, fixes where the data-file names are resolved
// (each when it is first asked for) and hands the system log its settings.
// nodeNumber is the session's node.
void InitSystemNames(int32_t nodeNumber);

const std::string& DataFileName(DataFile f);

// The name a data file is opened under: the lower-cased name in the current
// directory, else in SysPath, else in the environment's system directory,
// else the bare lower-cased name.
std::string OpeningRaFile(std::string_view name);

// LogFileName with "*N" replaced by the node number, in the current
// directory unless it names a directory.
std::string GetLogFileName(int32_t nodeNumber);

// ---- Network addresses -----------------------------------------------------
// 0 to 9: the table in config.ra (changes stay in memory); 10 to 255: record
// n - 10 of akas.bbs. Other numbers are refused.
using AddressRecord = std::array<std::byte, 8>;
AddressRecord AddressToRecord(const NetAddress& a);
NetAddress RecordToAddress(std::span<const std::byte, 8> r);
constexpr int32_t kMaxAddressNumber = 255;
// Fills out (all zeros when there is no such address).
void GetAddress(int32_t n, std::span<std::byte, 8> out);
// True when stored.
bool SetAddress(int32_t n, std::span<const std::byte, 8> in);

// ---- Availability ----------------------------------------------------------
// Test-opens every data file; on failure gives the name of the first that
// did not open.
bool CheckDataFiles(std::string& failedName);

// ---- Values for scripts ----------------------------------------------------
// "" while the configuration is not loaded.
std::string GetSystemName();
std::string GetSysopName();
std::string GetSysPath();
std::string GetMsgBasePath();
std::string GetFileBasePath();

}  // namespace kiv
