#include <gtest/gtest.h>

#include <filesystem>

#include "core/foundation/TWJSON.h"
#include "core/transfer/TransferQueue.h"
#include "core/transfer/testing/TransferTestSupport.h"

namespace tw {
namespace {

using testing_support::eventually;
using State = TransferRecord::State;

class TransferQueueMaintenanceTest : public testing_support::QueueFixture {
 protected:
  // Stores a row as an earlier process may have left it; each one a second newer.
  void insert(const std::string& id, State state, TransferOrigin origin, std::int64_t progress = 0,
              std::int64_t total = 0, const std::optional<std::string>& dedupeKey = std::nullopt) {
    clock_->advance(1);
    TransferRecord record;
    record.id = id;
    record.state = state;
    record.payload = bytesOf(TWJSON::encode(uploadJob(id, std::move(origin))));
    record.attempts = state == State::failed ? 3 : 0;
    if (state == State::failed) record.lastError = "boom";
    record.nextAttempt = Date{now() + 50};
    record.createdAt = clock_->now();
    record.progress = progress;
    record.total = total;
    record.title = id;
    index_->insertTransfer(record, dedupeKey);
  }

  UploadJob stagedJob(const std::string& name, const std::string& uploadId) {
    auto job = uploadJob(name);
    job.deleteSourceWhenDone = true;
    job.uploadId = uploadId;
    return job;
  }
};

TEST_F(TransferQueueMaintenanceTest, CancelOfARunningJobDeletesItsRowWhenTheTaskEnds) {
  pipeline_->ignoreStopFor("a");
  pipeline_->ignoreStopFor("id-b");
  queue_->start();
  const auto a = stagedJob("a.txt", "upload-a");
  queue_->enqueueUpload(a, "a");
  auto callA = pipeline_->callFor("a");
  const int before = changes_;
  queue_->cancel("a");
  EXPECT_GT(changes_, before);
  EXPECT_TRUE(rowIn("a", State::running));  // the task has not ended
  callA->fail(std::runtime_error("interrupted"));
  ASSERT_TRUE(eventually([&] { return !index_->transfer("a"); }));
  EXPECT_FALSE(std::filesystem::exists(a.sourcePath));
  EXPECT_EQ(pipeline_->aborted(), std::vector<std::string>{"upload-a"});

  // A job that completes in spite of the cancel is recorded as done.
  enqueue("b");
  auto callB = pipeline_->callFor("id-b");
  queue_->cancel("id-b");
  callB->succeed();
  ASSERT_TRUE(eventually([&] { return outcomes().size() == 1; }));
  EXPECT_TRUE(rowIn("id-b", State::done));
  EXPECT_TRUE(std::holds_alternative<TransferOutcome::Uploaded>(outcomes()[0].value));
}

TEST_F(TransferQueueMaintenanceTest, CancelOfAQueuedRowDeletesItAtOnceAndReleasesItOnATask) {
  const auto job = stagedJob("a.txt", "upload-a");
  queue_->enqueueUpload(job, "a");
  int before = changes_;
  // The caller does not wait for the abort (an offline server would hold it for long).
  pipeline_->holdAborts();
  queue_->cancel("a");
  EXPECT_FALSE(index_->transfer("a"));
  EXPECT_EQ(changes_, before + 1);
  pipeline_->letAbortsGo();
  ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(job.sourcePath); }));
  EXPECT_EQ(pipeline_->aborted(), std::vector<std::string>{"upload-a"});

  before = changes_;
  queue_->cancel("no-such-id");
  EXPECT_EQ(changes_, before + 1);

  // The cancel of a queued row leaves nothing behind that would delete a later row with the
  // same id when that one fails.
  queue_->enqueueUpload(uploadJob("again.txt"), "a");
  queue_->start();
  pipeline_->callFor("a")->fail(std::runtime_error("offline"));
  ASSERT_TRUE(eventually([&] { return row("a").attempts == 1; }));
  EXPECT_EQ(row("a").state, State::pending);
  EXPECT_TRUE(outcomes().empty());
}

TEST_F(TransferQueueMaintenanceTest, CancelAll) {
  EXPECT_EQ(queue_->cancelAll(false), 0);
  insert("f1", State::failed, TransferOrigin::manual());
  insert("p1", State::pending, TransferOrigin::manual());
  insert("f2", State::failed, TransferOrigin::manual());
  insert("z1", State::paused, TransferOrigin::manual());
  const int before = changes_;
  EXPECT_EQ(queue_->cancelAll(true), 2);
  EXPECT_EQ(changes_, before + 1);
  EXPECT_EQ(queue_->snapshot().size(), 2u);

  pipeline_->ignoreStopFor("r1");
  clock_->advance(100);  // p1 is due
  queue_->start();
  queue_->enqueueUpload(uploadJob("r1.txt"), "r1");
  auto running = pipeline_->callFor("r1");
  pipeline_->callFor("p1");
  EXPECT_EQ(queue_->cancelAll(false), 3);  // the running ones included
  EXPECT_FALSE(index_->transfer("z1"));
  EXPECT_TRUE(index_->transfer("r1"));
  running->fail(CancellationError());
  ASSERT_TRUE(eventually([&] { return queue_->snapshot().empty(); }));
  EXPECT_TRUE(outcomes().empty());
}

