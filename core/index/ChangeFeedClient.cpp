#include "core/index/ChangeFeedClient.h"

#include "core/api/APIError.h"
#include "core/foundation/concurrency/WorkScope.h"

namespace tw {
namespace {

// One change, written through the index itself or through a batch of it (both offer the same
// tree writes).
template <class Target>
void applyTo(Target& target, const Change& change, const MasterKey& mk, Date now) {
  const bool itemType =
      change.entityType == EntityType::file || change.entityType == EntityType::folder;
  if (change.op == ChangeOp::purge || !change.entity) {
    if (!itemType) return;
    if (change.op == ChangeOp::delete_) target.markDeleted(change.entityId, now);
    if (change.op == ChangeOp::purge) target.purge(change.entityId, change.seq);
    return;
  }
  // Whatever the operation, a payload is the record's current state.
  if (const auto* folder = change.entity->folder()) {
    target.apply(*folder, mk);
  } else if (const auto* file = change.entity->file()) {
    target.apply(*file, mk);
  }
}

}  // namespace

ChangeFeedClient::ChangeFeedClient(std::shared_ptr<ChangeFeedAPI> api,
                                   std::shared_ptr<LocalIndex> index, MasterKeyProvider masterKey,
                                   DeviceIdProvider deviceId, std::shared_ptr<Clock> clock)
    : api_(std::move(api)),
      index_(std::move(index)),
      masterKey_(std::move(masterKey)),
      deviceId_(std::move(deviceId)),
      clock_(std::move(clock)) {}

void ChangeFeedClient::setTodayHook(TodayHook hook) {
  MutexLock lock(mutex_);
  todayHook_ = std::move(hook);
}

ChangeFeedClient::ObserverId ChangeFeedClient::addObserver(Observer observer) {
  MutexLock lock(mutex_);
  const ObserverId id = nextObserverId_++;
  observers_.emplace(id, std::move(observer));
  return id;
}

void ChangeFeedClient::removeObserver(ObserverId id) {
  MutexLock lock(mutex_);
  observers_.erase(id);
  // A call of it that is under way ends first, unless this is that call.
  if (WorkScope::isInside(this)) return;
  while (notifying_.contains(id)) notified_.wait(mutex_);
}

MasterKey ChangeFeedClient::requireMasterKey() const {
  auto mk = masterKey_();
  if (!mk) throw APIError::notSignedIn();
  return std::move(*mk);
}

int ChangeFeedClient::joinedCallers() {
  MutexLock lock(mutex_);
  return running_ ? running_->waiters() : 0;
}

std::vector<Change> ChangeFeedClient::sync(std::stop_token stop) {
  std::shared_ptr<Run> run;
  {
    MutexLock lock(mutex_);
    if (running_) {
      rerun_ = true;
      auto joined = running_;
      lock.unlock();
      return joined->wait(stop);
    }
    run = running_ = std::make_shared<Run>();
  }
  // This caller drives: the first pull, then one more for every burst of joiners.
  std::vector<Change> collected;
  for (;;) {
    std::vector<Change> changes;
    try {
      changes = pullChanges();
    } catch (...) {
      {
        MutexLock lock(mutex_);
        running_.reset();  // a failed run leaves `rerun_` as it was
      }
      run->fail(std::current_exception());
      throw;
    }
    collected.insert(collected.end(), changes.begin(), changes.end());
    std::shared_ptr<Run> next;
    {
      MutexLock lock(mutex_);
      // Decide the next run before waking this run's joiners, so that a caller arriving now
      // either joins the next run or starts one; it never gets an older result.
      if (rerun_) {
        rerun_ = false;
        next = running_ = std::make_shared<Run>();
      } else {
        running_.reset();
      }
    }
    run->deliver(std::move(changes));
    if (!next) return collected;
    run = std::move(next);
  }
}

std::vector<Change> ChangeFeedClient::pullChanges() {
  const MasterKey mk = requireMasterKey();
  std::int64_t since = index_->lastSeq();
  std::vector<Change> collected;
  for (;;) {
    const ChangesPage page = api_->changes(since, pageSize, {});
    applyPage(page.changes, mk);
    collected.insert(collected.end(), page.changes.begin(), page.changes.end());

    const std::int64_t lastChangeSeq = page.changes.empty() ? since : page.changes.back().seq;
    const std::int64_t next = std::max(lastChangeSeq, page.hasMore ? since : page.latestSeq);
    const bool advanced = next > since;
    if (advanced) {
      index_->setLastSeq(next);
      since = next;
    }

    if (const auto deviceId = deviceId_()) {
      TodayHook hook;
      {
        MutexLock lock(mutex_);
        hook = todayHook_;
      }
      if (hook) {
        try {
          hook(page.changes, *deviceId);
        } catch (const std::exception& error) {
          log_.error(std::string("today hook failed: ") + error.what());
        }
      }
    }

    if (!page.hasMore || page.changes.empty()) break;
    if (!advanced) {
      // The same request would bring the same page again: end the pull instead of looping.
      log_.error("change feed page did not advance past " + std::to_string(since) + "; pull ended");
      break;
    }
  }
  if (!collected.empty()) notifyObservers(collected);
  return collected;
}

void ChangeFeedClient::applyPage(const std::vector<Change>& changes, const MasterKey& mk) {
  if (changes.empty()) return;
  const Date now = clock_->now();
  try {
    // The fast road: the whole page in one transaction.
    index_->writeBatch([&](LocalIndex::Batch& batch) {
      for (const auto& change : changes) applyTo(batch, change, mk, now);
    });
  } catch (const SQLiteError&) {
    // The batch stored nothing. Apply change by change, so that the changes before a failing
    // one stay applied and the failure reaches the caller as it would have without the batch.
    for (const auto& change : changes) applyChange(change, mk);
  }
}

void ChangeFeedClient::applyChange(const Change& change, const MasterKey& mk) {
  applyTo(*index_, change, mk, clock_->now());
}

void ChangeFeedClient::notifyObservers(const std::vector<Change>& changes) {
  std::vector<ObserverId> ids;
  {
    MutexLock lock(mutex_);
    for (const auto& [id, observer] : observers_) ids.push_back(id);
  }
  const WorkScope scope(this);
  for (const ObserverId id : ids) {
    Observer observer;
    {
      // Looked up again: an observer removed by an earlier one is not called.
      MutexLock lock(mutex_);
      const auto it = observers_.find(id);
      if (it == observers_.end()) continue;
      observer = it->second;
      notifying_.insert(id);
    }
    observer(changes);
    MutexLock lock(mutex_);
    notifying_.erase(notifying_.find(id));
    notified_.notifyAll();
  }
}

void ChangeFeedClient::rebuild(const std::string& rootFolderId, std::stop_token stop) {
  const MasterKey mk = requireMasterKey();
  const std::int64_t head = api_->changes(0, 1, stop).latestSeq;
  index_->apply(api_->folder(rootFolderId, stop), mk);
  std::vector<std::string> toVisit{rootFolderId};
  while (!toVisit.empty()) {
    const std::string folderId = std::move(toVisit.back());
    toVisit.pop_back();
    if (stop.stop_requested()) throw CancellationError();
    const auto children = api_->allChildren(folderId, stop);
    for (const auto& folder : children.folders) {
      index_->apply(folder, mk);
      toVisit.push_back(folder.id);
    }
    for (const auto& file : children.files) index_->apply(file, mk);
  }
  index_->setLastSeq(head);
  sync(stop);
}

}  // namespace tw
