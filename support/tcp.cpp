// TCP connection and server objects over POSIX sockets.
#include "support/tcp.h"
#include "support/requestscope.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <resolv.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kiv {

namespace {

// Host errno values whose BSD number differs; the others up to 34 are the
// same on both.
struct ErrnoPair {
  // Taken from the platform's own macros, so the table fits whatever numbers the host uses.
  int host;
  // Without the 10000 offset, which SocketErrorNumber adds and SocketErrorText subtracts.
  int32_t bsd;
};
// Searched linearly in both directions, host to BSD and back. Each BSD number appears once, so the
// way back is unambiguous.
constexpr ErrnoPair kErrnoTable[] = {
    {EDEADLK, 11},         {EAGAIN, 35},          {EINPROGRESS, 36},     {EALREADY, 37},
    {ENOTSOCK, 38},        {EDESTADDRREQ, 39},    {EMSGSIZE, 40},        {EPROTOTYPE, 41},
    {ENOPROTOOPT, 42},     {EPROTONOSUPPORT, 43}, {ESOCKTNOSUPPORT, 44}, {EOPNOTSUPP, 45},
    {EPFNOSUPPORT, 46},    {EAFNOSUPPORT, 47},    {EADDRINUSE, 48},      {EADDRNOTAVAIL, 49},
    {ENETDOWN, 50},        {ENETUNREACH, 51},     {ENETRESET, 52},       {ECONNABORTED, 53},
    {ECONNRESET, 54},      {ENOBUFS, 55},         {EISCONN, 56},         {ENOTCONN, 57},
    {ESHUTDOWN, 58},       {ETOOMANYREFS, 59},    {ETIMEDOUT, 60},       {ECONNREFUSED, 61},
    {ELOOP, 62},           {ENAMETOOLONG, 63},    {EHOSTDOWN, 64},       {EHOSTUNREACH, 65},
    {ENOTEMPTY, 66},       {EDQUOT, 69},          {ESTALE, 70},          {ENOLCK, 77},
    {ENOSYS, 78},          {EIDRM, 82},           {ENOMSG, 83},          {EOVERFLOW, 84},
    {ECANCELED, 85},       {EILSEQ, 86},          {EBADMSG, 89},         {EMULTIHOP, 90},
    {ENOLINK, 91},         {EPROTO, 92},
};
// Stands in for a host error that has no BSD counterpart, giving 10005.
constexpr int32_t kBsdIo = 5;
constexpr int32_t kBsdSameUpTo = 34;

const RequestLocal<int32_t> gLastSocketError;

// Records a failing call's errno; returns its socket error number.
int32_t NoteFailure(int err) {
  *gLastSocketError = SocketErrorNumber(err);
  return *gLastSocketError;
}

// Names are looked up without the C library's name-service modules:
// kivweb is a static program, and a static program cannot load those
// modules safely (they must come from the very C library it was linked
// with). So the look-ups read /etc/hosts themselves, then ask the DNS
// servers of /etc/resolv.conf through the resolver library.
constexpr char kHostsFile[] = "/etc/hosts";

// A failed DNS query's h_errno as a socket error number.
int32_t NoteResolverFailure(int herr) {
  *gLastSocketError = herr == TRY_AGAIN     ? kSockTryAgain
                      : herr == NO_RECOVERY ? kSockNoRecovery
                                            : kSockHostNotFound;
  return *gLastSocketError;
}

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Walks the IPv4 lines of the hosts file: each address with its names,
// until visit says to stop.
template <typename Visit>
void ForEachHostsLine(Visit visit) {
  FILE* f = std::fopen(kHostsFile, "re");
  if (!f) return;
  char line[1024];
  bool done = false;
  while (!done && std::fgets(line, sizeof line, f)) {
    std::string text(line);
    text = text.substr(0, text.find('#'));
    std::vector<std::string> words;
    size_t p = 0;
    while (p < text.size()) {
      while (p < text.size() && std::isspace(static_cast<unsigned char>(text[p]))) ++p;
      size_t end = p;
      while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end]))) ++end;
      if (end > p) words.push_back(text.substr(p, end - p));
      p = end;
    }
    in_addr address{};
    if (words.size() < 2 || ::inet_pton(AF_INET, words[0].c_str(), &address) != 1) continue;
    words.erase(words.begin());
    done = visit(address.s_addr, words);
  }
  std::fclose(f);
}

