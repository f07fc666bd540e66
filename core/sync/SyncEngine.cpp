#include "core/sync/SyncEngine.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <variant>

#include "core/api/APIError.h"
#include "core/foundation/BestEffort.h"
#include "core/foundation/CheckedArithmetic.h"
#include "core/foundation/Error.h"
#include "core/foundation/Log.h"
#include "core/foundation/Naming.h"
#include "core/foundation/SharedContainer.h"
#include "core/foundation/TWIdentifiers.h"
#include "core/foundation/concurrency/WorkScope.h"
#include "core/index/StatusDatabase.h"
#include "core/service/SyncSocket.h"
#include "core/service/TarnwellService.h"
#include "core/sharing/ShareManager.h"
#include "core/sync/ReconcilePass.h"
#include "core/transfer/TransferOutcome.h"
#include "core/transfer/TransferQueue.h"
#include "platform/fsevents/FSEventWatcher.h"
#include "platform/fsevents/InotifyDispatcher.h"
#include "platform/notify/DistributedNotificationCenter.h"

namespace tw {
namespace {

const Logger& logger() {
  static const Logger instance("sync");
  return instance;
}

// A delay as the timers take it: not negative and below 2^64 ns.
double clampedDelay(double seconds) {
  static const double kLongest = std::nextafter(18446744073.709551616, 0.0);
  if (!(seconds > 0)) return 0;
  return std::min(seconds, kLongest);
}

std::string lastComponent(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string syncFailureMessage(const std::exception& error) {
  const std::string text = error.what();
  return text.empty() ? "An unknown error occurred." : text;
}

// Counts the calling thread's work in an engine, so that stop() can wait for it, and marks the
// thread, so that a stop() from inside that work waits for everything but itself.
class SyncEngine::Busy {
 public:
  enum class Mode {
    whileStarted,  // counts only while the engine is started
    always,        // counts whatever the engine's state
    markOnly,      // a task counted when it was spawned; leaves the count to the task
  };

  explicit Busy(SyncEngine& engine, Mode mode = Mode::whileStarted) : engine_(engine) {
    if (mode != Mode::markOnly) {
      MutexLock lock(engine.mutex_);
      if (mode == Mode::whileStarted && !engine.started_) return;
      ++engine.busy_;
      counting_ = true;
    }
    active_ = true;
    marks_.push_back(&engine);
  }
  ~Busy() {
    if (!active_) return;
    marks_.pop_back();  // marks end in the reverse order of their start
    if (counting_) engine_.leave();
  }
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;

  explicit operator bool() const { return active_; }

  // How many marks of `engine` the calling thread is inside.
  static int depth(const SyncEngine& engine) {
    return static_cast<int>(std::count(marks_.begin(), marks_.end(), &engine));
  }

 private:
  SyncEngine& engine_;
  bool active_ = false;
  bool counting_ = false;
  // The engines whose work the calling thread is inside, innermost last.
  static inline thread_local std::vector<const SyncEngine*> marks_;
};

std::shared_ptr<SyncEngine> SyncEngine::create(std::shared_ptr<TarnwellService> service,
                                               std::shared_ptr<StatusDatabase> status,
                                               double settleInterval, Options options) {
  if (!std::isfinite(settleInterval) || settleInterval < 0) {
    throw std::invalid_argument("The settle interval must be finite and not negative.");
  }
  if (!options.clock) options.clock = SystemClock::shared();
  if (!options.dispatcher) options.dispatcher = std::make_shared<InotifyDispatcher>();
  if (!options.notifications) {
    options.notifications = std::make_shared<DistributedNotificationCenter>(
        options.dispatcher, SharedContainer::directory("notify", TWIdentifiers::appGroup));
  }
  if (!options.defaults) options.defaults = SharedDefaults::store();
  if (!options.bookmarks) options.bookmarks = std::make_shared<platform::LinuxBookmarkProvider>();
  if (!options.trash) options.trash = std::make_shared<const platform::Trash>();
  if (!options.pass) options.pass = &reconcile;
  if (!options.rootIdentity) options.rootIdentity = &SyncRootIdentity::of;
  if (!options.maintainShares) {
    options.maintainShares = [shares = service->shares()](const std::set<std::string>& ids,
                                                          std::stop_token stop) {
      shares->maintain(ids, std::move(stop));
    };
  }
  return std::shared_ptr<SyncEngine>(
      new SyncEngine(std::move(service), std::move(status), settleInterval, std::move(options)));
}

SyncEngine::SyncEngine(std::shared_ptr<TarnwellService> service,
                       std::shared_ptr<StatusDatabase> status, double settleInterval,
                       Options options)
    : service_(std::move(service)),
      status_(std::move(status)),
      settleInterval_(settleInterval),
      clock_(options.clock),
      dispatcher_(std::move(options.dispatcher)),
      notifications_(std::move(options.notifications)),
      defaults_(std::move(*options.defaults)),
      bookmarks_(std::move(options.bookmarks)),
      trash_(std::move(options.trash)),
      pass_(std::move(options.pass)),
      rootIdentity_(std::move(options.rootIdentity)),
      scanCalls_(std::move(options.scanCalls)),
      maintainShares_(std::move(options.maintainShares)),
      ownWrites_(options.clock),
      periodic_(options.clock) {}

SyncEngine::~SyncEngine() {
  std::map<std::string, std::unique_ptr<Timer>> timers;
  std::map<std::string, std::shared_ptr<FSEventWatcher>> watchers;
  std::stop_source run;
  {
    MutexLock lock(mutex_);
    started_ = false;
    timers.swap(debounce_);
    watchers.swap(watchers_);
    run = run_;
  }
  run.request_stop();
  periodic_.cancel();
  // Their callbacks start tasks through this engine: they end before anything else goes.
  timers.clear();
  watchers.clear();
}

// --- Host interface ------------------------------------------------------------------------------

void SyncEngine::setStatusHandler(StatusHandler handler) {
  {
    MutexLock lock(mutex_);
    statusHandler_ = std::move(handler);
    if (!statusHandler_) return;
    publishLocked();
  }
  deliver();
}

void SyncEngine::setQuotaHandler(QuotaHandler handler) {
  MutexLock lock(mutex_);
  quotaHandler_ = std::move(handler);
}

void SyncEngine::setQuickSendHandler(QuickSendHandler handler) {
  MutexLock lock(mutex_);
  quickSendHandler_ = std::move(handler);
}

SyncEngineStatus SyncEngine::currentStatus() const {
  MutexLock lock(mutex_);
  return state_;
}

std::vector<SyncRoot> SyncEngine::syncRoots() const {
  MutexLock lock(mutex_);
  return roots_;
}

bool SyncEngine::isPaused() const {
  MutexLock lock(mutex_);
  return paused_;
}

void SyncEngine::start() {
  {
    MutexLock lock(mutex_);
    if (started_) return;
    started_ = true;
    run_ = std::stop_source();
  }
  Busy busy(*this);
  if (!busy) return;

  const bool paused = defaults_.boolValue(kPausedKey);
  {
    MutexLock lock(mutex_);
    paused_ = paused;
    state_.phase = paused ? SyncEngineStatus::Phase::paused : SyncEngineStatus::Phase::scanning;
    publishLocked();
  }
  deliver();

  std::vector<SyncRoot> roots = SyncRootStore::load(defaults_);
  std::vector<std::filesystem::path> accessed;
  for (SyncRoot& root : roots) {
    const bool bookmarked = root.bookmark.has_value();
    const auto folder = SyncRootStore::startAccessing(root, *bookmarks_);
    if (bookmarked && folder) accessed.push_back(*folder);
  }
  {
    MutexLock lock(mutex_);
    roots_ = std::move(roots);
    ++rootsRevision_;
    accessed_ = std::move(accessed);
  }
  saveRoots(true);

  installQueueHooks();
  const auto observer =
      service_->feed()->addObserver([weak = weak_from_this()](const std::vector<Change>& changes) {
        const auto self = weak.lock();
        if (!self) return;
        Busy busy(*self);
        if (busy) self->handleFeedChanges(changes);
      });
  {
    MutexLock lock(mutex_);
    feedObserver_ = observer;
  }
  service_->queue()->setPaused(paused);
  service_->queue()->start();
  rebuildWatchers();
  startSocket();
  {
    MutexLock lock(mutex_);
    armPeriodicLocked();
  }
  pullAndReconcileAll();
}

void SyncEngine::stop() {
  std::stop_source run;
  std::map<std::string, std::shared_ptr<FSEventWatcher>> watchers;
  std::optional<ChangeFeedClient::ObserverId> observer;
  std::vector<std::filesystem::path> accessed;
  {
    MutexLock lock(mutex_);
    started_ = false;
    run = run_;
    watchers.swap(watchers_);
    observer = std::exchange(feedObserver_, std::nullopt);
    accessed.swap(accessed_);
    for (const auto& [id, timer] : debounce_) timer->cancel();
  }
  periodic_.cancel();
  run.request_stop();
  service_->socket()->stop();
  for (const auto& [id, watcher] : watchers) watcher->stop();
  watchers.clear();
  if (observer) service_->feed()->removeObserver(*observer);
  service_->queue()->stop();
  for (const auto& folder : accessed) bookmarks_->stopAccessing(folder);

  // Work of the engine that called this one is not waited for: it is this call's caller.
  const int own = Busy::depth(*this);
  const bool inCallback = WorkScope::isInside(this);
  MutexLock lock(mutex_);
  while (busy_ > own || (delivering_ && !inCallback)) idle_.wait(mutex_);
}

void SyncEngine::setPaused(bool paused) {
  Busy busy(*this, Busy::Mode::always);
  {
    MutexLock lock(mutex_);
    paused_ = paused;
  }
  defaults_.setBool(paused, kPausedKey);
  service_->queue()->setPaused(paused);
  {
    MutexLock lock(mutex_);
    state_.phase = paused ? SyncEngineStatus::Phase::paused : SyncEngineStatus::Phase::idle;
    publishLocked();
  }
  deliver();
  if (!paused) pullAndReconcileAll();
}

std::stop_token SyncEngine::runToken() const {
  MutexLock lock(mutex_);
  return run_.get_token();
}

void SyncEngine::pullAndReconcileAll() {
  Busy busy(*this);
  if (!busy) return;
  const std::stop_token stop = runToken();
  try {
    service_->syncChanges(stop);
    MutexLock lock(mutex_);
    if (state_.phase == SyncEngineStatus::Phase::offline) {
      state_.phase = SyncEngineStatus::Phase::idle;
    }
  } catch (const CancellationError&) {
    return;
  } catch (const APIError& error) {
    if (error.kind() == APIError::Kind::cancelled || stop.stop_requested()) return;
    {
      MutexLock lock(mutex_);
      if (error.isRetryable()) {
        state_.phase = paused_ ? SyncEngineStatus::Phase::paused : SyncEngineStatus::Phase::offline;
      } else {
        state_.lastError = error.errorDescription();
      }
      publishLocked();
    }
    deliver();
  } catch (const std::exception& error) {
    if (stop.stop_requested()) return;
    MutexLock lock(mutex_);
    state_.lastError = syncFailureMessage(error);
  }
  std::vector<std::string> ids;
  {
    MutexLock lock(mutex_);
    ids = rootIdsLocked();
  }
  for (const std::string& id : ids) scheduleReconcile(id, 0);
}

void SyncEngine::scheduleReconcile(const std::string& rootId, double delay) {
  MutexLock lock(mutex_);
  scheduleLocked(rootId, delay);
}

void SyncEngine::scheduleLocked(const std::string& rootId, double delay) {
  if (!started_) return;
  auto& timer = debounce_[rootId];
  if (!timer) timer = std::make_unique<Timer>(clock_);
  // The callback only starts the pass: a timer never waits for one, and once a pass has begun
  // a newer request cannot cancel it (it makes it run again instead).
  timer->schedule(Date{clock_->now().secondsSince1970 + clampedDelay(delay)}, [this, rootId] {
    spawnTask([rootId](SyncEngine& self) { self.reconcileRoot(rootId); });
  });
}

std::optional<Date> SyncEngine::scheduledReconcile(const std::string& rootId) const {
  MutexLock lock(mutex_);
  const auto it = debounce_.find(rootId);
  if (it == debounce_.end()) return std::nullopt;
  return it->second->deadline();
}

bool SyncEngine::isReconciling() const {
  MutexLock lock(mutex_);
  return !reconciling_.empty();
}

void SyncEngine::reconcileNow() {
  std::vector<std::string> ids;
  {
    MutexLock lock(mutex_);
    ids = rootIdsLocked();
  }
  for (const std::string& id : ids) reconcileRoot(id);
}

void SyncEngine::retryErrors() {
  service_->queue()->retryFailed();
  pullAndReconcileAll();
}

// --- Passes --------------------------------------------------------------------------------------

void SyncEngine::reconcileRoot(const std::string& rootId) {
  Busy busy(*this);
  if (!busy) return;
  std::stop_source series;
  std::stop_token run;
  {
    MutexLock lock(mutex_);
    if (paused_) return;
    if (reconciling_.contains(rootId)) {
      rerun_.insert(rootId);  // the pass in progress runs again
      return;
    }
    reconciling_.insert(rootId);
    rerun_.erase(rootId);
    seriesStops_[rootId] = series;
    run = run_.get_token();
  }
  // Stopping the engine ends the series too; removing the root ends only this one.
  const std::stop_callback onStop(run, [series]() mutable { series.request_stop(); });
  const std::stop_token stop = series.get_token();
  // The root is gone: what its passes queued must not run on, into a folder no longer synced.
  const auto endWithoutRoot = [&] {
    bool removed;
    {
      MutexLock lock(mutex_);
      removed = !rootLocked(rootId);
      reconciling_.erase(rootId);
      seriesStops_.erase(rootId);
    }
    if (removed) cancelTransfers(rootId);
  };
  for (int reruns = 0;;) {
    std::optional<SyncRoot> root;
    {
      MutexLock lock(mutex_);
      root = started_ ? rootLocked(rootId) : std::nullopt;
      if (root && state_.phase != SyncEngineStatus::Phase::offline) {
        state_.phase = SyncEngineStatus::Phase::scanning;
        publishLocked();
      }
    }
    if (!root) {
      endWithoutRoot();
      return;
    }
    deliver();
    const bool ran = runPass(*root, stop);
    // A pass found the folder there, or not: a folder whose watch went away (removed and made
    // again, unmounted and mounted again) is watched again once it is back.
    ensureWatching(rootId);
    if (!ran) {
      endWithoutRoot();
      return;
    }
    {
      MutexLock lock(mutex_);
      if (takeRerunLocked(rootId, reruns)) continue;
    }
    // Refreshed before the root leaves `reconciling_`, so the status shows the series as
    // running; a request that arrives meanwhile is still folded in, not lost.
    refreshStatus();
    {
      MutexLock lock(mutex_);
      if (takeRerunLocked(rootId, reruns)) continue;
      endSeriesLocked(rootId);
      // The refresh above saw this series as running: once no series runs, the host would
      // otherwise read "scanning" until the transfer queue next changes.
      if (!reconciling_.empty() || state_.phase != SyncEngineStatus::Phase::scanning) return;
      state_.phase = SyncEngineStatus::Phase::idle;
      publishLocked();
    }
    deliver();
    return;
  }
}

bool SyncEngine::takeRerunLocked(const std::string& rootId, int& reruns) {
  if (!rerun_.contains(rootId) || reruns >= kMaxReruns) return false;
  ++reruns;
  rerun_.erase(rootId);
  return true;
}

void SyncEngine::endSeriesLocked(const std::string& rootId) {
  reconciling_.erase(rootId);
  seriesStops_.erase(rootId);
  if (rerun_.erase(rootId) == 0) return;
  // The cap bounds one series, not the work: what was asked for after its last pass began
  // runs in a series of its own, after a rest that lets a burst of events settle.
  const auto waiting = debounce_.find(rootId);
  const auto deadline = waiting != debounce_.end() ? waiting->second->deadline() : std::nullopt;
  if (deadline && deadline->secondsSince1970 <= clock_->now().secondsSince1970 + settleInterval_) {
    return;  // a request that runs no later already waits
  }
  scheduleLocked(rootId, settleInterval_);
}

bool SyncEngine::runPass(const SyncRoot& root, std::stop_token stop) {
  std::optional<std::string> failure;
  try {
    const bool again = pass_(*this, root, stop);
    MutexLock lock(mutex_);
    if (again) rerun_.insert(root.id);
    state_.lastSync = clock_->now();
    return true;
  } catch (const CancellationError& error) {
    if (stop.stop_requested()) return false;
    // Not the engine's stop nor the root's removal: a failed pass, whose series goes on.
    failure = syncFailureMessage(error);
  } catch (const APIError& error) {
    if (stop.stop_requested()) return false;
    if (!error.isRetryable()) {
      failure = syncFailureMessage(error);
    } else {
      MutexLock lock(mutex_);
      state_.phase = SyncEngineStatus::Phase::offline;
      state_.lastError = error.errorDescription();
    }
  } catch (const std::exception& error) {
    if (stop.stop_requested()) return false;
    failure = syncFailureMessage(error);
  }
  if (failure) {
    {
      MutexLock lock(mutex_);
      state_.lastError = failure;
    }
    service_->index()->log("sync", "Sync error", failure, true);
  }
  return true;
}

std::vector<std::filesystem::path> SyncEngine::privateFolders() const {
  std::vector<std::filesystem::path> folders;
  if (trash_->homeTrash()) folders.push_back(*trash_->homeTrash());
  bestEffort(logger(), "finding the app group's container",
             [&] { folders.push_back(SharedContainer::url(TWIdentifiers::appGroup)); });
  return folders;
}

void SyncEngine::setLastError(std::string message) {
  {
    MutexLock lock(mutex_);
    state_.lastError = std::move(message);
    publishLocked();
  }
  deliver();
}

bool SyncEngine::deletionsConfirmed(const std::string& rootId) const {
  MutexLock lock(mutex_);
  return confirmedDeletions_.contains(rootId);
}

void SyncEngine::clearDeletionConfirmation(const std::string& rootId) {
  MutexLock lock(mutex_);
  confirmedDeletions_.erase(rootId);
}

void SyncEngine::setRootNotices(const std::string& rootId, std::vector<std::string> notices) {
  {
    MutexLock lock(mutex_);
    if (!rootLocked(rootId)) return;
    auto& stored = notices_[rootId];
    if (stored == notices) return;
    stored = std::move(notices);
    gatherNoticesLocked();
    publishLocked();
  }
  deliver();
}

void SyncEngine::gatherNoticesLocked() {
  state_.notices.clear();
  for (const SyncRoot& root : roots_) {
    const auto it = notices_.find(root.id);
    if (it == notices_.end()) continue;
    state_.notices.insert(state_.notices.end(), it->second.begin(), it->second.end());
  }
}

std::set<std::string> SyncEngine::noMoveDetection() const {
  MutexLock lock(mutex_);
  return noMoveDetection_;
}

void SyncEngine::addNoMoveDetection(const std::string& itemId) {
  MutexLock lock(mutex_);
  noMoveDetection_.insert(itemId);
}

// --- Sources of work -----------------------------------------------------------------------------

void SyncEngine::installQueueHooks() {
  {
    MutexLock lock(mutex_);
    if (std::exchange(hooksInstalled_, true)) return;
  }
  // Installed once for the engine's life: the queue cannot withdraw an outcome handler, and a
  // restarted engine must see each outcome once. While stopped the hooks do nothing.
  const auto& queue = service_->queue();
  const std::weak_ptr<SyncEngine> weak = weak_from_this();
  queue->setOwnWriteHandler([weak](const std::string& path, const LocalStat& stat) {
    const auto self = weak.lock();
    if (!self) return;
    Busy busy(*self);
    if (busy) self->ownWrites_.registerWrite(path, stat);
  });
  queue->addOutcomeHandler([weak](const TransferOutcome& outcome) {
    const auto self = weak.lock();
    if (!self) return;
    Busy busy(*self);
    if (busy) self->handleOutcome(outcome);
  });
  queue->setChangeHandler([weak] {
    const auto self = weak.lock();
    if (!self) return;
    Busy busy(*self);
    if (busy) self->refreshStatus();
  });
  queue->setPlacingHandler([weak](const DownloadJob& job, const RemoteFile& file,
                                  const std::filesystem::path& verified) {
    const auto self = weak.lock();
    if (!self) return;
    Busy busy(*self);
    if (busy) self->handlePlacing(job, file, verified);
  });
  // A download into a root stays inside it when it runs, whatever was swapped in meanwhile. A
  // root that was removed contains nothing: the empty path, which no directory has, fails the
  // job for good instead of letting it write into a folder that is no longer synced.
  queue->setContainmentResolver(
      [weak](const TransferOrigin& origin) -> std::optional<std::filesystem::path> {
        const auto* sync = std::get_if<TransferOrigin::Sync>(&origin.value);
        const auto self = weak.lock();
        if (!sync || !self) return std::nullopt;
        return self->rootPath(sync->rootId).value_or(std::filesystem::path());
      });
}

std::optional<std::filesystem::path> SyncEngine::rootPath(const std::string& rootId) const {
  MutexLock lock(mutex_);
  if (const auto root = rootLocked(rootId)) return std::filesystem::path(root->localPath);
  return std::nullopt;
}

void SyncEngine::rebuildWatchers() {
  std::map<std::string, std::shared_ptr<FSEventWatcher>> watchers;
  std::vector<SyncRoot> roots;
  {
    MutexLock lock(mutex_);
    watchers.swap(watchers_);
    roots = roots_;
  }
  for (const auto& [id, watcher] : watchers) watcher->stop();
  watchers.clear();
  // The folders of our own are not watched: the writes to the databases in the container would
  // otherwise wake the engine after every pass, for ever. Looked up when each directory is met,
  // since the Trash may be made after the watch began.
  const auto watched = [folders = privateFolders()](const std::string& path) {
    return std::none_of(folders.begin(), folders.end(), [&](const std::filesystem::path& folder) {
      return sameDirectory(path, folder);
    });
  };
  for (const SyncRoot& root : roots) {
    // The handler runs on the dispatcher's thread and only starts a task; watchers are stopped
    // before the engine goes, so `this` outlives every call.
    auto watcher = std::make_shared<FSEventWatcher>(
        dispatcher_, clock_, std::vector<std::string>{root.localPath},
        [this, id = root.id](std::vector<std::string> paths, bool rescan) {
          spawnTask([id, paths = std::move(paths), rescan](SyncEngine& self) {
            self.handleFileEvents(id, paths, rescan);
          });
        },
        watched);
    watcher->start();
    watchers.emplace(root.id, std::move(watcher));
  }
  MutexLock lock(mutex_);
  // Stopped meanwhile: the new watchers go with this call.
  if (started_) watchers_.swap(watchers);
}

void SyncEngine::startSocket() {
  const auto& socket = service_->socket();
  std::shared_ptr<SyncSocket::EventStream> events = socket->events();
  std::stop_token stop;
  {
    MutexLock lock(mutex_);
    if (!started_) return;
    stop = run_.get_token();
    ++busy_;
  }
  try {
    tasks_.spawn([weak = weak_from_this(), events, stop](std::stop_token) {
      while (const auto event = events->next(stop)) {
        const auto self = weak.lock();
        if (!self) return;
        Busy mark(*self, Busy::Mode::markOnly);
        self->handleSocketEvent(*event);
      }
      if (const auto self = weak.lock()) self->leave();
    });
  } catch (const std::system_error& error) {
    logger().error(std::string("push channel listener not started: ") + error.what());
    leave();
    return;
  }
  socket->start();
}

void SyncEngine::handleSocketEvent(const SyncSocketEvent& event) {
  using Kind = SyncSocketEvent::Kind;
  const auto callQuickSend = [this] {
    QuickSendHandler handler;
    {
      MutexLock lock(mutex_);
      handler = quickSendHandler_;
    }
    WorkScope scope(this);
    if (handler) handler();
  };
  switch (event.kind) {
    case Kind::connected: {
      {
        MutexLock lock(mutex_);
        state_.connected = true;
        if (state_.phase == SyncEngineStatus::Phase::offline) {
          state_.phase = SyncEngineStatus::Phase::idle;
        }
        publishLocked();
      }
      deliver();
      service_->queue()->nudge();
      callQuickSend();
      // A reconnect pulls only when the server is ahead of the index.
      if (service_->index()->lastSeq() < event.latestSeq) pullAndReconcileAll();
      return;
    }
    case Kind::changes:
      pullAndReconcileAll();
      return;
    case Kind::quota: {
      QuotaHandler handler;
      {
        MutexLock lock(mutex_);
        handler = quotaHandler_;
      }
      WorkScope scope(this);
      if (handler) handler(event.usedBytes, event.quotaBytes);
      return;
    }
    case Kind::quickSend:
      callQuickSend();
      return;
    case Kind::deviceRevoked: {
      {
        MutexLock lock(mutex_);
        // No pass may begin (and publish its phase) after the host has heard of the sign-out.
        started_ = false;
        state_.phase = SyncEngineStatus::Phase::signedOut;
        state_.lastError = APIError::deviceRevoked().errorDescription();
        publishLocked();
      }
      deliver();
      stop();
      service_->signOut(false);
      return;
    }
    case Kind::disconnected: {
      {
        MutexLock lock(mutex_);
        state_.connected = false;
        publishLocked();
      }
      deliver();
      return;
    }
  }
}

void SyncEngine::handleFileEvents(const std::string& rootId, const std::vector<std::string>& paths,
                                  bool rescan) {
  if (rescan) {
    scheduleReconcile(rootId, settleInterval_);
    return;
  }
  for (const std::string& path : paths) {
    if (Naming::isIgnored(lastComponent(path))) continue;
    if (ownWrites_.isOwnWrite(path)) continue;
    scheduleReconcile(rootId, settleInterval_);
    return;
  }
}

void SyncEngine::handleFeedChanges(const std::vector<Change>& changes) {
  if (changes.empty()) return;
  std::vector<std::string> ids;
  {
    MutexLock lock(mutex_);
    ids = rootIdsLocked();
  }
  // Every root, whatever the changes concern: a pass finds out what they mean for it.
  for (const std::string& id : ids) scheduleReconcile(id, kFeedChangeDelay);
  std::set<std::string> changed;
  for (const Change& change : changes) {
    if (change.entityType == EntityType::file || change.entityType == EntityType::folder) {
      changed.insert(change.entityId);
    }
  }
  maintainShares_(changed, runToken());
}

void SyncEngine::periodicPull() {
  {
    MutexLock lock(mutex_);
    if (!started_) return;
    armPeriodicLocked();
  }
  spawnTask([](SyncEngine& self) {
    self.ensureWatching(std::nullopt);
    self.pullAndReconcileAll();
  });
}

void SyncEngine::ensureWatching(const std::optional<std::string>& rootId) {
  std::vector<std::shared_ptr<FSEventWatcher>> watchers;
  {
    MutexLock lock(mutex_);
    for (const auto& [id, watcher] : watchers_) {
      if (!rootId || id == *rootId) watchers.push_back(watcher);
    }
  }
  for (const auto& watcher : watchers) watcher->ensureWatching();
}

// --- Transfer outcomes and status ----------------------------------------------------------------

void SyncEngine::handleOutcome(const TransferOutcome& outcome) {
  if (const auto* uploaded = std::get_if<TransferOutcome::Uploaded>(&outcome.value)) {
    handleUploaded(uploaded->job, uploaded->file);
  } else if (const auto* downloaded = std::get_if<TransferOutcome::Downloaded>(&outcome.value)) {
    handleDownloaded(downloaded->job, downloaded->file, downloaded->stat);
  } else if (const auto* failed = std::get_if<TransferOutcome::Failed>(&outcome.value)) {
    if (const auto* sync = std::get_if<TransferOrigin::Sync>(&failed->origin.value)) {
      const auto root = rootById(sync->rootId);
      if (!root) {
        // A job of a removed root that ran before its cancel reached it: not the user's
        // concern any more, and never to be tried again.
        bestEffort(logger(), "cancelling a transfer of a removed root",
                   [&] { service_->queue()->cancel(failed->id); });
        return;
      }
      status_->set(PathStatus::error, root->path(sync->relPath));
      StatusDatabase::postChanged(*notifications_);
    }
    {
      MutexLock lock(mutex_);
      state_.lastError = failed->error;
    }
    refreshStatus();
  } else if (const auto* dropped = std::get_if<TransferOutcome::Dropped>(&outcome.value)) {
    handleDropped(dropped->origin, dropped->reason);
  }
}

void SyncEngine::refreshStatus() {
  TransferQueueStats stats;
  if (!bestEffort(logger(), "counting the transfers",
                  [&] { stats = service_->queue()->stats(); })) {
    return;
  }
  {
    MutexLock lock(mutex_);
    using Phase = SyncEngineStatus::Phase;
    state_.pending = saturatingAdd(stats.pending, stats.paused);
    state_.running = stats.running;
    state_.errors = stats.failed;
    if (paused_) {
      state_.phase = Phase::paused;
    } else if (state_.phase == Phase::offline || state_.phase == Phase::signedOut) {
      // Left only by a pull, a connected event, pausing or a start.
    } else if (saturatingAdd(stats.pending, stats.running) > 0) {
      state_.phase = Phase::syncing;
    } else if (!reconciling_.empty()) {
      state_.phase = Phase::scanning;
    } else {
      state_.phase = Phase::idle;
    }
    publishLocked();
  }
  deliver();
}

// --- Helpers -------------------------------------------------------------------------------------

void SyncEngine::spawnTask(std::function<void(SyncEngine&)> body) {
  {
    MutexLock lock(mutex_);
    if (!started_) return;
    ++busy_;
  }
  try {
    tasks_.spawn([weak = weak_from_this(), body = std::move(body)](std::stop_token) {
      const auto self = weak.lock();
      if (!self) return;
      {
        Busy mark(*self, Busy::Mode::markOnly);
        body(*self);
      }
      self->leave();
    });
  } catch (const std::system_error& error) {
    logger().error(std::string("engine task not started: ") + error.what());
    leave();
  }
}

void SyncEngine::leave() {
  MutexLock lock(mutex_);
  --busy_;
  idle_.notifyAll();
}

std::optional<SyncRoot> SyncEngine::rootLocked(const std::string& rootId) const {
  const auto it = std::find_if(roots_.begin(), roots_.end(),
                               [&](const SyncRoot& root) { return root.id == rootId; });
  if (it == roots_.end()) return std::nullopt;
  return *it;
}

std::optional<SyncRoot> SyncEngine::rootById(const std::string& rootId) const {
  MutexLock lock(mutex_);
  return rootLocked(rootId);
}

std::vector<std::string> SyncEngine::rootIdsLocked() const {
  std::vector<std::string> ids;
  for (const SyncRoot& root : roots_) ids.push_back(root.id);
  return ids;
}

void SyncEngine::armPeriodicLocked() {
  if (!started_) return;
  periodic_.schedule(Date{clock_->now().secondsSince1970 + kPeriodicPullInterval},
                     [this] { periodicPull(); });
}

void SyncEngine::publishLocked() {
  if (statusHandler_) undelivered_.push_back(state_);
}

void SyncEngine::deliver() {
  MutexLock lock(mutex_);
  // One thread hands statuses over at a time, oldest first; others leave theirs to it.
  if (delivering_) return;
  delivering_ = true;
  while (!undelivered_.empty()) {
    const SyncEngineStatus status = std::move(undelivered_.front());
    undelivered_.pop_front();
    const StatusHandler handler = statusHandler_;
    lock.unlock();
    {
      WorkScope scope(this);
      if (handler) handler(status);
    }
    lock.lock();
  }
  delivering_ = false;
  idle_.notifyAll();
}

}  // namespace tw
