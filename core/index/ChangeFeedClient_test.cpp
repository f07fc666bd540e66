/*
 * Runs ChangeFeedClient against a real SQLite index in a temporary directory and a server scripted
 * in memory. A test queues pages, calls sync or rebuild, then checks the requests the server side
 * recorded, the items and sequence number left in the index, and what hooks and observers were
 * given. Pages are served one per request in the order queued, so a page must be queued before the
 * request meant to get it. The threaded tests hold a pull open inside a page script or an observer
 * and wait for a visible state instead of sleeping.
 */
#include "core/index/ChangeFeedClient.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <latch>
#include <random>
#include <thread>

#include "core/api/APIError.h"

namespace tw {
namespace {

// The server side of the feed, scripted page by page; records every request.
class ScriptedFeedAPI final : public ChangeFeedAPI {
 public:
  using PageScript = std::function<ChangesPage(std::int64_t since)>;

  // Serves this page whatever sequence number is asked for; a request that should depend on it, or
  // block, needs the PageScript overload.
  void queue(ChangesPage page) {
    std::lock_guard lock(mutex_);
    script_.push_back([page](std::int64_t) { return page; });
  }
  void queue(PageScript script) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(script));
  }
  std::vector<std::pair<std::int64_t, std::int64_t>> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<std::string> listed() {
    std::lock_guard lock(mutex_);
    return listed_;
  }

  ChangesPage changes(std::int64_t since, std::int64_t limit, std::stop_token) override {
    PageScript script;
    {
      std::lock_guard lock(mutex_);
      requests_.emplace_back(since, limit);
      // With nothing queued the server is up to date: an empty page whose head equals `since` ends
      // the pull and leaves the stored number alone. Tests can therefore ignore further pulls they
      // did not script.
      if (script_.empty()) return ChangesPage{{}, since, false};
      script = std::move(script_.front());
      script_.pop_front();
    }
    // Runs after the lock is released, because a script may block until the test lets it go, and
    // meanwhile the test polls requests(), which takes the same mutex.
    return script(since);
  }
  RemoteFolder folder(const std::string& id, std::stop_token) override {
    std::lock_guard lock(mutex_);
    // Throws std::out_of_range for a folder the test did not put in `folders_`.
    return folders_.at(id);
  }
  FolderChildren allChildren(const std::string& folderId, std::stop_token) override {
    std::lock_guard lock(mutex_);
    listed_.push_back(folderId);
    // operator[] gives an empty listing for an unknown id, so leaf folders need no entry.
    return children_[folderId];
  }

  // Tests fill these two maps directly, without the mutex, so they must do it before the call that
  // reads them.
  std::map<std::string, RemoteFolder> folders_;
  std::map<std::string, FolderChildren> children_;

 private:
  std::mutex mutex_;
  std::deque<PageScript> script_;
  std::vector<std::pair<std::int64_t, std::int64_t>> requests_;
  std::vector<std::string> listed_;
};

