/*
 * Drives a dispatcher against real directories and its real delivery thread. Events reach the
 * assertions through counters that the receivers bump on that thread, so the first test waits on a
 * counter before it reads one. The second test uses latches to hold a posted task in mid-run while
 * another thread removes its client, then repeats the removal from inside a task.
 */
#include "platform/fsevents/InotifyDispatcher.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <latch>
#include <thread>

#include "core/foundation/concurrency/Mutex.h"
#include "core/foundation/testing/EventCounter.h"
#include "core/foundation/testing/ScratchDirectory.h"

namespace tw {
namespace {

namespace fs = std::filesystem;

// Counts a client's events by kind.
struct Received {
  // Counted on the delivery thread and awaited on the test thread.
  EventCounter creates, writes, other;
  // The returned function captures `this`, so the object must stay in place until the dispatcher
  // has stopped calling it.
  InotifyDispatcher::Receiver receiver() {
    return [this](std::span<const InotifyDispatcher::Event> events) {
      for (const auto& event : events) {
        if (event.mask & IN_CREATE) {
          creates.count();
        } else if (event.mask & IN_CLOSE_WRITE) {
          writes.count();
        } else {
          other.count();
        }
      }
    };
  }
};

TEST(InotifyDispatcherTest, ClientsSharingADirectoryGetWhatTheirOwnMasksAsk) {
  testing_support::ScratchDirectory scratch("tw-inotify");
  Received created, written;  // outlive the dispatcher, whose thread calls them
  InotifyDispatcher dispatcher;
  const auto a = dispatcher.addClient(created.receiver());
  const auto b = dispatcher.addClient(written.receiver());
  const auto watchA = dispatcher.addWatch(a, scratch.path(), IN_CREATE | IN_ONLYDIR);
  const auto watchB = dispatcher.addWatch(b, scratch.path(), IN_CLOSE_WRITE | IN_ONLYDIR);
  ASSERT_EQ(watchA.error, 0);
  ASSERT_EQ(watchA.watch, watchB.watch);  // one kernel watch for both

  // The temporary stream closes at the end of the statement, so this one line causes both
  // IN_CREATE and IN_CLOSE_WRITE.
  std::ofstream(scratch.path() / "one") << "x";
  ASSERT_TRUE(created.creates.waitFor(1));
  ASSERT_TRUE(written.writes.waitFor(1));

  dispatcher.removeWatch(a, watchA.watch);  // b keeps the watch
  std::ofstream(scratch.path() / "two") << "x";
  ASSERT_TRUE(written.writes.waitFor(2));
  EXPECT_EQ(created.creates.value(), 1);
  // The shared kernel watch reports both kinds by now, so a zero here shows that each client's own
  // mask filtered them.
  EXPECT_EQ(created.writes.value() + written.creates.value(), 0);

  EXPECT_EQ(dispatcher.addWatch(a, (scratch.path() / "missing").string(), IN_CREATE).error, ENOENT);
  dispatcher.removeClient(a);
  EXPECT_EQ(dispatcher.addWatch(a, scratch.path(), IN_CREATE).error, ESRCH);
}

// Removing a client while it is being called waits for the call: afterwards nothing of it runs.
// From the delivery thread itself nothing waits, and `run` calls at once.
TEST(InotifyDispatcherTest, RemovingAClientWaitsForItsCallUnderWay) {
  InotifyDispatcher dispatcher;
  std::latch entered(1), release(1);
  std::atomic<bool> finished{false};
  const auto client = dispatcher.addClient([](auto) {});
  dispatcher.post(client, [&] {
    entered.count_down();
    release.wait();
    finished = true;
  });
  // Without this wait the removal could drop the task before it starts, and `finished` would stay
  // false.
  entered.wait();
  std::jthread remover([&] { dispatcher.removeClient(client); });
  release.count_down();
  remover.join();
  EXPECT_TRUE(finished);
  EXPECT_FALSE(dispatcher.run(client, [] {}));

  EventCounter inner;
  const auto self = dispatcher.addClient([](auto) {});
  std::thread::id outerThread, innerThread;
  // True although the client is gone by the end: the result says that the task ran.
  EXPECT_TRUE(dispatcher.run(self, [&] {
    outerThread = std::this_thread::get_id();
    dispatcher.run(self, [&] { innerThread = std::this_thread::get_id(); });
    dispatcher.removeClient(self);
    inner.count();
  }));
  EXPECT_EQ(inner.value(), 1);
  EXPECT_EQ(outerThread, innerThread);
  EXPECT_NE(outerThread, std::this_thread::get_id());
}

}  // namespace
}  // namespace tw
