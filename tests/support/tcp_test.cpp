// The connection and server objects against peers on 127.0.0.1: the line
// and string receive rules, sending, waiting, flushing, failures with their
// texts and error numbers.
#include "support/tcp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"

namespace {

using kiv::tReceiveBuffer;
using kiv::tTcpClient;
using kiv::tTcpServer;

// A client connected with ConnectToServer and the server's end of it.
class Connected : public ::testing::Test {
 protected:
  void SetUp() override {
    int port = 0;
    listener = kivtest::ListenLoopback(port);
    ASSERT_GE(listener, 0);
    std::string error;
    ASSERT_TRUE(client.ConnectToServer("127.0.0.1", port, error)) << error;
    EXPECT_EQ(error, "");
    peer = kivtest::AcceptWithin(listener);
    ASSERT_GE(peer, 0);
  }
  void TearDown() override {
    client.Disconnect();
    if (peer >= 0) ::close(peer);
    ::close(listener);
  }
  // Sends bytes from the peer and waits until the client's socket holds
  // them all (beside what it held before).
  void Arrive(const std::string& bytes) {
    int before = 0;
    ::ioctl(client.Handle(), FIONREAD, &before);
    ASSERT_TRUE(kivtest::SendAll(peer, bytes));
    ASSERT_TRUE(kivtest::WaitForBytes(client.Handle(), before + static_cast<int>(bytes.size())));
  }
  void ClosePeer() {
    ::close(peer);
    peer = -1;
  }
  // Every line RecvStrLn gives until it gives none.
  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    std::string line;
    while (client.RecvStrLn(line, false)) lines.push_back(line);
    EXPECT_EQ(line, "");
    return lines;
  }

  tTcpClient client;
  int listener = -1;
  int peer = -1;
};

TEST_F(Connected, LineRulesAsATable) {
  using std::string_literals::operator""s;
  struct Case {
    std::string sent;
    std::vector<std::string> lines;
    int leftOver;  // bytes still buffered afterwards
  };
  const Case cases[] = {
      {"abc\r\n", {"abc"}, 0},
      {"abc\n", {"abc"}, 0},
      {"abc\n\rdef\n", {"abc", "def"}, 0},                // LF CR
      {"a\rb\r\n", {"a\rb\r"}, 0},                       // a CR inside keeps the last one
      {"a\rb\n", {"a\rb"}, 0},
      {"ab\0cd\r\n"s, {"ab"}, 0},                        // NUL cuts the line
      {"\0abc\n"s, {""}, 0},
      {"\n\r\n", {"", ""}, 0},                           // empty lines are lines
      {"one\ntwo\r\nthree", {"one", "two"}, 5},          // no line feed yet
      {"x\r\r\n", {"x\r\r"}, 0},                         // the first CR is not the last
  };
  for (const Case& c : cases) {
    client.Buffer().Clear();
    Arrive(c.sent);
    EXPECT_EQ(Lines(), c.lines) << testing::PrintToString(c.sent);
    EXPECT_EQ(client.Buffer().Used(), c.leftOver) << testing::PrintToString(c.sent);
  }
}

TEST_F(Connected, ALineInPiecesComesWholeOnceItsLineFeedArrives) {
  std::string line = "unchanged";
  for (const char* piece : {"HEL", "LO ", "WOR"}) {
    Arrive(piece);
    EXPECT_FALSE(client.RecvStrLn(line, false));
    EXPECT_EQ(line, "");
    EXPECT_TRUE(client.SockDataAvailable());  // the buffered bytes count
  }
  Arrive("LD\r");
  EXPECT_FALSE(client.RecvStrLn(line, false));
  Arrive("\nnext");
  EXPECT_TRUE(client.RecvStrLn(line, false));
  EXPECT_EQ(line, "HELLO WORLD");
  EXPECT_EQ(client.Buffer().Used(), 4);
}

