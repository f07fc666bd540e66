/*
 * Carries named notifications between processes through a shared directory: posting renames an
 * empty file to the notification's name, and inotify reports the rename to the processes watching.
 * Only the name travels, with no data. Incoming events are reduced to distinct names, and the
 * matching observers are called one after another without the lock. The id of the observer being
 * called is kept under the mutex, so that ending an observation can wait for its running callback.
 */
#include "platform/notify/DistributedNotificationCenter.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "core/foundation/FileSystem.h"
#include "core/foundation/Log.h"
#include "core/foundation/concurrency/WorkScope.h"

namespace tw {
namespace {

const Logger kLog("Notifications");

// The name becomes a file name, so a slash is refused, and a leading dot is kept for temporary
// files. The limit of 200 leaves room for the temporary's dots, process id and thread hash within
// the usual 255 bytes.
void checkName(std::string_view name) {
  const bool ok = !name.empty() && name.front() != '.' && name.size() <= 200 &&
                  std::all_of(name.begin(), name.end(), [](char c) {
                    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
                  });
  if (!ok) throw std::invalid_argument("invalid notification name");
}

}  // namespace

// Ends the observation when destroyed, by running the release function it was given.
class ObservationHandle final : public DistributedNotificationCenter::Observation {
 public:
  explicit ObservationHandle(std::function<void()> release) : release_(std::move(release)) {}
  ~ObservationHandle() override { release_(); }

 private:
  std::function<void()> release_;
};

DistributedNotificationCenter::DistributedNotificationCenter(
    std::shared_ptr<InotifyDispatcher> dispatcher, std::filesystem::path directory)
    : dispatcher_(std::move(dispatcher)), directory_(std::move(directory)) {
  // The directory must exist before a watch can be put on it.
  if (auto error = createDirectories(directory_)) {
    throw std::system_error(error, "cannot create the notification directory");
  }
  client_ = dispatcher_->addClient(
      [this](std::span<const InotifyDispatcher::Event> events) { receive(events); });
  // Renames land as IN_MOVED_TO; IN_CLOSE_WRITE covers a poster without rename support.
  const auto watch =
      dispatcher_->addWatch(client_, directory_, IN_MOVED_TO | IN_CLOSE_WRITE | IN_ONLYDIR);
  if (watch.error) {
    // The destructor does not run when a constructor throws, so the client, whose callback points
    // to this object, is removed here.
    dispatcher_->removeClient(client_);
    throw std::system_error(watch.error, std::generic_category(), "inotify_add_watch");
  }
}

DistributedNotificationCenter::~DistributedNotificationCenter() {
  dispatcher_->removeClient(client_);
}

void DistributedNotificationCenter::post(std::string_view name) {
  checkName(name);
  const auto target = directory_ / std::string(name);
  // A hidden temporary name, unique per process and thread, renamed over the target.
  const auto temporary =
      directory_ / ("." + std::string(name) + "." + std::to_string(::getpid()) + "." +
                    std::to_string(std::hash<std::thread::id>()(std::this_thread::get_id())));
  // Closing this file raises an event too, but under a dotted name, which receivers ignore.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    // A failed post is logged and dropped; only an invalid name throws.
    kLog.error("cannot post " + std::string(name) + ": " + std::strerror(errno));
    return;
  }
  ::close(fd);
  // Replaces an existing file in one step and still raises a move event, so the same name can be
  // posted again without cleaning up first.
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    kLog.error("cannot post " + std::string(name) + ": " + std::strerror(errno));
    ::unlink(temporary.c_str());
  }
}

std::unique_ptr<DistributedNotificationCenter::Observation> DistributedNotificationCenter::observe(
    std::string name, std::function<void()> callback) {
  checkName(name);
  std::uint64_t id;
  {
    MutexLock lock(mutex_);
    // Several observers may share a name, so the id is what tells them apart.
    id = nextId_++;
    observers_.emplace(std::move(name), std::make_pair(id, std::move(callback)));
  }
  // The handle refers to this center by plain pointer and must be destroyed before it.
  return std::make_unique<ObservationHandle>([this, id] { removeObserver(id); });
}

// Erases first and waits second: delivery looks the id up under the same mutex, so after the erase
// no new call can begin, and the wait concerns only one already running.
void DistributedNotificationCenter::removeObserver(std::uint64_t id) {
  MutexLock lock(mutex_);
  for (auto it = observers_.begin(); it != observers_.end(); ++it) {
    if (it->second.first == id) {
      observers_.erase(it);
      break;
    }
  }
  // A delivery to it that is under way ends first, unless this is that delivery.
  if (WorkScope::isInside(this)) return;
  while (delivering_ == id) delivered_.wait(mutex_);
}

void DistributedNotificationCenter::receive(std::span<const InotifyDispatcher::Event> events) {
  // The names of one read, each once, so a burst of posts becomes one delivery per name.
  std::vector<std::string> names;
  // Keeps the order of first arrival: events for a, b, a give a, b.
  const auto add = [&](std::string_view name) {
    if (std::find(names.begin(), names.end(), name) == names.end()) names.emplace_back(name);
  };
  for (const auto& event : events) {
    if (event.mask & IN_Q_OVERFLOW) {
      // Posts may be lost: every observer hears of one.
      MutexLock lock(mutex_);
      for (const auto& observer : observers_) add(observer.first);
    } else if (!event.name.empty() && event.name.front() != '.') {
      add(event.name);
    }
  }
  // Marks this thread as delivering, so that a callback may end its own observation without
  // waiting for itself.
  const WorkScope scope(this);
  for (const auto& name : names) {
    // Only ids are collected, because callbacks may add or remove observers, which could
    // invalidate an iterator kept across the calls. One added meanwhile is not called for this
    // name.
    std::vector<std::uint64_t> ids;
    {
      MutexLock lock(mutex_);
      const auto [first, last] = observers_.equal_range(name);
      for (auto it = first; it != last; ++it) ids.push_back(it->second.first);
    }
    for (const std::uint64_t id : ids) {
      std::function<void()> callback;
      {
        // Looked up again: an observation ended by an earlier callback is not called.
        MutexLock lock(mutex_);
        for (const auto& [observed, observer] : observers_) {
          if (observer.first == id) callback = observer.second;
        }
        if (!callback) continue;
        // Set under the same lock as the lookup, so a removal either erases the entry before it is
        // found or sees this id and waits.
        delivering_ = id;
      }
      // Runs without the lock, so the callback may post, observe or end observations.
      callback();
      MutexLock lock(mutex_);
      // Zero means that no delivery is under way; the notification then wakes removals waiting for
      // this one.
      delivering_ = 0;
      delivered_.notifyAll();
    }
  }
}

}  // namespace tw
