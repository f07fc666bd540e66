// The transfer queue's operations that repair, clear and inspect its rows rather than run them.

#include <variant>

#include "core/foundation/BestEffort.h"
#include "core/foundation/CheckedArithmetic.h"
#include "core/transfer/TransferQueue.h"

namespace tw {

namespace {

using State = TransferRecord::State;

const std::vector<State> kNotDone{State::pending, State::running, State::failed, State::paused};

}  // namespace

void TransferQueue::nudge() {
  // Only the time is written, and only while the row is still pending: a row that started
  // meanwhile keeps its state and the resume state its job saved.
  bestEffort(logger_, "making waiting transfers due",
             [&] { env_.index->makePendingTransfersDue(now(), kNudgeLimit); });
  requestPump();
}

void TransferQueue::retryFailed() {
  std::vector<TransferRecord> dropped;
  bestEffort(logger_, "making failed transfers pending",
             [&] { dropped = env_.index->retryFailedTransfers(); });
  release(std::move(dropped));
  requestPump();
}

void TransferQueue::cancel(const std::string& id) {
  bool live = false;
  {
    MutexLock lock(mutex_);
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
    auto row = env_.index->transfer(id);
    deleteRow(id);
    if (row) release({std::move(*row)});
    MutexLock lock(mutex_);
    cancelling_.erase(cancelling_.find(id));
  }
  notifyChange();
}

std::int64_t TransferQueue::cancelAll(bool onlyFailed) {
  {
    MutexLock lock(mutex_);
    ++discarding_;
  }
  const auto rows =
      env_.index->transfers(onlyFailed ? std::vector{State::failed} : kNotDone, kCancelAllLimit);
  std::vector<TransferRecord> deleted;
  for (const auto& row : rows) {
    bool live = false;
    {
      MutexLock lock(mutex_);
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
    deleteRow(row.id);
    deleted.push_back(row);
    MutexLock lock(mutex_);
    cancelling_.erase(cancelling_.find(row.id));
  }
  release(std::move(deleted));
  {
    MutexLock lock(mutex_);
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

std::map<std::string, TransferRecord::State> TransferQueue::syncTransferStates(
    const std::string& rootId) {
  std::map<std::string, State> states;
  // Oldest first, so that the newest row of a path gives its state. A row that waits behind a
  // running twin has no dedupe key; it is read like any other.
  for (const auto& row : env_.index->checkedTransfers(kNotDone)) {
    const auto origin = TransferQueue::origin(row);
    if (!origin) continue;
    const auto* sync = std::get_if<TransferOrigin::Sync>(&origin->value);
    if (sync && sync->rootId == rootId) states[sync->relPath] = row.state;
  }
  return states;
}

}  // namespace tw
