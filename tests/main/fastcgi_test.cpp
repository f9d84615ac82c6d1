// kivweb as a FastCGI backend: requests served one after another by one
// process, the faults a resident process must survive (a crash, a client
// that goes away, a request over the CPU-time limit), the request count
// after which a worker makes way, and the same limit under CGI.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bbsdata/config.h"
#include "board.h"
#include "compiler/kvc.h"
#include "fcgiclient.h"
#include "login_fixture.h"
#include "testutil.h"

namespace {

using kivtest::Board;
using kivtest::FcgiBackend;
using kivtest::FcgiResponse;

// A page that answers with the request's field and one of its variables.
const char kEcho[] = R"(program echo;
begin
  writeln('Content-type: text/plain');
  writeln('');
  writeln('name=', web_getformdata('name'), ' agent=', getenvironment('HTTP_USER_AGENT'));
end.
)";
// Endless, calling the host on every round.
const char kSpinCalls[] = R"(program spincalls;
var s: string;
begin
  while true do s := getbbsversion;
end.
)";
// Endless without ever leaving the machine.
const char kSpin[] = R"(program spin;
var i: integer;
begin
  i := 0;
  while true do i := i + 1;
end.
)";

std::string Module(const std::string& name, const char* source) {
  kiv::kvc::Result c = kiv::kvc::Compile(source, name + ".kvs", {});
  EXPECT_TRUE(c.ok) << ::testing::PrintToString(c.diagnostics);
  return std::string(reinterpret_cast<const char*>(c.module.data()), c.module.size());
}

class FastCgi : public ::testing::Test {
 protected:
  void SetUp() override {
    board_.AddScript("echo.kvm", Module("echo", kEcho));
    board_.AddScript("spincalls.kvm", Module("spincalls", kSpinCalls));
    board_.AddScript("spin.kvm", Module("spin", kSpin));
    auto config = kivtest::login::FromBytes<kiv::ConfigRecord>(kivtest::ReadFile(board_.Dir() + "config.ra"));
    config.SetStr(kiv::ConfigRecord::kLogFileName, board_.Dir() + "kivweb.log");
    kivtest::WriteFile(board_.Dir() + "config.ra", kivtest::login::Image(config.Bytes()));
  }
  std::vector<std::string> Params(const std::string& query,
                                  const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> p = board_.CgiEnv(query);
    p.push_back("REQUEST_METHOD=GET");
    p.insert(p.end(), extra.begin(), extra.end());
    return p;
  }
  std::unique_ptr<FcgiBackend> Start(const std::vector<std::string>& settings = {}) {
    std::vector<std::string> env{"KIVWEB=" + board_.Dir()};
    env.insert(env.end(), settings.begin(), settings.end());
    return std::make_unique<FcgiBackend>(sockets_.path(), env, board_.Dir());
  }
  std::string Log() const { return kivtest::ReadFile(board_.Dir() + "kivweb.log"); }

  Board board_;
  kivtest::TempDir sockets_;
};

