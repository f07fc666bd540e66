/*
 * Runs the extension in process between a fake controller, a recording opener, in-memory defaults,
 * a clock moved by hand and a status database in a scratch directory. A test writes rows through
 * the sync engine's side, makes an extension over the same collaborators and then compares what
 * the fakes recorded. Status changes travel through a notification directory watched by inotify,
 * so their effects appear on other threads and are awaited, while the coalescing window moves only
 * with the test's clock. The last test puts the writer in a child process, and an end marker tells
 * it when the burst has been delivered.
 */
#include "findersync-extension/FinderSync.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/api/testing/ChildProcess.h"
#include "core/foundation/TWIdentifiers.h"
#include "core/foundation/testing/EventCounter.h"
#include "core/foundation/testing/Eventually.h"
#include "core/foundation/testing/ScratchDirectory.h"
#include "platform/findersync/testing/FakeFinderSyncController.h"
#include "platform/findersync/testing/RecordingUrlOpener.h"

namespace tw {
namespace {

namespace fs = std::filesystem;
using platform::Menu;
using platform::MenuItem;
using platform::MenuKind;
using platform::SymbolConfiguration;
using platform::SymbolImage;
using platform::SystemColor;
using platform::testing_support::FakeFinderSyncController;
using platform::testing_support::RecordingUrlOpener;
using testing_support::eventually;
using testing_support::ScratchDirectory;

// Has a name of its own, so the end of a burst can be observed apart from the status changes
// before it.
constexpr std::string_view kBurstDone = "com.velkor.tarnwell.test.burstDone";
// The manual clock's first reading in seconds. Deadlines are written relative to it: a window
// opened at the start ends at 1,700,000,000.25, which a double holds exactly.
constexpr double kStart = 1'700'000'000;

// A temporary app group with its status database, shared defaults and notification directory,
// and a Finder played by a fake controller.
class FinderSyncTest : public ::testing::Test {
 protected:
  fs::path group() const { return scratch_.path() / "group"; }
  fs::path statusDatabase() const { return group() / "db" / "status.sqlite"; }
  fs::path notifyDirectory() const { return group() / "notify"; }
  // Items on disk live below this folder.
  fs::path tree() const { return scratch_.path() / "tree"; }
  // Joins without normalising, so "errorInside/" and "noRow/./x/.." reach the extension exactly as
  // written.
  std::string item(const std::string& relative) const { return (tree() / relative).string(); }

  // The sync engine's side of the status database.
  StatusDatabase& writer() {
    // Opened on first use, so a test that needs the path for something else, or wants no rows yet,
    // simply doesn't call this before making its extension.
    if (!writer_) writer_ = std::make_unique<StatusDatabase>(statusDatabase());
    return *writer_;
  }

  // A controller passed in replaces the fixture's, so later assertions and selections address the
  // newest extension; an earlier one keeps the controller it was made with. Clock, opener,
  // defaults, notifications and database path are shared by all extensions of a test.
  std::unique_ptr<FinderSync> make(std::shared_ptr<FakeFinderSyncController> controller = {}) {
    if (controller) controller_ = std::move(controller);
    return std::make_unique<FinderSync>(FinderSync::Environment{controller_, opener_, center_,
                                                                SharedDefaultsStore{defaults_, ""},
                                                                statusDatabase(), clock_});
  }

  // How many times the path's badge was set.
  std::size_t badgeSets(const std::string& path) const {
    std::size_t count = 0;
    // Adds one for each recorded call with this path. Unlike the map of current badges, this also
    // shows a badge that was set again to the same identifier.
    for (const auto& call : controller_->badgeCalls()) count += call.first == path;
    return count;
  }

  void SetUp() override {
    // Makes only the parent directory, leaving the database path itself free for a test to fill.
    fs::create_directories(group() / "db");
    fs::create_directories(tree());
  }