TEST_F(TransferQueueMaintenanceTest, StatsSnapshotAndOrigins) {
  const auto camera = TransferOrigin::camera("X");
  const auto sync = TransferOrigin::sync("r", "a.txt");
  insert("failed", State::failed, camera, 7, 70);
  insert("pending", State::pending, camera, 10, 100);
  insert("running", State::running, TransferOrigin::manual(), 5, 50);
  insert("paused", State::paused, TransferOrigin::note("d"), 1, 10);
  insert("done", State::done, TransferOrigin::pinned(), 3, 30);
  insert("failed-sync", State::failed, sync, 2, 20);

  TransferQueueStats expected;
  expected.pending = 1;
  expected.running = 1;
  expected.failed = 2;
  expected.paused = 1;
  expected.bytesDone = 16;
  expected.bytesTotal = 160;
  EXPECT_EQ(queue_->stats(), expected);

  std::vector<std::string> ids;
  for (const auto& record : queue_->snapshot()) ids.push_back(record.id);
  EXPECT_EQ(ids,
            (std::vector<std::string>{"failed", "pending", "running", "paused", "failed-sync"}));

  const auto origins = queue_->activeOrigins();
  EXPECT_EQ(origins.size(), 4u);
  EXPECT_EQ(origins.at(camera), State::pending);  // the newer row wins
  EXPECT_EQ(origins.at(sync), State::failed);
  EXPECT_FALSE(origins.count(TransferOrigin::pinned()));
  EXPECT_TRUE(queue_->hasActiveJob(camera));
  EXPECT_TRUE(queue_->hasActiveJob(TransferOrigin::note("d")));
  EXPECT_FALSE(queue_->hasActiveJob(sync));  // failed rows do not count
  EXPECT_FALSE(queue_->hasActiveJob(TransferOrigin::pinned()));
}

TEST_F(TransferQueueMaintenanceTest, SyncTransferStatesReadEveryUnfinishedRowOfTheRoot) {
  insert("old", State::failed, TransferOrigin::sync("r", "a.txt"));
  insert("new", State::pending, TransferOrigin::sync("r", "a.txt"));
  insert("paused", State::paused, TransferOrigin::sync("r", "dir/p.txt"));
  insert("done", State::done, TransferOrigin::sync("r", "done.txt"));
  insert("other-root", State::pending, TransferOrigin::sync("s", "b.txt"));
  insert("manual", State::running, TransferOrigin::manual());
  // A job enqueued behind a running twin is stored without the dedupe key.
  const std::string key = TransferOrigin::sync("r", "c.txt").dedupeKey().value();
  insert("running", State::running, TransferOrigin::sync("r", "c.txt"), 0, 0, key);
  insert("behind", State::pending, TransferOrigin::sync("r", "c.txt"), 0, 0, key);
  ASSERT_TRUE(index_->withDatabaseForTesting([](SQLiteDatabase& db) {
    return db.query("SELECT id FROM transfers WHERE id='behind' AND dedupe_key IS NULL").size();
  }));

  const std::map<std::string, State> expected{
      {"a.txt", State::pending}, {"dir/p.txt", State::paused}, {"c.txt", State::pending}};
  EXPECT_EQ(queue_->syncTransferStates("r"), expected);
  EXPECT_EQ(queue_->syncTransferStates("s"),
            (std::map<std::string, State>{{"b.txt", State::pending}}));

  // Past the cap of the other queries.
  auto job = uploadJob("many");
  const auto count = TransferQueue::kQueryLimit + 1;
  index_->withDatabaseForTesting([&](SQLiteDatabase& db) {
    db.transaction([&] {
      for (std::int64_t i = 0; i < count; ++i) {
        job.origin = TransferOrigin::sync("many", "f" + std::to_string(i));
        db.run(
            "INSERT INTO transfers(id,kind,state,payload,next_attempt,created_at) "
            "VALUES(?,0,2,?,0,0)",
            "many-" + std::to_string(i), bytesOf(TWJSON::encode(job)));
      }
    });
  });
  EXPECT_EQ(queue_->syncTransferStates("many").size(), static_cast<std::size_t>(count));

  index_->withDatabaseForTesting([](SQLiteDatabase& db) { db.execute("DROP TABLE transfers"); });
  EXPECT_THROW(queue_->syncTransferStates("r"), SQLiteError);
}

