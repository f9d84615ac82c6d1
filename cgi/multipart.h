// multipart/form-data request bodies (a form with enctype
// "multipart/form-data"): the text fields are read as form fields; file
// parts are not read, only their names are kept.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace kiv {

// The boundary of a Content-Type of multipart/form-data; "" for any other
// type or when it names no usable boundary (1 to 70 characters).
std::string MultipartBoundary(std::string_view contentType);

// One part of the body: its field name, whether it carries a file (a
// non-empty filename), and its content as sent.
struct MultipartPart {
  std::string name;
  bool isFile = false;
  std::string_view content;
};

// Hands every named part of body, in order, to part; stops after maxParts.
// Text before the first boundary and after the closing one is ignored; a
// part cut short by the body's end still counts up to there.
void SplitMultipart(std::string_view body, std::string_view boundary, size_t maxParts,
                    const std::function<void(const MultipartPart&)>& part);

}  // namespace kiv
