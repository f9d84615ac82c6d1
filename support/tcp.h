// TCP connections for scripts: the connection object with its line-oriented
// receive buffer (tTcpClient) and the server that adds a listening socket
// (tTcpServer). Plain POSIX sockets over IPv4.
//
// Nothing here waits for a peer except connect, a blocking accept and the
// name look-ups: every receive polls (MSG_DONTWAIT), whatever mode the
// socket is in, and the loops that wait do so in short sleeps. Sends never
// raise SIGPIPE; a peer that has gone away ends them with an error number.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace kiv {

// --- error numbers ---
// Socket errors are the BSD number plus 10000, whatever the host's errno.
constexpr int32_t kSockBase = 10000;
constexpr int32_t kSockBadHandle = 10009;
constexpr int32_t kSockInvalid = 10022;
constexpr int32_t kSockWouldBlock = 10035;
constexpr int32_t kSockConnRefused = 10061;
// Name look-up failures (the resolver has numbers of its own).
constexpr int32_t kSockHostNotFound = 11001;
constexpr int32_t kSockTryAgain = 11002;
constexpr int32_t kSockNoRecovery = 11003;

// The socket error number of a host errno value.
int32_t SocketErrorNumber(int err);
// The message text of a socket error number ("" for 0).
std::string SocketErrorText(int32_t number);
// The number left by the most recent failing socket call of the process
// (0 before any). Successful calls leave it alone, as errno.
int32_t LastSocketError();
void SetLastSocketError(int32_t number);

// Dotted form of an address in network byte order ("127.0.0.1").
std::string DottedAddress(uint32_t networkOrder);

// --- receive buffer ---
// A byte FIFO of fixed capacity, allocated once; bytes beyond the free
// space are dropped.
class tReceiveBuffer {
 public:
  static constexpr int32_t kCapacity = 32768;

  tReceiveBuffer();
  int32_t Used() const { return used_; }
  int32_t Free() const { return kCapacity - used_; }
  // Stores at most Free() of count bytes; returns the count stored.
  int32_t Append(const uint8_t* bytes, int32_t count);
  // Copies min(n, Used()) bytes from the front into out; remove takes them
  // out too. Returns the count copied.
  int32_t Take(uint8_t* out, int32_t n, bool remove);
  void Clear();
  // 1-based position of the first byte of that value, -1 when absent.
  int32_t IndexOf(uint8_t value) const;
  // The front byte; Used() must be above 0.
  uint8_t Front() const { return storage_[static_cast<size_t>(start_)]; }

 private:
  // Twice the capacity, so that appending behind the held bytes only has to
  // move them to the front now and then.
  static constexpr int32_t kStorage = 2 * kCapacity;
  std::unique_ptr<uint8_t[]> storage_;
  int32_t start_ = 0;
  int32_t used_ = 0;
};

// --- the connection object ---
class tTcpClient {
 public:
  // At most this long without a byte moving, SendStr and FlushData give up.
  static constexpr int32_t kGiveUpMs = 5000;
  // WaitForData waits at most this long.
  static constexpr int32_t kWaitMs = 60000;
  static constexpr int32_t kLineLimit = tReceiveBuffer::kCapacity - 512;  // 32256

  tTcpClient() = default;
  virtual ~tTcpClient() = default;  // closes nothing
  tTcpClient(const tTcpClient&) = delete;
  tTcpClient& operator=(const tTcpClient&) = delete;

  // Connects to host (dotted address or name) and port; the socket is
  // non-blocking afterwards, whatever happened. On failure errorText holds
  // the reason and a socket already made stays until Disconnect. Bytes
  // still buffered from an earlier connection are dropped.
  bool ConnectToServer(std::string_view host, int32_t port, std::string& errorText);
  // Sends the whole text, retrying "would block" with 10 ms sleeps; stops
  // at any other error, and after kGiveUpMs without progress.
  void SendStr(std::string_view text);
  void SendStrLn(std::string_view text);
  // Buffered bytes, or the socket is readable now.
  bool SockDataAvailable();
  // One receive of up to length bytes when SockDataAvailable; the count (0
  // when nothing came).
  int32_t SockBlockRead(uint8_t* out, int32_t length);
  // False once the peer has closed or the connection failed; stays false.
  bool ConnectionAlive();
  // The next line from the buffer, reading pieces of 150 bytes first when
  // the buffer holds no line feed. See tcp.cpp for the rules.
  bool RecvStrLn(std::string& line, bool peek);
  // Up to 200 bytes from the buffer, or when it is empty straight from the
  // socket; cut at a NUL byte.
  bool RecvString(std::string& text, bool peek);
  // Waits for a line while the connection is alive, at most 6000 passes of
  // a line read and 10 ms and at most kWaitMs; the line stays buffered.
  void WaitForData();
  // Empties the buffer and reads away whatever the peer still sends, until
  // it has been quiet for a while, it closes, or kGiveUpMs have passed.
  void FlushData();
  // Closes the connection socket; the listening socket is not touched.
  void Disconnect();
  // Dotted address to host name, or host name to dotted address.
  static bool ResolveAddr(std::string_view name, std::string& result);
  // The connect address in dotted form, "(n/a)" without one.
  std::string ConnectedIP() const;

  // Raw transfers that bypass the buffer: one send, one receive (never
  // waiting); the call's result, -1 on error or when nothing is waiting.
  int32_t SendBuf(const uint8_t* bytes, int32_t length);
  int32_t RecvBuf(uint8_t* out, int32_t length);

  int Handle() const { return socket_; }
  // Another connection's socket: what the buffer holds came from the old
  // peer and goes.
  void SetHandle(int handle);
  tReceiveBuffer& Buffer() { return buffer_; }

 protected:
  // The socket calls the receive logic is built on; tests replace them.
  // Readable: a zero time-out poll. Receive: -1 with the error number in
  // error, or the count (0 when the peer has closed).
  virtual bool Readable();
  virtual int32_t Receive(uint8_t* out, int32_t length, bool peek, int32_t& error);
  virtual int32_t Send(const uint8_t* bytes, int32_t length, int32_t& error);
  virtual void Pause(int32_t ms);
  // A steady clock in milliseconds.
  virtual int64_t Now();

 private:
  tReceiveBuffer buffer_;
  int socket_ = -1;
  bool hasConnectAddress_ = false;
  uint32_t connectAddress_ = 0;  // network byte order
  bool closeOnDisconnect_ = true;
  bool alive_ = true;
};

class tTcpServer : public tTcpClient {
 public:
  // Binds to address (32 bits in network byte order, 0 for every local
  // address) and port and listens with a backlog of 5. A listening socket
  // that failed to bind or listen stays in the object.
  bool SetupServer(uint32_t address, int32_t port, std::string& errorText);
  // Accepts one connection: its handle, or -1. The peer's address is stored
  // into the area (at most areaSize bytes) when area is given.
  int32_t Accept(void* area, int32_t areaSize);
  // Switches the listening socket's mode.
  void SetBlocking(bool blocking);
  bool Blocking() const { return blocking_; }

  // Applied at the next SetupServer.
  void SetKeepAlive(bool on) { keepAlive_ = on; }
  bool KeepAlive() const { return keepAlive_; }
  void SetReuseAddress(bool on) { reuseAddress_ = on; }
  bool ReuseAddress() const { return reuseAddress_; }

  int ServerHandle() const { return listener_; }
  void SetServerHandle(int handle) { listener_ = handle; }

 private:
  int listener_ = -1;
  bool keepAlive_ = false;
  bool reuseAddress_ = false;
  bool blocking_ = false;
};

}  // namespace kiv
