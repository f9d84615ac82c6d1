#include "bbsdata/session.h"

#include <memory>

#include "support/requestscope.h"

namespace kiv {

namespace {
const RequestLocal<std::unique_ptr<SessionState>> gSession([] {
  return std::make_unique<SessionState>();
});
std::unique_ptr<SessionState>& SessionSlot() { return *gSession; }
}  // namespace

SessionState& Session() { return *SessionSlot(); }

void ResetSession() { SessionSlot() = std::make_unique<SessionState>(); }

int32_t SessionUserRecord() {
  const SessionState& s = Session();
  const int16_t copy = s.exitInfo.UserRecordNumber();
  if (s.UserRecordFull >= 0 && static_cast<int16_t>(s.UserRecordFull & 0xFFFF) == copy)
    return s.UserRecordFull;
  return copy;
}

}  // namespace kiv
