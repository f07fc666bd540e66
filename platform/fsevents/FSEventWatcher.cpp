#include "platform/fsevents/FSEventWatcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/foundation/Log.h"
#include "core/foundation/Naming.h"
#include "core/foundation/concurrency/Mutex.h"
#include "core/foundation/concurrency/Timer.h"
#include "core/foundation/concurrency/WorkScope.h"

namespace tw {
namespace {

const Logger kLog{std::string(InotifyDispatcher::kLabel)};

constexpr std::uint32_t kTreeEvents = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE |
                                      IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                      IN_MOVE_SELF;
// The watched path itself may pass through symbolic links (the user chose it); below it none
// is followed.
constexpr std::uint32_t kRootMask = kTreeEvents | IN_ONLYDIR | IN_EXCL_UNLINK;
constexpr std::uint32_t kDirectoryMask = kRootMask | IN_DONT_FOLLOW;
constexpr std::uint32_t kAncestorMask = IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

std::vector<std::string> withoutTrailingSlashes(std::vector<std::string> paths) {
  for (auto& path : paths) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
  }
  return paths;
}

std::string_view lastComponent(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool isInside(std::string_view path, std::string_view directory) {
  return path.size() > directory.size() && path.starts_with(directory) &&
         path[directory.size()] == '/';
}

}  // namespace

struct FSEventWatcher::State : std::enable_shared_from_this<State> {
  enum class Kind { ancestor, root, directory };
  struct Watch {
    std::string path;
    Kind kind;
  };
  struct MovedFrom {
    std::uint32_t cookie;
    std::string path;
    bool isDirectory;
  };

  // What one run (start to stop) knows; touched only on the dispatcher's delivery thread, where
  // the run's setup, its events and its flushes are serialised.
  struct Run {
    std::uint64_t generation = 0;
    InotifyDispatcher::ClientId client = 0;
    std::unordered_map<int, Watch> byWatch;
    std::map<std::string, int> byPath;   // the tree directories, ordered so a subtree is a range
    std::optional<MovedFrom> movedFrom;  // waiting for its IN_MOVED_TO
    // The batch being gathered: a deque keeps the strings in place for the views of the set.
    std::deque<std::string> paths;
    std::unordered_set<std::string_view> seen;
    bool rescan = false;
    bool rewalk = false;  // the kernel's queue overflowed: watches may be missing
    std::optional<Date> lastDelivery;
    bool flushScheduled = false;
    std::set<int> loggedErrors;  // watch errors already in the log
  };

  State(std::shared_ptr<InotifyDispatcher> d, std::shared_ptr<Clock> c, std::vector<std::string> p,
        Handler h, DirectoryFilter f)
      : dispatcher(std::move(d)),
        clock(std::move(c)),
        paths(std::move(p)),
        handler(std::move(h)),
        filter(std::move(f)),
        timer(clock) {}

  void start();
  void stop();
  void ensureWatching();

  void setUp(std::uint64_t generation, InotifyDispatcher::ClientId client);
  void receive(std::uint64_t generation, std::span<const InotifyDispatcher::Event> events);
  void handle(const InotifyDispatcher::Event& event);
  void flush(std::uint64_t generation);
  void afterEvents();
  void deliver();

  void report(std::string path);
  bool wants(const std::string& path) const;
  void watchAncestors(const std::string& path);
  void watchTree(const std::string& top, Kind kind, bool reportContents);
  // Watches the tree of the watched path `top` as it is now: what the walk finds is watched under
  // its current path, watches of directories no longer in the tree are removed.
  void refreshTree(const std::string& top);
  void recheck(std::uint64_t generation);
  void watchFailed(const std::string& path, int error, Kind kind);
  void forget(int watch);
  void moveSubtree(const std::string& from, const std::string& to);
  void dropSubtree(const std::string& top);
  std::vector<std::pair<std::string, int>> subtree(const std::string& top) const;
  void finishMoveOut();

  // Constant after construction.
  const std::shared_ptr<InotifyDispatcher> dispatcher;
  const std::shared_ptr<Clock> clock;
  const std::vector<std::string> paths;
  const Handler handler;
  const DirectoryFilter filter;
  Timer timer;

  mutable Mutex mutex;  // guards everything below but `run`
  CondVar delivered;
  bool running GUARDED_BY(mutex) = false;
  std::uint64_t generation GUARDED_BY(mutex) = 0;
  std::optional<InotifyDispatcher::ClientId> client GUARDED_BY(mutex);
  bool delivering GUARDED_BY(mutex) = false;
  bool instanceFailureLogged GUARDED_BY(mutex) = false;

