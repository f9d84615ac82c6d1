// The web side of the message-base built-ins: message lines as HTML, form
// fields as text lines, and the page the "not implemented" answers go to.
#include "cgi/msgbase_web.h"

#include "cgi/html.h"
#include "cgi/mainline.h"
#include "cgi/request.h"
#include "engine/runner.h"

namespace kiv {

MsgBaseWebHooks MessageBaseWebHooks() {
  MsgBaseWebHooks hooks;
  hooks.htmlString = [](std::string_view text) {
    return MessageLineHtml(text);
  };
  hooks.formLines = [](std::string_view field, bool raw, std::size_t maxLines) {
    std::vector<std::string> lines;
    const std::string text = CurrentRequest().GetFieldText(field);
    for (size_t pos = 0; pos < text.size() && lines.size() < maxLines;) {
      std::string line = ReadBufferLine(text, pos);
      lines.push_back(raw ? line : EscapeLessThan(line));
    }
    return lines;
  };
  hooks.pageLine = [](std::string_view line) {
    if (ProcessSession().outputHook) ProcessSession().outputHook(line, true);
  };
  return hooks;
}

}  // namespace kiv
