#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <variant>

#include "core/api/APIError.h"
#include "core/foundation/Error.h"
#include "core/foundation/Log.h"
#include "core/foundation/concurrency/Mutex.h"
#include "core/foundation/concurrency/OneShot.h"
#include "core/foundation/concurrency/TaskGroup.h"
#include "core/transfer/TransferOutcome.h"
#include "core/transfer/TransferQueue.h"
#include "core/transfer/UploadJob.h"
#include "core/wire/Entities.h"

namespace tw {

// Turns an upload on the persistent, retrying TransferQueue into one call that blocks until the
// queue reports what became of that job: the File Provider requests that save a file wait here
// for the server's new file record.
//
// A wait is keyed by the job's `sourcePath` (an `uploaded` outcome names only its job), so at
// most one `upload` per source path may wait at a time; a second one for a path that is still
// waiting is answered at once with a failure and enqueues nothing. Each upload makes one
// transfer id, a new lower-case UUID.
//
// The outcome handler is registered on the queue at the first upload and never removed (the
// queue cannot remove one); it holds the waiter weakly, so outcomes that arrive after the waiter
// is gone are dropped. A retryable failure inside the queue produces no outcome: the caller
// keeps waiting, and the waiter sets no time limit of its own.
//
// Thread safety: every public method may be called from any thread. The state sits under
// `mutex_`, which is never held while calling the queue or resuming a caller. The enqueue of
// each upload runs on a task of the waiter that holds it until the enqueue has returned, so a
// caller cancelled meanwhile still gets its job cancelled on the queue afterwards. A stop of a
// caller's token runs the cancellation on the thread that requests the stop (at once, on the
// caller's thread, when it was requested already); it blocks that thread only for the queue's
// cancel, which never waits for the network.
class UploadWaiter : public std::enable_shared_from_this<UploadWaiter> {
 public:
  // Why an upload did not end with a file record. `what()` is the message shown for it.
  class Failure : public Error {
   public:
    Failure(std::string message, std::optional<APIError> apiError)
        : Error(std::move(message)), apiError_(std::move(apiError)) {}

    // The caller was cancelled: "Cancelled" with APIError::cancelled().
    static Failure cancelled();

    const std::string& message() const { return description(); }
    // The server-side classification when there is one, so that the caller can map the
    // failure to an error of its own.
    const std::optional<APIError>& apiError() const { return apiError_; }

    // Equal messages, and API errors both absent or both present and equal.
    bool operator==(const Failure& other) const {
      return message() == other.message() && apiError_ == other.apiError_;
    }

   private:
    std::optional<APIError> apiError_;
  };

  // What one upload came to.
  struct Result {
    // The file record the server created or updated, and the job as the queue reported it.
    struct Uploaded {
      RemoteFile file;
      UploadJob job;
    };

    std::variant<Uploaded, Failure> value;
  };

  // What the waiter holds right now and what it has done so far, for diagnostics and tests.
  struct Bookkeeping {
    std::size_t waiting = 0;           // callers suspended
    std::size_t ids = 0;               // transfer ids not yet forgotten
    std::size_t enqueued = 0;          // ids whose enqueue returned while they were still known
    std::size_t cancelledIds = 0;      // ids whose caller was cancelled during their enqueue
    std::int64_t outcomesHandled = 0;  // outcomes the queue handed to this waiter
    std::int64_t resumed = 0;          // resumptions of callers (one per call of `upload`)
  };

  // Stores the queue and nothing else: the handler is registered and the queue started by the
  // first upload.
  static std::shared_ptr<UploadWaiter> create(std::shared_ptr<TransferQueue> queue);
  UploadWaiter(const UploadWaiter&) = delete;
  UploadWaiter& operator=(const UploadWaiter&) = delete;

  // Registers the outcome handler (once), starts the queue (every time: a started queue only
  // fills its free job slots), enqueues the job and blocks until it is resumed: with `uploaded`
  // when the queue reports the upload done, with a failure when the enqueue throws or the queue
  // reports the job failed or dropped. A stop of `stop` resumes the caller at once and cancels
  // its job on the queue (right after its enqueue returns when that is still under way).
  // Throws only CancellationError, when `stop` was requested by the time the wait ended; the
  // result is then discarded. The caller keeps the waiter alive during the call.
  Result upload(const UploadJob& job, std::stop_token stop = {});

  Bookkeeping bookkeeping() const;

 private:
  // A suspended caller: the transfer id its upload made and where its result goes.
  struct Waiting {
    std::string id;
    std::shared_ptr<OneShot<Result>> caller;
  };

  explicit UploadWaiter(std::shared_ptr<TransferQueue> queue);

  void installOutcomeHandler();
  void handleOutcome(const TransferOutcome& outcome);
  // Stores the wait and starts the enqueue; or, for a caller already cancelled or a path that
  // is already waiting, resumes the caller at once without storing or enqueueing anything.
  void beginWait(const UploadJob& job, const std::string& id,
                 const std::shared_ptr<OneShot<Result>>& caller, const std::stop_token& stop);
  void enqueue(const UploadJob& job, const std::string& id);
  void didEnqueue(const std::string& id, const std::string& path);
  void enqueueFailed(const std::string& id, const std::string& path, std::exception_ptr error);
  // The effect of stopping the caller that waits on `path` with transfer id `id`. The id keeps
  // the stop of a caller that never waited (a duplicate path) from touching the one that does.
  void cancel(const std::string& path, const std::string& id);
  // Takes the caller waiting on `path` out of `waiting_` (null when none) and forgets the
  // path's ids; the caller is resumed with `resume` once the lock is released.
  std::shared_ptr<OneShot<Result>> finishLocked(const std::string& path) REQUIRES(mutex_);
  void forgetLocked(const std::string& path) REQUIRES(mutex_);
  // Resumes a caller that is no longer in `waiting_` (nothing when null).
  void resume(const std::shared_ptr<OneShot<Result>>& caller, Result result) EXCLUDES(mutex_);
  void cancelOnQueue(const std::string& id);

  // Constant after construction.
  const std::shared_ptr<TransferQueue> queue_;
  const Logger logger_{"UploadWaiter"};
  // Concurrent first uploads register one handler, and none goes on before it is registered.
  std::once_flag installed_;

  mutable Mutex mutex_;                                             // guards everything below
  std::map<std::string, Waiting> waiting_ GUARDED_BY(mutex_);       // by source path
  std::map<std::string, std::string> idToPath_ GUARDED_BY(mutex_);  // transfer id -> path
  std::set<std::string> enqueued_ GUARDED_BY(mutex_);
  std::set<std::string> cancelledIds_ GUARDED_BY(mutex_);
  std::int64_t outcomesHandled_ GUARDED_BY(mutex_) = 0;
  std::int64_t resumed_ GUARDED_BY(mutex_) = 0;

  TaskGroup tasks_;  // last: the enqueue tasks
};

}  // namespace tw