  Run run;  // delivery thread only
};

FSEventWatcher::FSEventWatcher(std::shared_ptr<InotifyDispatcher> dispatcher,
                               std::shared_ptr<Clock> clock, std::vector<std::string> paths,
                               Handler handler, DirectoryFilter filter)
    : state_(std::make_shared<State>(std::move(dispatcher), std::move(clock),
                                     withoutTrailingSlashes(std::move(paths)), std::move(handler),
                                     std::move(filter))) {}

FSEventWatcher::~FSEventWatcher() { state_->stop(); }

void FSEventWatcher::start() { state_->start(); }

void FSEventWatcher::stop() { state_->stop(); }

void FSEventWatcher::ensureWatching() { state_->ensureWatching(); }

bool FSEventWatcher::isRunning() const {
  MutexLock lock(state_->mutex);
  return state_->running;
}

void FSEventWatcher::State::start() {
  std::uint64_t current;
  {
    MutexLock lock(mutex);
    if (running || paths.empty()) return;
    running = true;
    current = ++generation;
  }
  const std::weak_ptr<State> weak = weak_from_this();
  InotifyDispatcher::ClientId id;
  try {
    id = dispatcher->addClient([weak, current](std::span<const InotifyDispatcher::Event> events) {
      if (const auto self = weak.lock()) self->receive(current, events);
    });
  } catch (const std::system_error& error) {
    bool log;
    {
      MutexLock lock(mutex);
      if (generation == current) running = false;
      log = !std::exchange(instanceFailureLogged, true);
    }
    if (log) kLog.error("cannot watch " + paths.front() + ": " + error.what());
    return;
  }
  bool stopped;
  {
    MutexLock lock(mutex);
    stopped = generation != current;
    if (!stopped) client = id;
  }
  if (stopped) {
    dispatcher->removeClient(id);
    return;
  }
  dispatcher->run(id, [&] { setUp(current, id); });
}

void FSEventWatcher::State::stop() {
  std::optional<InotifyDispatcher::ClientId> id;
  {
    MutexLock lock(mutex);
    if (!running) return;
    running = false;
    ++generation;
    id = std::exchange(client, std::nullopt);
    if (!WorkScope::isInside(this)) {
      while (delivering) delivered.wait(mutex);
    }
  }
  timer.cancel();
  if (id) dispatcher->removeClient(*id);
}

void FSEventWatcher::State::setUp(std::uint64_t current, InotifyDispatcher::ClientId id) {
  run = Run();
  run.generation = current;
  run.client = id;
  for (const auto& path : paths) {
    watchAncestors(path);
    watchTree(path, Kind::root, false);
  }
  afterEvents();
}

void FSEventWatcher::State::watchAncestors(const std::string& path) {
  // The directories above, for a move or deletion of one of them only.
  for (auto slash = path.rfind('/'); slash != std::string::npos && slash > 0;
       slash = path.rfind('/', slash - 1)) {
    const std::string ancestor = path.substr(0, slash);
    const auto result = dispatcher->addWatch(run.client, ancestor, kAncestorMask);
    if (result.error) {
      watchFailed(ancestor, result.error, Kind::ancestor);
    } else {
      run.byWatch.try_emplace(result.watch, Watch{ancestor, Kind::ancestor});
    }
  }
}

void FSEventWatcher::State::ensureWatching() {
  InotifyDispatcher::ClientId id;
  std::uint64_t current;
  {
    MutexLock lock(mutex);
    if (!running || !client) return;
    id = *client;
    current = generation;
  }
  dispatcher->post(id, [weak = weak_from_this(), current] {
    if (const auto self = weak.lock()) self->recheck(current);
  });
}

void FSEventWatcher::State::recheck(std::uint64_t current) {
  if (run.generation != current) return;
  bool rewatched = false;
  for (const auto& path : paths) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
    // The kernel gives the directory at the path the watch it already has, if any: another
    // number means another directory (replaced, or a volume mounted over the old one).
    const auto result = dispatcher->addWatch(run.client, path, kRootMask);
    if (result.error) continue;  // nothing gained: the next check tries again
    const auto known = run.byPath.find(path);
    if (known != run.byPath.end() && known->second == result.watch) continue;
    watchAncestors(path);
    refreshTree(path);
    run.rescan = true;
    report(path);
    rewatched = true;
  }
  if (rewatched) afterEvents();
}

