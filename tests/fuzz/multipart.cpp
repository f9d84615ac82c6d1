// Feeds arbitrary bytes to the multipart/form-data decoder: the first line
// is the Content-Type (its boundary parsed as a request's would be), the
// rest the body; then the same body through a whole request.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cgi/multipart.h"
#include "cgi/request.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nl = input.find('\n');
  std::string_view type = input.substr(0, nl);
  std::string_view body = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);

  const std::string boundary = kiv::MultipartBoundary(type);
  if (boundary.size() > 70) __builtin_trap();
  size_t parts = 0;
  kiv::SplitMultipart(body, boundary.empty() ? "b" : boundary, 1000, [&](const kiv::MultipartPart& p) {
    // Every part lies inside the body.
    if (p.content.data() < body.data() || p.content.data() + p.content.size() > body.data() + body.size())
      __builtin_trap();
    if (p.name.empty()) __builtin_trap();
    ++parts;
  });
  if (parts > 1000) __builtin_trap();

  int in = ::memfd_create("body", 0);
  if (in < 0) return 0;
  if (!body.empty() && ::write(in, body.data(), body.size()) != static_cast<ssize_t>(body.size())) {
    ::close(in);
    return 0;
  }
  ::lseek(in, 0, SEEK_SET);
  kiv::RequestEnvironment env;
  env.contentLength = std::to_string(body.size());
  env.contentType = std::string(type);
  env.inputFd = in;
  env.outputFd = -1;
  auto req = kiv::CreateWebRequest("", env);
  for (size_t i = 0; i < req->FieldCount() && i < 64; ++i) {
    const kiv::FormField& field = req->Field(i);
    if (req->FieldIndex(field.name) < 0) __builtin_trap();
    // A text field reads back as it was sent.
    if (!field.percentEncoded && field.value.size() <= 255 && req->GetField(field.name, true) != field.value &&
        req->FieldIndex(field.name) == static_cast<int32_t>(i))
      __builtin_trap();
    if (req->GetFieldText(field.name).size() > 73728) __builtin_trap();
  }
  req.reset();
  ::close(in);
  return 0;
}
