/*
 * Drives the monitor through a settable path monitor and checks the results without waiting, so
 * the tests count on updates being delivered before publish returns.
 */
#include "core/foundation/NetworkMonitor.h"

#include <gtest/gtest.h>

#include <vector>

namespace tw {
namespace {

using State = NetworkMonitor::State;

TEST(NetworkMonitorTest, CallsBackOnlyOnChanges) {
  const auto path = std::make_shared<platform::SettablePathMonitor>();
  const auto monitor = NetworkMonitor::create(path);
  std::vector<State> seen;
  std::vector<State> readInside;
  monitor->start([&](const State& state) {
    seen.push_back(state);
    readInside.push_back(monitor->state());  // the lock is not held during the call
  });
  ASSERT_TRUE(path->isStarted());

  path->publish({true, false, false});  // equals the initial state
  EXPECT_TRUE(seen.empty());
  path->publish({false, false, false});
  path->publish({false, false, false});
  // Two equal offline updates give one call, because the second matches the state stored by the
  // first.
  EXPECT_EQ(seen, (std::vector<State>{{false, false, false}}));
  path->publish({true, true, true});
  EXPECT_EQ(seen, (std::vector<State>{{false, false, false}, {true, true, true}}));
  // Equal lists show that the new state is stored before the handler is called.
  EXPECT_EQ(readInside, seen);
  EXPECT_EQ(monitor->state(), (State{true, true, true}));
}

TEST(NetworkMonitorTest, StoppedOrGoneMonitorHearsNothing) {
  const auto path = std::make_shared<platform::SettablePathMonitor>();
  int calls = 0;
  {
    const auto monitor = NetworkMonitor::create(path);
    monitor->start([&](const State&) { ++calls; });
    monitor->stop();
    path->publish({false, false, false});
    monitor->start([&](const State&) { ++calls; });
    path->publish({false, true, false});
    // Both updates differ from the defaults, so an unchanged state shows that neither got as far
    // as receive.
    EXPECT_EQ(monitor->state(), State{});
  }
  EXPECT_TRUE(path->isCancelled());
  EXPECT_EQ(calls, 0);
}

TEST(NetworkMonitorTest, LaterStartReplacesTheHandler) {
  const auto path = std::make_shared<platform::SettablePathMonitor>();
  const auto monitor = NetworkMonitor::create(path);
  int first = 0, second = 0;
  monitor->start([&](const State&) { ++first; });
  monitor->start([&](const State&) { ++second; });
  path->publish({false, false, false});
  // There is one handler slot, so the second start overwrites the first and one change gives one
  // call.
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
}

}  // namespace
}  // namespace tw