TEST_F(Connected, PeekingLeavesTheLineButNotACarriageReturnAtTheFront) {
  std::string line;
  Arrive("first\r\nsecond\n");
  EXPECT_TRUE(client.RecvStrLn(line, true));
  EXPECT_EQ(line, "first");
  EXPECT_TRUE(client.RecvStrLn(line, true));
  EXPECT_EQ(line, "first");
  EXPECT_TRUE(client.RecvStrLn(line, false));
  EXPECT_EQ(line, "first");
  EXPECT_TRUE(client.RecvStrLn(line, false));
  EXPECT_EQ(line, "second");

  Arrive("\rabc\n");
  EXPECT_TRUE(client.RecvStrLn(line, true));
  EXPECT_EQ(line, "\rabc");
  EXPECT_TRUE(client.RecvStrLn(line, false));
  EXPECT_EQ(line, "abc");
}

TEST_F(Connected, ThirtyThreeThousandBytesWithoutLineFeedBecomeOneLine) {
  Arrive(std::string(33000, 'x'));
  std::string line;
  int calls = 0;
  while (!client.RecvStrLn(line, false) && ++calls < 40) {
  }
  // The buffer keeps 32768 bytes (the rest of the last piece is dropped);
  // the line is all of them but the last.
  EXPECT_EQ(line, std::string(32767, 'x'));
  EXPECT_EQ(client.Buffer().Used(), 0);
  EXPECT_FALSE(client.SockDataAvailable());
}

TEST_F(Connected, AFullBufferWithALineFeedEndsTheLineThere) {
  // The reads go on after a line feed arrives, so the buffer can pass the
  // one-line limit with a line feed inside: the lines stay apart.
  const std::string held = "first\n" + std::string(32300, 'b');
  client.Buffer().Append(reinterpret_cast<const uint8_t*>(held.data()),
                         static_cast<int32_t>(held.size()));
  std::string line;
  EXPECT_TRUE(client.RecvStrLn(line, false));
  EXPECT_EQ(line, "first");
  EXPECT_EQ(client.Buffer().Used(), 32300);
}

TEST_F(Connected, AFloodOfShortLinesComesOutOneByOneInOrder) {
  std::string lines;
  for (int i = 0; i < 5000; ++i) lines += "line" + std::to_string(i) + "\n";
  ASSERT_TRUE(kivtest::SendAll(peer, lines));
  ASSERT_TRUE(kivtest::WaitForBytes(client.Handle(), 40000));
  std::string line;
  for (int i = 0; i < 2000; ++i) {
    ASSERT_TRUE(client.RecvStrLn(line, false));
    ASSERT_EQ(line, "line" + std::to_string(i));
  }
}

TEST_F(Connected, RecvStringTakesTheBufferFirstAndPeeksOnlyThere) {
  std::string line, text;
  Arrive("partial");
  EXPECT_FALSE(client.RecvStrLn(line, false));
  EXPECT_TRUE(client.RecvString(text, true));
  EXPECT_EQ(text, "partial");
  EXPECT_EQ(client.Buffer().Used(), 7);
  EXPECT_TRUE(client.RecvString(text, false));
  EXPECT_EQ(text, "partial");
  EXPECT_FALSE(client.RecvString(text, false));
  EXPECT_EQ(text, "");

  // On an empty buffer even a peek consumes what it reads.
  Arrive(std::string("xy\0z", 4));
  EXPECT_TRUE(client.RecvString(text, true));
  EXPECT_EQ(text, "xy");
  EXPECT_FALSE(client.SockDataAvailable());

  // At most 200 bytes a call.
  Arrive(std::string(250, 'q') + "\n");
  EXPECT_TRUE(client.RecvStrLn(line, true));
  EXPECT_TRUE(client.RecvString(text, false));
  EXPECT_EQ(text.size(), 200u);
  EXPECT_TRUE(client.RecvStrLn(line, false));
  EXPECT_EQ(line, std::string(50, 'q'));
}

TEST_F(Connected, SendingLinesAndTexts) {
  client.SendStrLn("");
  client.SendStrLn("HELO test");
  client.SendStr("");
  client.SendStr("no end");
  const std::string big(300000, 'b');
  const std::string expected = "\r\nHELO test\r\nno end" + big;
  std::thread reader([&] {
    // The peer reads while the client sends more than a socket holds.
    EXPECT_EQ(kivtest::ReadExactly(peer, expected.size(), 5000), expected);
  });
  client.SendStr(big);
  reader.join();
}

