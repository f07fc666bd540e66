/*
 * Drives FSEventWatcher against a real directory tree and checks which paths and rescan flags come
 * out. Tests change files on disk while a Batches object records what the delivery thread hands
 * over, and the test thread waits for a condition on that record. Checks that something is not
 * reported often rest on a marker file written after it: inotify keeps the events of one instance
 * in order, so once the marker is seen, the earlier event would have been read too. Lost events,
 * refused watches and the coalescing window are produced through dispatcher hooks and an injected
 * clock.
 */
#include "platform/fsevents/FSEventWatcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <thread>

#include "core/foundation/concurrency/Mutex.h"
#include "core/foundation/testing/EventCounter.h"
#include "core/foundation/testing/Eventually.h"
#include "core/foundation/testing/ScratchDirectory.h"

namespace tw {
namespace {

namespace fs = std::filesystem;
using testing_support::ScratchDirectory;

// One handler call as it was made. Paths and flag stay together, so a test can look for duplicates
// within a single batch.
struct Batch {
  std::vector<std::string> paths;
  bool rescan = false;
};

// Records every batch a watcher delivers; outlives the watcher, whose thread calls it.
class Batches {
 public:
  FSEventWatcher::Handler handler() {
    return [this](std::vector<std::string> paths, bool rescan) {
      {
        // The lock covers the append alone and is released before the notify, so a woken test
        // thread does not run straight into a held mutex.
        MutexLock lock(mutex_);
        batches_.push_back({std::move(paths), rescan});
      }
      changed_.notifyAll();
    };
  }

  // Waits (real time) until the batches so far satisfy `condition`.
  bool waitUntil(const std::function<bool(const std::vector<Batch>&)>& condition,
                 std::chrono::seconds timeout = std::chrono::seconds(10)) {
    // The deadline is fixed once, so wake-ups by batches that do not satisfy the condition do not
    // lengthen the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    MutexLock lock(mutex_);
    // The condition runs with mutex_ held. It must work on the vector it is given and not call
    // all(), seen() or rescans(), which take the same mutex.
    while (!condition(batches_) && changed_.waitUntil(mutex_, deadline)) {
    }
    // Evaluated once more after the loop, so a batch that arrives just as the deadline passes
    // still counts.
    return condition(batches_);
  }
  // Whole strings are compared, so the path must be spelled exactly as the watcher reports it.
  // contains() takes no lock, which is what lets the condition use it.
  bool waitForPath(const fs::path& path) {
    return waitUntil([&](const auto& batches) { return contains(batches, path.string()); });
  }
  bool waitForRescan() { return waitForRescans(1); }
  // Until `count` batches with the rescan flag have come.
  bool waitForRescans(std::size_t count) {
    // The count covers the whole recording, not the time since this call: after two rescans,
    // waiting for 2 returns at once and waiting for 3 needs a new one.
    return waitUntil([count](const auto& batches) {
      return static_cast<std::size_t>(std::count_if(batches.begin(), batches.end(), [](const Batch& b) {
               return b.rescan;
             })) >= count;
    });
  }
  std::size_t rescans() {
    const auto batches = all();
    return static_cast<std::size_t>(
        std::count_if(batches.begin(), batches.end(), [](const Batch& b) { return b.rescan; }));
  }

  // Returns a copy, so callers can loop over the batches while the delivery thread goes on
  // appending.
  std::vector<Batch> all() {
    MutexLock lock(mutex_);
    return batches_;
  }
  // Looks once without waiting. False means not reported so far, so a negative check needs some
  // later event to have arrived first.
  bool seen(const fs::path& path) { return contains(all(), path.string()); }
  bool anyRescan() {
    const auto batches = all();
    return std::any_of(batches.begin(), batches.end(), [](const Batch& b) { return b.rescan; });
  }

  static bool contains(const std::vector<Batch>& batches, const std::string& path) {
    return std::any_of(batches.begin(), batches.end(), [&](const Batch& batch) {
      return std::find(batch.paths.begin(), batch.paths.end(), path) != batch.paths.end();
    });
  }

