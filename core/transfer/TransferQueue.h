#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "core/foundation/Log.h"
#include "core/foundation/concurrency/Clock.h"
#include "core/foundation/concurrency/Mutex.h"
#include "core/foundation/concurrency/RandomSource.h"
#include "core/foundation/concurrency/TaskGroup.h"
#include "core/foundation/concurrency/Timer.h"
#include "core/index/TransferRecord.h"
#include "core/index/TransferStore.h"
#include "core/transfer/DownloadJob.h"
#include "core/transfer/TransferFailure.h"
#include "core/transfer/TransferOrigin.h"
#include "core/transfer/TransferOutcome.h"
#include "core/transfer/TransferPipeline.h"
#include "core/transfer/TransferQueueErrors.h"
#include "core/transfer/TransferQueueStats.h"
#include "core/transfer/UploadJob.h"

namespace tw {

// The persistent, retrying queue of upload and download jobs. Every job is one row of the
// `transfers` table of a LocalIndex, so a job that was queued, running or waiting for a retry
// carries on when a later process starts the queue. The queue decides which rows run (at most
// `maxConcurrent` at once, uploads that need an unmetered network held back on a metered one),
// runs each on a job thread through the pipeline, classifies failures into retry with
// back-off, permanent failure or removal, writes the outcome into the row and the activity log,
// and tells its handlers.
//
// Lifecycle: built stopped, not paused, on an unmetered network. Nothing runs before `start()`;
// enqueueing before that only writes rows. `stop()` cancels the running jobs and waits until
// they have ended (a cancelled transfer ends within one network read or one chunk), their rows
// back to pending and their outcomes and handler calls made; after it returns no handler of the
// queue runs until the next `start()`. A `stop()` called from inside a handler or a job of this
// queue does not wait for itself; the next `start()` or the destructor waits for what remains.
// The destructor stops and joins its threads; a job that is still inside its pipeline then
// leaves its row running, which the next `start()` turns back to pending.
//
// Handlers: outcome handlers get every outcome of a job that ran (uploaded, downloaded, failed,
// dropped), one after another on the job's thread, before the job leaves the running set. The
// change handler is told after every change of the rows or of the queue's state (progress
// notices of the pipelines arrive on a task of their own, coalesced, so a slow handler never
// holds up a transfer); the own-write handler about files the pipelines wrote; the placing
// handler with a download's complete and verified file just before it is moved to its
// destination, so that what it does to the file (an attribute, say) is there the moment the
// file appears, also when the process ends between the two. Handlers are called
// from the queue's threads (and from the thread of a public call), possibly from several at once,
// and never with a lock of the queue held: a handler may enqueue, cancel, pause or read the queue.
//
// Thread safety: every public method may be called from any thread, including from handlers.
// The queue's state sits under `mutex_`, which is never held while calling the local index, a
// pipeline or a handler. `rowStateMutex_` orders the paused flag with the rows' paused state
// and dedupe-key replacement with the release of the replaced rows; it is held only around
// calls into the local index, which never calls out. The wake-up timer is armed only by the
// one pump loop that runs at a time.
class TransferQueue : public std::enable_shared_from_this<TransferQueue> {
 public:
  using PermanentFailure = TransferPermanentFailure;
  using RetryLater = TransferRetryLater;
  using DropReason = TransferDropReason;

  using OutcomeHandler = std::function<void(const TransferOutcome&)>;
  using OwnWriteHandler = std::function<void(const std::string& path, const LocalStat& stat)>;
  using ChangeHandler = std::function<void()>;
  using PlacingHandler = std::function<void(const DownloadJob& job, const RemoteFile& file,
                                            const std::filesystem::path& verified)>;
  // The directory that jobs of an origin must stay inside, when there is one: a download then
  // reaches its destination's directory from there without following a symbolic link (see
  // DownloadPipeline). Called on job threads, with no lock of the queue held.
  using ContainmentResolver =
      std::function<std::optional<std::filesystem::path>(const TransferOrigin& origin)>;

  static constexpr int kDefaultMaxConcurrent = 3;
  static constexpr std::int64_t kExtraRowsPerFill = 20;
  static constexpr double kDoneRowsKeptSeconds = 86400;
  static constexpr double kIdleWakeSeconds = 60;
  static constexpr double kMinWakeSeconds = 1;
  static constexpr double kMaxWakeSeconds = 300;
  static constexpr std::int64_t kNudgeLimit = 500;
  static constexpr std::int64_t kSnapshotLimit = 500;
  static constexpr std::int64_t kQueryLimit = 10000;
  static constexpr std::int64_t kCancelAllLimit = 1000000;

