#include "core/transfer/TransferQueue.h"

#include <algorithm>
#include <filesystem>
#include <limits>

#include "core/foundation/Text.h"
#include "core/foundation/UUID.h"

namespace tw {

namespace {

using State = TransferRecord::State;
using Kind = TransferRecord::Kind;

template <class Job>
Job decodeJob(const Bytes& payload) {
  return TWJSON::decode<Job>(stringOf(payload));
}

template <class Job>
Bytes encodeJob(const Job& job) {
  return bytesOf(TWJSON::encode(job));
}

void removeFile(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

// Writes the whole row; the queue carries on when the index cannot store it.
void writeRowTo(LocalIndex& index, const TransferRecord& record) {
  try {
    index.updateTransfer(record);
  } catch (const std::exception& e) {
    Logger("TransferQueue").error(std::string("Could not write a transfer row: ") + e.what());
  }
}

void logTo(LocalIndex& index, Kind kind, const std::string& title,
           const std::optional<std::string>& detail, bool isError) {
  index.log(kind == Kind::download ? "download" : "upload", title, detail, isError);
}

// JSON would store text that is not UTF-8 with its bad bytes replaced, and the job would then
// name another file than the caller meant.
void requireUTF8(const std::string& text, const std::string& what) {
  if (!Text::isValidUTF8(text)) throw JSONEncodingError(what + " is not valid UTF-8");
}

template <class F>
void ignoringFailure(F&& body) {
  try {
    body();
  } catch (...) {
  }
}

}  // namespace

// Job context.

TransferJobContext::TransferJobContext(std::weak_ptr<TransferQueue> queue,
                                       std::shared_ptr<LocalIndex> index, std::stop_token stop)
    : queue_(std::move(queue)), index_(std::move(index)), stop_(std::move(stop)) {}

void TransferJobContext::throwIfCancelled() const {
  if (stop_.stop_requested()) throw CancellationError();
}

void TransferJobContext::saveJob(const UploadJob& job, TransferRecord& record) const {
  ignoringFailure([&] { record.payload = encodeJob(job); });
  writeRowTo(*index_, record);
}

void TransferJobContext::saveJob(const DownloadJob& job, TransferRecord& record) const {
  ignoringFailure([&] { record.payload = encodeJob(job); });
  writeRowTo(*index_, record);
}

void TransferJobContext::reportProgress(TransferRecord& record, std::int64_t progress,
                                        std::int64_t total) const {
  record.progress = progress;
  record.total = total;
  ignoringFailure([&] { index_->setTransferProgress(record.id, progress, total); });
  if (auto queue = queue_.lock()) queue->notifyChange();
}

void TransferJobContext::reportOwnWrite(const std::string& path, const LocalStat& stat) const {
  if (auto queue = queue_.lock()) queue->notifyOwnWrite(path, stat);
}

// Construction.

std::shared_ptr<TransferQueue> TransferQueue::create(std::shared_ptr<LocalIndex> index,
                                                     std::shared_ptr<TransferPipeline> pipeline,
                                                     Options options) {
  Environment env{
      std::move(index), std::move(pipeline),
      options.clock ? std::move(options.clock) : std::shared_ptr<Clock>(SystemClock::shared()),
      options.random ? std::move(options.random)
                     : std::shared_ptr<RandomSource>(SystemRandomSource::shared())};
  return std::shared_ptr<TransferQueue>(new TransferQueue(std::move(env)));
}

TransferQueue::TransferQueue(Environment environment) : env_(std::move(environment)) {}

TransferQueue::~TransferQueue() = default;

// Handlers.

std::string TransferQueue::addOutcomeHandler(OutcomeHandler handler) {
  auto key = randomUUIDString();
  std::lock_guard lock(mutex_);
  outcomeHandlers_.emplace_back(key, std::move(handler));
  return key;
}

void TransferQueue::setOwnWriteHandler(OwnWriteHandler handler) {
  std::lock_guard lock(mutex_);
  ownWriteHandler_ = std::move(handler);
}

void TransferQueue::setChangeHandler(ChangeHandler handler) {
  std::lock_guard lock(mutex_);
  changeHandler_ = std::move(handler);
}

void TransferQueue::notifyChange() {
  ChangeHandler handler;
  {
    std::lock_guard lock(mutex_);
    handler = changeHandler_;
  }
  if (!handler) return;
  try {
    handler();
  } catch (const std::exception& e) {
    logger_.error(std::string("The change handler failed: ") + e.what());
  }
}

void TransferQueue::notifyOwnWrite(const std::string& path, const LocalStat& stat) {
  OwnWriteHandler handler;
  {
    std::lock_guard lock(mutex_);
    handler = ownWriteHandler_;
  }
  if (!handler) return;
  try {
    handler(path, stat);
  } catch (const std::exception& e) {
    logger_.error(std::string("The own-write handler failed: ") + e.what());
  }
}

void TransferQueue::emit(const TransferOutcome& outcome) {
  std::vector<std::pair<std::string, OutcomeHandler>> handlers;
  {
    std::lock_guard lock(mutex_);
    handlers = outcomeHandlers_;
  }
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
    std::lock_guard lock(mutex_);
    maxConcurrent_ = std::max(1, maxConcurrent);
  }
  requestPump();
}

// Starting, stopping, pausing.

void TransferQueue::start() {
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    first = !started_;
    started_ = true;
  }
  if (first) {
    ignoringFailure([&] { env_.index->resetRunningTransfers(); });
    ignoringFailure([&] { env_.index->pruneDoneTransfers(kDoneRowsKeptSeconds); });
  }
  requestPump();
}