TEST_F(Connected, AClosedPeerIsDeadForGoodAndSendsDoNotKillTheProcess) {
  EXPECT_TRUE(client.ConnectionAlive());
  Arrive("last\n");
  ClosePeer();
  std::string line;
  EXPECT_TRUE(client.RecvStrLn(line, false));
  EXPECT_EQ(line, "last");
  EXPECT_FALSE(client.ConnectionAlive());
  EXPECT_FALSE(client.RecvStrLn(line, false));
  // Writing to the closed peer: an error number, no SIGPIPE.
  for (int i = 0; i < 5; ++i) client.SendStr(std::string(100000, 'z'));
  const int32_t error = kiv::LastSocketError();
  EXPECT_TRUE(error == 10032 || error == 10054) << error;
  EXPECT_FALSE(client.ConnectionAlive());
  // Disconnect makes the object fresh again.
  client.Disconnect();
  EXPECT_EQ(client.Handle(), -1);
  EXPECT_EQ(client.ConnectedIP(), "(n/a)");
}

TEST_F(Connected, WaitForDataStopsAtALineEvenAnEmptyOne) {
  // Should the wait ignore the line, closing the peer ends it; the
  // connection is then no longer alive.
  std::atomic<bool> done{false};
  std::thread safety([&] {
    for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!done) ::shutdown(peer, SHUT_RDWR);
  });
  Arrive("\r\n");
  client.WaitForData();
  done = true;
  safety.join();
  EXPECT_TRUE(client.ConnectionAlive());
  std::string line = "x";
  EXPECT_TRUE(client.RecvStrLn(line, false));
  EXPECT_EQ(line, "");
}

TEST_F(Connected, WaitForDataWaitsForALateLineAndEndsWhenThePeerCloses) {
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kivtest::SendAll(peer, "220 ready\r\n");
  });
  client.WaitForData();
  late.join();
  std::string line;
  EXPECT_TRUE(client.RecvStrLn(line, false));
  EXPECT_EQ(line, "220 ready");

  ClosePeer();
  client.WaitForData();  // returns at once: nothing will come
  EXPECT_FALSE(client.ConnectionAlive());
}

TEST_F(Connected, FlushDataDropsWhatIsBufferedAndWhatStillComes) {
  std::string line;
  Arrive("junk");
  EXPECT_FALSE(client.RecvStrLn(line, false));
  Arrive(std::string(5000, 'j'));
  client.FlushData();
  EXPECT_EQ(client.Buffer().Used(), 0);
  EXPECT_FALSE(client.SockDataAvailable());
  Arrive("after\n");
  EXPECT_TRUE(client.RecvStrLn(line, false));
  EXPECT_EQ(line, "after");
}

