/*
 * Stands in for the Finder controller in tests. Calls from the extension are recorded under a
 * mutex, and the accessors return copies, so a test can inspect them while other threads keep
 * calling. The selection travels the other way: the test sets it with select, and the extension's
 * queries read it back.
 */
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/foundation/concurrency/Mutex.h"
#include "platform/findersync/FinderSyncController.h"

namespace tw::platform::testing_support {

// Finder as a test plays it: records what the extension sets and answers the selection and the
// symbols the test chose (by default every symbol of the layer).
class FakeFinderSyncController final : public FinderSyncController {
 public:
  // One setBadgeImage call, with the identifier first although the call passes it last; the
  // defaulted equality lets tests compare whole records.
  struct Registration {
    std::string identifier;
    std::string label;
    SymbolImage image;

    bool operator==(const Registration&) const = default;
  };

  FakeFinderSyncController() = default;
  // An empty set here means no symbol is available, unlike the default constructor, which leaves
  // the choice to isSystemSymbol.
  explicit FakeFinderSyncController(std::set<std::string> symbols) : symbols_(std::move(symbols)) {}

  void setDirectoryURLs(const std::set<std::string>& paths) override EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    // Replaces the previous set, so directories() shows the latest call alone.
    directories_ = paths;
  }
  void setBadgeImage(const SymbolImage& image, const std::string& label,
                     const std::string& identifier) override EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    // Appended even when the identifier is already registered, so repeated registrations stay
    // visible to the test.
    registrations_.push_back({identifier, label, image});
  }
  void setBadgeIdentifier(const std::string& identifier, const std::string& path) override
      EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    badgeCalls_.emplace_back(path, identifier);
  }
  std::optional<std::vector<std::string>> selectedItemURLs() override { return selection_.items(); }
  std::optional<std::string> targetedURL() override { return selection_.targeted(); }
  bool hasSymbol(std::string_view name) override {
    // The set is keyed by std::string and its default comparator cannot look up a string_view,
    // hence the temporary string.
    return symbols_ ? symbols_->contains(std::string(name)) : isSystemSymbol(name);
  }

  void select(std::optional<std::vector<std::string>> selected,
              std::optional<std::string> targeted = std::nullopt) {
    selection_.select(std::move(selected), std::move(targeted));
  }

  std::set<std::string> directories() const EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return directories_;
  }
  std::vector<Registration> registrations() const EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return registrations_;
  }
  // Every badge set, in order: (path, identifier).
  std::vector<std::pair<std::string, std::string>> badgeCalls() const EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return badgeCalls_;
  }
  // The identifier last set on each path.
  std::map<std::string, std::string> badges() const EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    std::map<std::string, std::string> last;
    // Calls are replayed in order and later ones overwrite: ("/a", "x") then ("/a", "y") leaves
    // "/a" mapped to "y".
    for (const auto& [path, identifier] : badgeCalls_) last[path] = identifier;
    return last;
  }

 private:
  // nullopt means the layer's own symbol table decides.
  const std::optional<std::set<std::string>> symbols_;  // constant after construction
  FinderSyncSelection selection_;

  mutable Mutex mutex_;  // guards everything below
  std::set<std::string> directories_ GUARDED_BY(mutex_);
  std::vector<Registration> registrations_ GUARDED_BY(mutex_);
  std::vector<std::pair<std::string, std::string>> badgeCalls_ GUARDED_BY(mutex_);
};

}  // namespace tw::platform::testing_support
