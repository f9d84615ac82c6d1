// Languages: the language.ra record of the session's language (above all its
// script directory) and the language-string reader. This program never opens
// a language-string file, so the reader's entry table stays empty and every
// text it is asked for is empty; scripts written for the board get these
// empty answers, never errors.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/fileobj.h"
#include "bbsdata/session.h"

namespace kiv {

// Loads record n (0-based) of language.ra into the session's language record;
// a record the file does not hold gives the configured default language's
// record. Each directory field then ends with a separator (at most 60
// characters). A language.ra that cannot be opened ends the program with the
// error report.
void ReadLanguageRa(int32_t n);

// The language-string reader.
class RalObj {
 public:
  static constexpr int32_t kMaxEntries = 715;
  static constexpr int32_t kIndexWords = kMaxEntries + 1;  // word 0: entry count
  static constexpr int32_t kCacheSize = 16384;

  // A text provider asked first for every entry.
  using TextOverride = std::function<std::string(int32_t entry)>;

  explicit RalObj(std::string fileName = "english.ral");
  virtual ~RalObj() = default;
  RalObj(const RalObj&) = delete;
  RalObj& operator=(const RalObj&) = delete;

  // The text of entry n (1 to 715 and within the entry count); empty for
  // every other number.
  virtual std::string Get(int32_t n);
  virtual int32_t GetEntries();
  // The first character of the text, upper-cased, without the colour prefix;
  // character 0 for an empty text.
  virtual char ralGetKey(int32_t n);
  // The text up to and including its first space, trimmed of spaces.
  virtual std::string ralGetKeys(int32_t n);
  virtual std::string ralGetStr(int32_t n);
  virtual std::string GetTitleInfo();

  // The last character of the text, as a one-character string.
  std::string GetDefaultKey(int32_t n);
  // The text ends with the byte FF hex.
  bool HasKey(int32_t n);
  int32_t GetColor(int32_t n);
  // LeftBracket + key + RightBracket + " " + text.
  std::string GetDsp(int32_t n);
  // Empties the read cache.
  void ResetCache() { cacheStart_ = -1; }

  bool InitFailed() const { return initFailed_; }
  bool ShowKeys() const { return showKeys_; }
  const std::string& FileName() const { return fileName_; }
  int32_t FileSize() const { return fileSize_; }
  int32_t CacheStart() const { return cacheStart_; }
  void SetOverride(TextOverride provider) { override_ = std::move(provider); }

 private:
  bool initFailed_ = false;
  bool showKeys_ = true;
  std::string fileName_;
  FileObjPtr ralFile_;  // none: no language-string file is opened
  std::unique_ptr<uint16_t[]> index_;
  std::unique_ptr<std::byte[]> cache_;
  int32_t cacheStart_ = -1;
  int32_t fileSize_ = 0;
  TextOverride override_;
};

// The program's one reader.
RalObj& Ral();

}  // namespace kiv