// The worker serving the backend now (waits for one to be there).
pid_t OneWorker(const FcgiBackend& backend) {
  for (int i = 0; i < 500; ++i) {
    const std::vector<pid_t> w = backend.Workers();
    if (w.size() == 1) return w[0];
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

int OpenDescriptors(pid_t pid) {
  // The connection of the request just answered may still be closing: the
  // fewest seen over a moment.
  int fewest = 1 << 20;
  for (int sample = 0; sample < 10; ++sample) {
    int n = 0;
    for ([[maybe_unused]] const auto& e :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
      ++n;
    fewest = std::min(fewest, n);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return fewest;
}

TEST_F(FastCgi, OneProcessServesEveryRequestWithItsOwnFieldsAndVariables) {
  auto backend = Start();
  const pid_t worker = OneWorker(*backend);
  ASSERT_GT(worker, 0);
  FcgiResponse r = backend->Request(Params("action=3&script=echo&name=first",
                                           {"HTTP_USER_AGENT=Browser One"}));
  ASSERT_TRUE(r.complete);
  EXPECT_EQ(kivtest::SplitResponse(r.out).body, "name=first agent=Browser One\r\n");
  const int descriptors = OpenDescriptors(worker);
  // Nothing of a request reaches the next: not its fields, not its variables.
  for (int i = 0; i < 300; ++i) {
    r = backend->Request(Params(i % 2 ? "action=3&script=echo&name=odd" : "action=3&script=echo"));
    ASSERT_TRUE(r.complete) << i;
    EXPECT_EQ(kivtest::SplitResponse(r.out).body,
              std::string(i % 2 ? "name=odd" : "name=") + " agent=\r\n") << i;
  }
  // A POST body of its own per request.
  r = kivtest::FcgiRequest(backend->Socket(),
                           {"KIVWEB=" + board_.Dir(), "SERVER_NAME=localhost", "QUERY_STRING=",
                            "REQUEST_METHOD=POST", "CONTENT_LENGTH=32"},
                           "action=3&script=echo&name=posted");
  EXPECT_EQ(kivtest::SplitResponse(r.out).body, "name=posted agent=\r\n");
  EXPECT_EQ(OneWorker(*backend), worker);
  EXPECT_EQ(OpenDescriptors(worker), descriptors);
  EXPECT_EQ(backend->Stop(), 0);  // SIGTERM ends it cleanly
}

// What a process may keep is checked on every request: the board named by
// KIVWEB is found through its path (a sysop may point a link at another
// board), and a module file that changed is read again.
TEST_F(FastCgi, TheBoardPathAndTheModulesAreLookedAtOnEveryRequest) {
  const char kOther[] = R"(program echo;
begin
  writeln('Content-type: text/plain');
  writeln('');
  writeln('the other board');
end.
)";
  Board other;
  other.AddScript("echo.kvm", Module("echo", kOther));
  const std::string link = sockets_.path() + "/board";
  ASSERT_EQ(::symlink(board_.Dir().c_str(), link.c_str()), 0);
  FcgiBackend backend(sockets_.path(), {"KIVWEB=" + link + "/"}, sockets_.path());
  auto body = [&] {
    return kivtest::SplitResponse(backend.Request(Params("action=3&script=echo&name=x")).out).body;
  };
  EXPECT_EQ(body(), "name=x agent=\r\n");
  ASSERT_EQ(::unlink(link.c_str()), 0);
  ASSERT_EQ(::symlink(other.Dir().c_str(), link.c_str()), 0);
  EXPECT_EQ(body(), "the other board\r\n");
  // The same file name with new bytes, and back: each request runs what is there now.
  other.AddScript("echo.kvm", Module("echo", kEcho));
  EXPECT_EQ(body(), "name=x agent=\r\n");
  other.AddScript("echo.kvm", Module("echo", kOther));
  EXPECT_EQ(body(), "the other board\r\n");
}

TEST_F(FastCgi, ACrashOrAClientThatGoesAwayCostsOneRequestAtMost) {
  auto backend = Start();
  const pid_t first = OneWorker(*backend);
  ASSERT_GT(first, 0);
  // A client that sends half a request and leaves, another that leaves
  // before its long answer is read: the worker serves on.
  kivtest::FcgiAbandonedRequest(backend->Socket(),
                                Params("", {"REQUEST_METHOD=POST", "CONTENT_LENGTH=1000"}),
                                "action=3&script=echo");
  kivtest::FcgiAbandonedRequest(backend->Socket(), Params("action=11"), "");
  FcgiResponse r = backend->Request(Params("action=3&script=echo&name=after"));
  EXPECT_EQ(kivtest::SplitResponse(r.out).body, "name=after agent=\r\n");
  EXPECT_EQ(OneWorker(*backend), first);
  // A worker that crashes is replaced; the next request is served.
  ::kill(first, SIGSEGV);
  pid_t second = first;
  for (int i = 0; i < 500 && (second == first || second <= 0); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    second = OneWorker(*backend);
  }
  EXPECT_NE(second, first);
  r = backend->Request(Params("action=3&script=echo&name=again"));
  EXPECT_EQ(kivtest::SplitResponse(r.out).body, "name=again agent=\r\n");
  EXPECT_EQ(OneWorker(*backend), second);
}

TEST_F(FastCgi, AWorkerMakesWayAfterItsRequestCount) {
  auto backend = Start({"KIVWEB_FCGI_MAX_REQUESTS=3"});
  std::vector<pid_t> seen;
  for (int i = 0; i < 7; ++i) {
    seen.push_back(OneWorker(*backend));
    FcgiResponse r = backend->Request(Params("action=3&script=echo&name=n"));
    ASSERT_TRUE(r.complete) << i;
    // The third request's worker ends after its answer: wait for its successor.
    if (i % 3 == 2)
      for (int k = 0; k < 500 && OneWorker(*backend) == seen.back(); ++k)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(seen[0], seen[2]);
  EXPECT_NE(seen[2], seen[3]);
  EXPECT_EQ(seen[3], seen[5]);
  EXPECT_NE(seen[5], seen[6]);
}

// A request over the CPU-time limit ends with the error page and a log line
// saying why, both for a loop that calls the host and for one that never
// leaves the machine (ended by the hard stop after a few more seconds); a
// FastCGI worker makes way after such a request.
TEST_F(FastCgi, TheCpuTimeLimitEndsTheRequestWithTheErrorPageUnderCgiAndFastCgi) {
  if (std::getenv("KIVWEB_TEST_DIFFERENTIAL")) GTEST_SKIP() << "runs its own FastCGI side";
  for (const char* script : {"spincalls", "spin"}) {
    SCOPED_TRACE(script);
    const kivtest::ChildResult cgi =
        board_.Cgi(std::string("action=3&script=") + script, "", "", {"KIVWEB_CPU_SECONDS=1"});
    EXPECT_NE(cgi.out.find("Status: 500"), std::string::npos) << cgi.out;
    EXPECT_NE(Log().find(std::string("CPU-time limit of 1 s reached by script ") + script),
              std::string::npos)
        << Log();
  }
  EXPECT_NE(Log().find("script spin: request stopped (it did not stop when asked)"),
            std::string::npos);

  auto backend = Start({"KIVWEB_CPU_SECONDS=1"});
  for (const char* script : {"spincalls", "spin"}) {
    SCOPED_TRACE(script);
    const pid_t worker = OneWorker(*backend);
    FcgiResponse r = backend->Request(Params(std::string("action=3&script=") + script));
    EXPECT_TRUE(r.complete);
    EXPECT_NE(r.out.find("Status: 500"), std::string::npos) << r.out;
    r = backend->Request(Params("action=3&script=echo&name=next"));
    EXPECT_EQ(kivtest::SplitResponse(r.out).body, "name=next agent=\r\n");
    EXPECT_NE(OneWorker(*backend), worker);
  }
}

}  // namespace
