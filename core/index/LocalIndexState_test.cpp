/*
 * Checks the bookkeeping tables of the index apart from the items: transfers, sync base entries,
 * pins, uploaded assets, share keys and the activity log. The tests write through the fixture's
 * index and read back through its public readers, or through raw SQL where the dedupe key or the
 * stored state number has to be seen. Rows that the insert rules would not leave behind are
 * written directly with SQL, and time comes from the fixture's clock. In the transfers table the
 * states are stored as 0 pending, 1 running, 2 failed, 3 done and 4 paused.
 */
#include <gtest/gtest.h>

#include <set>

#include "core/index/LocalIndex.h"
#include "core/index/testing/IndexTestSupport.h"

namespace tw {
namespace {

using State = TransferRecord::State;
using testing_support::IndexFixture;

class LocalIndexStateTest : public IndexFixture {
 protected:
  // The creation time doubles as the first attempt time, so one number sets both a job's age and
  // the moment it becomes due.
  static TransferRecord job(std::string id, State state, double created = 100) {
    TransferRecord record;
    record.id = std::move(id);
    record.state = state;
    record.payload = bytesOf("{}");
    record.nextAttempt = Date{created};
    record.createdAt = Date{created};
    record.title = "t";
    return record;
  }

  // id -> (state, dedupe key) of every row.
  std::map<std::string, std::pair<std::int64_t, std::optional<std::string>>> rows() {
    // Read with SQL because the dedupe key is compared too. Keying by id makes the comparison
    // independent of row order.
    return index_->withDatabaseForTesting([](SQLiteDatabase& db) {
      std::map<std::string, std::pair<std::int64_t, std::optional<std::string>>> out;
      for (const auto& row : db.query("SELECT id, state, dedupe_key FROM transfers")) {
        out[*row.string("id")] = {*row.integer("state"), row.string("dedupe_key")};
      }
      return out;
    });
  }

  std::vector<std::string> basePaths(const std::string& root) {
    std::vector<std::string> paths;
    for (const auto& [path, entry] : index_->baseEntries(root)) paths.push_back(path);
    return paths;
  }

