/*
 * Shows sync states as Finder badges and offers the menu actions of the extension. Paths that
 * Finder shows or asks about are standardised and kept in state_, and their badges are looked up
 * in its status database. A status notification schedules rebadge on a timer, which reads the sync
 * roots again and sets the badge of each observed path anew. Menu actions run the other way: a
 * selector picks a row of kActions, whose method opens an app URL that names the action and, where
 * there is one, the path.
 */
#include "findersync-extension/FinderSync.h"

#include <sys/stat.h>

#include <array>

#include "core/api/URLEncoding.h"
#include "core/foundation/TWIdentifiers.h"

namespace tw {
namespace {

using platform::SystemColor;

struct Badge {
  PathStatus status;
  std::string_view label;
  std::string_view symbol;
  SystemColor color;
};

// In the order of kAllPathStatuses, which is the order of registration.
constexpr std::array<Badge, 6> kBadges = {{
    {PathStatus::synced, "Synced", "checkmark.circle.fill", SystemColor::systemGreen},
    {PathStatus::syncing, "Syncing", "arrow.triangle.2.circlepath.circle.fill",
     SystemColor::systemBlue},
    {PathStatus::queued, "Waiting to sync", "clock.fill", SystemColor::systemGray},
    {PathStatus::conflict, "Conflicted copy", "exclamationmark.circle.fill",
     SystemColor::systemOrange},
    {PathStatus::error, "Sync error", "xmark.circle.fill", SystemColor::systemRed},
    {PathStatus::excluded, "Not synced", "minus.circle.fill", SystemColor::systemGray},
}};

// Ties a menu item to its method. menu puts `selector` into the item and perform searches for the
// same text, so both follow from one row.
struct Action {
  std::string_view title;
  std::string_view selector;
  std::string_view symbol;
  void (FinderSync::*run)();
};

constexpr std::array<Action, 3> kActions = {{
    {"Copy Tarnwell Link", "copyShareLink:", "link", &FinderSync::copyShareLink},
    {"Open Tarnwell on the Web", "openInWeb:", "safari", &FinderSync::openInWeb},
    {"Exclude from Sync", "excludeFromSync:", "minus.circle", &FinderSync::excludeFromSync},
}};

constexpr std::string_view kProductName = "Tarnwell";
constexpr std::string_view kSyncRootPathsKey = "syncRootPaths";

// Whether the item is a directory (a symbolic link is not); absent when that cannot be read.
std::optional<bool> isDirectory(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  return S_ISDIR(info.st_mode);
}

std::string identifier(PathStatus status) { return std::string(badgeIdentifier(status)); }

}  // namespace

// Works on the text alone and does not touch the disk: "/a/./b/" becomes "/a/b/" and then "/a/b".
// The size check keeps "/" from becoming empty. Paths must pass through here before they are
// stored or looked up, or one item would appear under two spellings.
std::string standardizedPath(std::string_view path) {
  std::string normal = std::filesystem::path(path).lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

// rebadgeTimer_ is built from clock_, so clock_ has to be declared before it in the class. The
// database is opened with state_, before refreshDirectoryURLs asks it for the roots.
FinderSync::FinderSync(Environment environment)
    : state_(environment.statusDatabase),
      controller_(std::move(environment.controller)),
      opener_(std::move(environment.opener)),
      notifications_(std::move(environment.notifications)),
      defaults_(std::move(environment.defaults)),
      clock_(std::move(environment.clock)),
      rebadgeTimer_(clock_) {
  for (const PathStatus status : kAllPathStatuses) {
    const auto image = badgeImage(status);
    // A badge whose symbol is not available here is left unregistered; the others still are.
    if (!image) continue;
    controller_->setBadgeImage(*image, image->accessibilityDescription, identifier(status));
  }
  refreshDirectoryURLs();
  // Comes last, so that a notification finds the object fully set up.
  observation_ = notifications_->observe(std::string(TWIdentifiers::statusChangedNotification),
                                         [this] { statusChangedNotification(); });
}

// The callback holds `this`, so the observation ends before any member it uses is destroyed.
FinderSync::~FinderSync() { observation_.reset(); }

void FinderSync::beginObservingDirectory(const std::string& path) {
  state_.observe(standardizedPath(path));
}

void FinderSync::endObservingDirectory(const std::string& path) {
  state_.endObserving(standardizedPath(path));
}

void FinderSync::requestBadgeIdentifier(const std::string& path) {
  const std::string standardized = standardizedPath(path);
  // Recorded even when there is no badge yet, so that a later rebadge can supply one.
  state_.observe(standardized);
  if (const auto badge = badgeIdentifier(standardized)) {
    controller_->setBadgeIdentifier(*badge, standardized);
  }
}

std::string FinderSync::toolbarItemName() const { return std::string(kProductName); }

std::string FinderSync::toolbarItemToolTip() const {
  return "Tarnwell: share links and sync options";
}

platform::SymbolImage FinderSync::toolbarItemImage() const {
  constexpr std::string_view symbol = "lock.icloud";
  if (!controller_->hasSymbol(symbol)) return {};
  return {std::string(symbol), std::string(kProductName), std::nullopt};
}

platform::Menu FinderSync::menu(platform::MenuKind kind) const {
  platform::Menu menu{std::string(kProductName), {}};
  switch (kind) {
    case platform::MenuKind::contextualMenuForItems:
    case platform::MenuKind::contextualMenuForContainer:
    case platform::MenuKind::toolbarItemMenu:
      break;
    default:
      // Other kinds get a menu with the title and no items.
      return menu;
  }
  for (const auto& action : kActions) {
    platform::SymbolImage image;
    if (controller_->hasSymbol(action.symbol)) image.symbolName = action.symbol;
    menu.items.push_back(
        {std::string(action.title), std::string(action.selector), "", std::move(image)});
  }
  return menu;
}

void FinderSync::copyShareLink() {
  const auto targets = targetURLs();
  if (targets.empty()) return;
  // Only the first target is shared, even when several items are selected.
  openAppURL("share", targets.front());
}

void FinderSync::openInWeb() {
  const auto targets = targetURLs();
  // Works without a target too: the URL then carries no path.
  openAppURL("open-web", targets.empty() ? std::nullopt : std::optional(targets.front()));
}

void FinderSync::excludeFromSync() {
  for (const auto& target : targetURLs()) openAppURL("exclude", target);
}

bool FinderSync::perform(std::string_view selector) {
  for (const auto& action : kActions) {
    if (action.selector != selector) continue;
    (this->*action.run)();
    return true;
  }
  return false;
}

// A directory that is synced itself, or has no record, takes the aggregate of what lies below: own
// state synced and aggregate syncing gives the syncing badge. Without an aggregate its own state
// stands. Files, symbolic links and items that cannot be read skip the aggregate. No database or
// no record at all means no badge.
std::optional<std::string> FinderSync::badgeIdentifier(const std::string& path) const {
  StatusDatabase* const status = state_.status();
  if (!status) return std::nullopt;
  const std::string standardized = standardizedPath(path);
  const auto own = status->status(standardized);
  // A state other than synced is shown as it is, whatever lies below.
  if (own && *own != PathStatus::synced) return identifier(*own);
  const auto directory = isDirectory(standardized);
  if (!directory || !*directory) {
    return own ? std::optional(identifier(*own)) : std::nullopt;
  }
  const auto aggregate = status->aggregateStatus(standardized);
  if (aggregate) return identifier(*aggregate);
  return own ? std::optional(identifier(*own)) : std::nullopt;
}

std::optional<platform::SymbolImage> FinderSync::badgeImage(PathStatus status) const {
  for (const auto& badge : kBadges) {
    if (badge.status != status) continue;
    if (!controller_->hasSymbol(badge.symbol)) return std::nullopt;
    return platform::SymbolImage{
        std::string(badge.symbol), std::string(badge.label),
        platform::SymbolConfiguration{
            64, platform::FontWeight::bold, {SystemColor::white, badge.color}}};
  }
  return std::nullopt;
}

std::vector<std::string> FinderSync::targetURLs() const {
  auto selected = controller_->selectedItemURLs();
  // An empty selection counts as none, and the folder the menu was opened for takes its place.
  if (selected && !selected->empty()) return std::move(*selected);
  if (auto targeted = controller_->targetedURL()) return {std::move(*targeted)};
  return {};
}

void FinderSync::refreshDirectoryURLs() {
  std::vector<std::string> paths;
  if (StatusDatabase* const status = state_.status()) paths = status->roots();
  // The stored list of roots steps in when there is no database or it names no roots. If that is
  // absent too, an empty set is handed on.
  if (paths.empty()) paths = defaults_.stringArray(kSyncRootPathsKey).value_or(paths);
  std::set<std::string> directories;
  for (const auto& path : paths) directories.insert(standardizedPath(path));
  controller_->setDirectoryURLs(directories);
}

std::string FinderSync::appURL(std::string_view action, const std::optional<std::string>& path) {
  std::string url = std::string(TWIdentifiers::urlScheme) + "://" + std::string(action);
  if (!path) return url;
  // The platform's query encoding keeps "+", which the app would read back as a blank.
  const std::string query = encodePlatformQuery({{"path", standardizedPath(*path)}});
  url += '?';
  // A file named "a+b" thus travels as "a%2Bb" and keeps its plus sign.
  for (const char c : query) {
    if (c == '+') {
      url += "%2B";
    } else {
      url += c;
    }
  }
  return url;
}

void FinderSync::openAppURL(std::string_view action, const std::optional<std::string>& path) {
  opener_->open(appURL(action, path));
}

// Folds a burst of notifications into one pass. A notification that comes less than
// kRebadgeInterval after the last pass began waits until that interval is over; a later one, or
// the very first, is due at once.
void FinderSync::statusChangedNotification() {
  Date deadline = clock_->now();
  {
    MutexLock lock(rebadgeMutex_);
    if (rebadgeScheduled_) return;  // the scheduled re-badge starts after this notification
    rebadgeScheduled_ = true;
    if (lastRebadge_) {
      deadline = std::max(deadline, Date{lastRebadge_->secondsSince1970 + kRebadgeInterval});
    }
  }
  // Called after the lock is released, because rebadge takes the same mutex.
  rebadgeTimer_.schedule(deadline, [this] { rebadge(); });
}

void FinderSync::rebadge() {
  {
    MutexLock lock(rebadgeMutex_);
    // A notification from here on schedules the next pass: this one may have read too early.
    rebadgeScheduled_ = false;
    // Taken at the start of the pass, so the interval runs from start to start, however long the
    // pass takes.
    lastRebadge_ = clock_->now();
  }
  refreshDirectoryURLs();
  // observed returns a copy, so the lock on the paths is not held during the database queries.
  for (const auto& path : state_.observed()) {
    // An absent badge is sent as an empty identifier, unlike in requestBadgeIdentifier, because
    // the path may still carry a badge from earlier.
    controller_->setBadgeIdentifier(badgeIdentifier(path).value_or(""), path);
  }
}

}  // namespace tw
