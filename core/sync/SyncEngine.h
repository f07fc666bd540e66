#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/foundation/SharedDefaults.h"
#include "core/foundation/concurrency/Clock.h"
#include "core/foundation/concurrency/Mutex.h"
#include "core/foundation/concurrency/TaskGroup.h"
#include "core/foundation/concurrency/Timer.h"
#include "core/index/ChangeFeedClient.h"
#include "core/sync/LocalScan.h"
#include "core/sync/OwnWriteTracker.h"
#include "core/sync/SyncEngineStatus.h"
#include "core/sync/SyncRoot.h"
#include "core/sync/SyncRootIdentity.h"
#include "platform/bookmarks/BookmarkProvider.h"
#include "platform/trash/Trash.h"

namespace tw {

class DistributedNotificationCenter;
class FSEventWatcher;
class InotifyDispatcher;
class StatusDatabase;
class TarnwellService;
struct DownloadJob;
struct IndexItem;
struct RemoteFile;
struct SyncSocketEvent;
struct TransferOrigin;
struct TransferOutcome;
struct UploadJob;

class SyncEngine;

// What an engine takes from its surroundings besides its arguments; tests replace it.
struct SyncEngineOptions {
  // One reconcile pass over a copy of `root`: true when the root needs another pass at once.
  // Throws on failure; ends with CancellationError once `stop` is requested.
  using Pass = std::function<bool(SyncEngine& engine, const SyncRoot& root, std::stop_token stop)>;
  // Re-seals the share entries of the changed files and folders, ending early once `stop` is
  // requested; never throws.
  using ShareMaintenance =
      std::function<void(const std::set<std::string>& changedEntityIds, std::stop_token stop)>;

  std::shared_ptr<Clock> clock;  // the system clock when null
  // The inotify instance the watchers share; a new one when null.
  std::shared_ptr<InotifyDispatcher> dispatcher;
  // Where the status-changed notification goes; when null, a center over the app group's
  // "notify" directory on `dispatcher`.
  std::shared_ptr<DistributedNotificationCenter> notifications;
  // Holds "syncRoots.v1", "syncRootPaths" and "syncPaused"; SharedDefaults::store() when absent.
  std::optional<SharedDefaultsStore> defaults;
  // The Linux provider when null.
  std::shared_ptr<platform::BookmarkProvider> bookmarks;
  // Where local deletions go; the user's Trash when null.
  std::shared_ptr<const platform::Trash> trash;
  // The reconcile pass (`reconcile`, core/sync/ReconcilePass.h) when empty.
  Pass pass;
  // How a pass finds the identity of a root's folder; SyncRootIdentity::of when empty.
  SyncRootIdentity::Lookup rootIdentity;
  // The calls through which a pass's scan reads the disk; tests make them fail.
  ScanSystemCalls scanCalls;
  // The facade's share manager's upkeep when empty.
  ShareMaintenance maintainShares;
};

// What a failed pass, or a failure at one of its keys, says to the user.
std::string syncFailureMessage(const std::exception& error);

// Keeps the local folders the user chose in two-way sync with their cloud folders: watches
// them, listens to the push channel and the change feed, pulls every 600 s, and runs a
// reconcile pass per root when something may have changed. This is the frame around the pass:
// lifecycle, sources of work, scheduling, the status published to the host; the pass itself is
// the options' `pass`, by default `reconcile`.
//
// Scheduling: each root has one debounce timer, re-armed by every request, so a burst of
// requests costs one pass after the last one's delay. Once a root's pass has begun it runs to
// its end: a request that arrives meanwhile makes it run once more (at most four re-runs per
// series), whatever the pass's outcome; a series that ends with a re-run still asked for
// schedules a new series after the settle interval, so no request is ever dropped. Passes of
// different roots may run at the same time, one per root. Removing a root ends its series.
//
// Lifecycle: `start()` loads the roots and starts everything; `stop()` ends it and returns once
// every task of the engine has ended (from inside the engine's own work it does not wait for
// itself). A stopped engine may start again. The transfer queue's hooks are installed at the
// first start and do nothing while the engine is stopped.
//
// Host callbacks run with no lock held, on whatever thread made the change (a host call, a
// task, a hook of the transfer queue), and statuses reach the host in the order they were made;
// none runs after `stop()` returns. They must be safe on any thread and return quickly.
//
// Thread safety: every method may be called from any thread. The engine's mutex guards its
// fields and is never held while calling the service's components, the watchers, the pass or a
// callback. Timers only start tasks, and every task holds the engine weakly.
class SyncEngine : public std::enable_shared_from_this<SyncEngine> {
 public:
  using Options = SyncEngineOptions;
  using Pass = Options::Pass;
  using StatusHandler = std::function<void(const SyncEngineStatus&)>;
  using QuotaHandler = std::function<void(std::int64_t usedBytes, std::int64_t quotaBytes)>;
  using QuickSendHandler = std::function<void()>;

