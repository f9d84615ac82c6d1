// The decoded CGI request: the query text, an optional parameter string and
// the request body split into named form fields, plus the response writer.
// One object lives for the whole request, in its RequestContext.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cgi/response.h"

namespace kiv {

constexpr size_t kMaxFormFields = 65536;
constexpr size_t kMaxFieldName = 60;
constexpr size_t kMaxFieldValue = 1048575;
// The most of a request body that is read, whatever CONTENT_LENGTH claims;
// anything beyond it stays unread. It bounds the memory a request takes:
// fields hold at most this many value bytes plus the query text.
constexpr size_t kMaxRequestBody = 16 * 1024 * 1024;
// The field that lists the names of the file parts a multipart/form-data
// body carried (they are not read), blank between them.
inline constexpr char kSkippedFilesField[] = "KIV_SKIPPEDFILES";
// Host strings hold at most this many characters.
constexpr size_t kWebStringMax = 255;
// The buffer DecodeFormBuffer produces: at most 73728 text bytes and a zero.
constexpr size_t kFormBufferSize = 73729;

struct FormField {
  std::string name;   // upper-cased, at most kMaxFieldName characters
  std::string value;  // raw bytes: "+" already a blank, percent escapes kept
  bool inQuery = false;  // begun in the CGI query string (it lands in server logs)
  // False for a multipart/form-data text field: its value is the text as
  // typed, with no escapes to decode.
  bool percentEncoded = true;
};

// Where a request comes from and where its response goes; tests build one
// by hand, the program takes FromProcess().
struct RequestEnvironment {
  std::string queryString;    // QUERY_STRING
  std::string contentLength;  // CONTENT_LENGTH
  std::string contentType;    // CONTENT_TYPE
  int inputFd = 0;            // the request body
  int outputFd = 1;           // the response
  RequestStreams* streams = nullptr;  // in place of the two descriptors

  static RequestEnvironment FromProcess();
};

class WebRequest {
 public:
  WebRequest(std::string_view params, const RequestEnvironment& env);
  virtual ~WebRequest();
  WebRequest(const WebRequest&) = delete;
  WebRequest& operator=(const WebRequest&) = delete;

  // Index of the first field of that name (case-insensitive), -1 if none.
  virtual int32_t FieldIndex(std::string_view name) const;
  // "" when absent, "Field to big for string!" when longer than 255 bytes,
  // else the value, percent-decoded when decode is set.
  virtual std::string GetField(std::string_view name, bool decode) const;
  // The raw value bytes, or nullptr when absent (length is then unchanged).
  virtual const char* GetFieldPtr(std::string_view name, int32_t& length) const;
  // The whole value as text (the form-buffer decoding: at most 73728 bytes,
  // ending at a zero byte); "" when absent.
  std::string GetFieldText(std::string_view name) const;
  // Some field of that name came in the CGI query string.
  bool FieldInQuery(std::string_view name) const;

  virtual bool Write(std::string_view text) { return response_.Write(text); }
  virtual bool WriteLine(std::string_view text) { return response_.WriteLine(text); }
  virtual bool SendHeader(std::string_view type) { return response_.SendHeader(type); }
  virtual bool Flush() { return response_.Flush(); }
  virtual bool SendCookie(std::string_view cookie) { return response_.SendCookie(cookie); }
  virtual bool WriteHeaderLine(std::string_view name, std::string_view value) {
    return response_.WriteHeaderLine(name, value);
  }

  // The next byte of the request body; false (ch unchanged) at its end.
  virtual bool ReadInputChar(char& ch);
  // The next character of the query text, then of the body.
  virtual bool NextChar(char& ch);

  size_t FieldCount() const { return fields_.size(); }
  const FormField& Field(size_t index) const { return fields_[index]; }
  const std::string& QueryText() const { return query_; }
  // Body bytes that CONTENT_LENGTH announced (see ParseContentLength) and
  // that were read.
  size_t BodyLength() const { return bodyLength_; }
  size_t BodyBytesRead() const { return bodyRead_; }
  ResponseWriter& Response() { return response_; }

 private:
  void SplitFields();
  void SplitMultipartBody(std::string_view boundary);

  ResponseWriter response_;
  std::vector<FormField> fields_;
  std::string query_;
  size_t queryPos_ = 0;
  size_t cgiQueryLength_ = 0;  // the part of query_ that QUERY_STRING gave
  bool lastFromQuery_ = false;
  int inputFd_;
  RequestStreams* streams_;
  size_t bodyLength_ = 0;
  size_t bodyRead_ = 0;  // bytes handed out by ReadInputChar
  bool inputEnded_ = false;
  bool queryOnly_ = false;  // NextChar stops after the query text
  std::vector<char> inBuf_;
  size_t inPos_ = 0, inLen_ = 0;
};

// The request of this process (CGI environment, standard input and output),
// with the console's parameter string, when given, as extra fields.
std::unique_ptr<WebRequest> CreateWebRequest(std::string_view params);
std::unique_ptr<WebRequest> CreateWebRequest(std::string_view params,
                                             const RequestEnvironment& env);

// The decimal body length of a CONTENT_LENGTH text, blanks around it
// ignored: 0 when it is missing or blank; kMaxRequestBody -- read up to the
// end of the input -- when it is negative, not a number or larger than that.
size_t ParseContentLength(std::string_view text);

// Decodes every "%" followed by two hexadecimal digits (either case) into
// that byte, %80 to %FF included; any other "%" stays as it is.
std::string PercentDecode(std::string_view text);

// The value of cookie name in a Cookie header ("" when absent); the name
// matches at the start, after a blank or after a ";", case-sensitively.
std::string GetCookieValue(std::string_view header, std::string_view name);
// GetCookieValue on this process's HTTP_COOKIE.
std::string GetRequestCookie(std::string_view name);

// PercentDecode of the first length bytes of a raw field value, in place;
// afterwards buffer holds kFormBufferSize bytes, the text ending at its
// first zero, and length the number of bytes produced. At most
// kFormBufferSize - 1 bytes are taken.
void DecodeFormBuffer(std::string& buffer, int32_t& length);
// DecodeFormBuffer of a raw value, giving the text up to its first zero.
std::string DecodeFormText(std::string_view raw);

// The line starting at position of a decoded text, which ends at its first
// zero byte or at the view's end; CR LF, a CR alone and a LF alone each end
// a line. Steps position past the line and its line end.
std::string ReadBufferLine(std::string_view buffer, size_t& position);

}  // namespace kiv
