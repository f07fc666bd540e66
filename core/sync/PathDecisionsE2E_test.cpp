/*
 * Runs the decisions a sync pass takes for each path against a running service and compares every
 * effect: server calls, queued jobs, base rows, status rows, the disk, the Trash and the activity
 * log. Two devices share one account: other_ makes the changes on the cloud side, and service_,
 * whose engine is under test, sees them only after pull(). A typical test builds both sides,
 * pulls, records bases with agree(), makes a change, pulls again, gathers a PassState with
 * stateOf() and hands it to visitAll(). That order matters, because agree() needs the path on both
 * sides and stateOf() is a snapshot that later changes do not reach. The stale deletion test runs
 * reconcile() instead, so that the guards around the decisions take part.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/foundation/Naming.h"
#include "core/foundation/SharedDefaults.h"
#include "core/foundation/TWJSON.h"
#include "core/foundation/UUID.h"
#include "core/foundation/concurrency/Clock.h"
#include "core/index/LocalIndex.h"
#include "core/index/StatusDatabase.h"
#include "core/service/TarnwellService.h"
#include "core/service/testing/RemoteFiles.h"
#include "core/service/testing/ServiceTestSupport.h"
#include "core/sync/ReconcilePass.h"
#include "core/sync/SyncEngine.h"
#include "core/transfer/DownloadJob.h"
#include "core/transfer/LocalStat.h"
#include "core/transfer/TransferQueue.h"
#include "core/transfer/UploadJob.h"
#include "platform/bookmarks/testing/ScriptedBookmarkProvider.h"
#include "platform/defaults/Defaults.h"
#include "platform/fsevents/InotifyDispatcher.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "platform/trash/testing/TrashEnvironments.h"

namespace tw::testing_support {
namespace {

namespace fs = std::filesystem;
using State = TransferRecord::State;

// A path without a slash has the empty string as parent, which cloudParent() takes to mean the
// root's own folder: "d/f.txt" gives "d", "x.txt" gives "".
std::string parentOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string leafOf(const std::string& path) { return fs::path(path).filename().string(); }

// One sync root per case: a local folder and a cloud folder of the same name.
struct CaseRoot {
  // Its localPath is dir as text, so status paths and job paths are built as localPath + "/" +
  // relative path.
  SyncRoot root;
  fs::path dir;
};

// How a base row reads after the pass.
enum class BaseAfter {
  kept,    // as before the pass
  agreed,  // recorded from the cloud item and the local item as they now are
  gone,
};

// A job the pass must have queued: everything else of the job follows from the case's views.
struct ExpectedJob {
  std::string relPath = {};  // the origin's path, the source or destination below the root
  bool upload = false;
  // Without a key the job has to be an upload of a new file; a download needs the key, since its
  // item is looked up through it.
  std::optional<std::string> fileOf = {};  // the key whose cloud item the job names
  bool guard = false;                      // downloads: the local stat as guard
  std::string folderOf = {};               // uploads: the key of the cloud folder ("" = the root's)
  // Uploads: the base version the job states.
  enum class Version { none, base, item } version = Version::none;
};

// Rows are compared with the pass's pending rows by position, so a case lists them in visit order:
// shallower paths first, then by bytes.
struct ExpectedRow {
  std::string relPath;
  PathStatus status;
  // Left empty, the row must carry no item id, as for a new local file the cloud does not hold
  // yet.
  std::optional<std::string> itemOf;  // the key whose cloud item id the row carries
};

// An empty member is not always a skipped check. No calls, jobs or rows means that the pass must
// produce none, while removedRows, present, absent, trashed and ownWrites test just the names they
// list.
struct Expected {
  // "METHOD /path" of every request that changes the cloud, "@key" standing for the id the key
  // had before the pass.
  std::vector<std::string> calls = {};
  // The number of new transfer rows is compared as well, so a job that is queued but not listed
  // here fails the case.
  std::vector<ExpectedJob> jobs = {};
  // Every base row from before or after the pass is checked, also those of keys that are not
  // named.
  std::map<std::string, BaseAfter> bases = {};  // keys not named keep their rows
  std::vector<ExpectedRow> rows = {};
  std::vector<std::string> removedRows = {};  // status rows (planted before the pass) that go
  std::vector<std::string> present = {};      // on disk after the pass
  std::vector<std::string> absent = {};
  std::vector<std::string> trashed = {};  // names that reached the user's Trash
  std::vector<std::string> ownWrites = {};
  std::optional<std::string> cloudTrashActivity = {};  // detail of the "Moved to cloud trash" row
  bool conflictCopy = false;                           // a local item was moved aside
  bool rerun = false;
};

// Each test gets a fresh account with two signed-in devices and one engine. The engine's own pass
// does nothing here, so the disk and the cloud change only through the helpers and the decisions a
// test calls.
class PathDecisionsE2ETest : public ServiceE2E {
 protected:
  void SetUp() override {
    ServiceE2E::SetUp();
    service_ = makeService();
    email_ = freshEmail("decide");
    account_ = signUp(*service_, email_);
    // The cloud side is another device of the same account, with a keychain of its own.
    SharedDefaults::store().removeObject(rememberedDeviceIdKey(email_));
    otherPlace_ = std::make_unique<DevicePlace>(scratch() / "other");
    other_ = placeService(place(), baseUrl(), "other.sqlite", {}, otherPlace_->keychain());
    other_->signIn(email_, kPassword, "Other Mac");
    status_ = std::make_shared<StatusDatabase>(scratch() / "status.sqlite");
    SyncEngine::Options options;
    // The tests work out conflict copy names from the engine's clock and expect the engine to pick
    // the same ones, so the time must not move on between the two.
    options.clock = std::make_shared<ManualClock>();
    options.dispatcher = dispatcher_;
    options.notifications =
        std::make_shared<DistributedNotificationCenter>(dispatcher_, scratch() / "notify");
    // Settings live in memory and belong to this one engine, so nothing carries over from one test
    // to the next.
    options.defaults = SharedDefaultsStore{std::make_shared<platform::MemoryDefaults>(), ""};
    options.bookmarks = std::make_shared<platform::testing_support::ScriptedBookmarkProvider>();
    // Trashed files land below the scratch folder, where trashFiles() looks for them, and not in
    // the Trash of whoever runs the tests.
    options.trash = std::make_shared<platform::Trash>(trashEnvironmentWithDataHome(dataHome()));
    // A pass the engine starts by itself returns at once without asking for another. Otherwise it
    // could act on a path before the test has gathered its state.
    options.pass = [](SyncEngine&, const SyncRoot&, std::stop_token) { return false; };
    engine_ = SyncEngine::create(service_, status_, 0, std::move(options));
  }
  void TearDown() override {
    // The engine goes first, while the service it was created with and that service's queue are
    // still there.
    engine_.reset();
    service_->queue()->stop();
    other_->queue()->stop();
    ServiceE2E::TearDown();
  }

  fs::path dataHome() const { return scratch() / "data"; }
  // Follows the freedesktop.org trash layout, where the trashed items themselves lie in the
  // "files" folder.
  fs::path trashFiles() const { return dataHome() / "Trash" / "files"; }

  // The cloud folder is made by the other device directly below the account's root folder, so this
  // device's index learns of it with the next pull(). The excluded paths are given as keys
  // relative to the root, such as "d/keep".
  CaseRoot makeRoot(const std::string& name, std::vector<std::string> excluded = {}) {
    const IndexItem folder =
        other_->createFolder(name, account_.session.rootFolderId, randomUUIDString());
    // Links in the scratch path are resolved first, because paths are later compared as text.
    // canonical() needs an existing path, so it is applied to the scratch folder and not to the
    // case folder, which is made on the next line.
    const fs::path dir = fs::canonical(scratch()) / "local" / name;
    fs::create_directories(dir);
    return {SyncRoot{randomUUIDString(), dir.string(), std::nullopt, folder.id, name,
                     std::move(excluded)},
            dir};
  }

  // --- The cloud side, made by the other device ---------------------------------------------
  std::string cloudParent(const CaseRoot& r, const std::string& path) {
    // The parent is looked up in the other device's index and must be there already, or value()
    // throws. A fixture therefore makes "d" before "d/f.txt".
    const std::string parent = parentOf(path);
    if (parent.empty()) return r.root.remoteFolderId;
    return other_->index()->itemAtPath(parent, r.root.remoteFolderId).value().id;
  }
  void cloudFolder(const CaseRoot& r, const std::string& path) {
    other_->createFolder(leafOf(path), cloudParent(r, path), randomUUIDString());
  }
  void cloudFile(const CaseRoot& r, const std::string& path, const std::string& content) {
    // If the other device already knows the path, its item goes along with the upload, so that a
    // second call for the same path edits that file and the item keeps its id. The expected jobs
    // of A9 and D5 rely on this.
    const auto existing = other_->index()->itemAtPath(path, r.root.remoteFolderId);
    uploadFile(*other_, scratch() / "work", cloudParent(r, path), leafOf(path), content, existing);
  }
  void cloudTrash(const CaseRoot& r, const std::string& path) {
    other_->trash(other_->index()->itemAtPath(path, r.root.remoteFolderId).value());
  }
  // This device learns what the other one did.
  void pull() { service_->syncChanges(); }

  // --- The local side -------------------------------------------------------------------------
  static void localFile(const CaseRoot& r, const std::string& path, const std::string& content) {
    // Missing parent folders are made as well, so a fixture can write "d/f.txt" without making "d"
    // first. The cloud helpers do not do this.
    fs::create_directories((r.dir / path).parent_path());
    // Truncating keeps the inode of an existing file, so an edit shows in size and modification
    // time alone. The edits in the tests differ in length from "agreed" (6 bytes), for example
    // "local edit" with 10. The temporary stream closes at the end of the statement, so the next
    // stat sees the full content.
    std::ofstream(r.dir / path, std::ios::binary | std::ios::trunc) << content;
  }
  static void localFolder(const CaseRoot& r, const std::string& path) {
    fs::create_directories(r.dir / path);
  }
  static void localRemove(const CaseRoot& r, const std::string& path) {
    fs::remove_all(r.dir / path);
  }

  // --- Bases ----------------------------------------------------------------------------------
  // The base both sides agree on now for `path`.
  LocalIndex::BaseEntry agreedBase(const CaseRoot& r, const std::string& path) {
    // The item comes from this device's index, so the cloud side must have been pulled and the
    // path must exist on disk. If either is missing, value() throws and the test fails in its
    // setup.
    const IndexItem item = service_->index()->itemAtPath(path, r.root.remoteFolderId).value();
    const LocalStat stat = LocalStat::of(r.dir / path).value();
    if (item.isFolder) {
      // A folder is recognised by its item id and inode alone: version, size and time stay 0 and
      // there is no hash.
      return {SyncRoot::key(path), item.id, true, 0, 0, 0, stat.inode, std::nullopt};
    }
    // A file's row joins both sides: version and hash come from the cloud item, size, time and
    // inode from the disk. It is a true agreement only if the contents are equal, which this
    // function does not check.
    return {SyncRoot::key(path), item.id,    false,      item.version,
            stat.size,           stat.mtime, stat.inode, item.sha256};
  }
  void agree(const CaseRoot& r, const std::string& path) {
    service_->index()->setBase(r.root.id, agreedBase(r, path));
  }
  // A transfer row of the path in `state`, written while the queue is not started.
  void transfer(const CaseRoot& r, const std::string& path, State state) {
    // The job names the root's cloud folder even for a nested path such as "d/f.txt". That is
    // enough here, as the decisions are tested on the row's origin and state.
    UploadJob job(UploadRequest{.sourcePath = (r.dir / path).string(),
                                .folderId = r.root.remoteFolderId,
                                .name = leafOf(path),
                                .clientFileId = randomUUIDString(),
                                .origin = TransferOrigin::sync(r.root.id, path)});
    TransferRecord record;
    record.id = randomUUIDString();
    record.kind = TransferRecord::Kind::upload;
    record.payload = bytesOf(TWJSON::encode(job));
    record.title = leafOf(path);
    service_->index()->insertTransfer(record, job.origin.dedupeKey());
    // The row is inserted first and gets the wanted state in a second write, so states such as
    // running or failed can be planted without any transfer taking place.
    record.state = state;
    service_->index()->updateTransfer(record);
  }

  // --- One pass -------------------------------------------------------------------------------
  // The working sets as a pass gathers them.
  PassState stateOf(const CaseRoot& r) {
    // value() throws if the vault holds no master key, so the device must be signed in before a
    // state is gathered.
    PassState state{.root = r.root, .masterKey = service_->vault()->masterKey().value()};
    for (auto it = fs::recursive_directory_iterator(r.dir);
         it != fs::recursive_directory_iterator(); ++it) {
      const std::string rel = fs::relative(it->path(), r.dir).string();
      const std::string key = SyncRoot::key(rel);
      // An excluded folder is left out together with all below it: without stopping the recursion,
      // "d/keep" would be skipped but "d/keep/secret.txt" would still be walked.
      if (r.root.isExcluded(key)) {
        it.disable_recursion_pending();
        continue;
      }
      // Links are left out of the scan, and the iterator does not descend through linked folders
      // by default. A link in the root thus looks to the decisions like a path with nothing on
      // disk.
      if (it->is_symlink()) continue;
      // The entry keeps the spelling on disk while the map uses the normalised key, so "Docs" here
      // and "docs" in the cloud meet under one key.
      state.scan.entries[key] = LocalEntry{rel, LocalStat::of(it->path()).value()};
    }
    for (auto& indexed : service_->index()->descendants(r.root.remoteFolderId)) {
      const std::string key = SyncRoot::key(indexed.relativePath);
      if (r.root.isExcluded(key)) continue;
      // The id has to be read before the next line moves the item away.
      state.remoteKeyById[indexed.item.id] = key;
      state.remote[key] = std::move(indexed);
    }
    // Bases are not filtered by the exclusions. A row left below an excluded folder therefore
    // reaches the decisions with neither a local nor a cloud item, which is how it gets forgotten.
    for (auto& [key, base] : service_->index()->baseEntries(r.root.id)) state.bases[key] = base;
    for (const auto& [origin, transferState] : service_->queue()->activeOrigins()) {
      const auto* sync = std::get_if<TransferOrigin::Sync>(&origin.value);
      // Transfers of other roots are dropped, because a path such as "x.txt" occurs in many roots
      // and would be taken for one of this root.
      if (sync && sync->rootId == r.root.id) {
        state.transfers[SyncRoot::key(sync->relPath)] = transferState;
      }
    }
    return state;
  }
  // Visits every key in the pass's order (depth, then bytes); returns the re-run flag.
  bool visitAll(PassState& state) {
    // The union of all four sources is needed: a path deleted on both sides survives only in the
    // bases, and a transfer can outlast its file.
    std::set<std::string> keys;
    for (const auto& [key, _] : state.scan.entries) keys.insert(key);
    for (const auto& [key, _] : state.remote) keys.insert(key);
    for (const auto& [key, _] : state.bases) keys.insert(key);
    for (const auto& [key, _] : state.transfers) keys.insert(key);
    std::vector<std::string> ordered;
    for (const auto& key : keys) {
      // A held-back key is not visited, yet it stays in the state. In B4 it keeps the folder "d"
      // on disk although the cloud deleted it.
      if (!state.scan.heldBack.contains(key)) ordered.push_back(key);
    }
    const auto depth = [](const std::string& key) { return std::ranges::count(key, '/'); };
    // The set already delivers the keys in byte order and the stable sort keeps that order within
    // a depth: "d", "x.txt", then "d/f.txt". Parents come first, so a folder is created, moved or
    // trashed before anything below it is decided.
    std::ranges::stable_sort(ordered, {}, depth);
    // One object and one state serve all keys, so a decision for a folder can affect the visits of
    // the keys below it.
    PathDecisions decisions(*engine_, state);
    for (const auto& key : ordered) decisions.visit(key);
    // The decisions only collect what goes to the cloud trash; the pass sends it past its guards.
    for (const auto& trash : state.cloudTrashes) decisions.trashInCloud(trash);
    // Read at the very end, so that a request for another pass made at any step is included.
    return state.rerun;
  }
  // A whole pass of the root, guards included.
  bool reconcileRoot(const CaseRoot& r) { return reconcile(*engine_, r.root, {}); }

  // "METHOD /path" of every logged request that changes the cloud.
  static std::vector<std::string> changingCalls() {
    // The log keeps growing until clearLog(), so tests that check calls clear it after their
    // setup. The order of the requests is kept and compared.
    std::vector<std::string> calls;
    for (const auto& request : requests()) {
      if (request.method != "GET") calls.push_back(request.method + " " + request.path);
    }
    return calls;
  }

  // Takes rows in any state and of both kinds, but stops at 1000, far more than a test queues.
  // Rows without a sync origin are passed over.
  std::vector<TransferRecord> transfersOf(const CaseRoot& r) {
    std::vector<TransferRecord> out;
    for (auto& record : service_->index()->transfers(std::nullopt, 1000)) {
      const auto origin = TransferQueue::origin(record);
      const auto* sync = origin ? std::get_if<TransferOrigin::Sync>(&origin->value) : nullptr;
      // The sync pointer refers into the decoded origin and not into the record, so the record can
      // be moved out here.
      if (sync && sync->rootId == r.root.id) out.push_back(std::move(record));
    }
    return out;
  }

  // The device under test: its index, queue and vault are what the engine works on.
  std::shared_ptr<TarnwellService> service_;
  // The second device, which plays the cloud side. Nothing it does is visible to service_ before
  // pull() or a pass that fetches the changes itself.
  std::shared_ptr<TarnwellService> other_;
  std::unique_ptr<DevicePlace> otherPlace_;
  std::string email_;
  SignupResult account_;
  std::shared_ptr<StatusDatabase> status_;
  // Made together with the fixture object, since SetUp() hands the same dispatcher to both the
  // notification centre and the engine.
  const std::shared_ptr<InotifyDispatcher> dispatcher_ = std::make_shared<InotifyDispatcher>();
  std::shared_ptr<SyncEngine> engine_;
};

// One row of the decision table. The steps run in a fixed order: fixture, stateOf(), adjust, the
// visits, then the comparison with expected.
struct Case {
  // Also names the case's folder in the cloud and on disk, so it must be unique within the table.
  std::string name;
  // Makes both sides and the bases; the transfers and the scan's flags go into the state.
  std::function<void(const CaseRoot&)> fixture;
  // Sets what the disk alone cannot produce. A5 marks the scan as incomplete, and the missing
  // "x.txt" then must not count as deleted: it keeps its base and its synced row and no request
  // goes out.
  std::function<void(PassState&)> adjust;
  Expected expected;
};

// Works through the table with a separate root for each row. In the A rows the main path is
// missing on disk, in the B rows it exists on disk but not in the cloud, in the C rows it exists
// on both sides without a base, in the D rows on both sides with a base, and the T rows have a
// transfer under way.
TEST_F(PathDecisionsE2ETest, DecisionTable) {
  using enum BaseAfter;
  using S = PathStatus;
  constexpr auto fromBase = ExpectedJob::Version::base;
  constexpr auto fromItem = ExpectedJob::Version::item;
  const std::string deviceName = service_->deviceName();
  // "x.txt" agreed on both sides, then `change` made.
  const auto agreedFile = [this](const std::function<void(const CaseRoot&)>& change) {
    // The change is captured by value, because the returned function runs long after the argument
    // is gone.
    return [this, change](const CaseRoot& r) {
      cloudFile(r, "x.txt", "agreed");
      localFile(r, "x.txt", "agreed");
      // The first pull lets agree() find the item. The second one, after the change, brings in
      // what the other device did, so that the index is up to date when the state is gathered.
      pull();
      agree(r, "x.txt");
      change(r);
      pull();
    };
  };
  // The same steps for a folder "d" with one file in it. Both get a base, so deleting "d" affects
  // two keys.
  const auto agreedFolder = [this](const std::function<void(const CaseRoot&)>& change) {
    return [this, change](const CaseRoot& r) {
      cloudFolder(r, "d");
      cloudFile(r, "d/f.txt", "below");
      localFile(r, "d/f.txt", "below");
      pull();
      agree(r, "d");
      agree(r, "d/f.txt");
      change(r);
      pull();
    };
  };
  // The file exists only on disk and nothing is pulled. With a transfer on the path, the state of
  // that transfer alone decides the status row, and no second job is queued.
  const auto withTransfer = [this](State state) {
    return [this, state](const CaseRoot& r) {
      localFile(r, "x.txt", "new");
      transfer(r, "x.txt", state);
    };
  };
  const auto nothing = [](const CaseRoot&) {};

  const std::vector<Case> cases = {
      {"A2",
       [this](const CaseRoot& r) {
         // The item id is made up and exists on neither side, so dropping the base and the status
         // row is all there is to do.
         service_->index()->setBase(
             r.root.id, {"gone.txt", randomUUIDString(), false, 3, 5, 7, 9, std::nullopt});
       },
       {},
       {.bases = {{"gone.txt", gone}}, .removedRows = {"gone.txt"}}},
      {"A3",
       [this](const CaseRoot& r) {
         // A folder that exists only in the cloud is made on disk during the visit, so its base
         // can be recorded at once. It must be noted as the engine's own write, so that it is not
         // mistaken for a change by the user.
         cloudFolder(r, "d");
         pull();
       },
       {},
       {.bases = {{"d", agreed}},
        .rows = {{"d", S::synced, "d"}},
        .present = {"d"},
        .ownWrites = {"d"}}},
      {"A4",
       [this](const CaseRoot& r) {
         // A file is only queued during the visit: it is still absent on disk afterwards, and no
         // base is recorded for it.
         cloudFile(r, "x.txt", "cloud");
         pull();
       },
       {},
       {.jobs = {{.relPath = "x.txt", .fileOf = "x.txt"}},
        .rows = {{"x.txt", S::queued, "x.txt"}},
        .absent = {"x.txt"}}},
      {"A5",
       agreedFile([](const CaseRoot& r) { localRemove(r, "x.txt"); }),
       [](PassState& state) { state.scan.incomplete = true; },
       {.rows = {{"x.txt", S::synced, "x.txt"}}}},
      {"A6",
       agreedFolder([this](const CaseRoot& r) {
         // The folder was deleted here while a new file appeared in it in the cloud, so it cannot
         // be deleted as a whole. Only the agreed "d/f.txt" goes to the cloud trash, and "d" is
         // made again to receive "d/new.txt". Without the new file, as in A7, a single request for
         // "d" covers everything below it.
         localRemove(r, "d");
         cloudFile(r, "d/new.txt", "new below");
       }),
       {},
       {.calls = {"DELETE /v1/files/@d/f.txt"},
        .jobs = {{.relPath = "d/new.txt", .fileOf = "d/new.txt"}},
        .bases = {{"d/f.txt", gone}},
        .rows = {{"d/new.txt", S::queued, "d/new.txt"}},
        .removedRows = {"d/f.txt"},
        .present = {"d"},
        .cloudTrashActivity = "d/f.txt"}},
      {"A7",
       agreedFolder([](const CaseRoot& r) { localRemove(r, "d"); }),
       {},
       {.calls = {"DELETE /v1/folders/@d"},
        .bases = {{"d", gone}, {"d/f.txt", gone}},
        .removedRows = {"d", "d/f.txt"},
        .absent = {"d"},
        .cloudTrashActivity = "d"}},
      {"A8",
       agreedFile([](const CaseRoot& r) { localRemove(r, "x.txt"); }),
       {},
       {.calls = {"DELETE /v1/files/@x.txt"},
        .bases = {{"x.txt", gone}},
        .removedRows = {"x.txt"},
        .cloudTrashActivity = "x.txt"}},
      {"A9",
       agreedFile([this](const CaseRoot& r) {
         // An edit in the cloud wins over the deletion here: the file is fetched again, nothing is
         // trashed, and the old base stays in place after the visit.
         localRemove(r, "x.txt");
         cloudFile(r, "x.txt", "edited in the cloud");
       }),
       {},
       {.jobs = {{.relPath = "x.txt", .fileOf = "x.txt"}},
        .rows = {{"x.txt", S::queued, "x.txt"}}}},
      // The folder that should hold the new file stands as a file in the cloud: it is moved
      // aside (C3) and the file below waits.
      {"B1",
       [this](const CaseRoot& r) {
         // Neither a job nor a status row is expected for "d/x.txt": its folder has been renamed,
         // so its path no longer exists. The next pass finds the file under its new path.
         cloudFile(r, "d", "a file");
         localFile(r, "d/x.txt", "new");
         pull();
       },
       {},
       {.absent = {"d"}, .conflictCopy = true, .rerun = true}},
      {"B2",
       [](const CaseRoot& r) { localFolder(r, "d"); },
       {},
       {.calls = {"POST /v1/folders"}, .bases = {{"d", agreed}}, .rows = {{"d", S::synced, "d"}}}},
      {"B3",
       [](const CaseRoot& r) { localFile(r, "x.txt", "new"); },
       {},
       {.jobs = {{.relPath = "x.txt", .upload = true}}, .rows = {{"x.txt", S::queued, {}}}}},
      {"B4",
       agreedFolder([this](const CaseRoot& r) { cloudTrash(r, "d"); }),
       [](PassState& state) { state.scan.heldBack.insert("d/writing.txt"); },
       {.bases = {{"d", gone}, {"d/f.txt", gone}},
        .removedRows = {"d/f.txt"},
        .present = {"d"},
        .absent = {"d/f.txt"},
        .trashed = {"f.txt"},
        .rerun = true}},
      {"B5",
       agreedFolder([this](const CaseRoot& r) { cloudTrash(r, "d"); }),
       {},
       {.bases = {{"d", gone}, {"d/f.txt", gone}},
        .removedRows = {"d", "d/f.txt"},
        .absent = {"d"},
        .trashed = {"d"}}},
      {"B6",
       agreedFile([this](const CaseRoot& r) { cloudTrash(r, "x.txt"); }),
       {},
       {.bases = {{"x.txt", gone}},
        .removedRows = {"x.txt"},
        .absent = {"x.txt"},
        .trashed = {"x.txt"}}},
      {"B7",
       agreedFile([this](const CaseRoot& r) {
         // The local edit wins over the deletion in the cloud. The file is restored first, and the
         // upload then builds on the version the item has after that, not on the version in the
         // base.
         cloudTrash(r, "x.txt");
         localFile(r, "x.txt", "edited here");
       }),
       {},
       {.calls = {"POST /v1/files/@x.txt/restore"},
        .jobs = {{.relPath = "x.txt", .upload = true, .fileOf = "x.txt", .version = fromItem}},
        .rows = {{"x.txt", S::queued, "x.txt"}}}},
      {"C1",
       [this](const CaseRoot& r) {
         // Two folders of the same name have nothing to merge, so recording the base is enough.
         cloudFolder(r, "d");
         localFolder(r, "d");
         pull();
       },
       {},
       {.bases = {{"d", agreed}}, .rows = {{"d", S::synced, "d"}}}},
      {"C2",
       [this](const CaseRoot& r) {
         // Equal content on both sides is adopted without a transfer in either direction, although
         // no base links the two files.
         cloudFile(r, "x.txt", "same");
         localFile(r, "x.txt", "same");
         pull();
       },
       {},
       {.bases = {{"x.txt", agreed}}, .rows = {{"x.txt", S::synced, "x.txt"}}}},
      {"C3",
       [this](const CaseRoot& r) {
         // A file and a folder cannot share the path, and the cloud keeps the name. The local
         // folder is moved aside, and the cloud file is fetched in a later pass, since no job is
         // expected here.
         cloudFile(r, "d", "a file");
         localFolder(r, "d");
         pull();
       },
       {},
       {.absent = {"d"}, .conflictCopy = true, .rerun = true}},
      {"C4",
       [this](const CaseRoot& r) {
         // Without a base nothing tells which content is newer. The cloud file is queued with the
         // conflict copy rule and without a guard, and the local file stays in place until that
         // download runs.
         cloudFile(r, "x.txt", "theirs");
         localFile(r, "x.txt", "mine!");
         pull();
       },
       {},
       {.jobs = {{.relPath = "x.txt", .fileOf = "x.txt"}},
        .rows = {{"x.txt", S::conflict, "x.txt"}},
        .present = {"x.txt"}}},
      {"D1",
       agreedFile([this](const CaseRoot& r) {
         // The path now stands for a different cloud item and for a folder instead of a file. The
         // base of the old file is dropped, the local file is moved aside, and the folder is left
         // to the next pass.
         cloudTrash(r, "x.txt");
         cloudFolder(r, "x.txt");
       }),
       {},
       {.bases = {{"x.txt", gone}}, .absent = {"x.txt"}, .conflictCopy = true, .rerun = true}},
      {"D2",
       agreedFolder(nothing),
       {},
       {.rows = {{"d", S::synced, "d"}, {"d/f.txt", S::synced, "d/f.txt"}}}},
      {"D3",
       agreedFolder([this](const CaseRoot& r) {
         // Overwrites the base agree() has just recorded with one whose inode is off by one. The
         // folder on disk no longer matches it, and the pass must correct the base without a
         // transfer or a server call.
         auto base = agreedBase(r, "d");
         base.inode += 1;  // the local folder was replaced
         service_->index()->setBase(r.root.id, base);
       }),
       {},
       {.bases = {{"d", agreed}},
        .rows = {{"d", S::synced, "d"}, {"d/f.txt", S::synced, "d/f.txt"}}}},
      {"D4", agreedFile(nothing), {}, {.rows = {{"x.txt", S::synced, "x.txt"}}}},
      {"D5",
       agreedFile([this](const CaseRoot& r) { cloudFile(r, "x.txt", "cloud edit"); }),
       {},
       {.jobs = {{.relPath = "x.txt", .fileOf = "x.txt", .guard = true}},
        .rows = {{"x.txt", S::queued, "x.txt"}}}},
      {"D6",
       agreedFile([](const CaseRoot& r) { localFile(r, "x.txt", "local edit"); }),
       {},
       {.jobs = {{.relPath = "x.txt", .upload = true, .fileOf = "x.txt", .version = fromBase}},
        .rows = {{"x.txt", S::queued, "x.txt"}}}},
      {"D7",
       agreedFile([this](const CaseRoot& r) {
         // Both sides changed, but to the same text, so the base moves on to the new version and
         // the new local stat without a transfer.
         localFile(r, "x.txt", "both edits");
         cloudFile(r, "x.txt", "both edits");
       }),
       {},
       {.bases = {{"x.txt", agreed}}, .rows = {{"x.txt", S::synced, "x.txt"}}}},
      {"D8",
       agreedFile([this](const CaseRoot& r) {
         // The upload states the version of the base and not that of the newer cloud item, so it
         // does not claim to include the cloud's edit. The job equals that of D6; only the status
         // differs, conflict instead of queued.
         localFile(r, "x.txt", "local edit");
         cloudFile(r, "x.txt", "cloud edit");
       }),
       {},
       {.jobs = {{.relPath = "x.txt", .upload = true, .fileOf = "x.txt", .version = fromBase}},
        .rows = {{"x.txt", S::conflict, "x.txt"}}}},
      {"T pending", withTransfer(State::pending), {}, {.rows = {{"x.txt", S::queued, {}}}}},
      {"T paused", withTransfer(State::paused), {}, {.rows = {{"x.txt", S::queued, {}}}}},
      {"T running", withTransfer(State::running), {}, {.rows = {{"x.txt", S::syncing, {}}}}},
      {"T failed", withTransfer(State::failed), {}, {.rows = {{"x.txt", S::error, {}}}}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CaseRoot r = makeRoot(c.name);
    // The fixture has to finish before the state is gathered, and the adjustments come after that
    // because they edit the gathered state.
    c.fixture(r);
    PassState state = stateOf(r);
    if (c.adjust) c.adjust(state);
    const Expected& e = c.expected;

    // What the keys stood for before the pass.
    std::map<std::string, std::string> idsBefore;
    // The ids from the cloud are written last and win over those from the bases. For B7 only the
    // base still knows the trashed file, while for D1 "x.txt" stands for the new folder.
    for (const auto& [key, base] : state.bases) idsBefore[key] = base.itemId;
    for (const auto& [key, remote] : state.remote) idsBefore[key] = remote.item.id;
    const auto basesBefore = service_->index()->baseEntries(r.root.id);
    // The T cases already have a row in the queue, so only the growth is compared: one before, no
    // job expected, one after.
    const auto transfersBefore = transfersOf(r).size();
    std::map<std::string, LocalStat> statsBefore;
    for (const auto& [key, entry] : state.scan.entries) {
      statsBefore[key] = entry.stat;
      // Each path starts with a status row. Without it, a row missing after the pass would not
      // prove that the pass removed it.
      status_->set(S::synced, r.root.localPath + "/" + entry.rel);
    }
    // Covers the paths that are gone from disk but still have a base, such as "gone.txt" in A2,
    // which the scan does not list.
    for (const auto& [key, _] : state.bases) status_->set(S::synced, r.root.localPath + "/" + key);
    const auto conflictNames = [&](const std::string& name) {
      return std::set<std::string>{
          Naming::conflictCopyName(name, deviceName, engine_->clock()->now())};
    };
    std::set<std::string> copyNames;
    // Names are collected before the visits and again after them, as the visits may change the
    // scan's entries and an item that was moved aside may no longer be listed under its old name.
    for (const auto& [key, entry] : state.scan.entries) copyNames.merge(conflictNames(entry.rel));

    const auto activityBefore = service_->index()->recentActivity(1);
    // Remembers the newest activity entry, or 0 if there is none. All cases share one log, and
    // names such as "x.txt" recur in it.
    const std::int64_t lastActivity = activityBefore.empty() ? 0 : activityBefore.front().id;
    // Drops the requests made by the fixture, so that only those of the visits are compared.
    clearLog();
    EXPECT_EQ(visitAll(state), e.rerun);
    for (const auto& [key, entry] : state.scan.entries) copyNames.merge(conflictNames(entry.rel));

    // Server calls that change the cloud.
    const auto resolve = [&](std::string text) {
      const std::size_t at = text.find('@');
      if (at == std::string::npos) return text;
      // Searches for "/restore" and not for the next slash, because keys contain slashes
      // themselves. In "POST /v1/files/@x.txt/restore" the key is "x.txt"; in "DELETE
      // /v1/files/@d/f.txt" it runs to the end and is "d/f.txt".
      std::size_t end = text.find("/restore", at);
      const std::string key = text.substr(at + 1, end == std::string::npos ? end : end - at - 1);
      return text.replace(at, key.size() + 1, idsBefore.at(key));
    };
    const auto calls = changingCalls();
    std::vector<std::string> expectedCalls;
    for (const auto& call : e.calls) expectedCalls.push_back(resolve(call));
    EXPECT_EQ(calls, expectedCalls);

    // The queue's new rows, job field by job field.
    const auto records = transfersOf(r);
    // An assertion and not an expectation, since the job checks below need the right rows. A
    // failure here ends the whole table, not just this case.
    ASSERT_EQ(records.size(), transfersBefore + e.jobs.size());
    const auto idOf = [&](const std::string& key) {
      // Items known before the pass keep their earlier id. Only for a path that was unknown then
      // is the index asked, which finds what the pass has created.
      if (const auto it = idsBefore.find(key); it != idsBefore.end()) return it->second;
      return service_->index()->itemAtPath(key, r.root.remoteFolderId).value().id;
    };
    for (const auto& job : e.jobs) {
      SCOPED_TRACE(job.relPath);
      const std::string path = r.root.localPath + "/" + job.relPath;
      // The path alone is not enough to find the row; the kind tells uploads from downloads.
      const auto record = std::ranges::find_if(records, [&](const TransferRecord& t) {
        return TransferQueue::origin(t) == TransferOrigin::sync(r.root.id, job.relPath) &&
               (t.kind == TransferRecord::Kind::upload) == job.upload;
      });
      ASSERT_NE(record, records.end());
      EXPECT_EQ(record->state, State::pending);
      if (job.upload) {
        const auto actual = TWJSON::decode<UploadJob>(stringOf(record->payload));
        EXPECT_TRUE(isUUIDString(actual.clientFileId));
        // An id that SyncRoot::key() leaves unchanged is already in the normalised spelling. The
        // same is required of the row's id below.
        EXPECT_EQ(actual.clientFileId, SyncRoot::key(actual.clientFileId));
        EXPECT_TRUE(isUUIDString(record->id));
        EXPECT_EQ(record->id, SyncRoot::key(record->id));
        // Read after the visits, so for B7 this is the restored item with its new version.
        const std::optional<IndexItem> existing =
            job.fileOf ? service_->index()->item(idOf(*job.fileOf)) : std::nullopt;
        // Every field is stated, so a change in how jobs are built shows up here. The client file
        // id is random and is taken over from the actual job once its form has been checked above.
        UploadJob wanted(UploadRequest{
            .sourcePath = path,
            .deleteSourceWhenDone = false,
            .folderId = job.folderOf.empty() ? r.root.remoteFolderId : idOf(job.folderOf),
            .name = existing ? existing->name : leafOf(job.relPath),
            .mime = Naming::mimeType(leafOf(job.relPath)),
            .mtime = Date{LocalStat::of(path).value().mtime},
            .fileId = existing ? std::optional(existing->id) : std::nullopt,
            .baseVersion = job.version == ExpectedJob::Version::base
                               ? std::optional(basesBefore.at(SyncRoot::key(job.relPath)).version)
                           : job.version == ExpectedJob::Version::item
                               ? std::optional(existing.value().version)
                               : std::nullopt,
            // A new version keeps the name the file has in the cloud by then.
            .keepsCloudName = existing.has_value(),
            .clientFileId = actual.clientFileId,
            .origin = TransferOrigin::sync(r.root.id, job.relPath),
            .requiresUnmetered = false});
        // As stored: the row keeps what its JSON keeps of the modification time.
        EXPECT_EQ(TWJSON::encode(actual), TWJSON::encode(wanted));
      } else {
        const auto actual = TWJSON::decode<DownloadJob>(stringOf(record->payload));
        const IndexItem item = service_->index()->item(idOf(job.fileOf.value())).value();
        const std::string key = SyncRoot::key(job.relPath);
        // The guard is the stat from before the pass. D5 needs it because the download is to
        // replace a local file that was unchanged when the decision was made. A9 and A4 have no
        // file to guard.
        EXPECT_EQ(actual, DownloadJob(item.id, path, TransferOrigin::sync(r.root.id, job.relPath),
                                      job.guard ? std::optional(statsBefore.at(key)) : std::nullopt,
                                      DownloadJob::Collision::conflictCopy));
        EXPECT_EQ(record->title, item.name);
        EXPECT_EQ(record->total, item.size);
      }
    }

    // Base rows, column by column.
    const auto basesAfter = service_->index()->baseEntries(r.root.id);
    // Joins the keys from before and after, so that both a lost row and an unexpected new one are
    // examined.
    std::set<std::string> baseKeys;
    for (const auto& [key, _] : basesBefore) baseKeys.insert(key);
    for (const auto& [key, _] : basesAfter) baseKeys.insert(key);
    for (const auto& key : baseKeys) {
      SCOPED_TRACE("base " + key);
      // A key the case does not name must have kept its row. If the row is new, at() below finds
      // no earlier one and throws, which fails the test.
      const auto wanted = e.bases.contains(key) ? e.bases.at(key) : kept;
      const auto after = basesAfter.find(key);
      if (wanted == gone) {
        EXPECT_EQ(after, basesAfter.end());
      } else if (wanted == kept) {
        ASSERT_NE(after, basesAfter.end());
        EXPECT_EQ(after->second, basesBefore.at(key));
      } else {
        ASSERT_NE(after, basesAfter.end());
        // The expected row is built from both sides as they are now, so the path must exist in the
        // index and on disk at this point.
        EXPECT_EQ(after->second, agreedBase(r, key));
      }
    }

    // Status rows.
    std::vector<StatusDatabase::Entry> rows;
    for (const auto& row : e.rows) {
      rows.push_back({r.root.localPath + "/" + row.relPath, row.status,
                      row.itemOf ? std::optional(idOf(*row.itemOf)) : std::nullopt});
    }
    // The sizes must match before the loop indexes both lists. An additional row fails the case as
    // much as a missing one.
    ASSERT_EQ(state.pendingRows.size(), rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(state.pendingRows[i].path, rows[i].path);
      EXPECT_EQ(state.pendingRows[i].state, rows[i].state);
      EXPECT_EQ(state.pendingRows[i].itemId, rows[i].itemId);
    }
    // Removals are read from the status database itself, where the rows were planted as synced
    // above.
    for (const auto& rel : e.removedRows) {
      EXPECT_EQ(status_->status(r.root.localPath + "/" + rel), std::nullopt) << rel;
    }

    // The disk.
    for (const auto& rel : e.present) EXPECT_TRUE(LocalStat::of(r.dir / rel)) << rel;
    for (const auto& rel : e.absent) EXPECT_FALSE(LocalStat::of(r.dir / rel)) << rel;
    for (const auto& name : e.trashed) EXPECT_TRUE(fs::exists(trashFiles() / name)) << name;
    for (const auto& rel : e.ownWrites) {
      EXPECT_TRUE(engine_->ownWrites().isOwnWrite(r.root.localPath + "/" + rel)) << rel;
    }
    // Any of the possible copy names counts, and the result must equal the expectation, so an
    // unexpected copy fails the case too.
    bool copied = false;
    for (const auto& name : copyNames) copied = copied || LocalStat::of(r.dir / name).has_value();
    EXPECT_EQ(copied, e.conflictCopy);

    // Activity.
    const auto activity = service_->index()->recentActivity(10);
    const bool trashedInCloud = std::ranges::any_of(activity, [&](const LocalIndex::Activity& a) {
      // The id check leaves out the entries of earlier cases: A7 and A6 both concern "d", and A8
      // would otherwise be able to match something older.
      return a.id > lastActivity && a.kind == "sync" && a.title == "Moved to cloud trash" &&
             !a.isError && a.detail == e.cloudTrashActivity;
    });
    EXPECT_EQ(trashedInCloud, e.cloudTrashActivity.has_value());
  }
}

// A local file meets a cloud folder of the same name, so it has to move aside, but the copy name
// for that day is already taken. The name gets a number, and the first copy must not be
// overwritten.
TEST_F(PathDecisionsE2ETest, SecondConflictCopyOfTheDayIsNumbered) {
  const CaseRoot r = makeRoot("copies");
  cloudFolder(r, "x.txt");
  pull();
  // Built from the same device name and clock the engine uses, so it is exactly the name the
  // engine tries first.
  const std::string taken =
      Naming::conflictCopyName("x.txt", service_->deviceName(), engine_->clock()->now());
  localFile(r, taken, "the first conflict of the day");
  localFile(r, "x.txt", "the second one");

  PassState state = stateOf(r);
  state.scan.entries.erase(SyncRoot::key(taken));  // only the key in conflict is visited
  PathDecisions decisions(*engine_, state);
  decisions.visit("x.txt");

  EXPECT_TRUE(state.rerun);
  EXPECT_FALSE(LocalStat::of(r.dir / "x.txt"));
  std::ifstream first(r.dir / taken);
  // The earlier copy still has its own content, and the file that was moved now lies under the
  // numbered name.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(first), {}),
            "the first conflict of the day");
  std::ifstream second(r.dir / Naming::numbered(taken, 2));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(second), {}), "the second one");
  // The visit ends with the move and a request for another pass, so no status is reported for a
  // path that has just been emptied.
  EXPECT_TRUE(state.pendingRows.empty());
}

// A linked folder in the root has the name of a cloud folder. Making folders or fetching files
// through it would write outside the root, so all three paths end as errors and nothing is created
// or queued.
TEST_F(PathDecisionsE2ETest, LinkToOutsideIsNeverWrittenThrough) {
  const CaseRoot r = makeRoot("linked");
  const fs::path outside = scratch() / "outside";
  fs::create_directories(outside);
  fs::create_directory_symlink(outside, r.dir / "link");
  cloudFolder(r, "link");
  cloudFile(r, "link/f.txt", "would land outside");
  cloudFolder(r, "link/sub");
  pull();

  // stateOf() skips the link, so the decisions see "link" as a folder that exists only in the
  // cloud, the situation of A3. They have to notice for themselves what stands at that path on
  // disk.
  PassState state = stateOf(r);
  EXPECT_FALSE(visitAll(state));

  std::vector<std::pair<std::string, PathStatus>> rows;
  for (const auto& row : state.pendingRows) rows.emplace_back(row.path, row.state);
  const std::string link = r.root.localPath + "/link";
  // The link comes first and the paths below it follow in byte order, so the error extends to
  // everything under the link.
  EXPECT_EQ(rows,
            (std::vector<std::pair<std::string, PathStatus>>{{link, PathStatus::error},
                                                             {link + "/f.txt", PathStatus::error},
                                                             {link + "/sub", PathStatus::error}}));
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_TRUE(transfersOf(r).empty());
  // No base may be recorded, or a later pass would take the linked folder for an agreed one.
  EXPECT_TRUE(service_->index()->baseEntries(r.root.id).empty());
  EXPECT_TRUE(fs::is_symlink(r.dir / "link"));
}

// Both directions use a folder "d" with a synced file and an excluded subfolder "d/keep". The
// deletion of "d" must reach the synced file but spare what was excluded on the other side.
TEST_F(PathDecisionsE2ETest, ExcludedFolderSurvivesTheDeletionOfItsParent) {
  // Deleted in the cloud: the local folder stays for what it holds out of sync.
  const CaseRoot local = makeRoot("cloudDeleted", {"d/keep"});
  cloudFolder(local, "d");
  cloudFile(local, "d/f.txt", "synced");
  localFile(local, "d/f.txt", "synced");
  localFile(local, "d/keep/secret.txt", "never uploaded");
  pull();
  agree(local, "d");
  agree(local, "d/f.txt");
  cloudTrash(local, "d");
  pull();
  PassState state = stateOf(local);
  // As in B4, the folder cannot go as a whole, so only "d/f.txt" is removed and another pass is
  // requested. Both bases are gone afterwards.
  EXPECT_TRUE(visitAll(state));
  EXPECT_TRUE(LocalStat::of(local.dir / "d/keep/secret.txt"));
  EXPECT_FALSE(LocalStat::of(local.dir / "d/f.txt"));
  EXPECT_TRUE(service_->index()->baseEntries(local.root.id).empty());

  // Deleted on disk: the cloud folder stays for what it holds out of sync.
  const CaseRoot cloud = makeRoot("localDeleted", {"d/keep"});
  cloudFolder(cloud, "d");
  cloudFile(cloud, "d/f.txt", "synced");
  cloudFolder(cloud, "d/keep");
  cloudFile(cloud, "d/keep/secret.txt", "only in the cloud");
  localFile(cloud, "d/f.txt", "synced");
  pull();
  agree(cloud, "d");
  agree(cloud, "d/f.txt");
  localRemove(cloud, "d");
  const std::string fileId =
      service_->index()->itemAtPath("d/f.txt", cloud.root.remoteFolderId)->id;
  clearLog();
  PassState other = stateOf(cloud);
  EXPECT_FALSE(visitAll(other));
  const auto calls = changingCalls();
  // The request names the file and not "d", because deleting the folder would take "d/keep" with
  // it.
  EXPECT_EQ(calls, std::vector<std::string>{"DELETE /v1/files/" + fileId});
  // Pulled again, so the check below reflects the state on the server after the deletion.
  pull();
  EXPECT_TRUE(service_->index()->itemAtPath("d/keep/secret.txt", cloud.root.remoteFolderId));
  EXPECT_EQ(service_->index()->baseEntries(cloud.root.id).size(), 1u);  // "d" itself
}

// Folders and their files are new on both sides. One pass must suffice, because folders are
// created during their visit and their files are visited after them.
TEST_F(PathDecisionsE2ETest, NewFoldersWithFilesInOnePass) {
  const CaseRoot r = makeRoot("newFolders");
  localFile(r, "mine/a.txt", "local a");
  localFile(r, "mine/deeper/b.txt", "local b");
  cloudFolder(r, "theirs");
  cloudFolder(r, "theirs/deeper");
  cloudFile(r, "theirs/deeper/c.txt", "cloud c");
  pull();

  // The visits run "mine", "theirs", then "mine/a.txt", "mine/deeper", "theirs/deeper", then the
  // two deepest files. When "mine/deeper/b.txt" is reached, its cloud folder already has an id the
  // upload can name.
  PassState state = stateOf(r);
  EXPECT_FALSE(visitAll(state));

  // The local folders exist in the cloud and the files go into them.
  const auto mine = service_->index()->itemAtPath("mine", r.root.remoteFolderId);
  const auto mineDeeper = service_->index()->itemAtPath("mine/deeper", r.root.remoteFolderId);
  ASSERT_TRUE(mine && mineDeeper);
  EXPECT_TRUE(mine->isFolder && mineDeeper->isFolder);
  std::map<std::string, std::string> uploads;    // origin path → folder id
  std::map<std::string, std::string> downloads;  // origin path → destination
  for (const auto& record : transfersOf(r)) {
    if (record.kind == TransferRecord::Kind::upload) {
      const auto job = TWJSON::decode<UploadJob>(stringOf(record.payload));
      uploads[std::get<TransferOrigin::Sync>(job.origin.value).relPath] = job.folderId;
    } else {
      const auto job = TWJSON::decode<DownloadJob>(stringOf(record.payload));
      downloads[std::get<TransferOrigin::Sync>(job.origin.value).relPath] = job.destinationPath;
    }
  }
  EXPECT_EQ(uploads, (std::map<std::string, std::string>{{"mine/a.txt", mine->id},
                                                         {"mine/deeper/b.txt", mineDeeper->id}}));
  // The cloud folders are made on disk as the engine's own writes, and the file below is fetched.
  EXPECT_EQ(downloads, (std::map<std::string, std::string>{
                           {"theirs/deeper/c.txt", r.root.localPath + "/theirs/deeper/c.txt"}}));
  // Unlike the local folders, these were made by the engine, so they must be known as its own
  // writes.
  for (const char* folder : {"theirs", "theirs/deeper"}) {
    EXPECT_TRUE(fs::is_directory(r.dir / folder)) << folder;
    EXPECT_TRUE(engine_->ownWrites().isOwnWrite(r.root.localPath + "/" + folder)) << folder;
  }
  // All four folders have a complete base right after the pass, whichever side they came from.
  const auto bases = service_->index()->baseEntries(r.root.id);
  for (const char* key : {"mine", "mine/deeper", "theirs", "theirs/deeper"}) {
    ASSERT_TRUE(bases.contains(key)) << key;
    EXPECT_EQ(bases.at(key), agreedBase(r, key));
  }
}

// Size and content are equal, so only the modification time can reveal a change. A difference of
// 0.5 ms must be ignored, and one of 2 ms counts as an edit.
TEST_F(PathDecisionsE2ETest, LocalChangeIsAMillisecondApart) {
  struct Shift {
    double seconds;
    bool changed;
  };
  for (const Shift shift : {Shift{0.0005, false}, Shift{0.002, true}}) {
    SCOPED_TRACE(shift.seconds);
    const CaseRoot r = makeRoot("mtime" + std::to_string(shift.changed));
    cloudFile(r, "x.txt", "same size");
    localFile(r, "x.txt", "same size");
    pull();
    auto base = agreedBase(r, "x.txt");
    // Moves the base back and leaves the file alone, so the file seems newer than the base by
    // exactly this amount.
    base.localMtime -= shift.seconds;
    service_->index()->setBase(r.root.id, base);
    PassState state = stateOf(r);
    visitAll(state);
    ASSERT_EQ(state.pendingRows.size(), 1u);
    EXPECT_EQ(state.pendingRows[0].state, shift.changed ? PathStatus::queued : PathStatus::synced);
    // The shifted time alone leads to an upload, even though the content equals that of the cloud
    // file.
    EXPECT_EQ(transfersOf(r).size(), shift.changed ? 1u : 0u);
  }
}

TEST_F(PathDecisionsE2ETest, AroundTheTable) {
  // An agreed cloud file named as a conflicted copy keeps its badge.
  {
    // Both sides agree as in D4, where the row reads synced. Here the file name alone makes it
    // read conflict.
    const CaseRoot r = makeRoot("badge");
    const std::string name = "x (conflicted copy, Other Mac, 2026-01-02).txt";
    cloudFile(r, name, "kept");
    localFile(r, name, "kept");
    pull();
    agree(r, name);
    PassState state = stateOf(r);
    visitAll(state);
    ASSERT_EQ(state.pendingRows.size(), 1u);
    EXPECT_EQ(state.pendingRows[0].state, PathStatus::conflict);
  }
  // A new local folder whose name the cloud cleans is bound to the cleaned folder, and asks for
  // another pass.
  {
    // The base stays under the local key " spaced " but holds the id of the cloud folder "spaced".
    // As the two keys differ, the pass asks to be run again.
    const CaseRoot r = makeRoot("cleaned");
    localFolder(r, " spaced ");
    PassState state = stateOf(r);
    EXPECT_TRUE(visitAll(state));
    const auto created = service_->index()->itemAtPath("spaced", r.root.remoteFolderId);
    ASSERT_TRUE(created);
    EXPECT_EQ(state.createdFolders.at(" spaced "), created->id);
    EXPECT_EQ(service_->index()->baseEntries(r.root.id).at(" spaced ").itemId, created->id);
  }
  // A file deleted in the cloud and edited here, then purged or restored elsewhere: the base
  // goes, the row reads queued and another pass uploads the file as a new one.
  for (const bool purged : {true, false}) {
    SCOPED_TRACE(purged);
    const CaseRoot r = makeRoot(purged ? "purged" : "elsewhere");
    cloudFile(r, "x.txt", "agreed");
    localFile(r, "x.txt", "agreed");
    pull();
    agree(r, "x.txt");
    // The id is noted while the item can still be found by its path; after the deletion that
    // lookup would fail.
    const std::string id = agreedBase(r, "x.txt").itemId;
    if (purged) {
      cloudTrash(r, "x.txt");
      other_->emptyTrash();
    } else {
      // The file is moved out of the sync root before it is trashed, so restoring it, as B7 does,
      // would not bring it back to this path. The empty optional leaves the name as it is.
      other_->renameOrMove(other_->index()->item(id).value(), std::nullopt,
                           account_.session.rootFolderId);
      other_->trash(other_->index()->item(id).value());
    }
    localFile(r, "x.txt", "edited here");
    pull();
    PassState state = stateOf(r);
    EXPECT_TRUE(visitAll(state));
    ASSERT_EQ(state.pendingRows.size(), 1u);
    EXPECT_EQ(state.pendingRows[0].state, PathStatus::queued);
    // The row still carries the old item's id, although the base is gone and no upload has been
    // queued yet.
    EXPECT_EQ(state.pendingRows[0].itemId, id);
    EXPECT_TRUE(service_->index()->baseEntries(r.root.id).empty());
    EXPECT_TRUE(transfersOf(r).empty());
  }
  // A key below a folder trashed in this pass is not visited, even with a transfer.
  {
    const CaseRoot r = makeRoot("below");
    cloudFolder(r, "d");
    cloudFile(r, "d/f.txt", "below");
    localFile(r, "d/f.txt", "below");
    pull();
    agree(r, "d");
    agree(r, "d/f.txt");
    localRemove(r, "d");
    // The transfer gives "d/f.txt" a reason of its own to be visited. In the T cases such a row
    // leads to a status, but here the folder above has been trashed first.
    transfer(r, "d/f.txt", State::pending);
    const std::string folderId =
        service_->index()->itemAtPath("d", r.root.remoteFolderId).value().id;
    clearLog();
    PassState state = stateOf(r);
    ASSERT_TRUE(state.transfers.contains("d/f.txt"));
    visitAll(state);
    EXPECT_TRUE(state.pendingRows.empty());
    const auto calls = changingCalls();
    EXPECT_EQ(calls, std::vector<std::string>{"DELETE /v1/folders/" + folderId});
  }
  // A base row left below an excluded folder is forgotten; neither side is touched.
  {
    // The exclusions hide both copies of "ex/old.txt" from the state, while its base remains. To
    // the decisions it looks like A2, so they must drop the base without concluding that anything
    // was deleted.
    const CaseRoot r = makeRoot("leftBelow", {"ex"});
    cloudFolder(r, "ex");
    cloudFile(r, "ex/old.txt", "old");
    localFile(r, "ex/old.txt", "old");
    pull();
    agree(r, "ex/old.txt");
    clearLog();
    PassState state = stateOf(r);
    visitAll(state);
    EXPECT_TRUE(service_->index()->baseEntries(r.root.id).empty());
    EXPECT_TRUE(LocalStat::of(r.dir / "ex/old.txt"));
    EXPECT_TRUE(service_->index()->itemAtPath("ex/old.txt", r.root.remoteFolderId));
    EXPECT_TRUE(changingCalls().empty());
  }
}

// The situation of C1, except that the base cannot be saved. The error must leave the visit, and
// no synced row may be pending for a folder whose base was not stored.
TEST_F(PathDecisionsE2ETest, FailedBaseWriteFailsTheVisit) {
  const CaseRoot r = makeRoot("failing");
  cloudFolder(r, "d");
  localFolder(r, "d");
  pull();
  PassState state = stateOf(r);
  // The table is dropped only after the state has been gathered, because stateOf() reads the bases
  // from it.
  service_->index()->withDatabaseForTesting(
      [](SQLiteDatabase& db) { db.execute("DROP TABLE sync_base"); });
  PathDecisions decisions(*engine_, state);
  EXPECT_THROW(decisions.visit("d"), SQLiteError);
  EXPECT_TRUE(state.pendingRows.empty());
}

// The folder is "docs" in the cloud and "Docs" on disk. New items below it must go into the
// existing local folder and use its spelling, in the destination as well as in the job's origin.
TEST_F(PathDecisionsE2ETest, CloudPathsTakeTheDiskSpelling) {
  const CaseRoot r = makeRoot("spelling");
  cloudFolder(r, "docs");
  localFolder(r, "Docs");
  pull();
  const std::string folderId = service_->index()->itemAtPath("docs", r.root.remoteFolderId)->id;
  // Written by hand because agree() uses one spelling for both sides and would not find "docs" on
  // a disk that tells upper and lower case apart.
  service_->index()->setBase(
      r.root.id,
      {"docs", folderId, true, 0, 0, 0, LocalStat::of(r.dir / "Docs").value().inode, std::nullopt});
  cloudFile(r, "docs/new.txt", "new in the cloud");
  cloudFolder(r, "docs/sub");
  pull();

  PassState state = stateOf(r);
  EXPECT_FALSE(visitAll(state));

  const auto records = transfersOf(r);
  ASSERT_EQ(records.size(), 1u);
  const auto job = TWJSON::decode<DownloadJob>(stringOf(records[0].payload));
  EXPECT_EQ(job.destinationPath, r.root.localPath + "/Docs/new.txt");
  EXPECT_EQ(job.origin, TransferOrigin::sync(r.root.id, "Docs/new.txt"));
  EXPECT_TRUE(fs::is_directory(r.dir / "Docs/sub"));
  // A second folder in the cloud's spelling would split the content between two places.
  EXPECT_FALSE(fs::exists(r.dir / "docs"));
}

// Deleted here while another device changed the cloud side, which this device's index has not
// seen yet: the pass pulls the change feed before it trashes anything, trashes nothing and runs
// again, and the next pass brings the change down (the edit wins over the deletion).
TEST_F(PathDecisionsE2ETest, StaleDeletionsWaitForTheCloudsNewerChanges) {
  // One deletion on disk paired with one change in the cloud. stale tells whether the first pass
  // must hold back; laterCalls and laterDownloads describe the second pass and are not used when
  // stale is false.
  struct StaleCase {
    std::string name;
    std::string removed;                               // on disk
    std::function<void(const CaseRoot&)> cloudChange;  // by the other device, not pulled here
    bool stale = true;
    std::vector<std::string> laterCalls;  // of the next pass ("@key" as in the table)
    std::vector<std::string> laterDownloads;
  };
  const std::vector<StaleCase> cases = {
      {"edited file",
       "x.txt",
       [this](const CaseRoot& r) { cloudFile(r, "x.txt", "newer"); },
       true,
       {},
       {"x.txt"}},
      {"file added to a deleted folder",
       "d",
       [this](const CaseRoot& r) { cloudFile(r, "d/new.txt", "added"); },
       true,
       {"DELETE /v1/files/@d/f.txt"},
       {"d/new.txt"}},
      {"nothing changed in the cloud", "x.txt", [](const CaseRoot&) {}, false, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CaseRoot r = makeRoot("stale " + c.name);
    for (const char* file : {"x.txt", "keep.txt", "d/f.txt"}) {
      // The cloud folder has to exist before the file in it is uploaded, while localFile() makes
      // its parents itself.
      if (std::string(file) == "d/f.txt") cloudFolder(r, "d");
      cloudFile(r, file, std::string("agreed ") + file);
      localFile(r, file, std::string("agreed ") + file);
    }
    pull();
    for (const char* key : {"x.txt", "keep.txt", "d", "d/f.txt"}) agree(r, key);
    std::map<std::string, std::string> ids;
    for (const auto& [key, base] : service_->index()->baseEntries(r.root.id)) {
      ids[key] = base.itemId;
    }
    localRemove(r, c.removed);
    // No pull follows, so this device's index still shows the agreed state when the pass starts.
    c.cloudChange(r);
    const auto resolved = [&](const std::vector<std::string>& calls) {
      std::vector<std::string> out;
      for (const std::string& call : calls) {
        const std::size_t at = call.find('@');
        out.push_back(call.substr(0, at) + ids.at(call.substr(at + 1)));
      }
      return out;
    };

    clearLog();
    const auto basesBefore = service_->index()->baseEntries(r.root.id);
    // Runs the whole pass and not just the visits, because fetching the changes before trashing is
    // part of what surrounds the decisions.
    EXPECT_EQ(reconcileRoot(r), c.stale);
    if (!c.stale) {
      // With nothing new in the cloud, the first pass already deletes the file and needs no second
      // run.
      EXPECT_EQ(changingCalls(), resolved({"DELETE /v1/files/@" + c.removed}));
      continue;
    }
    EXPECT_TRUE(changingCalls().empty());
    // The bases must be untouched, as the second pass needs them to recognise the deletion and
    // compare it with the cloud's newer state.
    EXPECT_EQ(service_->index()->baseEntries(r.root.id), basesBefore);
    EXPECT_TRUE(transfersOf(r).empty());

    clearLog();
    // The index is now up to date. The edited file behaves like A9 and is fetched again; the
    // folder behaves like A6, so its old file is trashed and the added one is fetched.
    EXPECT_FALSE(reconcileRoot(r));
    EXPECT_EQ(changingCalls(), resolved(c.laterCalls));
    std::vector<std::string> downloads;
    for (const auto& record : transfersOf(r)) {
      const auto job = TWJSON::decode<DownloadJob>(stringOf(record.payload));
      downloads.push_back(std::get<TransferOrigin::Sync>(job.origin.value).relPath);
    }
    EXPECT_EQ(downloads, c.laterDownloads);
  }
}

}  // namespace
}  // namespace tw::testing_support