  static constexpr std::string_view kPausedKey = "syncPaused";
  static constexpr double kPeriodicPullInterval = 600;
  static constexpr double kFeedChangeDelay = 0.2;
  static constexpr double kDroppedTransferDelay = 0.5;
  // After a finished transfer of a synced file: its pass sees the state the transfer left.
  static constexpr double kTransferredDelay = 0.3;
  static constexpr std::string_view kAccountRootName = "My Files";
  static constexpr std::string_view kOverlapMessage =
      "That folder overlaps an existing sync folder";
  static constexpr int kMaxReruns = 4;

  // Throws std::invalid_argument when `settleInterval` (seconds) is not finite or negative, and
  // std::system_error when the default notification center cannot be made.
  static std::shared_ptr<SyncEngine> create(std::shared_ptr<TarnwellService> service,
                                            std::shared_ptr<StatusDatabase> status,
                                            double settleInterval, Options options = {});
  ~SyncEngine();
  SyncEngine(const SyncEngine&) = delete;
  SyncEngine& operator=(const SyncEngine&) = delete;

  // --- Host interface ----------------------------------------------------------------------------
  // A new status handler is called at once with the current status.
  void setStatusHandler(StatusHandler handler) EXCLUDES(mutex_);
  void setQuotaHandler(QuotaHandler handler) EXCLUDES(mutex_);
  void setQuickSendHandler(QuickSendHandler handler) EXCLUDES(mutex_);
  SyncEngineStatus currentStatus() const EXCLUDES(mutex_);
  std::vector<SyncRoot> syncRoots() const EXCLUDES(mutex_);
  bool isPaused() const EXCLUDES(mutex_);
  double settleInterval() const { return settleInterval_; }

  // Returns once the first pull is done and the passes are scheduled. A second call does
  // nothing.
  void start() EXCLUDES(mutex_);
  void stop() EXCLUDES(mutex_);
  // Persisted; pulls go on while paused, passes are refused.
  void setPaused(bool paused) EXCLUDES(mutex_);
  // Pulls the change feed, then schedules every root at once.
  void pullAndReconcileAll() EXCLUDES(mutex_);
  // Requests a pass of the root after `delay` seconds (clamped to [0, 2^64 ns)), replacing a
  // request of the root that still waits. Nothing while stopped.
  void scheduleReconcile(const std::string& rootId, double delay) EXCLUDES(mutex_);
  // Runs the roots' passes one after another.
  void reconcileNow() EXCLUDES(mutex_);
  // Runs failed transfers again, then pulls.
  void retryErrors() EXCLUDES(mutex_);

