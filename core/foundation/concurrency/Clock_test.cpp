/*
 * Tests that sleeps end by deadline or by stop, waiting for ManualClock sleepers to register
 * before moving time or stopping them.
 */
#include "core/foundation/concurrency/Clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tw {
namespace {

TEST(ManualClockTest, SleepersWakeWhenTimeReachesTheirDeadline) {
  auto clock = std::make_shared<ManualClock>(Date{100});
  std::atomic<int> woke{0};
  // Each outcome adds a distinct amount, so the sum shows who woke and how: 1 for early, 10 for
  // late, 100 for a sleep that was stopped.
  std::jthread early([&] { woke += clock->sleepUntil(Date{105}, {}) ? 1 : 100; });
  std::jthread late([&] { woke += clock->sleepUntil(Date{200}, {}) ? 10 : 100; });
  ASSERT_TRUE(clock->waitForSleepers(2));
  EXPECT_EQ(clock->earliestDeadline(), Date{105});
  // Moves the time to exactly 105, which already counts as reached, while the sleeper at 200
  // stays.
  clock->advance(5);
  ASSERT_TRUE(clock->waitForSleepers(1));
  early.join();
  EXPECT_EQ(woke, 1);
  clock->set(Date{250});
  late.join();
  EXPECT_EQ(woke, 11);
  EXPECT_EQ(clock->now(), Date{250});
  // A deadline in the past returns at once.
  EXPECT_TRUE(clock->sleepUntil(Date{0}, {}));
}

TEST(ManualClockTest, StopEndsASleep) {
  auto clock = std::make_shared<ManualClock>();
  std::atomic<int> result{-1};
  // std::jthread passes its own stop token, the one request_stop() below triggers.
  std::jthread sleeper([&](std::stop_token stop) { result = clock->sleepFor(60, stop) ? 1 : 0; });
  ASSERT_TRUE(clock->waitForSleepers(1));
  sleeper.request_stop();
  sleeper.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(clock->sleepers(), 0);
}

TEST(SystemClockTest, ShortSleepAndStop) {
  auto clock = SystemClock::shared();
  const Date before = clock->now();
  EXPECT_TRUE(clock->sleepFor(0.01, {}));
  // The bound is slightly under 0.01 because the sleep is timed on the steady clock but measured
  // here on the wall clock.
  EXPECT_GE(clock->now().secondsSince1970 - before.secondsSince1970, 0.009);
  std::stop_source stop;
  stop.request_stop();
  // Returns without waiting out the hour because the stop came first.
  EXPECT_FALSE(clock->sleepFor(3600, stop.get_token()));
}

}  // namespace
}  // namespace tw
