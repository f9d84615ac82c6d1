// String slots: capacities, the free-slot cache, exhaustion.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "engine/machine.h"
#include "engine/runner.h"
#include "module_builder.h"

namespace {

// Gives each test a newly initialised machine and works on its string slots directly, without
// running a module.
class Slots : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(kiv::InitMachine(*s)); }
  void TearDown() override { kiv::ReleaseMachine(*s, true, true); }
  // Dereferences the slot's pointer, so the slot must have been created before.
  kiv::StringSlot& Slot(int32_t n) { return *s->slots[static_cast<size_t>(n)]; }
  std::unique_ptr<kiv::InterpreterState> s = std::make_unique<kiv::InterpreterState>();
};

// Releasing slot 0 has no effect; otherwise the next allocation could hand out 0 instead of 1.
TEST_F(Slots, SlotZeroIsTheEmptyStringAndCannotBeReleased) {
  EXPECT_TRUE(Slot(0).inUse);
  EXPECT_EQ(kiv::SlotText(*s, 0), "");
  kiv::ReleaseSlot(*s, 0);
  int32_t n = -1;
  ASSERT_TRUE(kiv::AllocateSlot(*s, 3, n));
  EXPECT_EQ(n, 1);
}

// The figures fit twice the length plus one, rounded up to 2048: 1023 gives 2048, 1024 gives 2050
// and so 4096, and 2048 gives 4098 and so 6144.
TEST_F(Slots, CapacityGrowsIn2048ByteStepsKeepingTheText) {
  int32_t n = 0;
  ASSERT_TRUE(kiv::NewStringSlot(*s, std::string(1023, 'x'), n));
  EXPECT_EQ(Slot(n).capacity, 2048);
  ASSERT_TRUE(kiv::GrowSlot(*s, 1024, n));
  EXPECT_EQ(Slot(n).capacity, 4096);
  EXPECT_EQ(kiv::SlotText(*s, n), std::string(1023, 'x'));
  EXPECT_EQ(kiv::SlotCapacityFor(0), 2048);
  EXPECT_EQ(kiv::SlotCapacityFor(2047), 2 * 2048);
  EXPECT_EQ(kiv::SlotCapacityFor(2048), 3 * 2048);
}

TEST_F(Slots, AShortStringGrowsWithinItsCapacityKeepingTheText) {
  int32_t n = 0;
  ASSERT_TRUE(kiv::NewStringSlot(*s, "abc", n));
  EXPECT_EQ(Slot(n).capacity, 2048);
  for (int32_t length : {63, 64, 500, 1023}) {
    ASSERT_TRUE(kiv::GrowSlot(*s, length, n));
    EXPECT_EQ(Slot(n).capacity, 2048);
    EXPECT_EQ(kiv::SlotText(*s, n), "abc");
    // The buffer holds the grown length: the whole text can be written.
    std::fill_n(Slot(n).text.get(), length, 'y');
    Slot(n).text[static_cast<size_t>(length)] = '\0';
    Slot(n).length = length;
    EXPECT_EQ(kiv::SlotText(*s, n), std::string(static_cast<size_t>(length), 'y'));
    // Puts "abc" back, terminator included, so that the next length starts from the same short
    // string.
    Slot(n).length = 3;
    std::copy_n("abc", 4, Slot(n).text.get());
  }
}

// A released number goes into a small cache that allocation tries first. Taking a number does not
// clear its entry at once, so an entry may name a slot in use and has to be skipped.
TEST_F(Slots, ReleasedSlotComesBackFromTheCache) {
  int32_t n = 0;
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(kiv::NewStringSlot(*s, "abc", n));
  kiv::ReleaseSlot(*s, 7);
  EXPECT_EQ(Slot(7).length, 0);
  EXPECT_EQ(kiv::SlotText(*s, 7), "");
  ASSERT_TRUE(kiv::AllocateSlot(*s, 2, n));
  EXPECT_EQ(n, 7);
  // Taken again in between: the cache entry is skipped.
  kiv::ReleaseSlot(*s, 4);
  kiv::ReleaseSlot(*s, 9);
  ASSERT_TRUE(kiv::AllocateSlot(*s, 1, n));  // 4 from the cache (entry 0 holds 7, in use)
  EXPECT_EQ(n, 4);
  ASSERT_TRUE(kiv::AllocateSlot(*s, 1, n));
  EXPECT_EQ(n, 9);
  // Entry 0 still held 7 when the search passed it, and was cleared then.
  EXPECT_EQ(s->freeSlotCache[0], -1);
}

TEST_F(Slots, FourThousandSlotsThenFailure) {
  int32_t n = 0;
  for (int i = 1; i <= 4000; ++i) {
    ASSERT_TRUE(kiv::AllocateSlot(*s, 0, n)) << i;
    ASSERT_EQ(n, i);
  }
  EXPECT_FALSE(kiv::AllocateSlot(*s, 0, n));
  // One release is enough to make a full machine usable again, with that very number.
  kiv::ReleaseSlot(*s, 1234);
  ASSERT_TRUE(kiv::AllocateSlot(*s, 0, n));
  EXPECT_EQ(n, 1234);
}

