/*
 * Shares one inotify instance and one delivery thread among several clients. The first addClient
 * opens the descriptors and starts the thread; loop() then runs posted tasks, reads events in
 * rounds, sorts them by client and calls each receiver. Tasks and receivers run on that one thread
 * and without the mutex, so they do not overlap and may call back into the dispatcher. The state
 * lives in a Core owned jointly by the dispatcher and the thread, guarded by a single mutex, and
 * an eventfd interrupts the poll when tasks, a resume or the shutdown need attention.
 */
#include "platform/fsevents/InotifyDispatcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <limits>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/foundation/Log.h"
#include "core/foundation/concurrency/Mutex.h"

namespace tw {
namespace {

const Logger kLog{std::string(InotifyDispatcher::kLabel)};

// One read round gathers at most this much before the events are handed out, so that a storm
// is delivered in steps instead of growing without bound.
constexpr std::size_t kRoundBytes = 256 * 1024;
// Room for the header and the longest file name with its terminator: 16 + 255 + 1 = 272 bytes. A
// read() into a buffer too small for the next event fails.
constexpr std::size_t kLargestEvent = sizeof(inotify_event) + NAME_MAX + 1;

// Events every client of a watch receives, whatever its mask.
constexpr std::uint32_t kAlwaysDelivered = IN_IGNORED | IN_UNMOUNT | IN_Q_OVERFLOW;

std::system_error instanceError(int error) {
  if (error == EMFILE) {
    return std::system_error(error, std::generic_category(),
                             "no inotify instance: the per-user limit "
                             "fs.inotify.max_user_instances is reached");
  }
  return std::system_error(error, std::generic_category(), "no inotify instance");
}

// Adds one to the eventfd counter. Several wakes before the thread reads it merge into one, so the
// loop must empty the task queue each time it wakes.
void wake(int fd) {
  const std::uint64_t one = 1;
  (void)::write(fd, &one, sizeof one);
}

// Signals the waiter of `run` when the last copy of its task goes, run or dropped.
struct RunSignal {
  Mutex mutex;
  CondVar changed;
  bool done GUARDED_BY(mutex) = false;
};

// The task closure holds this through a shared_ptr, because std::function copies its target; the
// destructor, and so the signal, then happens once.
struct RunFinisher {
  explicit RunFinisher(std::shared_ptr<RunSignal> s) : signal(std::move(s)) {}
  ~RunFinisher() {
    {
      MutexLock lock(signal->mutex);
      signal->done = true;
    }
    signal->changed.notifyAll();
  }
  RunFinisher(const RunFinisher&) = delete;
  RunFinisher& operator=(const RunFinisher&) = delete;

  const std::shared_ptr<RunSignal> signal;
};

}  // namespace

// The thread keeps its own reference, so the descriptors and the mutex last until it has left
// loop(), even if the dispatcher is destroyed from one of its callbacks.
struct InotifyDispatcher::Core {
  struct Client {
    std::shared_ptr<const Receiver> receiver;
    // The reverse of Core::watches: a descriptor listed here has a subscription of this client
    // there, and both must change under the same lock.
    std::set<int> watches;
  };
  struct Subscription {
    ClientId client;
    std::uint32_t mask;  // event bits only
  };
  using Task = std::pair<ClientId, std::function<void()>>;

  ~Core() {
    if (inotifyFd >= 0) ::close(inotifyFd);
    if (wakeFd >= 0) ::close(wakeFd);
  }

  // Leaves Client::watches to the caller. removeClient() calls this while iterating over that set,
  // so erasing from it here would break the loop.
  void unsubscribeLocked(ClientId client, int watch) REQUIRES(mutex) {
    const auto it = watches.find(watch);
    if (it == watches.end()) return;
    std::erase_if(it->second, [&](const Subscription& s) { return s.client == client; });
    if (it->second.empty()) {
      // The kernel answers with IN_IGNORED, which finds no subscriber any more.
      ::inotify_rm_watch(inotifyFd, watch);
      watches.erase(it);
    }
  }

  bool onDeliveryThreadLocked() const REQUIRES(mutex) {
    return thread.joinable() && thread.get_id() == std::this_thread::get_id();
  }