// One DNS query through the resolver library; the answer's length, or -1
// with the socket error set.
int DnsQuery(const std::string& name, int type, unsigned char* answer, int size, bool search) {
  struct __res_state state {};
  if (::res_ninit(&state) != 0) {
    NoteResolverFailure(NO_RECOVERY);
    return -1;
  }
  const int n = search ? ::res_nsearch(&state, name.c_str(), ns_c_in, type, answer, size)
                       : ::res_nquery(&state, name.c_str(), ns_c_in, type, answer, size);
  if (n < 0) NoteResolverFailure(state.res_h_errno);
  ::res_nclose(&state);
  return n;
}

// Offers take each answer record of the given type until it accepts one;
// false when none was accepted.
template <typename Take>
bool TakeAnswer(const unsigned char* answer, int size, ns_type type, Take take) {
  ns_msg msg;
  if (::ns_initparse(answer, size, &msg) != 0) return false;
  for (int i = 0; i < ns_msg_count(msg, ns_s_an); ++i) {
    ns_rr rr;
    if (::ns_parserr(&msg, ns_s_an, i, &rr) == 0 && ns_rr_type(rr) == type && take(msg, rr))
      return true;
  }
  return false;
}

// Needed before the cast to uint16_t, which would wrap silently: 65616 would become port 80. Port
// 0 passes.
bool ValidPort(int32_t port) { return port >= 0 && port <= 65535; }

// The first IPv4 address of name; INADDR_NONE when the look-up fails.
uint32_t LookUpName(const std::string& name) {
  in_addr numeric{};
  if (::inet_aton(name.c_str(), &numeric) != 0) return numeric.s_addr;
  uint32_t found = INADDR_NONE;
  ForEachHostsLine([&](uint32_t address, const std::vector<std::string>& names) {
    for (const std::string& n : names)
      if (SameName(n, name)) found = address;
    return found != INADDR_NONE;
  });
  if (found != INADDR_NONE) return found;
  // A name DNS cannot hold (an empty label, too long) names no host.
  unsigned char wire[NS_MAXCDNAME];
  if (name.empty() || name.find("..") != std::string::npos ||
      ::ns_name_pton(name.c_str(), wire, sizeof wire) < 0) {
    NoteResolverFailure(HOST_NOT_FOUND);
    return INADDR_NONE;
  }
  unsigned char answer[NS_PACKETSZ * 4];
  const int n = DnsQuery(name, ns_t_a, answer, sizeof answer, true);
  if (n < 0) return INADDR_NONE;
  if (TakeAnswer(answer, n, ns_t_a, [&](const ns_msg&, const ns_rr& rr) {
        if (ns_rr_rdlen(rr) != 4) return false;
        std::memcpy(&found, ns_rr_rdata(rr), 4);
        return true;
      }))
    return found;
  NoteResolverFailure(HOST_NOT_FOUND);
  return INADDR_NONE;
}

// The name of an IPv4 address (network order); false with the socket error
// set when it has none.
bool LookUpAddress(uint32_t address, std::string& name) {
  ForEachHostsLine([&](uint32_t a, const std::vector<std::string>& names) {
    if (a == address) name = names[0];
    return !name.empty();
  });
  if (!name.empty()) return true;
  uint8_t b[4];
  std::memcpy(b, &address, 4);
  const std::string query = std::to_string(b[3]) + "." + std::to_string(b[2]) + "." +
                            std::to_string(b[1]) + "." + std::to_string(b[0]) + ".in-addr.arpa";
  unsigned char answer[NS_PACKETSZ * 4];
  const int n = DnsQuery(query, ns_t_ptr, answer, sizeof answer, false);
  if (n < 0) return false;
  if (TakeAnswer(answer, n, ns_t_ptr, [&](const ns_msg& msg, const ns_rr& rr) {
        char host[NS_MAXDNAME];
        if (::dn_expand(ns_msg_base(msg), ns_msg_end(msg), ns_rr_rdata(rr), host, sizeof host) <= 0)
          return false;
        name = host;
        return true;
      }))
    return true;
  NoteResolverFailure(HOST_NOT_FOUND);
  return false;
}

// The text up to its first NUL byte.
std::string UpToNul(const uint8_t* bytes, int32_t count) {
  // Without a NUL the search stops at the end, so all count bytes are kept; a count of 0 gives an
  // empty string.
  const uint8_t* end = std::find(bytes, bytes + count, uint8_t{0});
  return std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(end - bytes));
}

