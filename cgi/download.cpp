#include "cgi/download.h"
#include "support/requestscope.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <memory>

#include "bbsdata/access.h"
#include "bbsdata/areas.h"
#include "bbsdata/filebase.h"
#include "bbsdata/session.h"
#include "bbsdata/users.h"
#include "cgi/login.h"
#include "cgi/request.h"
#include "platform/hostfs.h"
#include "platform/log.h"
#include "support/dates.h"
#include "support/strings.h"

namespace kiv {

namespace {

constexpr int32_t kUnlimitedKb = 32767;

std::string HttpDate(int64_t unixTime) {
  const std::time_t t = static_cast<std::time_t>(unixTime);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[40];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return text;
}

std::string Env(const char* name) {
  const char* v = RequestVariable(name);
  return v ? v : "";
}

bool ParseNumber(std::string_view text, int64_t& value) {
  if (text.empty() || text.size() > 18) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

struct DownloadCount {
  uint32_t kb;
};

void RaiseDownloadCounters(UserBytes user, void* context) {
  const uint32_t kb = static_cast<DownloadCount*>(context)->kb;
  PutU32(user, UserRecord::kDownloads, GetU32(user, UserRecord::kDownloads) + 1);
  PutU32(user, UserRecord::kDownloadsK, GetU32(user, UserRecord::kDownloadsK) + kb);
  PutU32(user, UserRecord::kTodayK, GetU32(user, UserRecord::kTodayK) + kb);
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int Get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

bool ParseByteRange(std::string_view header, int64_t size, int64_t& first, int64_t& last,
                    bool& unsatisfiable) {
  unsatisfiable = false;
  while (!header.empty() && header.front() == ' ') header.remove_prefix(1);
  while (!header.empty() && header.back() == ' ') header.remove_suffix(1);
  if (header.substr(0, 6) != "bytes=") return false;
  header.remove_prefix(6);
  if (header.find(',') != std::string_view::npos) return false;
  const std::size_t dash = header.find('-');
  if (dash == std::string_view::npos) return false;
  const std::string_view a = header.substr(0, dash), b = header.substr(dash + 1);
  int64_t x = 0, y = 0;
  if (a.empty()) {
    // The last y bytes.
    if (!ParseNumber(b, y)) return false;
    if (y == 0 || size == 0) {
      unsatisfiable = true;
      return false;
    }
    first = std::max<int64_t>(0, size - y);
    last = size - 1;
    return true;
  }
  if (!ParseNumber(a, x)) return false;
  if (b.empty()) {
    y = size - 1;
  } else {
    if (!ParseNumber(b, y) || y < x) return false;
    y = std::min(y, size - 1);
  }
  if (x >= size) {
    unsatisfiable = true;
    return false;
  }
  first = x;
  last = y;
  return true;
}

bool PlainFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find("..") != std::string_view::npos) return false;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || c == ':' || u < 32 || u == 127) return false;
  }
  return true;
}

std::string ContentDisposition(std::string_view cp437Name) {
  std::string ascii, encoded;
  for (char c : cp437Name) {
    const auto u = static_cast<unsigned char>(c);
    ascii += (u < 32 || u >= 127 || c == '"' || c == '\\' || c == '%') ? '_' : c;
  }
  for (char b : Cp437ToUtf8(cp437Name)) {
    const auto v = static_cast<unsigned char>(b);
    const bool plain = (v >= 'A' && v <= 'Z') || (v >= 'a' && v <= 'z') || (v >= '0' && v <= '9') ||
                       v == '.' || v == '-' || v == '_' || v == '~';
    if (plain) {
      encoded += b;
    } else {
      static constexpr char kHex[] = "0123456789ABCDEF";
      encoded += '%';
      encoded += kHex[v >> 4];
      encoded += kHex[v & 15];
    }
  }
  return "attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" + encoded;
}

