#include "platform/notify/DistributedNotificationCenter.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "core/foundation/FileSystem.h"
#include "core/foundation/Log.h"
#include "core/foundation/concurrency/WorkScope.h"

namespace tw {
namespace {

const Logger kLog("Notifications");

void checkName(std::string_view name) {
  const bool ok = !name.empty() && name.front() != '.' && name.size() <= 200 &&
                  std::all_of(name.begin(), name.end(), [](char c) {
                    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
                  });
  if (!ok) throw std::invalid_argument("invalid notification name");
}

}  // namespace

class ObservationHandle final : public DistributedNotificationCenter::Observation {
 public:
  explicit ObservationHandle(std::function<void()> release) : release_(std::move(release)) {}
  ~ObservationHandle() override { release_(); }

 private:
  std::function<void()> release_;
};

DistributedNotificationCenter::DistributedNotificationCenter(std::filesystem::path directory)
    : directory_(std::move(directory)) {
  if (auto error = createDirectories(directory_)) {
    throw std::system_error(error, "cannot create the notification directory");
  }
  inotifyFd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotifyFd_ < 0) throw std::system_error(errno, std::generic_category(), "inotify_init1");
  // Renames land as IN_MOVED_TO; IN_CLOSE_WRITE covers a poster without rename support.
  if (::inotify_add_watch(inotifyFd_, directory_.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
    const int error = errno;
    ::close(inotifyFd_);
    throw std::system_error(error, std::generic_category(), "inotify_add_watch");
  }
  wakeFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd_ < 0) {
    const int error = errno;
    ::close(inotifyFd_);
    throw std::system_error(error, std::generic_category(), "eventfd");
  }
  watcher_ = std::jthread([this](std::stop_token stop) { watch(stop); });
}

DistributedNotificationCenter::~DistributedNotificationCenter() {
  watcher_.request_stop();
  const std::uint64_t one = 1;
  (void)::write(wakeFd_, &one, sizeof one);
  watcher_.join();
  ::close(wakeFd_);
  ::close(inotifyFd_);
}

void DistributedNotificationCenter::post(std::string_view name) {
  checkName(name);
  const auto target = directory_ / std::string(name);
  // A hidden temporary name, unique per process and thread, renamed over the target.
  const auto temporary =
      directory_ / ("." + std::string(name) + "." + std::to_string(::getpid()) + "." +
                    std::to_string(std::hash<std::thread::id>()(std::this_thread::get_id())));
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    kLog.error("cannot post " + std::string(name) + ": " + std::strerror(errno));
    return;
  }
  ::close(fd);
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
    id = nextId_++;
    observers_.emplace(std::move(name), std::make_pair(id, std::move(callback)));
  }
  return std::make_unique<ObservationHandle>([this, id] { removeObserver(id); });
}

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

void DistributedNotificationCenter::watch(std::stop_token stop) {
  std::vector<char> buffer(64 * 1024);
  while (!stop.stop_requested()) {
    pollfd fds[2] = {{inotifyFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      kLog.fault(std::string("notification watcher stopped: ") + std::strerror(errno));
      return;
    }
    if (stop.stop_requested()) return;
    // Gather the names of one batch first, so a burst of posts becomes one delivery per name.
    std::vector<std::string> names;
    for (;;) {
      const ssize_t n = ::read(inotifyFd_, buffer.data(), buffer.size());
      if (n <= 0) break;
      for (ssize_t offset = 0; offset < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + offset);
        if (event->len > 0 && event->name[0] != '.') {
          std::string name(event->name);
          if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
        }
        offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    const WorkScope scope(this);
    for (const auto& name : names) {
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
          delivering_ = id;
        }
        callback();
        MutexLock lock(mutex_);
        delivering_ = 0;
        delivered_.notifyAll();
      }
    }
  }
}

}  // namespace tw
