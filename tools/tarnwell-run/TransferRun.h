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
#include "core/transfer/PipelineServices.h"
#include "core/transfer/TransferOutcome.h"
#include "core/transfer/TransferQueue.h"

namespace tw::run {

// A transfer queue of its own over one index, through which the run sends one job and watches it
// the way a client's activity view would: by the job's row (state, progress, attempts, last
// error, next attempt). The queue retries a failure that may pass with back-off and gives up at
// once on one that will not, exactly as in the client.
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

  TransferRun(std::shared_ptr<LocalIndex> index, PipelineServices services);
  // Stops the queue (a job still running is cancelled) and destroys it on this thread, which
  // joins its threads.
  ~TransferRun();
  TransferRun(const TransferRun&) = delete;
  TransferRun& operator=(const TransferRun&) = delete;

  TransferQueue& queue() { return *queue_; }

  // The outcome of the job `id`, after every state of its row was observed; absent when the
  // observer ended the wait or `stop` was requested first.
  std::optional<TransferOutcome> wait(const std::string& id, const Observer& observe,
                                      std::stop_token stop) EXCLUDES(mutex_);

 private:
  void rowChanged(LocalIndex& index) EXCLUDES(mutex_);

  std::shared_ptr<TransferQueue> queue_;

  Mutex mutex_;  // guards everything below
  CondVar changed_;
  std::optional<std::string> watched_ GUARDED_BY(mutex_);  // the job `wait` is waiting for
  std::deque<TransferRecord> rows_ GUARDED_BY(mutex_);     // its states not yet observed
  std::optional<TransferOutcome> outcome_ GUARDED_BY(mutex_);
};

}  // namespace tw::run
