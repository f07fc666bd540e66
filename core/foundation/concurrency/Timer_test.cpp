/*
 * Exercises Timer on a manual clock, so deadlines come due when a test advances the clock. A test
 * schedules a callback, waits until the timer's thread is asleep at the expected deadline, then
 * advances; the callback reports through a counter, a latch or an atomic. Waiting for the sleeper
 * matters because the thread picks up a new schedule asynchronously.
 */
#include "core/foundation/concurrency/Timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#include "core/foundation/testing/EventCounter.h"

namespace tw {
namespace {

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
  // No race with the callback's end: the loop clears the deadline before it calls the callback.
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
  // Rescheduling interrupts the sleep until 10 and the loop sleeps again until 20, so the old
  // sleep must be gone.
  EXPECT_EQ(clock->sleepers(), 1);
  clock->advance(20);
  ASSERT_TRUE(second.waitFor(1));
  EXPECT_EQ(first.value(), 0);

  timer.schedule(Date{30}, [&] { first.count(); });
  ASSERT_TRUE(clock->waitForSleeperAt(Date{30}));
  timer.cancel();
  EXPECT_FALSE(timer.isScheduled());
  // Moves the clock from 20 to 120, past the cancelled 30 but short of the 150 scheduled next.
  clock->advance(100);
  // Give a wrongly firing timer every chance: a new schedule must be the next thing to fire.
  timer.schedule(Date{150}, [&] { second.count(); });
  ASSERT_TRUE(clock->waitForSleeperAt(Date{150}));
  clock->advance(100);
  // The count is cumulative: one firing at 20 and one at 150.
  ASSERT_TRUE(second.waitFor(2));
  EXPECT_EQ(first.value(), 0);
}

TEST(TimerTest, CallbackMayRescheduleItself) {
  auto clock = std::make_shared<ManualClock>(Date{0});
  EventCounter ticks;
  Timer timer(clock);
  std::function<void()> tick = [&] {
    ticks.count();
    // The count rises first, so ticks at 60 and 120 re-arm and the one at 180 does not.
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

TEST(TimerTest, CallbackMayCancelAndDestroyItsTimer) {
  auto clock = std::make_shared<ManualClock>(Date{0});
  EventCounter fired;
  auto timer = std::make_unique<Timer>(clock);
  timer->schedule(Date{1}, [&] {
    timer->cancel();
    timer.reset();  // the timer's own thread destroys it
    // Counted last, so the wait below also shows that the destructor returned on the timer's own
    // thread.
    fired.count();
  });
  ASSERT_TRUE(clock->waitForSleeperAt(Date{1}));
  clock->advance(1);
  // The detached thread ends without touching the destroyed timer (the sanitizers watch).
  ASSERT_TRUE(fired.waitFor(1));
}

TEST(TimerTest, DestructorWaitsForARunningCallbackAndCancelsTheRest) {
  auto clock = std::make_shared<ManualClock>(Date{0});
  std::latch entered(1), release(1);
  std::atomic<bool> finished{false};
  auto timer = std::make_unique<Timer>(clock);
  timer->schedule(Date{1}, [&] {
    entered.count_down();
    release.wait();
    finished = true;
  });
  ASSERT_TRUE(clock->waitForSleeperAt(Date{1}));
  clock->advance(1);
  entered.wait();
  // Runs on another thread because the destructor joins the callback, which stays blocked until
  // this thread releases it.
  std::jthread destroyer([&] { timer.reset(); });
  release.count_down();
  destroyer.join();
  EXPECT_TRUE(finished);

  // A timer destroyed while it waits never fires.
  EventCounter fired;
  auto waiting = std::make_unique<Timer>(clock);
  waiting->schedule(Date{5}, [&] { fired.count(); });
  ASSERT_TRUE(clock->waitForSleeperAt(Date{5}));
  waiting.reset();
  clock->advance(10);
  EXPECT_EQ(fired.value(), 0);
}

TEST(TimerTest, ManyTimersFireInDeadlineOrderOnTheManualClock) {
  auto clock = std::make_shared<ManualClock>(Date{0});
  constexpr int kTimers = 64;
  EventCounter fired;
  std::vector<std::unique_ptr<Timer>> timers;
  std::vector<std::atomic<int>> firedAt(kTimers);
  for (int i = 0; i < kTimers; ++i) {
    timers.push_back(std::make_unique<Timer>(clock));
    // Eight timers share each deadline from 1 to 8; i = 10 gets 3.
    timers.back()->schedule(Date{static_cast<double>(i % 8 + 1)}, [&, i] {
      firedAt[i] = static_cast<int>(clock->now().secondsSince1970);
      fired.count();
    });
  }
  ASSERT_TRUE(clock->waitForSleepers(kTimers));
  for (int second = 1; second <= 8; ++second) {
    clock->advance(1);
    // Second 3 expects 24 firings. Waiting for them before the next advance keeps each callback's
    // clock reading equal to its deadline.
    ASSERT_TRUE(fired.waitFor(second * kTimers / 8));
  }
  for (int i = 0; i < kTimers; ++i) EXPECT_EQ(firedAt[i], i % 8 + 1) << i;
  EXPECT_EQ(fired.value(), kTimers);
}

}  // namespace
}  // namespace tw