 private:
  Mutex mutex_;  // guards everything below
  CondVar changed_;
  std::vector<Batch> batches_ GUARDED_BY(mutex_);
};

// The temporary stream closes at the end of the statement, so the file is written and closed on
// return. An existing file is truncated and written again, which gives new events for the same
// path.
void touch(const fs::path& path) { std::ofstream(path) << "x"; }

// Writes `path` until the watcher reports it: a watch that a posted check adds lands a little
// after the call that asked for it.
bool seenOnceWatched(Batches& batches, const fs::path& path) {
  // A single write could fall before the watch exists and would then never be reported. Callers
  // pass a name not reported before, since an old report would satisfy this at once.
  return testing_support::eventually([&] {
    touch(path);
    return batches.seen(path);
  });
}

class FSEventWatcherTest : public ::testing::Test {
 protected:
  FSEventWatcherTest() { fs::create_directories(root_); }

  // Callers declare their Batches before the returned watcher, so that destruction in reverse
  // order ends the watcher first.
  std::unique_ptr<FSEventWatcher> watch(Batches& batches,
                                        std::shared_ptr<Clock> clock = SystemClock::shared(),
                                        FSEventWatcher::DirectoryFilter filter = {}) {
    auto watcher = std::make_unique<FSEventWatcher>(dispatcher_, std::move(clock),
                                                    std::vector<std::string>{root_.string()},
                                                    batches.handler(), std::move(filter));
    watcher->start();
    return watcher;
  }

