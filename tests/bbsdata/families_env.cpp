// The board's families answer through the gate in every test of this folder,
// as they do once the main line has registered them.
#include <gtest/gtest.h>

#include "bbsdata/families.h"

namespace {

class BoardFamilies : public ::testing::Environment {
 public:
  void SetUp() override { kiv::RegisterBoardFamilies(); }
};

const auto* const kRegistered = ::testing::AddGlobalTestEnvironment(new BoardFamilies);

}  // namespace
