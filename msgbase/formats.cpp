// The formats behind the message-base object, by identifier letter.
#include "msgbase/hudson.h"
#include "msgbase/jam.h"
#include "msgbase/msgbase.h"
#include "msgbase/squish.h"

namespace kiv {

MsgBasePtr NewFormatObject(char letter) {
  switch (letter) {
    case 'J':
      return std::make_unique<JamBase>();
    case 'H':
      return std::make_unique<HudsonMsgBase>();
    case 'S':
      return std::make_unique<SquishMsgBase>();
    default:
      return nullptr;
  }
}

}  // namespace kiv
