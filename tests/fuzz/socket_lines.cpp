// The line and string receive logic of the TCP connection object on
// arbitrary bytes arriving in arbitrary pieces: no crash, the buffer within
// its capacity, lines without line feeds or NUL bytes, and a peeked line
// that the next read gives again.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/tcp.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// A connection whose socket is a queue the input fills; no sleeps.
class FedClient : public kiv::tTcpClient {
 public:
  std::string pending;
  bool closed = false;

 protected:
  bool Readable() override { return !pending.empty() || closed; }
  int32_t Receive(uint8_t* out, int32_t length, bool peek, int32_t& error) override {
    error = 0;
    if (pending.empty()) {
      if (closed) return 0;
      error = kiv::kSockWouldBlock;
      return -1;
    }
    const auto n = static_cast<int32_t>(std::min<size_t>(static_cast<size_t>(length), pending.size()));
    std::memcpy(out, pending.data(), static_cast<size_t>(n));
    if (!peek) pending.erase(0, static_cast<size_t>(n));
    return n;
  }
  int32_t Send(const uint8_t*, int32_t length, int32_t& error) override {
    error = 0;
    return length;
  }
  void Pause(int32_t) override {}
};

void CheckLine(const std::string& line, size_t limit) {
  Check(line.size() <= limit);
  Check(line.find('\n') == std::string::npos);
  Check(line.find('\0') == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FedClient client;
  std::string line, again;
  size_t i = 0;
  auto next = [&]() -> uint8_t { return i < size ? data[i++] : 0; };
  while (i < size) {
    const uint8_t op = next();
    switch (op % 8) {
      case 0:
      case 1: {  // a piece arrives
        const size_t n = std::min<size_t>(next(), size - i);
        client.pending.append(reinterpret_cast<const char*>(data + i), n);
        i += n;
        break;
      }
      case 2: {  // many copies of one byte: fills the buffer
        const uint8_t byte = next();
        client.pending.append(static_cast<size_t>(next()) * 256, static_cast<char>(byte));
        break;
      }
      case 3:
        if (client.RecvStrLn(line, false)) CheckLine(line, kiv::tReceiveBuffer::kCapacity - 1);
        else Check(line.empty());
        break;
      case 4: {
        // With a line already complete in the buffer and no carriage return
        // at its front, a peek and the read after it agree.
        kiv::tReceiveBuffer& b = client.Buffer();
        const bool complete = b.Used() > 0 && b.Front() != '\r' &&
                              (b.IndexOf('\n') > 0 || b.Used() >= kiv::tTcpClient::kLineLimit);
        const bool found = client.RecvStrLn(line, true);
        if (found) CheckLine(line, kiv::tReceiveBuffer::kCapacity - 1);
        if (complete) {
          Check(found);
          Check(client.RecvStrLn(again, false));
          Check(again == line);
        }
        break;
      }
      case 5: {
        // A string may hold line feeds; only its size and NUL bytes matter.
        const bool found = client.RecvString(line, op & 8);
        Check(found == !line.empty());
        Check(line.size() <= 200 && line.find('\0') == std::string::npos);
        break;
      }
      case 6: client.closed = true; break;
      case 7:
        if (op & 8) client.FlushData();
        else client.WaitForData();
        break;
    }
    Check(client.Buffer().Used() >= 0 && client.Buffer().Used() <= kiv::tReceiveBuffer::kCapacity);
  }
  return 0;
}