  LocalIndex::BaseEntry base(std::string path, std::string item) {
    LocalIndex::BaseEntry entry;
    entry.relPath = std::move(path);
    entry.itemId = std::move(item);
    return entry;
  }
};

using Rows = std::map<std::string, std::pair<std::int64_t, std::optional<std::string>>>;
// Namespace-scope optionals, so that they fit both the key argument of an insert and the expected
// rows.
const std::optional<std::string> K = "K";
const std::optional<std::string> kNoKey;

TEST_F(LocalIndexStateTest, InsertSupersedesPendingFailedAndPausedTwins) {
  struct Case {
    State existing;
    bool existingSurvives;
  };
  // Running is left out because such a twin is not superseded but makes the new job go without its
  // key, which the next test covers.
  const std::vector<Case> cases = {
      {State::pending, false}, {State::failed, false}, {State::paused, false}, {State::done, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.existing));
    // The cases reuse the ids "old" and "new", so each has to start from empty tables.
    index_->reset();
    index_->insertTransfer(job("old", c.existing), K);
    const auto superseded = index_->insertTransfer(job("new", State::pending), K);
    EXPECT_EQ(superseded.size(), c.existingSurvives ? 0u : 1u);
    if (!superseded.empty()) {
      EXPECT_EQ(superseded.front().id, "old");
    }
    Rows expected = {{"new", {0, K}}};
    // Done and pending rows may hold the same key at once: finished work does not block a new job
    // for the same target.
    if (c.existingSurvives) expected["old"] = {static_cast<std::int64_t>(c.existing), K};
    EXPECT_EQ(rows(), expected);
  }
}

TEST_F(LocalIndexStateTest, InsertBehindARunningTwinGoesWithoutKey) {
  index_->insertTransfer(job("run", State::pending), K);
  // An update leaves the dedupe key alone, so "run" still holds K when the next insert looks for
  // twins.
  index_->updateTransfer(job("run", State::running));
  // A running job cannot be deleted under its worker, so the newcomer is stored with a null key
  // instead. That also keeps "third" from superseding "second", as "second" no longer carries K.
  index_->insertTransfer(job("second", State::pending), K);
  index_->insertTransfer(job("third", State::pending), K);
  EXPECT_EQ(rows(), (Rows{{"run", {1, K}}, {"second", {0, kNoKey}}, {"third", {0, kNoKey}}}));

  // The same id replaces its row.
  auto replaced = job("third", State::paused);
  replaced.title = "again";
  index_->insertTransfer(replaced, std::nullopt);
  EXPECT_EQ(index_->transfer("third")->title, "again");
  EXPECT_EQ(rows().size(), 3u);
}

TEST_F(LocalIndexStateTest, RecordsRoundTrip) {
  // The fractional time shows that dates are stored with parts of a second.
  auto record = job("r", State::failed, 12.5);
  record.kind = TransferRecord::Kind::download;
  record.attempts = 3;
  record.lastError = "boom";
  record.progress = 7;
  record.total = 9;
  index_->insertTransfer(record, std::nullopt);
  EXPECT_EQ(index_->transfer("r"), record);

  record.state = State::pending;
  record.kind = TransferRecord::Kind::upload;  // never changes after the insert
  record.lastError.reset();
  index_->updateTransfer(record);
  index_->setTransferProgress("r", 8, 10);
  // The kind comes from the insert, state and error from the update, and 8 of 10 from the progress
  // call, which replaces the 7 of 9 still held in the record.
  auto expected = record;
  expected.kind = TransferRecord::Kind::download;
  expected.progress = 8;
  expected.total = 10;
  EXPECT_EQ(index_->transfer("r"), expected);

  // Updates and progress for an unknown id are silently ignored; they must not create a row.
  index_->updateTransfer(job("missing", State::done));
  index_->setTransferProgress("missing", 1, 1);
  EXPECT_FALSE(index_->transfer("missing"));
  index_->deleteTransfer("r");
  EXPECT_FALSE(index_->transfer("r"));
}

TEST_F(LocalIndexStateTest, UpdateThatWouldBreakTheUniqueKeyChangesNothing) {
  index_->insertTransfer(job("failed", State::failed), K);
  index_->insertTransfer(job("active", State::pending), K);  // deletes "failed"
  index_->insertTransfer(job("done", State::done), std::nullopt);
  index_->withDatabaseForTesting([](SQLiteDatabase& db) {
    // SQL can add a failed row with K beside the pending "active", since uniqueness does not cover
    // failed rows. Reviving it to pending would make two active rows with K, and that is what the
    // update runs into.
    db.run(
        "INSERT INTO transfers(id,kind,state,payload,next_attempt,created_at,dedupe_key) "
        "VALUES('f2',0,2,x'',0,0,'K')");
  });
  auto revived = job("f2", State::pending);
  revived.title = "changed";
  EXPECT_THROW(index_->updateTransfer(revived), SQLiteError);
  EXPECT_EQ(index_->transfer("f2")->state, State::failed);
  // The raw insert gave no title, so an empty one shows that no column of the refused update was
  // kept.
  EXPECT_EQ(index_->transfer("f2")->title, "");
}

TEST_F(LocalIndexStateTest, RetryKeepsTheNewestFailedJobPerKey) {
  // Rows as jobs that failed one after another leave them; written directly because an insert
  // with the key would supersede its failed twins.
  const auto raw = [&](std::string id, State state, double created, std::optional<std::string> key,
                       std::int64_t attempts = 0) {
    index_->withDatabaseForTesting([&](SQLiteDatabase& db) {
      db.run(
          "INSERT INTO transfers(id,kind,state,payload,attempts,next_attempt,last_error,"
          "created_at,dedupe_key) VALUES(?,0,?,x'',?,0,'e',?,?)",
          id, static_cast<std::int64_t>(state), attempts, created, key);
    });
  };
  // The newer row is inserted first, so creation time and not insertion order must pick the
  // survivor here.
  raw("k-new", State::failed, 2, K);
  raw("k-old", State::failed, 1, K);
  raw("l-first", State::failed, 5, "L");  // equal times: the later insert survives
  raw("l-second", State::failed, 5, "L");
  // The failed row is the newer one (9 against 1) and still goes, because the paused row already
  // stands for key M.
  raw("m-failed", State::failed, 9, "M");  // superseded by the paused twin
  raw("m-paused", State::paused, 1, "M");
  // Rows without a key are not twins of one another, so both are retried.
  raw("nokey-1", State::failed, 1, std::nullopt, 4);
  raw("nokey-2", State::failed, 1, std::nullopt, 2);
  // A done row with K neither stops "k-new" from becoming pending nor changes itself.
  raw("done", State::done, 1, K);

  clock_->set(Date{5000});
  std::set<std::string> dropped;
  // The call returns the records it removed, not the ones it put back in the queue.
  for (const auto& record : index_->retryFailedTransfers()) dropped.insert(record.id);
  EXPECT_EQ(dropped, (std::set<std::string>{"k-old", "l-first", "m-failed"}));
  EXPECT_EQ(rows(), (Rows{{"k-new", {0, K}},
                          {"l-second", {0, std::string("L")}},
                          {"m-paused", {4, std::string("M")}},
                          {"nokey-1", {0, kNoKey}},
                          {"nokey-2", {0, kNoKey}},
                          {"done", {3, K}}}));
  // A retry starts afresh: the 4 attempts go back to 0, the error is cleared and the job is due at
  // the clock's current time.
  const auto retried = index_->transfer("nokey-1");
  EXPECT_EQ(retried->attempts, 0);
  EXPECT_FALSE(retried->lastError);
  EXPECT_EQ(retried->nextAttempt, Date{5000});
}

TEST_F(LocalIndexStateTest, ListingPausingAndPruning) {
  const std::vector<State> states = {State::pending, State::running, State::failed, State::done,
                                     State::paused};
  // Twenty jobs over five states give four of each, with creation times 1000 to 1019 in id order.
  // Done jobs are j103, j108, j113 and j118.
  for (int i = 0; i < 20; ++i) {
    index_->insertTransfer(job("j" + std::to_string(100 + i), states[i % 5], 1000 + i),
                           std::nullopt);
  }
  const auto oldest = index_->transfers(std::nullopt, 10);
  ASSERT_EQ(oldest.size(), 10u);
  EXPECT_EQ(oldest.front().id, "j100");
  EXPECT_EQ(oldest.back().id, "j109");
  // An empty state list means no filter, the same as passing no list.
  EXPECT_EQ(index_->transfers(std::vector<State>{}, 10), oldest);
  for (const auto& record : index_->transfers(
           std::vector<State>{State::pending, State::running, State::failed, State::paused}, 500)) {
    EXPECT_NE(record.state, State::done);
  }
  EXPECT_EQ(index_->transfers(std::vector<State>{State::done}, 500).size(), 4u);

  // Due times are 1000, 1005, 1010 and 1015 for the pending jobs; one due exactly now counts as
  // runnable.
  EXPECT_EQ(index_->runnableTransfers(10, Date{1005}).size(), 2u);  // j100, j105
  EXPECT_EQ(index_->nextTransferWakeup(), Date{1000});

  // Pausing turns the pending jobs into paused ones, so nothing is left to wake up for.
  index_->setTransfersPaused(true);
  EXPECT_TRUE(index_->transfers(std::vector<State>{State::pending}, 500).empty());
  EXPECT_FALSE(index_->nextTransferWakeup());
  // Resuming does not remember who paused a job: the four inserted as paused become pending as
  // well, giving 8.
  index_->setTransfersPaused(false);
  EXPECT_EQ(index_->transfers(std::vector<State>{State::pending}, 500).size(), 8u);
  EXPECT_TRUE(index_->transfers(std::vector<State>{State::paused}, 500).empty());
  // The four running jobs return to pending, which makes 8 + 4 = 12.
  index_->resetRunningTransfers();
  EXPECT_EQ(index_->transfers(std::vector<State>{State::pending}, 500).size(), 12u);

  // Done rows created more than a day before now go; other states of any age stay.
  clock_->set(Date{1000 + 86400 + 8.5});
  index_->pruneDoneTransfers(86400);
  const auto done = index_->transfers(std::vector<State>{State::done}, 500);
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done.front().id, "j113");
  EXPECT_EQ(index_->transfers(std::nullopt, 500).size(), 18u);
}

