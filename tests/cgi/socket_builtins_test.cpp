// The sock_ built-ins as scripts use them: Kivscript compiled with kvc, run
// in this process against peers on 127.0.0.1, and a script server run by
// the real kivweb that a test client talks to.
#include "cgi/socket_builtins.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "compiler/kvc.h"
#include "engine/gate.h"
#include "engine/module_builder.h"
#include "engine/runner.h"
#include "loopback.h"
#include "testutil.h"

namespace {

// Compiles source and runs it with parameters; the lines it wrote.
std::vector<std::string> RunScript(const std::string& source, const std::string& parameters = "") {
  // The compiled module stays in memory: MemorySource offers it as sock.kvm, the name under which
  // RunNamedScript finds the script sock. A compile error is reported with its diagnostics and
  // gives an empty result, so the caller's comparison fails as well.
  kiv::kvc::Result compiled = kiv::kvc::Compile(source, "sock.kvs");
  EXPECT_TRUE(compiled.ok) << testing::PrintToString(compiled.diagnostics);
  if (!compiled.ok) return {};
  kivtest::MemorySource source_;
  source_.files["sock.kvm"] = compiled.module;
  kiv::ScriptSession session;
  kiv::InstallBuiltinHooks(session);
  std::string output;
  // Collects what the script writes. The newline flag arrives apart from the text, so the line end
  // is added here for SplitLines to cut at.
  session.outputHook = [&](std::string_view text, bool newline) {
    output += text;
    if (newline) output += '\n';
  };
  kiv::RunContext context;
  // The context only points to the session and the source, so both locals have to live until the
  // run is over.
  context.session = &session;
  context.source = &source_;
  kiv::ModuleCache cache;
  kiv::RunResult r = kiv::RunNamedScript(cache, context, "sock", parameters, false, false);
  EXPECT_TRUE(r.success) << r.errorText;
  return kivtest::SplitLines(output);
}

// The 16-byte socket address as a record.
const char* const kAddressType = R"(
type
  tSockAddr = record
    family, port: word;
    address: longint;
    zero: array[1..8] of byte;
  end;
)";

// Valid slots are 1 to 5, and a slot has no object before sock_init. Calls on any other slot
// return fixed answers: FALSE, -1 or (n/a). The script sets s to 'x' or n to 7 before a call, so
// the empty brackets and the -1 prove that the var parameter was overwritten and not just left
// alone. Calls without a result are proved harmless by the final end line, which a run-time error
// would prevent.
TEST(SocketBuiltins, SlotsOutsideOneToFiveOrWithoutObjectAnswerHarmlessly) {
  // The shared type section has to stand between the program line and the var section that uses
  // tSockAddr.
  const std::string source = std::string("program slots;") + kAddressType + R"(
var s: string; n: integer; a: tSockAddr;
begin
  s := 'x';
  writeln(sock_connectto(0, '127.0.0.1', 80, s), '[', s, ']');
  writeln(sock_gethandle(6), ' ', sock_dataavailable(1), ' ', sock_connectionalive(-1));
  writeln(sock_connectedip(1));
  sock_sendstr(9, 'x'); sock_sendstrln(1, 'x'); sock_disconnect(0); sock_done(7);
  sock_waitfordata(3); sock_flushdata(3);
  s := 'x';
  writeln(sock_recvstrln(2, s, false), '[', s, ']');
  s := 'x';
  writeln(sock_recvstring(2, s, true), '[', s, ']');
  s := 'x';
  writeln(sock_resolveaddr(5, 'localhost', s), '[', s, ']');
  n := 7; sock_recvbuf(1, a, 16, n); write(n, ' ');
  n := 7; sock_sendbuf(100, a, 16, n); writeln(n);
  writeln(sock_accept(1, a, 16), ' ', sock_getserverhandle(1, 0), ' ', sock_getblocking(1, true),
          ' ', sock_getkeepalive(1, true), ' ', sock_getreuseaddr(1, true));
  s := 'x';
  writeln(sock_setupserver(1, 0, s, 0), '[', s, ']');
  sock_setkeepalive(1, true); sock_setreuseaddr(1, true); sock_setserverhandle(1, 3);
  sock_setsockethandle(1, 3); sock_setblocking(1, true);
  sock_init(1); sock_done(1);
  writeln(sock_gethandle(1));
  sock_init(0); sock_init(6); sock_done(-3);
  writeln('end');
end.
)";
  EXPECT_EQ(RunScript(source), (std::vector<std::string>{
                                   "FALSE[]", "-1 FALSE FALSE", "(n/a)", "FALSE[]", "FALSE[]",
                                   "FALSE[]", "-1 -1", "-1 -1 FALSE FALSE FALSE", "FALSE[]", "-1",
                                   "end"}));
}

