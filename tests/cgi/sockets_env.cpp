// The sock_ built-ins answer through the gate in every test of this folder,
// as they do once the main line has registered them.
#include <gtest/gtest.h>

#include "cgi/socket_builtins.h"
#include "engine/gate.h"

namespace {

class SocketFamily : public ::testing::Environment {
 public:
  void SetUp() override { kiv::SetFamilyHandler(kiv::BuiltinFamily::Sockets, kiv::SocketBuiltins); }
};

const auto* const kRegistered = ::testing::AddGlobalTestEnvironment(new SocketFamily);

}  // namespace