// A failure is only recorded in lastSocketError; callers are not told of it.
void SetNonBlocking(int fd, bool on) {
  int value = on ? 1 : 0;
  if (::ioctl(fd, FIONBIO, &value) != 0) NoteFailure(errno);
}

}  // namespace

// --- error numbers ---

int32_t SocketErrorNumber(int err) {
  // No error stays 0 instead of turning into 10000.
  if (err == 0) return 0;
  // The table must come before the range test. On Linux EAGAIN is 11 and has to become 10035, the
  // value SendStr and ConnectionAlive compare with; the range alone would give 10011.
  for (const ErrnoPair& p : kErrnoTable)
    if (p.host == err) return kSockBase + p.bsd;
  if (err > 0 && err <= kBsdSameUpTo) return kSockBase + err;
  return kSockBase + kBsdIo;
}

std::string SocketErrorText(int32_t number) {
  switch (number) {
    case 0: return {};
    case kSockHostNotFound: return ::hstrerror(HOST_NOT_FOUND);
    case kSockTryAgain: return ::hstrerror(TRY_AGAIN);
    case kSockNoRecovery: return ::hstrerror(NO_RECOVERY);
    default: break;
  }
  const int32_t bsd = number - kSockBase;
  int host = 0;
  for (const ErrnoPair& p : kErrnoTable)
    if (p.bsd == bsd) host = p.host;
  if (!host && bsd > 0 && bsd <= kBsdSameUpTo && bsd != 11) host = bsd;
  return host ? std::strerror(host) : std::string();
}

int32_t LastSocketError() { return *gLastSocketError; }
void SetLastSocketError(int32_t number) { *gLastSocketError = number; }

// Reads the bytes in memory order. Network order stores the first octet first, so this gives the
// same text on little- and big-endian hosts.
std::string DottedAddress(uint32_t networkOrder) {
  uint8_t b[4];
  std::memcpy(b, &networkOrder, 4);
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

// --- receive buffer ---

tReceiveBuffer::tReceiveBuffer() : storage_(new uint8_t[kStorage]) {}

int32_t tReceiveBuffer::Append(const uint8_t* bytes, int32_t count) {
  // A negative count stores nothing, and a count above the free space is cut to it.
  const int32_t n = std::clamp(count, 0, Free());
  if (n == 0) return 0;
  // With start_ 40000, used_ 20000 and n 6000 the end would be 66000, past 65536, so the held
  // bytes move to the front. Afterwards it must fit, as used_ + n is at most kCapacity.
  if (start_ + used_ + n > kStorage) {
    // memmove, since the old and new places overlap when start_ is smaller than used_.
    std::memmove(storage_.get(), storage_.get() + start_, static_cast<size_t>(used_));
    start_ = 0;
  }
  std::memcpy(storage_.get() + start_ + used_, bytes, static_cast<size_t>(n));
  used_ += n;
  return n;
}

int32_t tReceiveBuffer::Take(uint8_t* out, int32_t n, bool remove) {
  const int32_t count = std::clamp(n, 0, used_);
  // A null out skips the copy but still counts, which lets RecvStrLn discard a byte.
  if (count > 0 && out) std::memcpy(out, storage_.get() + start_, static_cast<size_t>(count));
  if (remove) {
    start_ += count;
    used_ -= count;
    // Restarting at the front when empty puts off the next move in Append.
    if (used_ == 0) start_ = 0;
  }
  return count;
}

void tReceiveBuffer::Clear() {
  used_ = 0;
  start_ = 0;
}

// Being 1-based, the result is also the number of bytes up to and including the hit, which
// RecvStrLn passes to Take as the line length.
int32_t tReceiveBuffer::IndexOf(uint8_t value) const {
  const uint8_t* begin = storage_.get() + start_;
  const void* hit = std::memchr(begin, value, static_cast<size_t>(used_));
  return hit ? static_cast<int32_t>(static_cast<const uint8_t*>(hit) - begin) + 1 : -1;
}

// --- the socket calls ---

bool tTcpClient::Readable() {
  // poll ignores a negative descriptor, so an object without a socket is simply not readable and
  // records no error.
  pollfd p{socket_, POLLIN, 0};
  int rc;
  do rc = ::poll(&p, 1, 0);
  while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    NoteFailure(errno);
    return false;
  }
  // poll reports a bad descriptor in revents without setting errno, so EBADF is supplied here.
  if (p.revents & POLLNVAL) {
    NoteFailure(EBADF);
    return false;
  }
  // Hang-up and error count as readable, so that the receive that follows fetches the end of
  // stream or the error.
  return rc > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR));
}

