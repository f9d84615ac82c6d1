// The formats behind the message-base object, by identifier letter.
#include "msgbase/msgbase.h"

namespace kiv {

MsgBasePtr NewFormatObject(char letter) {
  switch (letter) {
    default:
      return nullptr;
  }
}

}  // namespace kiv