void FSEventWatcher::State::receive(std::uint64_t current,
                                    std::span<const InotifyDispatcher::Event> events) {
  if (run.generation != current) return;
  for (const auto& event : events) handle(event);
  // A move whose other half has not come in this read is taken for a move out; should the other
  // half come after all, it is a move in, and the subtree is watched again.
  if (run.movedFrom) finishMoveOut();
  if (std::exchange(run.rewalk, false)) {
    // Events were lost, and with them maybe the creation of directories that now have no watch:
    // they are watched before the rescan goes out, so that the receiver's look at everything
    // misses nothing that changes after it.
    for (const auto& path : paths) {
      watchAncestors(path);
      refreshTree(path);
    }
  }
  afterEvents();
}

void FSEventWatcher::State::handle(const InotifyDispatcher::Event& event) {
  if (run.movedFrom && !((event.mask & IN_MOVED_TO) && event.cookie == run.movedFrom->cookie)) {
    finishMoveOut();
  }
  if (event.mask & IN_Q_OVERFLOW) {
    run.rescan = true;
    run.rewalk = true;
    return;
  }
  const auto found = run.byWatch.find(event.watch);
  if (found == run.byWatch.end()) return;  // removed after the event was read
  const Watch watch = found->second;

  if (watch.kind == Kind::ancestor) {
    if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
      run.rescan = true;
      for (const auto& path : paths) {
        if (isInside(path, watch.path)) report(path);
      }
    }
    if (event.mask & IN_IGNORED) run.byWatch.erase(found);
    return;
  }
  if (event.mask & IN_IGNORED) {
    forget(event.watch);
    if (watch.kind == Kind::root) {
      run.rescan = true;
      report(watch.path);
    }
    return;
  }
  if (event.mask & IN_UNMOUNT) {
    // The watches of that file system go; what is there now is another directory.
    run.rescan = true;
    report(watch.path);
    return;
  }
  if (event.name.empty()) {
    if (watch.kind == Kind::root && (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF))) {
      run.rescan = true;
    }
    report(watch.path);
    return;
  }

  std::string path = watch.path;
  path.append("/").append(event.name);
  const bool isDirectory = event.mask & IN_ISDIR;
  report(path);
  if (event.mask & IN_MOVED_FROM) {
    run.movedFrom = MovedFrom{event.cookie, std::move(path), isDirectory};
    return;
  }
  if (event.mask & IN_MOVED_TO) {
    const bool paired = run.movedFrom.has_value();
    std::optional<MovedFrom> from = std::exchange(run.movedFrom, std::nullopt);
    if (!isDirectory) return;
    const bool watched = paired && run.byPath.count(from->path) > 0;
    if (watched && wants(path)) {
      moveSubtree(from->path, path);
    } else {
      if (watched) dropSubtree(from->path);
      if (wants(path)) watchTree(path, Kind::directory, true);
    }
    return;
  }
  if ((event.mask & IN_CREATE) && isDirectory && wants(path)) {
    watchTree(path, Kind::directory, true);
  }
}

void FSEventWatcher::State::finishMoveOut() {
  const MovedFrom from = std::move(*run.movedFrom);
  run.movedFrom.reset();
  if (from.isDirectory) dropSubtree(from.path);
}

void FSEventWatcher::State::report(std::string path) {
  if (run.seen.count(path)) return;
  run.seen.insert(run.paths.emplace_back(std::move(path)));
}

bool FSEventWatcher::State::wants(const std::string& path) const {
  return !Naming::isIgnored(lastComponent(path)) && (!filter || filter(path));
}

void FSEventWatcher::State::watchTree(const std::string& top, Kind kind, bool reportContents) {
  std::vector<std::pair<std::string, Kind>> pending{{top, kind}};
  while (!pending.empty()) {
    auto [directory, directoryKind] = std::move(pending.back());
    pending.pop_back();
    const auto result = dispatcher->addWatch(
        run.client, directory, directoryKind == Kind::root ? kRootMask : kDirectoryMask);
    if (result.error) {
      watchFailed(directory, result.error, directoryKind);
      continue;
    }
    run.byWatch[result.watch] = Watch{directory, directoryKind};
    run.byPath[directory] = result.watch;
    // Listed after the watch is in place: what appears later has an event, what is there now
    // is found here.
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC |
                                                 (directoryKind == Kind::root ? 0 : O_NOFOLLOW));
    if (fd < 0) continue;  // gone again: its parent reports that
    DIR* listing = ::fdopendir(fd);
    if (!listing) {
      ::close(fd);
      continue;
    }
    while (const dirent* entry = ::readdir(listing)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      std::string child = directory;
      child.append("/").append(name);
      bool isDirectory = entry->d_type == DT_DIR;
      if (entry->d_type == DT_UNKNOWN) {
        struct stat info {};
        isDirectory = ::fstatat(::dirfd(listing), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
                      S_ISDIR(info.st_mode);
      }
      if (isDirectory && wants(child)) pending.emplace_back(child, Kind::directory);
      if (reportContents) report(std::move(child));
    }
    ::closedir(listing);
  }
}

