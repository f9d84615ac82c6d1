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
// kOutputBufferSize is the most the buffer ever holds.
constexpr size_t kOutputBufferSize = 32768;
constexpr size_t kFlushThreshold = 12288;

// Process-wide: when false (console mode) every Write goes out at once. It
// outlives the request object, which console mode recreates.
bool& OutputBuffering();

class ResponseWriter {
 public:
  explicit ResponseWriter(int fd = 1);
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
  // "Set-Cookie:" blank cookie CR LF.
  bool SendCookie(std::string_view cookie);
  // name blank value CR LF, written out at once; the name carries its colon.
  bool WriteHeaderLine(std::string_view name, std::string_view value);

  bool HeaderSent() const { return headerSent_; }
  size_t Pending() const { return length_; }
  // The board's error number of the last failed write, 0 when none failed.
  int WriteError() const { return writeError_; }
  int Fd() const { return fd_; }

 private:
  bool WriteOut(const char* data, size_t size);

  int fd_;
  // Not cleared ahead: a page touches only the part its output fills.
  std::unique_ptr<char[]> buffer_;
  size_t length_ = 0;
  bool headerSent_ = false;
  int writeError_ = 0;
};

}  // namespace kiv