  // Declared first because the notification center's initialiser below reads its path, and so
  // destroyed last, after the center and the writer that use files beneath it.
  ScratchDirectory scratch_{"findersync"};
  std::shared_ptr<FakeFinderSyncController> controller_ =
      std::make_shared<FakeFinderSyncController>();
  std::shared_ptr<RecordingUrlOpener> opener_ = std::make_shared<RecordingUrlOpener>();
  std::shared_ptr<platform::MemoryDefaults> defaults_ =
      std::make_shared<platform::MemoryDefaults>();
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(Date{kStart});
  // Works on the directory that notifyDirectory() names, which the child process is given too;
  // that is how its posts arrive here.
  std::shared_ptr<DistributedNotificationCenter> center_ =
      std::make_shared<DistributedNotificationCenter>(std::make_shared<InotifyDispatcher>(),
                                                      scratch_.path() / "group" / "notify");
  std::unique_ptr<StatusDatabase> writer_;
};

// The image expected for a badge: the label doubles as the image's description, and the palette is
// white first, then the badge's own colour.
SymbolImage badge(const char* symbol, const char* label, SystemColor color) {
  return {symbol, label,
          SymbolConfiguration{64, platform::FontWeight::bold, {SystemColor::white, color}}};
}

// Comparing whole vectors checks the order of registration as well as the content. The second half
// withholds one symbol and expects just that badge to be missing, with the others still in order.
TEST_F(FinderSyncTest, RegistersTheSixBadgesInOrderAndSkipsAnUnknownSymbol) {
  const std::vector<FakeFinderSyncController::Registration> all = {
      {"synced", "Synced", badge("checkmark.circle.fill", "Synced", SystemColor::systemGreen)},
      {"syncing", "Syncing",
       badge("arrow.triangle.2.circlepath.circle.fill", "Syncing", SystemColor::systemBlue)},
      {"queued", "Waiting to sync",
       badge("clock.fill", "Waiting to sync", SystemColor::systemGray)},
      {"conflict", "Conflicted copy",
       badge("exclamationmark.circle.fill", "Conflicted copy", SystemColor::systemOrange)},
      {"error", "Sync error", badge("xmark.circle.fill", "Sync error", SystemColor::systemRed)},
      {"excluded", "Not synced", badge("minus.circle.fill", "Not synced", SystemColor::systemGray)},
  };
  {
    // Scoped, so this extension is gone before the next one is made with another controller.
    const auto extension = make();
    EXPECT_EQ(controller_->registrations(), all);
  }
  std::set<std::string> withoutClock;
  for (const auto name : platform::systemSymbolNames()) {
    if (name != "clock.fill") withoutClock.emplace(name);
  }
  const auto extension = make(std::make_shared<FakeFinderSyncController>(withoutClock));
  auto expected = all;
  // Index 2 is "queued", the one badge drawn with "clock.fill".
  expected.erase(expected.begin() + 2);
  EXPECT_EQ(controller_->registrations(), expected);
}

// Writes one mixed set of rows and files, then reads every rule from it through badgeIdentifier().
// Some names exist only on disk, some only as rows and some as both, because the result depends on
// the item's own row, on whether it is a folder on disk and on the rows below it.
TEST_F(FinderSyncTest, BadgeRules) {
  // Rows such as "noRow/x" and "syncingFolder/f" have no file here: the aggregate is taken from
  // the rows, and only the badged item itself has to be a folder on disk.
  for (const char* folder : {"errorInside", "syncingFolder", "noRow", "empty", "a", "ab",
                             "caf\xC3\xA9", "caf\xC3\xA9/\xC3\xBC"}) {
    fs::create_directories(tree() / folder);
  }
  for (const char* file : {"errorInside/f", "loose.txt", "a.txt", "own.txt"}) {
    std::ofstream(tree() / file) << "x";
  }
  // The target has an error inside, so a plain "synced" for the link shows that the target's state
  // is not taken over.
  fs::create_symlink(tree() / "errorInside", tree() / "link");
  writer().setMany({
      {item("errorInside"), PathStatus::synced, std::nullopt},
      {item("errorInside/f"), PathStatus::error, std::nullopt},
      {item("syncingFolder"), PathStatus::syncing, std::nullopt},
      {item("syncingFolder/f"), PathStatus::error, std::nullopt},
      {item("noRow/x"), PathStatus::synced, std::nullopt},
      {item("noRow/y"), PathStatus::queued, std::nullopt},
      {item("empty"), PathStatus::synced, std::nullopt},
      {item("a"), PathStatus::synced, std::nullopt},
      {item("ab"), PathStatus::error, std::nullopt},
      {item("ab/x"), PathStatus::error, std::nullopt},
      {item("a.txt"), PathStatus::conflict, std::nullopt},
      {item("caf\xC3\xA9/\xC3\xBC/d\xC3\xA9j\xC3\xA0.txt"), PathStatus::conflict, std::nullopt},
      {item("own.txt"), PathStatus::excluded, std::nullopt},
      // Not on disk: the directory flag cannot be read.
      {item("ghost"), PathStatus::synced, std::nullopt},
      {item("ghost/x"), PathStatus::error, std::nullopt},
      {item("gone/x"), PathStatus::error, std::nullopt},
      {item("link"), PathStatus::synced, std::nullopt},
  });
  const auto extension = make();
  // For example, "errorInside" is a folder with its own row "synced" and "error" below it, which
  // gives "error". "noRow" has only "synced" and "queued" below it, and the worse one wins. For
  // "a", a bare prefix match would pick up the error of "ab/x"; only rows below "a/" count.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"errorInside", "error"},      // a synced folder shows the worst state inside it
      {"syncingFolder", "syncing"},  // any other state of its own wins
      {"noRow", "queued"},           // no row: the aggregate below
      {"loose.txt", std::nullopt},   // a file without a row
      {"empty", "synced"},           // synced, nothing below
      {"own.txt", "excluded"},       // a file's own state
      {"ghost", "synced"},           // unreadable flag: its own state, no aggregate
      {"gone", std::nullopt},        // unreadable flag and no row
      {"a", "synced"},               // "ab" and "a.txt" are not below "a"
      {"caf\xC3\xA9", "conflict"},   // non-ASCII names below are counted
      {"errorInside/", "error"},     // paths are standardised
      {"noRow/./x/..", "queued"},
      {"link", "synced"},  // a link to a folder is not a folder
  };
  for (const auto& [relative, expected] : cases) {
    EXPECT_EQ(extension->badgeIdentifier(item(relative)), expected) << relative;
  }

