#include "bbsdata/websession.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

#include "bbsdata/config.h"
#include "bbsdata/useron.h"
#include "platform/hostfs.h"
#include "support/dates.h"
#include "support/sha256.h"

namespace kiv {

namespace {

int64_t RecordOffset(int32_t node) {
  return int64_t{node - kFirstWebNode} * static_cast<int64_t>(WebSessionRecord::kSize);
}

bool RandomBytes(std::byte* out, std::size_t count) {
  std::size_t got = 0;
  while (got < count) {
    const ssize_t n = ::getrandom(out + got, count - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int OpenSessionFile(int flags) {
  const std::string name = WebSessionFileName();
  auto open = [flags](const std::string& path) {
    int fd;
    do {
      fd = Host().open(path.c_str(), flags | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    return fd;
  };
  // A read opens the name as written first; only a miss looks for it in
  // another case. Creation looks first: it must not make a second file.
  if ((flags & O_CREAT) == 0) {
    const std::string written = HostPath(name);
    if (written.empty()) return -1;
    const int fd = open(written);
    if (fd >= 0 || errno != ENOENT) return fd;
    const std::string resolved = ResolveMissingPath(name);
    if (resolved == written) {
      errno = ENOENT;
      return -1;
    }
    return open(resolved);
  }
  const std::string path = ResolvePath(name);
  if (path.empty()) return -1;
  return open(path);
}

// Writes node's record in place; false when it did not all reach the file.
bool PutRecord(int fd, int32_t node, const WebSessionRecord& record) {
  if (Host().lseek(fd, static_cast<off_t>(RecordOffset(node)), SEEK_SET) < 0) return false;
  return WriteFully(fd, record.bytes.data(), record.bytes.size()) ==
         static_cast<ssize_t>(record.bytes.size());
}

}  // namespace

std::string WebSessionFileName() { return GetSysPath() + "websess.dat"; }

std::string CreateWebSecret(int32_t node, int32_t record) {
  if (node < kFirstWebNode || record < 0) return "";
  std::byte secret[kWebSecretBytes];
  if (!RandomBytes(secret, sizeof secret)) return "";
  static const char* digits = "0123456789abcdef";
  std::string text;
  for (std::byte b : secret) {
    text += digits[static_cast<unsigned>(b) >> 4];
    text += digits[static_cast<unsigned>(b) & 15];
  }
  WebSessionRecord entry;
  entry.SetI32(WebSessionRecord::kNode, node);
  entry.SetI32(WebSessionRecord::kRecord, record);
  entry.SetI32(WebSessionRecord::kCreated, static_cast<int32_t>(NowAsUnixDate()));
  const Sha256Digest digest =
      Sha256(std::string_view(reinterpret_cast<const char*>(secret), sizeof secret));
  std::copy(digest.begin(), digest.end(), entry.bytes.begin() + WebSessionRecord::kDigest);

  NodeAllocationLock lock;
  if (!lock.Held()) return "";
  const int fd = OpenSessionFile(O_RDWR | O_CREAT);
  if (fd < 0) return "";
  bool written = PutRecord(fd, node, entry);
  written = Host().close(fd) == 0 && written;
  if (!written) DropWebSecret(node);
  return written ? text : "";
}

bool WebSecretMatches(int32_t node, int32_t record, std::string_view secretText) {
  if (node < kFirstWebNode || record < 0 || secretText.size() != kWebSecretTextSize) return false;
  std::byte secret[kWebSecretBytes];
  for (std::size_t i = 0; i < kWebSecretBytes; ++i) {
    const int hi = HexValue(secretText[2 * i]), lo = HexValue(secretText[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    secret[i] = static_cast<std::byte>(hi * 16 + lo);
  }
  const int fd = OpenSessionFile(O_RDONLY);
  if (fd < 0) return false;
  WebSessionRecord entry;
  const ssize_t got = Host().pread(fd, entry.bytes.data(), entry.bytes.size(),
                                   static_cast<off_t>(RecordOffset(node)));
  Host().close(fd);
  if (got != static_cast<ssize_t>(entry.bytes.size())) return false;
  const Sha256Digest digest =
      Sha256(std::string_view(reinterpret_cast<const char*>(secret), sizeof secret));
  const bool same = ConstantTimeEqual(digest.data(),
                                      entry.bytes.data() + WebSessionRecord::kDigest,
                                      digest.size());
  return same && entry.I32(WebSessionRecord::kNode) == node &&
         entry.I32(WebSessionRecord::kRecord) == record;
}

bool DropWebSecret(int32_t node) {
  if (node < kFirstWebNode) return true;
  NodeAllocationLock lock;
  if (!lock.Held()) return false;
  const int fd = OpenSessionFile(O_RDWR);
  if (fd < 0) return errno == ENOENT;
  bool dropped = true;
  const off_t size = Host().lseek(fd, 0, SEEK_END);
  if (size > RecordOffset(node)) dropped = PutRecord(fd, node, WebSessionRecord{});
  dropped = Host().close(fd) == 0 && dropped;
  return dropped;
}

}  // namespace kiv
