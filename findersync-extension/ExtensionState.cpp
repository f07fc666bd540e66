/*
 * Records observed paths in a sorted set under a lock and opens the status database once, at
 * construction. The two are independent: without a database, paths are still recorded and
 * forgotten.
 */
#include "findersync-extension/ExtensionState.h"

#include "core/foundation/BestEffort.h"
#include "core/foundation/Log.h"

namespace tw {
namespace {

const Logger logger("FinderSync");

// The pointer is assigned only once the constructor has succeeded, so a failed opening returns
// null.
std::unique_ptr<StatusDatabase> openStatusDatabase(const std::filesystem::path& url) {
  std::unique_ptr<StatusDatabase> database;
  bestEffort(logger, "opening the status database",
             [&] { database = std::make_unique<StatusDatabase>(url); });
  return database;
}

}  // namespace

ExtensionState::ExtensionState(const std::filesystem::path& statusDatabase)
    : status_(openStatusDatabase(statusDatabase)) {}

void ExtensionState::observe(const std::string& path) {
  MutexLock lock(lock_);
  observed_.insert(path);
}

void ExtensionState::endObserving(std::string_view directory) {
  MutexLock lock(lock_);
  // The texts that begin with `directory` follow one another in the set's order.
  const auto begin = observed_.lower_bound(directory);
  // For "/a/Docs" the range takes in "/a/Docs.txt" and "/a/Docs2/x" and stops at "/a/Dp"; without
  // a match it is empty and nothing is erased.
  auto end = begin;
  while (end != observed_.end() && std::string_view(*end).starts_with(directory)) ++end;
  observed_.erase(begin, end);
}

std::vector<std::string> ExtensionState::observed() const {
  MutexLock lock(lock_);
  return {observed_.begin(), observed_.end()};
}

}  // namespace tw
