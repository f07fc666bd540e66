#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

#include "core/foundation/concurrency/OneShot.h"
#include "core/foundation/concurrency/SingleFlight.h"
#include "core/foundation/concurrency/TaskGroup.h"
#include "core/foundation/concurrency/WorkScope.h"

namespace tw {
namespace {

TEST(OneShotTest, FirstSettlementWins) {
  OneShot<int> result;
  std::vector<std::jthread> waiters;
  std::atomic<int> sum{0};
  for (int i = 0; i < 4; ++i) waiters.emplace_back([&] { sum += result.wait(); });
  EXPECT_TRUE(result.deliver(7));
  EXPECT_FALSE(result.deliver(8));
  EXPECT_FALSE(result.fail(std::make_exception_ptr(std::runtime_error("late"))));
  waiters.clear();
  EXPECT_EQ(sum, 28);
  EXPECT_EQ(result.wait(), 7);
}

TEST(OneShotTest, ErrorsTimeoutsAndCancellation) {
  OneShot<int> failed;
  failed.fail(std::make_exception_ptr(std::runtime_error("boom")));
  EXPECT_THROW(failed.wait(), std::runtime_error);

  OneShot<int> pending;
  EXPECT_EQ(pending.waitFor(std::chrono::milliseconds(1)), std::nullopt);
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(pending.wait(stop.get_token()), CancellationError);
  EXPECT_TRUE(pending.deliver(1));  // still deliverable after a waiter gave up
}

TEST(SingleFlightTest, ConcurrentCallersShareOneRun) {
  SingleFlight<int> flight;
  std::atomic<int> runs{0};
  std::latch started(1);
  OneShot<bool> release;
  std::vector<std::jthread> callers;
  std::atomic<int> sum{0};
  callers.emplace_back([&] {
    sum += flight.run([&] {
      ++runs;
      started.count_down();
      release.wait();
      return 5;
    });
  });
  started.wait();
  for (int i = 0; i < 5; ++i) {
    callers.emplace_back([&] { sum += flight.run([&] { return ++runs, 100; }); });
  }
  // Every joiner is waiting on the same flight before it ends.
  while (flight.waiting() < 6) std::this_thread::yield();
  release.deliver(true);
  callers.clear();
  EXPECT_EQ(sum, 30);
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(flight.inFlight());
  EXPECT_EQ(flight.run([] { return 9; }), 9);  // a new call after the run starts a new one
}

TEST(SingleFlightTest, AWaiterGivingUpDoesNotCancelTheRun) {
  SingleFlight<int> flight;
  OneShot<bool> release;
  std::atomic<bool> finished{false};
  std::stop_source giveUp;
  std::jthread first([&] {
    EXPECT_THROW(flight.run(
                     [&] {
                       release.wait();
                       finished = true;
                       return 1;
                     },
                     giveUp.get_token()),
                 CancellationError);
  });
  while (!flight.inFlight()) std::this_thread::yield();
  giveUp.request_stop();
  first.join();
  std::jthread second([&] { EXPECT_EQ(flight.run([] { return 2; }), 1); });
  while (flight.waiting() < 1) std::this_thread::yield();
  release.deliver(true);
  second.join();
  EXPECT_TRUE(finished);
}

TEST(SingleFlightTest, ErrorsReachEveryCaller) {
  SingleFlight<int> flight;
  EXPECT_THROW(flight.run([]() -> int { throw std::runtime_error("down"); }), std::runtime_error);
  EXPECT_EQ(flight.run([] { return 3; }), 3);
}

TEST(TaskGroupTest, TasksEndOnTheirOwnOrWhenStopped) {
  TaskGroup group;
  OneShot<bool> release;
  std::atomic<int> ran{0};
  group.spawn([&](std::stop_token) { release.wait(), ++ran; });
  auto waiting = group.spawn([&](std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any cv;
    std::unique_lock lock(mutex);
    cv.wait(lock, stop, [] { return false; });
    ++ran;
  });
  EXPECT_EQ(group.active(), 2u);
  release.deliver(true);
  waiting.request_stop();
  while (group.active() > 0) std::this_thread::yield();
  EXPECT_EQ(ran, 2);
  // A later spawn joins the ended threads; the destructor stops and joins the rest.
  group.spawn([](std::stop_token stop) {
    while (!stop.stop_requested()) std::this_thread::yield();
  });
}

// A component owned by a shared_ptr whose own task drops the last reference: the group is then
// destroyed on that task's thread and must neither join it nor touch freed memory after.
TEST(TaskGroupTest, DestroyedFromInsideItsOwnTask) {
  struct Component {
    TaskGroup tasks;
  };
  auto component = std::make_shared<Component>();
  OneShot<bool> locked;
  OneShot<bool> release;
  OneShot<std::thread::id> destroyedOn;
  std::weak_ptr<Component> weak = component;
  component->tasks.spawn([&, weak](std::stop_token) {
    auto self = weak.lock();
    locked.deliver(true);
    release.wait();
    self.reset();  // the last reference: ~Component runs here, on this thread
    destroyedOn.deliver(std::this_thread::get_id());
  });
  // A second task still running when the component goes is stopped and joined.
  component->tasks.spawn([](std::stop_token stop) {
    while (!stop.stop_requested()) std::this_thread::yield();
  });
  locked.wait();
  component.reset();
  release.deliver(true);
  ASSERT_TRUE(destroyedOn.waitFor(std::chrono::seconds(10)).has_value());
  EXPECT_TRUE(weak.expired());
  EXPECT_NE(destroyedOn.wait(), std::this_thread::get_id());
}

TEST(WorkScopeTest, NestedScopesArePerThread) {
  int a = 0, b = 0;
  EXPECT_FALSE(WorkScope::isInside(&a));
  {
    WorkScope outer(&a);
    {
      WorkScope inner(&b);
      EXPECT_TRUE(WorkScope::isInside(&a));
      EXPECT_TRUE(WorkScope::isInside(&b));
      std::jthread([&] { EXPECT_FALSE(WorkScope::isInside(&a)); }).join();
    }
    EXPECT_TRUE(WorkScope::isInside(&a));
    EXPECT_FALSE(WorkScope::isInside(&b));
  }
  EXPECT_FALSE(WorkScope::isInside(&a));
}

}  // namespace
}  // namespace tw
