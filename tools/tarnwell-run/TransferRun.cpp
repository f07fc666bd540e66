#include "tools/tarnwell-run/TransferRun.h"

#include <chrono>
#include <thread>
#include <utility>

namespace tw::run {
namespace {

constexpr auto kLookInterval = std::chrono::milliseconds(100);

}  // namespace

TransferRun::TransferRun(std::shared_ptr<TransferQueue> queue, std::shared_ptr<LocalIndex> index)
    : queue_(std::move(queue)),
      holders_(queue_.use_count()),
      reports_(std::make_shared<Reports>()) {
  // The handlers hold the reports, not the run: the outcome handler stays with the queue.
  queue_->addOutcomeHandler([reports = reports_](const TransferOutcome& outcome) {
    {
      MutexLock lock(reports->mutex);
      if (!reports->outcome) reports->outcome = outcome;
    }
    reports->changed.notifyAll();
  });
  queue_->setChangeHandler(
      [reports = reports_, index = std::move(index)] { reports->rowChanged(*index); });
  queue_->start();
}

TransferRun::~TransferRun() {
  queue_->stop();
  queue_->setChangeHandler(nullptr);
  // A job thread holds the queue for a moment when its job ends, and the last holder destroys it
  // and joins the other threads. Let that be its owner's thread: wait until no job is still in
  // its pipeline (it takes hold once more when it leaves) and no thread of the queue holds it.
  const auto busy = [this] {
    for (const TransferRecord& row : queue_->snapshot()) {
      if (row.state == TransferRecord::State::running) return true;
    }
    return queue_.use_count() > holders_;
  };
  while (busy()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void TransferRun::Reports::rowChanged(LocalIndex& index) {
  std::optional<std::string> id;
  {
    MutexLock lock(mutex);
    id = watched;
  }
  if (!id) return;
  auto row = index.transfer(*id);
  if (!row) return;
  {
    MutexLock lock(mutex);
    rows.push_back(std::move(*row));
  }
  changed.notifyAll();
}

std::optional<TransferOutcome> TransferRun::wait(const std::string& id, const Observer& observe,
                                                 std::stop_token stop) {
  {
    MutexLock lock(reports_->mutex);
    reports_->watched = id;
  }
  for (;;) {
    std::deque<TransferRecord> rows;
    std::optional<TransferOutcome> outcome;
    {
      MutexLock lock(reports_->mutex);
      const auto until = std::chrono::steady_clock::now() + kLookInterval;
      while (!reports_->outcome && reports_->rows.empty() && !stop.stop_requested() &&
             std::chrono::steady_clock::now() < until) {
        reports_->changed.waitUntil(reports_->mutex, until);
      }
      rows.swap(reports_->rows);
      outcome = reports_->outcome;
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
