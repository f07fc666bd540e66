#pragma once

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
// Thread safety: `wait` on one thread; the queue calls the outcome handler on its own threads.
class TransferRun {
 public:
  // Called on the waiting thread with the job's row while it is not done, after each change of
  // the queue and at least every 100 ms; false ends the wait.
  using Observer = std::function<bool(const TransferRecord& row)>;

  TransferRun(std::shared_ptr<LocalIndex> index, PipelineServices services);
  // Stops the queue and waits for its threads: a job still running is cancelled.
  ~TransferRun();
  TransferRun(const TransferRun&) = delete;
  TransferRun& operator=(const TransferRun&) = delete;

  TransferQueue& queue() { return *queue_; }

  // The outcome of the job `id`; absent when the observer ended the wait or `stop` was
  // requested first.
  std::optional<TransferOutcome> wait(const std::string& id, const Observer& observe,
                                      std::stop_token stop) EXCLUDES(mutex_);

 private:
  std::shared_ptr<TransferQueue> queue_;

  Mutex mutex_;  // guards everything below
  CondVar changed_;
  bool dirty_ GUARDED_BY(mutex_) = false;  // the queue changed since the last look
  std::optional<TransferOutcome> outcome_ GUARDED_BY(mutex_);
};

}  // namespace tw::run