// The feed's providers read `key_` and `deviceId_` through `this` at each call, so a test can sign
// out or gain a device id after SetUp by assigning the member.
class ChangeFeedClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("tw-feed-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
    clock_ = std::make_shared<ManualClock>(Date{1'700'000'000});
    index_ = std::make_shared<LocalIndex>(dir_ / "index.sqlite", clock_);
    api_ = std::make_shared<ScriptedFeedAPI>();
    feed_ = std::make_shared<ChangeFeedClient>(
        api_, index_, [this] { return key_; }, [this] { return deviceId_; }, clock_);
  }
  void TearDown() override {
    // The feed shares ownership of the index, so both pointers are dropped before the directory
    // holding the database is removed.
    feed_.reset();
    index_.reset();
    std::filesystem::remove_all(dir_);
  }

  RemoteFile file(const std::string& id, const std::string& name, std::int64_t seq) {
    RemoteFile f;
    f.id = id;
    f.folderId = "root";
    // Sealed with `mk_`, the key the feed is given too, so the index can open the metadata and
    // tests can check the plain name.
    f.metaEnc = mk_.sealMeta(FileMeta(name, "text/plain", 1, std::string(64, 'a')));
    f.nameBlindIndex = "b";
    f.blobId = "blob";
    f.encryptedSize = 17;
    f.chunkCount = 1;
    f.wrappedFileKey = Bytes(61, 1);
    f.version = 1;
    f.createdAt = Date{1};
    f.updatedAt = Date{2};
    f.seq = seq;
    return f;
  }
  RemoteFolder folder(const std::string& id, const std::optional<std::string>& parent,
                      const std::string& name) {
    RemoteFolder f;
    f.id = id;
    f.parentId = parent;
    f.metaEnc = mk_.sealMeta(FolderMeta(name));
    f.nameBlindIndex = "fb";
    return f;
  }
  // Carries a payload whatever `op` is, and names the file after its id: "c" becomes "c.txt".
  Change fileChange(std::int64_t seq, const std::string& id, ChangeOp op = ChangeOp::update) {
    Change c;
    c.seq = seq;
    c.entityType = EntityType::file;
    c.entityId = id;
    c.op = op;
    c.entity = ChangeEntity{file(id, id + ".txt", seq)};
    return c;
  }
  // A change without a payload, which takes the branch of applyTo that looks at the operation and
  // the entity type.
  static Change bare(std::int64_t seq, EntityType type, const std::string& id, ChangeOp op) {
    Change c;
    c.seq = seq;
    c.entityType = type;
    c.entityId = id;
    c.op = op;
    return c;
  }
  static std::vector<std::int64_t> seqs(const std::vector<Change>& changes) {
    std::vector<std::int64_t> out;
    for (const auto& c : changes) out.push_back(c.seq);
    return out;
  }

  std::filesystem::path dir_;
  std::shared_ptr<ManualClock> clock_;
  std::shared_ptr<LocalIndex> index_;
  std::shared_ptr<ScriptedFeedAPI> api_;
  std::shared_ptr<ChangeFeedClient> feed_;
  MasterKey mk_ = MasterKey(Bytes(32, 0x42));
  // Initialised from `mk_`, so it has to stay declared after it.
  std::optional<MasterKey> key_ = mk_;
  std::optional<std::string> deviceId_;
};

TEST_F(ChangeFeedClientTest, SequenceRulesAcrossPages) {
  // The head of 500 must not be stored while more pages follow: the pull goes on from 2, the last
  // change seen. Jumping to 500 would skip change 120.
  api_->queue(ChangesPage{{fileChange(1, "a"), fileChange(2, "b")}, 500, true});
  api_->queue(ChangesPage{{fileChange(120, "c")}, 130, false});
  const auto changes = feed_->sync();
  EXPECT_EQ(seqs(changes), (std::vector<std::int64_t>{1, 2, 120}));
  // Since 0 first, then the last change of a page with more to come; the last page's head.
  EXPECT_EQ(api_->requests(),
            (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 500}, {2, 500}}));
  // The last page stores the larger of its last change and its head: max(120, 130) = 130.
  EXPECT_EQ(index_->lastSeq(), 130);
  EXPECT_EQ(index_->item("c")->name, "c.txt");
}

TEST_F(ChangeFeedClientTest, EmptyPages) {
  int notified = 0;
  feed_->addObserver([&](const std::vector<Change>&) { ++notified; });
  index_->setLastSeq(50);
  api_->queue(ChangesPage{{}, 50, false});
  EXPECT_TRUE(feed_->sync().empty());
  EXPECT_EQ(index_->lastSeq(), 50);
  api_->queue(ChangesPage{{}, 70, false});
  EXPECT_TRUE(feed_->sync().empty());
  EXPECT_EQ(index_->lastSeq(), 70);
  api_->queue(ChangesPage{{}, 90, true});  // an empty page ends the pull even with more
  EXPECT_TRUE(feed_->sync().empty());
  EXPECT_EQ(api_->requests().size(), 3u);
  // The head of 90 is not taken, because the page says more is to come; storing it would pass over
  // changes not yet delivered.
  EXPECT_EQ(index_->lastSeq(), 70);
  EXPECT_EQ(notified, 0);
}

TEST_F(ChangeFeedClientTest, APageThatDoesNotAdvanceEndsThePull) {
  // The page's last change is 5 and more is promised, so the next position is max(5, 10) = 10,
  // which is no advance. The change is still applied and returned, but the second page is never
  // requested.
  index_->setLastSeq(10);
  // A broken server repeating old changes with "more to come" would be asked for ever.
  api_->queue(ChangesPage{{fileChange(5, "old")}, 10, true});
  api_->queue(ChangesPage{{fileChange(5, "old")}, 10, true});
  EXPECT_EQ(seqs(feed_->sync()), (std::vector<std::int64_t>{5}));
  EXPECT_EQ(api_->requests().size(), 1u);
  EXPECT_EQ(index_->lastSeq(), 10);
}