  // --- Sync roots (host interface; they work whether or not the engine is started) -------------
  // Adds `folder` (absolute; standardised by its text) as a sync root paired with
  // `remoteFolderId`, else with the child folder of the folder's name in the account's root
  // folder (any letter case), made when there is none, and schedules its first pass. Throws
  // APIError::notSignedIn when no root folder id is known, APIError::badRequest(kOverlapMessage)
  // when the folder is, contains or lies inside an existing root's folder (through symbolic
  // links too), and what making the cloud folder throws; nothing is stored then.
  SyncRoot addRoot(const std::filesystem::path& folder,
                   std::optional<Bytes> bookmark = std::nullopt,
                   std::optional<std::string> remoteFolderId = std::nullopt) EXCLUDES(mutex_);
  // Lets the root's next pass carry out the cloud deletions that the mass-deletion brake holds
  // back (the root's notice names them), and schedules that pass. Used once: a later mass
  // deletion brakes again. An unknown id does nothing.
  void confirmDeletions(const std::string& rootId) EXCLUDES(mutex_);
  // Stops syncing the root: its stored entry, status rows and sync bases go; nothing in the
  // folder or the cloud is touched. An unknown id does nothing.
  void removeRoot(const std::string& rootId) EXCLUDES(mutex_);
  // Leaves a path of a root out of sync (with everything below it) or takes it in again
  // (with the exclusions below it). With `removeLocal`, an excluded item goes to the Trash, only
  // through the root's RootedFileSystem and only when nothing in it was changed or made locally
  // since it was last synced. A relative path with an empty, "." or ".." component, a leading
  // "/" or a NUL, and an unknown root, change nothing. Never throws.
  void setExcluded(const std::string& rootId, const std::string& relativePath, bool excluded,
                   bool removeLocal) EXCLUDES(mutex_);
  // The first root whose folder is the absolute path `containing` or holds it, compared by text
  // once the path is standardised; symbolic links are not resolved.
  std::optional<SyncRoot> root(std::string_view containing) const EXCLUDES(mutex_);
  // The index item that the local path mirrors: the root's cloud folder for a root's own
  // folder; none outside every root or when the index knows no such item.
  std::optional<IndexItem> remoteItem(std::string_view forLocalPath) const EXCLUDES(mutex_);

  // --- Engine work (the scheduler, the watchers and tests call these) ---------------------------
  // The per-root guard: runs the root's pass unless the engine is stopped or paused or the root
  // is unknown; while the root's pass runs, only asks it to run again.
  void reconcileRoot(const std::string& rootId) EXCLUDES(mutex_);
  // A batch of changed paths below a root: schedules its pass after the settle interval unless
  // every path is an ignored name or the engine's own write (a rescan always schedules).
  void handleFileEvents(const std::string& rootId, const std::vector<std::string>& paths,
                        bool rescan) EXCLUDES(mutex_);
  // What a finished transfer job means for sync state; the transfer queue's outcome hook.
  void handleOutcome(const TransferOutcome& outcome) EXCLUDES(mutex_);
  // When the root's request waits, its deadline.
  std::optional<Date> scheduledReconcile(const std::string& rootId) const EXCLUDES(mutex_);
  // Whether a series of passes of any root is under way.
  bool isReconciling() const EXCLUDES(mutex_);

  // --- For the pass -----------------------------------------------------------------------------
  const std::shared_ptr<TarnwellService>& service() const { return service_; }
  const std::shared_ptr<StatusDatabase>& statusDatabase() const { return status_; }
  OwnWriteTracker& ownWrites() { return ownWrites_; }
  const std::shared_ptr<const platform::Trash>& trash() const { return trash_; }
  const std::shared_ptr<Clock>& clock() const { return clock_; }
  DistributedNotificationCenter& notifications() const { return *notifications_; }
  const SyncRootIdentity::Lookup& rootIdentity() const { return rootIdentity_; }
  const ScanSystemCalls& scanCalls() const { return scanCalls_; }
  // Folders of this system's own that a root may hold and that are never synced nor watched:
  // the user's Trash and the app group's container.
  std::vector<std::filesystem::path> privateFolders() const;
  // Shown to the host from the next status on.
  void setLastError(std::string message) EXCLUDES(mutex_);
  // What the root's last pass left waiting for the user, replacing what an earlier pass said;
  // shown to the host from the next status on. An unknown root is not shown.
  void setRootNotices(const std::string& rootId, std::vector<std::string> notices) EXCLUDES(mutex_);
  // What the root's last scan left out of sync, replacing what an earlier pass left: each problem
  // not reported before gets one "Sync error" activity row, and the status row of each earlier
  // one that is gone is removed (a pass then writes the path's row anew when it has one).
  void setRootProblems(const SyncRoot& root, std::vector<ScanProblem> problems) EXCLUDES(mutex_);
  // What the root's last scan left out of sync; none for an unknown root or before its first
  // pass.
  std::vector<ScanProblem> rootProblems(const std::string& rootId) const EXCLUDES(mutex_);
  // The files of the root whose sync upload was dropped because they could not be read, by key,
  // as they stood then. A file changed or gone since is forgotten, so that it is tried again.
  std::unordered_map<std::string, UnreadableFile> unreadableFiles(const SyncRoot& root)
      EXCLUDES(mutex_);
  // Whether the host confirmed the root's held-back cloud deletions; the pass clears the
  // confirmation once it is used up.
  bool deletionsConfirmed(const std::string& rootId) const EXCLUDES(mutex_);
  void clearDeletionConfirmation(const std::string& rootId) EXCLUDES(mutex_);
  // Items whose local move failed for a reason other than a retryable error: local-move
  // detection passes over them for the rest of the engine's life.
  std::set<std::string> noMoveDetection() const EXCLUDES(mutex_);
  void addNoMoveDetection(const std::string& itemId) EXCLUDES(mutex_);

