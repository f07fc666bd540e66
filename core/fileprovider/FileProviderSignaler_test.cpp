#include "core/fileprovider/FileProviderSignaler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "core/foundation/concurrency/OneShot.h"
#include "core/foundation/testing/EventCounter.h"

namespace tw {
namespace {

constexpr double kStart = 1'700'000'000;

class FileProviderSignalerTest : public ::testing::Test {
 protected:
  // The signal holds what it counts into: a countdown may end on the timer's thread after the
  // test has let go of the signaler.
  std::shared_ptr<FileProviderSignaler> makeSignaler(
      double delay, std::shared_ptr<EventCounter> signals = nullptr) {
    if (!signals) signals = signals_;
    return FileProviderSignaler::create(
        delay, [signals] { signals->count(); }, clock_);
  }

  // Advances the clock once the countdown sleeps until `deadline`, so that the advance never
  // overtakes a countdown that has not started sleeping yet.
  void advanceTo(double deadline) {
    ASSERT_TRUE(clock_->waitForSleeperAt(Date{deadline}));
    clock_->advance(deadline - clock_->now().secondsSince1970);
  }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(Date{kStart});
  const std::shared_ptr<EventCounter> signals_ = std::make_shared<EventCounter>();
};

TEST_F(FileProviderSignalerTest, DelayIsWholeNanosecondsAndNeverNegative) {
  const struct {
    double seconds;
    std::uint64_t nanoseconds;
  } cases[] = {
      {1.5, 1'500'000'000},
      {2.0000000019, 2'000'000'001},  // the fraction of a nanosecond is dropped
      {0, 0},
      {-3, 0},
      {std::nan(""), 0},
      {1e300, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(makeSignaler(c.seconds)->delayNanoseconds(), c.nanoseconds) << c.seconds;
  }
}

TEST_F(FileProviderSignalerTest, SchedulesWithinTheDelayGiveOneSignalOneDelayAfterTheFirst) {
  const auto signaler = makeSignaler(1.0);
  signaler->schedule();
  ASSERT_TRUE(clock_->waitForSleeperAt(Date{kStart + 1}));
  clock_->advance(0.4);
  signaler->schedule();
  clock_->advance(0.4);
  signaler->schedule();
  // Still the first countdown: the later schedules did not restart it.
  ASSERT_TRUE(clock_->waitForSleeperAt(Date{kStart + 1}));
  EXPECT_EQ(clock_->sleepers(), 1);
  EXPECT_EQ(signaler->signalCount(), 0);

  clock_->advance(0.2);
  ASSERT_TRUE(signals_->waitFor(1));
  EXPECT_EQ(signaler->signalCount(), 1);

  // Nothing else was pending: a long quiet time brings no further signal.
  clock_->advance(100);
  EXPECT_EQ(clock_->sleepers(), 0);
  EXPECT_EQ(signals_->value(), 1);
  EXPECT_EQ(signaler->signalCount(), 1);
}

TEST_F(FileProviderSignalerTest, CancelBeforeTheDelayGivesNoneAndALaterScheduleCountsAfresh) {
  const auto signaler = makeSignaler(2.0);
  signaler->schedule();
  ASSERT_TRUE(clock_->waitForSleeperAt(Date{kStart + 2}));
  clock_->advance(1);
  signaler->cancel();
  signaler->cancel();  // idle: nothing to drop
  clock_->advance(5);  // well past the cancelled deadline
  EXPECT_EQ(signaler->signalCount(), 0);

  signaler->schedule();  // at kStart + 6
  ASSERT_TRUE(clock_->waitForSleeperAt(Date{kStart + 8}));
  clock_->advance(1.5);
  ASSERT_TRUE(clock_->waitForSleeperAt(Date{kStart + 8}));
  EXPECT_EQ(signaler->signalCount(), 0);
  advanceTo(kStart + 8);
  ASSERT_TRUE(signals_->waitFor(1));
  EXPECT_EQ(signaler->signalCount(), 1);
}

TEST_F(FileProviderSignalerTest, ZeroNegativeAndNaNDelaysFireWithoutTimePassing) {
  for (const double delay : {0.0, -1.0, std::nan("")}) {
    const auto fired = std::make_shared<EventCounter>();
    const auto signaler = makeSignaler(delay, fired);
    signaler->schedule();
    EXPECT_TRUE(fired->waitFor(1)) << delay;
    EXPECT_EQ(signaler->signalCount(), 1) << delay;
    EXPECT_EQ(clock_->now().secondsSince1970, kStart);
  }
}

TEST_F(FileProviderSignalerTest, ScheduleDuringTheSignalStartsANewFullCountdown) {
  const auto release = std::make_shared<OneShot<bool>>();
  const auto entered = std::make_shared<EventCounter>();
  const auto signaler = FileProviderSignaler::create(
      1.0,
      [release, entered] {
        entered->count();
        if (entered->value() == 1) release->wait();
      },
      clock_);
  signaler->schedule();
  advanceTo(kStart + 1);
  ASSERT_TRUE(entered->waitFor(1));
  // The first signal is running: the countdown has ended, so this schedule starts another one
  // from now, a full delay long.
  clock_->advance(0.5);
  signaler->schedule();
  release->deliver(true);
  ASSERT_TRUE(clock_->waitForSleeperAt(Date{kStart + 2.5}));
  clock_->advance(0.9);
  ASSERT_TRUE(clock_->waitForSleeperAt(Date{kStart + 2.5}));
  EXPECT_EQ(entered->value(), 1);
  advanceTo(kStart + 2.5);
  ASSERT_TRUE(entered->waitFor(2));
  EXPECT_EQ(signaler->signalCount(), 2);
}

TEST_F(FileProviderSignalerTest, APendingCountdownOutlivesTheLastOutsideReference) {
  auto signaler = makeSignaler(1.0);
  signaler->schedule();
  ASSERT_TRUE(clock_->waitForSleeperAt(Date{kStart + 1}));
  signaler.reset();
  clock_->advance(1);
  EXPECT_TRUE(signals_->waitFor(1));
}

}  // namespace
}  // namespace tw
