// The message bases under FastCGI: eight backends posting at once into a
// JAM, a Hudson and a Squish area lose and double nothing, and a backend
// killed in the middle of a post leaves a base that reads whole and takes
// the next number for the next post.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fcgiclient.h"
#include "msgbase/msgbase.h"
#include "msgbase/squish.h"
#include "msgboard.h"

namespace kivtest {
namespace {

// Posts count messages; the subject is "writer/number".
const char kPost[] = R"(program post;
var n, i, count, area: integer; w: string;
begin
  writeln('Content-type: text/plain');
  writeln('');
  w := web_getformdata('w');
  count := fval(web_getformdata('count'));
  area := fval(web_getformdata('area'));
  for i := 1 to count do begin
    mb_strbuf_init;
    mb_strbuf_add(w + ' message ' + inttostr(i));
    n := 0;
    mb_postmessage(area, 'All', 'Writer ' + w, w + '/' + inttostr(i), '', '', '',
                   false, false, false, false, false, false, n);
    if n = 0 then writeln('lost ', i);
  end;
  writeln('posted ', n);
end.
)";

constexpr int kJamArea = 1, kHudsonArea = 2, kSquishArea = 3;

class FastCgiBases : public ::testing::Test {
 protected:
  void SetUp() override {
    board_.AddJamArea(kJamArea, 0, "jamarea");
    board_.AddArea({kHudsonArea, 0, 0, "Hudson", "", ""});
    AreaSpec squish{kSquishArea, 0, 0, "Squish", SquishPath(), ""};
    squish.kivAttribute = 0x04;
    board_.AddArea(squish);
    ::mkdir((board_.Dir() + "squish").c_str(), 0755);
    kiv::SquishMsgBase base;
    base.SetBasePath(SquishPath());
    ASSERT_EQ(base.CreateBase(0, 0), 0);  // no limit: nothing is trimmed
    board_.Compile("post", kPost);
  }
  std::string SquishPath() const { return board_.Dir() + "squish/area"; }
  std::string Id(int area) const {
    if (area == kJamArea) return std::string("J").append(board_.JamBase("jamarea"));
    if (area == kHudsonArea) return std::string("H002").append(board_.Dir()).append("msgbase/");
    return std::string("S").append(SquishPath());
  }
  std::unique_ptr<FcgiBackend> Start(int processes) {
    std::vector<std::string> env = board_.Env();
    env.push_back("KIVWEB_FCGI_PROCESSES=" + std::to_string(processes));
    env.push_back("KIVWEB_LOCK_SECONDS=120");
    return std::make_unique<FcgiBackend>(sockets_.path(), env, board_.Dir());
  }
  FcgiResponse Post(const FcgiBackend& backend, const std::string& w, int count, int area) const {
    return backend.Request({"SERVER_NAME=localhost", "REQUEST_METHOD=GET",
                            "QUERY_STRING=action=3&script=post&w=" + w + "&count=" +
                                std::to_string(count) + "&area=" + std::to_string(area)});
  }

  MsgBoard board_;
  TempDir sockets_;
};

TEST_F(FastCgiBases, EightBackendsPostingAtOnceLoseNothing) {
  constexpr int kWriters = 8, kPosts = 50;
  auto backend = Start(kWriters);
  for (int area : {kJamArea, kHudsonArea, kSquishArea}) {
    SCOPED_TRACE(area);
    std::vector<std::thread> writers;
    std::vector<int> failed(kWriters, 0);
    for (int w = 0; w < kWriters; ++w)
      writers.emplace_back([&, w] {
        for (int i = 0; i < kPosts; ++i) {
          std::string writer = "w";
          writer.append(std::to_string(w)).append("x").append(std::to_string(i));
          const FcgiResponse r = Post(*backend, writer, 1, area);
          if (!r.complete || r.out.find("posted ") == std::string::npos ||
              r.out.find("lost") != std::string::npos)
            ++failed[static_cast<size_t>(w)], ADD_FAILURE() << r.complete << " " << r.out;
        }
      });
    for (std::thread& t : writers) t.join();
    for (int w = 0; w < kWriters; ++w) EXPECT_EQ(failed[static_cast<size_t>(w)], 0) << w;
    kiv::MsgBasePtr base;
    ASSERT_TRUE(kiv::OpenOrCreateBase(Id(area), base));
    EXPECT_EQ(base->GetHighMsgNum(), kWriters * kPosts);
    EXPECT_EQ(base->CountMessages(), kWriters * kPosts);
    std::set<std::string> subjects;
    int32_t n = 0;
    for (base->GoTo(1); base->IsFound(); base->GoNext()) {
      EXPECT_EQ(base->GetMsgNum(), ++n);
      base->ReadHeader();
      subjects.insert(base->GetSubject());
    }
    EXPECT_EQ(subjects.size(), static_cast<size_t>(kWriters * kPosts));
  }
}

TEST_F(FastCgiBases, ABackendKilledMidPostLeavesAReadableBaseAndTheNextNumber) {
  auto backend = Start(1);
  for (int area : {kJamArea, kHudsonArea, kSquishArea}) {
    SCOPED_TRACE(area);
    for (int delay : {5, 30}) {
      std::vector<pid_t> workers;
      for (int i = 0; i < 500 && workers.size() != 1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        workers = backend->Workers();
      }
      ASSERT_EQ(workers.size(), 1u);
      std::thread poster([&] { Post(*backend, "k", 100000, area); });
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      ::kill(workers[0], SIGKILL);
      poster.join();
      int32_t high = 0;
      {
        kiv::MsgBasePtr base;
        ASSERT_TRUE(kiv::OpenOrCreateBase(Id(area), base));
        high = base->GetHighMsgNum();
      }
      // The next worker serves the next post, which takes the next number.
      const FcgiResponse r = Post(*backend, "after", 1, area);
      EXPECT_NE(r.out.find("posted " + std::to_string(high + 1)), std::string::npos)
          << high << ": " << r.out;
    }
    kiv::MsgBasePtr base;
    ASSERT_TRUE(kiv::OpenOrCreateBase(Id(area), base));
    int32_t n = 0, last = 0;
    for (base->GoTo(1); base->IsFound(); base->GoNext(), ++n) {
      EXPECT_GT(base->GetMsgNum(), last);
      last = base->GetMsgNum();
      base->ReadHeader();
      base->StartReading();
      EXPECT_FALSE(base->ReadTextLine(255).empty()) << last;
    }
    // A JAM base's count of active messages may stay one short after a kill
    // between the message and the count; the other formats count them.
    if (area != kJamArea) {
      EXPECT_EQ(base->CountMessages(), n);
    }
    EXPECT_GT(n, 0);
  }
}

}  // namespace
}  // namespace kivtest
