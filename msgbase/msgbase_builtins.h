// The message-base built-ins (the MsgBase family) and their registration.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv {

// What the family needs from the web layer above it.
struct MsgBaseWebHooks {
  // mb_htmlstring: a message line as HTML.
  std::function<std::string(std::string_view)> htmlString;
  // mb_form_to_strbuf: the lines of a form field's decoded value, each
  // escaped for HTML unless raw, at most maxLines.
  std::function<std::vector<std::string>(std::string_view field, bool raw, std::size_t maxLines)>
      formLines;
  // A line into the page being produced.
  std::function<void(std::string_view)> pageLine;
};

// Installs the family's handler with the gate.
void RegisterMessageBaseFamily(MsgBaseWebHooks hooks = {});

}  // namespace kiv