int32_t SendAreaFile(WebRequest& request, int32_t areaRecord, int32_t fileRecord,
                     int32_t& remainingKb) {
  SessionState& session = Session();
  if (!Login().LoggedOn || !session.UserLoggedOn) return kDownloadNotLoggedOn;
  FileAreaRecord area;
  if (areaRecord < 1 || !GetFilesRecord(area, areaRecord, false) || area.AreaNum() == 0 ||
      !CheckFileAreaAccess(area, true, false, false, false, 0))
    return kDownloadNoAccess;

  FdbFileObj base(area.AreaNum(), false, FdbFileObj::kReadWrite);
  if (base.GetError() != 0 || fileRecord < 0 || fileRecord >= base.TotalRecords())
    return kDownloadNoFile;
  base.Read(fileRecord);
  constexpr uint8_t kRefused = FilesHdrRecord::kDeleted | FilesHdrRecord::kNotAvail |
                               FilesHdrRecord::kLocked | FilesHdrRecord::kMissing;
  if (base.IsComment() || base.HasAttribute(kRefused)) return kDownloadNoFile;
  const std::string shortName = base.GetShortName();
  if (!PlainFileName(shortName)) {
    LogEntry('!', "Download refused: file name \"" + shortName + "\" in file area " +
                      std::to_string(area.AreaNum()) + " is no plain file name");
    return kDownloadBadName;
  }
  const std::string longName = base.GetFileName();

  const std::string path = ResolvePath(area.Path() + shortName);
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat st {};
  if (file.Get() < 0 || ::fstat(file.Get(), &st) != 0 || !S_ISREG(st.st_mode))
    return kDownloadNotOnDisk;
  const int64_t size = st.st_size;

  int64_t first = 0, last = size - 1;
  bool partial = false, unsatisfiable = false;
  const std::string range = Env("HTTP_RANGE");
  const std::string ifRange = Env("HTTP_IF_RANGE");
  const std::string modified = HttpDate(st.st_mtime);
  if (!range.empty() && (ifRange.empty() || ifRange == modified)) {
    partial = ParseByteRange(range, size, first, last, unsatisfiable);
    if (unsatisfiable) {
      request.WriteHeaderLine("Status:", "416 Range Not Satisfiable");
      request.WriteHeaderLine("Content-Range:", "bytes */" + std::to_string(size));
      request.SendHeader("text/plain; charset=utf-8");
      request.Write("The requested range lies past the end of the file.\r\n");
      return kDownloadRangeRefused;
    }
  }
  const int64_t length = size == 0 ? 0 : last - first + 1;
  const uint32_t kb = static_cast<uint32_t>((length + 1023) / 1024);

  // The daily limit, against the record as the file holds it now.
  UserRecord stored;
  std::array<std::byte, kUserExtBufferSize> ext{};
  const int32_t userNumber = SessionUserRecord();
  GetUserRecord(userNumber, stored.Bytes(), ext, false);
  const bool free = base.HasAttribute(FilesHdrRecord::kFree);
  const int32_t limit = session.DownloadLimit;
  if (limit != kUnlimitedKb) {
    const int64_t left = std::max<int64_t>(0, int64_t{limit} - stored.U32(UserRecord::kTodayK));
    remainingKb = static_cast<int32_t>(left);
    if (!free && int64_t{kb} > left) return kDownloadOverLimit;
  } else {
    remainingKb = kUnlimitedKb;
  }

  DownloadCount count{free ? 0u : kb};
  if (!ChangeUserRecord(userNumber, RaiseDownloadCounters, &count)) return kDownloadBusy;
  // The session's copy follows, so that writing the session user back
  // later keeps the new counts.
  RaiseDownloadCounters(session.exitInfo.User(), &count);
  // A resumed download is the same download: counted once.
  if (first == 0 && !base.CountDownload(fileRecord, PackDateTime(Now())))
    LogEntry('!', "Unable to count the download of " + shortName + " in file area " +
                      std::to_string(area.AreaNum()));
  LogEntry('>', "Download " + longName + " (" + std::to_string(length) + " bytes) by " +
                    stored.Name());

  if (partial) {
    request.WriteHeaderLine("Status:", "206 Partial Content");
    request.WriteHeaderLine("Content-Range:", "bytes " + std::to_string(first) + "-" +
                                                  std::to_string(last) + "/" + std::to_string(size));
  }
  request.WriteHeaderLine("Content-Length:", std::to_string(length));
  request.WriteHeaderLine("Content-Disposition:", ContentDisposition(longName));
  request.WriteHeaderLine("Accept-Ranges:", "bytes");
  request.WriteHeaderLine("Last-Modified:", modified);
  request.WriteHeaderLine("X-Content-Type-Options:", "nosniff");
  request.WriteHeaderLine("Cache-Control:", "private, no-store");
  request.SendHeader("application/octet-stream");
  request.Flush();

  auto piece = std::make_unique<char[]>(static_cast<std::size_t>(kDownloadPiece));
  for (int64_t at = first; at <= last && length > 0;) {
    const int64_t want = std::min<int64_t>(kDownloadPiece, last - at + 1);
    const ssize_t got = ::pread(file.Get(), piece.get(), static_cast<std::size_t>(want), at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      LogEntry('!', "Download of " + shortName + " stopped: the file ended early");
      break;
    }
    if (!request.Write(std::string_view(piece.get(), static_cast<std::size_t>(got)))) break;
    at += got;
  }
  return kDownloadSent;
}

}  // namespace kiv