  Mutex mutex;  // guards everything below
  // Serves two waits, for the end of a delivery in removeClient() and for the end of a read in
  // pauseReading(), hence notifyAll().
  CondVar changed;
  // Set once, before the thread starts; the thread reads them without the mutex.
  int inotifyFd = -1;
  int wakeFd = -1;
  std::thread thread GUARDED_BY(mutex);
  bool closed GUARDED_BY(mutex) = false;
  bool paused GUARDED_BY(mutex) = false;
  // True from the decision to read until the events are sorted into groups.
  bool reading GUARDED_BY(mutex) = false;
  ClientId nextClient GUARDED_BY(mutex) = 1;
  ClientId delivering GUARDED_BY(mutex) = 0;  // the client being called, 0 for none
  std::unordered_map<ClientId, Client> clients GUARDED_BY(mutex);
  std::unordered_map<int, std::vector<Subscription>> watches GUARDED_BY(mutex);
  std::deque<Task> tasks GUARDED_BY(mutex);
  std::function<int(const std::string&)> watchFault GUARDED_BY(mutex);
};

InotifyDispatcher::InotifyDispatcher() : core_(std::make_shared<Core>()) {}

InotifyDispatcher::~InotifyDispatcher() {
  std::deque<Core::Task> dropped;  // destroyed after the lock is released
  std::thread thread;
  {
    MutexLock lock(core_->mutex);
    core_->closed = true;
    dropped.swap(core_->tasks);
    thread = std::move(core_->thread);
  }
  core_->changed.notifyAll();
  // No thread means that no client was ever added.
  if (!thread.joinable()) return;
  wake(core_->wakeFd);
  if (thread.get_id() == std::this_thread::get_id()) {
    // Released from its own delivery: the thread holds the core and ends after the call.
    thread.detach();
  } else {
    thread.join();
  }
}

// If a descriptor cannot be opened, the core stays as it was and a later call can try again.
InotifyDispatcher::ClientId InotifyDispatcher::addClient(Receiver receiver) {
  auto shared = std::make_shared<const Receiver>(std::move(receiver));
  MutexLock lock(core_->mutex);
  if (core_->inotifyFd < 0) {
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) throw instanceError(errno);
    const int wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd < 0) {
      // Saved first, as close() may overwrite errno.
      const int error = errno;
      ::close(fd);
      throw std::system_error(error, std::generic_category(), "eventfd");
    }
    core_->inotifyFd = fd;
    core_->wakeFd = wakeFd;
    core_->thread = std::thread([core = core_] { loop(core); });
  }
  const ClientId id = core_->nextClient++;
  core_->clients.emplace(id, Core::Client{std::move(shared), {}});
  return id;
}

// Erasing the client makes deliver() refuse any further call for it; waiting for `delivering` then
// covers a call already under way. After that neither its receiver nor its tasks run.
void InotifyDispatcher::removeClient(ClientId client) {
  std::shared_ptr<const Receiver> receiver;  // both destroyed after the lock is released
  std::vector<std::function<void()>> dropped;
  MutexLock lock(core_->mutex);
  const auto it = core_->clients.find(client);
  if (it == core_->clients.end()) return;
  for (const int watch : it->second.watches) core_->unsubscribeLocked(client, watch);
  receiver = std::move(it->second.receiver);
  core_->clients.erase(it);
  for (auto task = core_->tasks.begin(); task != core_->tasks.end();) {
    if (task->first == client) {
      dropped.push_back(std::move(task->second));
      task = core_->tasks.erase(task);
    } else {
      ++task;
    }
  }
  // Called from a callback, the wait below would be for the calling thread itself. The current
  // callback then simply runs to its end.
  if (core_->onDeliveryThreadLocked()) return;
  while (core_->delivering == client) core_->changed.wait(core_->mutex);
}

