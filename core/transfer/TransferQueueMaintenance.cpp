// The transfer queue's operations that repair, clear and inspect its rows rather than run them.

#include "core/foundation/CheckedArithmetic.h"
#include "core/transfer/TransferQueue.h"

namespace tw {

namespace {

using State = TransferRecord::State;

const std::vector<State> kNotDone{State::pending, State::running, State::failed, State::paused};

}  // namespace

void TransferQueue::nudge() {
  for (auto row : env_.index->transfers(std::vector{State::pending}, kNudgeLimit)) {
    const Date at = now();
    if (row.nextAttempt <= at) continue;
    row.nextAttempt = at;
    try {
      env_.index->updateTransfer(row);
    } catch (...) {
    }
  }
  requestPump();
}

void TransferQueue::retryFailed() {
  try {
    env_.index->retryFailedTransfers();
  } catch (...) {
  }
  requestPump();
}

void TransferQueue::cancel(const std::string& id) {
  bool live = false;
  {
    std::lock_guard lock(mutex_);
    const auto it = running_.find(id);
    if (it != running_.end() || stopping_.count(id)) {
      // The job's thread deletes the row when it ends (a stopped one is ending already).
      userCancelled_.insert(id);
      if (it != running_.end()) it->second.stop.request_stop();
      live = true;
    } else {
      cancelling_.insert(id);
    }
  }
  if (!live) {
    if (auto row = env_.index->transfer(id)) discard(*row);
    try {
      env_.index->deleteTransfer(id);
    } catch (...) {
    }
    std::lock_guard lock(mutex_);
    cancelling_.erase(cancelling_.find(id));
  }
  notifyChange();
}

std::int64_t TransferQueue::cancelAll(bool onlyFailed) {
  {
    std::lock_guard lock(mutex_);
    ++discarding_;
  }
  const auto rows =
      env_.index->transfers(onlyFailed ? std::vector{State::failed} : kNotDone, kCancelAllLimit);
  for (const auto& row : rows) {
    bool live = false;
    {
      std::lock_guard lock(mutex_);
      const auto it = running_.find(row.id);
      if (it != running_.end() || stopping_.count(row.id)) {
        userCancelled_.insert(row.id);
        if (it != running_.end()) it->second.stop.request_stop();
        live = true;
      } else {
        cancelling_.insert(row.id);
      }
    }
    if (live) continue;
    discard(row);
    try {
      env_.index->deleteTransfer(row.id);
    } catch (...) {
    }
    std::lock_guard lock(mutex_);
    cancelling_.erase(cancelling_.find(row.id));
  }
  {
    std::lock_guard lock(mutex_);
    --discarding_;
  }
  notifyChange();
  requestPump();
  return static_cast<std::int64_t>(rows.size());
}

std::vector<TransferRecord> TransferQueue::snapshot() {
  return env_.index->transfers(kNotDone, kSnapshotLimit);
}

TransferQueueStats TransferQueue::stats() {
  TransferQueueStats stats;
  for (const auto& row : env_.index->transfers(kNotDone, kQueryLimit)) {
    switch (row.state) {
      case State::running:
        ++stats.running;
        break;
      case State::failed:
        ++stats.failed;
        break;
      case State::paused:
        ++stats.paused;
        break;
      default:
        ++stats.pending;
        break;
    }
    if (row.state == State::failed) continue;
    stats.bytesDone = saturatingAdd(stats.bytesDone, row.progress);
    stats.bytesTotal = saturatingAdd(stats.bytesTotal, row.total);
  }
  return stats;
}

bool TransferQueue::hasActiveJob(const TransferOrigin& origin) {
  for (const auto& row : env_.index->transfers(
           std::vector{State::pending, State::running, State::paused}, kQueryLimit)) {
    if (TransferQueue::origin(row) == origin) return true;
  }
  return false;
}

std::map<TransferOrigin, TransferRecord::State> TransferQueue::activeOrigins() {
  std::map<TransferOrigin, State> origins;
  for (const auto& row : env_.index->transfers(
           std::vector{State::pending, State::running, State::paused, State::failed},
           kQueryLimit)) {
    if (auto origin = TransferQueue::origin(row)) origins[std::move(*origin)] = row.state;
  }
  return origins;
}

}  // namespace tw
