/*
 * Lets a caller block on a queue that reports its results through a handler. An upload stores a
 * one-shot slot under its source path and hands the enqueue to a background task; then an outcome,
 * a failed enqueue or a stop takes the slot out under the lock and delivers to it after unlocking.
 * Transfer ids are kept apart from the slots, so the job of a caller that has already left can
 * still be cancelled once its enqueue returns.
 */
#include "core/fileprovider/UploadWaiter.h"

#include <utility>

#include "core/foundation/BestEffort.h"
#include "core/foundation/UUID.h"

namespace tw {

namespace {

constexpr const char* kAlreadyWaiting = "An upload of this file is already waiting.";

// Rethrowing is how the message is reached, so `error` must not be null; enqueueFailed gets it
// from current_exception() inside a handler.
std::string messageOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown error";
  }
}

}  // namespace

UploadWaiter::Failure UploadWaiter::Failure::cancelled() {
  return Failure("Cancelled", APIError::cancelled());
}

std::shared_ptr<UploadWaiter> UploadWaiter::create(std::shared_ptr<TransferQueue> queue) {
  // make_shared cannot reach the private constructor. The waiter has to be owned by a shared_ptr,
  // since the handler and the enqueue task are built from weak_from_this and shared_from_this.
  return std::shared_ptr<UploadWaiter>(new UploadWaiter(std::move(queue)));
}

UploadWaiter::UploadWaiter(std::shared_ptr<TransferQueue> queue) : queue_(std::move(queue)) {}

UploadWaiter::Bookkeeping UploadWaiter::bookkeeping() const {
  // One lock for all the counts, so they describe the same moment.
  MutexLock lock(mutex_);
  return Bookkeeping{.waiting = waiting_.size(),
                     .ids = idToPath_.size(),
                     .enqueued = enqueued_.size(),
                     .cancelledIds = cancelledIds_.size(),
                     .outcomesHandled = outcomesHandled_,
                     .resumed = resumed_};
}

UploadWaiter::Result UploadWaiter::upload(const UploadJob& job, std::stop_token stop) {
  // The handler goes in before the start, so that no outcome of a job the start sets running is
  // missed.
  installOutcomeHandler();
  queue_->start();
  const std::string id = randomUUIDString();
  const std::string& path = job.sourcePath;
  const auto caller = std::make_shared<OneShot<Result>>();
  std::optional<Result> result;
  {
    // Registered before the wait is stored: a stop from here on either finds the wait or is
    // seen by the set-up. Its destruction waits for a cancellation running elsewhere.
    const std::stop_callback onStop(stop, [this, &path, &id] { cancel(path, id); });
    beginWait(job, id, caller, stop);
    // Every way out of the wait resumes the caller: an outcome, a failed enqueue, a stop.
    result = caller->wait();
  }
  if (stop.stop_requested()) throw CancellationError();
  return std::move(*result);
}

void UploadWaiter::installOutcomeHandler() {
  // If registering throws, call_once leaves the flag unset and the next upload tries again.
  std::call_once(installed_, [this] {
    queue_->addOutcomeHandler([weak = weak_from_this()](const TransferOutcome& outcome) {
      if (const auto self = weak.lock()) self->handleOutcome(outcome);
    });
  });
}

void UploadWaiter::beginWait(const UploadJob& job, const std::string& id,
                             const std::shared_ptr<OneShot<Result>>& caller,
                             const std::stop_token& stop) {
  std::optional<Failure> answer;
  {
    MutexLock lock(mutex_);
    // Checked under the lock that cancel takes. A cancel that ran earlier found nothing stored,
    // but the token already reads as stopped here; one that runs later finds the entries added
    // below.
    if (stop.stop_requested()) {
      answer = Failure::cancelled();
    } else if (waiting_.count(job.sourcePath) > 0) {
      // Storing this caller would leave the one already waiting without a resumption.
      answer = Failure(kAlreadyWaiting, std::nullopt);
    } else {
      waiting_.emplace(job.sourcePath, Waiting{id, caller});
      idToPath_.emplace(id, job.sourcePath);
    }
  }
  // Answered after unlocking, because resume takes the same mutex to count.
  if (answer) {
    resume(caller, Result{std::move(*answer)});
    return;
  }
  try {
    // The task owns copies of the job and id: a stop can let the caller return, and its job go out
    // of scope, while the enqueue still runs.
    tasks_.spawn([self = shared_from_this(), job, id](std::stop_token) { self->enqueue(job, id); });
  } catch (const std::exception&) {
    // The wait is stored by now, so a task that cannot start must become a failure or the caller
    // would never wake.
    enqueueFailed(id, job.sourcePath, std::current_exception());
  }
}

void UploadWaiter::enqueue(const UploadJob& job, const std::string& id) {
  try {
    // The id the queue returns is the one given.
    queue_->enqueueUpload(job, id);
  } catch (...) {
    enqueueFailed(id, job.sourcePath, std::current_exception());
    return;
  }
  didEnqueue(id, job.sourcePath);
}

