#include "core/sync/testing/SyncEngineE2E.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/api/APIError.h"
#include "core/foundation/Error.h"
#include "core/foundation/SharedDefaults.h"
#include "core/foundation/concurrency/Mutex.h"
#include "core/foundation/testing/Eventually.h"
#include "core/index/StatusDatabase.h"
#include "core/service/TarnwellService.h"
#include "core/service/testing/RemoteFiles.h"
#include "core/service/testing/ServiceTestSupport.h"
#include "core/sync/SyncEngine.h"
#include "core/sync/testing/ScriptedPass.h"
#include "core/transfer/DownloadJob.h"
#include "core/transfer/LocalStat.h"
#include "core/transfer/TransferOrigin.h"
#include "core/transfer/TransferQueue.h"
#include "platform/bookmarks/testing/ScriptedBookmarkProvider.h"
#include "platform/defaults/Defaults.h"
#include "platform/fsevents/InotifyDispatcher.h"
#include "platform/notify/DistributedNotificationCenter.h"

namespace tw::testing_support {
namespace {

namespace fs = std::filesystem;
using Phase = SyncEngineStatus::Phase;
using testing::PushTarget;

constexpr double kSettle = 2;

// What the engine told its host.
class HostRecorder {
 public:
  void status(const SyncEngineStatus& status) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    statuses_.push_back(status);
  }
  void quota(std::int64_t used, std::int64_t total) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    quotas_.emplace_back(used, total);
  }
  void quickSend() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    ++quickSends_;
  }
  // The ids to re-seal, and the roots' waiting requests when they were handed over.
  void shares(const std::set<std::string>& ids, std::vector<std::optional<Date>> scheduled)
      EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    shareCalls_.emplace_back(ids, std::move(scheduled));
  }

  std::vector<SyncEngineStatus> statuses() const EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return statuses_;
  }
  std::vector<std::pair<std::int64_t, std::int64_t>> quotas() const EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return quotas_;
  }
  int quickSends() const EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return quickSends_;
  }
  std::vector<std::pair<std::set<std::string>, std::vector<std::optional<Date>>>> shareCalls() const
      EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return shareCalls_;
  }
  // Whether a status published after the first `from` shows a pass beginning.
  bool scanningSince(std::size_t from) const {
    const auto all = statuses();
    for (std::size_t i = from; i < all.size(); ++i) {
      if (all[i].phase == SyncEngineStatus::Phase::scanning) return true;
    }
    return false;
  }
  // Waits (real time) until a status published after the first `from` satisfies `wanted`.
  bool waitForStatus(std::size_t from, const std::function<bool(const SyncEngineStatus&)>& wanted) {
    return eventually([&] {
      const auto all = statuses();
      for (std::size_t i = from; i < all.size(); ++i) {
        if (wanted(all[i])) return true;
      }
      return false;
    });
  }

 private:
  mutable Mutex mutex_;  // guards everything below
  std::vector<SyncEngineStatus> statuses_ GUARDED_BY(mutex_);
  std::vector<std::pair<std::int64_t, std::int64_t>> quotas_ GUARDED_BY(mutex_);
  int quickSends_ GUARDED_BY(mutex_) = 0;
  std::vector<std::pair<std::set<std::string>, std::vector<std::optional<Date>>>> shareCalls_
      GUARDED_BY(mutex_);
};

class SyncEngineE2ETest : public SyncEngineE2E {
 protected:
  void SetUp() override {
    SyncEngineE2E::SetUp();
    for (const char* name : {"One", "Two"}) {
      const fs::path folder = fs::canonical(scratch()) / name;
      fs::create_directories(folder);
      roots_.push_back({std::string("root-") + name,
                        folder.string(),
                        std::nullopt,
                        account_.session.rootFolderId,
                        name,
                        {}});
    }
    SyncRootStore::save(roots_, defaults_);
  }

