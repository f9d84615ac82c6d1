// Feeds arbitrary bytes to the request decoder as query string and body,
// with a CONTENT_LENGTH that may be right, too large, too small or no number,
// then runs the field, cookie and form-buffer routines over what came out.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cgi/html.h"
#include "cgi/request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint8_t mode = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  // The query string ends at the first zero byte; the body is what follows.
  size_t cut = rest.find('\0');
  std::string_view query = rest.substr(0, cut);
  std::string_view body = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);

  int in = ::memfd_create("body", 0);
  if (in < 0) return 0;
  if (!body.empty() && ::write(in, body.data(), body.size()) != static_cast<ssize_t>(body.size())) {
    ::close(in);
    return 0;
  }
  ::lseek(in, 0, SEEK_SET);

  kiv::RequestEnvironment env;
  env.queryString = std::string(query);
  switch (mode % 5) {
    case 0: env.contentLength = std::to_string(body.size()); break;
    case 1: env.contentLength = std::to_string(body.size() + 1000); break;
    case 2: env.contentLength = std::to_string(body.size() / 2); break;
    case 3: env.contentLength = "-" + std::to_string(body.size()); break;
    default: env.contentLength = std::string(body.substr(0, 8)); break;
  }
  env.inputFd = in;
  env.outputFd = -1;  // nothing is written
  auto req = kiv::CreateWebRequest((mode & 0x80) ? std::string_view("p=1&q") : "", env);

  for (size_t i = 0; i < req->FieldCount() && i < 64; ++i) {
    const kiv::FormField& field = req->Field(i);
    if (req->FieldIndex(field.name) < 0) __builtin_trap();  // a stored name is found again
    std::string value = req->GetField(field.name, true);
    int32_t length = -1;
    const char* raw = req->GetFieldPtr(field.name, length);
    if (raw == nullptr || length < 0) __builtin_trap();
    std::string text = kiv::DecodeFormText(std::string_view(raw, static_cast<size_t>(length)));
    size_t pos = 0;
    for (int lines = 0; lines < 6000 && pos < text.size(); ++lines) kiv::ReadBufferLine(text, pos);
    kiv::GetCookieValue(query, field.name);
    kiv::LinkifyText(kiv::SpacesToNbsp(kiv::HtmlEscape(value, false, true)));
    if (kiv::MessageLineHtml(value).size() > 255) __builtin_trap();
    kiv::EntitiesToText(value);
    kiv::UrlEncode(value);
  }
  req.reset();
  ::close(in);
  return 0;
}