TEST_F(LocalIndexStateTest, RemoveBaseRecursivelyMatchesWholeComponents) {
  // Six bytes but four code points, so a prefix length counted in one unit and applied in the
  // other would cut paths in the wrong place.
  const std::string accent = "e\xCC\x81t\xC3\xA9";  // e + combining acute, then precomposed é
  for (const std::string& path :
       std::vector<std::string>{"a", "a/b", "a/b/c", "ab", "a b", "a b/x", accent, accent + "/x",
                                accent + "/x/y", accent + "x"}) {
    index_->setBase("r", base(path, "i"));
  }
  index_->setBase("other", base("a/b", "i"));
  // Takes "a", "a/b" and "a/b/c". The siblings "ab" and "a b" share only the leading letter, and
  // the other root's "a/b" is out of scope.
  index_->removeBase("r", "a", true);
  index_->removeBase("r", accent, true);
  EXPECT_EQ(basePaths("r"), (std::vector<std::string>{"a b", "a b/x", "ab", accent + "x"}));
  // Without recursion only the exact row goes, even if entries below it remain.
  index_->removeBase("r", "a b", false);
  EXPECT_EQ(basePaths("r"), (std::vector<std::string>{"a b/x", "ab", accent + "x"}));
  EXPECT_EQ(basePaths("other"), (std::vector<std::string>{"a/b"}));
  index_->clearBase("r");
  EXPECT_TRUE(basePaths("r").empty());
}