  struct Options {
    std::shared_ptr<Clock> clock;          // the system clock when null
    std::shared_ptr<RandomSource> random;  // back-off jitter; the system source when null
  };

  static std::shared_ptr<TransferQueue> create(std::shared_ptr<TransferStore> index,
                                               std::shared_ptr<TransferPipeline> pipeline,
                                               Options options = {});
  ~TransferQueue();
  TransferQueue(const TransferQueue&) = delete;
  TransferQueue& operator=(const TransferQueue&) = delete;

  // Handlers. An outcome handler cannot be removed; the key tells registrations apart.
  std::string addOutcomeHandler(OutcomeHandler handler);
  void setOwnWriteHandler(OwnWriteHandler handler);  // an empty function clears it
  void setChangeHandler(ChangeHandler handler);      // an empty function clears it
  void setPlacingHandler(PlacingHandler handler);    // an empty function clears it
  // Jobs that start afterwards ask it; an empty function clears it.
  void setContainmentResolver(ContainmentResolver resolver);

  // Most jobs started at once (at least 1).
  void setMaxConcurrent(int maxConcurrent);

  // Starting, stopping, pausing.
  // The first start turns rows left running by an earlier process back to pending and deletes
  // done rows created more than a day ago; a later one only looks for work.
  void start();
  void stop();
  bool isPaused() const;
  // Pausing cancels the running jobs (their rows end paused) and holds pending rows paused;
  // resuming makes paused rows pending again.
  void setPaused(bool paused);
  // On a metered network uploads that require an unmetered one stay pending.
  void setExpensiveNetwork(bool expensive);

  // Maintenance and queries.
  // Makes pending rows that wait for a retry runnable now (the 500 oldest).
  void nudge();
  // Makes failed rows pending again with no attempts, keeping one row per dedupe key; the rows
  // it drops are released like cancelled ones.
  void retryFailed();
  // Deletes the job. A running job is cancelled and its row deleted when its thread ends (also
  // when the cancel arrives while the job's failure is being handled); a queued one is deleted
  // now and released (staged source, open upload, partial file) on a task of the queue, so the
  // caller never waits for the network.
  void cancel(const std::string& id);
  // The same for every failed row, or every row that is not done. Returns the rows read.
  std::int64_t cancelAll(bool onlyFailed);
  // The rows that are not done, oldest first (at most 500).
  std::vector<TransferRecord> snapshot();
  TransferQueueStats stats();
  // Whether a pending, running or paused row has this origin.
  bool hasActiveJob(const TransferOrigin& origin);
  // The state of the newest row of each origin among the rows that are not done.
  std::map<TransferOrigin, TransferRecord::State> activeOrigins();
  // The same for the sync origins of one root, as relative path → state, over every row that
  // is not done (no limit: a sync pass must see them all). Throws what the index's read throws.
  std::map<std::string, TransferRecord::State> syncTransferStates(const std::string& rootId);

  // Enqueueing. Both store a new row (pending, or paused while the queue is paused), replacing
  // a pending, failed or paused row with the same dedupe key, whose held resources are then
  // released. They throw when the job cannot be encoded (JSONEncodingError, also for a path or
  // name that is not valid UTF-8) or the row cannot be stored; nothing is stored then.
  std::string enqueueUpload(const UploadJob& job, const std::string& id);
  std::string enqueueDownload(const DownloadJob& job, const std::string& title, std::int64_t size);

  // The origin of the job a row holds; absent when its payload does not decode.
  static std::optional<TransferOrigin> origin(const TransferRecord& record);

 private:
  friend class TransferJobContext;

  // What a job thread needs besides the queue itself; shared with the queue, never changed.
  struct Environment {
    std::shared_ptr<TransferStore> index;
    std::shared_ptr<TransferPipeline> pipeline;
    std::shared_ptr<Clock> clock;
    std::shared_ptr<RandomSource> random;
  };

  // A job the queue started (or is starting) and has not yet seen end.
  struct RunningJob {
    std::stop_source stop;
    std::uint64_t generation = 0;
  };

  TransferQueue(Environment environment);

  Date now() const { return env_.clock->now(); }

