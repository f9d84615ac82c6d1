// The formats behind the message-base object, by identifier letter.
#include "msgbase/jam.h"
#include "msgbase/msgbase.h"

namespace kiv {

MsgBasePtr NewFormatObject(char letter) {
  switch (letter) {
    case 'J':
      return std::make_unique<JamBase>();
    default:
      return nullptr;
  }
}

}  // namespace kiv
