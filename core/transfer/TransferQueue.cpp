/*
 * Runs upload and download jobs kept as rows of a transfer index, a limited number at a time, each
 * on its own thread. Enqueueing inserts a row and requests a pump; the pump's fill pass reserves a
 * slot, marks the row running and spawns jobMain, which records how the job ended. A finished,
 * failed or dropped job goes to the outcome handlers, and jobFinished then frees the slot and
 * pumps again. mutex_ guards the state in memory, rowStateMutex_ the choice between paused and
 * pending; where both are needed, rowStateMutex_ comes first. Handlers and index calls run without
 * mutex_.
 */
#include "core/transfer/TransferQueue.h"

#include <algorithm>
#include <filesystem>

#include "core/foundation/BestEffort.h"
#include "core/foundation/CheckedArithmetic.h"
#include "core/foundation/TWJSON.h"
#include "core/foundation/Text.h"
#include "core/foundation/UUID.h"
#include "core/foundation/concurrency/WorkScope.h"

namespace tw {

namespace {

using State = TransferRecord::State;
using Kind = TransferRecord::Kind;

// For the job threads and job contexts, which may outlive the queue.
const Logger jobLogger("TransferQueue");

// Throws on a payload that does not decode, so callers either wrap it in bestEffort or let the
// error fail the job.
template <class Job>
Job decodeJob(const Bytes& payload) {
  return TWJSON::decode<Job>(stringOf(payload));
}

template <class Job>
Bytes encodeJob(const Job& job) {
  return bytesOf(TWJSON::encode(job));
}

// The error_code overload keeps a missing or undeletable file from throwing, since cleanup must
// not change how a job ends.
void removeFile(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

// Writes the whole row; the queue carries on when the index cannot store it.
void writeRowTo(TransferStore& index, const TransferRecord& record) {
  try {
    index.updateTransfer(record);
  } catch (const std::exception& e) {
    jobLogger.error(std::string("Could not write a transfer row: ") + e.what());
  }
}

void logTo(TransferStore& index, Kind kind, const std::string& title,
           const std::optional<std::string>& detail, bool isError) {
  index.log(kind == Kind::download ? "download" : "upload", title, detail, isError);
}

// JSON would store text that is not UTF-8 with its bad bytes replaced, and the job would then
// name another file than the caller meant.
void requireUTF8(const std::string& text, const std::string& what) {
  if (!Text::isValidUTF8(text)) throw JSONEncodingError(what + " is not valid UTF-8");
}

}  // namespace

// Job context.

TransferJobContext::TransferJobContext(std::weak_ptr<TransferQueue> queue,
                                       std::shared_ptr<TransferStore> index, std::stop_token stop)
    : queue_(std::move(queue)), index_(std::move(index)), stop_(std::move(stop)) {}

void TransferJobContext::throwIfCancelled() const {
  if (stop_.stop_requested()) throw CancellationError();
}

void TransferJobContext::saveJob(const UploadJob& job, TransferRecord& record) const {
  // The payload is assigned only after encoding has returned, so an exception leaves the old one
  // whole, and the row is written either way.
  bestEffort(jobLogger, "encoding an upload job", [&] { record.payload = encodeJob(job); });
  writeRowTo(*index_, record);
}

void TransferJobContext::saveJob(const DownloadJob& job, TransferRecord& record) const {
  bestEffort(jobLogger, "encoding a download job", [&] { record.payload = encodeJob(job); });
  writeRowTo(*index_, record);
}

void TransferJobContext::reportProgress(TransferRecord& record, std::int64_t progress,
                                        std::int64_t total) const {
  // The caller's record is updated too, because a later saveJob writes the whole row and would
  // otherwise put the old progress back.
  record.progress = progress;
  record.total = total;
  bestEffort(jobLogger, "saving a transfer's progress",
             [&] { index_->setTransferProgress(record.id, progress, total); });
  // The index write above needs no queue. noticeChange only flags the change, so a slow change
  // handler does not hold up the transfer.
  if (auto queue = queue_.lock()) queue->noticeChange();
}

void TransferJobContext::reportOwnWrite(const std::string& path, const LocalStat& stat) const {
  if (auto queue = queue_.lock()) queue->notifyOwnWrite(path, stat);
}

void TransferJobContext::beforePlacing(const DownloadJob& job, const RemoteFile& file,
                                       const std::filesystem::path& verified) const {
  if (auto queue = queue_.lock()) queue->notifyPlacing(job, file, verified);
}

std::optional<std::filesystem::path> TransferJobContext::containment(
    const TransferOrigin& origin) const {
  if (auto queue = queue_.lock()) return queue->containment(origin);
  return std::nullopt;
}

// Construction.

std::shared_ptr<TransferQueue> TransferQueue::create(std::shared_ptr<TransferStore> index,
                                                     std::shared_ptr<TransferPipeline> pipeline,
                                                     Options options) {
  // The queue has to be owned by a shared_ptr: its tasks and timer reach it through
  // weak_from_this, which would be empty otherwise, and they would then do nothing.
  Environment env{
      std::move(index), std::move(pipeline),
      options.clock ? std::move(options.clock) : std::shared_ptr<Clock>(SystemClock::shared()),
      options.random ? std::move(options.random)
                     : std::shared_ptr<RandomSource>(SystemRandomSource::shared())};
  return std::shared_ptr<TransferQueue>(new TransferQueue(std::move(env)));
}

// The timer is built from env_.clock, so env_ must stay declared before wakeTimer_ in the class.
TransferQueue::TransferQueue(Environment environment)
    : env_(std::move(environment)), wakeTimer_(env_.clock) {}

TransferQueue::~TransferQueue() = default;

// Handlers.

std::string TransferQueue::addOutcomeHandler(OutcomeHandler handler) {
  auto key = randomUUIDString();
  MutexLock lock(mutex_);
  outcomeHandlers_.emplace_back(key, std::move(handler));
  return key;
}

void TransferQueue::setOwnWriteHandler(OwnWriteHandler handler) {
  MutexLock lock(mutex_);
  ownWriteHandler_ = std::move(handler);
}

void TransferQueue::setChangeHandler(ChangeHandler handler) {
  MutexLock lock(mutex_);
  changeHandler_ = std::move(handler);
}

void TransferQueue::setPlacingHandler(PlacingHandler handler) {
  MutexLock lock(mutex_);
  placingHandler_ = std::move(handler);
}

void TransferQueue::setContainmentResolver(ContainmentResolver resolver) {
  MutexLock lock(mutex_);
  containmentResolver_ = std::move(resolver);
}

std::optional<std::filesystem::path> TransferQueue::containment(const TransferOrigin& origin) {
  // The resolver is copied under the lock and called without it, so it may call back into the
  // queue without a deadlock. The handlers below are treated the same way. An exception from the
  // resolver is not caught here and reaches the caller.
  ContainmentResolver resolver;
  {
    MutexLock lock(mutex_);
    resolver = containmentResolver_;
  }
  if (!resolver) return std::nullopt;
  return resolver(origin);
}

void TransferQueue::notifyChange() {
  ChangeHandler handler;
  {
    MutexLock lock(mutex_);
    handler = changeHandler_;
  }
  if (!handler) return;
  // Marks this thread as doing the queue's work, so that a handler calling start() or stop() does
  // not wait for itself in waitForWork.
  const WorkScope scope(this);
  try {
    handler();
  } catch (const std::exception& e) {
    logger_.error(std::string("The change handler failed: ") + e.what());
  }
}

// Merges bursts of changes into few handler calls. While one delivery is under way, further
// notices only set the flag: ten progress reports during one handler call lead to one more call,
// not ten.
void TransferQueue::noticeChange() {
  {
    MutexLock lock(mutex_);
    changeNoticed_ = true;
    if (deliveringNotices_) return;
    deliveringNotices_ = true;
    // Counted before the thread exists, so that a stop() in between already waits for it.
    // deliverNotices ends the count, or spawnWork does when no thread starts.
    ++busy_;
  }
  // Without a thread this notice is lost; the next one tries again.
  spawnWork("a change notice", &TransferQueue::deliverNotices, [this] {
    MutexLock lock(mutex_);
    deliveringNotices_ = false;
  });
}

void TransferQueue::deliverNotices() {
  MutexLock lock(mutex_);
  while (changeNoticed_) {
    // Cleared before the handler runs, so a change that arrives during the call sets it again and
    // causes another round.
    changeNoticed_ = false;
    lock.unlock();
    notifyChange();
    lock.lock();
  }
  // Reset under the same lock as the last look at changeNoticed_. A notice therefore either is
  // seen by the loop or starts a delivery of its own.
  deliveringNotices_ = false;
  lock.unlock();
  endWork();
}

void TransferQueue::notifyOwnWrite(const std::string& path, const LocalStat& stat) {
  OwnWriteHandler handler;
  {
    MutexLock lock(mutex_);
    handler = ownWriteHandler_;
  }
  if (!handler) return;
  const WorkScope scope(this);
  try {
    handler(path, stat);
  } catch (const std::exception& e) {
    logger_.error(std::string("The own-write handler failed: ") + e.what());
  }
}

void TransferQueue::notifyPlacing(const DownloadJob& job, const RemoteFile& file,
                                  const std::filesystem::path& verified) {
  PlacingHandler handler;
  {
    MutexLock lock(mutex_);
    handler = placingHandler_;
  }
  if (!handler) return;
  const WorkScope scope(this);
  try {
    handler(job, file, verified);
  } catch (const std::exception& e) {
    logger_.error(std::string("The placing handler failed: ") + e.what());
  }
}

void TransferQueue::emit(const TransferOutcome& outcome) {
  // Works on a copy of the list, so a handler added meanwhile first sees the next outcome. An
  // exception from one handler is logged and the others still run.
  std::vector<std::pair<std::string, OutcomeHandler>> handlers;
  {
    MutexLock lock(mutex_);
    handlers = outcomeHandlers_;
  }
  const WorkScope scope(this);
  for (const auto& [key, handler] : handlers) {
    try {
      handler(outcome);
    } catch (const std::exception& e) {
      logger_.error(std::string("An outcome handler failed: ") + e.what());
    }
  }
}

void TransferQueue::setMaxConcurrent(int maxConcurrent) {
  {
    MutexLock lock(mutex_);
    // Zero or a negative limit becomes 1, so the queue cannot be stalled this way. Lowering the
    // limit stops no running job; fill starts nothing until enough of them have ended.
    maxConcurrent_ = std::max(1, maxConcurrent);
  }
  requestPump();
}

// Starting, stopping, pausing.

void TransferQueue::start() {
  // Jobs stopped by an earlier stop() still write their rows as they end, so the reset below waits
  // for them.
  waitForWork(true);
  bool first = false;
  {
    MutexLock lock(mutex_);
    first = !started_;
    started_ = true;
  }
  // Only the call that turns the queue on resets rows. A repeated start() would otherwise reset
  // the rows of jobs that are at work now.
  if (first) {
    bestEffort(logger_, "resetting transfers left running",
               [&] { env_.index->resetRunningTransfers(); });
    bestEffort(logger_, "pruning done transfers",
               [&] { env_.index->pruneDoneTransfers(kDoneRowsKeptSeconds); });
  }
  requestPump();
}

// Moves the running jobs to stopping_, where each id stays until its thread ends, then waits until
// jobs, pumps and notices are all done. Called from inside the queue's own work, it returns
// without waiting.
void TransferQueue::stop() {
  {
    MutexLock lock(mutex_);
    started_ = false;
    for (auto& [id, job] : running_) {
      job.stop.request_stop();
      stopping_.insert(id);
    }
    running_.clear();
  }
  wakeTimer_.cancel();
  waitForWork(false);
}

// Balances one ++busy_. Each claimed pump, reserved job slot and notice delivery must reach this
// exactly once, or stop() would wait forever or return too early.
void TransferQueue::endWork() {
  MutexLock lock(mutex_);
  if (--busy_ == 0) idle_.notifyAll();
}

// With onlyStopped it waits for the jobs that stop() ended, otherwise for all counted work. The
// condition is checked again after each wake-up, because idle_ serves both kinds of waiter.
void TransferQueue::waitForWork(bool onlyStopped) {
  // Work of this queue on the calling thread cannot end while it waits here.
  if (WorkScope::isInside(this)) return;
  MutexLock lock(mutex_);
  while (onlyStopped ? !stopping_.empty() : busy_ > 0) idle_.wait(mutex_);
}

bool TransferQueue::isPaused() const {
  MutexLock lock(mutex_);
  return paused_;
}

void TransferQueue::setPaused(bool paused) {
  {
    // Held over both the flag and the row update. Otherwise enqueue could read "not paused", this
    // call could pause the existing rows, and the new row would then go in as pending in a paused
    // queue.
    MutexLock rows(rowStateMutex_);
    {
      MutexLock lock(mutex_);
      paused_ = paused;
      if (paused) {
        // The jobs stay in running_ and keep their slots until they notice the stop; handleFailure
        // then writes their rows as paused.
        for (auto& [id, job] : running_) job.stop.request_stop();
      }
    }
    bestEffort(logger_, "pausing or resuming transfer rows",
               [&] { env_.index->setTransfersPaused(paused); });
  }
  notifyChange();
  if (!paused) requestPump();
}

void TransferQueue::setExpensiveNetwork(bool expensive) {
  {
    MutexLock lock(mutex_);
    // Affects only jobs yet to start: fill holds back uploads that require an unmetered network,
    // while running ones carry on.
    expensiveNetwork_ = expensive;
  }
  if (!expensive) requestPump();
}

// Pumping.

bool TransferQueue::mayStartLocked() const { return started_ && !paused_ && discarding_ == 0; }

// Jobs stopped by stop() count until their threads end, so that a stop and a start never let
// more than maxConcurrent jobs work at once.
std::int64_t TransferQueue::activeJobsLocked() const {
  // Signed, so that fill can subtract it from the limit and get a negative number after the limit
  // was lowered.
  return static_cast<std::int64_t>(running_.size() + stopping_.size());
}

// Lets one pump loop run at a time. True obliges the caller to run pumpLoop, which clears filling_
// and ends the busy count. False means that nothing may start now, or that the running loop has
// been told to make another pass.
bool TransferQueue::claimPump() {
  MutexLock lock(mutex_);
  if (!mayStartLocked()) return false;
  if (filling_) {
    refillRequested_ = true;
    return false;
  }
  filling_ = true;
  refillRequested_ = false;
  ++busy_;
  return true;
}

void TransferQueue::requestPump() {
  if (!claimPump()) return;
  // Without a thread the next request (a finished job, the timer) tries again.
  spawnWork("a pump", &TransferQueue::pumpLoop, [this] {
    MutexLock lock(mutex_);
    filling_ = false;
  });
}

// Expects the caller to have counted the work in busy_ already, and the body to call endWork
// itself. If no thread starts, the claim is undone first and the count after it, so a woken waiter
// finds the claim released.
void TransferQueue::spawnWork(const char* what, void (TransferQueue::*body)(),
                              const std::function<void()>& unclaim) {
  try {
    tasks_.spawn([weak = weak_from_this(), body](std::stop_token) {
      if (auto self = weak.lock()) (*self.*body)();
    });
  } catch (const std::exception& e) {
    logger_.error(std::string("Could not start ") + what + ": " + e.what());
    unclaim();
    endWork();
  }
}

// Must be entered with a successful claimPump. One time serves both the fill pass and the timer,
// so a row falling due between the two steps is not missed.
void TransferQueue::pumpLoop() {
  const WorkScope scope(this);
  for (;;) {
    const Date lookedAt = now();
    fill(lookedAt);
    // Armed while this loop is the only one, so an older pass never replaces the wake-up of a
    // newer one.
    scheduleWake(lookedAt);
    MutexLock lock(mutex_);
    // Checked under the same lock that clears filling_, so a request made after the last pass
    // either causes another pass here or claims a new loop.
    if (refillRequested_ && mayStartLocked()) {
      refillRequested_ = false;
      continue;
    }
    filling_ = false;
    break;
  }
  notifyChange();
  endWork();
}

void TransferQueue::fill(Date at) {
  // With a limit of 3, two running jobs and one still stopping, free is 0 and no rows are read.
  std::int64_t free = 0;
  {
    MutexLock lock(mutex_);
    free = maxConcurrent_ - activeJobsLocked();
  }
  if (free < 1) return;
  // Asks for more rows than there are free slots, because some may be skipped below as already
  // running or held back by the network.
  const auto rows = env_.index->runnableTransfers(free + kExtraRowsPerFill, at);
  for (const auto& row : rows) {
    bool metered = false;
    {
      MutexLock lock(mutex_);
      // A row that is already taken is skipped, but a full or halted queue ends the whole pass.
      if (running_.count(row.id) || stopping_.count(row.id)) continue;
      if (!mayStartLocked() || activeJobsLocked() >= maxConcurrent_) return;
      metered = expensiveNetwork_;
    }
    if (metered && row.kind == Kind::upload) {
      // A payload that does not decode starts like any other; the job then fails on it.
      bool heldBack = false;
      bestEffort(logger_, "reading an upload's network rule",
                 [&] { heldBack = decodeJob<UploadJob>(row.payload).requiresUnmetered; });
      if (heldBack) continue;
    }
    // Reserve the slot before re-reading the row, so that a cancel from now on finds the job
    // running and leaves the row to it, and one that came first has deleted it already.
    std::uint64_t generation = 0;
    std::stop_source stop;
    {
      MutexLock lock(mutex_);
      // Repeats the checks above, since the lock was released while the payload was decoded.
      if (running_.count(row.id) || stopping_.count(row.id) || cancelling_.count(row.id)) {
        continue;
      }
      if (!mayStartLocked() || activeJobsLocked() >= maxConcurrent_) return;
      // Tells this reservation from others with the same id, so that a job ending late cannot free
      // a slot that is not its own.
      generation = nextGeneration_++;
      running_.emplace(row.id, RunningJob{stop, generation});
      ++busy_;
    }
    // The list may be out of date by now: a row that was deleted or is no longer pending gives its
    // slot back instead of running.
    auto fresh = env_.index->transfer(row.id);
    if (!fresh || fresh->state != State::pending) {
      releaseSlot(fresh.value_or(row), generation);
      continue;
    }
    // Stored before the thread is spawned, so that this write cannot overwrite a checkpoint
    // written by the job.
    fresh->state = State::running;
    writeRowTo(*env_.index, *fresh);
    try {
      // The task carries its own copy of the environment and only a weak reference, so a transfer
      // can finish and be recorded without the queue. Copies of a stop_source share one state, so
      // a stop requested through running_ reaches the job's token.
      tasks_.spawn([weak = weak_from_this(), owner = static_cast<const void*>(this), env = env_,
                    record = *fresh, generation, stop](std::stop_token threadStop) mutable {
        const WorkScope scope(owner);
        // The group stops its threads when the queue is destroyed; that stops the job too.
        std::stop_callback link(threadStop, [&stop] { stop.request_stop(); });
        jobMain(std::move(weak), std::move(env), std::move(record), generation, stop.get_token());
      });
    } catch (const std::exception& e) {
      // No thread to be had: the row goes back to pending and a later pass tries again.
      logger_.error(std::string("Could not start a job: ") + e.what());
      fresh->state = State::pending;
      writeRowTo(*env_.index, *fresh);
      releaseSlot(*fresh, generation);
      return;
    }
  }
}

// Gives back a slot whose job never got a thread. stop() may have moved the id to stopping_
// meanwhile, so both sets are cleared, and endWork balances the count made when the slot was
// reserved.
void TransferQueue::releaseSlot(const TransferRecord& record, std::uint64_t generation) {
  bool userCancel = false;
  {
    MutexLock lock(mutex_);
    const auto it = running_.find(record.id);
    if (it != running_.end() && it->second.generation == generation) running_.erase(it);
    if (stopping_.erase(record.id) > 0) idle_.notifyAll();
    userCancel = userCancelled_.erase(record.id) > 0;
  }
  // A cancel that came while the job was being started left the row to it.
  if (userCancel) {
    discard(env_, record);
    deleteRow(record.id);
    notifyChange();
  }
  endWork();
}

void TransferQueue::scheduleWake(Date lookedAt) {
  // The deadline counts from the time the fill pass looked at the rows, so a row that was not
  // due then is woken for however late this runs.
  std::optional<Date> due;
  bestEffort(logger_, "reading the next transfer wake-up",
             [&] { due = env_.index->nextTransferWakeup(); });
  // With no wake-up known, or when reading it failed, the timer still fires after the idle
  // interval.
  const Date wake = due.value_or(Date{lookedAt.secondsSince1970 + kIdleWakeSeconds});
  // Negative for a row that is already due. The lower limit then applies, so an upload that is due
  // but held back cannot make the timer fire without pause.
  const double seconds = wake.secondsSince1970 - lookedAt.secondsSince1970;
  // Not a number also sleeps the longest.
  const double sleep =
      seconds < kMaxWakeSeconds ? std::max(seconds, kMinWakeSeconds) : kMaxWakeSeconds;
  // If the queue is stopped or paused when this fires, claimPump refuses and the timer is not
  // armed again; start() or resuming requests a new pump, which arms it.
  wakeTimer_.schedule(Date{lookedAt.secondsSince1970 + sleep}, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (self && self->claimPump()) self->pumpLoop();
  });
}

// Running one job.

void TransferQueue::jobMain(std::weak_ptr<TransferQueue> weak, Environment env,
                            TransferRecord record, std::uint64_t generation, std::stop_token stop) {
  // Works from its own copies and takes a strong reference to the queue only after the transfer,
  // so a long job does not keep the queue alive.
  if (weak.expired()) return;
  const TransferJobContext context(weak, env.index, stop);
  std::optional<TransferOutcome> outcome;
  std::exception_ptr failure;
  try {
    // A stop may have come between reserving the slot and this thread starting; the pipeline is
    // then not called at all.
    context.throwIfCancelled();
    if (record.kind == Kind::download) {
      auto job = decodeJob<DownloadJob>(record.payload);
      auto result = env.pipeline->download(job, record, context);
      // The row and the activity row go straight to the index: a download that finished is
      // recorded even when the queue went away meanwhile.
      record.state = State::done;
      record.lastError.reset();
      writeRowTo(*env.index, record);
      const std::string title =
          result.movedAside ? "Kept local changes as " +
                                  std::filesystem::path(*result.movedAside).filename().string()
                            : "Downloaded";
      logTo(*env.index, Kind::download, title, record.title, false);
      outcome = TransferOutcome{TransferOutcome::Downloaded{
          std::move(job), std::move(result.file), result.stat, std::move(result.movedAside)}};
    } else {
      auto job = decodeJob<UploadJob>(record.payload);
      auto file = env.pipeline->upload(job, record, context);
      // Reached only when upload returned normally, so a failed or cancelled attempt keeps its
      // source for the next one.
      if (job.deleteSourceWhenDone) removeFile(job.sourcePath);
      record.state = State::done;
      record.lastError.reset();
      bestEffort(jobLogger, "encoding an upload job", [&] { record.payload = encodeJob(job); });
      writeRowTo(*env.index, record);
      // A note's upload gets no activity row unless it became a conflicted copy.
      if (!job.origin.is<TransferOrigin::Note>() || job.isConflictCopy) {
        logTo(*env.index, Kind::upload,
              job.isConflictCopy ? "Uploaded as conflicted copy" : "Uploaded", job.name, false);
      }
      outcome = TransferOutcome{TransferOutcome::Uploaded{std::move(job), std::move(file)}};
    }
  } catch (...) {
    // Kept rather than handled here, since classifying it and writing the retry state need the
    // queue. A payload that does not decode ends up here too.
    failure = std::current_exception();
  }
  auto self = weak.lock();
  if (!self) return;
  // Copied first, because record is moved into handleFailure and jobFinished still needs the id.
  const std::string id = record.id;
  if (failure) {
    self->handleFailure(std::move(record), failure);
  } else {
    self->emit(*outcome);
  }
  // endWork comes last: jobFinished may delete a row or run a pump on this thread, and stop() has
  // to wait for that as well.
  self->jobFinished(id, generation, failure != nullptr);
  self->endWork();
}

void TransferQueue::handleFailure(TransferRecord record, const std::exception_ptr& error) {
  // Starts from the stored row, which holds the job's last checkpoint; the job's own copy serves
  // when the row is gone.
  TransferRecord fresh = env_.index->transfer(record.id).value_or(std::move(record));
  const TransferOrigin origin = TransferQueue::origin(fresh).value_or(TransferOrigin::manual());
  bool userCancel = false;
  {
    MutexLock lock(mutex_);
    // Only looks at the mark and leaves it for jobFinished to clear. A job cancelled by the user
    // emits no outcome.
    userCancel = userCancelled_.count(fresh.id) > 0;
  }
  if (userCancel) {
    discard(env_, fresh);
    deleteRow(fresh.id);
    return;
  }

  const auto failure = TransferFailure::classify(error);
  switch (failure.kind) {
    case TransferFailure::Kind::drop:
      // The row will never run again: release what it holds before it goes.
      discard(env_, fresh);
      deleteRow(fresh.id);
      logTo(*env_.index, fresh.kind, fresh.title, failure.description, false);
      emit(TransferOutcome{TransferOutcome::Dropped{fresh.id, origin, failure.description}});
      return;
    // Being stopped is no failed attempt: attempts, lastError and nextAttempt stay as they were,
    // so the job is not delayed when it resumes.
    case TransferFailure::Kind::cancelled: {
      MutexLock rows(rowStateMutex_);
      fresh.state = isPaused() ? State::paused : State::pending;
      writeRowTo(*env_.index, fresh);
      return;
    }
    case TransferFailure::Kind::retry: {
      // Saturates at the largest value instead of overflowing for a job that keeps failing.
      fresh.attempts = saturatingAdd(fresh.attempts, 1);
      fresh.lastError = failure.description;
      // The delay depends on the attempts including this one, so a new job's first failure passes
      // 1. With a delay of 30 seconds at time 1000, nextAttempt becomes 1030.
      const double delay = failure.retryDelay(fresh.attempts, *env_.random);
      fresh.nextAttempt = Date{now().secondsSince1970 + delay};
      // A queue paused meanwhile holds the row paused rather than pending.
      MutexLock rows(rowStateMutex_);
      fresh.state = isPaused() ? State::paused : State::pending;
      writeRowTo(*env_.index, fresh);
      return;
    }
    // Unlike a drop, this keeps the row and releases nothing, so the payload and the files it
    // names remain.
    case TransferFailure::Kind::fail:
      fresh.attempts = saturatingAdd(fresh.attempts, 1);
      fresh.lastError = failure.description;
      fresh.state = State::failed;
      writeRowTo(*env_.index, fresh);
      logTo(*env_.index, fresh.kind, fresh.title, failure.description, true);
      emit(TransferOutcome{TransferOutcome::Failed{fresh.id, fresh.kind, origin,
                                                   failure.description, apiErrorOf(error)}});
      return;
  }
}

void TransferQueue::jobFinished(const std::string& id, std::uint64_t generation, bool failed) {
  bool cancelledLate = false;
  {
    MutexLock lock(mutex_);
    const auto it = running_.find(id);
    if (it != running_.end() && it->second.generation == generation) running_.erase(it);
    if (stopping_.erase(id) > 0) idle_.notifyAll();
    // A cancel that came while the failure was being handled wins: the row goes. Until it is
    // gone no fill pass may start it again.
    cancelledLate = userCancelled_.erase(id) > 0 && failed;
    // The id leaves running_ in the same locked section that puts it here, so fill sees no gap in
    // which it could start the row again.
    if (cancelledLate) cancelling_.insert(id);
  }
  if (cancelledLate) {
    // handleFailure may have deleted the row already for the same cancel; then there is nothing
    // left to release.
    if (auto row = env_.index->transfer(id)) discard(env_, *row);
    deleteRow(id);
    MutexLock lock(mutex_);
    cancelling_.erase(cancelling_.find(id));
  }
  notifyChange();
  // The job's own thread has nothing left to do: it runs the pump itself rather than
  // starting a thread for it.
  if (claimPump()) pumpLoop();
}

// Takes the environment instead of using a queue, so the release task can call it after the queue
// is gone. Each step is best effort, so a failed abort does not keep the local file from being
// removed.
void TransferQueue::discard(const Environment& env, const TransferRecord& record) {
  if (record.kind == Kind::upload) {
    std::optional<UploadJob> job;
    bestEffort(jobLogger, "decoding a dropped upload job",
               [&] { job = decodeJob<UploadJob>(record.payload); });
    if (job) {
      if (job->uploadId) {
        bestEffort(jobLogger, "aborting a dropped upload",
                   [&] { env.pipeline->abortUpload(*job->uploadId); });
      }
      // With this flag the file belongs to the job, so dropping the job has to remove it just as a
      // finished upload would.
      if (job->deleteSourceWhenDone) removeFile(job->sourcePath);
      return;
    }
  }
  std::optional<DownloadJob> job;
  bestEffort(jobLogger, "decoding a dropped download job",
             [&] { job = decodeJob<DownloadJob>(record.payload); });
  if (job && job->tempPath) removeFile(*job->tempPath);
}

void TransferQueue::release(std::vector<TransferRecord> rows) {
  if (rows.empty()) return;
  // Shared between the task and this function, so the rows can still be released here on the
  // calling thread if spawning throws.
  auto held = std::make_shared<std::vector<TransferRecord>>(std::move(rows));
  try {
    // Holds the environment rather than the queue: the rows are gone from the table already, so
    // this task is the only one left to release them, also when the queue goes away meanwhile.
    tasks_.spawn([env = env_, held](std::stop_token) {
      for (const auto& row : *held) discard(env, row);
    });
  } catch (const std::exception& e) {
    logger_.error(std::string("Could not start a release task: ") + e.what());
    for (const auto& row : *held) discard(env_, row);
  }
}

void TransferQueue::deleteRow(const std::string& id) {
  bestEffort(logger_, "deleting a transfer row", [&] { env_.index->deleteTransfer(id); });
}

// Empty when the payload does not decode; handleFailure then reports the job as manual.
std::optional<TransferOrigin> TransferQueue::origin(const TransferRecord& record) {
  try {
    if (record.kind == Kind::download) return decodeJob<DownloadJob>(record.payload).origin;
    return decodeJob<UploadJob>(record.payload).origin;
  } catch (...) {
    return std::nullopt;
  }
}

// Enqueueing.

std::string TransferQueue::enqueueUpload(const UploadJob& job, const std::string& id) {
  // Checked before anything is stored, so a bad name throws to the caller and leaves no row
  // behind.
  requireUTF8(job.sourcePath, "The path of the file to upload");
  requireUTF8(job.name, "The name of the file to upload");
  TransferRecord record;
  record.id = id;
  record.kind = Kind::upload;
  record.payload = encodeJob(job);
  const auto stat = LocalStat::of(job.sourcePath);
  // A source that cannot be examined is still enqueued, with a total of 0; the job itself then
  // deals with the file.
  record.total = stat ? stat->size : 0;
  record.title = job.name;
  return enqueue(std::move(record), job.origin.dedupeKey());
}

std::string TransferQueue::enqueueDownload(const DownloadJob& job, const std::string& title,
                                           std::int64_t size) {
  requireUTF8(job.destinationPath, "The path to download to");
  TransferRecord record;
  record.id = randomUUIDString();
  record.kind = Kind::download;
  record.payload = encodeJob(job);
  record.total = size;
  record.title = title;
  // The prefix keeps the two directions apart: asset "A1" is "camera:A1" as an upload and
  // "dl:camera:A1" as a download, so neither replaces the other.
  const auto key = job.origin.dedupeKey();
  return enqueue(std::move(record), key ? std::optional<std::string>("dl:" + *key) : std::nullopt);
}

// Expects the caller to have set id, kind, payload, total and title; the scheduling fields are
// reset here, which makes the row due at once.
std::string TransferQueue::enqueue(TransferRecord record,
                                   const std::optional<std::string>& dedupeKey) {
  const Date at = now();
  record.attempts = 0;
  record.nextAttempt = at;
  record.lastError.reset();
  record.progress = 0;
  record.createdAt = at;
  std::vector<TransferRecord> superseded;
  {
    // Covers reading the paused flag and inserting the row, so setPaused runs wholly before or
    // wholly after and the new row's state agrees with it.
    MutexLock rows(rowStateMutex_);
    record.state = isPaused() ? State::paused : State::pending;
    superseded = env_.index->insertTransfer(record, dedupeKey);
  }
  // Release what the replaced rows held, now that the new row is committed.
  std::vector<TransferRecord> replaced;
  for (auto& old : superseded) {
    // Cancel marks go by id, so treating this one as replaced would hit the row just inserted.
    if (old.id == record.id) continue;
    {
      MutexLock lock(mutex_);
      const auto it = running_.find(old.id);
      if (it != running_.end()) {
        // Being started right now: its task releases it like a user cancel.
        userCancelled_.insert(old.id);
        // The old job ends with an error once it notices the stop, and handleFailure sees the mark
        // and releases what it held. Releasing it here as well could delete files still in use.
        it->second.stop.request_stop();
        continue;
      }
    }
    replaced.push_back(std::move(old));
  }
  release(std::move(replaced));
  notifyChange();
  requestPump();
  return record.id;
}

}  // namespace tw