TEST_F(Slots, ScanFindsReleasedSlotsOnceTheCacheIsFull) {
  int32_t n = 0;
  for (int i = 1; i <= 30; ++i) ASSERT_TRUE(kiv::AllocateSlot(*s, 0, n));
  // Twenty releases meet a cache of ten, so 21 to 30 can only be found again by scanning.
  for (int i = 11; i <= 30; ++i) kiv::ReleaseSlot(*s, i);  // cache holds 11..20
  std::vector<int32_t> got;
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(kiv::AllocateSlot(*s, 0, n));
    got.push_back(n);
  }
  // The order in which the slots return is not part of the promise, only that the 20 released ones
  // come before slot 31.
  std::sort(got.begin(), got.end());
  for (int i = 0; i < 20; ++i) EXPECT_EQ(got[static_cast<size_t>(i)], 11 + i);
  ASSERT_TRUE(kiv::AllocateSlot(*s, 0, n));
  EXPECT_EQ(n, 31);
}

// Ending a run must empty its strings but keep the constants, which belong to the module and serve
// the next run.
TEST_F(Slots, BetweenRunsOnlyTheRunsStringsAreEmptied) {
  s->constantSlot[5] = 1;
  int32_t n = 0;
  ASSERT_TRUE(kiv::AllocateSlot(*s, 0, n));
  // Slot 5 has not been allocated, so its object is made by hand before it can grow.
  s->slots[5] = std::make_unique<kiv::StringSlot>();
  ASSERT_TRUE(kiv::GrowSlot(*s, 3, 5));
  std::copy_n("abc", 4, Slot(5).text.get());
  Slot(5).length = 3;
  Slot(5).inUse = 1;
  ASSERT_TRUE(kiv::NewStringSlot(*s, "run", n));
  kiv::ReleaseSlot(*s, 5);  // constants are never released by a run
  EXPECT_EQ(kiv::SlotText(*s, 5), "abc");
  kiv::ReleaseMachine(*s, false, false);
  EXPECT_EQ(kiv::SlotText(*s, 5), "abc");
  EXPECT_EQ(kiv::SlotText(*s, n), "");
  EXPECT_FALSE(Slot(n).inUse);
  EXPECT_TRUE(Slot(0).inUse);
}

// A loaded module's constants: the searches pass over their runs and hand
// out the slot numbers a search over every slot gives, and the constants
// keep their texts through the runs' releases.
TEST(LoadedSlots, ConstantsArePassedOverAsASearchOfEverySlotWould) {
  kivtest::ModuleBuilder m;
  for (int32_t slot : {2, 3, 4, 9, 10, 40}) m.AddString(slot, std::to_string(slot) + "c");
  m.Emit(kiv::Op::HALT);
  const std::vector<std::byte> image = m.Build();
  std::unique_ptr<kiv::InterpreterState> loaded[2] = {std::make_unique<kiv::InterpreterState>(),
                                                      std::make_unique<kiv::InterpreterState>()};
  for (auto& s : loaded) ASSERT_TRUE(kiv::InitMachine(*s) && kiv::LoadModuleBytes(*s, image));
  ASSERT_EQ(loaded[0]->constantRuns,
            (std::vector<std::pair<int32_t, int32_t>>{{2, 5}, {9, 11}, {40, 41}}));
  loaded[1]->constantRuns.clear();  // the plain search over every slot
  // New slots, releases that fill the cache, then the rotating scan.
  std::vector<int32_t> got[2];
  for (int k = 0; k < 2; ++k) {
    kiv::InterpreterState& s = *loaded[k];
    int32_t n = 0;
    for (int i = 0; i < 45; ++i) {
      ASSERT_TRUE(kiv::AllocateSlot(s, 5, n));
      got[k].push_back(n);
    }
    for (int32_t slot : {1, 5, 8, 11, 12, 13, 20, 30, 39, 41, 44, 45, 46, 50, 3, 9})
      kiv::ReleaseSlot(s, slot);
    for (int i = 0; i < 20; ++i) {
      ASSERT_TRUE(kiv::AllocateSlot(s, 0, n));
      got[k].push_back(n);
      if (i % 3 == 0) kiv::ReleaseSlot(s, got[k][static_cast<size_t>(i)]);
    }
    kiv::ReleaseMachine(s, false, false);
    for (int32_t slot : {2, 3, 4, 9, 10, 40})
      EXPECT_EQ(kiv::SlotText(s, slot), std::to_string(slot) + "c") << slot;
  }
  EXPECT_EQ(got[0], got[1]);
  EXPECT_EQ(got[0][0], 1);
  EXPECT_EQ(got[0][1], 5);
  EXPECT_EQ(got[0][5], 11);
  for (auto& s : loaded) kiv::ReleaseMachine(*s, true, true);
}

}  // namespace
