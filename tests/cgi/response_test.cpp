#include "cgi/response.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/hostfs.h"
#include "cgi/request.h"
#include "testutil.h"

namespace {

// The response goes to a real file, so what has reached it can be checked
// after every call.
class Writer : public ::testing::Test {
 protected:
  void SetUp() override {
    fd_ = ::open((dir_ / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd_, 0);
    // The switch outlives a single test, so it is set here and again in TearDown; a test that
    // turns it off cannot change the next one.
    kiv::OutputBuffering() = true;
  }
  void TearDown() override {
    ::close(fd_);
    kiv::OutputBuffering() = true;
  }
  std::string Out() const { return kivtest::ReadFile(dir_ / "out"); }
  size_t Written() const {
    struct stat st {};
    ::fstat(fd_, &st);
    return static_cast<size_t>(st.st_size);
  }

  kivtest::TempDir dir_;
  int fd_ = -1;
};

TEST_F(Writer, SendsTheHeaderOnce) {
  kiv::ResponseWriter w(fd_);
  EXPECT_FALSE(w.HeaderSent());
  EXPECT_TRUE(w.SendHeader("text/html"));
  EXPECT_TRUE(w.HeaderSent());
  EXPECT_EQ(w.Pending(), 0u);
  EXPECT_TRUE(w.SendHeader("text/plain"));
  EXPECT_TRUE(w.Write("body"));
  EXPECT_TRUE(w.Flush());
  EXPECT_EQ(Out(), "Content-type: text/html\r\n\r\nbody");
}

TEST_F(Writer, FlushesOnceMoreThanTheThresholdIsPending) {
  kiv::ResponseWriter w(fd_);
  EXPECT_TRUE(w.Write(std::string(kiv::kFlushThreshold - 1, 'a')));
  EXPECT_TRUE(w.Write("b"));
  // The limit is exclusive: threshold - 1 bytes plus one make exactly the threshold and stay
  // pending, and the next byte sends all threshold + 1 together.
  EXPECT_EQ(w.Pending(), kiv::kFlushThreshold);
  EXPECT_EQ(Written(), 0u);
  EXPECT_TRUE(w.Write("c"));
  EXPECT_EQ(w.Pending(), 0u);
  EXPECT_EQ(Written(), kiv::kFlushThreshold + 1);
  EXPECT_EQ(Out(), std::string(kiv::kFlushThreshold - 1, 'a') + "bc");
}

TEST_F(Writer, WritesTextsOfAnySizeInOrder) {
  // Pending text plus one write, around the buffer's capacity and far beyond.
  const std::pair<size_t, size_t> cases[] = {
      {0, 40000},    {100, 40000},  {12288, 20480}, {12288, 20481},
      {12000, 20768}, {12000, 20769}, {1, 32768},    {0, 32768},
      {0, 32769},    {5000, 1 << 20},
  };
  for (auto [pending, size] : cases) {
    ASSERT_EQ(::ftruncate(fd_, 0), 0);
    // Truncating leaves the file offset where it was; without the seek the next round would write
    // behind a gap of zero bytes.
    ASSERT_EQ(::lseek(fd_, 0, SEEK_SET), 0);
    std::string expect;
    {
      kiv::ResponseWriter w(fd_);
      std::string first(pending, 'p'), second(size, 's');
      EXPECT_TRUE(w.Write(first));
      EXPECT_TRUE(w.Write(second));
      EXPECT_LE(w.Pending(), kiv::kFlushThreshold);
      // Sent and pending bytes must add up to the input wherever the writer splits it, for
      // instance 12288 + 20481 = 32769, so nothing is lost or doubled.
      EXPECT_EQ(Written() + w.Pending(), pending + size);
      EXPECT_TRUE(w.Flush());
      expect = first + second;
    }
    // Compared after the writer has ended, so text repeated by its destructor would show.
    EXPECT_EQ(Out(), expect) << pending << " + " << size;
  }
}

// Header lines wait with the page's text, so that a response goes out in
// one write, but are committed: the text before them and they go out before
// anything written past the writer, the page's text after them stays.
TEST_F(Writer, CommitsHeaderLinesAndWritesTheResponseOnce) {
  kiv::HostCalls saved = kiv::Host();
  static int writes;
  writes = 0;
  kiv::Host().write = [](int fd, const void* data, size_t size) -> ssize_t {
    ++writes;
    return ::write(fd, data, size);
  };
  {
    kiv::ResponseWriter w(fd_);
    EXPECT_TRUE(w.SendCookie("kiv=1; path=/"));
    EXPECT_TRUE(w.WriteHeaderLine("Cache-Control:", "no-cache"));
    EXPECT_TRUE(w.SendHeader("text/html"));
    EXPECT_TRUE(w.WriteLine("<HTML>"));
    EXPECT_EQ(w.Pending(), 8u);
    EXPECT_EQ(Written(), 0u);
    EXPECT_TRUE(w.Flush());
    EXPECT_EQ(writes, 1);
    EXPECT_EQ(Out(),
              "Set-Cookie: kiv=1; path=/\r\nCache-Control: no-cache\r\n"
              "Content-type: text/html\r\n\r\n<HTML>\r\n");
  }
  ASSERT_EQ(::ftruncate(fd_, 0), 0);
  ASSERT_EQ(::lseek(fd_, 0, SEEK_SET), 0);
  {
    kiv::ResponseWriter w(fd_);
    EXPECT_TRUE(w.Write("early "));
    EXPECT_TRUE(w.WriteHeaderLine("X-A:", "1"));
    EXPECT_TRUE(w.Write("page"));
    EXPECT_TRUE(w.FlushCommitted());
    EXPECT_EQ(Out(), "early X-A: 1\r\n");
    EXPECT_EQ(w.Pending(), 4u);
    EXPECT_TRUE(w.FlushCommitted());  // nothing more is committed
    EXPECT_EQ(w.Pending(), 4u);
    // The threshold counts the page's text only.
    EXPECT_TRUE(w.Write(std::string(kiv::kFlushThreshold - 4, 'a')));
    EXPECT_EQ(Written(), 14u);
    EXPECT_TRUE(w.Write("b"));
    EXPECT_EQ(Written(), 14u + kiv::kFlushThreshold + 1);
  }
  kiv::Host() = saved;
}

TEST_F(Writer, HeaderTextCannotAddLines) {
  kiv::ResponseWriter w(fd_);
  EXPECT_TRUE(w.SendCookie("a=1\r\nLocation: http://elsewhere/"));
  EXPECT_TRUE(w.WriteHeaderLine("X-A:\n", "v\r\n\r\n<html>"));
  EXPECT_TRUE(w.SendHeader("text/html\r\nX-B: 1"));
  EXPECT_TRUE(w.Flush());
  EXPECT_EQ(Out(),
            "Set-Cookie: a=1Location: http://elsewhere/\r\nX-A: v<html>\r\n"
            "Content-type: text/htmlX-B: 1\r\n\r\n");
}

TEST_F(Writer, UnbufferedWritesGoOutAtOnceAndInOrder) {
  kiv::ResponseWriter w(fd_);
  EXPECT_TRUE(w.Write("before "));
  EXPECT_EQ(Written(), 0u);
  // The writer already exists and holds text, so the switch has to be read on each write and the
  // pending text sent ahead of x.
  kiv::OutputBuffering() = false;
  EXPECT_TRUE(w.Write("x"));
  EXPECT_EQ(Out(), "before x");
  EXPECT_TRUE(w.WriteLine("y"));
  EXPECT_TRUE(w.SendHeader("text/plain"));
  EXPECT_EQ(w.Pending(), 0u);
  EXPECT_EQ(Out(), "before xy\r\nContent-type: text/plain\r\n\r\n");
}

TEST_F(Writer, PendingTextIsWrittenWhenTheWriterEnds) {
  {
    kiv::ResponseWriter w(fd_);
    w.Write("tail");
    EXPECT_EQ(Written(), 0u);
  }
  EXPECT_EQ(Out(), "tail");
}

TEST_F(Writer, ReportsWriteFailures) {
  int readOnly = ::open((dir_ / "out").c_str(), O_RDONLY);
  kiv::ResponseWriter w(readOnly);
  EXPECT_EQ(w.WriteError(), 0);
  EXPECT_TRUE(w.Write("pending"));  // nothing written yet
  EXPECT_FALSE(w.Flush());
  EXPECT_EQ(w.WriteError(), 6);  // bad handle
  EXPECT_EQ(w.Pending(), 0u);
  EXPECT_FALSE(w.Write(std::string(kiv::kFlushThreshold + 1, 'x')));
  EXPECT_TRUE(w.SendHeader("text/html"));  // committed, not yet written
  EXPECT_TRUE(w.HeaderSent());
  EXPECT_FALSE(w.Flush());
  ::close(readOnly);
}

TEST_F(Writer, ReportsAFullDisk) {
  kiv::HostCalls saved = kiv::Host();
  kiv::Host().write = [](int, const void*, size_t) -> ssize_t {
    errno = ENOSPC;
    return -1;
  };
  kiv::ResponseWriter w(fd_);
  EXPECT_TRUE(w.WriteHeaderLine("X:", "1"));
  bool ok = w.Flush();
  kiv::Host() = saved;
  EXPECT_FALSE(ok);
  EXPECT_EQ(w.WriteError(), 112);
  EXPECT_TRUE(w.Write("later"));
  EXPECT_TRUE(w.Flush());
  EXPECT_EQ(Out(), "later");
  EXPECT_EQ(w.WriteError(), 112);  // stays visible
}

TEST_F(Writer, RequestWritesToItsOutput) {
  kiv::RequestEnvironment env;
  env.queryString = "a=1";
  env.inputFd = -1;
  env.outputFd = fd_;
  auto req = kiv::CreateWebRequest("", env);
  req->SendCookie("c=" + req->GetField("a", false));
  req->SendHeader("text/html");
  req->Write("x");
  req->WriteLine("y");
  EXPECT_TRUE(req->Flush());
  EXPECT_EQ(Out(), "Set-Cookie: c=1\r\nContent-type: text/html\r\n\r\nxy\r\n");
}

}  // namespace
