#include "cgi/request.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "cgi/multipart.h"
#include "platform/hostfs.h"
#include "support/requestscope.h"
#include "support/strings.h"

namespace kiv {

namespace {

constexpr size_t kInputChunk = 65536;

// The request's CGI variables: the process environment of a CGI program,
// the parameters of a FastCGI request.
std::string Env(const char* name) {
  const char* value = RequestVariable(name);
  return value ? value : "";
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string UpperName(std::string_view name) {
  std::string out(name);
  for (char& c : out) c = UpCaseChar(c);
  return out;
}

}  // namespace

RequestEnvironment RequestEnvironment::FromProcess() {
  RequestEnvironment env;
  env.queryString = Env("QUERY_STRING");
  // The body of a method the program does not serve (PUT, DELETE, ...) is
  // no form: it is never read.
  const std::string method = Env("REQUEST_METHOD");
  if (method.empty() || method == "GET" || method == "HEAD" || method == "POST")
    env.contentLength = Env("CONTENT_LENGTH");
  env.contentType = Env("CONTENT_TYPE");
  return env;
}

size_t ParseContentLength(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  if (text.empty()) return 0;
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  // A length that is negative, no number or absurdly large says nothing
  // about the body: it is read up to the end of the input, within the cap.
  if (digits.empty()) return kMaxRequestBody;
  size_t value = 0;
  for (char c : digits) {
    if (!IsDigit(c)) return kMaxRequestBody;
    value = value * 10 + static_cast<size_t>(c - '0');
    // Checking after each digit keeps value at or below 16777216 before the next multiplication,
    // so even a 32-bit size_t cannot overflow: 16777216 * 10 + 9 is 167772169.
    if (value > kMaxRequestBody) return kMaxRequestBody;
  }
  return value;
}

WebRequest::WebRequest(std::string_view params, const RequestEnvironment& env)
    : response_(env.outputFd, env.streams), inputFd_(env.inputFd), streams_(env.streams) {
  bodyLength_ = ParseContentLength(env.contentLength);
  // The whole query string is kept: its fields are split like the body's.
  query_ = env.queryString;
  cgiQueryLength_ = query_.size();
  if (!params.empty()) {
    if (!query_.empty()) query_ += '&';
    query_.append(params);
  }
  if (!query_.empty()) query_ += '&';
  const std::string boundary = MultipartBoundary(env.contentType);
  queryOnly_ = !boundary.empty();
  SplitFields();
  if (queryOnly_) SplitMultipartBody(boundary);
}

WebRequest::~WebRequest() = default;

bool WebRequest::ReadInputChar(char& ch) {
  if (inPos_ == inLen_) {
    size_t remaining = bodyLength_ - bodyRead_;
    if (inputEnded_ || remaining == 0) return false;
    if (inBuf_.empty()) inBuf_.resize(kInputChunk);
    size_t want = remaining < kInputChunk ? remaining : kInputChunk;
    ssize_t n;
    if (streams_ != nullptr) {
      n = streams_->ReadBody(inBuf_.data(), want);
    } else {
      do {
        n = Host().read(inputFd_, inBuf_.data(), want);
      } while (n < 0 && errno == EINTR);
    }
    // A body shorter than announced ends where the input ends.
    if (n <= 0) {
      inputEnded_ = true;
      return false;
    }
    inPos_ = 0;
    inLen_ = static_cast<size_t>(n);
  }
  ch = inBuf_[inPos_++];
  ++bodyRead_;
  return true;
}

bool WebRequest::NextChar(char& ch) {
  lastFromQuery_ = queryPos_ < query_.size();
  if (lastFromQuery_) {
    ch = query_[queryPos_++];
    return true;
  }
  return !queryOnly_ && ReadInputChar(ch);
}

void WebRequest::SplitFields() {
  std::string value;
  char ch = 0;
  bool have = NextChar(ch);
  while (have && fields_.size() < kMaxFormFields) {
    FormField field;
    field.inQuery = lastFromQuery_ && queryPos_ <= cgiQueryLength_;
    // A "&" before the "=" belongs to the name.
    while (have && ch != '=') {
      if (ch == '+') ch = ' ';
      if (field.name.size() < kMaxFieldName) field.name += UpCaseChar(ch);
      have = NextChar(ch);
    }
    if (have) have = NextChar(ch);  // the "="
    value.clear();
    // A value past kMaxFieldValue loses its rest up to the next "&", so
    // that rest is never taken for a field of its own.
    while (have && ch != '&') {
      if (value.size() < kMaxFieldValue) value += (ch == '+') ? ' ' : ch;
      have = NextChar(ch);
    }
    if (have) have = NextChar(ch);  // the "&"
    field.value = value;
    fields_.push_back(std::move(field));
  }
}

void WebRequest::SplitMultipartBody(std::string_view boundary) {
  std::string body;
  char ch = 0;
  while (ReadInputChar(ch)) body += ch;
  std::string skipped;
  SplitMultipart(body, boundary, kMaxFormFields - fields_.size(), [&](const MultipartPart& part) {
    if (part.isFile) {
      if (!skipped.empty()) skipped += ' ';
      skipped += part.name;
      return;
    }
    FormField field;
    field.name = UpperName(std::string_view(part.name).substr(0, kMaxFieldName));
    field.value = std::string(part.content.substr(0, kMaxFieldValue));
    field.percentEncoded = false;
    fields_.push_back(std::move(field));
  });
  if (!skipped.empty() && fields_.size() < kMaxFormFields) {
    FormField field{kSkippedFilesField, skipped.substr(0, kMaxFieldValue)};
    field.percentEncoded = false;
    fields_.push_back(std::move(field));
  }
}

int32_t WebRequest::FieldIndex(std::string_view name) const {
  if (name.size() > kMaxFieldName) return -1;  // stored names are never longer
  std::string wanted = UpperName(name);
  for (size_t i = 0; i < fields_.size(); ++i)
    if (fields_[i].name == wanted) return static_cast<int32_t>(i);
  return -1;
}

std::string WebRequest::GetField(std::string_view name, bool decode) const {
  int32_t index = FieldIndex(name);
  if (index < 0) return "";
  const FormField& field = fields_[static_cast<size_t>(index)];
  if (field.value.size() > kWebStringMax) return "Field to big for string!";
  return decode && field.percentEncoded ? PercentDecode(field.value) : field.value;
}

std::string WebRequest::GetFieldText(std::string_view name) const {
  int32_t index = FieldIndex(name);
  if (index < 0) return "";
  const FormField& field = fields_[static_cast<size_t>(index)];
  if (field.percentEncoded) return DecodeFormText(field.value);
  const std::string_view text = std::string_view(field.value).substr(0, kFormBufferSize - 1);
  return std::string(text.substr(0, text.find('\0')));
}

bool WebRequest::FieldInQuery(std::string_view name) const {
  if (name.size() > kMaxFieldName) return false;
  const std::string wanted = UpperName(name);
  for (const FormField& f : fields_)
    if (f.inQuery && f.name == wanted) return true;
  return false;
}

const char* WebRequest::GetFieldPtr(std::string_view name, int32_t& length) const {
  int32_t index = FieldIndex(name);
  if (index < 0) return nullptr;
  const std::string& value = fields_[static_cast<size_t>(index)].value;
  length = static_cast<int32_t>(value.size());
  // Points into the field's own storage, which stays valid as long as the request, since fields_
  // is not changed after construction. A field that is present but empty gives a non-null pointer
  // and length 0.
  return value.data();
}

std::unique_ptr<WebRequest> CreateWebRequest(std::string_view params) {
  return CreateWebRequest(params, RequestEnvironment::FromProcess());
}

std::unique_ptr<WebRequest> CreateWebRequest(std::string_view params,
                                             const RequestEnvironment& env) {
  return std::make_unique<WebRequest>(params, env);
}

std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    int high = -1, low = -1;
    // Both digits must lie inside the text, so a trailing "%4" is copied unchanged.
    if (text[i] == '%' && i + 2 < text.size()) {
      high = HexValue(text[i + 1]);
      low = HexValue(text[i + 2]);
    }
    if (high < 0 || low < 0) {
      out += text[i];  // not an escape: the "%" stays as it is
      continue;
    }
    out += static_cast<char>(high * 16 + low);
    // Skips the two digits. Output is not scanned again, so "%2541" becomes "%41" and not "A".
    i += 2;
  }
  return out;
}