 private:
  class Busy;

  SyncEngine(std::shared_ptr<TarnwellService> service, std::shared_ptr<StatusDatabase> status,
             double settleInterval, Options options);

  void installQueueHooks() EXCLUDES(mutex_);
  // The local folder of a root the engine knows.
  std::optional<std::filesystem::path> rootPath(const std::string& rootId) const EXCLUDES(mutex_);
  void rebuildWatchers() EXCLUDES(mutex_);
  void startSocket() EXCLUDES(mutex_);
  void handleSocketEvent(const SyncSocketEvent& event) EXCLUDES(mutex_);
  void handleFeedChanges(const std::vector<Change>& changes) EXCLUDES(mutex_);
  void handleUploaded(const UploadJob& job, const RemoteFile& file) EXCLUDES(mutex_);
  // A sync download's verified file, about to be moved into place: marked quarantined when its
  // content came through a drop link, so that it never lies at its destination unmarked.
  void handlePlacing(const DownloadJob& job, const RemoteFile& file,
                     const std::filesystem::path& verified) EXCLUDES(mutex_);
  void handleDownloaded(const DownloadJob& job, const RemoteFile& file, const LocalStat& stat)
      EXCLUDES(mutex_);
  // A job deleted without a transfer: its root's pass runs again soon, and a sync upload whose
  // file is there but could not be read is remembered until the file changes.
  void handleDropped(const TransferOrigin& origin, const std::string& reason) EXCLUDES(mutex_);
  // Writes the roots to the store (and, with `withStatusRoots`, the status database's list)
  // until what was written is the engine's list: a change made meanwhile is written too.
  void saveRoots(bool withStatusRoots) EXCLUDES(mutex_);
  void refreshStatus() EXCLUDES(mutex_);
  // Whether the series of `rootId` runs once more (re-run `reruns` of at most kMaxReruns).
  bool takeRerunLocked(const std::string& rootId, int& reruns) REQUIRES(mutex_);
  // Ends the series of `rootId`; a re-run still asked for becomes a series of its own after the
  // settle interval (or sooner, when a request already waits for less).
  void endSeriesLocked(const std::string& rootId) REQUIRES(mutex_);
  void scheduleLocked(const std::string& rootId, double delay) REQUIRES(mutex_);
  // Cancels every transfer of the root that is not done (pending, running, failed, paused).
  void cancelTransfers(const std::string& rootId) EXCLUDES(mutex_);
  // Has the root's watcher (every root's when empty) look whether its folder is watched.
  void ensureWatching(const std::optional<std::string>& rootId) EXCLUDES(mutex_);
  // Runs the pass once; false when it was cancelled.
  bool runPass(const SyncRoot& root, std::stop_token stop) EXCLUDES(mutex_);
  void periodicPull() EXCLUDES(mutex_);

  // Starts `body` on the engine's task group while the engine is started; the task holds the
  // engine for as long as the body runs.
  void spawnTask(std::function<void(SyncEngine&)> body) EXCLUDES(mutex_);
  // The stop of the engine's current run: requested by stop().
  std::stop_token runToken() const EXCLUDES(mutex_);
  void leave() EXCLUDES(mutex_);
  std::optional<SyncRoot> rootLocked(const std::string& rootId) const REQUIRES(mutex_);
  std::optional<SyncRoot> rootById(const std::string& rootId) const EXCLUDES(mutex_);
  std::vector<std::string> rootIdsLocked() const REQUIRES(mutex_);
  void armPeriodicLocked() REQUIRES(mutex_);
  // state_.notices from notices_, in the order of the roots.
  void gatherNoticesLocked() REQUIRES(mutex_);
  // Queues the current status for the host; `deliver` hands queued statuses over in order.
  void publishLocked() REQUIRES(mutex_);
  void deliver() EXCLUDES(mutex_);