  // Pumping: at most one fill loop at a time; requests during one cause one more pass.
  void requestPump();
  bool claimPump();  // true: the caller runs pumpLoop()
  void pumpLoop();
  void fill(Date at);
  // Gives up the slot fill() reserved for a job that did not start.
  void releaseSlot(const TransferRecord& record, std::uint64_t generation);
  // Work that may call handlers (pump loops, job threads, change notices) counts in `busy_`
  // from the moment it is decided until its last handler call.
  void endWork();
  // Runs `body` on a task of the queue for work already counted in `busy_`. When no thread can be
  // had, `unclaim` gives back the claim that asked for it and the work is uncounted.
  void spawnWork(const char* what, void (TransferQueue::*body)(),
                 const std::function<void()>& unclaim);
  // Until `busy_` (or, with onlyStopped, the jobs stop() cancelled) has drained; returns at
  // once when called from the queue's own work.
  void waitForWork(bool onlyStopped);
  bool mayStartLocked() const REQUIRES(mutex_);
  std::int64_t activeJobsLocked() const REQUIRES(mutex_);
  void scheduleWake(Date lookedAt);  // only from the pump loop

  // Jobs.
  static void jobMain(std::weak_ptr<TransferQueue> weak, Environment env, TransferRecord record,
                      std::uint64_t generation, std::stop_token stop);
  void handleFailure(TransferRecord record, const std::exception_ptr& error);
  void jobFinished(const std::string& id, std::uint64_t generation, bool failed);
  void emit(const TransferOutcome& outcome);
  // Releases what a row that will never run again holds; never throws.
  static void discard(const Environment& env, const TransferRecord& record);
  // The same for rows already deleted, on a task, so that no caller waits for the network.
  void release(std::vector<TransferRecord> rows);
  void deleteRow(const std::string& id);

  // Enqueueing.
  std::string enqueue(TransferRecord record, const std::optional<std::string>& dedupeKey);

  // Handlers, called with no lock held.
  void notifyChange();
  void notifyOwnWrite(const std::string& path, const LocalStat& stat);
  void notifyPlacing(const DownloadJob& job, const RemoteFile& file,
                     const std::filesystem::path& verified);
  std::optional<std::filesystem::path> containment(const TransferOrigin& origin);
  // A change notice delivered on a task: notices that arrive while one is delivered coalesce.
  void noticeChange();
  void deliverNotices();

  const Environment env_;  // constant after construction
  const Logger logger_{"TransferQueue"};

  Mutex rowStateMutex_;  // see the class comment

  mutable Mutex mutex_ ACQUIRED_AFTER(rowStateMutex_);  // guards everything below
  int maxConcurrent_ GUARDED_BY(mutex_) = kDefaultMaxConcurrent;
  bool started_ GUARDED_BY(mutex_) = false;
  bool paused_ GUARDED_BY(mutex_) = false;
  bool expensiveNetwork_ GUARDED_BY(mutex_) = false;
  int discarding_ GUARDED_BY(mutex_) = 0;  // cancelAll calls in progress
  bool filling_ GUARDED_BY(mutex_) = false;
  bool refillRequested_ GUARDED_BY(mutex_) = false;
  std::int64_t busy_ GUARDED_BY(mutex_) = 0;  // see endWork()
  CondVar idle_;                              // busy_ or stopping_ went down
  bool changeNoticed_ GUARDED_BY(mutex_) = false;
  bool deliveringNotices_ GUARDED_BY(mutex_) = false;
  std::uint64_t nextGeneration_ GUARDED_BY(mutex_) = 1;
  std::map<std::string, RunningJob> running_ GUARDED_BY(mutex_);
  // Jobs cancelled by stop() whose threads have not ended yet: no new job starts their rows.
  std::set<std::string> stopping_ GUARDED_BY(mutex_);
  std::set<std::string> userCancelled_ GUARDED_BY(mutex_);  // running jobs the user cancelled
  // Queued rows being deleted by a cancel right now.
  std::multiset<std::string> cancelling_ GUARDED_BY(mutex_);
  std::vector<std::pair<std::string, OutcomeHandler>> outcomeHandlers_ GUARDED_BY(mutex_);
  OwnWriteHandler ownWriteHandler_ GUARDED_BY(mutex_);
  ChangeHandler changeHandler_ GUARDED_BY(mutex_);
  PlacingHandler placingHandler_ GUARDED_BY(mutex_);
  ContainmentResolver containmentResolver_ GUARDED_BY(mutex_);

  Timer wakeTimer_;  // pumps again when the next row is due (or after an idle minute)
  TaskGroup tasks_;  // last: destroyed (stopped and joined) before everything above
};

}  // namespace tw