void UploadWaiter::didEnqueue(const std::string& id, const std::string& path) {
  {
    MutexLock lock(mutex_);
    // Erasing tests and clears the mark left by cancel in one step: 0 means no stop came during
    // the enqueue, 1 means one did and the job has to be cancelled here.
    if (cancelledIds_.erase(id) == 0) {
      // An outcome that came before the enqueue returned has forgotten the id already: keep
      // no stale id.
      if (idToPath_.count(id) > 0) enqueued_.insert(id);
      return;
    }
    forgetLocked(path);
  }
  // The caller was cancelled while the enqueue ran.
  cancelOnQueue(id);
}

void UploadWaiter::enqueueFailed(const std::string& id, const std::string& path,
                                 std::exception_ptr error) {
  std::shared_ptr<OneShot<Result>> caller;
  {
    MutexLock lock(mutex_);
    // didEnqueue will not run for this id, so a mark left by cancel would otherwise stay for good.
    cancelledIds_.erase(id);
    caller = finishLocked(path);
  }
  resume(caller, Result{Failure(messageOf(error), apiErrorOf(error))});
}

void UploadWaiter::handleOutcome(const TransferOutcome& outcome) {
  std::shared_ptr<OneShot<Result>> caller;
  std::optional<Result> result;
  {
    MutexLock lock(mutex_);
    // Counted before the early returns, so downloads and outcomes of unknown ids are included.
    ++outcomesHandled_;
    if (const auto* uploaded = std::get_if<TransferOutcome::Uploaded>(&outcome.value)) {
      // An upload names no transfer id: its source path is the key.
      caller = finishLocked(uploaded->job.sourcePath);
      result = Result{Result::Uploaded{uploaded->file, uploaded->job}};
    } else if (const auto* failed = std::get_if<TransferOutcome::Failed>(&outcome.value)) {
      const auto it = idToPath_.find(failed->id);
      if (it == idToPath_.end()) return;
      // Copied because finishLocked erases this map entry while still comparing paths with its
      // argument; a reference into the map would dangle.
      caller = finishLocked(std::string(it->second));
      result = Result{Failure(failed->error, failed->apiError)};
    } else if (const auto* dropped = std::get_if<TransferOutcome::Dropped>(&outcome.value)) {
      const auto it = idToPath_.find(dropped->id);
      if (it == idToPath_.end()) return;
      caller = finishLocked(std::string(it->second));
      result = Result{Failure(dropped->reason, std::nullopt)};
    } else {
      return;  // downloads are no concern of the waiter
    }
  }
  resume(caller, std::move(*result));
}

void UploadWaiter::cancel(const std::string& path, const std::string& id) {
  std::shared_ptr<OneShot<Result>> caller;
  bool cancelNow = false;
  {
    MutexLock lock(mutex_);
    const auto it = waiting_.find(path);
    if (it != waiting_.end() && it->second.id == id) {
      caller = std::move(it->second.caller);
      waiting_.erase(it);
    }
    // An unknown id was never stored or is already finished, and needs nothing more. A known one
    // is either on the queue, and cancelled below after unlocking, or still being enqueued, and
    // only marked.
    if (idToPath_.count(id) > 0) {
      if (enqueued_.count(id) > 0) {
        forgetLocked(path);
        cancelNow = true;
      } else {
        // The enqueue is still under way: didEnqueue cancels the job once it returns.
        cancelledIds_.insert(id);
      }
    }
  }
  resume(caller, Result{Failure::cancelled()});
  if (cancelNow) cancelOnQueue(id);
}

// Whoever takes the entry out is the one to resume the caller; a later outcome or stop finds no
// entry and gets null.
std::shared_ptr<OneShot<UploadWaiter::Result>> UploadWaiter::finishLocked(const std::string& path) {
  std::shared_ptr<OneShot<Result>> caller;
  const auto it = waiting_.find(path);
  if (it != waiting_.end()) {
    caller = std::move(it->second.caller);
    waiting_.erase(it);
  }
  forgetLocked(path);
  return caller;
}

// The map is keyed by id, so finding a path takes a full scan. Marks in `cancelledIds_` are left
// alone, as didEnqueue may still have to act on them.
void UploadWaiter::forgetLocked(const std::string& path) {
  for (auto it = idToPath_.begin(); it != idToPath_.end();) {
    if (it->second == path) {
      enqueued_.erase(it->first);
      it = idToPath_.erase(it);
    } else {
      ++it;
    }
  }
}

void UploadWaiter::resume(const std::shared_ptr<OneShot<Result>>& caller, Result result) {
  if (!caller) return;
  {
    MutexLock lock(mutex_);
    // Counted before delivery, so the tally includes this caller by the time its upload returns.
    ++resumed_;
  }
  caller->deliver(std::move(result));
}

void UploadWaiter::cancelOnQueue(const std::string& id) {
  // An exception must not escape: this can run inside a stop callback, where it would terminate
  // the process.
  bestEffort(logger_, "cancelling the upload of a cancelled caller", [&] { queue_->cancel(id); });
}

}  // namespace tw