TEST_F(LocalIndexStateTest, MoveBaseRenamesTheSubtreeAndReplacesTargets) {
  // The literal is split because the "e" after \xA0 would otherwise be read as another hex digit.
  const std::string accent =
      "d\xC3\xA9j\xC3\xA0"
      "e\xCC\x81";
  for (const std::string& path :
       std::vector<std::string>{"a", "a/b", "a/b/c", "ab", "x/b", accent, accent + "/f"}) {
    // The item id records the original path, so the result shows which source row ended up at each
    // target.
    auto entry = base(path, "id:" + path);
    entry.version = 3;
    index_->setBase("r", entry);
  }
  // "a/b" lands on the existing "x/b", whose row must give way; afterwards "x/b" holds id:a/b and
  // not id:x/b.
  index_->moveBase("r", "a", "x");
  const auto entries = index_->baseEntries("r");
  std::map<std::string, std::string> items;
  for (const auto& [path, entry] : entries) items[path] = entry.itemId;
  EXPECT_EQ(items, (std::map<std::string, std::string>{{"ab", "id:ab"},
                                                       {"x", "id:a"},
                                                       {"x/b", "id:a/b"},
                                                       {"x/b/c", "id:a/b/c"},
                                                       {accent, "id:" + accent},
                                                       {accent + "/f", "id:" + accent + "/f"}}));
  EXPECT_EQ(entries.at("x/b").version, 3);

  // The nine-byte name becomes a two-byte one, so the "/f" tail has to be cut at the old length
  // and joined to the new name.
  index_->moveBase("r", accent, "\xC3\xBC");
  EXPECT_EQ(index_->baseEntries("r").count("\xC3\xBC/f"), 1u);
  EXPECT_EQ(index_->baseEntries("r").count(accent + "/f"), 0u);
}

