#include "core/foundation/concurrency/Clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/foundation/concurrency/Timer.h"
#include "core/foundation/testing/EventCounter.h"

namespace tw {
namespace {

TEST(ManualClockTest, SleepersWakeWhenTimeReachesTheirDeadline) {
  auto clock = std::make_shared<ManualClock>(Date{100});
  std::atomic<int> woke{0};
  std::jthread early([&] { woke += clock->sleepUntil(Date{105}, {}) ? 1 : 100; });
  std::jthread late([&] { woke += clock->sleepUntil(Date{200}, {}) ? 10 : 100; });
  ASSERT_TRUE(clock->waitForSleepers(2));
  EXPECT_EQ(clock->earliestDeadline(), Date{105});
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
  EXPECT_GE(clock->now().secondsSince1970 - before.secondsSince1970, 0.009);
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(clock->sleepFor(3600, stop.get_token()));
}

TEST(TimerTest, FiresAtTheDeadlineOnly) {
  auto clock = std::make_shared<ManualClock>(Date{0});
  EventCounter fired;
  Timer timer(clock);
  timer.schedule(Date{10}, [&] { fired.count(); });
  ASSERT_TRUE(clock->waitForSleeperAt(Date{10}));
  clock->advance(9.9);
  ASSERT_TRUE(clock->waitForSleeperAt(Date{10}));  // still asleep
  EXPECT_EQ(fired.value(), 0);
  clock->advance(0.1);
  ASSERT_TRUE(fired.waitFor(1));
  EXPECT_FALSE(timer.isScheduled());
}

TEST(TimerTest, RescheduleReplacesAndCancelDrops) {
  auto clock = std::make_shared<ManualClock>(Date{0});
  EventCounter first, second;
  Timer timer(clock);
  timer.schedule(Date{10}, [&] { first.count(); });
  ASSERT_TRUE(clock->waitForSleepers(1));
  timer.schedule(Date{20}, [&] { second.count(); });
  ASSERT_TRUE(clock->waitForSleeperAt(Date{20}));
  EXPECT_EQ(clock->sleepers(), 1);
  clock->advance(20);
  ASSERT_TRUE(second.waitFor(1));
  EXPECT_EQ(first.value(), 0);

  timer.schedule(Date{30}, [&] { first.count(); });
  ASSERT_TRUE(clock->waitForSleeperAt(Date{30}));
  timer.cancel();
  EXPECT_FALSE(timer.isScheduled());
  clock->advance(100);
  // Give a wrongly firing timer every chance: a new schedule must be the next thing to fire.
  timer.schedule(Date{150}, [&] { second.count(); });
  ASSERT_TRUE(clock->waitForSleeperAt(Date{150}));
  clock->advance(100);
  ASSERT_TRUE(second.waitFor(2));
  EXPECT_EQ(first.value(), 0);
}

TEST(TimerTest, CallbackMayRescheduleItself) {
  auto clock = std::make_shared<ManualClock>(Date{0});
  EventCounter ticks;
  Timer timer(clock);
  std::function<void()> tick = [&] {
    ticks.count();
    if (ticks.value() < 3) timer.schedule(Date{clock->now().secondsSince1970 + 60}, tick);
  };
  timer.schedule(Date{60}, tick);
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(clock->waitForSleeperAt(Date{60.0 * i}));
    clock->advance(60);
    ASSERT_TRUE(ticks.waitFor(i));
  }
  EXPECT_FALSE(timer.isScheduled());
}

}  // namespace
}  // namespace tw