std::string GetCookieValue(std::string_view header, std::string_view name) {
  if (name.empty()) return "";
  size_t from = 0;
  while (true) {
    size_t at = header.find(name, from);
    if (at == std::string_view::npos) return "";
    // Rejects a hit inside a longer name: looking for "id" in "sid=1; id=7" first finds position
    // 1, after an "s", and goes on to the one at position 7.
    bool starts = at == 0 || header[at - 1] == ' ' || header[at - 1] == ';';
    size_t eq = at + name.size();
    if (starts && eq < header.size() && header[eq] == '=') {
      size_t end = header.find(';', eq);
      std::string_view value = header.substr(eq + 1, end == std::string_view::npos
                                                          ? std::string_view::npos
                                                          : end - eq - 1);
      return std::string(value.substr(0, kWebStringMax));
    }
    from = at + 1;
  }
}

std::string GetRequestCookie(std::string_view name) {
  return GetCookieValue(Env("HTTP_COOKIE"), name);
}

void DecodeFormBuffer(std::string& buffer, int32_t& length) {
  size_t n = length < 0 ? 0 : static_cast<size_t>(length);
  if (n > buffer.size()) n = buffer.size();
  if (n > kFormBufferSize - 1) n = kFormBufferSize - 1;
  // Decoding never makes a text longer, so it fits the buffer.
  std::string decoded = PercentDecode(std::string_view(buffer).substr(0, n));
  // At most kFormBufferSize - 1 bytes are copied in, so at least one zero always follows the text.
  std::string out(kFormBufferSize, '\0');
  std::copy(decoded.begin(), decoded.end(), out.begin());
  length = static_cast<int32_t>(decoded.size());
  buffer = std::move(out);
}

std::string DecodeFormText(std::string_view raw) {
  std::string buffer(raw.substr(0, kFormBufferSize - 1));
  int32_t length = static_cast<int32_t>(buffer.size());
  DecodeFormBuffer(buffer, length);
  // Copying from c_str() ends the text at an escaped zero: "ab%00cd" gives "ab".
  return std::string(buffer.c_str());
}

std::string ReadBufferLine(std::string_view buffer, size_t& position) {
  std::string line;
  size_t p = position;
  while (p < buffer.size() && buffer[p] != '\0' && buffer[p] != '\r' && buffer[p] != '\n')
    line += buffer[p++];
  // Browsers end lines with CR LF, other clients with LF alone.
  if (p < buffer.size() && buffer[p] == '\r') ++p;
  if (p < buffer.size() && buffer[p] == '\n') ++p;
  position = p;
  return line;
}

}  // namespace kiv