TEST_F(Connected, FlushDataGivesUpOnAPeerThatNeverStopsSending) {
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    const std::string chunk(1000, 'f');
    while (!stop) {
      if (::send(peer, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  client.FlushData();  // returns after about 5 seconds
  stop = true;
  flood.join();
  EXPECT_TRUE(client.ConnectionAlive());
}

TEST_F(Connected, SendStrGivesUpOnAPeerThatNeverReads) {
  client.SendStr(std::string(64 << 20, 's'));  // far beyond the socket buffers
  EXPECT_TRUE(client.ConnectionAlive());
  EXPECT_EQ(kiv::LastSocketError(), kiv::kSockWouldBlock);
}

TEST_F(Connected, RawTransfersBypassTheBuffer) {
  Arrive("buffered\nraw");
  std::string line;
  EXPECT_TRUE(client.RecvStrLn(line, false));
  EXPECT_EQ(client.Buffer().Used(), 3);
  uint8_t out[16] = {};
  EXPECT_EQ(client.RecvBuf(out, sizeof out), -1);  // the socket is empty
  EXPECT_EQ(kiv::LastSocketError(), kiv::kSockWouldBlock);
  const uint8_t bytes[] = {1, 0, 2, 13, 10};
  EXPECT_EQ(client.SendBuf(bytes, 5), 5);
  ASSERT_TRUE(kivtest::WaitForBytes(peer, 5));
  EXPECT_EQ(::recv(peer, out, sizeof out, 0), 5);
  EXPECT_EQ(std::memcmp(out, bytes, 5), 0);
  Arrive(std::string("\0\1", 2));
  EXPECT_EQ(client.RecvBuf(out, sizeof out), 2);
  ClosePeer();
  EXPECT_EQ(client.RecvBuf(out, sizeof out), 0);
}

TEST_F(Connected, BytesOfOnePeerAreNeverReadAsAnothers) {
  std::string line;
  Arrive("QUIT\r\nhalf a li");
  EXPECT_TRUE(client.RecvStrLn(line, false));
  EXPECT_EQ(client.Buffer().Used(), 9);
  client.Disconnect();
  EXPECT_EQ(client.Buffer().Used(), 9);  // still readable after disconnecting

  // A new connection socket: by connecting, or by a handle given.
  int port = 0;
  int second = kivtest::ListenLoopback(port);
  std::string error;
  ASSERT_TRUE(client.ConnectToServer("127.0.0.1", port, error));
  EXPECT_EQ(client.Buffer().Used(), 0);
  int peer2 = kivtest::AcceptWithin(second);
  ASSERT_TRUE(kivtest::SendAll(peer2, "partial"));
  ASSERT_TRUE(kivtest::WaitForBytes(client.Handle(), 7));
  EXPECT_FALSE(client.RecvStrLn(line, false));
  client.SetHandle(client.Handle());  // the same socket keeps its bytes
  EXPECT_EQ(client.Buffer().Used(), 7);
  const int old = client.Handle();
  client.SetHandle(peer2);
  EXPECT_EQ(client.Buffer().Used(), 0);
  ::close(old);
  ::close(peer2);
  ::close(second);
  client.SetHandle(-1);
}

// A peer that is connected but never sends, on a clock the sleeps move.
class SilentPeer : public tTcpClient {
 public:
  int64_t clock = 0;
  int receives = 0;

 protected:
  bool Readable() override { return false; }
  int32_t Receive(uint8_t*, int32_t, bool, int32_t& error) override {
    ++receives;
    error = kiv::kSockWouldBlock;
    return -1;
  }
  void Pause(int32_t ms) override { clock += ms; }
  int64_t Now() override { return clock; }
};

TEST(TcpClient, WaitForDataGivesUpOnASilentPeerAfterAMinute) {
  SilentPeer peer;
  peer.WaitForData();
  // Each pass sleeps 150 ms in the line read and 10 ms after it.
  EXPECT_GE(peer.clock, tTcpClient::kWaitMs);
  EXPECT_LT(peer.clock, tTcpClient::kWaitMs + 200);
  EXPECT_EQ(peer.receives, 375);  // one peek a pass
}

// An accepted socket is blocking; no receive on it may wait for the peer.
TEST(TcpServer, ReceivesOnAnAcceptedBlockingSocketNeverWait) {
  tTcpServer server;
  std::string error;
  ASSERT_TRUE(server.SetupServer(htonl(INADDR_LOOPBACK), 0, error)) << error;
  const int port = kivtest::BoundPort(server.ServerHandle());
  int peer = kivtest::ConnectLoopback(port);
  ASSERT_GE(peer, 0);
  const int handle = server.Accept(nullptr, 0);
  ASSERT_GE(handle, 0);
  tTcpClient talk;
  talk.SetHandle(handle);
  // Should a receive block, shutting the peer down wakes it, and the
  // connection is then found dead.
  std::atomic<bool> done{false};
  std::thread safety([&] {
    for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!done) ::shutdown(peer, SHUT_RDWR);
  });
  ASSERT_TRUE(kivtest::SendAll(peer, "one\ntwo\n"));
  ASSERT_TRUE(kivtest::WaitForBytes(handle, 8));
  std::string line, text;
  EXPECT_TRUE(talk.RecvStrLn(line, false));
  EXPECT_EQ(line, "one");
  EXPECT_TRUE(talk.RecvStrLn(line, false));
  EXPECT_FALSE(talk.RecvStrLn(line, false));
  EXPECT_FALSE(talk.RecvString(text, true));
  uint8_t out[4];
  EXPECT_EQ(talk.RecvBuf(out, 4), -1);
  talk.FlushData();
  EXPECT_TRUE(talk.ConnectionAlive());
  done = true;
  safety.join();
  talk.SendStrLn("bye");
  EXPECT_EQ(kivtest::ReadLine(peer), "bye\r\n");
  talk.Disconnect();
  ::close(peer);
  ::close(server.ServerHandle());
}

TEST(TcpServer, SetUpFailuresAndAccepting) {
  tTcpServer first, second;
  std::string error = "x";
  ASSERT_TRUE(first.SetupServer(htonl(INADDR_LOOPBACK), 0, error));
  EXPECT_EQ(error, "");
  const int port = kivtest::BoundPort(first.ServerHandle());
  EXPECT_FALSE(second.SetupServer(htonl(INADDR_LOOPBACK), port, error));
  EXPECT_EQ(error, "Unable to bind to socket, RC=-1");
  EXPECT_EQ(kiv::LastSocketError(), 10048);  // address in use
  EXPECT_GE(second.ServerHandle(), 0);        // kept although it failed
  ::close(second.ServerHandle());
  tTcpServer third;
  EXPECT_FALSE(third.SetupServer(htonl(INADDR_LOOPBACK), 70000, error));
  EXPECT_EQ(error, "Unable to bind to socket, RC=-1");
  EXPECT_EQ(kiv::LastSocketError(), kiv::kSockInvalid);
  ::close(third.ServerHandle());

  // Non-blocking: nothing pending is -1 with "would block".
  EXPECT_FALSE(first.Blocking());
  first.SetBlocking(false);
  EXPECT_EQ(first.Accept(nullptr, 0), -1);
  EXPECT_EQ(kiv::LastSocketError(), kiv::kSockWouldBlock);
  int peer = kivtest::ConnectLoopback(port);
  ASSERT_GE(peer, 0);
  uint8_t area[16];
  std::memset(area, 0xEE, sizeof area);
  int handle = -1;
  for (int i = 0; i < 500 && handle < 0; ++i) {
    handle = first.Accept(area, 8);
    if (handle < 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GE(handle, 0);
  EXPECT_EQ(area[0] | area[1] << 8, AF_INET);
  EXPECT_EQ(area[4], 127);
  EXPECT_EQ(area[8], 0xEE);  // nothing beyond the given size
  ::close(handle);
  ::close(peer);

  tTcpServer none;
  EXPECT_EQ(none.Accept(nullptr, 0), -1);
  EXPECT_EQ(kiv::LastSocketError(), kiv::kSockBadHandle);
  ::close(first.ServerHandle());
}

TEST(TcpServer, KeepAliveAndReuseTakeEffectAtSetUp) {
  tTcpServer server;
  server.SetKeepAlive(true);
  server.SetReuseAddress(true);
  std::string error;
  ASSERT_TRUE(server.SetupServer(htonl(INADDR_LOOPBACK), 0, error));
  int on = 0;
  socklen_t len = sizeof on;
  ::getsockopt(server.ServerHandle(), SOL_SOCKET, SO_KEEPALIVE, &on, &len);
  EXPECT_NE(on, 0);
  ::getsockopt(server.ServerHandle(), SOL_SOCKET, SO_REUSEADDR, &on, &len);
  EXPECT_NE(on, 0);
  ::close(server.ServerHandle());
  tTcpServer plain;
  ASSERT_TRUE(plain.SetupServer(htonl(INADDR_LOOPBACK), 0, error));
  plain.SetKeepAlive(true);  // too late for this socket
  ::getsockopt(plain.ServerHandle(), SOL_SOCKET, SO_KEEPALIVE, &on, &len);
  EXPECT_EQ(on, 0);
  ::close(plain.ServerHandle());
}

TEST(TcpClient, ConnectFailuresGiveTheirTextsAndNumbers) {
  tTcpClient client;
  EXPECT_EQ(client.ConnectedIP(), "(n/a)");
  std::string error;
  EXPECT_FALSE(client.ConnectToServer("127.0.0.1", kivtest::FreeLoopbackPort(), error));
  EXPECT_EQ(error, "Unable to connect (Connection refused)");
  EXPECT_EQ(kiv::LastSocketError(), kiv::kSockConnRefused);
  EXPECT_EQ(client.ConnectedIP(), "127.0.0.1");
  EXPECT_GE(client.Handle(), 0);  // kept until Disconnect
  EXPECT_FALSE(client.ConnectionAlive());
  client.Disconnect();
  EXPECT_EQ(client.ConnectedIP(), "(n/a)");
  EXPECT_EQ(client.Handle(), -1);

  EXPECT_FALSE(client.ConnectToServer("no-such-host..invalid", 25, error));
  EXPECT_EQ(error.rfind("Unable to get hostname (", 0), 0u) << error;
  EXPECT_EQ(error.back(), ')');
  EXPECT_EQ(kiv::LastSocketError(), kiv::kSockHostNotFound);
  client.Disconnect();

  EXPECT_FALSE(client.ConnectToServer("127.0.0.1", -5, error));
  EXPECT_EQ(error, "Unable to connect (Invalid argument)");
  client.Disconnect();
}

TEST(TcpClient, ConnectByNameAndResolve) {
  int port = 0;
  int listener = kivtest::ListenLoopback(port);
  ASSERT_GE(listener, 0);
  tTcpClient client;
  std::string error;
  ASSERT_TRUE(client.ConnectToServer("localhost", port, error)) << error;
  EXPECT_EQ(client.ConnectedIP(), "127.0.0.1");
  client.Disconnect();
  ::close(listener);

  std::string result;
  EXPECT_TRUE(tTcpClient::ResolveAddr("localhost", result));
  EXPECT_EQ(result, "127.0.0.1");
  EXPECT_TRUE(tTcpClient::ResolveAddr("no-such-host..invalid", result));
  EXPECT_EQ(result, "255.255.255.255");
  EXPECT_TRUE(tTcpClient::ResolveAddr("127.0.0.1", result));
  EXPECT_FALSE(result.empty());
}

TEST(SocketErrors, BsdNumbersPlusTenThousandAndTheirTexts) {
  struct Case {
    int err;
    int32_t number;
  };
  const Case cases[] = {{0, 0},          {EAGAIN, 10035},     {ECONNREFUSED, 10061},
                        {EPIPE, 10032},  {EBADF, 10009},      {EINVAL, 10022},
                        {EADDRINUSE, 10048}, {ECONNRESET, 10054}, {ETIMEDOUT, 10060},
                        {EINPROGRESS, 10036}, {ENOTSOCK, 10038}, {EHOSTUNREACH, 10065}};
  for (const Case& c : cases) {
    EXPECT_EQ(kiv::SocketErrorNumber(c.err), c.number) << c.err;
    EXPECT_EQ(kiv::SocketErrorText(c.number), c.err ? std::strerror(c.err) : "") << c.err;
  }
  EXPECT_EQ(kiv::DottedAddress(htonl(0x0A000102)), "10.0.1.2");
}

TEST(ReceiveBuffer, AFifoOfFixedCapacityThatDropsTheSurplus) {
  tReceiveBuffer buffer;
  std::vector<uint8_t> bytes(40000);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  EXPECT_EQ(buffer.IndexOf(0), -1);
  EXPECT_EQ(buffer.Append(bytes.data(), 40000), 32768);
  EXPECT_EQ(buffer.Free(), 0);
  EXPECT_EQ(buffer.Append(bytes.data(), 5), 0);
  // Take from the front, then append repeatedly: the contents move along
  // the storage and back to its start without loss.
  std::vector<uint8_t> model(bytes.begin(), bytes.begin() + 32768);
  uint8_t out[3000];
  size_t next = 0;
  for (int round = 0; round < 50; ++round) {
    const int32_t n = buffer.Take(out, 3000, true);
    ASSERT_EQ(n, 3000);
    ASSERT_TRUE(std::equal(out, out + n, model.begin()));
    model.erase(model.begin(), model.begin() + n);
    const int32_t stored = buffer.Append(bytes.data() + next, 2999);
    model.insert(model.end(), bytes.begin() + static_cast<long>(next),
                 bytes.begin() + static_cast<long>(next) + stored);
    next = (next + 2999) % 30000;
    ASSERT_EQ(buffer.Used(), static_cast<int32_t>(model.size()));
  }
  EXPECT_EQ(buffer.Take(out, 10, false), 10);
  EXPECT_EQ(out[0], model[0]);
  EXPECT_EQ(buffer.Front(), model[0]);
  EXPECT_EQ(buffer.Used(), static_cast<int32_t>(model.size()));
  buffer.Clear();
  EXPECT_EQ(buffer.Used(), 0);
  EXPECT_EQ(buffer.Take(out, 10, true), 0);
  const uint8_t line[] = {'a', 'b', '\n'};
  buffer.Append(line, 3);
  EXPECT_EQ(buffer.IndexOf('\n'), 3);
}

}  // namespace