InotifyDispatcher::WatchResult InotifyDispatcher::addWatch(ClientId client, const std::string& path,
                                                           std::uint32_t mask) {
  std::function<int(const std::string&)> fault;
  {
    MutexLock lock(core_->mutex);
    // Copied out so that the fault function runs without the mutex.
    fault = core_->watchFault;
  }
  if (fault) {
    if (const int error = fault(path)) return {-1, error};
  }
  // Held from the kernel call until the subscription is recorded, so the loop cannot look up an
  // early event of the new watch before its entry exists.
  MutexLock lock(core_->mutex);
  const auto owner = core_->clients.find(client);
  if (owner == core_->clients.end()) return {-1, ESRCH};
  // IN_MASK_ADD: the watch may be shared with other clients, whose events must stay.
  const int watch = ::inotify_add_watch(core_->inotifyFd, path.c_str(), mask | IN_MASK_ADD);
  if (watch < 0) return {-1, errno};
  // Within one instance the kernel returns the same descriptor for the same inode, so several
  // clients, or several paths, can meet in this entry.
  auto& subscriptions = core_->watches[watch];
  const auto mine = std::find_if(subscriptions.begin(), subscriptions.end(),
                                 [&](const Core::Subscription& s) { return s.client == client; });
  if (mine == subscriptions.end()) {
    // Strips flags that are not events: IN_CREATE | IN_ONLYDIR is stored as IN_CREATE.
    subscriptions.push_back({client, mask & IN_ALL_EVENTS});
  } else {
    mine->mask |= mask & IN_ALL_EVENTS;
  }
  owner->second.watches.insert(watch);
  return {watch, 0};
}

void InotifyDispatcher::removeWatch(ClientId client, int watch) {
  MutexLock lock(core_->mutex);
  const auto owner = core_->clients.find(client);
  // Also ends here when the loop has already dropped the watch after IN_IGNORED, so removing it
  // late or twice does nothing.
  if (owner == core_->clients.end() || owner->second.watches.erase(watch) == 0) return;
  core_->unsubscribeLocked(client, watch);
}

void InotifyDispatcher::post(ClientId client, std::function<void()> task) {
  MutexLock lock(core_->mutex);
  if (core_->closed || core_->clients.count(client) == 0) {
    lock.unlock();  // the task is destroyed without the lock
    return;
  }
  core_->tasks.emplace_back(client, std::move(task));
  wake(core_->wakeFd);
}

// Blocks until the task has run or been dropped; false means it did not run. The caller must not
// hold a lock that the task, or a callback ahead of it, needs.
bool InotifyDispatcher::run(ClientId client, const std::function<void()>& task) {
  {
    MutexLock lock(core_->mutex);
    if (core_->clients.count(client) == 0) return false;
    if (core_->onDeliveryThreadLocked()) {
      lock.unlock();
      task();
      return true;
    }
  }
  const auto signal = std::make_shared<RunSignal>();
  auto ran = std::make_shared<bool>(false);  // written on the delivery thread before the signal
  // Capturing `task` by reference works because run() does not return before the closure is gone.
  post(client, [&task, ran, finisher = std::make_shared<RunFinisher>(signal)] {
    task();
    *ran = true;
  });
  MutexLock lock(signal->mutex);
  while (!signal->done) signal->changed.wait(signal->mutex);
  return *ran;
}

// On return no read is in progress and new events stay in the kernel queue. Events already read
// may still be delivered.
void InotifyDispatcher::pauseReading() {
  MutexLock lock(core_->mutex);
  core_->paused = true;
  while (core_->reading) core_->changed.wait(core_->mutex);
}

void InotifyDispatcher::resumeReading() {
  MutexLock lock(core_->mutex);
  core_->paused = false;
  // While paused the loop does not poll the inotify descriptor, so it has to be woken to look
  // again.
  if (core_->wakeFd >= 0) wake(core_->wakeFd);
}

void InotifyDispatcher::setWatchFault(std::function<int(const std::string& path)> fault) {
  MutexLock lock(core_->mutex);
  core_->watchFault = std::move(fault);
}

