#include "platform/notify/DistributedNotificationCenter.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <latch>
#include <random>
#include <thread>

#include "core/foundation/testing/EventCounter.h"

namespace tw {
namespace {

namespace fs = std::filesystem;

class DistributedNotificationCenterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tw-notify-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(std::random_device{}()));
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  // Opens its inotify instance with the first center, so the fork below happens before any
  // thread exists.
  std::shared_ptr<InotifyDispatcher> dispatcher_ = std::make_shared<InotifyDispatcher>();
};

TEST_F(DistributedNotificationCenterTest, PostReachesObserversOfThatNameOnly) {
  EventCounter status, queue;  // outlive the center, whose thread calls them
  DistributedNotificationCenter center(dispatcher_, dir_ / "notify");
  auto a = center.observe("com.velkor.tarnwell.statusChanged", [&] { status.count(); });
  auto b = center.observe("com.velkor.tarnwell.queueChanged", [&] { queue.count(); });
  center.post("com.velkor.tarnwell.statusChanged");
  ASSERT_TRUE(status.waitFor(1));
  center.post("com.velkor.tarnwell.queueChanged");
  ASSERT_TRUE(queue.waitFor(1));
  EXPECT_EQ(status.value(), 1);

  a.reset();  // no more deliveries to a released observation
  center.post("com.velkor.tarnwell.statusChanged");
  center.post("com.velkor.tarnwell.queueChanged");
  ASSERT_TRUE(queue.waitFor(2));
  EXPECT_EQ(status.value(), 1);
}

TEST_F(DistributedNotificationCenterTest, APostFromAnotherProcessArrivesWithinASecond) {
  const auto directory = dir_ / "notify";
  // Fork before any thread exists in this process; the child posts when told to.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(go[1]);
    char byte;
    int status = 1;
    if (::read(go[0], &byte, 1) == 1) {
      try {
        DistributedNotificationCenter poster(std::make_shared<InotifyDispatcher>(), directory);
        poster.post("com.velkor.tarnwell.statusChanged");
        status = 0;
      } catch (...) {
      }
    }
    ::_exit(status);
  }
  ::close(go[0]);
  EventCounter received;
  {
    DistributedNotificationCenter center(dispatcher_, directory);
    auto observation =
        center.observe("com.velkor.tarnwell.statusChanged", [&] { received.count(); });
    ASSERT_EQ(::write(go[1], "x", 1), 1);
    ::close(go[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(received.waitFor(1, std::chrono::seconds(1)));
  }
}

TEST_F(DistributedNotificationCenterTest, NamesMustBeSafeFileNames) {
  DistributedNotificationCenter center(dispatcher_, dir_);
  for (const char* name : {"", "../x", "a/b", ".hidden", "a b", "x\n"}) {
    EXPECT_THROW(center.post(name), std::invalid_argument) << name;
    EXPECT_THROW((void)center.observe(name, [] {}), std::invalid_argument) << name;
  }
  EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(DistributedNotificationCenterTest, CallbackMayPostAndObserve) {
  EventCounter second;
  DistributedNotificationCenter center(dispatcher_, dir_);
  std::unique_ptr<DistributedNotificationCenter::Observation> later;
  auto first = center.observe("first", [&] {
    if (!later) later = center.observe("second", [&] { second.count(); });
    center.post("second");
  });
  center.post("first");
  EXPECT_TRUE(second.waitFor(1));
}

// Posts lost to an overflow of the kernel's event queue reach every observer as one delivery.
TEST_F(DistributedNotificationCenterTest, AnOverflowReachesEveryObserver) {
  int limit = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
  EventCounter quiet;
  DistributedNotificationCenter center(dispatcher_, dir_ / "notify");
  auto observation = center.observe("com.velkor.tarnwell.statusChanged", [&] { quiet.count(); });
  dispatcher_->pauseReading();
  // Each post queues two events: the temporary file's close and its rename.
  for (int i = 0; i < limit / 2 + 100; ++i) center.post("com.velkor.tarnwell.queueChanged");
  dispatcher_->resumeReading();
  EXPECT_TRUE(quiet.waitFor(1));
}

// Ending an observation while its callback runs waits for the callback: afterwards it never
// runs again, and what it uses may go. Ended from inside its own callback, nothing waits.
TEST_F(DistributedNotificationCenterTest, EndingAnObservationWaitsForItsDeliveryUnderWay) {
  DistributedNotificationCenter center(dispatcher_, dir_ / "notify");
  std::latch entered(1), release(1);
  std::atomic<bool> finished{false};
  auto observation = center.observe("com.velkor.tarnwell.statusChanged", [&] {
    entered.count_down();
    release.wait();
    finished = true;
  });
  center.post("com.velkor.tarnwell.statusChanged");
  entered.wait();
  std::jthread ender([&] { observation.reset(); });
  release.count_down();
  ender.join();
  EXPECT_TRUE(finished);

  EventCounter selfEnded;
  std::unique_ptr<DistributedNotificationCenter::Observation> self;
  self = center.observe("com.velkor.tarnwell.queueChanged", [&] {
    self.reset();
    selfEnded.count();
  });
  center.post("com.velkor.tarnwell.queueChanged");
  ASSERT_TRUE(selfEnded.waitFor(1));
}

}  // namespace
}  // namespace tw