void TransferQueue::stop() {
  std::lock_guard lock(mutex_);
  started_ = false;
  for (auto& [id, job] : running_) {
    job.stop.request_stop();
    stopping_.insert(id);
  }
  running_.clear();
  if (wake_) wake_->request_stop();
}

bool TransferQueue::isPaused() const {
  std::lock_guard lock(mutex_);
  return paused_;
}

void TransferQueue::setPaused(bool paused) {
  {
    std::lock_guard rows(rowStateMutex_);
    {
      std::lock_guard lock(mutex_);
      paused_ = paused;
      if (paused) {
        for (auto& [id, job] : running_) job.stop.request_stop();
      }
    }
    ignoringFailure([&] { env_.index->setTransfersPaused(paused); });
  }
  notifyChange();
  if (!paused) requestPump();
}

void TransferQueue::setExpensiveNetwork(bool expensive) {
  {
    std::lock_guard lock(mutex_);
    expensiveNetwork_ = expensive;
  }
  if (!expensive) requestPump();
}

// Pumping.

bool TransferQueue::mayStartLocked() const { return started_ && !paused_ && discarding_ == 0; }

// Jobs stopped by stop() count until their threads end, so that a stop and a start never let
// more than maxConcurrent jobs work at once.
std::int64_t TransferQueue::activeJobsLocked() const {
  return static_cast<std::int64_t>(running_.size() + stopping_.size());
}

bool TransferQueue::claimPump() {
  std::lock_guard lock(mutex_);
  if (!mayStartLocked()) return false;
  if (filling_) {
    refillRequested_ = true;
    return false;
  }
  filling_ = true;
  refillRequested_ = false;
  return true;
}

void TransferQueue::requestPump() {
  if (!claimPump()) return;
  try {
    tasks_.spawn([weak = weak_from_this()](std::stop_token) {
      if (auto self = weak.lock()) self->pumpLoop();
    });
  } catch (const std::exception& e) {
    // No thread to be had: the next request (a finished job, the timer) tries again.
    logger_.error(std::string("Could not start a pump: ") + e.what());
    std::lock_guard lock(mutex_);
    filling_ = false;
  }
}

void TransferQueue::pumpLoop() {
  Date lookedAt;
  for (;;) {
    lookedAt = now();
    fill(lookedAt);
    std::lock_guard lock(mutex_);
    if (refillRequested_ && mayStartLocked()) {
      refillRequested_ = false;
      continue;
    }
    filling_ = false;
    break;
  }
  notifyChange();
  scheduleWake(lookedAt);
}

