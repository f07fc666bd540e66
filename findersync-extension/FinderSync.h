#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/SharedDefaults.h"
#include "core/foundation/concurrency/Clock.h"
#include "core/foundation/concurrency/Mutex.h"
#include "core/foundation/concurrency/Timer.h"
#include "core/index/PathStatus.h"
#include "findersync-extension/ExtensionState.h"
#include "platform/findersync/FinderSyncController.h"
#include "platform/findersync/FinderSyncExtension.h"
#include "platform/findersync/Menu.h"
#include "platform/findersync/UrlOpener.h"
#include "platform/notify/DistributedNotificationCenter.h"

namespace tw {

// The Finder Sync extension: badges every item inside the synced folders with its state from
// the status database, and offers a toolbar item and context menus whose actions hand the chosen
// paths to the containing app as "tarnwell:" deep links. It only reads (the status database and
// the "syncRootPaths" default), writes nothing of its own and never talks to the server.
//
// Status changes arrive as the "com.velkor.tarnwell.statusChanged" notification, which only
// means "read again": bursts are coalesced so that a re-badge of every observed path starts at
// most once per `kRebadgeInterval` seconds of the injected clock, and a notification is always
// followed by a re-badge that starts after it.
//
// Thread safety: every method may be called from any thread (Finder's calls and the
// notification arrive on different ones). Badge computation and re-badging run outside the
// state's lock; the controller and the opener are called with no lock held. Re-badges run on the
// extension's timer thread. Destroying the extension ends its observation and waits for a
// re-badge under way.
class FinderSync final : public platform::FinderSyncExtension {
 public:
  // What the extension uses of its surroundings: the program passes the app group's, a test its
  // own.
  struct Environment {
    std::shared_ptr<platform::FinderSyncController> controller;
    std::shared_ptr<platform::UrlOpener> opener;
    std::shared_ptr<DistributedNotificationCenter> notifications;
    SharedDefaultsStore defaults;
    std::filesystem::path statusDatabase;
    std::shared_ptr<Clock> clock = SystemClock::shared();
  };

  static constexpr double kRebadgeInterval = 0.25;

  // Opens the state, registers the badges, sets the observed folders and starts listening for
  // status changes, in that order.
  explicit FinderSync(Environment environment);
  ~FinderSync() override;
  FinderSync(const FinderSync&) = delete;
  FinderSync& operator=(const FinderSync&) = delete;

  // Finder's calls.
  void beginObservingDirectory(const std::string& path) override;
  void endObservingDirectory(const std::string& path) override;
  void requestBadgeIdentifier(const std::string& path) override;
  std::string toolbarItemName() const override;
  std::string toolbarItemToolTip() const override;
  // The empty image when the symbol cannot be drawn.
  platform::SymbolImage toolbarItemImage() const override;
  platform::Menu menu(platform::MenuKind kind) const override;

  // The menu actions.
  void copyShareLink();
  void openInWeb();
  void excludeFromSync();
  // Runs the action of a menu item by its selector name ("openInWeb:"); false for any other.
  bool perform(std::string_view action) override;

  // The badge of one item: its own state, the aggregate below it for a folder that is synced
  // itself or has no state of its own, none otherwise.
  std::optional<std::string> badgeIdentifier(const std::string& path) const;
  // None when the controller cannot draw the badge's symbol.
  std::optional<platform::SymbolImage> badgeImage(PathStatus status) const;
  // The selected items, else the targeted one, else none.
  std::vector<std::string> targetURLs() const;
  // The folders to observe: the status database's roots, else "syncRootPaths", else none.
  void refreshDirectoryURLs();
  // What a status change calls for, on the caller's thread: the folders again, then the badge
  // of every observed path, the empty identifier where there is none.
  void rebadge() EXCLUDES(rebadgeMutex_);

  // The deep link of an action, with the path as its one query item when there is one.
  static std::string appURL(std::string_view action, const std::optional<std::string>& path);

 private:
  void statusChangedNotification() EXCLUDES(rebadgeMutex_);
  void openAppURL(std::string_view action, const std::optional<std::string>& path);

  // Constant after construction.
  ExtensionState state_;
  const std::shared_ptr<platform::FinderSyncController> controller_;
  const std::shared_ptr<platform::UrlOpener> opener_;
  const std::shared_ptr<DistributedNotificationCenter> notifications_;
  const SharedDefaultsStore defaults_;
  const std::shared_ptr<Clock> clock_;

  Mutex rebadgeMutex_;  // guards everything below
  bool rebadgeScheduled_ GUARDED_BY(rebadgeMutex_) = false;
  std::optional<Date> lastRebadge_ GUARDED_BY(rebadgeMutex_);

  Timer rebadgeTimer_;
  // Last: ended first, so no notification schedules a re-badge while the rest goes.
  std::unique_ptr<DistributedNotificationCenter::Observation> observation_;
};

// A path as the extension keeps it: lexically normal, without a trailing "/".
std::string standardizedPath(std::string_view path);

}  // namespace tw
