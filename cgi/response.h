// The response side of a request: a buffered writer for the CGI response
// (header lines, the Content-type header once, then the page) on one file
// descriptor, normally standard output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace kiv {

// Pending text is written out once more than kFlushThreshold characters wait;
// kOutputBufferSize is the most the buffer ever holds. Header lines are
// committed rather than written: they wait with the page's text, so that a
// whole response goes out in one write, and are written out before anything
// that reaches the output past the writer (the fatal-error report).
constexpr size_t kOutputBufferSize = 32768;
constexpr size_t kFlushThreshold = 12288;

// A request's connection when it is not a pair of file descriptors: the
// body comes from it and the response goes to it (a FastCGI request).
class RequestStreams {
 public:
  virtual ~RequestStreams() = default;
  // Up to size body bytes; 0 at the body's end, -1 when it cannot be read.
  virtual long ReadBody(char* data, size_t size) = 0;
  // False when the bytes could not be sent (the client went away).
  virtual bool WriteResponse(const char* data, size_t size) = 0;
  // The response is complete (a request ended early).
  virtual void Finish() {}
};

// Process-wide: when false (console mode) every Write goes out at once. It
// outlives the request object, which console mode recreates.
bool& OutputBuffering();

class ResponseWriter {
 public:
  explicit ResponseWriter(int fd = 1, RequestStreams* streams = nullptr);
  ~ResponseWriter();  // writes out what is still pending
  ResponseWriter(const ResponseWriter&) = delete;
  ResponseWriter& operator=(const ResponseWriter&) = delete;

  // Each returns false when some of its bytes could not be written; the
  // error stays visible through WriteError().
  bool Write(std::string_view text);
  bool WriteLine(std::string_view text);  // text, CR LF
  // "Content-type: " type CR LF CR LF, at most once per response.
  bool SendHeader(std::string_view contentType);
  bool Flush();
  // Writes out what is committed (the header lines and the text before
  // them); the text after them stays pending.
  bool FlushCommitted();
  // "Set-Cookie:" blank cookie CR LF.
  bool SendCookie(std::string_view cookie);
  // name blank value CR LF, committed; the name carries its colon.
  bool WriteHeaderLine(std::string_view name, std::string_view value);

  bool HeaderSent() const { return headerSent_; }
  // Whether anything at all was written (header lines count).
  bool Wrote() const { return wrote_; }
  // The page's text waiting to go out (committed header lines not counted).
  size_t Pending() const { return length_ - committed_; }
  // The board's error number of the last failed write, 0 when none failed.
  int WriteError() const { return writeError_; }
  int Fd() const { return fd_; }
  // Ends the response on its connection (after Flush).
  void Finish() {
    if (streams_ != nullptr) streams_->Finish();
  }

 private:
  bool WriteOut(const char* data, size_t size);
  // Marks everything pending as committed.
  void Commit() { committed_ = length_; }

  int fd_;
  RequestStreams* streams_;
  // Not cleared ahead: a page touches only the part its output fills.
  std::unique_ptr<char[]> buffer_;
  size_t length_ = 0;
  size_t committed_ = 0;  // buffer_[0, committed_) goes out before all else
  bool headerSent_ = false;
  bool wrote_ = false;
  int writeError_ = 0;
};

}  // namespace kiv
