/*
 * Runs whole reconcile passes against a test service. The tests built on the fixture bring a local
 * folder, its cloud folder, the index and the base rows into a chosen state, call `reconcile`
 * directly and compare what it left: requests sent, files on disk, bases, status rows and
 * activity. A synced item is made by writing it on disk, creating it in the cloud and then storing
 * a base row from both, in that order. Time comes from a manual clock, and file dates are set
 * relative to it. The last test calls `diskRelativePath` alone on a hand-built `PassState`.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/api/APIError.h"
#include "core/foundation/Bytes.h"
#include "core/foundation/SQLiteDatabase.h"
#include "core/foundation/SharedContainer.h"
#include "core/foundation/SharedDefaults.h"
#include "core/foundation/TWIdentifiers.h"
#include "core/foundation/TWJSON.h"
#include "core/foundation/UUID.h"
#include "core/foundation/concurrency/Clock.h"
#include "core/foundation/testing/FileContents.h"
#include "core/index/LocalIndex.h"
#include "core/index/StatusDatabase.h"
#include "core/keychain/KeyVault.h"
#include "core/service/SyncSocket.h"
#include "core/service/TarnwellService.h"
#include "core/service/testing/RemoteFiles.h"
#include "core/service/testing/ServiceTestSupport.h"
#include "core/sync/LocalScan.h"
#include "core/sync/ReconcilePass.h"
#include "core/sync/SyncEngine.h"
#include "core/sync/SyncRootIdentity.h"
#include "core/transfer/LocalStat.h"
#include "core/transfer/TransferOrigin.h"
#include "core/transfer/TransferQueue.h"
#include "core/transfer/UploadJob.h"
#include "crypto/MasterKey.h"
#include "platform/bookmarks/testing/ScriptedBookmarkProvider.h"
#include "platform/defaults/Defaults.h"
#include "platform/fsevents/InotifyDispatcher.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "platform/trash/testing/TrashEnvironments.h"

namespace tw::testing_support {
namespace {

namespace fs = std::filesystem;
using testing::LoggedRequest;

// The settle time in seconds given to the engine. A file modified less than this long ago is held
// back by the pass: the default age of 100 in the helpers is well past it, an age of 1 is not.
constexpr double kSettle = 3;

// Holds one account, one cloud folder and one local folder per test. `root_` ties the two folders
// together and is passed to each pass, so a test may change its path or exclusions without
// rebuilding the engine. Changes to `calls_` or `dataHome_` only count after another `makeEngine`.
class ReconcilePassE2ETest : public ServiceE2E {
 protected:
  // The order matters: the cloud folder needs the signed-up account's root folder, the sync root
  // needs the cloud folder's id, and the engine takes the service, status database and
  // notification center, so it is made last.
  void SetUp() override {
    ServiceE2E::SetUp();
    service_ = makeService();
    account_ = signUp(*service_, freshEmail("pass"));
    service_->syncChanges();
    cloud_ = service_->createFolder("Sync", account_.session.rootFolderId, randomUUIDString());
    // `fs::canonical` fails on a path that does not exist, so it resolves the scratch folder and
    // the new name is appended before the folder is created.
    local_ = fs::canonical(scratch()) / "Local";
    fs::create_directories(local_);
    // The root is only described here, not added to the engine. A pass takes it as an argument; a
    // test that reads the root's notices from the engine's status has to use `addRoot` instead.
    root_ = {"root-pass", local_.string(), std::nullopt, cloud_.id, "Sync", {}};
    status_ = std::make_shared<StatusDatabase>(scratch() / "status.sqlite");
    center_ = std::make_shared<DistributedNotificationCenter>(dispatcher_, scratch() / "notify");
    dataHome_ = scratch() / "data";
    makeEngine();
  }
  // The engine works through the service, so it is stopped and released before the service's queue
  // and socket are stopped.
  void TearDown() override {
    if (engine_) engine_->stop();
    engine_.reset();
    service_->queue()->stop();
    service_->socket()->stop();
    ServiceE2E::TearDown();
  }

  // Makes a new engine on the same service, status database and clock and drops the fixture's hold
  // on the earlier one. State kept in the engine, such as the items barred from move detection,
  // does not carry over, while the index and the status rows do.
  void makeEngine() {
    SyncEngine::Options options;
    options.clock = clock_;
    options.dispatcher = dispatcher_;
    options.notifications = center_;
    // A new in-memory store for each engine keeps settings apart from those of the account running
    // the tests.
    options.defaults = SharedDefaultsStore{std::make_shared<platform::MemoryDefaults>(), ""};
    options.bookmarks = std::make_shared<platform::testing_support::ScriptedBookmarkProvider>();
    // The Trash lies under `dataHome_`, so a file that a pass trashes locally ends up in
    // `dataHome_/Trash/files`, where a test can look for it or block it.
    options.trash =
        std::make_shared<const platform::Trash>(trashEnvironmentWithDataHome(dataHome_));
    // The lambda reads `lookup_` at each call, so a test can swap the folder's apparent identity
    // between passes without a new engine. An empty `lookup_` gives the real identity.
    options.rootIdentity = [this](const std::string& path) {
      return lookup_ ? lookup_(path) : SyncRootIdentity::of(path);
    };
    // Share upkeep does nothing here, so it cannot add requests to the ones the tests count.
    options.maintainShares = [](const std::set<std::string>&, std::stop_token) {};
    options.scanCalls = calls_;
    engine_ = SyncEngine::create(service_, status_, kSettle, std::move(options));
  }

  // The empty stop token has no stop state, so the pass cannot be cancelled. A true result asks
  // for another pass at once, which the tests then run themselves.
  bool pass() { return reconcile(*engine_, root_, {}); }
  LocalIndex& index() { return *service_->index(); }
  double now() const { return clock_->now().secondsSince1970; }
  fs::path at(const std::string& rel) const { return local_ / rel; }

  // Dates the item (not a link's target) `age` seconds before the clock's now.
  void setAge(const std::string& rel, double age) {
    // A negative age gives a date in the future. The cast to whole seconds can make an item look
    // up to a second older than asked: at clock time 1000.7 an age of 1 gives 999, which is 1.7
    // seconds ago and still inside the settle time of 3.
    const double when = now() - age;
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(when);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    // A failed ASSERT returns from this helper only; the calling test is marked failed but carries
    // on.
    ASSERT_EQ(::utimensat(AT_FDCWD, at(rel).c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << rel;
  }
  void writeLocal(const std::string& rel, const std::string& content, double age = 100) {
    fs::create_directories(at(rel).parent_path());
    // The temporary stream is closed at the end of this statement, so the content is flushed
    // before `setAge` runs. A later flush would replace the chosen date with the real time.
    std::ofstream(at(rel)) << content;
    setAge(rel, age);
  }
  void makeLocalFolder(const std::string& rel, double age = 100) {
    fs::create_directories(at(rel));
    setAge(rel, age);
  }
  // A rename keeps the file's inode, size and modification time, which are the values `settle`
  // stored in the base. Writing the content to a new file instead would give another inode.
  void renameLocal(const std::string& from, const std::string& to) {
    fs::create_directories(at(to).parent_path());
    fs::rename(at(from), at(to));
  }

  // The base row of a path as a pass settles it, from the disk and the index item.
  void settle(const std::string& rel, const IndexItem& item) {
    // The item must already be on disk with its final date, because the base copies size, time and
    // inode from this stat. A test that changes the date afterwards has to settle again.
    const auto stat = LocalStat::of(at(rel));
    ASSERT_TRUE(stat) << rel;
    LocalIndex::BaseEntry base;
    base.relPath = SyncRoot::key(rel);
    // Bases are stored under the key form of the path, so `B.txt` is found under `b.txt`.
    base.itemId = item.id;
    base.isFolder = item.isFolder;
    base.version = item.version;
    // A folder's size on disk says nothing about its content, so its base holds 0.
    base.localSize = item.isFolder ? 0 : stat->size;
    base.localMtime = stat->mtime;
    base.inode = stat->inode;
    base.sha256 = item.sha256;
    index().setBase(root_.id, base);
  }
  // A file on both sides, settled.
  IndexItem syncedFile(const std::string& rel, const std::string& parentId,
                       const std::string& content = "contents") {
    // The file is uploaded through the service and not by a pass, so the first pass of a test
    // starts from agreement. `parentId` must be the cloud folder that matches the directory part
    // of `rel`; the helper does not check it.
    writeLocal(rel, content);
    const RemoteFile remote =
        uploadFile(*service_, scratch() / "work", parentId, fs::path(rel).filename(), content);
    // The upload has to leave the item in the index, since the base takes its version and digest
    // from there.
    const auto item = index().item(remote.id);
    EXPECT_TRUE(item);
    settle(rel, *item);
    return *item;
  }
  // Parents come first: the id of the cloud folder for `d` is needed before `d/e` can be made.
  IndexItem syncedFolder(const std::string& rel, const std::string& parentId) {
    makeLocalFolder(rel);
    const IndexItem folder =
        service_->createFolder(fs::path(rel).filename(), parentId, randomUUIDString());
    settle(rel, folder);
    return folder;
  }

  // The requests that change the tree or begin an upload. An upload of the set-up may still end
  // its session after its call returned; those requests are none of them.
  std::vector<LoggedRequest> writes() {
    std::vector<LoggedRequest> found;
    for (auto& request : requests()) {
      if (request.method == "GET") continue;
      // `/v1/uploads` is compared whole, so only the request that begins an upload counts; a
      // longer path below it belongs to a session already begun and is left out. The other three
      // are prefixes, because item ids follow them.
      if (request.path == "/v1/uploads" || request.path.starts_with("/v1/files") ||
          request.path.starts_with("/v1/folders") || request.path.starts_with("/v1/trash")) {
        found.push_back(std::move(request));
      }
    }
    return found;
  }
  // The renames and moves of cloud items sent: the other writes come from the decisions that
  // follow move detection.
  std::vector<LoggedRequest> moves() {
    std::vector<LoggedRequest> found = writes();
    // Renames and moves of files and folders are both sent as PATCH, so the method alone tells
    // them from uploads, new folders and deletions.
    std::erase_if(found, [](const LoggedRequest& request) { return request.method != "PATCH"; });
    return found;
  }
  // Whether a pass moved an item on disk for a move in the cloud.
  bool movedLocally() {
    // Looks back over the last 100 activity rows, which `clearLog` is not used to reset. Once a
    // test has caused a local move, later calls in the same test can still answer true.
    for (const auto& row : index().recentActivity(100)) {
      if (row.title == "Moved locally") return true;
    }
    return false;
  }
  std::set<std::string> baseKeys() {
    std::set<std::string> keys;
    for (const auto& [key, base] : index().baseEntries(root_.id)) keys.insert(key);
    return keys;
  }
  // Every item below the local folder: relative path → content ("/" for a folder).
  std::map<std::string, std::string> disk() const {
    std::map<std::string, std::string> items;
    // Some guard tests take the root folder away; without this check the iterator would throw on
    // the absent folder.
    if (!fs::exists(local_)) return items;
    for (const auto& entry : fs::recursive_directory_iterator(local_)) {
      const std::string rel = fs::relative(entry.path(), local_).string();
      // `is_directory` follows links, so a link to a folder is listed as "/", but the iterator
      // does not descend into it.
      items[rel] = entry.is_directory() ? "/" : contentsOf(entry.path());
    }
    return items;
  }
  std::optional<LocalIndex::Activity> lastActivity() {
    const auto rows = index().recentActivity(1);
    if (rows.empty()) return std::nullopt;
    return rows.front();
  }
  void renameTable(const std::string& from, const std::string& to) {
    // A table name cannot be bound as an SQL parameter, hence the joined text. While the table has
    // its other name, reads of it fail with an `SQLiteError`; calling this again with the names
    // swapped restores it with its rows.
    index().withDatabaseForTesting(
        [&](SQLiteDatabase& db) { db.execute("ALTER TABLE " + from + " RENAME TO " + to); });
  }
  // Integer division accepts any 2xx answer: 200 and 204 both give 2.
  void clearFaults() { ASSERT_EQ(control().call("DELETE", "/__control/faults").status / 100, 2); }

  const std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  const std::shared_ptr<InotifyDispatcher> dispatcher_ = std::make_shared<InotifyDispatcher>();
  std::shared_ptr<TarnwellService> service_;
  SignupResult account_;
  IndexItem cloud_;
  fs::path local_;
  fs::path dataHome_;
  SyncRoot root_;
  std::shared_ptr<StatusDatabase> status_;
  std::shared_ptr<DistributedNotificationCenter> center_;
  SyncRootIdentity::Lookup lookup_;
  ScanSystemCalls calls_;
  std::shared_ptr<SyncEngine> engine_;
};

// The local rename is work that a signed-in pass would send. That neither a request, a root
// identity nor a status row appears shows that the master key is checked before those steps.
TEST_F(ReconcilePassE2ETest, SignedOutThrowsBeforeTouchingAnything) {
  syncedFile("a.txt", cloud_.id);
  renameLocal("a.txt", "b.txt");
  service_->vault()->set(std::nullopt);
  clearLog();
  try {
    pass();
    FAIL() << "no error";
  } catch (const APIError& error) {
    EXPECT_EQ(error.kind(), APIError::Kind::notSignedIn);
  }
  EXPECT_TRUE(writes().empty());
  EXPECT_EQ(index().value(SyncRootIdentity::key(root_.id)), std::nullopt);
  EXPECT_EQ(status_->status(root_.localPath), std::nullopt);
  EXPECT_EQ(baseKeys(), std::set<std::string>{"a.txt"});
}

// The renamed file is recognised as the item of the old base, so one PATCH carries the new name
// and no content is sent. The pass returns true, because the remaining decisions are left to the
// next one.
TEST_F(ReconcilePassE2ETest, LocalRenameIsOneRenameWithoutUpload) {
  const IndexItem item = syncedFile("a.txt", cloud_.id);
  renameLocal("a.txt", "B.txt");
  clearLog();
  EXPECT_TRUE(pass());

  const auto sent = writes();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "PATCH");
  EXPECT_EQ(sent[0].path, "/v1/files/" + item.id);
  ASSERT_TRUE(sent[0].body);
  EXPECT_TRUE(sent[0].body->contains("metaEnc"));
  // The parent stayed the same, so the request may leave it out or send null; a folder id here
  // would mean that a plain rename is sent as a move.
  EXPECT_TRUE(!sent[0].body->contains("folderId") || (*sent[0].body)["folderId"].is_null());
  // The cloud gets the name as spelled on disk, while the base below is kept under its lower-case
  // key.
  EXPECT_EQ(index().item(item.id)->name, "B.txt");
  EXPECT_EQ(baseKeys(), std::set<std::string>{"b.txt"});
  const auto activity = lastActivity();
  ASSERT_TRUE(activity);
  EXPECT_EQ(activity->kind, "sync");
  EXPECT_EQ(activity->title, "Moved a.txt");
  EXPECT_EQ(activity->detail, "B.txt");
  EXPECT_FALSE(activity->isError);

  // The next pass finds the three views in agreement.
  clearLog();
  EXPECT_FALSE(pass());
  EXPECT_TRUE(writes().empty());
  EXPECT_EQ(status_->status(root_.localPath), PathStatus::synced);
}

// The counterpart of the rename: the name is unchanged, so only `folderId` is sent. The target
// folder must be synced already, since its cloud id is what the request carries.
TEST_F(ReconcilePassE2ETest, MoveIntoACloudFolderSendsOnlyTheParent) {
  const IndexItem folder = syncedFolder("dir", cloud_.id);
  const IndexItem item = syncedFile("a.txt", cloud_.id);
  renameLocal("a.txt", "dir/a.txt");
  clearLog();
  EXPECT_TRUE(pass());

  const auto sent = writes();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].path, "/v1/files/" + item.id);
  ASSERT_TRUE(sent[0].body);
  EXPECT_EQ((*sent[0].body)["folderId"], folder.id);
  EXPECT_TRUE(!sent[0].body->contains("metaEnc") || (*sent[0].body)["metaEnc"].is_null());
  EXPECT_EQ(index().item(item.id)->parentId, folder.id);
  EXPECT_EQ(baseKeys(), (std::set<std::string>{"dir", "dir/a.txt"}));
}

// One request renames the folder, and the bases below it are rekeyed along with it: `d/x.txt`
// becomes `e/x.txt`. If they kept their old keys, the next pass would see the children as deleted
// in one place and new in another.
TEST_F(ReconcilePassE2ETest, FolderRenameMovesTheChildBasesAndUploadsNothing) {
  const IndexItem folder = syncedFolder("d", cloud_.id);
  syncedFile("d/x.txt", folder.id);
  syncedFile("d/y.txt", folder.id);
  renameLocal("d", "e");
  clearLog();
  EXPECT_TRUE(pass());

  const auto sent = writes();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "PATCH");
  EXPECT_EQ(sent[0].path, "/v1/folders/" + folder.id);
  EXPECT_EQ(baseKeys(), (std::set<std::string>{"e", "e/x.txt", "e/y.txt"}));
  EXPECT_EQ(lastActivity()->title, "Moved d");
  clearLog();
  EXPECT_FALSE(pass());
  EXPECT_TRUE(writes().empty());
}

// Each case spoils one condition of move detection on an otherwise plain rename, so the pass has
// to send no PATCH and must not settle the new path.
TEST_F(ReconcilePassE2ETest, ChangesThatAreNotMoves) {
  struct Case {
    std::string name;
    std::function<void(const IndexItem& item)> change;
  };
  const std::vector<Case> cases = {
      {"edited",
       [&](const IndexItem&) {
         // The file is renamed and then rewritten in place, so the inode still matches the base
         // but the size does not: 8 bytes became 15.
         renameLocal("a.txt", "b.txt");
         writeLocal("b.txt", "longer contents");
       }},
      {"new parent not in the cloud",
       [&](const IndexItem&) {
         // `new` exists only on disk, so there is no cloud folder id that a move could name as the
         // parent.
         makeLocalFolder("new");
         renameLocal("a.txt", "new/a.txt");
       }},
      {"cloud version changed",
       [&](const IndexItem& item) {
         // Raising the version in the base makes it differ from the index without a real edit in
         // the cloud.
         auto base = index().baseEntries(root_.id).at("a.txt");
         base.version = item.version + 1;
         index().setBase(root_.id, base);
         renameLocal("a.txt", "b.txt");
       }},
      {"case-only rename", [&](const IndexItem&) { renameLocal("a.txt", "A.txt"); }},
      {"transfer pending",
       [&](const IndexItem&) {
         // Even a failed transfer counts as pending. Its origin names the root and the key
         // `a.txt`, which is how it is tied to the renamed file.
         TransferRecord record;
         record.id = randomUUIDString();
         record.state = TransferRecord::State::failed;
         record.payload = bytesOf(TWJSON::encode(
             UploadJob(UploadRequest{.sourcePath = at("a.txt").string(),
                                     .folderId = cloud_.id,
                                     .name = "a.txt",
                                     .clientFileId = randomUUIDString(),
                                     .origin = TransferOrigin::sync(root_.id, "a.txt")})));
         index().insertTransfer(record, std::nullopt);
         renameLocal("a.txt", "b.txt");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const IndexItem item = syncedFile("a.txt", cloud_.id);
    c.change(item);
    clearLog();
    EXPECT_FALSE(pass());
    EXPECT_TRUE(moves().empty());
    EXPECT_FALSE(baseKeys().contains("b.txt") || baseKeys().contains("new/a.txt"));
    // Back to a clean slate for the next case.
    for (const auto& record : index().transfers(std::nullopt, 100)) {
      // A pass that finds no move may queue an upload for the new path; a record left over would
      // put the next case in the "transfer pending" state.
      index().deleteTransfer(record.id);
    }
    index().clearBase(root_.id);
    // The pass may already have trashed the item as deleted on disk, so it is trashed here only
    // while the index still shows it as present.
    if (const auto current = index().item(item.id); current && !current->deletedAt) {
      service_->trash(*current);
    }
    fs::remove_all(local_);
    fs::create_directories(local_);
  }
}

// Two kinds of failure part ways here. A retryable one ends the pass and leaves the rename to be
// tried again; a refusal puts the item's id into `noMoveDetection`, and the path is then handled
// by the ordinary decisions.
TEST_F(ReconcilePassE2ETest, RefusedRenameStopsMoveDetectionOfTheItemAndARetryableOneIsThrown) {
  const IndexItem item = syncedFile("a.txt", cloud_.id);
  renameLocal("a.txt", "b.txt");

  // The large count makes the fault outlast repeated attempts at the same request, so the error
  // reaches the caller.
  fault({{"action", "status"},
         {"method", "PATCH"},
         {"path", "/v1/files/*"},
         {"status", 503},
         {"count", 1000}});
  try {
    pass();
    FAIL() << "no error";
  } catch (const APIError& error) {
    EXPECT_TRUE(error.isRetryable());
  }
  EXPECT_TRUE(engine_->noMoveDetection().empty());
  EXPECT_EQ(baseKeys(), std::set<std::string>{"a.txt"});

  clearFaults();
  // The fault applies once. Later passes could rename without hindrance, so the absence of a PATCH
  // in the last pass comes from the remembered id and not from the service.
  fault({{"action", "status"},
         {"method", "PATCH"},
         {"path", "/v1/files/*"},
         {"status", 409},
         {"code", "name_conflict"},
         {"count", 1}});
  EXPECT_FALSE(pass());
  EXPECT_EQ(engine_->noMoveDetection(), std::set<std::string>{item.id});
  EXPECT_FALSE(baseKeys().contains("b.txt"));
  clearLog();
  EXPECT_FALSE(pass());
  EXPECT_TRUE(moves().empty());
}

TEST_F(ReconcilePassE2ETest, CloudRenameMovesTheFileOnDisk) {
  const IndexItem item = syncedFile("a.txt", cloud_.id);
  const IndexItem docs = syncedFolder("Docs", cloud_.id);
  // `sub` is created in the cloud only, so the pass has to make `Docs/sub` on disk before it can
  // move the file there.
  const IndexItem sub = service_->createFolder("sub", docs.id, randomUUIDString());
  service_->renameOrMove(item, "b.txt", sub.id);
  clearLog();
  EXPECT_TRUE(pass());

  EXPECT_TRUE(writes().empty());
  EXPECT_FALSE(fs::exists(at("a.txt")));
  EXPECT_EQ(contentsOf(at("Docs/sub/b.txt")), "contents");
  // Both ends of the move are noted as the engine's own writes, so that the change can be told
  // from one made by the user.
  EXPECT_TRUE(engine_->ownWrites().isOwnWrite(at("a.txt").string()));
  EXPECT_TRUE(engine_->ownWrites().isOwnWrite(at("Docs/sub/b.txt").string()));
  // `docs/sub` has no base yet: the move settles the moved file, not the folder made on the way to
  // it.
  EXPECT_EQ(baseKeys(), (std::set<std::string>{"docs", "docs/sub/b.txt"}));
  const auto activity = lastActivity();
  ASSERT_TRUE(activity);
  EXPECT_EQ(activity->title, "Moved locally");
  EXPECT_EQ(activity->detail, "Docs/sub/b.txt");
}

// With part of the tree unread, a file that seems gone may just be unseen, so `a.txt` to `b.txt`
// must not be taken for a local rename. The cloud rename of `c.txt` rests on the index and a file
// the scan did see, so it still goes ahead.
TEST_F(ReconcilePassE2ETest, AnIncompleteScanStopsLocalMovesButNotRemoteOnes) {
  syncedFile("a.txt", cloud_.id);
  const IndexItem remote = syncedFile("c.txt", cloud_.id);
  makeLocalFolder("Sub");
  renameLocal("a.txt", "b.txt");
  service_->renameOrMove(remote, "d.txt", std::nullopt);
  // Opening `Sub` fails with an I/O error while other names reach the real call. The hook is set
  // before `makeEngine`, which hands `calls_` to the new engine.
  calls_.openAt = [](int directory, const char* name, int flags) {
    if (std::string_view(name) == "Sub") {
      errno = EIO;
      return -1;
    }
    return ::openat(directory, name, flags);
  };
  makeEngine();

  clearLog();
  EXPECT_TRUE(pass());
  EXPECT_EQ(contentsOf(at("d.txt")), "contents");
  EXPECT_FALSE(fs::exists(at("c.txt")));
  EXPECT_EQ(baseKeys(), (std::set<std::string>{"a.txt", "d.txt"}));
  EXPECT_FALSE(pass());
  EXPECT_TRUE(moves().empty());
  // The incomplete scan keeps the base of the file that seems gone.
  EXPECT_TRUE(baseKeys().contains("a.txt"));
  EXPECT_TRUE(baseKeys().contains("d.txt"));
}

TEST_F(ReconcilePassE2ETest, CloudRenameUsesTheDiskSpellingOfExistingFolders) {
  const IndexItem folder = syncedFolder("docs", cloud_.id);
  const IndexItem item = syncedFile("a.txt", cloud_.id);
  // The cloud folder's name differs from the disk's in letter case only.
  service_->renameOrMove(folder, "DOCS", std::nullopt);
  // The absent name leaves the file's name alone and changes only its parent. The item is read
  // from the index again, so the request starts from its current state.
  service_->renameOrMove(*index().item(item.id), std::nullopt, folder.id);
  EXPECT_TRUE(pass());
  // `DOCS` and `docs` share one key, so the file goes into the folder already there. Using the
  // cloud's spelling on a case-sensitive disk would create a second folder for the same key.
  EXPECT_EQ(contentsOf(at("docs/a.txt")), "contents");
  EXPECT_FALSE(fs::exists(at("DOCS")));
}

// A cloud rename must not overwrite a local file at the new path. An age of 1 second keeps that
// file out of the scan's entries, so this case also covers a destination the pass knows only as
// held back.
TEST_F(ReconcilePassE2ETest, CloudRenameOntoATakenPathMovesNothing) {
  const IndexItem item = syncedFile("a.txt", cloud_.id);
  service_->renameOrMove(item, "b.txt", std::nullopt);
  struct Case {
    std::string name;
    double age;
  };
  // Settled at the destination, or still being written there (held back, so not in the scan).
  for (const Case& c : {Case{"settled", 100}, Case{"held back", 1}}) {
    SCOPED_TRACE(c.name);
    writeLocal("b.txt", "mine", c.age);
    EXPECT_FALSE(pass());
    EXPECT_FALSE(movedLocally());
    // The file at the destination is kept (a conflict copy when it had settled).
    bool kept = false;
    // Only the content is looked for, because a conflict copy bears another name.
    for (const auto& [rel, content] : disk()) kept = kept || content == "mine";
    EXPECT_TRUE(kept);
    // `disk()` returns a copy, so deleting while looping is fine, and `remove_all` does not fail
    // on a path that went with its parent folder.
    for (const auto& [rel, content] : disk()) fs::remove_all(at(rel));
  }
}

// Each pass sends a single rename and asks for another pass. The renames are made deepest first on
// disk, so the order of the requests, depth one, two, then three, follows from the paths and not
// from when they happened.
TEST_F(ReconcilePassE2ETest, ThreeRenamesTakeThreePassesShallowestFirst) {
  const IndexItem d = syncedFolder("d", cloud_.id);
  const IndexItem e = syncedFolder("d/e", d.id);
  const IndexItem a = syncedFile("a.txt", cloud_.id);
  const IndexItem x = syncedFile("d/x.txt", d.id);
  const IndexItem f = syncedFile("d/e/f.txt", e.id);
  renameLocal("d/e/f.txt", "d/e/g.txt");
  renameLocal("d/x.txt", "d/y.txt");
  renameLocal("a.txt", "b.txt");

  for (const std::string& id : {a.id, x.id, f.id}) {
    clearLog();
    EXPECT_TRUE(pass());
    const auto sent = writes();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].path, "/v1/files/" + id);
  }
  clearLog();
  EXPECT_FALSE(pass());
  EXPECT_TRUE(writes().empty());
  EXPECT_EQ(baseKeys(), (std::set<std::string>{"b.txt", "d", "d/e", "d/e/g.txt", "d/y.txt"}));
}

TEST_F(ReconcilePassE2ETest, SettlingFilesAreHeldBackAndScheduled) {
  // The test reads the scheduled reconcile below, so the engine is started here; the other tests
  // call passes on an engine that was not.
  engine_->start();
  // A file dated a year ahead is not held back: its rename is seen.
  const IndexItem future = syncedFile("future.txt", cloud_.id);
  // The negative age puts the date 365 days ahead. The base is settled again afterwards, as the
  // old time in it would make the file look edited and hide the rename.
  setAge("future.txt", -365 * 86400.0);
  settle("future.txt", future);
  renameLocal("future.txt", "later.txt");
  clearLog();
  EXPECT_TRUE(pass());
  EXPECT_EQ(moves().size(), 1u);
  EXPECT_EQ(engine_->scheduledReconcile(root_.id), std::nullopt);

  // A folder written a second ago is not held back either.
  syncedFolder("dir", cloud_.id);
  renameLocal("dir", "folder");
  // The folder's own date is inside the settle time, yet its rename is sent: holding back applies
  // to files.
  setAge("folder", 1);
  clearLog();
  EXPECT_TRUE(pass());
  EXPECT_EQ(moves().size(), 1u);

  // A file written a second ago is: not moved, and the root comes again once it settled.
  syncedFile("young.txt", cloud_.id);
  renameLocal("young.txt", "new.txt");
  setAge("new.txt", 1);
  // A change page the push channel fetched before the folder's rename may land after it and
  // give the index the old name until the next pull; this pass is about the young file alone.
  service_->syncChanges();
  clearLog();
  EXPECT_FALSE(pass());
  EXPECT_TRUE(moves().empty());
  // The next run is set a full settle time from now, 3 seconds, and not the 2 that the
  // one-second-old file still lacks. The manual clock stands still, so the comparison is exact.
  EXPECT_EQ(engine_->scheduledReconcile(root_.id), Date{now() + kSettle});
}

// Covers places the pass leaves out in both directions: an excluded folder, two trash folders and
// a link to a folder outside the root. Their cloud counterparts exist, so a missing parent cannot
// be the reason that no move happens.
TEST_F(ReconcilePassE2ETest, IgnoredExcludedAndLinkedPlacesAreInNoView) {
  root_.excluded = {"skipped"};
  const IndexItem skipped = syncedFolder("skipped", cloud_.id);
  const IndexItem trash = syncedFolder(".Trash", cloud_.id);
  const IndexItem volumeTrash = syncedFolder(".Trash-1000", cloud_.id);
  const fs::path outside = scratch() / "outside";
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, at("link"));
  service_->createFolder("link", cloud_.id, randomUUIDString());

  // Local moves into them are not seen as moves.
  for (const std::string folder : {"skipped", ".Trash", ".Trash-1000", "link"}) {
    SCOPED_TRACE(folder);
    const IndexItem item = syncedFile("a.txt", cloud_.id);
    renameLocal("a.txt", folder + "/a.txt");
    clearLog();
    EXPECT_FALSE(pass());
    EXPECT_TRUE(moves().empty());
    // The base and the cloud item are dropped by hand, so that the next folder starts again with
    // an `a.txt` of its own.
    index().removeBase(root_.id, "a.txt", false);
    service_->trash(item);
  }
  // Cloud moves into them are not made on disk.
  for (const IndexItem& folder : {skipped, trash, volumeTrash}) {
    SCOPED_TRACE(folder.name);
    const IndexItem item = syncedFile("b.txt", cloud_.id);
    service_->renameOrMove(item, std::nullopt, folder.id);
    EXPECT_FALSE(pass());
    EXPECT_FALSE(movedLocally());
    EXPECT_FALSE(fs::exists(at(folder.name) / "b.txt"));
    // `fs::remove` returns false for an absent file instead of throwing, so this works whether or
    // not the pass has taken the file away.
    fs::remove(at("b.txt"));
    index().removeBase(root_.id, "b.txt", false);
  }
}

TEST_F(ReconcilePassE2ETest, OwnFoldersInsideTheRootAreNeverWritten) {
  // The root holds the user's Trash and the app group's container.
  const fs::path container = SharedContainer::url(TWIdentifiers::appGroup);
  ASSERT_EQ(container, place().container());
  // The root becomes the folder that contains the test's own container, and `dataHome_` is moved
  // inside it too. The engine is then rebuilt, since it took its Trash location when it was made.
  root_.localPath = fs::canonical(place().root()).string();
  local_ = root_.localPath;
  dataHome_ = local_ / "data";
  makeEngine();
  const fs::path trashFiles = dataHome_ / "Trash" / "files";
  fs::create_directories(trashFiles);

  const std::string containerRel = fs::relative(container, local_).string();
  // The results are in key form, so the `Trash` folder appears as `data/trash`.
  EXPECT_EQ(implicitExclusions(root_, engine_->privateFolders()),
            (std::vector<std::string>{"data/trash", SyncRoot::key(containerRel)}));
  // Found by device and inode whatever the spelling.
  fs::create_directory_symlink(local_, scratch() / "alias");
  // The alias reaches the same directory through a link. Comparing path text would find neither
  // folder inside it; device and inode find both.
  SyncRoot alias = root_;
  alias.localPath = (scratch() / "alias").string();
  EXPECT_EQ(implicitExclusions(alias, engine_->privateFolders()).size(), 2u);
  // A folder that does not exist and the root itself both give nothing. Counting the root as
  // inside itself would exclude the whole tree.
  EXPECT_TRUE(implicitExclusions(root_, {scratch() / "elsewhere", local_}).empty());

  // Cloud moves into them are not made on disk.
  const IndexItem data = service_->createFolder("data", cloud_.id, randomUUIDString());
  const IndexItem trash = service_->createFolder("Trash", data.id, randomUUIDString());
  const IndexItem files = service_->createFolder("files", trash.id, randomUUIDString());
  for (const std::string& rel : {std::string("data/Trash/files"), containerRel}) {
    SCOPED_TRACE(rel);
    const IndexItem item = syncedFile("b.txt", cloud_.id);
    std::string parentId = files.id;
    if (rel == containerRel) {
      parentId = cloud_.id;
      // Builds the container's path in the cloud, one folder per component, each inside the one
      // before, so that the move's target has the same key as the private folder on disk.
      for (const auto& name : fs::path(rel)) {
        parentId = service_->createFolder(name.string(), parentId, randomUUIDString()).id;
      }
    }
    service_->renameOrMove(item, std::nullopt, parentId);
    EXPECT_FALSE(pass());
    EXPECT_FALSE(movedLocally());
    fs::remove(at("b.txt"));
    index().removeBase(root_.id, "b.txt", false);
  }
}

// The guards: each case sets up a local rename that a pass would send, then a reason for the pass
// not to act at all.
TEST_F(ReconcilePassE2ETest, GuardsEndThePassBeforeAnythingChanges) {
  // `breakIt` brings about the reason to stop and `repair` undoes it, since the cases share one
  // synced tree. `lastError` also selects the expectation: with a text the pass returns false and
  // reports it, without one it throws.
  struct Case {
    std::string name;
    std::function<void()> breakIt;
    std::optional<std::string> lastError;  // none: the pass throws
    std::function<void()> repair = [] {};
  };
  const std::string missing = "Sync folder " + local_.string() + " is missing";
  // A table of the index renamed away: the checked read of it fails.
  const auto unreadable = [this](const std::string& table) {
    // The default of no error text applies: an index that cannot be read must throw, because
    // taking it for empty would make synced files look deleted or new.
    return Case{table + " unreadable", [this, table] { renameTable(table, table + "_away"); },
                std::nullopt, [this, table] { renameTable(table + "_away", table); }};
  };
  const std::vector<Case> cases = {
      {"root folder removed", [&] { fs::rename(local_, scratch() / "away"); }, missing,
       [&] { fs::rename(scratch() / "away", local_); }},
      {"root folder replaced by an empty one",
       [&] {
         // The new folder has the same path but another inode than the recorded identity, which is
         // all that tells it from a root whose files were deleted.
         fs::rename(local_, scratch() / "away");
         fs::create_directory(local_);
       },
       missing,
       [&] {
         // `fs::remove` refuses a folder that is not empty, so this would also fail if the pass
         // had written something into the replacement.
         fs::remove(local_);
         fs::rename(scratch() / "away", local_);
       }},
      {"mount point no longer mounted",
       [&] {
         // Recorded as the top of a mounted volume; now the directory below it answers.
         const auto real = *SyncRootIdentity::of(local_.string());
         // The inode and file system id match; the recorded device is one higher and the record
         // says mount point. A changed device number alone is accepted elsewhere in these tests,
         // so the mount point flag is what matters here.
         recordRootIdentity(index(), root_.id, {real.dev + 1, real.ino, true, real.fsid});
       },
       missing,
       [&] { recordRootIdentity(index(), root_.id, *SyncRootIdentity::of(local_.string())); }},
      {"another volume with the same device and root inode",
       [&] {
         // A reused loop device: only the file system's id tells the volumes apart.
         auto recorded = *SyncRootIdentity::of(local_.string());
         // Device and inode stay equal on both sides; the record says file system 1 and the lookup
         // answers 2.
         recorded.fsid = 1;
         recordRootIdentity(index(), root_.id, recorded);
         lookup_ = [](const std::string& path) {
           auto identity = SyncRootIdentity::of(path);
           if (identity) identity->fsid = 2;
           return identity;
         };
       },
       missing,
       [&] {
         // Both halves are put back, the lookup and the record, because the pass compares one with
         // the other.
         lookup_ = nullptr;
         recordRootIdentity(index(), root_.id, *SyncRootIdentity::of(local_.string()));
       }},
      {"cloud folder gone from the index", [&] { index().markDeleted(cloud_.id, clock_->now()); },
       "Cloud folder for " + local_.string() + " is missing",
       [&] {
         auto folder = cloud_;
         folder.deletedAt.reset();
         index().upsert(folder);
       }},
      unreadable("items"),
      unreadable("sync_base"),
      unreadable("transfers"),
  };
  const IndexItem item = syncedFile("a.txt", cloud_.id);
  syncedFile("b.txt", cloud_.id);
  renameLocal("a.txt", "c.txt");
  // The identity is recorded up front, since no pass has run yet and the swapped-folder cases need
  // something to be compared with.
  recordRootIdentity(index(), root_.id, *SyncRootIdentity::of(local_.string()));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.breakIt();
    // Taken after the break, so it shows what the pass itself did to the disk and not what the
    // case did.
    const auto before = disk();
    clearLog();
    if (c.lastError) {
      EXPECT_FALSE(pass());
      EXPECT_EQ(engine_->currentStatus().lastError, c.lastError);
    } else {
      EXPECT_THROW(pass(), SQLiteError);
    }
    EXPECT_TRUE(writes().empty());
    EXPECT_EQ(disk(), before);
    EXPECT_EQ(status_->status(root_.localPath), std::nullopt);
    c.repair();
    // The bases and the item are read after the repair, since three of the cases leave a table
    // that cannot be read until then.
    EXPECT_EQ(baseKeys(), (std::set<std::string>{"a.txt", "b.txt"}));
    EXPECT_EQ(index().item(item.id)->name, "a.txt");
  }
  // Repaired, the rename goes through.
  clearLog();
  EXPECT_TRUE(pass());
  EXPECT_EQ(writes().size(), 1u);
}

TEST_F(ReconcilePassE2ETest, RootIdentityIsRecordedAndARenumberedDeviceAccepted) {
  EXPECT_FALSE(pass());
  const auto real = SyncRootIdentity::of(local_.string());
  EXPECT_EQ(recordedRootIdentity(index(), root_.id), real);

  // The same folder under a new device number: accepted and recorded.
  lookup_ = [&](const std::string& path) {
    // Only the device number moves, by 7; inode and file system id still match. Device numbers can
    // change between mounts, so the folder is accepted and the new number recorded for later
    // comparisons.
    auto identity = SyncRootIdentity::of(path);
    if (identity) identity->dev += 7;
    return identity;
  };
  EXPECT_FALSE(pass());
  EXPECT_EQ(status_->status(root_.localPath), PathStatus::synced);
  EXPECT_EQ(recordedRootIdentity(index(), root_.id)->dev, real->dev + 7);
  EXPECT_EQ(engine_->currentStatus().lastError, std::nullopt);
}

TEST_F(ReconcilePassE2ETest, AnIdentityWithoutAFileSystemIdIsCompletedOnce) {
  const auto real = *SyncRootIdentity::of(local_.string());
  const auto withFileSystem = [&](std::uint64_t fsid) {
    lookup_ = [fsid](const std::string& path) {
      auto identity = SyncRootIdentity::of(path);
      if (identity) identity->fsid = fsid;
      return identity;
    };
  };
  // Recorded before the file system's id was kept: taken for the folder, and completed.
  recordRootIdentity(index(), root_.id, {real.dev, real.ino, real.mountPoint, std::nullopt});
  withFileSystem(9);
  EXPECT_FALSE(pass());
  EXPECT_EQ(engine_->currentStatus().lastError, std::nullopt);
  EXPECT_EQ(status_->status(root_.localPath), PathStatus::synced);
  EXPECT_EQ(recordedRootIdentity(index(), root_.id)->fsid, 9u);
  // From then on another file system at the path is another folder.
  withFileSystem(10);
  EXPECT_FALSE(pass());
  EXPECT_EQ(engine_->currentStatus().lastError, "Sync folder " + local_.string() + " is missing");
  // The refused identity is not recorded. Had 10 replaced 9, the next pass would have taken the
  // other file system for the sync folder.
  EXPECT_EQ(recordedRootIdentity(index(), root_.id)->fsid, 9u);
}

// Every synced file gone from disk at once (a volume swapped unnoticed, a folder emptied by
// mistake): nothing goes to the cloud trash until the files are back or the host confirms.
TEST_F(ReconcilePassE2ETest, AMassDeletionWaitsForTheFilesOrTheHostsConfirmation) {
  root_ = engine_->addRoot(local_, std::nullopt, cloud_.id);  // known, so its notice shows
  const IndexItem sub = syncedFolder("sub", cloud_.id);
  const IndexItem a = syncedFile("a.txt", cloud_.id);
  syncedFile("sub/b.txt", sub.id);
  service_->syncChanges();  // the feed's news of the uploads, which a pass would wait for
  const fs::path away = scratch() / "away";
  fs::create_directories(away);
  const auto takeAway = [&] {
    // Moving `sub` takes `sub/b.txt` with it, so two of two synced files are gone. The folder
    // itself is not in the notice's count.
    for (const char* name : {"a.txt", "sub"}) fs::rename(at(name), away / name);
  };
  const auto bringBack = [&] {
    for (const char* name : {"a.txt", "sub"}) fs::rename(away / name, at(name));
  };
  const auto notices = [&] { return engine_->currentStatus().notices; };
  const std::vector<std::string> notice = {
      "2 files of " + local_.string() +
      " are no longer on this computer; nothing was deleted in the cloud"};

  takeAway();
  clearLog();
  // The second round shows that the brake holds on repeated passes: the bases are kept, so the
  // same files are found missing again.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    EXPECT_FALSE(pass());
    EXPECT_TRUE(writes().empty());
    EXPECT_EQ(status_->status(local_.string()), PathStatus::error);
    EXPECT_EQ(notices(), notice);
    EXPECT_EQ(baseKeys(), (std::set<std::string>{"a.txt", "sub", "sub/b.txt"}));
  }

  // Back again: nothing was lost anywhere, and the notice goes.
  bringBack();
  EXPECT_FALSE(pass());
  EXPECT_TRUE(writes().empty());
  EXPECT_EQ(status_->status(local_.string()), PathStatus::synced);
  EXPECT_TRUE(notices().empty());

  // Gone again and confirmed: the next pass carries the deletions out.
  takeAway();
  EXPECT_FALSE(pass());
  EXPECT_EQ(notices(), notice);
  // The confirmation only sets a flag on the engine; the deletions are sent by the next pass,
  // which still finds the files missing.
  engine_->confirmDeletions(root_.id);
  EXPECT_TRUE(engine_->deletionsConfirmed(root_.id));
  EXPECT_FALSE(pass());
  std::vector<std::string> deleted;
  for (const auto& request : writes()) deleted.push_back(request.method + " " + request.path);
  // Two requests remove three items: `sub/b.txt` goes with its folder and needs no request of its
  // own.
  EXPECT_EQ(deleted,
            (std::vector<std::string>{"DELETE /v1/files/" + a.id, "DELETE /v1/folders/" + sub.id}));
  EXPECT_TRUE(baseKeys().empty());
  EXPECT_TRUE(notices().empty());
  EXPECT_EQ(status_->status(local_.string()), PathStatus::synced);

  // The confirmation is used up: the next mass deletion brakes again.
  EXPECT_FALSE(engine_->deletionsConfirmed(root_.id));
  syncedFile("c.txt", cloud_.id);
  // One of one file is missing, so the brake applies even to a single file when it is the last one
  // the bases hold.
  fs::remove(at("c.txt"));
  clearLog();
  EXPECT_FALSE(pass());
  EXPECT_TRUE(writes().empty());
  EXPECT_EQ(notices(), (std::vector<std::string>{
                           "1 files of " + local_.string() +
                           " are no longer on this computer; nothing was deleted in the cloud"}));
}

// One key that fails (a Trash that cannot take the file, a cloud name no folder on disk can
// have) is that key's error; the keys after it still sync, in the same pass.
TEST_F(ReconcilePassE2ETest, AFailureAtOneKeyLeavesTheOthersToSync) {
  // The user's Trash cannot take anything: its folder is a file.
  fs::create_directories(dataHome_);
  // With a plain file at `Trash`, the folder `Trash/files` cannot be made, so moving a local file
  // to the Trash fails.
  std::ofstream(dataHome_ / "Trash") << "not a folder";
  const IndexItem deleted = syncedFile("a.txt", cloud_.id);
  syncedFile("kept.txt", cloud_.id);
  service_->trash(deleted);
  // 300 bytes is over the 255 that common Linux file systems allow for a name, so making this
  // folder fails, although the cloud accepts it.
  const std::string longName(300, 'l');  // sorts after "kept.txt", before "z.txt"
  const IndexItem folder = service_->createFolder(longName, cloud_.id, randomUUIDString());
  uploadFile(*service_, scratch() / "work", folder.id, "inner.txt", "below the long name");
  uploadFile(*service_, scratch() / "work", cloud_.id, "z.txt", "after both failures");
  writeLocal("b.txt", "new on this computer");
  const auto activityBefore = index().recentActivity(1);
  // Remembers the newest activity id, so that rows written during the set-up are not counted as
  // failures of the pass.
  const std::int64_t lastBefore = activityBefore.empty() ? 0 : activityBefore.front().id;

  EXPECT_FALSE(pass());
  // The file the Trash refused stays, with its base: the next pass tries again.
  EXPECT_EQ(contentsOf(at("a.txt")), "contents");
  EXPECT_TRUE(baseKeys().contains("a.txt"));
  EXPECT_EQ(status_->status(at("a.txt").string()), PathStatus::error);
  EXPECT_EQ(status_->status(at(longName).string()), PathStatus::error);
  // Nothing below a failed folder is visited, so the file inside it gets no row, not even an
  // error.
  EXPECT_EQ(status_->status(at(longName + "/inner.txt").string()), std::nullopt);
  // The keys on either side of the failures went their way.
  EXPECT_EQ(status_->status(at("b.txt").string()), PathStatus::queued);
  EXPECT_EQ(status_->status(at("z.txt").string()), PathStatus::queued);
  std::set<std::string> failed;
  for (const auto& row : index().recentActivity(20)) {
    if (row.id <= lastBefore || row.title != "Sync error") continue;
    EXPECT_TRUE(row.isError);
    EXPECT_EQ(row.kind, "sync");
    const std::string detail = row.detail.value_or("");
    // The detail begins with the path, then a colon and the message, so the cut keeps just the
    // path. Without a colon `find` gives `npos` and the whole text is kept.
    failed.insert(detail.substr(0, detail.find(": ")));
  }
  EXPECT_EQ(failed, (std::set<std::string>{"a.txt", longName}));

  // The Trash is mended: the next pass moves the file there.
  fs::remove(dataHome_ / "Trash");
  EXPECT_FALSE(pass());
  EXPECT_FALSE(fs::exists(at("a.txt")));
  EXPECT_EQ(contentsOf(dataHome_ / "Trash" / "files" / "a.txt"), "contents");
  EXPECT_FALSE(baseKeys().contains("a.txt"));
}

// Both names have the key `note.txt`, so only one can be synced; the test needs a case-sensitive
// disk to hold both. Repeating the pass guards against a choice that depends on scan order, which
// would make the two files take turns in the cloud.
TEST_F(ReconcilePassE2ETest, TwoNamesOfOneKeyKeepTheSameWinner) {
  writeLocal("Note.txt", "upper");
  writeLocal("note.txt", "lower");
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    EXPECT_FALSE(pass());
    EXPECT_EQ(status_->status(at("Note.txt").string()), PathStatus::error);
    EXPECT_NE(status_->status(at("note.txt").string()), PathStatus::error);
  }
}

TEST(DiskRelativePathTest, LeadingFoldersTakeTheDiskSpelling) {
  PassState state{.root = {}, .masterKey = MasterKey::fromBytes(Bytes(32, 0)), .scan = {}};
  // An entry maps the key to the path as spelled on disk, and the last value of the stat marks a
  // folder. `File` has it false, so it must not lend its spelling to a path below it.
  state.scan.entries["docs"] = {"Docs", LocalStat{0, 0, 1, true}};
  state.scan.entries["docs/sub"] = {"Docs/SUB", LocalStat{0, 0, 2, true}};
  state.scan.entries["file"] = {"File", LocalStat{0, 0, 3, false}};
  // Folders made earlier in the pass are not in the scan, so they are looked up here as well.
  state.madeDirectories["made"] = "Made";
  // For `DOCS/sub/more/a.txt` the key `docs` gives `Docs` and `docs/sub` gives `Docs/SUB`. `more`
  // is unknown on disk, so it and the file name stay as the cloud spells them, which gives
  // `Docs/SUB/more/a.txt`.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a.txt", "a.txt"},
      {"docs", "docs"},  // the last component keeps its cloud spelling
      {"docs/a.txt", "Docs/a.txt"},
      {"DOCS/sub/more/a.txt", "Docs/SUB/more/a.txt"},
      {"docs/other/a.txt", "Docs/other/a.txt"},
      {"file/a.txt", "file/a.txt"},  // a file is no folder to write in
      {"made/x/a.txt", "Made/x/a.txt"},
      {"new/a.txt", "new/a.txt"},
  };
  for (const auto& [cloud, expected] : cases) {
    EXPECT_EQ(diskRelativePath(state, cloud), expected) << cloud;
  }
}

}  // namespace
}  // namespace tw::testing_support
