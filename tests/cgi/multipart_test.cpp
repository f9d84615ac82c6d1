// The multipart/form-data decoder: the boundary of a Content-Type and the
// parts of a body, with the line ends and leftovers clients send.
#include "cgi/multipart.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

TEST(MultipartBoundary, OnlyOfFormDataWithAUsableBoundary) {
  const std::pair<std::string, std::string> cases[] = {
      {"multipart/form-data; boundary=XyZ", "XyZ"},
      {"Multipart/Form-Data;charset=utf-8; BOUNDARY=\"a b;c\"", "a b;c"},
      {"multipart/form-data", ""},
      {"multipart/form-data; boundary=", ""},
      {"multipart/mixed; boundary=XyZ", ""},
      {"application/x-www-form-urlencoded", ""},
      {"multipart/form-data; boundary=" + std::string(71, 'b'), ""},
  };
  for (const auto& [type, want] : cases) EXPECT_EQ(kiv::MultipartBoundary(type), want) << type;
}

std::vector<std::string> Parts(const std::string& body) {
  std::vector<std::string> out;
  kiv::SplitMultipart(body, "B", 100, [&](const kiv::MultipartPart& p) {
    out.push_back(p.name + (p.isFile ? " file" : "") + "=" + std::string(p.content));
  });
  return out;
}

TEST(SplitMultipart, PartsInOrderWithTheirContentAsSent) {
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"preamble\r\n--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\none\r\ntwo\r\n"
       "--B\r\ncontent-disposition: form-data; name=b; filename=\"x.bin\"\r\n\r\n\x01\xff\r\n--B--\r\nend",
       {"a=one\r\ntwo", "b file=\x01\xff"}},
      // Line feeds alone, an empty value, an empty file input (no file).
      {"--B\nContent-Disposition: form-data; name=\"a\"\n\n\n--B\nContent-Disposition: form-data; "
       "name=\"f\"; filename=\"\"\n\n\n--B--",
       {"a=", "f="}},
      // Text that only starts like the boundary stays content.
      {"--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx\r\n--BB\r\n--B--", {"a=x\r\n--BB"}},
      // No name: left out. Cut short: what came.
      {"--B\r\nContent-Disposition: form-data\r\n\r\nlost\r\n--B\r\nContent-Disposition: form-data; "
       "name=\"a\"\r\n\r\nhalf",
       {"a=half"}},
      {"no boundary at all", {}},
  };
  for (const auto& [body, want] : cases) EXPECT_EQ(Parts(body), want) << body;
  std::string many;
  for (int i = 0; i < 150; ++i) many += "--B\r\nContent-Disposition: form-data; name=\"n\"\r\n\r\nv\r\n";
  EXPECT_EQ(Parts(many).size(), 100u);
}

}  // namespace
