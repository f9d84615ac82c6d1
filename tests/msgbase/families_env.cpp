// The board's families and the message-base family answer through the gate
// in every test of this folder, as they do once the main line has
// registered them.
#include <gtest/gtest.h>

#include "bbsdata/families.h"
#include "msgbase/msgbase_builtins.h"

namespace {

class MessageBaseFamilies : public ::testing::Environment {
 public:
  void SetUp() override {
    kiv::RegisterBoardFamilies();
    kiv::RegisterMessageBaseFamily();
  }
};

const auto* const kRegistered = ::testing::AddGlobalTestEnvironment(new MessageBaseFamilies);

}  // namespace