void TransferQueue::fill(Date at) {
  std::int64_t free = 0;
  {
    std::lock_guard lock(mutex_);
    free = maxConcurrent_ - activeJobsLocked();
  }
  if (free < 1) return;
  const auto rows = env_.index->runnableTransfers(free + kExtraRowsPerFill, at);
  for (const auto& row : rows) {
    bool metered = false;
    {
      std::lock_guard lock(mutex_);
      if (running_.count(row.id) || stopping_.count(row.id)) continue;
      if (!mayStartLocked() || activeJobsLocked() >= maxConcurrent_) return;
      metered = expensiveNetwork_;
    }
    if (metered && row.kind == Kind::upload) {
      try {
        if (decodeJob<UploadJob>(row.payload).requiresUnmetered) continue;
      } catch (...) {
        // Started like any other; the job then fails on its payload.
      }
    }
    // Reserve the slot before re-reading the row, so that a cancel from now on finds the job
    // running and leaves the row to it, and one that came first has deleted it already.
    std::uint64_t generation = 0;
    std::stop_source stop;
    {
      std::lock_guard lock(mutex_);
      if (running_.count(row.id) || stopping_.count(row.id) || cancelling_.count(row.id)) {
        continue;
      }
      if (!mayStartLocked() || activeJobsLocked() >= maxConcurrent_) return;
      generation = nextGeneration_++;
      running_.emplace(row.id, RunningJob{stop, generation});
    }
    auto fresh = env_.index->transfer(row.id);
    if (!fresh || fresh->state != State::pending) {
      releaseSlot(fresh.value_or(row), generation);
      continue;
    }
    fresh->state = State::running;
    writeRowTo(*env_.index, *fresh);
    try {
      tasks_.spawn([weak = weak_from_this(), env = env_, record = *fresh, generation,
                    stop](std::stop_token threadStop) mutable {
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

void TransferQueue::releaseSlot(const TransferRecord& record, std::uint64_t generation) {
  bool userCancel = false;
  {
    std::lock_guard lock(mutex_);
    const auto it = running_.find(record.id);
    if (it != running_.end() && it->second.generation == generation) running_.erase(it);
    stopping_.erase(record.id);
    userCancel = userCancelled_.erase(record.id) > 0;
  }
  // A cancel that came while the job was being started left the row to it.
  if (userCancel) {
    discard(record);
    ignoringFailure([&] { env_.index->deleteTransfer(record.id); });
    notifyChange();
  }
}

void TransferQueue::scheduleWake(Date lookedAt) {
  // Reading the next due row and replacing the timer happen together, so that a pump which
  // read the rows earlier cannot replace the timer of one that read them later.
  std::lock_guard arming(wakeMutex_);
  // The deadline counts from the time the last fill pass looked at the rows, so a row that was
  // not due then is woken for however late this runs.
  const Date wake =
      env_.index->nextTransferWakeup().value_or(Date{lookedAt.secondsSince1970 + kIdleWakeSeconds});
  const double seconds = wake.secondsSince1970 - lookedAt.secondsSince1970;
  // Not a number also sleeps the longest.
  const double sleep =
      seconds < kMaxWakeSeconds ? std::max(seconds, kMinWakeSeconds) : kMaxWakeSeconds;
  const Date deadline{lookedAt.secondsSince1970 + sleep};
  {
    std::lock_guard lock(mutex_);
    // The timer armed for this very deadline is still waiting: keep it.
    if (wake_ && !wake_->stop_requested() && wakeDeadline_ == deadline) return;
  }

  std::stop_source source;
  try {
    source =
        tasks_.spawn([weak = weak_from_this(), clock = env_.clock, deadline](std::stop_token stop) {
          if (!clock->sleepUntil(deadline, stop) || stop.stop_requested()) return;
          auto self = weak.lock();
          if (self && self->claimPump()) self->pumpLoop();
        });
  } catch (const std::exception& e) {
    // The timer that is armed, if any, stays; the next pump arms one again.
    logger_.error(std::string("Could not start the wake timer: ") + e.what());
    return;
  }
  std::optional<std::stop_source> previous;
  {
    std::lock_guard lock(mutex_);
    previous = std::exchange(wake_, source);
    wakeDeadline_ = deadline;
    // stop() in the meantime: the new timer must not outlive it.
    if (!started_) source.request_stop();
  }
  if (previous) previous->request_stop();
}

// Running one job.

void TransferQueue::jobMain(std::weak_ptr<TransferQueue> weak, Environment env,
                            TransferRecord record, std::uint64_t generation, std::stop_token stop) {
  if (weak.expired()) return;
  const TransferJobContext context(weak, env.index, stop);
  std::optional<TransferOutcome> outcome;
  std::exception_ptr failure;
  try {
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
      if (job.deleteSourceWhenDone) removeFile(job.sourcePath);
      record.state = State::done;
      record.lastError.reset();
      ignoringFailure([&] { record.payload = encodeJob(job); });
      writeRowTo(*env.index, record);
      if (!job.origin.is<TransferOrigin::Note>() || job.isConflictCopy) {
        logTo(*env.index, Kind::upload,
              job.isConflictCopy ? "Uploaded as conflicted copy" : "Uploaded", job.name, false);
      }
      outcome = TransferOutcome{TransferOutcome::Uploaded{std::move(job), std::move(file)}};
    }
  } catch (...) {
    failure = std::current_exception();
  }
  auto self = weak.lock();
  if (!self) return;
  const std::string id = record.id;
  if (failure) {
    self->handleFailure(std::move(record), failure);
  } else {
    self->emit(*outcome);
  }
  self->jobFinished(id, generation);
}

void TransferQueue::handleFailure(TransferRecord record, const std::exception_ptr& error) {
  TransferRecord fresh = env_.index->transfer(record.id).value_or(std::move(record));
  const TransferOrigin origin = TransferQueue::origin(fresh).value_or(TransferOrigin::manual());
  bool userCancel = false;
  {
    std::lock_guard lock(mutex_);
    userCancel = userCancelled_.count(fresh.id) > 0;
  }
  if (userCancel) {
    discard(fresh);
    ignoringFailure([&] { env_.index->deleteTransfer(fresh.id); });
    return;
  }

  const auto failure = TransferFailure::classify(error);
  switch (failure.kind) {
    case TransferFailure::Kind::drop:
      // The row will never run again: release what it holds before it goes.
      discard(fresh);
      ignoringFailure([&] { env_.index->deleteTransfer(fresh.id); });
      logTo(*env_.index, fresh.kind, fresh.title, failure.description, false);
      emit(TransferOutcome{TransferOutcome::Dropped{fresh.id, origin, failure.description}});
      return;
    case TransferFailure::Kind::cancelled: {
      std::lock_guard rows(rowStateMutex_);
      fresh.state = isPaused() ? State::paused : State::pending;
      writeRowTo(*env_.index, fresh);
      return;
    }
    case TransferFailure::Kind::retry: {
      if (fresh.attempts < std::numeric_limits<std::int64_t>::max()) ++fresh.attempts;
      fresh.lastError = failure.description;
      const double delay = failure.retryDelay(fresh.attempts, *env_.random);
      fresh.nextAttempt = Date{now().secondsSince1970 + delay};
      // A queue paused meanwhile holds the row paused rather than pending.
      std::lock_guard rows(rowStateMutex_);
      fresh.state = isPaused() ? State::paused : State::pending;
      writeRowTo(*env_.index, fresh);
      return;
    }
    case TransferFailure::Kind::fail:
      if (fresh.attempts < std::numeric_limits<std::int64_t>::max()) ++fresh.attempts;
      fresh.lastError = failure.description;
      fresh.state = State::failed;
      writeRowTo(*env_.index, fresh);
      logTo(*env_.index, fresh.kind, fresh.title, failure.description, true);
      emit(TransferOutcome{TransferOutcome::Failed{fresh.id, fresh.kind, origin,
                                                   failure.description, apiErrorOf(error)}});
      return;
  }
}

void TransferQueue::jobFinished(const std::string& id, std::uint64_t generation) {
  {
    std::lock_guard lock(mutex_);
    const auto it = running_.find(id);
    if (it != running_.end() && it->second.generation == generation) running_.erase(it);
    stopping_.erase(id);
    userCancelled_.erase(id);
  }
  notifyChange();
  // The job's own thread has nothing left to do: it runs the pump itself rather than
  // starting a thread for it.
  if (claimPump()) pumpLoop();
}

void TransferQueue::discard(const TransferRecord& record) {
  if (record.kind == Kind::upload) {
    std::optional<UploadJob> job;
    ignoringFailure([&] { job = decodeJob<UploadJob>(record.payload); });
    if (job) {
      if (job->uploadId) ignoringFailure([&] { env_.pipeline->abortUpload(*job->uploadId); });
      if (job->deleteSourceWhenDone) removeFile(job->sourcePath);
      return;
    }
  }
  std::optional<DownloadJob> job;
  ignoringFailure([&] { job = decodeJob<DownloadJob>(record.payload); });
  if (job && job->tempPath) removeFile(*job->tempPath);
}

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
  requireUTF8(job.sourcePath, "The path of the file to upload");
  requireUTF8(job.name, "The name of the file to upload");
  TransferRecord record;
  record.id = id;
  record.kind = Kind::upload;
  record.payload = encodeJob(job);
  const auto stat = LocalStat::of(job.sourcePath);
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
  const auto key = job.origin.dedupeKey();
  return enqueue(std::move(record), key ? std::optional<std::string>("dl:" + *key) : std::nullopt);
}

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
    std::lock_guard rows(rowStateMutex_);
    record.state = isPaused() ? State::paused : State::pending;
    superseded = env_.index->insertTransfer(record, dedupeKey);
  }
  // Release what the replaced rows held, now that the new row is committed.
  for (const auto& old : superseded) {
    if (old.id == record.id) continue;
    bool live = false;
    {
      std::lock_guard lock(mutex_);
      const auto it = running_.find(old.id);
      if (it != running_.end()) {
        // Being started right now: its task releases it like a user cancel.
        userCancelled_.insert(old.id);
        it->second.stop.request_stop();
        live = true;
      }
    }
    if (!live) discard(old);
  }
  notifyChange();
  requestPump();
  return record.id;
}

}  // namespace tw