// Follows slot 1 through a refused connection, a host name that cannot be resolved, and the socket
// options. The address stays visible after the refusal, with the connection reported as not alive,
// until sock_disconnect resets it to (n/a) and the handle to -1. sock_resolveaddr behaves
// differently from sock_connectto: for an unknown host it still answers TRUE and gives
// 255.255.255.255.
TEST(SocketBuiltins, ConnectFailuresAndTheConnectedAddress) {
  const std::string source = R"(
program client;
var s: string; port: integer;
begin
  port := strtoint(getparameter(1));
  sock_init(1);
  writeln(sock_connectedip(1), ' ', sock_gethandle(1), ' ', sock_getserverhandle(1, 99), ' ',
          sock_getblocking(1, true), ' ', sock_getkeepalive(1, true));
  writeln(sock_connectto(1, '127.0.0.1', port, s));
  writeln(s);
  writeln(sock_geterror);
  writeln(sock_connectedip(1), ' ', sock_connectionalive(1));
  sock_disconnect(1);
  writeln(sock_connectedip(1), ' ', sock_gethandle(1));
  writeln(sock_connectto(1, 'no-such-host..invalid', port, s));
  writeln(copy(s, 1, 24), '|', s[length(s)]);
  sock_disconnect(1);
  writeln(sock_resolveaddr(1, 'no-such-host..invalid', s), ' ', s);
  writeln(sock_resolveaddr(1, 'localhost', s), ' ', s);
  sock_setkeepalive(1, true);
  sock_setreuseaddr(1, true);
  writeln(sock_getkeepalive(1, false), ' ', sock_getreuseaddr(1, false));
  sock_done(1);
  writeln(sock_connectedip(1));
end.
)";
  // Nothing listens on this port, so the connection is refused, which the script sees as error
  // 10061. The resolver's own wording differs between systems; therefore the script prints just
  // the first 24 characters of that message, up to the opening bracket, and its last one.
  const int port = kivtest::FreeLoopbackPort();
  EXPECT_EQ(RunScript(source, std::to_string(port)),
            (std::vector<std::string>{"(n/a) -1 -1 FALSE FALSE", "FALSE",
                                      "Unable to connect (Connection refused)", "10061",
                                      "127.0.0.1 FALSE", "(n/a) -1", "FALSE",
                                      "Unable to get hostname (|)", "TRUE 255.255.255.255",
                                      "TRUE 127.0.0.1", "TRUE TRUE", "(n/a)"}));
}

