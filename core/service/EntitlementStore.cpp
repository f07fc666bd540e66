/*
 * Serves the account's plan snapshot from memory, backed by one JSON file and refilled from the
 * server on request. Work that loads or changes the state takes fileMutex_ first and mutex_
 * second, keeping mutex_ only for short looks at the fields and fileMutex_ across the disk work. A
 * refresh waits for the server with neither lock held, so it compares generation_ before and after
 * to notice a clear in between.
 */
#include "core/service/EntitlementStore.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include "core/api/APIError.h"
#include "core/foundation/BestEffort.h"
#include "core/foundation/FileSystem.h"
#include "core/foundation/Log.h"
#include "core/foundation/TWJSON.h"
#include "core/wire/WireCoding.h"

namespace tw {
namespace {

const Logger kLog("EntitlementStore");

}  // namespace

EntitlementStore::EntitlementStore(std::shared_ptr<EntitlementAPI> api, std::filesystem::path file,
                                   std::shared_ptr<Clock> clock)
    : api_(std::move(api)), file_(std::move(file)), clock_(std::move(clock)) {}

std::optional<EntitlementSnapshot> EntitlementStore::cached() {
  {
    MutexLock lock(mutex_);
    if (loaded_) return snapshot_;
  }
  // loadLocked looks at loaded_ again under the file lock, because another thread may have loaded,
  // written or cleared while this one waited for it.
  MutexLock fileLock(fileMutex_);
  loadLocked();
  MutexLock lock(mutex_);
  return snapshot_;
}

EntitlementSnapshot EntitlementStore::fetch(std::stop_token stop) {
  try {
    Entitlement entitlement = api_->entitlement(stop);
    const bool planKnown = entitlement.plan.has_value();
    return {std::move(entitlement), clock_->now(), planKnown};
  } catch (...) {
    // Without a plan endpoint or a plan record, the storage figures stand in.
    const auto error = apiErrorOf(std::current_exception());
    // An exception that yields no APIError, or one of another kind, is rethrown as it came. The
    // usage request stands outside the try block, so its own notFound reaches the caller.
    if (!error || error->kind() != APIError::Kind::notFound) throw;
  }
  return {Entitlement(api_->usage(stop)), clock_->now(), false};
}

EntitlementSnapshot EntitlementStore::refresh(std::stop_token stop) {
  std::uint64_t generation;
  {
    MutexLock lock(mutex_);
    generation = generation_;
  }
  const EntitlementSnapshot fresh = fetch(stop);
  // Taken before the generation check and kept through the write, so that no clear can slip in
  // between. If the refresh began at generation 0 and a clear has made it 1, the check throws and
  // the file stays deleted.
  MutexLock fileLock(fileMutex_);
  {
    MutexLock lock(mutex_);
    if (generation_ != generation) throw APIError::cancelled();
  }
  persistLocked(fresh);
  return fresh;
}

std::optional<EntitlementSnapshot> EntitlementStore::refreshOrCached(std::stop_token stop) {
  std::optional<EntitlementSnapshot> fresh;
  if (bestEffort(kLog, "refreshing the plan", [&] { fresh = refresh(stop); })) return fresh;
  return cached();
}

std::optional<EntitlementSnapshot> EntitlementStore::applyUsage(std::int64_t usedBytes,
                                                                std::int64_t quotaBytes) {
  MutexLock fileLock(fileMutex_);
  loadLocked();
  std::optional<EntitlementSnapshot> updated;
  {
    MutexLock lock(mutex_);
    if (!snapshot_) return std::nullopt;
    // The edit is made on a copy that persistLocked then stores whole, so readers see both old
    // figures or both new ones.
    updated = snapshot_;
  }
  updated->entitlement.usedBytes = usedBytes;
  updated->entitlement.quotaBytes = quotaBytes;
  persistLocked(*updated);
  return updated;
}

void EntitlementStore::clear() {
  // A refresh that is already past its generation check finishes its write before this lock is
  // granted, and the file it wrote is then deleted below.
  MutexLock fileLock(fileMutex_);
  {
    MutexLock lock(mutex_);
    ++generation_;
    snapshot_.reset();
    // Set before deleting, so that a file that survives the deletion is never read back.
    loaded_ = true;
  }
  std::error_code error;
  // This overload reports through the error code instead of throwing. A file that does not exist
  // is no error, so clearing twice logs nothing.
  std::filesystem::remove(file_, error);
  if (error) kLog.debug("deleting the plan snapshot: " + error.message());
}

void EntitlementStore::loadLocked() {
  {
    MutexLock lock(mutex_);
    if (loaded_) return;
    // Before reading, so that a failed read is not tried again.
    loaded_ = true;
  }
  std::ifstream in(file_, std::ios::binary);
  if (!in) return;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return;
  std::optional<EntitlementSnapshot> read;
  bestEffort(kLog, "reading the plan snapshot",
             [&] { read = decodeWire<EntitlementSnapshot>(text); });
  MutexLock lock(mutex_);
  snapshot_ = std::move(read);
}

void EntitlementStore::persistLocked(const EntitlementSnapshot& snapshot) {
  {
    MutexLock lock(mutex_);
    // Memory is set before the disk is tried, so a failed write still leaves this store with the
    // new snapshot.
    snapshot_ = snapshot;
    loaded_ = true;
  }
  bestEffort(kLog, "writing the plan snapshot", [&] {
    const std::string text = TWJSON::encode(snapshot);
    if (const auto error = createDirectories(file_.parent_path())) {
      throw std::system_error(error, "cannot make the directory of the plan snapshot");
    }
    if (const auto error = replaceFile(file_, text, 0600)) {
      throw std::system_error(error, "cannot write the plan snapshot");
    }
  });
}

std::string EntitlementStore::refreshErrorMessage(const std::exception& error) {
  const APIError apiError = apiErrorOf(error).value_or(APIError::from(error));
  switch (apiError.kind()) {
    case APIError::Kind::rateLimited:
    case APIError::Kind::server:
    case APIError::Kind::decoding:
      return "Couldn't refresh. Tarnwell isn't responding right now. Try again later.";
    case APIError::Kind::transport:
      return "Couldn't refresh. Check your internet connection and try again.";
    // The other kinds show their own description, so notFound reads "Couldn't refresh. Not found".
    default: {
      const std::string& description = apiError.errorDescription();
      return "Couldn't refresh. " + (description.empty() ? "Try again later." : description);
    }
  }
}

}  // namespace tw
