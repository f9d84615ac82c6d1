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

}  // namespace kiv