// A line server on 127.0.0.1 that answers in pieces and exchanges a record
// image with the script.
TEST(SocketBuiltins, AScriptTalksToALineServer) {
  int port = 0;
  // ListenLoopback fills in port. Listening starts before the script runs, so its single
  // connection attempt cannot come too early.
  const int listener = kivtest::ListenLoopback(port);
  ASSERT_GE(listener, 0);
  std::string heard, image;
  // The thread writes heard and image without a lock; the main thread may read them only after
  // join().
  std::thread server([&] {
    int peer = kivtest::AcceptWithin(listener);
    if (peer < 0) return;
    kivtest::SendAll(peer, "220 welcome\r\n");
    heard = kivtest::ReadLine(peer);
    // One line in three pieces with pauses between them. The script calls sock_recvstrln once for
    // it, so that call has to wait for the line end and return 250 hello whole.
    kivtest::SendAll(peer, "250 he");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    kivtest::SendAll(peer, "llo");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    kivtest::SendAll(peer, "\r\n");
    // The record takes 12 bytes: 2 for the word, 4 for the longint and 6 for string[5], a length
    // byte and five characters. The script asks to send 100, and the size is cut to the record.
    image = kivtest::ReadExactly(peer, 12);
    // The same layout in the other direction: 5 as a word, 7 as a longint, length 2, ok and three
    // filler bytes. The explicit length is needed because the text contains zero bytes.
    kivtest::SendAll(peer, std::string("\x05\x00\x07\x00\x00\x00\x02ok\x00\x00\x00", 12));
    // One line ends in CR LF and one in LF alone, and then the connection closes; the script's
    // loop must return both lines before it sees the end.
    kivtest::SendAll(peer, "bye\r\nend\n");
    ::close(peer);
  });
  const std::string source = R"(
program talk;
type tRec = record a: word; b: longint; c: string[5]; end;
var s: string; n, tries: integer; r: tRec;
begin
  sock_init(2);
  if not sock_connectto(2, 'localhost', strtoint(getparameter(1)), s) then
  begin
    writeln('no: ', s);
    halt
  end;
  writeln(sock_connectedip(2), ' ', sock_gethandle(2) >= 0);
  sock_waitfordata(2);
  if sock_recvstrln(2, s, false) then writeln('[', s, ']');
  sock_sendstrln(2, 'HELO kivweb');
  sock_waitfordata(2);
  if sock_recvstrln(2, s, false) then writeln('[', s, ']');
  r.a := 513; r.b := 100000; r.c := 'abc';
  sock_sendbuf(2, r, 100, n);
  writeln('sent ', n);
  tries := 0;
  repeat
    sock_recvbuf(2, r, 5000, n);  // cut to the record's 12 bytes
    if n < 0 then sock_dosleep(2, 10);
    inc(tries)
  until (n >= 0) or (tries > 500);
  writeln('got ', n, ' ', r.a, ' ', r.b, ' ', r.c);
  sock_waitfordata(2);
  while sock_recvstrln(2, s, false) do writeln('[', s, ']');
  writeln(sock_connectionalive(2));
  sock_disconnect(2);
end.
)";
  std::vector<std::string> lines = RunScript(source, std::to_string(port));
  // Joined before any check, because a failed check must not leave the thread running while its
  // captured locals disappear.
  server.join();
  ::close(listener);
  EXPECT_EQ(lines, (std::vector<std::string>{"127.0.0.1 TRUE", "[220 welcome]", "[250 hello]",
                                             "sent 12", "got 12 5 7 ok", "[bye]", "[end]",
                                             "FALSE"}));
  EXPECT_EQ(heard, "HELO kivweb\r\n");
  // 513 is 0x0201 and 100000 is 0x000186A0, both stored low byte first, followed by length 3 and
  // abc. The last two bytes of the string field lie beyond its length and are left out of the
  // comparison. The literal is split because abc would otherwise be read as part of the hex
  // escape.
  EXPECT_EQ(image.substr(0, 10), std::string("\x01\x02\xA0\x86\x01\x00\x03" "abc", 10));
}

// kivweb's console output without the start-up lines and the banner.
std::vector<std::string> WithoutBanner(const std::string& out) {
  std::vector<std::string> lines = kivtest::SplitLines(out);
  for (size_t i = 0; i + 1 < lines.size(); ++i)
    if (lines[i].rfind("KIVWEB;", 0) == 0) {
      // Removes everything up to the KIVWEB; line and the three lines after it: found at index 2,
      // it takes six lines away. The minimum keeps short output within range, and output without
      // such a line is returned whole.
      lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(std::min(i + 4, lines.size())));
      break;
    }
  return lines;
}