void FSEventWatcher::State::refreshTree(const std::string& top) {
  const auto old = subtree(top);
  for (const auto& [path, watch] : old) {
    run.byPath.erase(path);
    run.byWatch.erase(watch);
  }
  watchTree(top, Kind::root, false);
  for (const auto& [path, watch] : old) {
    if (!run.byWatch.contains(watch)) dispatcher->removeWatch(run.client, watch);
  }
}

void FSEventWatcher::State::watchFailed(const std::string& path, int error, Kind kind) {
  // A directory below that vanished or was replaced before its watch landed: its parent's
  // watch reports that.
  if (kind == Kind::directory && (error == ENOENT || error == ENOTDIR)) return;
  if (kind == Kind::ancestor && error == ENOENT) return;
  run.rescan = true;
  if (kind == Kind::root) report(path);
  if (!run.loggedErrors.insert(error).second) return;
  std::string message = "cannot watch " + path + ": " + std::strerror(error);
  if (error == ENOSPC) {
    message +=
        " (the per-user limit fs.inotify.max_user_watches is reached); changes in "
        "folders without a watch are found by the next full pass";
  }
  kLog.error(message);
}

void FSEventWatcher::State::forget(int watch) {
  const auto found = run.byWatch.find(watch);
  if (found == run.byWatch.end()) return;
  const auto byPath = run.byPath.find(found->second.path);
  if (byPath != run.byPath.end() && byPath->second == watch) run.byPath.erase(byPath);
  run.byWatch.erase(found);
}

std::vector<std::pair<std::string, int>> FSEventWatcher::State::subtree(
    const std::string& top) const {
  std::vector<std::pair<std::string, int>> found;
  if (const auto it = run.byPath.find(top); it != run.byPath.end()) found.emplace_back(*it);
  // Below `top` are the paths from top + "/" up to, not including, top + "0" ("0" follows "/").
  const std::string first = top + "/";
  const std::string last = top + "0";
  for (auto it = run.byPath.lower_bound(first); it != run.byPath.end() && it->first < last; ++it) {
    found.emplace_back(*it);
  }
  return found;
}

void FSEventWatcher::State::moveSubtree(const std::string& from, const std::string& to) {
  for (auto& [path, watch] : subtree(from)) {
    std::string moved = to + path.substr(from.size());
    run.byPath.erase(path);
    run.byWatch[watch].path = moved;
    run.byPath[std::move(moved)] = watch;
  }
}

void FSEventWatcher::State::dropSubtree(const std::string& top) {
  for (const auto& [path, watch] : subtree(top)) {
    dispatcher->removeWatch(run.client, watch);
    forget(watch);
  }
}

void FSEventWatcher::State::afterEvents() {
  if ((run.paths.empty() && !run.rescan) || run.flushScheduled) return;
  if (!run.lastDelivery ||
      clock->now().secondsSince1970 >= run.lastDelivery->secondsSince1970 + kLatency) {
    deliver();
    return;
  }
  run.flushScheduled = true;
  const Date deadline{run.lastDelivery->secondsSince1970 + kLatency};
  timer.schedule(deadline,
                 [weak = weak_from_this(), current = run.generation, client = run.client] {
                   const auto self = weak.lock();
                   if (!self) return;
                   self->dispatcher->post(client, [weak, current] {
                     if (const auto inner = weak.lock()) inner->flush(current);
                   });
                 });
}

void FSEventWatcher::State::flush(std::uint64_t current) {
  if (run.generation != current) return;
  run.flushScheduled = false;
  deliver();
}

void FSEventWatcher::State::deliver() {
  if (run.paths.empty() && !run.rescan) return;
  run.seen.clear();  // views into the strings about to move
  std::vector<std::string> batch(std::make_move_iterator(run.paths.begin()),
                                 std::make_move_iterator(run.paths.end()));
  run.paths.clear();
  const bool rescan = std::exchange(run.rescan, false);
  run.lastDelivery = clock->now();
  {
    MutexLock lock(mutex);
    if (!running || generation != run.generation) return;
    delivering = true;
  }
  {
    const WorkScope scope(this);
    handler(std::move(batch), rescan);
  }
  {
    MutexLock lock(mutex);
    delivering = false;
  }
  delivered.notifyAll();
}

}  // namespace tw
