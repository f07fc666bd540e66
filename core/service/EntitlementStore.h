#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "core/api/APIClient.h"
#include "core/foundation/concurrency/Clock.h"
#include "core/foundation/concurrency/Mutex.h"
#include "core/wire/AccountManagementBodies.h"
#include "core/wire/Entitlement.h"
#include "core/wire/EntitlementSnapshot.h"

namespace tw {

// What the plan store needs of the server: the plan record, and the storage figures where the
// server has no plan record. Every call may throw the client's APIError or CancellationError.
class EntitlementAPI {
 public:
  virtual ~EntitlementAPI() = default;
  virtual Entitlement entitlement(std::stop_token stop) = 0;
  virtual Usage usage(std::stop_token stop) = 0;
};

// The plan store's view of the API client.
class APIClientEntitlements final : public EntitlementAPI {
 public:
  explicit APIClientEntitlements(std::shared_ptr<APIClient> api) : api_(std::move(api)) {}
  Entitlement entitlement(std::stop_token stop) override { return api_->entitlement(stop); }
  Usage usage(std::stop_token stop) override { return api_->usage(stop); }

 private:
  const std::shared_ptr<APIClient> api_;
};

// Keeps the signed-in account's last known plan record (an EntitlementSnapshot) in memory and in
// a JSON file, so that plan, storage figures and transfer allowance are at hand when the server
// cannot be reached. It refreshes only when asked; nothing here runs on its own.
//
// The file is read at most once in the life of a store, the first time a snapshot is needed and
// none has been set by a write or a clear; afterwards memory is authoritative, and the writes of
// other processes sharing the file are not picked up. Each write replaces the file atomically
// (mode 0600, its directory made when missing); failures to write or delete it are logged at
// debug level and otherwise ignored. A file that cannot be read or decoded gives no snapshot and
// is left alone until the next write or clear.
//
// `clear()` (at sign-out) counts a generation: a refresh that was waiting for the server when
// the store was cleared throws APIError::cancelled() and stores nothing, so the old account's
// plan never comes back. Of two overlapping refreshes, the one that finishes last wins; an
// `applyUsage` while a refresh waits is overwritten by that refresh.
//
// Thread safety: every method may be called from any thread. No lock is held while the server
// is asked; the file work of one call runs under the store's file lock, so the file follows the
// order of the changes in memory.
class EntitlementStore {
 public:
  // Touches neither the file nor the network. Every `receivedAt` comes from `clock`.
  EntitlementStore(std::shared_ptr<EntitlementAPI> api, std::filesystem::path file,
                   std::shared_ptr<Clock> clock);
  EntitlementStore(const EntitlementStore&) = delete;
  EntitlementStore& operator=(const EntitlementStore&) = delete;

  // The current snapshot, reading the file first if that has not happened yet.
  std::optional<EntitlementSnapshot> cached() EXCLUDES(fileMutex_, mutex_);

  // Asks the server for the plan record, stores it and returns it. `planKnown` is whether the
  // record names a plan. When the plan endpoint answers notFound, the record is built from the
  // storage figures (`planKnown` false). Every other failure, and any failure of the storage
  // figures, is thrown unchanged and changes nothing.
  EntitlementSnapshot refresh(std::stop_token stop = {}) EXCLUDES(fileMutex_, mutex_);

  // `refresh()`, or the current snapshot when it fails for whatever reason. Never throws.
  std::optional<EntitlementSnapshot> refreshOrCached(std::stop_token stop = {})
      EXCLUDES(fileMutex_, mutex_);

  // Replaces the storage figures of the current snapshot (nothing else: its age and
  // `planKnown` stay) and stores it. None, and nothing written, without a snapshot.
  std::optional<EntitlementSnapshot> applyUsage(std::int64_t usedBytes, std::int64_t quotaBytes)
      EXCLUDES(fileMutex_, mutex_);

  // Forgets the snapshot and deletes the file.
  void clear() EXCLUDES(fileMutex_, mutex_);

  // The text for the user when a refresh failed.
  static std::string refreshErrorMessage(const std::exception& error);

 private:
  // The plan record from the server, or the one built from the storage figures.
  EntitlementSnapshot fetch(std::stop_token stop) EXCLUDES(fileMutex_, mutex_);
  // Reads the file unless it has been read, written or cleared before.
  void loadLocked() REQUIRES(fileMutex_) EXCLUDES(mutex_);
  // Sets the snapshot and writes the file.
  void persistLocked(const EntitlementSnapshot& snapshot) REQUIRES(fileMutex_) EXCLUDES(mutex_);

  // Constant after construction.
  const std::shared_ptr<EntitlementAPI> api_;
  const std::filesystem::path file_;
  const std::shared_ptr<Clock> clock_;

  // Held across each change of the state below together with the file work that goes with it
  // (loading, writing, deleting), never across a request.
  Mutex fileMutex_;
  Mutex mutex_ ACQUIRED_AFTER(fileMutex_);  // guards everything below
  // The file has been read, or the state has been set by a write or a clear.
  bool loaded_ GUARDED_BY(mutex_) = false;
  std::optional<EntitlementSnapshot> snapshot_ GUARDED_BY(mutex_);
  // Counts the clears; a refresh that started under another generation stores nothing.
  std::uint64_t generation_ GUARDED_BY(mutex_) = 0;
};

}  // namespace tw