  // A request observes the item and sets its badge, but sets nothing without one.
  extension->requestBadgeIdentifier(item("errorInside/"));
  // This item has no row and is a file, so it has no badge to set.
  extension->requestBadgeIdentifier(item("loose.txt"));
  // The path is recorded without the trailing slash it was requested with. "loose.txt" leaves no
  // call at all, not even an empty identifier; clearing is left to re-badges.
  EXPECT_EQ(controller_->badgeCalls(),
            (std::vector<std::pair<std::string, std::string>>{{item("errorInside"), "error"}}));
}

// Adds the sources from weakest to strongest and makes a new extension after each step, because
// the folders are set during construction.
TEST_F(FinderSyncTest, DirectoriesComeFromTheRootsElseFromTheSharedDefaultsElseNone) {
  {
    const auto extension = make();
    EXPECT_EQ(controller_->directories(), std::set<std::string>{});
  }
  // One entry ends in a slash, which must be gone from the observed folders.
  SharedDefaultsStore{defaults_, ""}.setStringArray(
      std::vector<std::string>{"/home/u/Sync/", "/home/u/Other"}, "syncRootPaths");
  {
    const auto extension = make();
    EXPECT_EQ(controller_->directories(), (std::set<std::string>{"/home/u/Other", "/home/u/Sync"}));
  }
  // The default is still set here, so a single observed folder shows that roots replace it instead
  // of being merged with it.
  writer().setRoots({{"/home/u/Root", "f1"}});
  const auto extension = make();
  EXPECT_EQ(controller_->directories(), std::set<std::string>{"/home/u/Root"});
}

TEST_F(FinderSyncTest, MenusToolbarAndActions) {
  const auto extension = make();
  const Menu full{
      "Tarnwell",
      {MenuItem{"Copy Tarnwell Link", "copyShareLink:", "", {"link", "", {}}},
       MenuItem{"Open Tarnwell on the Web", "openInWeb:", "", {"safari", "", {}}},
       MenuItem{"Exclude from Sync", "excludeFromSync:", "", {"minus.circle", "", {}}}}};
  // Kinds are cast from plain integers so that values such as 4 and -1 can be tried below; those
  // get the titled menu without items.
  for (const int kind : {0, 1, 3}) EXPECT_EQ(extension->menu(MenuKind(kind)), full) << kind;
  const Menu empty{"Tarnwell", {}};
  for (const int kind : {2, 4, -1}) EXPECT_EQ(extension->menu(MenuKind(kind)), empty) << kind;

  EXPECT_EQ(extension->toolbarItemName(), "Tarnwell");
  EXPECT_EQ(extension->toolbarItemToolTip(), "Tarnwell: share links and sync options");
  EXPECT_EQ(extension->toolbarItemImage(), (SymbolImage{"lock.icloud", "Tarnwell", {}}));
  // A controller that knows no symbols. It also becomes the fixture's controller, so the
  // selections below reach this extension and not the first one.
  const auto noSymbols = make(std::make_shared<FakeFinderSyncController>(std::set<std::string>{}));
  EXPECT_TRUE(noSymbols->toolbarItemImage().empty());

  // Nothing targeted: no share link, a web link without a path, no exclusion.
  controller_->select(std::nullopt);
  for (const char* action : {"copyShareLink:", "openInWeb:", "excludeFromSync:"}) {
    // True means that the selector is known, not that a link was opened: two of these three
    // actions open nothing without a target.
    EXPECT_TRUE(noSymbols->perform(action));
  }
  EXPECT_FALSE(noSymbols->perform("deleteEverything:"));
  EXPECT_EQ(opener_->opened(), std::vector<std::string>{"tarnwell://open-web"});
  opener_->clear();

  // Exclusion opens one link per selected item, in order, while sharing takes only the first. The
  // paths also cover a space, a trailing slash and a plus sign.
  controller_->select(std::vector<std::string>{"/r/a", "/r/b c/", "/r/d+e"});
  noSymbols->excludeFromSync();
  noSymbols->copyShareLink();
  EXPECT_EQ(opener_->opened(), (std::vector<std::string>{
                                   "tarnwell://exclude?path=/r/a",
                                   "tarnwell://exclude?path=/r/b%20c",
                                   "tarnwell://exclude?path=/r/d%2Be",
                                   "tarnwell://share?path=/r/a",
                               }));
  opener_->clear();

  // An empty selection falls back to the targeted item.
  controller_->select(std::vector<std::string>{}, "/r/target");
  noSymbols->openInWeb();
  EXPECT_EQ(opener_->opened(), std::vector<std::string>{"tarnwell://open-web?path=/r/target"});
}

// The encoding is a static function, so no fixture is needed. "&" and "=" would otherwise split
// the query, "%" would be read as the start of an escape, and "+" is escaped because many decoders
// turn it into a space; "?" is legal within a query and stays. Other bytes are escaped one by one,
// so the two UTF-8 bytes C3 A9 become "%C3%A9".
TEST(FinderSyncDeepLinkTest, QueryIsThePlatformsEncodingWithPlusEscaped) {
  const std::pair<const char*, const char*> cases[] = {
      {"/r/a+b.txt", "/r/a%2Bb.txt"},
      {"/r/a b", "/r/a%20b"},
      {"/r/100%", "/r/100%25"},
      {"/r/#1", "/r/%231"},
      {"/r/a&b=c", "/r/a%26b%3Dc"},
      {"/r/why?", "/r/why?"},
      {"/r/caf\xC3\xA9 \xE6\x97\xA5", "/r/caf%C3%A9%20%E6%97%A5"},
      {"/r/it's(1)!*,;:@$~", "/r/it's(1)!*,;:@$~"},
      {"/r/dir/", "/r/dir"},
  };
  for (const auto& [path, query] : cases) {
    EXPECT_EQ(FinderSync::appURL("share", std::string(path)),
              std::string("tarnwell://share?path=") + query)
        << path;
  }
  // Without a path there is no query and no trailing "?".
  EXPECT_EQ(FinderSync::appURL("open-web", std::nullopt), "tarnwell://open-web");
}

// With no readable database, badges are still registered and the folders still come from the
// defaults. A request then sets nothing, whereas a re-badge sends the empty identifier to clear
// whatever an observed path may still show.
TEST_F(FinderSyncTest, WithoutAStatusDatabaseNothingIsBadgedAndRebadgesClear) {
  fs::create_directories(statusDatabase());  // a directory where the file should be
  SharedDefaultsStore{defaults_, ""}.setStringArray(std::vector<std::string>{"/home/u/Sync"},
                                                    "syncRootPaths");
  fs::create_directories(tree() / "dir");
  const auto extension = make();
  EXPECT_EQ(controller_->registrations().size(), 6u);
  EXPECT_EQ(controller_->directories(), std::set<std::string>{"/home/u/Sync"});
  extension->beginObservingDirectory(item("dir"));
  extension->requestBadgeIdentifier(item("dir/f"));
  EXPECT_EQ(extension->badgeIdentifier(item("dir")), std::nullopt);
  EXPECT_TRUE(controller_->badgeCalls().empty());

  center_->post(TWIdentifiers::statusChangedNotification);
  // One call for each observed path: "dir" from beginObservingDirectory() and "dir/f" from its
  // request. The clock need not move, because the first re-badge is not delayed.
  ASSERT_TRUE(eventually([&] { return controller_->badgeCalls().size() == 2; }));
  EXPECT_EQ(controller_->badges(),
            (std::map<std::string, std::string>{{item("dir"), ""}, {item("dir/f"), ""}}));
}

// Covers a change that lands inside the window: it must be delayed but not lost. The clock stands
// still unless advanced, so the window cannot run out by itself.
TEST_F(FinderSyncTest, ANotificationWithinTheWindowIsFollowedByALaterRebadge) {
  const auto extension = make();
  // The item has neither a row nor a file yet, so the first re-badge sets the empty identifier,
  // which still counts as a call.
  extension->beginObservingDirectory(item("d"));
  center_->post(TWIdentifiers::statusChangedNotification);
  // The first change re-badges at once.
  ASSERT_TRUE(eventually([&] { return badgeSets(item("d")) == 1; }));
  // Written before the post, so a re-badge that follows the notification can read it.
  writer().set(PathStatus::error, item("d"));
  center_->post(TWIdentifiers::statusChangedNotification);
  // The next waits out the window after the first.
  ASSERT_TRUE(clock_->waitForSleeperAt(Date{kStart + FinderSync::kRebadgeInterval}));
  // With the timer asleep until the window's end, a count still at 1 shows that the second change
  // did not re-badge early.
  EXPECT_EQ(badgeSets(item("d")), 1u);
  // Moves the clock exactly to the awaited deadline, kStart + 0.25.
  clock_->advance(FinderSync::kRebadgeInterval);
  ASSERT_TRUE(eventually([&] { return badgeSets(item("d")) == 2; }));
  EXPECT_EQ(controller_->badges().at(item("d")), "error");
}

// Run by the test below in a process of its own: the sync engine's writes and a burst of posts.
TEST(FinderSyncChild, DISABLED_WritesAndPostsABurst) {
  const auto database = testing::childParameter("STATUS_DB");
  const auto notify = testing::childParameter("NOTIFY_DIR");
  const auto changed = testing::childParameter("CHANGED");
  // The parameters come from the parent test, so running this test by hand without them fails
  // here.
  ASSERT_TRUE(database && notify && changed);
  StatusDatabase status(*database);
  // The row precedes every post, so whichever notification triggers a re-badge, the new state is
  // already there.
  status.set(PathStatus::error, *changed);
  DistributedNotificationCenter center(std::make_shared<InotifyDispatcher>(), *notify);
  for (int i = 0; i < 100; ++i) StatusDatabase::postChanged(center);
  // Posted last, on the same center, so its arrival marks the end of the burst.
  center.post(kBurstDone);
}

// The clock stands still during the burst, which leaves room for one immediate re-badge and at
// most one more at the window's end, however many of the 100 posts arrive.
TEST_F(FinderSyncTest, AStatusChangeFromAnotherProcessRebadgesEveryObservedPathOnceOrTwice) {
  fs::create_directories(tree() / "d");
  std::ofstream(tree() / "d" / "f") << "x";
  writer().setMany({{item("d"), PathStatus::synced, std::nullopt},
                    {item("d/f"), PathStatus::synced, std::nullopt},
                    {item("other/g"), PathStatus::queued, std::nullopt}});
  const auto extension = make();
  extension->beginObservingDirectory(item("d"));
  extension->requestBadgeIdentifier(item("d/f"));
  extension->requestBadgeIdentifier(item("other/g"));
  // "gone/x" is observed through its request and then dropped together with its folder. If it were
  // kept, a re-badge would give it an empty badge and the expected map below would not match.
  extension->beginObservingDirectory(item("gone"));
  extension->requestBadgeIdentifier(item("gone/x"));
  extension->endObservingDirectory(item("gone"));
  // Excludes the badges set by the requests above from the count of re-badges.
  const auto before = controller_->badgeCalls().size();

  EventCounter burstDone;
  // Declared after the counter, so the observation ends before the counter its callback uses is
  // destroyed.
  const auto observation = center_->observe(std::string(kBurstDone), [&] { burstDone.count(); });
  testing::ChildProcess child("FinderSyncChild.DISABLED_WritesAndPostsABurst",
                              {{"STATUS_DB", statusDatabase().string()},
                               {"NOTIFY_DIR", notifyDirectory().string()},
                               {"CHANGED", item("d/f")}});
  ASSERT_TRUE(child.succeeded());
  // Deliveries keep the order of the posts: every status change has been handed over.
  ASSERT_TRUE(burstDone.waitFor(1));
  // Releases a re-badge that is waiting out the window, if there is one.
  clock_->advance(FinderSync::kRebadgeInterval);
  // Only "d/f" was changed; "d" turns to "error" through the aggregate below it, and "other/g" is
  // set again with its old state.
  const std::map<std::string, std::string> expected = {
      {item("d"), "error"}, {item("d/f"), "error"}, {item("other/g"), "queued"}};
  // Only observed paths are set, each in every re-badge: the calls come in whole rounds once
  // no re-badge is in the middle of its round.
  std::size_t calls = 0;
  ASSERT_TRUE(eventually([&] {
    calls = controller_->badgeCalls().size() - before;
    return controller_->badges() == expected && clock_->sleepers() == 0 &&
           calls % expected.size() == 0;
  }));
  // Three paths are observed, so 3 calls mean one re-badge and 6 mean two.
  const std::size_t rebadges = calls / expected.size();
  EXPECT_GE(rebadges, 1u);
  EXPECT_LE(rebadges, 2u);
}

}  // namespace
}  // namespace tw