TEST_F(TransferQueueMaintenanceTest, NudgeAndRetryFailed) {
  insert("waiting", State::pending, TransferOrigin::manual());
  insert("paused", State::paused, TransferOrigin::manual());
  insert("failed", State::failed, TransferOrigin::manual());
  queue_->nudge();
  EXPECT_EQ(row("waiting").nextAttempt, clock_->now());
  EXPECT_EQ(row("paused").nextAttempt.secondsSince1970, now() + 49);
  EXPECT_EQ(row("failed").nextAttempt.secondsSince1970, now() + 50);
  EXPECT_EQ(row("failed").state, State::failed);

  queue_->retryFailed();
  auto retried = row("failed");
  EXPECT_EQ(retried.state, State::pending);
  EXPECT_EQ(retried.attempts, 0);
  EXPECT_EQ(retried.lastError, std::nullopt);
  EXPECT_EQ(retried.nextAttempt, clock_->now());
  queue_->start();
  pipeline_->callFor("failed");
  pipeline_->callFor("waiting");
}

// A cancel that arrives while the job's failure is being handled is not lost: the row goes when
// the job ends, and what it held is released.
TEST_F(TransferQueueMaintenanceTest, ACancelDuringTheFailurePathWins) {
  const auto job = stagedJob("a.txt", "upload-a");
  queue_->enqueueUpload(job, "a");
  queue_->addOutcomeHandler([this](const TransferOutcome&) { queue_->cancel("a"); });
  queue_->start();
  pipeline_->callFor("a")->fail(TransferQueue::PermanentFailure("refused"));
  ASSERT_TRUE(eventually([&] { return !index_->transfer("a"); }));
  ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(job.sourcePath); }));
  EXPECT_EQ(pipeline_->aborted(), std::vector<std::string>{"upload-a"});
}

// cancelAll() deletes at once and releases on a task; the dropped twins of retryFailed() are
// released too.
TEST_F(TransferQueueMaintenanceTest, CancelAllAndRetryFailedReleaseWithoutWaiting) {
  const auto camera = TransferOrigin::camera("X");
  auto older = stagedJob("old.txt", "upload-old");
  older.origin = camera;
  auto newer = stagedJob("new.txt", "upload-new");
  newer.origin = camera;
  // Two failed twins of one key, as a crash between two states can leave them (the older one
  // is stored done first, so that the newer one's insert does not replace it).
  for (const auto& [id, job] : {std::pair{"old", older}, std::pair{"new", newer}}) {
    clock_->advance(1);
    TransferRecord record;
    record.id = id;
    record.state = id == std::string("old") ? State::done : State::failed;
    record.payload = bytesOf(TWJSON::encode(job));
    record.createdAt = clock_->now();
    index_->insertTransfer(record, camera.dedupeKey());
  }
  auto old = row("old");
  old.state = State::failed;
  index_->updateTransfer(old);
  ASSERT_EQ(queue_->snapshot().size(), 2u);
  queue_->retryFailed();
  EXPECT_FALSE(index_->transfer("old"));
  ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(older.sourcePath); }));
  EXPECT_EQ(pipeline_->aborted(), std::vector<std::string>{"upload-old"});

  pipeline_->holdAborts();
  EXPECT_EQ(queue_->cancelAll(false), 1);
  EXPECT_TRUE(queue_->snapshot().empty());
  pipeline_->letAbortsGo();
  ASSERT_TRUE(eventually([&] { return pipeline_->aborted().size() == 2; }));
  EXPECT_EQ(pipeline_->aborted()[1], "upload-new");
}

// nudge() writes only the next attempt, and only of rows that are still pending: a job that
// started meanwhile keeps its running state and the resume state it saved.
TEST_F(TransferQueueMaintenanceTest, NudgeNeverRewritesARunningRow) {
  insert("running", State::running, TransferOrigin::manual(), 5, 50);
  auto saved = row("running");
  saved.payload = bytesOf(TWJSON::encode(stagedJob("running", "upload-r")));
  index_->updateTransfer(saved);
  insert("waiting", State::pending, TransferOrigin::manual());
  index_->makePendingTransfersDue(clock_->now(), TransferQueue::kNudgeLimit);
  queue_->nudge();
  EXPECT_EQ(row("running").state, State::running);
  EXPECT_EQ(row("running").payload, saved.payload);
  EXPECT_EQ(row("running").nextAttempt, saved.nextAttempt);
  EXPECT_EQ(row("waiting").nextAttempt, clock_->now());
}

}  // namespace
}  // namespace tw
