#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/concurrency/Mutex.h"
#include "core/index/StatusDatabase.h"

namespace tw {

// The mutable state of the Finder Sync extension: the paths Finder has shown or asked badges
// for, and the status database it reads. Paths are standardised (lexically normal, no trailing
// "/").
//
// Thread safety: every method may be called from any thread. `lock_` guards `observed_` only;
// the status database serialises its own queries.
class ExtensionState {
 public:
  // Opens the status database at `statusDatabase`; when that fails the state has none, for good.
  explicit ExtensionState(const std::filesystem::path& statusDatabase);

  void observe(const std::string& path) EXCLUDES(lock_);
  // Forgets every observed path that begins with `directory`'s text: the directory, what lies
  // below it, and siblings that merely share the leading characters ("/a/Docs2" for "/a/Docs").
  void endObserving(std::string_view directory) EXCLUDES(lock_);
  std::vector<std::string> observed() const EXCLUDES(lock_);

  // Null when the database could not be opened.
  StatusDatabase* status() const { return status_.get(); }

 private:
  mutable Mutex lock_;  // guards everything below but the status database
  std::set<std::string, std::less<>> observed_ GUARDED_BY(lock_);

  const std::unique_ptr<StatusDatabase> status_;  // constant after construction
};

}  // namespace tw