void InotifyDispatcher::loop(const std::shared_ptr<Core>& core) {
  const int inotifyFd = core->inotifyFd;
  const int wakeFd = core->wakeFd;
  // The extra space means that a round with 262143 bytes used still has room for one event of the
  // largest size.
  std::vector<char> buffer(kRoundBytes + kLargestEvent);
  // The events of one round per client, in the order the clients first appear in it.
  std::vector<std::pair<ClientId, std::vector<Event>>> groups;

  const auto deliver = [&](ClientId client, const std::function<void()>& call) {
    {
      MutexLock lock(core->mutex);
      // The check and the mark happen under one lock, so removeClient() either stops this call or
      // sees it and waits.
      if (core->closed || core->clients.count(client) == 0) return;
      core->delivering = client;
    }
    call();
    {
      MutexLock lock(core->mutex);
      core->delivering = 0;
    }
    core->changed.notifyAll();
  };

  for (;;) {
    bool readable = false;
    {
      MutexLock lock(core->mutex);
      if (core->closed) return;
      readable = !core->paused;
    }
    // poll() ignores a negative descriptor, which is how a pause shuts out inotify while tasks
    // still get through.
    pollfd fds[2] = {{wakeFd, POLLIN, 0}, {readable ? inotifyFd : -1, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      kLog.fault(std::string("event delivery stopped: ") + std::strerror(errno));
      return;
    }
    // The counter is reset before the queue is emptied, so a task posted in between leaves a new
    // wake-up rather than being missed.
    if (fds[0].revents & POLLIN) {
      std::uint64_t count;
      (void)::read(wakeFd, &count, sizeof count);
    }

    for (;;) {
      // Declared inside the loop so that the closure is destroyed after each task, which is what
      // releases a waiting run().
      Core::Task task;
      {
        MutexLock lock(core->mutex);
        if (core->closed) return;
        if (core->tasks.empty()) break;
        task = std::move(core->tasks.front());
        core->tasks.pop_front();
      }
      deliver(task.first, task.second);
    }

    if (!(fds[1].revents & POLLIN)) continue;
    {
      MutexLock lock(core->mutex);
      // Checked again, since a pause may have come during the poll or from one of the tasks.
      if (core->paused || core->closed) continue;
      core->reading = true;
    }
    std::size_t used = 0;
    while (buffer.size() - used >= kLargestEvent && used < kRoundBytes) {
      const ssize_t n = ::read(inotifyFd, buffer.data() + used, buffer.size() - used);
      // The descriptor does not block, so an empty queue ends the round here. Events beyond the
      // round's limit keep it readable for the next poll.
      if (n <= 0) break;
      used += static_cast<std::size_t>(n);
    }
    for (auto& group : groups) group.second.clear();
    {
      MutexLock lock(core->mutex);
      core->reading = false;
      const auto groupOf = [&](ClientId client) -> std::vector<Event>& {
        for (auto& group : groups) {
          if (group.first == client) return group.second;
        }
        return groups.emplace_back(client, std::vector<Event>()).second;
      };
      for (std::size_t offset = 0; offset < used;) {
        inotify_event raw;
        std::memcpy(&raw, buffer.data() + offset, sizeof raw);
        const char* name = buffer.data() + offset + sizeof raw;
        offset += sizeof raw + raw.len;
        // The name is a view into the buffer, which the next round overwrites, so a receiver must
        // copy what it keeps. strnlen() cuts off the padding: "a" in a 16-byte field gives length
        // 1.
        const Event event{raw.wd, raw.mask, raw.cookie,
                          std::string_view(name, ::strnlen(name, raw.len))};
        // An overflow belongs to no single watch, so every client is told.
        if (raw.mask & IN_Q_OVERFLOW) {
          for (const auto& [client, state] : core->clients) groupOf(client).push_back(event);
          continue;
        }
        const auto it = core->watches.find(raw.wd);
        if (it == core->watches.end()) continue;
        for (const auto& subscription : it->second) {
          // The kernel's mask is the union of what all clients asked for, so each subscription is
          // filtered by its own.
          if (raw.mask & (subscription.mask | kAlwaysDelivered)) {
            groupOf(subscription.client).push_back(event);
          }
        }
        // The kernel has already dropped this watch, so both tables forget it, after the event was
        // queued for its subscribers.
        if (raw.mask & IN_IGNORED) {
          for (const auto& subscription : it->second) {
            const auto owner = core->clients.find(subscription.client);
            if (owner != core->clients.end()) owner->second.watches.erase(raw.wd);
          }
          core->watches.erase(it);
        }
      }
    }
    core->changed.notifyAll();
    for (const auto& group : groups) {
      if (group.second.empty()) continue;
      // This copy keeps the receiver alive even if its own call removes the client.
      std::shared_ptr<const Receiver> receiver;
      {
        MutexLock lock(core->mutex);
        const auto it = core->clients.find(group.first);
        if (it != core->clients.end()) receiver = it->second.receiver;
      }
      if (receiver) deliver(group.first, [&] { (*receiver)(group.second); });
    }
    // Clients come and go; keep the table of this round's groups from growing with them.
    std::erase_if(groups, [&](const auto& group) { return group.second.empty(); });
  }
}

}  // namespace tw
