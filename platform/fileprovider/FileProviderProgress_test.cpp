/*
 * Checks the counting, change reporting and cancellation of FileProviderProgress through its
 * public calls. The first two tests drive one object at a time and compare counts, fractions and
 * the sequence of reported changes. The last two cover cancellation, first step by step on one
 * thread, then with several threads cancelling while the handler is being installed. Handlers
 * capture locals by reference, so each progress is used only while those locals are alive.
 */
#include "platform/fileprovider/FileProviderProgress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

namespace tw::platform {
namespace {

constexpr auto max64 = std::numeric_limits<std::int64_t>::max();
constexpr auto min64 = std::numeric_limits<std::int64_t>::min();

TEST(FileProviderProgressTest, UnitCountsAreClampedAndNeverOverflow) {
  struct Case {
    std::int64_t total;
    std::vector<std::int64_t> adds;  // applied after setting 0
    std::int64_t completed;
  };
  // In the fifth row the first add fills the count to max64, then adding min64 gives -1, which is
  // clamped to 0. In the second, 80 + 80 = 160 stops at the total of 100.
  const std::vector<Case> cases = {
      {100, {30, 40}, 70},
      {100, {80, 80}, 100},
      {100, {-5}, 0},
      {max64, {max64, max64}, max64},
      {max64, {max64, min64}, 0},
      {0, {1}, 0},
      {-3, {1}, 0},
  };
  for (const auto& c : cases) {
    FileProviderProgress progress(c.total);
    for (const auto add : c.adds) progress.addCompletedUnitCount(add);
    EXPECT_EQ(progress.completedUnitCount(), c.completed) << c.total;
    EXPECT_EQ(progress.totalUnitCount(), std::max<std::int64_t>(c.total, 0));
  }

  FileProviderProgress progress(10);
  progress.setCompletedUnitCount(25);
  EXPECT_EQ(progress.completedUnitCount(), 10);
  EXPECT_DOUBLE_EQ(progress.fractionCompleted(), 1.0);
  progress.setTotalUnitCount(4);
  EXPECT_EQ(progress.completedUnitCount(), 4);
  // Raising the total does not bring back units cut off earlier: the count stays 4, so the
  // fraction is 4/8.
  progress.setTotalUnitCount(8);
  EXPECT_DOUBLE_EQ(progress.fractionCompleted(), 0.5);
  progress.setCompletedUnitCount(-1);
  EXPECT_EQ(progress.completedUnitCount(), 0);
  EXPECT_DOUBLE_EQ(FileProviderProgress().fractionCompleted(), 0.0);
  FileProviderProgress huge(max64);
  huge.setCompletedUnitCount(max64);
  EXPECT_DOUBLE_EQ(huge.fractionCompleted(), 1.0);
}

TEST(FileProviderProgressTest, ChangeHandlerSeesEveryMoveOfTheCountsAndNothingElse) {
  FileProviderProgress progress(4);
  std::vector<std::pair<std::int64_t, std::int64_t>> seen;
  progress.setChangeHandler([&](std::int64_t completed, std::int64_t total) {
    // The progress's lock is not held: the handler may read the progress.
    EXPECT_EQ(progress.completedUnitCount(), completed);
    seen.emplace_back(completed, total);
  });
  progress.addCompletedUnitCount(1);
  progress.addCompletedUnitCount(0);  // no move
  progress.setCompletedUnitCount(9);  // clamped to the total
  progress.setCompletedUnitCount(4);  // no move
  progress.setTotalUnitCount(2);      // takes the completed count down with it
  progress.setTotalUnitCount(8);
  progress.cancel();
  // Seven calls give four entries. Lowering the total to 2 is reported once with both counts
  // already adjusted, not as two moves.
  const std::vector<std::pair<std::int64_t, std::int64_t>> expected = {
      {1, 4}, {4, 4}, {2, 2}, {2, 8}};
  EXPECT_EQ(seen, expected);

  progress.setChangeHandler(nullptr);
  progress.setCompletedUnitCount(8);
  EXPECT_EQ(seen.size(), expected.size());
}

TEST(FileProviderProgressTest, CancellationHandlerRunsOnceAndAtOnceWhenAlreadyCancelled) {
  FileProviderProgress progress(1);
  int runs = 0;
  progress.setCancellationHandler([&] {
    ++runs;
    // The progress's lock is not held: the handler may use the progress.
    EXPECT_TRUE(progress.isCancelled());
    progress.setCompletedUnitCount(1);
  });
  EXPECT_FALSE(progress.isCancelled());
  EXPECT_EQ(runs, 0);
  progress.cancel();
  progress.cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(progress.completedUnitCount(), 1);

  int late = 0;
  // Nothing calls cancel() between this line and the check, so the setter itself must have run the
  // handler.
  progress.setCancellationHandler([&] { ++late; });
  EXPECT_EQ(late, 1);
  progress.cancel();
  EXPECT_EQ(late, 1);
  EXPECT_EQ(runs, 1);
}

TEST(FileProviderProgressTest, RacingCancelsAndHandlerRunTheHandlerExactlyOnce) {
  for (int round = 0; round < 200; ++round) {
    FileProviderProgress progress(1);
    // Atomic because the handler may run on a cancelling thread or on this one, whichever comes
    // second.
    std::atomic<int> runs = 0;
    std::vector<std::jthread> cancellers;
    for (int i = 0; i < 3; ++i) cancellers.emplace_back([&] { progress.cancel(); });
    progress.setCancellationHandler([&] { ++runs; });
    // Destroying a jthread joins it, so all three cancels have returned before the count is read.
    cancellers.clear();
    EXPECT_EQ(runs.load(), 1);
  }
}

}  // namespace
}  // namespace tw::platform