TEST_F(ChangeFeedClientTest, JoinersCauseExactlyOneMorePull) {
  // Holds the first pull inside the server call until both joiners are waiting on it.
  OneShot<bool> release;
  api_->queue([&](std::int64_t) {
    release.wait();
    return ChangesPage{{fileChange(1, "a")}, 1, false};
  });
  api_->queue(ChangesPage{{fileChange(2, "b")}, 2, false});
  std::vector<Change> driver, joinerA, joinerB;
  std::jthread first([&] { driver = feed_->sync(); });
  while (api_->requests().empty()) std::this_thread::yield();
  std::jthread a([&] { joinerA = feed_->sync(); });
  std::jthread b([&] { joinerB = feed_->sync(); });
  while (feed_->joinedCallers() < 2) std::this_thread::yield();
  release.deliver(true);
  first.join();
  a.join();
  b.join();
  // The driver collects both pulls, while the joiners get only the result of the one they joined.
  // Two joiners set the same rerun flag, hence two requests and not three.
  EXPECT_EQ(seqs(driver), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(seqs(joinerA), (std::vector<std::int64_t>{1}));
  EXPECT_EQ(seqs(joinerB), (std::vector<std::int64_t>{1}));
  EXPECT_EQ(api_->requests().size(), 2u);
}

TEST_F(ChangeFeedClientTest, AJoinerGivingUpLeavesThePullRunning) {
  OneShot<bool> release;
  api_->queue([&](std::int64_t) {
    release.wait();
    return ChangesPage{{fileChange(1, "a")}, 1, false};
  });
  std::vector<Change> driver;
  std::jthread first([&] { driver = feed_->sync(); });
  while (api_->requests().empty()) std::this_thread::yield();
  std::stop_source giveUp;
  std::jthread joiner([&] { EXPECT_THROW(feed_->sync(giveUp.get_token()), CancellationError); });
  while (feed_->joinedCallers() < 1) std::this_thread::yield();
  giveUp.request_stop();
  joiner.join();
  release.deliver(true);
  first.join();
  // The joiner had already asked for a rerun before giving up, so the driver pulls once more; the
  // empty script answers with no changes and the result stays at 1.
  EXPECT_EQ(seqs(driver), (std::vector<std::int64_t>{1}));
  EXPECT_EQ(index_->lastSeq(), 1);
}

TEST_F(ChangeFeedClientTest, AFailureMidPageKeepsWhatWasAppliedBeforeIt) {
  bool notified = false;
  feed_->addObserver([&](const std::vector<Change>&) { notified = true; });
  // The index refuses the item "boom", as a broken or full database would.
  SQLiteDatabase(dir_ / "index.sqlite")
      .execute(
          "CREATE TRIGGER refuse BEFORE INSERT ON items WHEN NEW.id = 'boom' "
          "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  api_->queue(ChangesPage{{fileChange(1, "p1"), fileChange(2, "p2")}, 9, true});
  api_->queue(ChangesPage{
      {fileChange(3, "a"), fileChange(4, "b"), fileChange(5, "boom"), fileChange(6, "c")},
      9,
      false});
  try {
    feed_->sync();
    FAIL() << "the pull succeeded";
  } catch (const SQLiteError& error) {
    EXPECT_EQ(error.message(), "refused");
  }
  // The first page was finished, so 2 is stored; the failed page does not move it, and the next
  // pull would ask from 2 again. "a" and "b" are there because the page was retried change by
  // change up to "boom".
  EXPECT_EQ(index_->lastSeq(), 2);
  for (const char* id : {"p1", "p2", "a", "b"}) EXPECT_TRUE(index_->item(id)) << id;
  for (const char* id : {"boom", "c"}) EXPECT_FALSE(index_->item(id)) << id;
  EXPECT_FALSE(notified);
}

TEST_F(ChangeFeedClientTest, ApplyingChangesWithoutPayload) {
  index_->apply(file("f", "f.txt", 1), mk_);
  index_->apply(file("g", "g.txt", 1), mk_);
  // Moves the clock so that the deletion time can only come from applying the change, not from the
  // file's own dates.
  clock_->set(Date{1'800'000'000});
  feed_->applyChange(bare(7, EntityType::file, "f", ChangeOp::delete_), mk_);
  EXPECT_EQ(index_->item("f")->deletedAt, Date{1'800'000'000});
  // A share with the id of a stored file: without a payload, only file and folder changes may
  // touch an item.
  feed_->applyChange(bare(8, EntityType::share, "g", ChangeOp::delete_), mk_);
  EXPECT_FALSE(index_->item("g")->deletedAt);
  auto purge = fileChange(9, "g", ChangeOp::purge);  // a payload does not stop a purge
  feed_->applyChange(purge, mk_);
  EXPECT_FALSE(index_->item("g"));
}

TEST_F(ChangeFeedClientTest, TodayHookOnlyWithADeviceId) {
  std::vector<std::string> calls;
  feed_->setTodayHook([&](const std::vector<Change>& page, const std::string& device) {
    calls.push_back(device + ":" + std::to_string(page.size()));
    // Thrown on each call, to show that the pull logs it and goes on to the next page.
    throw std::runtime_error("ignored");
  });
  api_->queue(ChangesPage{{fileChange(1, "a")}, 1, false});
  feed_->sync();
  EXPECT_TRUE(calls.empty());
  deviceId_ = "dev";
  api_->queue(ChangesPage{{fileChange(2, "b"), fileChange(3, "c")}, 3, true});
  api_->queue(ChangesPage{{fileChange(4, "d")}, 4, false});
  EXPECT_EQ(feed_->sync().size(), 3u);
  EXPECT_EQ(calls, (std::vector<std::string>{"dev:2", "dev:1"}));
}

TEST_F(ChangeFeedClientTest, ObserversGetThePullsChanges) {
  std::vector<std::int64_t> first, second;
  feed_->addObserver([&](const std::vector<Change>& c) { first = seqs(c); });
  const auto removed = feed_->addObserver([&](const std::vector<Change>&) { ADD_FAILURE(); });
  feed_->addObserver([&](const std::vector<Change>& c) { second = seqs(c); });
  feed_->removeObserver(removed);
  feed_->removeObserver(12345);  // unknown: ignored
  api_->queue(ChangesPage{{fileChange(1, "a"), fileChange(2, "b")}, 2, false});
  feed_->sync();
  EXPECT_EQ(first, (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(second, first);
}

// Removing an observer while a pull calls it waits for that call; an observer may remove itself
// (and others) from inside its call without waiting, and a removed one is not called.
TEST_F(ChangeFeedClientTest, RemovingAnObserverWaitsForItsCallUnderWay) {
  std::latch entered(1), release(1);
  std::atomic<bool> finished{false};
  const auto slow = feed_->addObserver([&](const std::vector<Change>&) {
    entered.count_down();
    release.wait();
    finished = true;
  });
  // Declared before `self` so that its callback can capture it; the id is filled in below.
  // Observers are called in ascending id order, so `self` runs before `later` and removes it in
  // time.
  ChangeFeedClient::ObserverId later = 0;
  const auto self =
      feed_->addObserver([&](const std::vector<Change>&) { feed_->removeObserver(later); });
  later = feed_->addObserver([&](const std::vector<Change>&) { ADD_FAILURE(); });
  api_->queue(ChangesPage{{fileChange(1, "a")}, 1, false});
  std::jthread pull([&] { feed_->sync(); });
  entered.wait();
  // The release may come before or after this thread starts waiting. Either way removeObserver
  // returns only once the call has ended, so `finished` must be true after the join.
  std::jthread remover([&] { feed_->removeObserver(slow); });
  release.count_down();
  remover.join();
  EXPECT_TRUE(finished);
  pull.join();
  feed_->removeObserver(self);
}

TEST_F(ChangeFeedClientTest, NoMasterKeyMeansNotSignedIn) {
  key_.reset();
  EXPECT_EQ(([&] {
              try {
                feed_->sync();
              } catch (const APIError& e) {
                return e;
              }
              // Reached only if sync throws nothing; it gives the comparison an error other than
              // the expected one.
              return APIError::cancelled();
            }()),
            APIError::notSignedIn());
  EXPECT_THROW(feed_->rebuild("root"), APIError);
  // The key is checked before the server is asked, in sync and in rebuild alike.
  EXPECT_TRUE(api_->requests().empty());
}

TEST_F(ChangeFeedClientTest, RebuildWalksDepthFirstAndStoresTheHead) {
  // A stored number above the server's head: rebuild must replace it with 40, or the final sync
  // would ask from 900 and miss change 41.
  index_->setLastSeq(900);
  // Only the head, 40, is used from this page; its change is not applied.
  api_->queue(ChangesPage{{fileChange(1, "ignored")}, 40, true});  // the head request
  api_->folders_["root"] = folder("root", std::nullopt, "");
  api_->children_["root"] = {{folder("A", "root", "A"), folder("B", "root", "B")},
                             {file("top", "top.txt", 3)}};
  api_->children_["A"] = {{folder("A1", "A", "A1")}, {}};
  api_->queue(ChangesPage{{fileChange(41, "late")}, 41, false});  // the final sync
  feed_->rebuild("root");
  // Folders wait on a stack, so the last one listed is visited first: root pushes A and B, B is
  // popped, then A, which pushes A1.
  EXPECT_EQ(api_->listed(), (std::vector<std::string>{"root", "B", "A", "A1"}));
  EXPECT_EQ(api_->requests().front(), (std::pair<std::int64_t, std::int64_t>{0, 1}));
  EXPECT_EQ(api_->requests().back(), (std::pair<std::int64_t, std::int64_t>{40, 500}));
  EXPECT_EQ(index_->lastSeq(), 41);
  EXPECT_FALSE(index_->item("ignored"));
  for (const char* id : {"root", "A", "B", "A1", "top", "late"})
    EXPECT_TRUE(index_->item(id)) << id;
}

}  // namespace
}  // namespace tw