  SyncEngine::Options options() {
    SyncEngine::Options options = baseOptions();
    options.maintainShares = [this](const std::set<std::string>& ids, std::stop_token) {
      host_.shares(ids, {engine_->scheduledReconcile(id(0)), engine_->scheduledReconcile(id(1))});
    };
    return options;
  }
  SyncEngine& makeEngine() {
    engine_ = SyncEngine::create(service_, status_, kSettle, options());
    engine_->setStatusHandler([this](const SyncEngineStatus& status) { host_.status(status); });
    engine_->setQuotaHandler(
        [this](std::int64_t used, std::int64_t total) { host_.quota(used, total); });
    engine_->setQuickSendHandler([this] { host_.quickSend(); });
    return *engine_;
  }
  // Starts the engine and waits until the passes the start scheduled are over
  // and the push channel's greeting is handled.
  void startAndSettle() {
    const int before = pass_.count(id(0));
    const int greetings = host_.quickSends();
    engine_->start();
    ASSERT_TRUE(eventually([&] { return host_.quickSends() > greetings; }));
    ASSERT_TRUE(pass_.waitForCount(id(0), before + 1));
    ASSERT_TRUE(pass_.waitForCount(id(1), before + 1));
    settle();
  }
  // Waits until no series of passes is under way.
  void settle() {
    ASSERT_TRUE(pass_.waitForIdle());
    ASSERT_TRUE(eventually([&] { return !engine_->isReconciling(); }));
  }
  const std::string& id(int n) const { return roots_[n].id; }
  // Lets the clock reach `deadline` once a timer sleeps until it.
  void advanceTo(Date deadline) {
    ASSERT_TRUE(clock_->waitForSleeperAt(deadline));
    clock_->set(deadline);
  }
  int changesRequests() { return control().countRequests("/v1/changes"); }

  HostRecorder host_;
  std::vector<SyncRoot> roots_;
};