int32_t tTcpClient::Receive(uint8_t* out, int32_t length, bool peek, int32_t& error) {
  ssize_t n;
  // The clamp keeps a negative length from becoming a huge size_t.
  do n = ::recv(socket_, out, static_cast<size_t>(std::max(length, 0)),
                MSG_DONTWAIT | (peek ? MSG_PEEK : 0));
  while (n < 0 && errno == EINTR);
  // "Would block" is recorded too, so a mere check of an idle connection leaves 10035 in
  // lastSocketError.
  error = n < 0 ? NoteFailure(errno) : 0;
  return static_cast<int32_t>(n);
}

// May take only part of the bytes; SendStr loops over the rest, SendBuf leaves that to its caller.
int32_t tTcpClient::Send(const uint8_t* bytes, int32_t length, int32_t& error) {
  ssize_t n;
  do n = ::send(socket_, bytes, static_cast<size_t>(std::max(length, 0)),
                MSG_DONTWAIT | MSG_NOSIGNAL);
  while (n < 0 && errno == EINTR);
  error = n < 0 ? NoteFailure(errno) : 0;
  return static_cast<int32_t>(n);
}

void tTcpClient::Pause(int32_t ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

int64_t tTcpClient::Now() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// --- the connection object ---

bool tTcpClient::ConnectToServer(std::string_view host, int32_t port, std::string& errorText) {
  hasConnectAddress_ = true;
  connectAddress_ = 0;
  errorText.clear();
  buffer_.Clear();  // never read one peer's bytes as another's
  const int fd = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (fd < 0) {
    errorText = "Unable to intiailize socket (" + SocketErrorText(NoteFailure(errno)) + ")";
  } else {
    // Stored before the look-up and connect, so Disconnect can close it when either fails.
    socket_ = fd;
    const std::string name(host);
    // A dotted address is parsed without asking the resolver; INADDR_NONE means the text was no
    // address and is looked up as a name.
    uint32_t address = ::inet_addr(name.c_str());
    if (address == INADDR_NONE) address = LookUpName(name);
    if (address == INADDR_NONE) {
      errorText = "Unable to get hostname (" + SocketErrorText(LastSocketError()) + ")";
    } else {
      connectAddress_ = address;
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(static_cast<uint16_t>(port));
      to.sin_addr.s_addr = address;
      int rc;
      // A bad port is reported as EINVAL through the same path as a failing connect, giving 10022.
      if (!ValidPort(port)) {
        errno = EINVAL;
        rc = -1;
      } else {
        // The socket is still blocking here, so the result is final. Switching the mode earlier
        // would make connect return EINPROGRESS.
        rc = ::connect(socket_, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      }
      if (rc != 0) errorText = "Unable to connect (" + SocketErrorText(NoteFailure(errno)) + ")";
    }
  }
  if (socket_ >= 0) SetNonBlocking(socket_, true);
  // Success is read off the text, so each failing branch has to leave a non-empty errorText.
  alive_ = errorText.empty();
  return alive_;
}

void tTcpClient::SendStr(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  size_t position = 0;
  int64_t lastProgress = Now();
  // The body runs once even for an empty text: nothing is sent and one 10 ms pause follows.
  do {
    // Send takes an int32_t, so longer texts go out in several calls.
    const size_t rest = std::min<size_t>(text.size() - position, INT32_MAX);
    int32_t error = 0;
    const int32_t sent = Send(bytes + position, static_cast<int32_t>(rest), error);
    if (sent < 0 && error != kSockWouldBlock) return;
    if (sent > 0) {
      position += static_cast<size_t>(sent);
      // The time limit counts from the last progress, so a slow peer that keeps reading may take
      // far longer than 5 seconds in total.
      lastProgress = Now();
    } else {
      if (Now() - lastProgress >= kGiveUpMs) return;
      Pause(10);
    }
  } while (position < text.size());
}

void tTcpClient::SendStrLn(std::string_view text) {
  std::string line(text);
  // Joined first, so text and line end are handed to the socket together.
  line += "\r\n";
  SendStr(line);
}

bool tTcpClient::SockDataAvailable() { return buffer_.Used() > 0 || Readable(); }

// Reads the socket, never the buffer: with bytes buffered but none waiting, Receive reports "would
// block" and 0 comes back. A closed peer and an error also give 0; ConnectionAlive tells them
// apart.
int32_t tTcpClient::SockBlockRead(uint8_t* out, int32_t length) {
  if (!SockDataAvailable()) return 0;
  int32_t error = 0;
  const int32_t n = Receive(out, length, false, error);
  return n > 0 ? n : 0;
}

bool tTcpClient::ConnectionAlive() {
  if (!alive_) return false;
  uint8_t byte = 0;
  int32_t error = 0;
  // Peeks, so no data is lost. Bytes still unread hide a close, and the connection counts as alive
  // until they are consumed.
  const int32_t n = Receive(&byte, 1, true, error);
  // 0: the peer has closed.
  if (n == 0 || (n < 0 && error != kSockWouldBlock)) alive_ = false;
  return alive_;
}

// Line rules: a line ends at a line feed; one carriage return before it
// (the first in the line) and one after it go too, so CR LF, LF and LF CR
// all end a line. A NUL byte cuts the line. A buffer holding 32256 bytes or
// more and no line feed gives them as one line, all but the last byte.
// Peeking leaves the line in the buffer, but a carriage return at its front
// still goes.
bool tTcpClient::RecvStrLn(std::string& line, bool peek) {
  // Serves as the pause in milliseconds as well. With 15 passes one call reads at most 2250 bytes.
  constexpr int32_t kPiece = 150;
  constexpr int32_t kPasses = 15;
  line.clear();
  int32_t lf = buffer_.IndexOf('\n');
  // A full buffer without a line feed comes out as one line. With a line
  // feed in it (the passes go on reading after one arrives), the line ends
  // there: a whole buffer would carry further lines inside this one.
  if (lf <= 0 && buffer_.Used() >= kLineLimit) lf = buffer_.Used();
  if (lf <= 0) {
    for (int pass = 0; pass < kPasses; ++pass) {
      uint8_t piece[kPiece];
      // Reading goes on after a line feed has arrived, until nothing is waiting or the passes run
      // out.
      const int32_t got = SockBlockRead(piece, kPiece);
      if (got <= 0) {
        Pause(kPiece);
        break;
      }
      buffer_.Append(piece, got);
      lf = buffer_.IndexOf('\n');
    }
  }
  // A partial line stays buffered for the next call to complete.
  if (lf <= 0) return false;
  std::string bytes(static_cast<size_t>(lf), '\0');
  buffer_.Take(reinterpret_cast<uint8_t*>(bytes.data()), lf, !peek);
  // Drops the line feed. For "ab\r\ncd" lf is 4, the bytes taken are "ab\r\n", and the carriage
  // return goes below, leaving "ab".
  bytes.pop_back();
  // Cutting at the NUL first lets a carriage return just before it be dropped too.
  if (size_t nul = bytes.find('\0'); nul != std::string::npos) bytes.resize(nul);
  // Only the first carriage return is looked at: "a\rb\r" keeps both, because the first is not at
  // the end.
  if (size_t cr = bytes.find('\r'); cr != std::string::npos && cr + 1 == bytes.size())
    bytes.pop_back();
  if (buffer_.Used() > 0 && buffer_.Front() == '\r') buffer_.Take(nullptr, 1, true);
  line = std::move(bytes);
  return true;
}

bool tTcpClient::RecvString(std::string& text, bool peek) {
  constexpr int32_t kPiece = 200;
  uint8_t piece[kPiece];
  if (buffer_.Used() > 0) {
    // The bytes behind a NUL leave the buffer with the piece, and a piece that starts with NUL
    // returns false.
    text = UpToNul(piece, buffer_.Take(piece, kPiece, !peek));
  } else {
    // Straight from the socket: consumed even when peeking.
    text = UpToNul(piece, SockBlockRead(piece, kPiece));
  }
  return !text.empty();
}

void tTcpClient::WaitForData() {
  constexpr int kPasses = 6000;
  std::string line;
  // Each pass sleeps in the line read as well: the passes alone would hold
  // a silent peer's request for a quarter of an hour.
  const int64_t start = Now();
  // With a silent peer each pass takes about 160 ms, so kWaitMs ends the loop after some 375
  // passes.
  for (int pass = 0; pass < kPasses && Now() - start < kWaitMs && ConnectionAlive(); ++pass) {
    // An empty line is a line too: it would never leave the buffer here.
    if (RecvStrLn(line, true)) return;
    Pause(10);
  }
}

void tTcpClient::FlushData() {
  buffer_.Clear();
  std::string text;
  const int64_t start = Now();
  // The count falls only on empty reads: 40 allows 41 of them, about 410 ms of quiet, and 80
  // allows about 810 ms.
  int allowance = RecvString(text, false) ? 80 : 40;
  // Measured from the start, so a peer that never stops sending cannot hold the loop beyond 5
  // seconds.
  while (allowance >= 0 && ConnectionAlive() && Now() - start < kGiveUpMs) {
    if (!RecvString(text, false)) {
      --allowance;
      Pause(10);
    }
  }
}

void tTcpClient::Disconnect() {
  // The buffer is left alone; ConnectToServer or a different handle in SetHandle clears it.
  if (socket_ != -1 && closeOnDisconnect_) {
    ::shutdown(socket_, SHUT_RDWR);
    ::close(socket_);
  }
  hasConnectAddress_ = false;
  connectAddress_ = 0;
  socket_ = -1;
  // Back to the initial state. ConnectionAlive never turns false into true, so a handle set later
  // would otherwise be reported dead.
  alive_ = true;
}

bool tTcpClient::ResolveAddr(std::string_view name, std::string& result) {
  constexpr size_t kMaxName = 255;
  result.clear();
  const std::string text(name);
  if (!text.empty() && std::isdigit(static_cast<unsigned char>(text[0]))) {
    std::string host;
    if (LookUpAddress(::inet_addr(text.c_str()), host)) {
      result = host;
      if (result.size() > kMaxName) result.resize(kMaxName);
    } else {
      result = "Hostname not found";
    }
  } else {
    result = DottedAddress(LookUpName(text));
  }
  return !result.empty() && result != "amnesiac";
}

void tTcpClient::SetHandle(int handle) {
  // Setting the same handle again keeps the buffered bytes. alive_ is not touched.
  if (handle != socket_) buffer_.Clear();
  socket_ = handle;
}

std::string tTcpClient::ConnectedIP() const {
  // The address given to connect, not one asked from the socket, so a handle set from Accept has
  // none.
  return hasConnectAddress_ ? DottedAddress(connectAddress_) : "(n/a)";
}

int32_t tTcpClient::SendBuf(const uint8_t* bytes, int32_t length) {
  // The number is dropped here but stays readable through LastSocketError.
  int32_t error = 0;
  return Send(bytes, length, error);
}

int32_t tTcpClient::RecvBuf(uint8_t* out, int32_t length) {
  int32_t error = 0;
  return Receive(out, length, false, error);
}

// --- the server ---

bool tTcpServer::SetupServer(uint32_t address, int32_t port, std::string& errorText) {
  errorText.clear();
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    NoteFailure(errno);
    errorText = "Unable to open socket, RC=" + std::to_string(fd);
  } else {
    listener_ = fd;
    // Any non-zero value switches the options on.
    const int on = -1;
    if (keepAlive_ && ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0)
      NoteFailure(errno);
    // Has to precede bind, the call it influences. A refused option is recorded but does not stop
    // the set-up.
    if (reuseAddress_ && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
      NoteFailure(errno);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<uint16_t>(port));
    at.sin_addr.s_addr = address;
    int rc;
    if (!ValidPort(port)) {
      errno = EINVAL;
      rc = -1;
    } else {
      rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at);
    }
    if (rc != 0) {
      NoteFailure(errno);
      errorText = "Unable to bind to socket, RC=" + std::to_string(rc);
    }
  }
  // Skipped after a failed socket or bind, which keeps the first error text.
  if (errorText.empty()) {
    constexpr int kBacklog = 5;
    const int rc = ::listen(listener_, kBacklog);
    if (rc != 0)
      errorText = "Unable to listen on socket, RC=" + std::to_string(rc) +
                  " / SockErrorNo=" + std::to_string(NoteFailure(errno));
  }
  return errorText.empty();
}

int32_t tTcpServer::Accept(void* area, int32_t areaSize) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  int fd;
  // On a non-blocking listener with nobody waiting this fails with 10035. The new handle is only
  // returned; this object's own connection socket stays as it was.
  do fd = ::accept(listener_, reinterpret_cast<sockaddr*>(&peer), &length);
  while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    NoteFailure(errno);
    return -1;
  }
  // The length reported by accept may be smaller than the storage or larger, so the copy is bound
  // by all three sizes.
  if (area && areaSize > 0)
    std::memcpy(area, &peer, std::min<size_t>({static_cast<size_t>(areaSize), length, sizeof peer}));
  return fd;
}

void tTcpServer::SetBlocking(bool blocking) {
  SetNonBlocking(listener_, !blocking);
  // The requested mode is remembered even when the switch fails.
  blocking_ = blocking;
}

}  // namespace kiv
