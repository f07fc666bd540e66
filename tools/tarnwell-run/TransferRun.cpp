#include "tools/tarnwell-run/TransferRun.h"

#include <chrono>
#include <thread>
#include <utility>

#include "core/transfer/ServerTransferPipeline.h"

namespace tw::run {
namespace {

constexpr auto kLookInterval = std::chrono::milliseconds(100);

}  // namespace

TransferRun::TransferRun(std::shared_ptr<LocalIndex> index, PipelineServices services)
    : queue_(TransferQueue::create(index,
                                   std::make_shared<ServerTransferPipeline>(std::move(services)))) {
  queue_->addOutcomeHandler([this](const TransferOutcome& outcome) {
    {
      MutexLock lock(mutex_);
      if (!outcome_) outcome_ = outcome;
    }
    changed_.notifyAll();
  });
  queue_->setChangeHandler([this, index] { rowChanged(*index); });
  queue_->start();
}

TransferRun::~TransferRun() {
  queue_->stop();
  // A job thread holds the queue for a moment when its job ends, and the last holder destroys it
  // and joins the other threads. Let that be this thread, so that no thread of the queue (using
  // this object's handlers) outlives it: wait until no job is still in its pipeline (it takes
  // hold once more when it leaves) and nothing else holds the queue.
  const auto busy = [this] {
    for (const TransferRecord& row : queue_->snapshot()) {
      if (row.state == TransferRecord::State::running) return true;
    }
    return queue_.use_count() > 1;
  };
  while (busy()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  queue_.reset();
}

void TransferRun::rowChanged(LocalIndex& index) {
  std::optional<std::string> id;
  {
    MutexLock lock(mutex_);
    id = watched_;
  }
  if (!id) return;
  auto row = index.transfer(*id);
  if (!row) return;
  {
    MutexLock lock(mutex_);
    rows_.push_back(std::move(*row));
  }
  changed_.notifyAll();
}

std::optional<TransferOutcome> TransferRun::wait(const std::string& id, const Observer& observe,
                                                 std::stop_token stop) {
  {
    MutexLock lock(mutex_);
    watched_ = id;
  }
  for (;;) {
    std::deque<TransferRecord> rows;
    std::optional<TransferOutcome> outcome;
    {
      MutexLock lock(mutex_);
      const auto until = std::chrono::steady_clock::now() + kLookInterval;
      while (!outcome_ && rows_.empty() && !stop.stop_requested() &&
             std::chrono::steady_clock::now() < until) {
        changed_.waitUntil(mutex_, until);
      }
      rows.swap(rows_);
      outcome = outcome_;
    }
    if (stop.stop_requested()) return std::nullopt;
    // The states the queue reported come first; then, with nothing reported, a look of our own.
    if (rows.empty() && !outcome) {
      for (auto& row : queue_->snapshot()) {
        if (row.id == id) rows.push_back(std::move(row));
      }
    }
    for (const TransferRecord& row : rows) {
      if (row.state != TransferRecord::State::done && !observe(row)) return std::nullopt;
    }
    if (outcome) return outcome;
  }
}

}  // namespace tw::run
