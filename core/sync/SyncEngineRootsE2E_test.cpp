/*
 * Drives a real SyncEngine, transfer queue, index and status database over files in a scratch
 * folder, and checks what adding, removing and excluding roots, looking up paths and finishing
 * transfers leave behind. The outcome tests start the queue while the engine is still stopped,
 * catch each outcome in a Recorder and later hand it to the engine by hand, so its effects can be
 * checked one at a time. Time comes from a clock that the tests advance themselves. The order of
 * writing files and starting the engine matters throughout, because a watched write schedules a
 * pass of its own.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "core/api/APIError.h"
#include "core/foundation/SharedDefaults.h"
#include "core/foundation/TWIdentifiers.h"
#include "core/foundation/UUID.h"
#include "core/foundation/concurrency/Mutex.h"
#include "core/foundation/testing/Eventually.h"
#include "core/index/LocalIndex.h"
#include "core/index/StatusDatabase.h"
#include "core/keychain/KeychainStore.h"
#include "core/service/TarnwellService.h"
#include "core/service/testing/RemoteFiles.h"
#include "core/service/testing/ServiceTestSupport.h"
#include "core/sharing/Quarantine.h"
#include "core/sync/SyncEngine.h"
#include "core/sync/SyncRootIdentity.h"
#include "core/sync/testing/SyncEngineE2E.h"
#include "core/transfer/LocalStat.h"
#include "core/transfer/TransferOutcome.h"
#include "core/transfer/TransferQueue.h"
#include "crypto/DropCrypto.h"
#include "platform/bookmarks/testing/ScriptedBookmarkProvider.h"
#include "platform/defaults/Defaults.h"
#include "platform/fsevents/InotifyDispatcher.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "platform/trash/Trash.h"
#include "platform/trash/testing/TrashEnvironments.h"

namespace tw::testing_support {
namespace {

namespace fs = std::filesystem;

// The delay between a watched file event and the pass it causes. It differs from the 0 used after
// exclusions and from kTransferredDelay after transfers, so the due time of a request shows what
// asked for it.
constexpr double kSettle = 2;

void writeFile(const fs::path& path, const std::string& content) {
  // The temporary stream closes at the end of the statement, so the content is in the file before
  // the caller takes its stat or queues its upload. An existing file is truncated first, which
  // lets a test reuse one path.
  std::ofstream(path, std::ios::binary) << content;
}

std::string readFile(const fs::path& path) {
  // A missing file reads as an empty string, so comparing with non-empty text also shows that the
  // file exists.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::optional<std::string> quarantineOf(const fs::path& path) {
  char buffer[256];
  const std::string name(Quarantine::attributeName);
  // The call returns the length of the value and adds no terminator, so the string is built from
  // that count. Any failure, such as a missing attribute or a value longer than the buffer, reads
  // as no mark.
  const ssize_t n = ::getxattr(path.c_str(), name.c_str(), buffer, sizeof buffer);
  if (n < 0) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

// The outcomes of the queue's jobs (seen before the engine sees them) and the share upkeep the
// engine asked for; both arrive on other threads.
class Recorder {
 public:
  void outcome(const TransferOutcome& outcome) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    outcomes_.push_back(outcome);
  }
  void shares(const std::set<std::string>& ids) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    shares_.push_back(ids);
  }
  std::vector<std::set<std::string>> shareCalls() const EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    // Returns a copy, so the caller can count and compare the calls without holding the lock while
    // other threads add more.
    return shares_;
  }
  // Waits for the first outcome that `wanted` accepts.
  std::optional<TransferOutcome> waitForOutcome(
      const std::function<bool(const TransferOutcome&)>& wanted) const EXCLUDES(mutex_) {
    std::optional<TransferOutcome> found;
    eventually([&] {
      // The lock is taken anew for each try and released between tries, or the thread that reports
      // the outcome could never add it. `wanted` runs under this lock and so must not call back
      // into the Recorder.
      MutexLock lock(mutex_);
      // Outcomes are never removed, so one that arrived before the wait began is found too. For
      // the same reason a second transfer with the same origin and path would be answered with the
      // first one's outcome.
      for (const TransferOutcome& outcome : outcomes_) {
        if (wanted(outcome)) {
          found = outcome;
          return true;
        }
      }
      return false;
    });
    // Still empty when the wait gives up, so callers assert on the result before they use it.
    return found;
  }

 private:
  mutable Mutex mutex_;  // guards everything below
  std::vector<TransferOutcome> outcomes_ GUARDED_BY(mutex_);
  std::vector<std::set<std::string>> shares_ GUARDED_BY(mutex_);
};

// `Case` picks the kind of outcome, and only a job with a sync origin and exactly this relative
// path matches. A manual upload under the same name is passed over, which the conflict copy test
// relies on. The path is captured by value because the returned function outlives the argument.
template <class Case>
std::function<bool(const TransferOutcome&)> outcomeOf(const std::string& relPath) {
  return [relPath](const TransferOutcome& outcome) {
    const auto* done = std::get_if<Case>(&outcome.value);
    if (!done) return false;
    const auto* sync = std::get_if<TransferOrigin::Sync>(&done->job.origin.value);
    return sync && sync->relPath == relPath;
  };
}

// Gives each test an engine that is created but not started, so the test decides when watching and
// passes begin. Until then a finished transfer reaches only the Recorder, and the index and badges
// stay as the test left them.
class SyncEngineRootsE2ETest : public SyncEngineE2E {
 protected:
  void SetUp() override {
    SyncEngineE2E::SetUp();
    // No push channel: the pulls it would cause reschedule the roots while a test reads their
    // waiting requests.
    fault({{"action", "status"},
           {"method", "GET"},
           {"path", "/v1/sync"},
           {"status", 500},
           {"count", 1000000}});
    accountRoot_ = account_.session.rootFolderId;
    // Resolved before use, so that paths built from it equal the stored root paths as strings even
    // if the scratch folder is itself reached through a link.
    home_ = fs::canonical(scratch()) / "home";
    fs::create_directories(home_);
    // The Recorder hears of an outcome before the engine does, so the return of waitForOutcome
    // does not mean that the engine has acted on it. Tests with a started engine go on to poll for
    // the badge.
    service_->queue()->addOutcomeHandler(
        [this](const TransferOutcome& outcome) { recorder_.outcome(outcome); });
    engine_ = SyncEngine::create(service_, status_, kSettle, options());
  }

  SyncEngine::Options options() {
    SyncEngine::Options options = baseOptions();
    options.trash =
        std::make_shared<const platform::Trash>(trashEnvironmentWithDataHome(scratch() / "data"));
    // Stands in for the real share upkeep and only notes the ids. The engine calls it directly
    // while it handles an upload, so the call is already recorded when handleOutcome returns.
    options.maintainShares = [this](const std::set<std::string>& ids, std::stop_token) {
      recorder_.shares(ids);
    };
    return options;
  }
  // The inode of the status-changed notification's file: every post replaces the file.
  std::optional<std::uint64_t> notificationStamp() const {
    const auto stat =
        LocalStat::of(scratch() / "notify" / std::string(TWIdentifiers::statusChangedNotification));
    // Before the first post there is no file and no stamp. An empty stamp differs from every real
    // one, so a first post is noticed as well.
    if (!stat) return std::nullopt;
    return stat->inode;
  }
  SyncRoot addFolder(const std::string& name,
                     std::optional<std::string> remoteFolderId = std::nullopt) {
    // The local folder has to exist before it becomes a root. Without a `remoteFolderId` the
    // engine pairs it with the cloud folder of the same name in the account root, or makes one.
    fs::create_directories(home_ / name);
    return engine_->addRoot(home_ / name, std::nullopt, std::move(remoteFolderId));
  }
  // A base entry that says the local file is as it was when last synced.
  void markSynced(const SyncRoot& root, const std::string& relPath, bool isFolder = false) {
    const auto stat = LocalStat::of(root.path(relPath));
    ASSERT_TRUE(stat) << relPath;
    // The item id is made up, because the exclusion check reads only the folder flag and the stat.
    // Call this after the file is written: any later change of size or time then counts as
    // unsynced. The entry is stored under the key, so "Clean/one.txt" goes in as "clean/one.txt"
    // while the file keeps its case on disk.
    service_->index()->setBase(root.id, {SyncRoot::key(relPath), "item:" + relPath, isFolder, 1,
                                         stat->size, stat->mtime, stat->inode, std::nullopt});
  }
  std::vector<std::string> activity(const std::string& kind, const std::string& title) {
    std::vector<std::string> details;
    // Looks at the latest 100 rows only. Callers that expect several rows compare them as
    // multisets and so do not depend on the order in which the index returns them.
    for (const auto& row : service_->index()->recentActivity(100)) {
      if (row.kind == kind && row.title == title) details.push_back(row.detail.value_or(""));
    }
    return details;
  }
  fs::path trashed(const std::string& name) const {
    // The place inside the data home given to the Trash in options(). An item lands there under
    // its last path component, so a trashed subtree is found by the name of its top folder.
    return scratch() / "data" / "Trash" / "files" / name;
  }

  Recorder recorder_;
  std::string accountRoot_;
  fs::path home_;
};

TEST_F(SyncEngineRootsE2ETest, AddRootRefusesWithoutAccountAndOnOverlap) {
  // Signed out, with no root folder id in the index either.
  const auto signedOut =
      placeService(place(), baseUrl(), "signed-out.sqlite", {}, KeychainStore::inMemory());
  SyncEngine::Options other = options();
  // A store of its own, so the check that nothing was saved sees only what the signed-out engine
  // wrote and cannot disturb the roots of `engine_`.
  const SharedDefaultsStore otherDefaults{std::make_shared<platform::MemoryDefaults>(), ""};
  other.defaults = otherDefaults;
  const auto outEngine = SyncEngine::create(signedOut, status_, kSettle, other);
  fs::create_directories(home_ / "Docs" / "inner");
  try {
    outEngine->addRoot(home_ / "Docs");
    ADD_FAILURE() << "added while signed out";
  } catch (const APIError& error) {
    EXPECT_EQ(error.kind(), APIError::Kind::notSignedIn);
  }
  EXPECT_TRUE(outEngine->syncRoots().empty());
  EXPECT_TRUE(SyncRootStore::load(otherDefaults).empty());

  engine_->start();
  const SyncRoot docs = addFolder("Docs");
  fs::create_symlink(home_ / "Docs", home_ / "DocsLink");
  fs::create_directory_symlink(home_, scratch() / "HomeLink");
  // Counted before the refused calls and compared after them: the overlap check comes before the
  // cloud folder is chosen, so a refused root must not leave a new folder in the cloud.
  const auto cloudFolders = service_->index()->children(accountRoot_).size();
  struct Case {
    const char* name;
    fs::path folder;
  };
  // Overlap works both ways, so a folder inside a root and a folder around one are both refused.
  // The "elsewhere" folder is never created, so the dots have to be resolved without it.
  for (const Case& c : std::vector<Case>{
           {"equal", home_ / "Docs"},
           {"equal, spelled with dots", home_ / "elsewhere" / ".." / "Docs"},
           {"equal, with a trailing slash", home_ / "Docs" / ""},
           {"inside", home_ / "Docs" / "inner"},
           {"containing", home_},
           {"the same folder through a symbolic link", home_ / "DocsLink"},
           {"inside, through a symbolic link", home_ / "DocsLink" / "inner"},
           {"containing, through a symbolic link", scratch() / "HomeLink"},
       }) {
    try {
      engine_->addRoot(c.folder);
      ADD_FAILURE() << c.name << ": added";
    } catch (const APIError& error) {
      // Compares the whole error with its message, so a bad request raised for another reason does
      // not pass as an overlap.
      EXPECT_TRUE(error == APIError::badRequest(std::string(SyncEngine::kOverlapMessage)))
          << c.name << ": " << error.errorDescription();
    }
  }
  EXPECT_EQ(engine_->syncRoots(), std::vector<SyncRoot>{docs});
  EXPECT_EQ(SyncRootStore::load(defaults_), std::vector<SyncRoot>{docs});
  EXPECT_EQ(service_->index()->children(accountRoot_).size(), cloudFolders);

  // A sibling whose name extends the root's name is another folder.
  const SyncRoot sibling = addFolder("Docs2");
  // "Docs2" begins with the text "Docs", so this holds only if paths are compared up to a slash
  // and not as plain prefixes.
  EXPECT_EQ(engine_->syncRoots(), (std::vector<SyncRoot>{docs, sibling}));
}

TEST_F(SyncEngineRootsE2ETest, AddRootPairsOrMakesItsCloudFolderAndRecordsTheRoot) {
  engine_->start();
  const IndexItem photos = service_->createFolder("Photos", accountRoot_, randomUUIDString());
  const RemoteFile notes = uploadFile(*service_, scratch(), accountRoot_, "Notes", "a file");

  // An explicit cloud folder skips the search by name. As it is the account root, the display name
  // becomes kAccountRootName instead of "Everything". The roots added below pair with folders
  // inside this one, which is allowed because overlap is judged on local paths alone.
  const SyncRoot whole = addFolder("Everything", accountRoot_);
  EXPECT_EQ(whole.remoteFolderId, accountRoot_);
  EXPECT_EQ(whole.displayName, SyncEngine::kAccountRootName);

  // The cloud folder of the same name in other letter case is paired.
  const SyncRoot paired = addFolder("photos");
  EXPECT_EQ(paired.remoteFolderId, photos.id);
  // The pairing ignores letter case, but the display name is taken from the local folder and not
  // from the cloud's "Photos".
  EXPECT_EQ(paired.displayName, "photos");

  // A cloud file of the name makes a new folder.
  const SyncRoot made = addFolder("Notes");
  // The child found under the name is a file, so addRoot falls through to createFolder instead of
  // pairing with it.
  EXPECT_NE(made.remoteFolderId, notes.id);
  const auto folder = service_->index()->item(made.remoteFolderId);
  ASSERT_TRUE(folder);
  EXPECT_TRUE(folder->isFolder);
  EXPECT_EQ(folder->parentId, accountRoot_);
  EXPECT_EQ(made.displayName, "Notes");
  EXPECT_TRUE(made.excluded.empty());
  EXPECT_FALSE(made.bookmark);

  const std::vector<SyncRoot> roots{whole, paired, made};
  EXPECT_EQ(engine_->syncRoots(), roots);
  EXPECT_EQ(SyncRootStore::load(defaults_), roots);
  std::vector<std::string> paths;
  for (const SyncRoot& root : roots) {
    paths.push_back(root.localPath);
    EXPECT_EQ(recordedRootIdentity(*service_->index(), root.id),
              SyncRootIdentity::of(root.localPath))
        << root.localPath;
    // addRoot schedules a pass with no delay. Waiting for it here also means that the request read
    // at the end of the test comes from the file event and not from the adding.
    EXPECT_TRUE(pass_.waitForCount(root.id, 1)) << root.localPath;
  }
  EXPECT_EQ(paths,
            (std::vector<std::string>{(home_ / "Everything").string(), (home_ / "photos").string(),
                                      (home_ / "Notes").string()}));
  const std::multiset<std::string> expected(paths.begin(), paths.end());
  const auto statusRoots = status_->roots();
  EXPECT_EQ(std::multiset<std::string>(statusRoots.begin(), statusRoots.end()), expected);
  const auto logged = activity("sync", "Added sync folder");
  EXPECT_EQ(std::multiset<std::string>(logged.begin(), logged.end()), expected);

  // The new root is watched.
  writeFile(home_ / "Notes" / "new.txt", "new");
  EXPECT_TRUE(eventually([&] { return engine_->scheduledReconcile(made.id) == in(kSettle); }));
}

TEST_F(SyncEngineRootsE2ETest, RemoveRootForgetsTheRootAndLeavesItsFolder) {
  // A bookmarked root, opened at start.
  const fs::path marked = home_ / "Marked";
  fs::create_directories(marked);
  writeFile(marked / "a.txt", "kept");
  bookmarks_->addFolder(marked);
  // Saved before the engine starts, so that start loads the root and opens its bookmark. A root
  // added through addFolder has no bookmark and would leave nothing to close.
  const SyncRoot stored{
      "root-marked", marked.string(), SyncRootStore::makeBookmark(marked, *bookmarks_),
      accountRoot_,  "My Files",      {}};
  SyncRootStore::save({stored}, defaults_);
  engine_->start();
  EXPECT_EQ(bookmarks_->openAccesses(), std::multiset<fs::path>{marked});
  // addRoot normally records the identity. This root was loaded from the store, so it is recorded
  // by hand to give removeRoot something to forget.
  recordRootIdentity(*service_->index(), stored.id, *SyncRootIdentity::of(marked));
  const SyncRoot other = addFolder("Other");
  writeFile(home_ / "Other" / "b.txt", "b");

  // Both roots get badges and base entries, so the checks below can tell that only those of the
  // removed root went.
  status_->set(PathStatus::synced, marked.string(), "folder");
  status_->set(PathStatus::synced, (marked / "a.txt").string(), "a");
  status_->set(PathStatus::synced, other.path("b.txt"), "b");
  markSynced(stored, "a.txt");
  markSynced(other, "b.txt");

  // An unknown id writes and posts nothing.
  const auto before = notificationStamp();
  // removeRoot returns as soon as the id is not found, before it saves the roots or posts a
  // change.
  engine_->removeRoot("no-such-root");
  EXPECT_EQ(notificationStamp(), before);
  EXPECT_EQ(SyncRootStore::load(defaults_), (std::vector<SyncRoot>{stored, other}));

  engine_->removeRoot(stored.id);
  EXPECT_NE(notificationStamp(), before);
  EXPECT_EQ(engine_->syncRoots(), std::vector<SyncRoot>{other});
  EXPECT_EQ(SyncRootStore::load(defaults_), std::vector<SyncRoot>{other});
  EXPECT_EQ(status_->roots(), std::vector<std::string>{other.localPath});
  EXPECT_EQ(status_->status(marked.string()), std::nullopt);
  EXPECT_EQ(status_->status((marked / "a.txt").string()), std::nullopt);
  EXPECT_EQ(status_->status(other.path("b.txt")), PathStatus::synced);
  EXPECT_TRUE(service_->index()->baseEntries(stored.id).empty());
  EXPECT_EQ(recordedRootIdentity(*service_->index(), stored.id), std::nullopt);
  EXPECT_EQ(recordedRootIdentity(*service_->index(), other.id),
            SyncRootIdentity::of(other.localPath));
  EXPECT_EQ(service_->index()->baseEntries(other.id).size(), 1u);
  // The access opened at start is closed by removeRoot, which also takes the path off the engine's
  // list of opened folders, so the later stop has nothing of this root left to close.
  EXPECT_TRUE(bookmarks_->openAccesses().empty());
  EXPECT_EQ(readFile(marked / "a.txt"), "kept");
  engine_->stop();
  EXPECT_TRUE(bookmarks_->openAccesses().empty());
}

TEST_F(SyncEngineRootsE2ETest, ExclusionRefusesPathsThatLeaveTheRoot) {
  engine_->start();
  const SyncRoot root = addFolder("Root");
  // A real file beside the root, so "../x" and "a/../../x" would reach something if they were let
  // through.
  writeFile(home_ / "x", "a neighbour's file");
  fs::create_directories(home_ / "Root" / "a");
  const auto before = notificationStamp();
  // The folder "a" exists, so spellings such as "./a" and "a/" are refused for their form and not
  // because nothing is there. The last entry passes its length because a plain literal would end
  // at the zero byte and become the valid path "a".
  for (const std::string& path :
       std::vector<std::string>{"../x", "/etc", "a/../../x", "", ".", "..", "a//b", "./a", "a/",
                                "a/.", std::string("a\0b", 3)}) {
    // Including is tried as well as excluding, as both go through the same path check. Local
    // removal is asked for, so a path that got through would show as a missing file.
    for (const bool excluded : {true, false}) {
      engine_->setExcluded(root.id, path, excluded, true);
    }
  }
  // The path is valid here, so the call gets past the path check and ends at the lookup of the
  // root.
  engine_->setExcluded("no-such-root", "a", true, true);
  EXPECT_EQ(engine_->syncRoots(), std::vector<SyncRoot>{root});
  EXPECT_EQ(SyncRootStore::load(defaults_), std::vector<SyncRoot>{root});
  EXPECT_EQ(notificationStamp(), before);
  EXPECT_EQ(readFile(home_ / "x"), "a neighbour's file");
  EXPECT_TRUE(fs::exists(home_ / "Root" / "a"));
  EXPECT_FALSE(fs::exists(scratch() / "data" / "Trash"));
}

TEST_F(SyncEngineRootsE2ETest, ExclusionTrashesOnlyUnchangedSyncedContent) {
  const SyncRoot root = addFolder("Root");  // while stopped: the content below is not watched
  const fs::path folder = home_ / "Root";
  const auto prepare = [&](const std::string& name, const std::function<void()>& change) {
    fs::create_directories(folder / name / "deep");
    writeFile(folder / name / "one.txt", "one");
    writeFile(folder / name / "deep" / "two.txt", "two");
    // Has no base entry on purpose. The check skips ignored names; if it did not, this file would
    // count as never synced and even the "Clean" folder would be kept.
    writeFile(folder / name / ".DS_Store", "never synced, never missed");
    markSynced(root, name, true);
    markSynced(root, name + "/deep", true);
    markSynced(root, name + "/one.txt");
    markSynced(root, name + "/deep/two.txt");
    // Runs after the base entries are stored, so what it does differs from the last synced state.
    change();
  };
  // Outside the root, reached through a link inside it; its base says it is synced and
  // unchanged, but nothing is trashed through a link.
  fs::create_directories(home_ / "outside");
  writeFile(home_ / "outside" / "secret.txt", "keys");
  fs::create_directory_symlink(home_ / "outside", folder / "Link");
  markSynced(root, "Link/secret.txt");

  struct Case {
    const char* name;
    std::string relPath;  // excluded with local removal
    std::function<void()> change;
    bool trashed;
  };
  // Every case ends up excluded; only the move to the Trash depends on the content. In "Edited"
  // the file grows from 3 bytes to 8 while its base still says 3. In "Fresh" the file three.txt
  // has no base entry. The linked file matches its base, so there it is the move itself that must
  // refuse to go through the link.
  const std::vector<Case> cases{
      {"unchanged", "Clean", [] {}, true},
      {"a synced file edited", "Edited",
       [&] { std::ofstream(folder / "Edited" / "deep" / "two.txt", std::ios::app) << " more"; },
       false},
      {"a file never synced", "Fresh", [&] { writeFile(folder / "Fresh" / "three.txt", "3"); },
       false},
      {"through a symbolic link", "Link/secret.txt", [] {}, false},
  };
  // Written before the engine watches: an event of these writes, handled after an exclusion,
  // would put the pass the exclusion asks for off to the settle interval.
  for (const Case& c : cases) {
    if (c.relPath != "Link/secret.txt") prepare(c.relPath, c.change);
  }
  engine_->start();
  // Once the pass the start scheduled has begun, the root's passes come from the exclusions.
  ASSERT_TRUE(pass_.waitForCount(root.id, 1));

  for (const Case& c : cases) {
    // Read before the call, so that the wait at the end of the loop needs a pass begun after it.
    // An exclusion schedules that pass with no delay, so the clock is not advanced.
    const int passes = pass_.count(root.id);
    const auto before = notificationStamp();
    engine_->setExcluded(root.id, c.relPath, true, true);
    const std::string key = SyncRoot::key(c.relPath);
    const fs::path target = root.path(c.relPath);
    // Uses symlink_status so that the item at the path itself is tested and not something a link
    // there points at.
    EXPECT_EQ(fs::exists(fs::symlink_status(target)), !c.trashed) << c.name;
    EXPECT_EQ(fs::exists(trashed(fs::path(c.relPath).filename())), c.trashed) << c.name;
    for (const auto& [relPath, entry] : service_->index()->baseEntries(root.id)) {
      // The base entries at and below the path go even when the local files stay, so the index no
      // longer describes files that are not synced.
      EXPECT_FALSE(SyncRoot::isSameOrBelow(relPath, key)) << c.name << ": " << relPath;
    }
    EXPECT_EQ(status_->status(target.string()), PathStatus::excluded) << c.name;
    EXPECT_TRUE(engine_->syncRoots()[0].isExcluded(key)) << c.name;
    EXPECT_NE(notificationStamp(), before) << c.name;
    EXPECT_TRUE(pass_.waitForCount(root.id, passes + 1)) << c.name;
  }
  EXPECT_EQ(readFile(home_ / "outside" / "secret.txt"), "keys");
  EXPECT_EQ(readFile(trashed("Clean") / "one.txt"), "one");
  // Keys in the order of the exclusions, in lower case whatever the spelling of the path.
  EXPECT_EQ(engine_->syncRoots()[0].excluded,
            (std::vector<std::string>{"clean", "edited", "fresh", "link/secret.txt"}));
  EXPECT_EQ(SyncRootStore::load(defaults_), engine_->syncRoots());
}

TEST_F(SyncEngineRootsE2ETest, ExcludingTwiceAndIncludingAgain) {
  engine_->start();
  const SyncRoot root = addFolder("Root");
  // Five calls leave four entries. "DOCS" has the key "docs", which is already listed. "docs/deep"
  // is added although "docs" covers it, because only an equal entry counts as a duplicate.
  for (const char* path : {"Docs", "docs/Deep/Er", "DOCS", "Docsy", "docs/deep"}) {
    engine_->setExcluded(root.id, path, true, false);
  }
  EXPECT_EQ(engine_->syncRoots()[0].excluded,
            (std::vector<std::string>{"docs", "docs/deep/er", "docsy", "docs/deep"}));

  status_->set(PathStatus::excluded, root.path("docs/Deep/Other"));
  const int passes = pass_.count(root.id);
  const auto before = notificationStamp();
  // Including a path removes its own entry and those below it: "docs", "docs/deep/er" and
  // "docs/deep" go, while "docsy" only shares the first letters and stays. The request for local
  // removal has no effect when including.
  engine_->setExcluded(root.id, "Docs", false, true);
  EXPECT_EQ(engine_->syncRoots()[0].excluded, std::vector<std::string>{"docsy"});
  EXPECT_EQ(SyncRootStore::load(defaults_), engine_->syncRoots());
  // Only the row of the path itself goes; the pass badges the rest anew.
  EXPECT_EQ(status_->status(root.path("Docs")), std::nullopt);
  EXPECT_EQ(status_->status(root.path("docs/Deep/Other")), PathStatus::excluded);
  EXPECT_EQ(status_->status(root.path("Docsy")), PathStatus::excluded);
  EXPECT_NE(notificationStamp(), before);
  EXPECT_TRUE(pass_.waitForCount(root.id, passes + 1));
}

TEST_F(SyncEngineRootsE2ETest, RootAndRemoteItemOfLocalPaths) {
  engine_->start();
  const SyncRoot alpha = addFolder("Alpha");
  const SyncRoot alpha2 = addFolder("Alpha2");
  const IndexItem docs = service_->createFolder("Docs", alpha.remoteFolderId, randomUUIDString());
  const RemoteFile report = uploadFile(*service_, scratch(), docs.id, "Report.txt", "report");
  const std::string home = home_.string();

  struct RootCase {
    std::string path;
    std::optional<std::string> rootId;
  };
  // Dots are resolved before the roots are searched. "Alpha/x/../../Alpha2/y" therefore belongs to
  // Alpha2, and "Alpha/.." is the home folder, which lies in no root. The paths need not exist on
  // disk.
  for (const RootCase& c : std::vector<RootCase>{
           {home + "/Alpha", alpha.id},
           {home + "/Alpha/", alpha.id},
           {home + "/Alpha/x/y.txt", alpha.id},
           {home + "/Alpha2/x", alpha2.id},
           {home + "/Alpha/x/../../Alpha2/y", alpha2.id},
           {home + "/Alpha/..", std::nullopt},
           {home + "/AlphaBeta", std::nullopt},
           {home, std::nullopt},
           {"/elsewhere/Alpha", std::nullopt},
       }) {
    const auto found = engine_->root(c.path);
    EXPECT_EQ(found ? std::optional(found->id) : std::nullopt, c.rootId) << c.path;
  }

  struct ItemCase {
    std::string path;
    std::optional<std::string> itemId;
  };
  // The root itself gives its paired cloud folder, and names below it match in any letter case.
  // "Alpha2/Docs" finds nothing because the search starts at that root's own cloud folder, and
  // Docs lies in Alpha's.
  for (const ItemCase& c : std::vector<ItemCase>{
           {home + "/Alpha", alpha.remoteFolderId},
           {home + "/Alpha/Docs", docs.id},
           {home + "/Alpha/docs/REPORT.txt", report.id},
           {home + "/Alpha/x/../Docs/Report.txt", report.id},
           {home + "/Alpha/Docs/Missing.txt", std::nullopt},
           {home + "/Alpha2/Docs", std::nullopt},
           {home + "/Other/Docs", std::nullopt},
       }) {
    const auto item = engine_->remoteItem(c.path);
    EXPECT_EQ(item ? std::optional(item->id) : std::nullopt, c.itemId) << c.path;
  }
}

TEST_F(SyncEngineRootsE2ETest, UploadOutcomesRecordBasesAndRenameConflictCopies) {
  const SyncRoot root = addFolder("Up");  // while stopped: the outcomes below reach it by hand
  const fs::path folder = home_ / "Up";
  service_->queue()->start();
  const auto upload = [&](const fs::path& source, const std::string& name,
                          const std::optional<IndexItem>& existing, const TransferOrigin& origin) {
    service_->upload(source, root.remoteFolderId, name, existing, false, origin, false);
  };

  writeFile(folder / "plain.txt", "plain contents");
  upload(folder / "plain.txt", "plain.txt", std::nullopt,
         TransferOrigin::sync(root.id, "plain.txt"));
  const auto plain = recorder_.waitForOutcome(outcomeOf<TransferOutcome::Uploaded>("plain.txt"));
  ASSERT_TRUE(plain);

  // A conflict copy: the server moved on to version 2 while this device edited version 1.
  std::vector<TransferOutcome> copies;
  // Each round uploads version 1, keeps its index item as `stale`, replaces the file with version
  // 2 and then uploads the local edit against `stale`. The server is by then a version ahead, so
  // it keeps the edit under a name of its own.
  for (const std::string name : {"same.txt", "changed.txt"}) {
    const RemoteFile first = uploadFile(*service_, scratch(), root.remoteFolderId, name, "v1");
    const auto stale = service_->index()->item(first.id);
    ASSERT_TRUE(stale);
    writeFile(scratch() / "v2", "version two");
    upload(scratch() / "v2", name, stale, TransferOrigin::manual());
    // Version 2 must be on the server before the edit is sent. Otherwise the edit could arrive
    // first and become version 2 itself, and there would be no conflict.
    ASSERT_TRUE(recorder_.waitForOutcome([&](const TransferOutcome& outcome) {
      const auto* done = std::get_if<TransferOutcome::Uploaded>(&outcome.value);
      return done && done->file.id == first.id && done->file.version == 2;
    }));
    writeFile(folder / name, "this device's edit");
    upload(folder / name, name, stale, TransferOrigin::sync(root.id, name));
    const auto copy = recorder_.waitForOutcome(outcomeOf<TransferOutcome::Uploaded>(name));
    ASSERT_TRUE(copy);
    ASSERT_TRUE(std::get<TransferOutcome::Uploaded>(copy->value).job.isConflictCopy);
    copies.push_back(*copy);
  }
  // Changed after the upload read it (before the engine watches, so no event reschedules).
  std::ofstream(folder / "changed.txt", std::ios::app) << " and more";
  engine_->start();

  // Each outcome posts, keeps the shares up and schedules the root after 0.3 s.
  const auto handle = [&](const TransferOutcome& outcome) {
    const auto& done = std::get<TransferOutcome::Uploaded>(outcome.value);
    // Moves the time past the request left by the outcome before, so the due time checked below
    // differs from the earlier one.
    clock_->advance(1);
    const auto before = notificationStamp();
    const auto shares = recorder_.shareCalls().size();
    engine_->handleOutcome(outcome);
    EXPECT_NE(notificationStamp(), before);
    const auto calls = recorder_.shareCalls();
    ASSERT_EQ(calls.size(), shares + 1);
    EXPECT_EQ(calls.back(), std::set<std::string>{done.file.id});
    EXPECT_EQ(engine_->scheduledReconcile(root.id), in(SyncEngine::kTransferredDelay));
  };

  // The base is the file as the upload read it.
  handle(*plain);
  {
    const auto& done = std::get<TransferOutcome::Uploaded>(plain->value);
    ASSERT_TRUE(done.job.sourceStat && done.job.sha256);
    EXPECT_EQ(done.job.sourceStat->inode, LocalStat::of(folder / "plain.txt")->inode);
    const auto bases = service_->index()->baseEntries(root.id);
    EXPECT_EQ(bases.at("plain.txt"),
              (LocalIndex::BaseEntry{"plain.txt", done.file.id, false, done.file.version,
                                     done.job.sourceStat->size, done.job.sourceStat->mtime,
                                     done.job.sourceStat->inode, done.job.sha256}));
    EXPECT_EQ(status_->status((folder / "plain.txt").string()), PathStatus::synced);
    EXPECT_EQ(status_->itemId((folder / "plain.txt").string()), done.file.id);
  }

  // Unchanged since the upload read it: the local file takes the copy's name.
  handle(copies[0]);
  {
    const auto& done = std::get<TransferOutcome::Uploaded>(copies[0].value);
    const fs::path target = folder / done.job.name;
    EXPECT_NE(done.job.name, "same.txt");
    EXPECT_FALSE(fs::exists(folder / "same.txt"));
    EXPECT_EQ(readFile(target), "this device's edit");
    // Read from the renamed file, as the engine does: the base of a conflict copy describes the
    // file under its new name, not the stat the upload took under the old one.
    const auto stat = LocalStat::of(target);
    ASSERT_TRUE(stat);
    EXPECT_EQ(
        service_->index()->baseEntries(root.id).at(SyncRoot::key(done.job.name)),
        (LocalIndex::BaseEntry{SyncRoot::key(done.job.name), done.file.id, false, done.file.version,
                               stat->size, stat->mtime, stat->inode, done.job.sha256}));
    EXPECT_EQ(status_->status(target.string()), PathStatus::conflict);
    EXPECT_EQ(status_->itemId(target.string()), done.file.id);
    // A rename touches two paths. The new name is registered as a write and the old one as a
    // removal, so the events of both are known as the engine's own and not taken for a user's
    // change.
    EXPECT_TRUE(engine_->ownWrites().isOwnWrite(target.string()));
    EXPECT_TRUE(engine_->ownWrites().isOwnWrite((folder / "same.txt").string()));
  }

  // Changed since: nothing is renamed, the row is written all the same.
  handle(copies[1]);
  {
    const auto& done = std::get<TransferOutcome::Uploaded>(copies[1].value);
    // The upload read 18 bytes and the file now has 27, so it no longer matches the job's stat and
    // keeps its name. The edit is then left for the next pass to find.
    EXPECT_EQ(readFile(folder / "changed.txt"), "this device's edit and more");
    EXPECT_FALSE(fs::exists(folder / done.job.name));
    EXPECT_FALSE(service_->index()->baseEntries(root.id).contains(SyncRoot::key(done.job.name)));
  }
  const auto kept = activity("conflict", "Kept both versions");
  // Both copies are logged, since the log entry does not depend on the rename.
  EXPECT_EQ(
      std::multiset<std::string>(kept.begin(), kept.end()),
      (std::multiset<std::string>{std::get<TransferOutcome::Uploaded>(copies[0].value).job.name,
                                  std::get<TransferOutcome::Uploaded>(copies[1].value).job.name}));

  // Without the stat the upload read, no base and no badge.
  TransferOutcome unread = *plain;
  auto& job = std::get<TransferOutcome::Uploaded>(unread.value).job;
  job.sourceStat.reset();
  // A path with no earlier base or badge, so that their absence can be checked. The job still
  // counts as a sync upload, and `handle` expects its post, share upkeep and schedule as usual.
  job.origin = TransferOrigin::sync(root.id, "unread.txt");
  const auto bases = service_->index()->baseEntries(root.id);
  handle(unread);
  EXPECT_EQ(service_->index()->baseEntries(root.id), bases);
  EXPECT_EQ(status_->status((folder / "unread.txt").string()), std::nullopt);

  // Not a sync upload: only the shares.
  TransferOutcome manual = *plain;
  std::get<TransferOutcome::Uploaded>(manual.value).job.origin = TransferOrigin::manual();
  clock_->advance(1);
  const auto before = notificationStamp();
  engine_->handleOutcome(manual);
  EXPECT_EQ(notificationStamp(), before);
  EXPECT_EQ(recorder_.shareCalls().back(),
            std::set<std::string>{std::get<TransferOutcome::Uploaded>(plain->value).file.id});
  EXPECT_NE(engine_->scheduledReconcile(root.id), in(SyncEngine::kTransferredDelay));

  // The started engine hears the queue itself.
  writeFile(folder / "live.txt", "live");
  upload(folder / "live.txt", "live.txt", std::nullopt, TransferOrigin::sync(root.id, "live.txt"));
  EXPECT_TRUE(eventually(
      [&] { return status_->status((folder / "live.txt").string()) == PathStatus::synced; }));
  // Needs no wait of its own: the engine stores the base before it sets the badge, and the badge
  // has already been seen.
  EXPECT_TRUE(service_->index()->baseEntries(root.id).contains("live.txt"));
}

TEST_F(SyncEngineRootsE2ETest, DownloadOutcomesRecordBasesAndBadges) {
  const SyncRoot root = addFolder("Down");
  const fs::path folder = home_ / "Down";
  service_->queue()->start();
  const RemoteFile gift =
      receiveDropFile(*service_, control(), root.remoteFolderId, "gift.pdf", "%PDF a gift");
  ASSERT_TRUE(DropCrypto::isReceivedBlob(gift.blobId));
  const RemoteFile plain = uploadFile(*service_, scratch(), root.remoteFolderId, "plain.txt", "p");
  std::vector<TransferOutcome> outcomes;
  for (const auto& [file, name] : {std::pair{gift, "gift.pdf"}, std::pair{plain, "plain.txt"}}) {
    service_->queue()->enqueueDownload(
        DownloadJob(file.id, (folder / name).string(), TransferOrigin::sync(root.id, name),
                    std::nullopt, DownloadJob::Collision::conflictCopy),
        name, 0);
    const auto outcome = recorder_.waitForOutcome(outcomeOf<TransferOutcome::Downloaded>(name));
    ASSERT_TRUE(outcome) << name;
    outcomes.push_back(*outcome);
  }
  engine_->start();
  // Once the pass the start scheduled has begun, the root's passes come from the outcomes alone.
  ASSERT_TRUE(pass_.waitForCount(root.id, 1));

  for (const TransferOutcome& outcome : outcomes) {
    const auto& done = std::get<TransferOutcome::Downloaded>(outcome.value);
    const fs::path path = done.job.destinationPath;
    clock_->advance(1);
    // The engine was stopped when the queue placed the file: the write is recorded as a started
    // engine hears of it from the queue.
    engine_->ownWrites().registerWrite(path.string(), done.stat);
    const auto before = notificationStamp();
    const int passes = pass_.count(root.id);
    engine_->handleOutcome(outcome);
    EXPECT_NE(notificationStamp(), before);
    // The root's pass waits the transferred delay, and runs once the clock has reached it.
    const auto due = engine_->scheduledReconcile(root.id);
    ASSERT_TRUE(due);
    EXPECT_GE(due->secondsSince1970, in(SyncEngine::kTransferredDelay).secondsSince1970);
    clock_->advance(SyncEngine::kTransferredDelay);
    EXPECT_TRUE(pass_.waitForCount(root.id, passes + 1));
    // The expected hash comes from the index item, as in the engine, because a download's outcome
    // is stored with the item's hash or with none if there is no such item.
    const auto item = service_->index()->item(done.file.id);
    const std::string key = SyncRoot::key(path.filename().string());
    EXPECT_EQ(service_->index()->baseEntries(root.id).at(key),
              (LocalIndex::BaseEntry{key, done.file.id, false, done.file.version, done.stat.size,
                                     done.stat.mtime, done.stat.inode,
                                     item ? item->sha256 : std::nullopt}));
    EXPECT_EQ(done.stat.inode, LocalStat::of(path)->inode);
    EXPECT_EQ(status_->status(path.string()), PathStatus::synced);
    EXPECT_EQ(status_->itemId(path.string()), done.file.id);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask covers the execute bits of owner, group and others. Neither the received file nor
    // the ordinary one may arrive executable.
    EXPECT_EQ(info.st_mode & 0111, 0u) << path;
  }
  EXPECT_EQ(readFile(folder / "gift.pdf"), "%PDF a gift");
}

// A file received through a drop link carries its mark the moment it appears in its folder: the
// queue tells of its own writes right after the move into place, before any outcome.
TEST_F(SyncEngineRootsE2ETest, ReceivedFilesAreMarkedBeforeTheyAppearInTheirFolder) {
  writeFile(scratch() / "probe", "");
  // Some file systems refuse user attributes. The probe finds this out first, so the test is
  // skipped there instead of failing for a reason outside the engine.
  if (::setxattr((scratch() / "probe").c_str(), "user.probe", "1", 1, 0) != 0) {
    GTEST_SKIP() << "this file system keeps no user attributes";
  }
  const SyncRoot root = addFolder("Down");
  const fs::path folder = home_ / "Down";
  const RemoteFile gift =
      receiveDropFile(*service_, control(), root.remoteFolderId, "gift.pdf", "%PDF a gift");
  ASSERT_TRUE(DropCrypto::isReceivedBlob(gift.blobId));
  const RemoteFile plain = uploadFile(*service_, scratch(), root.remoteFolderId, "plain.txt", "p");
  // Started before the queue, unlike in the test above: the engine has to be listening when a file
  // is about to be placed, as that is when it sets the mark.
  engine_->start();

  std::mutex mutex;
  std::map<std::string, std::optional<std::string>> markOnArrival;
  SyncEngine* const engine = engine_.get();
  // Set after the start, and it registers the write with the engine itself so that the arrival
  // does not look like a user's change. The mark is read first, at the moment the file appears,
  // and the test's lock is released before the engine is called.
  service_->queue()->setOwnWriteHandler(
      [&, engine](const std::string& path, const LocalStat& stat) {
        {
          std::lock_guard lock(mutex);
          markOnArrival[fs::path(path).filename().string()] = quarantineOf(path);
        }
        engine->ownWrites().registerWrite(path, stat);
      });
  service_->queue()->start();
  // The clock is not advanced in this test, so the time taken here is also the time written into
  // the mark.
  const Date placedAt = clock_->now();
  for (const auto& [file, name] : {std::pair{gift, "gift.pdf"}, std::pair{plain, "plain.txt"}}) {
    service_->queue()->enqueueDownload(
        DownloadJob(file.id, (folder / name).string(), TransferOrigin::sync(root.id, name),
                    std::nullopt, DownloadJob::Collision::conflictCopy),
        name, 0);
    ASSERT_TRUE(recorder_.waitForOutcome(outcomeOf<TransferOutcome::Downloaded>(name))) << name;
    const std::string path = (folder / name).string();
    EXPECT_TRUE(eventually([&] { return status_->status(path) == PathStatus::synced; })) << name;
  }
  service_->queue()->stop();  // no handler runs after this: `markOnArrival` may go
  // The handler refers to local variables of this test, so it is taken out before they go out of
  // scope.
  service_->queue()->setOwnWriteHandler({});

  EXPECT_EQ(markOnArrival.at("gift.pdf"), Quarantine::value(placedAt));
  EXPECT_EQ(markOnArrival.at("plain.txt"), std::nullopt);
  // Read again after the engine has handled the outcome, to show that storing the base and the
  // badge leaves the mark in place.
  EXPECT_EQ(quarantineOf(folder / "gift.pdf"), Quarantine::value(placedAt));
  EXPECT_EQ(quarantineOf(folder / "plain.txt"), std::nullopt);
  EXPECT_EQ(readFile(folder / "gift.pdf"), "%PDF a gift");
}

}  // namespace
}  // namespace tw::testing_support