TEST_F(LocalIndexStateTest, MoveBaseFailingHalfWayChangesNothing) {
  for (const char* path : {"a", "a/b", "a/c"}) index_->setBase("r", base(path, "i"));
  // RAISE(ABORT) undoes only the statement that failed. Rows renamed by earlier statements return
  // only if the whole move runs in one transaction.
  rawExecute(
      "CREATE TRIGGER fail_move BEFORE UPDATE ON sync_base WHEN NEW.rel_path='x/c' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_THROW(index_->moveBase("r", "a", "x"), SQLiteError);
  EXPECT_EQ(basePaths("r"), (std::vector<std::string>{"a", "a/b", "a/c"}));
}

TEST_F(LocalIndexStateTest, BaseEntriesRoundTripEveryField) {
  LocalIndex::BaseEntry entry;
  entry.relPath = "dir/file";
  entry.itemId = "item";
  entry.isFolder = true;
  entry.version = 4;
  entry.localSize = 1234;
  entry.localMtime = 1700000000.125;
  // Lies above the signed 64-bit range that SQLite integers have, so the value must survive the
  // conversion there and back.
  entry.inode = (std::uint64_t{1} << 63) + 5;
  entry.sha256 = "abc";
  index_->setBase("r", entry);
  EXPECT_EQ(index_->baseEntries("r").at("dir/file"), entry);

  // Setting the same path again replaces the row, and an absent hash must overwrite the old "abc"
  // rather than keep it.
  entry.sha256.reset();
  entry.inode = 7;
  index_->setBase("r", entry);
  EXPECT_EQ(index_->baseEntries("r").at("dir/file"), entry);
  EXPECT_EQ(index_->baseEntries("r").size(), 1u);
}

TEST_F(LocalIndexStateTest, PinsKeepTheirVersionWhenPinnedAgain) {
  index_->setPinned("a", true);
  index_->setPinnedVersion("a", 3, "/tmp/a");
  // Pinning again must not put version 3 back to 0, the value a fresh pin starts with, as "b"
  // shows.
  index_->setPinned("a", true);
  // Recording a version for an id that is not pinned does not pin it.
  index_->setPinnedVersion("unpinned", 9, std::nullopt);
  index_->setPinned("b", true);
  EXPECT_EQ(index_->pinnedIds(), (std::map<std::string, std::int64_t>{{"a", 3}, {"b", 0}}));
  index_->setPinned("a", false);
  EXPECT_EQ(index_->pinnedIds(), (std::map<std::string, std::int64_t>{{"b", 0}}));
}

TEST_F(LocalIndexStateTest, CameraAssetsAndShareKeys) {
  index_->markAssetUploaded("asset1", "file1");
  index_->markAssetUploaded("asset2", std::nullopt);
  // Marking an asset twice keeps one row, so the count stays 2.
  index_->markAssetUploaded("asset1", "file3");
  EXPECT_EQ(index_->uploadedAssetIds(), (std::set<std::string>{"asset1", "asset2"}));
  EXPECT_EQ(index_->uploadedAssetCount(), 2);

  index_->saveShareKey("s1", "e1", Bytes{1, 2});
  index_->saveShareKey("s2", "e2", Bytes{3});
  // Saving under a known id replaces both remaining fields.
  index_->saveShareKey("s1", "e9", Bytes{4});
  index_->removeShareKey("s2");
  EXPECT_EQ(index_->shareKeys(), (std::vector<LocalIndex::ShareKey>{{"s1", "e9", Bytes{4}}}));
}

TEST_F(LocalIndexStateTest, ActivityKeeps1001RowsNewestFirst) {
  index_->withDatabaseForTesting([](SQLiteDatabase& db) {
    // The time is stored as an integer and the flag as 2: the reader accepts whole-number times
    // and takes a nonzero flag as true.
    db.run(
        "INSERT INTO activity(at,kind,title,detail,is_error) VALUES(42,'k','integer at',NULL,2)");
  });
  const auto first = index_->recentActivity(1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].at, Date{42});
  EXPECT_TRUE(first[0].isError);
  EXPECT_FALSE(first[0].detail);

  for (int i = 0; i < 1500; ++i) {
    clock_->advance(1);
    index_->log("sync", "entry " + std::to_string(i), std::string("d"), false);
  }
  const auto activity = index_->recentActivity(2000);
  // Of entries 0 to 1499 the last 1001 remain, 499 to 1499, and the raw row is trimmed with the
  // older ones. The ids in between have no gaps, hence the difference of 1000.
  ASSERT_EQ(activity.size(), 1001u);
  EXPECT_EQ(activity.front().title, "entry 1499");
  EXPECT_EQ(activity.front().at, clock_->now());
  EXPECT_EQ(activity.back().title, "entry 499");
  EXPECT_EQ(activity.front().id - activity.back().id, 1000);
  EXPECT_EQ(activity.front().detail, "d");
}

}  // namespace
}  // namespace tw