  // Constant after construction.
  const std::shared_ptr<TarnwellService> service_;
  const std::shared_ptr<StatusDatabase> status_;
  const double settleInterval_;
  const std::shared_ptr<Clock> clock_;
  const std::shared_ptr<InotifyDispatcher> dispatcher_;
  const std::shared_ptr<DistributedNotificationCenter> notifications_;
  const SharedDefaultsStore defaults_;
  const std::shared_ptr<platform::BookmarkProvider> bookmarks_;
  const std::shared_ptr<const platform::Trash> trash_;
  const Pass pass_;
  const SyncRootIdentity::Lookup rootIdentity_;
  const ScanSystemCalls scanCalls_;
  const Options::ShareMaintenance maintainShares_;
  OwnWriteTracker ownWrites_;  // guards itself

  mutable Mutex mutex_;  // guards everything below
  CondVar idle_;         // busy_ fell or a delivery ended
  std::vector<SyncRoot> roots_ GUARDED_BY(mutex_);
  std::uint64_t rootsRevision_ GUARDED_BY(mutex_) = 0;  // raised by every change of roots_
  // Shared so that a watcher can be asked to check its watches with no lock held.
  std::map<std::string, std::shared_ptr<FSEventWatcher>> watchers_ GUARDED_BY(mutex_);
  // One per root ever scheduled; stopping cancels them, only the destructor removes them.
  std::map<std::string, std::unique_ptr<Timer>> debounce_ GUARDED_BY(mutex_);
  std::set<std::string> reconciling_ GUARDED_BY(mutex_);
  std::set<std::string> rerun_ GUARDED_BY(mutex_);
  // The running series' own stop: requested by stop() (through run_) and by removing the root.
  std::map<std::string, std::stop_source> seriesStops_ GUARDED_BY(mutex_);
  std::set<std::string> noMoveDetection_ GUARDED_BY(mutex_);
  std::map<std::string, std::vector<std::string>> notices_ GUARDED_BY(mutex_);   // by root
  std::map<std::string, std::vector<ScanProblem>> problems_ GUARDED_BY(mutex_);  // by root
  // By root, then by key.
  std::map<std::string, std::unordered_map<std::string, UnreadableFile>> unreadable_
      GUARDED_BY(mutex_);
  std::set<std::string> confirmedDeletions_ GUARDED_BY(mutex_);  // root ids
  bool paused_ GUARDED_BY(mutex_) = false;
  bool started_ GUARDED_BY(mutex_) = false;
  bool hooksInstalled_ GUARDED_BY(mutex_) = false;
  std::optional<ChangeFeedClient::ObserverId> feedObserver_ GUARDED_BY(mutex_);
  // Folders whose access was opened at start, to be closed at stop.
  std::vector<std::filesystem::path> accessed_ GUARDED_BY(mutex_);
  // Stopped by stop() and the destructor: the tasks and passes of one run end with it.
  std::stop_source run_ GUARDED_BY(mutex_);
  // Tasks and calls at work in the engine; stop() waits for them.
  int busy_ GUARDED_BY(mutex_) = 0;
  SyncEngineStatus state_ GUARDED_BY(mutex_);
  std::deque<SyncEngineStatus> undelivered_ GUARDED_BY(mutex_);
  bool delivering_ GUARDED_BY(mutex_) = false;
  StatusHandler statusHandler_ GUARDED_BY(mutex_);
  QuotaHandler quotaHandler_ GUARDED_BY(mutex_);
  QuickSendHandler quickSendHandler_ GUARDED_BY(mutex_);

  // Timers start tasks here, so they go before it: the periodic timer is destroyed first, the
  // debounce timers in the destructor's body.
  TaskGroup tasks_;
  Timer periodic_;
};

}  // namespace tw
