#include "cgi/response.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/hostfs.h"

namespace kiv {

namespace {

// Header text never carries a control character: a line end taken from a
// request could add header lines or start the body early, and a NUL or
// other control character has no place in a header line either.
std::string HeaderText(std::string_view text) {
  auto control = [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 32 || u == 127;
  };
  std::string out(text);
  out.erase(std::remove_if(out.begin(), out.end(), control), out.end());
  return out;
}

}  // namespace

bool& OutputBuffering() {
  static bool buffering = true;
  return buffering;
}

ResponseWriter::ResponseWriter(int fd, RequestStreams* streams)
    : fd_(fd), streams_(streams), buffer_(new char[kOutputBufferSize + 1]) {
  buffer_[0] = '\0';
}

ResponseWriter::~ResponseWriter() { Flush(); }

bool ResponseWriter::WriteOut(const char* data, size_t size) {
  if (size == 0) return true;
  if (streams_ != nullptr) {
    if (streams_->WriteResponse(data, size)) return true;
    writeError_ = ErrnoToCode(EPIPE);
    return false;
  }
  errno = 0;
  ssize_t n = WriteFully(fd_, data, size);
  if (n == static_cast<ssize_t>(size)) return true;
  // A short write without errno means the descriptor took no more bytes.
  writeError_ = (n < 0 && errno != 0) ? ErrnoToCode(errno) : ErrnoToCode(EIO);
  return false;
}

bool ResponseWriter::Write(std::string_view text) {
  if (!text.empty()) wrote_ = true;
  if (!OutputBuffering()) {
    bool pendingOk = Flush();  // keeps the order of what was buffered before
    return WriteOut(text.data(), text.size()) && pendingOk;
  }
  if (text.size() <= kOutputBufferSize - length_) {
    // An empty text may have no data at all (an empty string slot).
    if (!text.empty()) std::memcpy(buffer_.get() + length_, text.data(), text.size());
    length_ += text.size();
    buffer_[length_] = '\0';
    return Pending() > kFlushThreshold ? Flush() : true;
  }
  // Too long for the buffer: it would pass the threshold anyway, so the
  // pending text goes out first and this text right after it.
  bool pendingOk = Flush();
  return WriteOut(text.data(), text.size()) && pendingOk;
}

bool ResponseWriter::WriteLine(std::string_view text) {
  // Text and line end in the buffer as one piece when they fit, without a
  // copy of the line.
  if (OutputBuffering() && text.size() + 2 <= kOutputBufferSize - length_) {
    wrote_ = true;
    if (!text.empty()) std::memcpy(buffer_.get() + length_, text.data(), text.size());
    length_ += text.size();
    buffer_[length_++] = '\r';
    buffer_[length_++] = '\n';
    buffer_[length_] = '\0';
    return Pending() > kFlushThreshold ? Flush() : true;
  }
  std::string line;
  line.reserve(text.size() + 2);
  line.append(text);
  line.append("\r\n");
  return Write(line);
}

bool ResponseWriter::Flush() {
  committed_ = 0;
  if (length_ == 0) return true;
  bool ok = WriteOut(buffer_.get(), length_);
  length_ = 0;  // a failed write drops the text rather than resending it
  buffer_[0] = '\0';
  return ok;
}

bool ResponseWriter::FlushCommitted() {
  const size_t n = committed_;
  if (n == 0) return true;
  committed_ = 0;
  bool ok = WriteOut(buffer_.get(), n);
  std::memmove(buffer_.get(), buffer_.get() + n, length_ - n + 1);
  length_ -= n;
  return ok;
}

bool ResponseWriter::SendHeader(std::string_view contentType) {
  if (headerSent_) return true;
  bool ok = WriteLine("Content-type: " + HeaderText(contentType));
  ok = WriteLine("") && ok;
  if (OutputBuffering()) Commit();
  headerSent_ = true;
  return ok;
}

bool ResponseWriter::SendCookie(std::string_view cookie) {
  return WriteHeaderLine("Set-Cookie:", cookie);
}

bool ResponseWriter::WriteHeaderLine(std::string_view name, std::string_view value) {
  bool ok = WriteLine(HeaderText(name) + " " + HeaderText(value));
  if (OutputBuffering()) Commit();
  return ok;
}

}  // namespace kiv