// A script server: kivweb listens on 127.0.0.1, accepts the test's
// connection (a blocking socket) and talks line by line until QUIT.
TEST(SocketBuiltins, KivwebServesALineProtocolToATestClient) {
  // Slot 1 listens without blocking and is polled, so the script gives up after 1000 tries if
  // nobody connects. The accepted handle then moves to slot 2 and slot 1 keeps the listener. The
  // family field is set to 77 first to show that sock_accept leaves the address record untouched.
  // Loopback is 0x0100007F, which lies in memory as 127, 0, 0, 1 when the low byte comes first.
  const std::string source = std::string("program lineserver;") + kAddressType + R"(
const Loopback = 16777343;   // 127.0.0.1, the bytes in memory order
var err, line: string; h, tries, count: integer; a: tSockAddr;
begin
  sock_init(1);
  sock_setreuseaddr(1, true);
  if not sock_setupserver(1, strtoint(web_getformdata('port')), err, Loopback) then
  begin
    writeln('setup failed: ', err);
    halt
  end;
  sock_setblocking(1, false);
  a.family := 77;
  h := -1;
  tries := 0;
  while (h < 0) and (tries < 1000) do
  begin
    h := sock_accept(1, a, 16);
    if h < 0 then sock_dosleep(1, 10);
    inc(tries)
  end;
  if h < 0 then
  begin
    writeln('nobody came ', sock_geterror);
    halt
  end;
  writeln('family ', a.family, ' ', sock_getblocking(1, true));
  sock_init(2);
  sock_setsockethandle(2, h);
  sock_sendstrln(2, '200 KivWEB test server');
  count := 0;
  line := '';
  while (line <> 'QUIT') and sock_connectionalive(2) do
  begin
    sock_waitfordata(2);
    if sock_recvstrln(2, line, false) then
    begin
      inc(count);
      writeln('got ', line);
      if line <> 'QUIT' then sock_sendstrln(2, '250 ' + inttostr(count) + ' ' + line)
    end
  end;
  sock_sendstrln(2, '221 bye');
  sock_disconnect(2);
  writeln('served ', count);
end.
)";
  kiv::kvc::Result compiled = kiv::kvc::Compile(source, "lineserver.kvs");
  ASSERT_TRUE(compiled.ok) << testing::PrintToString(compiled.diagnostics);
  kivtest::TempDir dir;
  // kivweb is a separate process and loads the module from its working directory, so here it has
  // to be a real file.
  kivtest::WriteFile(dir / "lineserver.kvm",
                     std::string(reinterpret_cast<const char*>(compiled.module.data()),
                                 compiled.module.size()));
  const int port = kivtest::FreeLoopbackPort();
  std::vector<std::string> heard;
  // RunProgram returns only when kivweb has ended, so the client needs a thread of its own. It may
  // start before the script listens, and ConnectLoopback has to bridge that time.
  std::thread client([&] {
    int fd = kivtest::ConnectLoopback(port);
    if (fd < 0) return;
    heard.push_back(kivtest::ReadLine(fd));
    // Two lines in one piece, one line in two pieces, line-end variants.
    kivtest::SendAll(fd, "NOOP\r\nHELP\n");
    // Both commands arrived together, yet each must get its own numbered reply; text left over
    // after the first line has to be kept for the second.
    heard.push_back(kivtest::ReadLine(fd));
    heard.push_back(kivtest::ReadLine(fd));
    kivtest::SendAll(fd, "LIST ");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Here CR follows LF. It must be swallowed with the line end: left over, it would spoil the
    // comparison with QUIT or count as a further line, and the script would not report served 4.
    kivtest::SendAll(fd, "all\n\r");
    heard.push_back(kivtest::ReadLine(fd));
    kivtest::SendAll(fd, "QUIT\r\n");
    // Reads until the script disconnects, so anything sent after the farewell would show up too.
    heard.push_back(kivtest::ReadAll(fd));
    ::close(fd);
  });
  kivtest::ChildResult run = kivtest::RunProgram(
      {KIVWEB_BIN_DIR "/kivweb", "lineserver", "port=" + std::to_string(port)}, {}, "", dir.path());
  client.join();
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(WithoutBanner(run.out), (std::vector<std::string>{"family 77 FALSE", "got NOOP", "got HELP",
                                                              "got LIST all", "got QUIT",
                                                              "served 4"}));
  EXPECT_EQ(heard, (std::vector<std::string>{"200 KivWEB test server\r\n", "250 1 NOOP\r\n",
                                             "250 2 HELP\r\n", "250 3 LIST all\r\n",
                                             "221 bye\r\n"}));
}

}  // namespace