  // root_ is built from scratch_ and must be declared after it. The extra "parent" level gives
  // tests an ancestor to work in without leaving the scratch directory.
  ScratchDirectory scratch_{"tw-fsevents"};
  const fs::path root_ = scratch_.path() / "parent" / "root";
  // Watchers made by one test share this dispatcher, and with it one inotify instance and one
  // delivery thread.
  const std::shared_ptr<InotifyDispatcher> dispatcher_ = std::make_shared<InotifyDispatcher>();
};

TEST_F(FSEventWatcherTest, StartAndStopAreIdempotent) {
  Batches batches;
  // With no paths there is nothing to watch, and start() leaves the watcher not running.
  FSEventWatcher empty(dispatcher_, SystemClock::shared(), {}, batches.handler());
  empty.start();
  EXPECT_FALSE(empty.isRunning());
  empty.stop();

  // The trailing slash must not leak into the reports: the wait below looks for root/a, and
  // root//a would not match.
  FSEventWatcher watcher(dispatcher_, SystemClock::shared(), {root_.string() + "/"},
                         batches.handler());
  watcher.stop();  // never started
  watcher.start();
  watcher.start();
  EXPECT_TRUE(watcher.isRunning());
  touch(root_ / "a");
  ASSERT_TRUE(batches.waitForPath(root_ / "a"));

  watcher.stop();
  watcher.stop();
  EXPECT_FALSE(watcher.isRunning());
  watcher.start();  // again after a stop
  touch(root_ / "b");
  ASSERT_TRUE(batches.waitForPath(root_ / "b"));
  for (const auto& batch : batches.all()) {
    // One watch per directory even after two starts: no path twice in a batch.
    EXPECT_EQ(std::set<std::string>(batch.paths.begin(), batch.paths.end()).size(),
              batch.paths.size());
    // A stop followed by a new start is not a loss of events, so no batch may ask for a rescan.
    EXPECT_FALSE(batch.rescan);
  }
}

TEST_F(FSEventWatcherTest, NoHandlerCallAfterStopReturnsWhileChangesPourIn) {
  // The flag and the counter are atomic because the handler uses them on the delivery thread while
  // the test thread sets and reads them.
  std::atomic<bool> stopped{false};
  std::atomic<int> late{0};
  EventCounter calls;
  FSEventWatcher watcher(dispatcher_, SystemClock::shared(), {root_.string()},
                         [&](std::vector<std::string>, bool) {
                           // The flag is set after stop() has returned, so a call that finds it
                           // true is one that stop() neither prevented nor waited for.
                           if (stopped) ++late;
                           calls.count();
                         });
  // A second watcher on the same tree shows that events went on after the first stopped.
  Batches witness;
  auto witnessWatcher = watch(witness);
  // Twenty names are reused, so the directory stays small however long the writer runs. Being the
  // last local declared, the thread is stopped and joined before the watchers and recorders go.
  std::jthread writer([&](std::stop_token stop) {
    for (int i = 0; !stop.stop_requested(); ++i) touch(root_ / ("f" + std::to_string(i % 20)));
  });
  for (int round = 0; round < 3; ++round) {
    stopped = false;
    watcher.start();
    // Two calls beyond the present count, so that each round stops a watcher which is in the
    // middle of delivering.
    ASSERT_TRUE(calls.waitFor(calls.value() + 2));
    watcher.stop();
    stopped = true;
    const auto seen = witness.all().size();
    // Two more witness batches give a late call time to show up, since they come over the same
    // delivery thread.
    ASSERT_TRUE(witness.waitUntil([&](const auto& b) { return b.size() >= seen + 2; }));
  }
  EXPECT_EQ(late, 0);
}

TEST_F(FSEventWatcherTest, StopAndDestructionFromInsideTheHandler) {
  EventCounter calls;
  std::unique_ptr<FSEventWatcher> watcher;
  // The variable is declared first and assigned here because the handler captures it by reference;
  // it is filled before start() can lead to a call.
  watcher = std::make_unique<FSEventWatcher>(dispatcher_, SystemClock::shared(),
                                             std::vector<std::string>{root_.string()},
                                             [&](std::vector<std::string>, bool) {
                                               watcher->stop();
                                               // Counted after stop() returns, so the wait below
                                               // also proves that stop() does not wait for the very
                                               // call it is made from.
                                               calls.count();
                                             });
  watcher->start();
  touch(root_ / "a");
  ASSERT_TRUE(calls.waitFor(1));
  EXPECT_FALSE(watcher->isRunning());

  EventCounter destroyed;
  std::unique_ptr<FSEventWatcher> doomed;
  doomed = std::make_unique<FSEventWatcher>(dispatcher_, SystemClock::shared(),
                                            std::vector<std::string>{root_.string()},
                                            [&](std::vector<std::string>, bool) {
                                              // This runs the destructor on the delivery thread,
                                              // where waiting for the current delivery to end
                                              // would never finish.
                                              doomed.reset();
                                              destroyed.count();
                                            });
  doomed->start();
  touch(root_ / "b");
  ASSERT_TRUE(destroyed.waitFor(1));
  // The shared delivery thread goes on serving others.
  Batches batches;
  auto other = watch(batches);
  touch(root_ / "c");
  EXPECT_TRUE(batches.waitForPath(root_ / "c"));
  // Files b and c were written after the first watcher had stopped, so its count must still be
  // one.
  EXPECT_EQ(calls.value(), 1);
}

// The coalescing window runs on the injected clock: after the first batch nothing goes out until
// the test moves the time on. A new directory is a single event, which makes the first batches
// exact.
TEST_F(FSEventWatcherTest, ATightLoopArrivesInFewBatchesAndTheFirstChangeAtOnce) {
  const auto clock = std::make_shared<ManualClock>();
  Batches batches;
  auto watcher = watch(batches, clock);
  fs::create_directory(root_ / "first");
  ASSERT_TRUE(batches.waitForPath(root_ / "first"));  // without moving the clock
  clock->advance(10);                                 // a quiet period
  fs::create_directory(root_ / "second");
  ASSERT_TRUE(batches.waitForPath(root_ / "second"));
  EXPECT_EQ(batches.all().size(), 2u);

  std::set<std::string> expected;
  for (int i = 0; i < 1000; ++i) {
    const auto path = root_ / ("file" + std::to_string(i));
    touch(path);
    expected.insert(path.string());
  }
  // The limit is taken from the real clock, as the injected one moves only when the loop below
  // advances it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // std::includes needs both ranges sorted, which std::set provides. Further paths, such as the
  // two directories, do no harm.
  const auto allSeen = [&] {
    std::set<std::string> seen;
    for (const auto& batch : batches.all()) seen.insert(batch.paths.begin(), batch.paths.end());
    return std::includes(seen.begin(), seen.end(), expected.begin(), expected.end());
  };
  while (!allSeen() && std::chrono::steady_clock::now() < deadline) {
    // Time moves one window at a time, and only once something sleeps on the clock. Without a
    // sleeper the loop just looks at the batches again.
    if (clock->waitForSleepers(1, 0.05)) clock->advance(FSEventWatcher::kLatency);
  }
  ASSERT_TRUE(allSeen());
  const auto all = batches.all();
  // Two batches belong to the directories, which leaves at most six for the 1000 files.
  EXPECT_LE(all.size(), 8u);
  for (const auto& batch : all) {
    EXPECT_EQ(std::set<std::string>(batch.paths.begin(), batch.paths.end()).size(),
              batch.paths.size());
    EXPECT_FALSE(batch.rescan);
  }
}

TEST_F(FSEventWatcherTest, NewDirectoriesAreWatchedWithTheirWholeSubtree) {
  Batches batches;
  auto watcher = watch(batches);
  fs::create_directories(root_ / "a" / "b" / "c");
  // This file can appear before a watch on c stands, so it must be found either way. The second
  // one is written after the first was reported and needs a standing watch.
  touch(root_ / "a" / "b" / "c" / "file");
  EXPECT_TRUE(batches.waitForPath(root_ / "a" / "b" / "c" / "file"));
  touch(root_ / "a" / "b" / "c" / "second");
  EXPECT_TRUE(batches.waitForPath(root_ / "a" / "b" / "c" / "second"));
  EXPECT_FALSE(batches.anyRescan());
}

TEST_F(FSEventWatcherTest, MovesCarryOrDropTheWatches) {
  // A sibling of "parent" inside the scratch directory: outside the watched tree, yet on the same
  // filesystem, which rename() requires.
  const auto outside = scratch_.path() / "outside";
  fs::create_directories(outside / "in" / "deep");
  fs::create_directories(root_ / "out");
  fs::create_directories(root_ / "old" / "sub");
  Batches batches;
  auto watcher = watch(batches);

  fs::rename(outside / "in", root_ / "in");  // moved in: watched, contents reported
  ASSERT_TRUE(batches.waitForPath(root_ / "in" / "deep"));
  touch(root_ / "in" / "deep" / "x");
  EXPECT_TRUE(batches.waitForPath(root_ / "in" / "deep" / "x"));

  fs::rename(root_ / "old", root_ / "new");  // renamed inside: new paths
  touch(root_ / "new" / "sub" / "y");
  EXPECT_TRUE(batches.waitForPath(root_ / "new" / "sub" / "y"));

  fs::rename(root_ / "out", outside / "out");  // moved out: no longer watched
  ASSERT_TRUE(batches.waitForPath(root_ / "out"));
  touch(outside / "out" / "z");
  touch(root_ / "marker");
  ASSERT_TRUE(batches.waitForPath(root_ / "marker"));
  for (const auto& batch : batches.all()) {
    for (const auto& path : batch.paths) {
      // The closing slash matters: root/out is a rightful report of the move itself and does not
      // contain "/out/", while a report of z below it would.
      EXPECT_EQ(path.find("/out/"), std::string::npos) << path;
      EXPECT_EQ(path.find("/old/"), std::string::npos) << path;
    }
  }
  EXPECT_FALSE(batches.anyRescan());
}

TEST_F(FSEventWatcherTest, IgnoredAndFilteredDirectoriesAreNotWatched) {
  fs::create_directories(root_ / ".Trash");
  fs::create_directories(root_ / "excluded");
  Batches batches;
  // The filter returns false for directories to leave out. One of them exists before the start and
  // one is made later, so both ways of finding a directory are covered.
  auto watcher = watch(batches, SystemClock::shared(), [&](const std::string& path) {
    return path != (root_ / "excluded").string() && path != (root_ / "later-excluded").string();
  });
  fs::create_directories(root_ / "cache.tmp");
  fs::create_directories(root_ / "later-excluded");
  // The excluded directory itself is still reported, as a change in its parent; what happens
  // inside it is not.
  ASSERT_TRUE(batches.waitForPath(root_ / "later-excluded"));
  for (const char* directory : {".Trash", "excluded", "cache.tmp", "later-excluded"}) {
    touch(root_ / directory / "file");
  }
  touch(root_ / "marker");
  ASSERT_TRUE(batches.waitForPath(root_ / "marker"));
  for (const char* directory : {".Trash", "excluded", "cache.tmp", "later-excluded"}) {
    EXPECT_FALSE(batches.seen(root_ / directory / "file")) << directory;
  }
}

TEST_F(FSEventWatcherTest, RescanFlagWhenEventsOrWatchesAreLost) {
  // If the file cannot be opened, the extraction leaves the value untouched and 16384 stands.
  const auto limit = [] {
    std::ifstream in("/proc/sys/fs/inotify/max_queued_events");
    int value = 16384;
    in >> value;
    return value;
  }();
  struct Case {
    const char* name;
    std::function<void(const fs::path& root, InotifyDispatcher& dispatcher)> fault;
  };
  const std::vector<Case> cases = {
      {"overflow",
       [&](const fs::path& root, InotifyDispatcher& dispatcher) {
         // While reading is paused the events pile up in the kernel queue. With a limit of 16384
         // the loop makes 8292 files, which queue at least 16584 events.
         dispatcher.pauseReading();
         // Each new file queues IN_CREATE and IN_CLOSE_WRITE.
         for (int i = 0; i < limit / 2 + 100; ++i) touch(root / ("f" + std::to_string(i)));
         dispatcher.resumeReading();
       }},
      {"root renamed", [](const fs::path& root,
                          InotifyDispatcher&) { fs::rename(root, root.string() + "-renamed"); }},
      {"root deleted", [](const fs::path& root, InotifyDispatcher&) { fs::remove_all(root); }},
      {"ancestor renamed",
       [](const fs::path& root, InotifyDispatcher&) {
         fs::rename(root.parent_path(), root.parent_path().string() + "-renamed");
       }},
      {"watch refused",
       [](const fs::path& root, InotifyDispatcher& dispatcher) {
         // ENOSPC is what the kernel answers when the user's limit on watches is reached. A result
         // of 0 lets the call go on to the kernel.
         dispatcher.setWatchFault(
             [](const std::string& path) { return path.ends_with("/refused") ? ENOSPC : 0; });
         fs::create_directories(root / "refused");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own parent directory and its own dispatcher, since the faults rename
    // ancestors and leave a watch fault set.
    const auto root = scratch_.path() / c.name / "root";
    fs::create_directories(root);
    const auto dispatcher = std::make_shared<InotifyDispatcher>();
    Batches batches;
    FSEventWatcher watcher(dispatcher, SystemClock::shared(), {root.string()}, batches.handler());
    watcher.start();
    touch(root / "ordinary");
    ASSERT_TRUE(batches.waitForPath(root / "ordinary"));
    // No rescan may have come yet, so that the one awaited below is due to the fault.
    EXPECT_FALSE(batches.anyRescan());
    c.fault(root, *dispatcher);
    EXPECT_TRUE(batches.waitForRescan());
  }
}

int maxQueuedEvents() {
  std::ifstream in("/proc/sys/fs/inotify/max_queued_events");
  int value = 16384;
  in >> value;
  return value;
}

// Events lost to an overflow cannot hide a directory: the trees are walked again before the
// rescan goes out, so a directory made while the queue was full is watched, and one moved out
// meanwhile is not.
TEST_F(FSEventWatcherTest, AnOverflowWatchesTheDirectoriesItsLostEventsMade) {
  const auto outside = scratch_.path() / "outside";
  fs::create_directories(outside);
  fs::create_directories(root_ / "leaving" / "below");
  fs::create_directories(root_ / "renamed");
  Batches batches;
  auto watcher = watch(batches);
  touch(root_ / "ordinary");
  ASSERT_TRUE(batches.waitForPath(root_ / "ordinary"));

  dispatcher_->pauseReading();
  // Each new file queues IN_CREATE and IN_CLOSE_WRITE: the queue is full after these.
  for (int i = 0; i < maxQueuedEvents() / 2 + 100; ++i) touch(root_ / ("f" + std::to_string(i)));
  // What happens now is lost.
  fs::create_directories(root_ / "made" / "deep" / "deeper");
  // An inotify watch follows the directory, not its name. Unless it is removed, changes under
  // outside/leaving would still be reported under the old path.
  fs::rename(root_ / "leaving", outside / "leaving");
  fs::rename(root_ / "renamed", root_ / "renamed again");
  dispatcher_->resumeReading();
  ASSERT_TRUE(batches.waitForRescan());

  touch(root_ / "made" / "deep" / "deeper" / "new.txt");
  EXPECT_TRUE(batches.waitForPath(root_ / "made" / "deep" / "deeper" / "new.txt"));
  touch(root_ / "renamed again" / "moved.txt");
  EXPECT_TRUE(batches.waitForPath(root_ / "renamed again" / "moved.txt"));
  touch(outside / "leaving" / "below" / "gone.txt");
  touch(root_ / "marker");
  ASSERT_TRUE(batches.waitForPath(root_ / "marker"));
  for (const auto& batch : batches.all()) {
    for (const auto& path : batch.paths) {
      EXPECT_EQ(path.find("gone.txt"), std::string::npos) << path;
      // With both slashes this matches the old name alone: "/renamed again/moved.txt" does not
      // contain "/renamed/".
      EXPECT_EQ(path.find("/renamed/"), std::string::npos) << path;
    }
  }
}

// A watched folder whose watch went away is watched again, with its tree, once a directory is
// there again and the receiver asks; a folder whose watch stands is left alone.
TEST_F(FSEventWatcherTest, AFolderRemovedAndMadeAgainIsWatchedAgainWhenAsked) {
  fs::create_directories(root_ / "sub");
  Batches batches;
  auto watcher = watch(batches);
  watcher->ensureWatching();  // nothing to mend
  touch(root_ / "sub" / "first");
  ASSERT_TRUE(batches.waitForPath(root_ / "sub" / "first"));
  EXPECT_FALSE(batches.anyRescan());

  fs::remove_all(root_);
  // The loss must have been noticed before the directory is made again; otherwise the next calls
  // would not test a missing watch.
  ASSERT_TRUE(batches.waitForRescan());
  watcher->ensureWatching();  // nothing there yet: nothing happens
  fs::create_directories(root_ / "sub");
  watcher->ensureWatching();
  EXPECT_TRUE(seenOnceWatched(batches, root_ / "sub" / "second"));
  // The file in sub shows that the subtree is watched again, this one that the root itself is.
  EXPECT_TRUE(seenOnceWatched(batches, root_ / "third"));

  // Moved away and replaced: the old tree's events no longer come under the path.
  const std::size_t before = batches.rescans();
  fs::rename(root_, scratch_.path() / "parent" / "old root");
  // Rescans from the removal above stay recorded, so the wait is for one more than were there
  // before the rename.
  ASSERT_TRUE(batches.waitForRescans(before + 1));
  fs::create_directories(root_);
  watcher->ensureWatching();
  EXPECT_TRUE(seenOnceWatched(batches, root_ / "fresh"));
  touch(scratch_.path() / "parent" / "old root" / "sub" / "stale");
  touch(root_ / "marker");
  ASSERT_TRUE(batches.waitForPath(root_ / "marker"));
  // A watch surviving on the moved tree would report the file under its former path, which is this
  // one.
  EXPECT_FALSE(batches.seen(root_ / "sub" / "stale"));
}

// A watched folder that is a mount point: unmounted and mounted again, or mounted over, it is
// watched again once asked. Needs a process that may mount (root with CAP_SYS_ADMIN).
TEST_F(FSEventWatcherTest, ARemountedFolderIsWatchedAgainWhenAsked) {
  if (::mount("tw-fsevents", root_.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "this process cannot mount a tmpfs (" << std::strerror(errno)
                 << "): the remount is not tried";
  }
  // Counts the mounts now stacked on root_, and is kept in step with each mount and unmount so
  // that the destructor below undoes exactly what is left.
  int mounts = 1;
  struct Unmount {
    const fs::path& root;
    int& mounts;
    ~Unmount() {
      // Runs on an early return from a failed assertion too. The watcher is declared later and so
      // is gone by then, and MNT_DETACH detaches a mount even if it is busy.
      for (; mounts > 0; --mounts) ::umount2(root.c_str(), MNT_DETACH);
    }
  } unmount{root_, mounts};
  Batches batches;
  auto watcher = watch(batches);
  touch(root_ / "before");
  ASSERT_TRUE(batches.waitForPath(root_ / "before"));

  // A plain unmount works with the watcher running, because inotify watches do not keep a
  // filesystem busy. The kernel reports the unmount and drops the watches.
  ASSERT_EQ(::umount2(root_.c_str(), 0), 0) << std::strerror(errno);
  --mounts;
  ASSERT_TRUE(batches.waitForRescan());
  ASSERT_EQ(::mount("tw-fsevents", root_.c_str(), "tmpfs", 0, "size=1m"), 0)
      << std::strerror(errno);
  ++mounts;
  watcher->ensureWatching();
  EXPECT_TRUE(seenOnceWatched(batches, root_ / "after remount"));

  // Another volume mounted over the watched one: its watch stays on the hidden directory.
  ASSERT_EQ(::mount("tw-fsevents", root_.c_str(), "tmpfs", 0, "size=1m"), 0)
      << std::strerror(errno);
  ++mounts;
  // No inotify event announces a mount on top, so there is no rescan to wait for. The check itself
  // has to find that the path now leads to another directory.
  watcher->ensureWatching();
  EXPECT_TRUE(seenOnceWatched(batches, root_ / "on top"));
}

}  // namespace
}  // namespace tw
