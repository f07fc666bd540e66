#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "core/foundation/concurrency/Mutex.h"
#include "core/index/LocalIndex.h"
#include "core/index/TransferRecord.h"
#include "core/transfer/TransferOutcome.h"
#include "core/transfer/TransferQueue.h"

namespace tw::run {

// Runs a transfer queue over one index for as long as it lives, sends one job through it and
// watches that job the way a client's activity view would: by the job's row (state, progress,
// attempts, last error, next attempt). The queue retries a failure that may pass with back-off
// and gives up at once on one that will not, exactly as in the client.
//
// The row is read on the queue's thread each time the queue reports a change, so that no state
// of it is missed however busy the waiting thread is (a failed attempt shows for a few seconds
// only), and by the waiting thread at least every 100 ms for what the queue does not report.
//
// Thread safety: `wait` on one thread; the queue calls the handlers on its own threads.
class TransferRun {
 public:
  // Called on the waiting thread with each state of the job's row while it is not done; false
  // ends the wait.
  using Observer = std::function<bool(const TransferRecord& row)>;

  // Starts `queue`, whose rows live in `index`.
  TransferRun(std::shared_ptr<TransferQueue> queue, std::shared_ptr<LocalIndex> index);
  // Stops the queue (a job still running is cancelled) and waits until none of its threads
  // holds it any more, so that whoever owns it destroys it on their own thread.
  ~TransferRun();
  TransferRun(const TransferRun&) = delete;
  TransferRun& operator=(const TransferRun&) = delete;

  TransferQueue& queue() { return *queue_; }

  // The outcome of the job `id`, after every state of its row was observed; absent when the
  // observer ended the wait or `stop` was requested first.
  std::optional<TransferOutcome> wait(const std::string& id, const Observer& observe,
                                      std::stop_token stop) EXCLUDES(reports_->mutex);

 private:
  // What the queue's handlers report, shared with them: an outcome handler cannot be removed,
  // so the queue keeps it, and these, after the run.
  struct Reports {
    void rowChanged(LocalIndex& index) EXCLUDES(mutex);

    Mutex mutex;  // guards everything below
    CondVar changed;
    std::optional<std::string> watched GUARDED_BY(mutex);  // the job `wait` is waiting for
    std::deque<TransferRecord> rows GUARDED_BY(mutex);     // its states not yet observed
    std::optional<TransferOutcome> outcome GUARDED_BY(mutex);
  };

  const std::shared_ptr<TransferQueue> queue_;
  const long holders_;  // of the queue before it started: its owners, not its threads
  const std::shared_ptr<Reports> reports_;
};

}  // namespace tw::run