TEST_F(SyncEngineE2ETest, HostInterfaceStartAndRestart) {
  for (const double bad : {-1.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
    EXPECT_THROW(SyncEngine::create(service_, status_, bad, options()), std::invalid_argument);
  }
  SyncEngine& engine = makeEngine();
  EXPECT_EQ(host_.statuses(), std::vector<SyncEngineStatus>{SyncEngineStatus{}});
  EXPECT_EQ(engine.settleInterval(), kSettle);
  EXPECT_FALSE(engine.isPaused());
  EXPECT_TRUE(engine.syncRoots().empty());

  // Not started: nothing runs and nothing is published.
  engine.reconcileRoot(id(0));
  engine.pullAndReconcileAll();
  engine.scheduleReconcile(id(0), 0);
  EXPECT_EQ(engine.scheduledReconcile(id(0)), std::nullopt);
  EXPECT_EQ(pass_.total(), 0);
  EXPECT_EQ(host_.statuses().size(), 1u);

  clearLog();
  startAndSettle();
  const auto statuses = host_.statuses();
  ASSERT_GE(statuses.size(), 2u);
  EXPECT_EQ(statuses[1].phase, Phase::scanning);
  EXPECT_EQ(engine.syncRoots(), roots_);
  EXPECT_EQ(status_->roots(), (std::vector<std::string>{roots_[0].localPath, roots_[1].localPath}));
  EXPECT_GE(changesRequests(), 1);
  EXPECT_TRUE(engine.currentStatus().lastSync);

  // A second start does nothing.
  const std::size_t published = host_.statuses().size();
  clearLog();
  engine.start();
  EXPECT_FALSE(host_.scanningSince(published));  // a start would publish scanning
  EXPECT_EQ(changesRequests(), 0);
  EXPECT_EQ(pass_.count(id(0)), 1);

  // After a stop, a start runs every step again.
  engine.stop();
  engine.scheduleReconcile(id(0), 0);
  EXPECT_EQ(engine.scheduledReconcile(id(0)), std::nullopt);
  clearLog();
  startAndSettle();
  EXPECT_EQ(pass_.count(id(0)), 2);
  EXPECT_EQ(pass_.count(id(1)), 2);
  EXPECT_GE(changesRequests(), 1);
  EXPECT_TRUE(host_.waitForStatus(
      published, [](const SyncEngineStatus& s) { return s.phase == Phase::scanning; }));

  // The restarted engine still hears the queue: a failed sync upload badges its path.
  fault({{"action", "status"},
         {"method", "POST"},
         {"path", "/v1/uploads"},
         {"status", 400},
         {"count", 1000}});
  const fs::path source = scratch() / "a.txt";
  std::ofstream(source) << "contents";
  service_->upload(source, account_.session.rootFolderId, "a.txt", std::nullopt, false,
                   TransferOrigin::sync(id(0), "a.txt"), false);
  ASSERT_TRUE(eventually([&] { return engine.currentStatus().errors == 1; }));
  EXPECT_TRUE(engine.currentStatus().lastError);
  EXPECT_EQ(status_->status(roots_[0].localPath + "/a.txt"), PathStatus::error);

  // Retrying runs the failed job again and pulls.
  control().call("DELETE", "/__control/faults");
  clearLog();
  engine.retryErrors();
  EXPECT_GE(changesRequests(), 1);
  EXPECT_TRUE(eventually([&] {
    const SyncEngineStatus status = engine.currentStatus();
    return status.errors == 0 && status.pending == 0 && status.running == 0;
  }));

  // Every 600 s of the engine's clock it pulls.
  settle();
  clearLog();
  advanceTo(in(SyncEngine::kPeriodicPullInterval));
  EXPECT_TRUE(eventually([&] { return changesRequests() >= 1; }));
  EXPECT_TRUE(clock_->waitForSleeperAt(in(SyncEngine::kPeriodicPullInterval)));
}

TEST_F(SyncEngineE2ETest, StoredPauseRefusesPassesButPullsGoOn) {
  defaults_.setBool(true, SyncEngine::kPausedKey);
  SyncEngine& engine = makeEngine();
  clearLog();
  engine.start();
  const auto statuses = host_.statuses();
  ASSERT_GE(statuses.size(), 2u);
  EXPECT_EQ(statuses[1].phase, Phase::paused);
  EXPECT_TRUE(engine.isPaused());
  EXPECT_TRUE(service_->queue()->isPaused());
  EXPECT_GE(changesRequests(), 1);
  ASSERT_TRUE(eventually([&] { return host_.quickSends() >= 1; }));  // greeted: nothing pending

  const std::size_t published = host_.statuses().size();
  engine.reconcileNow();
  engine.reconcileRoot(id(0));
  EXPECT_EQ(pass_.total(), 0);
  EXPECT_FALSE(host_.scanningSince(published));

  engine.setPaused(false);
  EXPECT_TRUE(host_.waitForStatus(
      published, [](const SyncEngineStatus& s) { return s.phase == Phase::idle; }));
  EXPECT_FALSE(defaults_.boolValue(SyncEngine::kPausedKey));
  EXPECT_FALSE(service_->queue()->isPaused());
  EXPECT_TRUE(pass_.waitForCount(id(0), 1));
  EXPECT_TRUE(pass_.waitForCount(id(1), 1));
}

TEST_F(SyncEngineE2ETest, StartOpensBookmarkedRootsWhereTheyAreAndStopClosesThem) {
  // The first root's folder was bookmarked and has moved since; the second has no bookmark.
  const fs::path moved = fs::canonical(scratch()) / "Moved";
  fs::create_directories(moved);
  bookmarks_->addFolder(roots_[0].localPath);
  roots_[0].bookmark = SyncRootStore::makeBookmark(roots_[0].localPath, *bookmarks_);
  bookmarks_->moveFolder(roots_[0].localPath, moved);
  SyncRootStore::save(roots_, defaults_);

  SyncEngine& engine = makeEngine();
  startAndSettle();
  const std::vector<SyncRoot> roots = engine.syncRoots();
  ASSERT_EQ(roots.size(), 2u);
  EXPECT_EQ(roots[0].localPath, moved.string());
  EXPECT_NE(roots[0].bookmark, roots_[0].bookmark);  // made again
  EXPECT_EQ(roots[1], roots_[1]);
  EXPECT_EQ(SyncRootStore::load(defaults_), roots);  // saved back
  EXPECT_EQ(status_->roots(), (std::vector<std::string>{moved.string(), roots_[1].localPath}));
  EXPECT_EQ(bookmarks_->openAccesses(), std::multiset<fs::path>{moved});

  engine.stop();
  EXPECT_TRUE(bookmarks_->openAccesses().empty());
}

TEST_F(SyncEngineE2ETest, DebouncesPerRootAndFoldsRequestsIntoReruns) {
  // Written before the engine watches: no event of theirs can schedule the root, as one for
  // "own.txt" would before the write is registered below.
  const fs::path root = roots_[0].localPath;
  std::ofstream(root / ".DS_Store") << "x";
  std::ofstream(root / "own.txt") << "mine";
  SyncEngine& engine = makeEngine();
  startAndSettle();

  // A rescan schedules one pass after the settle interval.
  engine.handleFileEvents(id(0), {}, true);
  EXPECT_EQ(engine.scheduledReconcile(id(0)), in(kSettle));
  advanceTo(in(kSettle));
  EXPECT_TRUE(pass_.waitForCount(id(0), 2));
  settle();

  // Ignored names and the engine's own writes schedule nothing; anything else does.
  engine.ownWrites().registerWrite((root / "own.txt").string(), *LocalStat::of(root / "own.txt"));
  engine.handleFileEvents(id(0), {(root / ".DS_Store").string(), (root / "own.txt").string()},
                          false);
  EXPECT_EQ(engine.scheduledReconcile(id(0)), std::nullopt);
  engine.handleFileEvents(id(0), {(root / ".DS_Store").string(), (root / "new.txt").string()},
                          false);
  EXPECT_EQ(engine.scheduledReconcile(id(0)), in(kSettle));

  // A second request within the delay replaces the first: one pass, after its own delay.
  clock_->advance(1);
  engine.scheduleReconcile(id(0), kSettle);
  const Date second = in(kSettle);
  EXPECT_EQ(engine.scheduledReconcile(id(0)), second);
  ASSERT_TRUE(clock_->waitForSleeperAt(second));
  clock_->advance(1);  // where the first request would have run
  ASSERT_TRUE(clock_->waitForSleeperAt(second));
  EXPECT_EQ(pass_.count(id(0)), 2);
  advanceTo(second);
  EXPECT_TRUE(pass_.waitForCount(id(0), 3));
  settle();

  // A request while the root's pass runs leaves it running and makes it run once more.
  pass_.hold();
  engine.scheduleReconcile(id(0), 0);
  ASSERT_TRUE(pass_.waitForRunning(id(0), 1));
  engine.reconcileRoot(id(0));  // returns at once
  engine.reconcileRoot(id(0));  // folded into the same re-run
  pass_.release();
  EXPECT_TRUE(pass_.waitForCount(id(0), 5));
  settle();
  EXPECT_EQ(pass_.count(id(0)), 5);
  EXPECT_EQ(pass_.cancelled(), 0);

  // A pass that always asks again runs five times in all.
  pass_.setAgain(true);
  engine.reconcileRoot(id(0));
  EXPECT_EQ(pass_.count(id(0)), 10);
  pass_.setAgain(false);
  settle();

  // Passes of two roots overlap; each root has at most one at a time.
  const int oneBefore = pass_.count(id(0));
  const int twoBefore = pass_.count(id(1));
  pass_.hold();
  engine.scheduleReconcile(id(0), 0);
  engine.scheduleReconcile(id(1), 0);
  ASSERT_TRUE(pass_.waitForRunning(id(0), 1));
  ASSERT_TRUE(pass_.waitForRunning(id(1), 1));
  engine.scheduleReconcile(id(0), 0);
  engine.scheduleReconcile(id(1), 0);
  pass_.release();
  // Folded into a re-run, or a series of its own when it came late: one more pass either way.
  EXPECT_TRUE(pass_.waitForCount(id(0), oneBefore + 2));
  EXPECT_TRUE(pass_.waitForCount(id(1), twoBefore + 2));
  settle();
  EXPECT_EQ(pass_.maxRunningTotal(), 2);
  EXPECT_EQ(pass_.maxRunning(id(0)), 1);
  EXPECT_EQ(pass_.maxRunning(id(1)), 1);

  // An unknown root, or a paused engine, runs nothing and publishes nothing.
  std::size_t published = host_.statuses().size();
  const int passes = pass_.total();
  engine.reconcileRoot("no-such-root");
  EXPECT_FALSE(host_.scanningSince(published));
  engine.setPaused(true);
  published = host_.statuses().size();
  engine.reconcileRoot(id(0));
  engine.reconcileNow();
  EXPECT_FALSE(host_.scanningSince(published));
  EXPECT_EQ(pass_.total(), passes);
}

TEST_F(SyncEngineE2ETest, FailedPassesAndPulls) {
  SyncEngine& engine = makeEngine();
  startAndSettle();

  // A pass that fails records its message and a "Sync error" row; a retryable one goes offline.
  pass_.setBody([] { throw std::runtime_error("The disk is full."); });
  engine.reconcileRoot(id(0));
  EXPECT_EQ(engine.currentStatus().lastError, "The disk is full.");
  const auto errorRows = [&] {
    std::vector<std::optional<std::string>> details;
    for (const auto& row : service_->index()->recentActivity(100)) {
      if (row.kind == "sync" && row.title == "Sync error" && row.isError) {
        details.push_back(row.detail);
      }
    }
    return details;
  };
  EXPECT_EQ(errorRows(), (std::vector<std::optional<std::string>>{"The disk is full."}));
  pass_.setBody([] { throw APIError::server(503, "unavailable", std::nullopt); });
  engine.reconcileRoot(id(0));
  EXPECT_EQ(engine.currentStatus().phase, Phase::offline);
  EXPECT_EQ(errorRows().size(), 1u);
  pass_.setBody(nullptr);

  // Pull failures: retryable → offline (paused while paused), others → the last error.
  engine.pullAndReconcileAll();  // succeeds: offline ends
  EXPECT_NE(engine.currentStatus().phase, Phase::offline);
  settle();
  fault({{"action", "status"}, {"path", "/v1/changes"}, {"status", 503}, {"count", 1000}});
  std::size_t published = host_.statuses().size();
  const int passes = pass_.count(id(0));
  engine.pullAndReconcileAll();
  EXPECT_EQ(engine.currentStatus().phase, Phase::offline);
  EXPECT_TRUE(host_.waitForStatus(
      published, [](const SyncEngineStatus& s) { return s.phase == Phase::offline; }));
  EXPECT_TRUE(pass_.waitForCount(id(0), passes + 1));  // scheduled all the same
  settle();

  engine.setPaused(true);
  published = host_.statuses().size();
  engine.pullAndReconcileAll();
  EXPECT_EQ(engine.currentStatus().phase, Phase::paused);
  EXPECT_TRUE(host_.waitForStatus(
      published, [](const SyncEngineStatus& s) { return s.phase == Phase::paused; }));

  control().call("DELETE", "/__control/faults");
  fault({{"action", "status"}, {"path", "/v1/changes"}, {"status", 400}, {"count", 1000}});
  const auto before = engine.currentStatus().lastError;
  engine.setPaused(false);
  EXPECT_NE(engine.currentStatus().lastError, before);
  EXPECT_TRUE(engine.currentStatus().lastError);
  EXPECT_NE(engine.currentStatus().phase, Phase::offline);
}

TEST_F(SyncEngineE2ETest, ResumingWhileOfflineGoesIdleAndPulls) {
  SyncEngine& engine = makeEngine();
  startAndSettle();
  fault({{"action", "status"}, {"path", "/v1/changes"}, {"status", 503}, {"count", 1}});
  engine.pullAndReconcileAll();
  ASSERT_EQ(engine.currentStatus().phase, Phase::offline);
  settle();
  clearLog();
  const std::size_t published = host_.statuses().size();
  engine.setPaused(false);
  EXPECT_TRUE(host_.waitForStatus(
      published, [](const SyncEngineStatus& s) { return s.phase == Phase::idle; }));
  EXPECT_GE(changesRequests(), 1);
}

TEST_F(SyncEngineE2ETest, StopEndsARunningPassQuietly) {
  SyncEngine& engine = makeEngine();
  startAndSettle();
  const auto rows = service_->index()->recentActivity(100).size();
  pass_.hold();
  engine.scheduleReconcile(id(0), 0);
  ASSERT_TRUE(pass_.waitForRunning(id(0), 1));
  engine.stop();
  EXPECT_EQ(pass_.cancelled(), 1);
  EXPECT_TRUE(pass_.waitForIdle());
  EXPECT_EQ(service_->index()->recentActivity(100).size(), rows);
  EXPECT_NE(engine.currentStatus().phase, Phase::offline);
  EXPECT_FALSE(engine.currentStatus().lastError);
  pass_.release();
}

TEST_F(SyncEngineE2ETest, PushEventsAndFeedChanges) {
  SyncEngine& engine = makeEngine();
  startAndSettle();
  ASSERT_TRUE(eventually([&] { return host_.quickSends() >= 1; }));
  ASSERT_TRUE(engine.currentStatus().connected);

  // A reconnect at the stored sequence number pulls nothing but nudges and calls Quick Send.
  clearLog();
  const std::size_t published = host_.statuses().size();
  ASSERT_GE(control().dropPush(PushTarget::device(account_.session.deviceId)), 1);
  ASSERT_TRUE(
      host_.waitForStatus(published, [](const SyncEngineStatus& s) { return !s.connected; }));
  ASSERT_TRUE(eventually([&] { return host_.quickSends() >= 2; }, std::chrono::seconds(60)));
  EXPECT_TRUE(engine.currentStatus().connected);
  // Events are handled one at a time: once this one arrives, the greeting's handling is over.
  ASSERT_GE(control().pushText(PushTarget::device(account_.session.deviceId),
                               R"({"type":"quick-send","op":"new","id":"q1"})"),
            1);
  ASSERT_TRUE(eventually([&] { return host_.quickSends() >= 3; }));
  EXPECT_EQ(changesRequests(), 0);

  // A changes message always pulls.
  ASSERT_GE(control().pushText(PushTarget::device(account_.session.deviceId),
                               R"({"type":"changes","fromSeq":1,"toSeq":1})"),
            1);
  EXPECT_TRUE(eventually([&] { return changesRequests() >= 1; }));

  // A pull that brings only a device change schedules every root after 0.2 s and re-seals
  // nothing.
  settle();
  service_->renameThisDevice("Renamed Mac");
  ASSERT_TRUE(eventually([&] { return !host_.shareCalls().empty(); }));
  const auto [ids, scheduled] = host_.shareCalls().front();
  EXPECT_EQ(ids, std::set<std::string>{});
  const Date wanted = in(SyncEngine::kFeedChangeDelay);
  EXPECT_EQ(scheduled, (std::vector<std::optional<Date>>{wanted, wanted}));

  // A quota message after a real upload reaches the quota callback.
  uploadFile(*service_, scratch(), account_.session.rootFolderId, "q.txt", "quota bytes");
  ASSERT_TRUE(eventually([&] {
    for (const auto& [used, total] : host_.quotas()) {
      if (used > 0 && total > 0) return true;
    }
    return false;
  }));
}

TEST_F(SyncEngineE2ETest, RevocationSignsTheDeviceOutLocally) {
  SyncEngine& engine = makeEngine();
  startAndSettle();
  ASSERT_TRUE(eventually([&] { return engine.currentStatus().connected; }));

  // A second device of the account revokes this one.
  SharedDefaults::store().removeObject(rememberedDeviceIdKey(email_));
  const DevicePlace otherPlace(scratch() / "other");
  const auto other = placeService(place(), baseUrl(), "other.sqlite", {}, otherPlace.keychain());
  other->signIn(email_, kPassword, "Other Mac");
  clearLog();
  other->revokeDevice(account_.session.deviceId);

  ASSERT_TRUE(eventually([&] { return engine.currentStatus().phase == Phase::signedOut; }));
  EXPECT_EQ(engine.currentStatus().lastError,
            "This device was revoked. Sign in again to continue.");
  ASSERT_TRUE(
      eventually([&] { return service_->currentAuthState().kind == AuthState::Kind::signedOut; }));
  engine.scheduleReconcile(id(0), 0);  // stopped
  EXPECT_EQ(engine.scheduledReconcile(id(0)), std::nullopt);
  for (const auto& request : requests()) {
    EXPECT_NE(request.path, "/v1/auth/logout");
  }
  EXPECT_EQ(host_.statuses().back().phase, Phase::signedOut);
}

// Downloads into a root are contained when they run: a folder swapped for a link to somewhere
// outside after the job was queued fails the job, and nothing is written outside.
TEST_F(SyncEngineE2ETest, DownloadsIntoARootStayInsideItWhenTheyRun) {
  makeEngine();
  startAndSettle();
  const RemoteFile file =
      uploadFile(*service_, scratch(), account_.session.rootFolderId, "doc.txt", "content");
  const fs::path root = roots_[0].localPath;
  const fs::path outside = fs::canonical(scratch()) / "outside";
  fs::create_directories(outside);
  fs::create_directories(root / "a");

  const auto& queue = service_->queue();
  queue->setPaused(true);
  const auto enqueue = [&](const std::string& relPath) {
    return queue->enqueueDownload(
        DownloadJob(file.id, (root / relPath).string(), TransferOrigin::sync(id(0), relPath),
                    std::nullopt, DownloadJob::Collision::conflictCopy),
        "doc.txt", 7);
  };
  const std::string swapped = enqueue("a/doc.txt");
  const std::string made = enqueue("new/deeper/doc.txt");
  fs::remove(root / "a");
  fs::create_directory_symlink(outside, root / "a");
  queue->setPaused(false);

  const auto finished = [&](const std::string& id) {
    const auto row = service_->index()->transfer(id);
    return row && (row->state == TransferRecord::State::done ||
                   row->state == TransferRecord::State::failed);
  };
  ASSERT_TRUE(eventually([&] { return finished(swapped) && finished(made); }));
  const auto failed = service_->index()->transfer(swapped);
  EXPECT_EQ(failed->state, TransferRecord::State::failed);
  EXPECT_EQ(failed->lastError, (root / "a/doc.txt").string() + " is outside its sync folder");
  EXPECT_TRUE(fs::is_empty(outside));
  EXPECT_EQ(service_->index()->transfer(made)->state, TransferRecord::State::done);
  std::ifstream placed(root / "new" / "deeper" / "doc.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(placed), {}), "content");
}

// The re-run cap bounds one series, never the work: a series that ends with a re-run still asked
// for (by the pass, or by a request that came during its last pass, whatever that pass's
// outcome) schedules a series of its own after the settle interval.
TEST_F(SyncEngineE2ETest, ARerunAskedForAtTheCapRunsInASeriesOfItsOwn) {
  SyncEngine& engine = makeEngine();
  startAndSettle();
  struct Case {
    const char* name;
    std::function<void()> body;  // inside every pass of the series
    bool again;
  };
  const auto request = [&] { engine.reconcileRoot(id(0)); };  // as a fired debounce would
  const std::vector<Case> cases = {
      {"the pass asks again", nullptr, true},
      {"a request during each pass", request, false},
      {"a request during each failing pass",
       [&] {
         request();
         throw std::runtime_error("The disk is full.");
       },
       false},
      {"a request during each pass that ends in a cancellation not asked for",
       [&] {
         request();
         throw CancellationError();
       },
       false},
      {"a request during each retryable failure",
       [&] {
         request();
         throw APIError::server(503, "unavailable", std::nullopt);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = pass_.count(id(0));
    pass_.setBody(c.body);
    pass_.setAgain(c.again);
    engine.reconcileRoot(id(0));
    EXPECT_EQ(pass_.count(id(0)), before + 1 + SyncEngine::kMaxReruns);
    EXPECT_FALSE(engine.isReconciling());
    ASSERT_EQ(engine.scheduledReconcile(id(0)), in(kSettle));
    pass_.setBody(nullptr);
    pass_.setAgain(false);
    advanceTo(in(kSettle));
    EXPECT_TRUE(pass_.waitForCount(id(0), before + 2 + SyncEngine::kMaxReruns));
    settle();
    EXPECT_EQ(pass_.count(id(0)), before + 2 + SyncEngine::kMaxReruns);
    EXPECT_EQ(engine.scheduledReconcile(id(0)), std::nullopt);
    // Out of the offline phase for the next case; the other root's pass ends before it, as its
    // passes run the case's body too.
    const int other = pass_.count(id(1));
    engine.pullAndReconcileAll();
    ASSERT_TRUE(pass_.waitForCount(id(0), before + 3 + SyncEngine::kMaxReruns));
    ASSERT_TRUE(pass_.waitForCount(id(1), other + 1));
    settle();
  }
  EXPECT_EQ(pass_.cancelled(), 0);

  // A request that already waits for less than the settle interval keeps its time.
  const int before = pass_.count(id(0));
  pass_.setBody([&] { engine.scheduleReconcile(id(0), kSettle / 4); });
  pass_.setAgain(true);
  engine.reconcileRoot(id(0));
  EXPECT_EQ(engine.scheduledReconcile(id(0)), in(kSettle / 4));
  pass_.setBody(nullptr);
  pass_.setAgain(false);
  advanceTo(in(kSettle / 4));
  EXPECT_TRUE(pass_.waitForCount(id(0), before + 2 + SyncEngine::kMaxReruns));
  settle();
}

// Removing a root ends its pass under way and cancels its transfers, queued or running, so that
// nothing lands in a folder that is no longer synced; the other root's stay.
TEST_F(SyncEngineE2ETest, RemovingARootEndsItsPassAndCancelsItsTransfers) {
  // Uploaded and pulled before the start: no pull and no pass of it comes later.
  const RemoteFile file =
      uploadFile(*service_, scratch(), account_.session.rootFolderId, "doc.txt", "content");
  service_->syncChanges();
  SyncEngine& engine = makeEngine();
  startAndSettle();
  const auto& queue = service_->queue();
  const auto enqueue = [&](int root, const std::string& relPath) {
    return queue->enqueueDownload(
        DownloadJob(file.id, (fs::path(roots_[root].localPath) / relPath).string(),
                    TransferOrigin::sync(id(root), relPath), std::nullopt,
                    DownloadJob::Collision::conflictCopy),
        "doc.txt", 7);
  };
  // One download runs, held at the server; the others wait for its slot.
  queue->setMaxConcurrent(1);
  fault({{"action", "delay"}, {"method", "GET"}, {"path", "/storage/blobs/*"}, {"ms", 3000}});
  const std::string running = enqueue(0, "running.txt");
  ASSERT_TRUE(eventually([&] {
    const auto row = service_->index()->transfer(running);
    return row && row->state == TransferRecord::State::running;
  }));
  pass_.hold();
  engine.scheduleReconcile(id(0), 0);
  ASSERT_TRUE(pass_.waitForRunning(id(0), 1));
  const std::string queued = enqueue(0, "queued.txt");  // as the pass under way would
  const std::string other = enqueue(1, "other.txt");

  engine.removeRoot(id(0));
  EXPECT_TRUE(pass_.waitForIdle());
  EXPECT_EQ(pass_.cancelled(), 1);
  EXPECT_TRUE(eventually([&] { return !engine.isReconciling(); }));
  pass_.release();
  EXPECT_EQ(service_->index()->transfer(queued), std::nullopt);
  EXPECT_TRUE(eventually([&] { return !service_->index()->transfer(running); }));
  EXPECT_TRUE(service_->index()->transfer(other));
  ASSERT_TRUE(eventually([&] {
    const auto row = service_->index()->transfer(other);
    return row && row->state == TransferRecord::State::done;
  }));
  EXPECT_TRUE(fs::exists(fs::path(roots_[1].localPath) / "other.txt"));
  EXPECT_TRUE(fs::is_empty(roots_[0].localPath));
  EXPECT_EQ(engine.currentStatus().lastError, std::nullopt);
}

// A root folder whose watch went away (removed and made again here; unmounted and mounted again
// alike) is watched again once a pass finds it there.
TEST_F(SyncEngineE2ETest, AFolderWhoseWatchWentIsWatchedAgainAfterAPass) {
  SyncEngine& engine = makeEngine();
  startAndSettle();
  const fs::path root = roots_[0].localPath;
  fs::remove_all(root);
  // The watch's end asks for a look at everything.
  ASSERT_TRUE(eventually([&] { return engine.scheduledReconcile(id(0)).has_value(); }));
  fs::create_directories(root);
  const int before = pass_.count(id(0));
  advanceTo(*engine.scheduledReconcile(id(0)));
  ASSERT_TRUE(pass_.waitForCount(id(0), before + 1));
  settle();
  // The pass found the folder: it is watched again, and the new watch asks for a pass.
  ASSERT_TRUE(eventually([&] { return engine.scheduledReconcile(id(0)) == in(kSettle); }));
  advanceTo(in(kSettle));
  ASSERT_TRUE(pass_.waitForCount(id(0), before + 2));
  settle();
  EXPECT_EQ(engine.scheduledReconcile(id(0)), std::nullopt);

  std::ofstream(root / "after.txt") << "seen";
  EXPECT_TRUE(eventually([&] { return engine.scheduledReconcile(id(0)) == in(kSettle); }));
}
}  // namespace
}  // namespace tw::testing_support
