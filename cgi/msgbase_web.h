// The hooks the message-base built-ins take from the web layer.
#pragma once

#include "msgbase/msgbase_builtins.h"

namespace kiv {

MsgBaseWebHooks MessageBaseWebHooks();

}  // namespace kiv
