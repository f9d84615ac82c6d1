#include "bbsdata/session.h"

#include <memory>

namespace kiv {

namespace {
// Kept on the heap: the record images make it large.
std::unique_ptr<SessionState>& SessionSlot() {
  static std::unique_ptr<SessionState> session = std::make_unique<SessionState>();
  return session;
}
}  // namespace

SessionState& Session() { return *SessionSlot(); }

void ResetSession() { SessionSlot() = std::make_unique<SessionState>(); }

}  // namespace kiv
