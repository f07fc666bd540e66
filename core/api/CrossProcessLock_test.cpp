/*
 * Exercises the lock against real files, with competing holders in a second thread and in a second
 * process. Most cases run on a manual clock: the waiter polls in its own thread while the test
 * waits until it sleeps and then moves time forward, which fixes the order of tries and releases.
 * The cross-process case starts a disabled test of this file as a child and steers it with single
 * bytes over two pipes.
 */
#include "core/api/CrossProcessLock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <random>

#include "core/api/testing/ChildProcess.h"
#include "core/foundation/Error.h"

namespace tw {
namespace {

class CrossProcessLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and a random number keep parallel runs apart. Nothing here creates the path,
    // so acquire has to make both missing levels.
    directory_ =
        std::filesystem::temp_directory_path() /
        ("tw-lock-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}())) /
        "locks";
  }
  void TearDown() override { std::filesystem::remove_all(directory_.parent_path()); }

  std::filesystem::path directory_;
  ManualClock clock_;
};

TEST_F(CrossProcessLockTest, CreatesPrivateLockFileAndHoldsIt) {
  auto lock = CrossProcessLock::acquire(directory_, "token-refresh", 20, clock_);
  EXPECT_TRUE(lock.isHeld());
  EXPECT_GE(lock.fd(), 0);
  struct stat info {};
  ASSERT_EQ(::stat((directory_ / "token-refresh.lock").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  lock.release();
  EXPECT_EQ(lock.fd(), -1);
  lock.release();  // harmless
}

TEST_F(CrossProcessLockTest, TwoAcquisitionsInOneProcessExclude) {
  auto first = CrossProcessLock::acquire(directory_, "x", 20, clock_);
  ASSERT_TRUE(first.isHeld());
  // Timeout 0: one pause, then the lock comes back open but not held.
  auto second = std::async(std::launch::async,
                           [&] { return CrossProcessLock::acquire(directory_, "x", 0, clock_); });
  // The clock may move only once the second thread sleeps. Advancing earlier could shift the start
  // of its wait and leave it asleep with nobody to wake it.
  ASSERT_TRUE(clock_.waitForSleepers(1));
  clock_.advance(0.1);
  auto unheld = second.get();
  EXPECT_FALSE(unheld.isHeld());
  EXPECT_GE(unheld.fd(), 0);
}

TEST_F(CrossProcessLockTest, WaiterGetsTheLockOnceReleased) {
  auto first = CrossProcessLock::acquire(directory_, "x", 20, clock_);
  const double t0 = clock_.now().secondsSince1970;
  auto second = std::async(std::launch::async,
                           [&] { return CrossProcessLock::acquire(directory_, "x", 20, clock_); });
  ASSERT_TRUE(clock_.waitForSleeperAt(Date{t0 + 0.1}));
  clock_.advance(0.1);
  // The try at t0 + 0.1 failed because first still holds the lock, so the waiter sleeps again. It
  // gets the lock at its next wake-up, after the release below.
  ASSERT_TRUE(clock_.waitForSleeperAt(Date{t0 + 0.1 + 0.1}));  // still waiting, in 100 ms steps
  first.release();
  clock_.advance(0.1);
  EXPECT_TRUE(second.get().isHeld());
}

TEST_F(CrossProcessLockTest, DroppingTheObjectReleases) {
  { auto lock = CrossProcessLock::acquire(directory_, "x", 20, clock_); }
  // No other thread advances the clock, so this must succeed on the first try; a lock left over
  // from the block above would send it to sleep.
  EXPECT_TRUE(CrossProcessLock::acquire(directory_, "x", 0, clock_).isHeld());
}

TEST_F(CrossProcessLockTest, StopWhileWaitingThrowsAndHoldsNothing) {
  auto first = CrossProcessLock::acquire(directory_, "x", 20, clock_);
  std::stop_source stop;
  auto second = std::async(std::launch::async, [&] {
    return CrossProcessLock::acquire(directory_, "x", 20, clock_, stop.get_token());
  });
  ASSERT_TRUE(clock_.waitForSleepers(1));
  // The clock stands still here, so only the stop request can end the sleep.
  stop.request_stop();
  EXPECT_THROW(second.get(), CancellationError);
}

TEST_F(CrossProcessLockTest, UnopenableFileProceedsAtOnceWithoutLock) {
  std::filesystem::create_directories(directory_.parent_path());
  // A regular file stands where acquire expects a directory, so the lock file below it cannot be
  // opened.
  std::ofstream(directory_.parent_path() / "file") << "x";
  auto lock = CrossProcessLock::acquire(directory_.parent_path() / "file", "x", 20, clock_);
  EXPECT_EQ(lock.fd(), -1);
  EXPECT_FALSE(lock.isHeld());
}

// Runs in a process of its own: takes the lock, says whether it holds it, and keeps it until
// told to let go.
TEST(CrossProcessLockChild, DISABLED_HoldUntilTold) {
  const auto directory = testing::childParameter("LOCK_DIR");
  const auto out = testing::childParameter("OUT_FD");
  const auto in = testing::childParameter("IN_FD");
  ASSERT_TRUE(directory && out && in);
  ManualClock clock;
  auto lock = CrossProcessLock::acquire(*directory, "token-refresh", 0, clock);
  const char held = lock.isHeld() ? 'y' : 'n';
  char go = 0;
  ASSERT_EQ(::write(std::stoi(*out), &held, 1), 1);
  // Blocks with the lock held until the parent writes its byte; the lock object then goes out of
  // scope and releases.
  ASSERT_EQ(::read(std::stoi(*in), &go, 1), 1);
}

TEST_F(CrossProcessLockTest, ExcludesAnotherProcess) {
  // Index 0 is the read end and 1 the write end. The child gets toParent[1] and toChild[0] by
  // number, which works because pipe() descriptors stay open across exec.
  int toChild[2], toParent[2];
  ASSERT_EQ(::pipe(toChild), 0);
  ASSERT_EQ(::pipe(toParent), 0);
  testing::ChildProcess child("CrossProcessLockChild.DISABLED_HoldUntilTold",
                              {{"LOCK_DIR", directory_.string()},
                               {"OUT_FD", std::to_string(toParent[1])},
                               {"IN_FD", std::to_string(toChild[0])}});
  char held = 0;
  // Waiting for the child's byte ensures that it has made its attempt before this process competes
  // for the file.
  ASSERT_EQ(::read(toParent[0], &held, 1), 1);
  ASSERT_EQ(held, 'y');

  auto blocked = std::async(std::launch::async, [&] {
    return CrossProcessLock::acquire(directory_, "token-refresh", 0, clock_);
  });
  ASSERT_TRUE(clock_.waitForSleepers(1));
  clock_.advance(0.1);
  EXPECT_FALSE(blocked.get().isHeld());

  // A waiter takes over as soon as the other process lets go (or ends).
  SystemClock clock;
  auto waiter = std::async(std::launch::async, [&] {
    return CrossProcessLock::acquire(directory_, "token-refresh", 20, clock);
  });
  const char go = 'g';
  // The waiter may make its first try before or after the child lets go; with 20 s of real time to
  // poll, both orders end with the lock held.
  ASSERT_EQ(::write(toChild[1], &go, 1), 1);
  EXPECT_TRUE(child.succeeded());
  EXPECT_TRUE(waiter.get().isHeld());
  for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) ::close(fd);
}

}  // namespace
}  // namespace tw
