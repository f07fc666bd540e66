#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "core/api/APIClient.h"
#include "core/foundation/Log.h"
#include "core/foundation/concurrency/Clock.h"
#include "core/foundation/concurrency/Mutex.h"
#include "core/foundation/concurrency/OneShot.h"
#include "core/index/LocalIndex.h"
#include "core/keychain/KeyVault.h"
#include "core/wire/Changes.h"
#include "core/wire/Entities.h"
#include "crypto/MasterKey.h"

namespace tw {

// What the feed needs of the server: the change feed, one folder, and a folder's whole listing.
// Every call may throw the client's APIError or CancellationError.
class ChangeFeedAPI {
 public:
  virtual ~ChangeFeedAPI() = default;
  virtual ChangesPage changes(std::int64_t since, std::int64_t limit, std::stop_token stop) = 0;
  virtual RemoteFolder folder(const std::string& id, std::stop_token stop) = 0;
  virtual FolderChildren allChildren(const std::string& folderId, std::stop_token stop) = 0;
};

// The feed's view of the API client.
class APIClientChangeFeed final : public ChangeFeedAPI {
 public:
  explicit APIClientChangeFeed(std::shared_ptr<APIClient> api) : api_(std::move(api)) {}
  ChangesPage changes(std::int64_t since, std::int64_t limit, std::stop_token stop) override {
    return api_->changes(since, limit, stop);
  }
  RemoteFolder folder(const std::string& id, std::stop_token stop) override {
    return api_->folder(id, stop);
  }
  FolderChildren allChildren(const std::string& folderId, std::stop_token stop) override {
    return api_->allChildren(folderId, stop);
  }

 private:
  const std::shared_ptr<APIClient> api_;
};

// Keeps the local index in step with the server's change feed: pulls pages of 500 from the
// stored sequence number, applies every folder and file change, advances "lastSeq", hands each
// page to the Today hook and tells the observers what a pull brought.
//
// Pulls are coalesced: one runs at a time; `sync` calls that arrive while one runs join it and
// cause exactly one further pull, which the caller that started the first pull drives. The
// pull runs on that caller's thread and is not cancelled by anyone's stop token; a joining
// caller whose token stops gives up waiting (CancellationError) and the pull goes on.
//
// Thread safety: every method may be called from any thread. No lock is held while the server,
// the index, a provider, the Today hook or an observer is called.
class ChangeFeedClient {
 public:
  using DeviceIdProvider = std::function<std::optional<std::string>()>;
  using Observer = std::function<void(const std::vector<Change>&)>;
  using TodayHook =
      std::function<void(const std::vector<Change>& page, const std::string& deviceId)>;
  using ObserverId = std::uint64_t;

  static constexpr std::int64_t pageSize = 500;

  ChangeFeedClient(std::shared_ptr<ChangeFeedAPI> api, std::shared_ptr<LocalIndex> index,
                   MasterKeyProvider masterKey, DeviceIdProvider deviceId,
                   std::shared_ptr<Clock> clock = SystemClock::shared());

  // The Today feed's page hook (does nothing until set). Its failures are ignored.
  void setTodayHook(TodayHook hook);

  ObserverId addObserver(Observer observer);
  // Waits for a call of the observer that is under way, unless called from inside an observer.
  void removeObserver(ObserverId id);

  // Runs or joins a pull; returns the changes the pulls it waited for applied, in feed order.
  // Throws APIError::notSignedIn() without a master key, or what the server or the index threw.
  std::vector<Change> sync(std::stop_token stop = {});

  // Callers waiting on a pull that another caller drives (diagnostics).
  int joinedCallers();

  // Applies one change to the index.
  void applyChange(const Change& change, const MasterKey& mk);

  // Lists the whole tree below the root folder into the index (depth first), stores the feed's
  // head sequence number read before the walk, then syncs. Checks `stop` before every folder.
  void rebuild(const std::string& rootFolderId, std::stop_token stop = {});

 private:
  using Run = OneShot<std::vector<Change>>;
  std::vector<Change> pullChanges();
  void applyPage(const std::vector<Change>& changes, const MasterKey& mk);
  void notifyObservers(const std::vector<Change>& changes);
  MasterKey requireMasterKey() const;

  // Constant after construction.
  const std::shared_ptr<ChangeFeedAPI> api_;
  const std::shared_ptr<LocalIndex> index_;
  const MasterKeyProvider masterKey_;
  const DeviceIdProvider deviceId_;
  const std::shared_ptr<Clock> clock_;
  const Logger log_{"ChangeFeed"};

  Mutex mutex_;                                      // guards everything below
  std::shared_ptr<Run> running_ GUARDED_BY(mutex_);  // the pull in progress; joiners wait on it
  bool rerun_ GUARDED_BY(mutex_) = false;
  std::map<ObserverId, Observer> observers_ GUARDED_BY(mutex_);
  std::multiset<ObserverId> notifying_ GUARDED_BY(mutex_);  // observers being called now
  CondVar notified_;
  ObserverId nextObserverId_ GUARDED_BY(mutex_) = 1;
  TodayHook todayHook_ GUARDED_BY(mutex_);
};

}  // namespace tw
