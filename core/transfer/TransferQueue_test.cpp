#include "core/transfer/TransferQueue.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/api/APIError.h"
#include "core/foundation/TWJSON.h"
#include "core/transfer/testing/TransferTestSupport.h"
#include "crypto/TWCryptoError.h"

namespace tw {
namespace {

using testing_support::eventually;
using testing_support::PipelineCall;
using State = TransferRecord::State;

class TransferQueueTest : public testing_support::QueueFixture {
 protected:
  std::optional<std::string> dedupeKey(const std::string& id) {
    return index_->withDatabaseForTesting([&](SQLiteDatabase& db) -> std::optional<std::string> {
      const auto rows = db.query("SELECT dedupe_key FROM transfers WHERE id=?", id);
      return rows.empty() ? std::nullopt : rows.front().string("dedupe_key");
    });
  }
  std::vector<LocalIndex::Activity> activity() { return index_->recentActivity(100); }
  template <class Case>
  Case outcomeAt(std::size_t n) {
    const auto all = outcomes();
    EXPECT_LT(n, all.size());
    if (n >= all.size() || !std::holds_alternative<Case>(all[n].value)) {
      ADD_FAILURE() << "outcome " << n << " is not the expected case";
      return Case{};
    }
    return std::get<Case>(all[n].value);
  }
};

TEST_F(TransferQueueTest, AnUploadRunsFromPendingToDone) {
  auto job = uploadJob("a.txt");
  job.deleteSourceWhenDone = true;
  const double enqueuedAt = now();
  EXPECT_EQ(queue_->enqueueUpload(job, "up-1"), "up-1");
  auto record = row("up-1");
  EXPECT_EQ(record.state, State::pending);
  EXPECT_EQ(record.kind, TransferRecord::Kind::upload);
  EXPECT_EQ(record.total, 5);
  EXPECT_EQ(record.title, "a.txt");
  EXPECT_EQ(record.attempts, 0);
  EXPECT_EQ(record.nextAttempt.secondsSince1970, enqueuedAt);
  EXPECT_EQ(record.createdAt.secondsSince1970, enqueuedAt);
  EXPECT_EQ(TWJSON::decode<UploadJob>(stringOf(record.payload)), job);
  EXPECT_EQ(dedupeKey("up-1"), std::nullopt);
  EXPECT_EQ(pipeline_->callCount(), 0u);  // nothing runs before start

  queue_->start();
  auto call = pipeline_->call(0);
  EXPECT_TRUE(rowIn("up-1", State::running));
  call->succeed(PipelineCall::Answer::changing([](UploadJob& j) { j.name = "a (2).txt"; }));
  ASSERT_TRUE(eventually([&] { return outcomes().size() == 1; }));
  record = row("up-1");
  EXPECT_EQ(record.state, State::done);
  EXPECT_EQ(record.lastError, std::nullopt);
  EXPECT_EQ(TWJSON::decode<UploadJob>(stringOf(record.payload)).name, "a (2).txt");
  EXPECT_FALSE(std::filesystem::exists(job.sourcePath));
  const auto uploaded = outcomeAt<TransferOutcome::Uploaded>(0);
  EXPECT_EQ(uploaded.job.name, "a (2).txt");
  EXPECT_EQ(uploaded.file.id, "file-up-1");
  const auto log = activity();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].kind, "upload");
  EXPECT_EQ(log[0].title, "Uploaded");
  EXPECT_EQ(log[0].detail, "a (2).txt");
  EXPECT_FALSE(log[0].isError);
}

TEST_F(TransferQueueTest, SuccessEffectsComeInOrder) {
  queue_->setMaxConcurrent(1);
  // Shared with the handlers, which may still run after the test body.
  struct Events {
    std::mutex mutex;
    std::vector<std::string> list;
    void note(std::string e) {
      std::lock_guard lock(mutex);
      list.push_back(std::move(e));
    }
  };
  auto events = std::make_shared<Events>();
  queue_->setChangeHandler([events] { events->note("change"); });
  queue_->addOutcomeHandler([this, events](const TransferOutcome&) {
    // The row and its activity row are written before any handler hears of the job.
    EXPECT_TRUE(rowIn("id-a", State::done));
    EXPECT_EQ(activity().size(), 1u);
    events->note("outcome");
  });
  queue_->addOutcomeHandler([events](const TransferOutcome&) { events->note("outcome2"); });
  enqueue("a");
  clock_->advance(1);
  enqueue("b");
  queue_->start();
  pipeline_->call(0)->succeed();
  auto second = pipeline_->call(1);
  events->note("call b");
  std::lock_guard lock(events->mutex);
  const auto& list = events->list;
  const auto at = [&](const std::string& e) {
    return std::find(list.begin(), list.end(), e) - list.begin();
  };
  // Both handlers, then the job leaves the running set (so b may start), the change
  // handler, and the pump that starts b.
  EXPECT_LT(at("outcome"), at("outcome2"));
  ASSERT_LT(at("outcome2") + 1, static_cast<long>(list.size()));
  EXPECT_EQ(list[at("outcome2") + 1], "change");
  EXPECT_LT(at("outcome2") + 1, at("call b"));
  EXPECT_EQ(second->id, "id-b");
}

TEST_F(TransferQueueTest, DownloadsActivityAndDedupeKeys) {
  queue_->start();
  const auto plain =
      queue_->enqueueDownload(DownloadJob("f1", (dir_ / "a.txt").string(), TransferOrigin::manual(),
                                          std::nullopt, DownloadJob::Collision::conflictCopy),
                              "A title", 42);
  EXPECT_EQ(plain.size(), 36u);
  EXPECT_EQ(row(plain).total, 42);
  EXPECT_EQ(dedupeKey(plain), std::nullopt);
  pipeline_->call(0)->succeed(PipelineCall::Answer::movingAside("/x/y/a (conflict).txt"));
  ASSERT_TRUE(eventually([&] { return outcomes().size() == 1; }));

  const auto synced = queue_->enqueueDownload(
      DownloadJob("f2", (dir_ / "b.txt").string(), TransferOrigin::sync("r1", "a/b.txt"),
                  std::nullopt, DownloadJob::Collision::overwrite),
      "B title", 1);
  EXPECT_EQ(dedupeKey(synced), "dl:sync:r1:a/b.txt");
  pipeline_->call(1)->succeed();
  ASSERT_TRUE(eventually([&] { return outcomes().size() == 2; }));

  const auto first = outcomeAt<TransferOutcome::Downloaded>(0);
  EXPECT_EQ(first.movedAside, "/x/y/a (conflict).txt");
  EXPECT_EQ(first.stat, (LocalStat{7, 1.5, 9, false}));
  EXPECT_EQ(first.job.fileId, "f1");
  const auto log = activity();  // newest first
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].kind, "download");
  EXPECT_EQ(log[1].title, "Kept local changes as a (conflict).txt");
  EXPECT_EQ(log[1].detail, "A title");
  EXPECT_EQ(log[0].title, "Downloaded");
  EXPECT_EQ(log[0].detail, "B title");
}

TEST_F(TransferQueueTest, PathsAndNamesThatAreNotUTF8AreRefusedBeforeAnythingIsStored) {
  queue_->start();
  UploadJob badPath = uploadJob("ok.txt");
  badPath.sourcePath = (dir_ / "caf\xE9.txt").string();  // Latin-1, as an old disk may hold
  UploadJob badName = uploadJob("ok.txt");
  badName.name = "caf\xE9.txt";
  const DownloadJob badDestination("f1", (dir_ / "\xFF").string(), TransferOrigin::manual(),
                                   std::nullopt, DownloadJob::Collision::overwrite);
  const std::pair<std::function<void()>, std::string> cases[] = {
      {[&] { queue_->enqueueUpload(badPath, "a"); },
       "The path of the file to upload is not valid UTF-8"},
      {[&] { queue_->enqueueUpload(badName, "b"); },
       "The name of the file to upload is not valid UTF-8"},
      {[&] { queue_->enqueueDownload(badDestination, "c", 1); },
       "The path to download to is not valid UTF-8"},
  };
  for (const auto& [enqueue, text] : cases) {
    try {
      enqueue();
      ADD_FAILURE() << "queued: " << text;
    } catch (const JSONEncodingError& e) {
      EXPECT_EQ(std::string(e.what()), text);
    }
  }
  EXPECT_TRUE(queue_->snapshot().empty());
  EXPECT_EQ(pipeline_->callCount(), 0u);
}

TEST_F(TransferQueueTest, NoteUploadsLogOnlyConflictCopies) {
  queue_->start();
  queue_->enqueueUpload(uploadJob("n1.md", TransferOrigin::note("d1")), "n1");
  pipeline_->call(0)->succeed();
  queue_->enqueueUpload(uploadJob("n2.md", TransferOrigin::note("d2")), "n2");
  pipeline_->call(1)->succeed(PipelineCall::Answer::changing([](UploadJob& job) {
    job.isConflictCopy = true;
    job.name = "n2 (conflict).md";
  }));
  ASSERT_TRUE(eventually([&] { return outcomes().size() == 2; }));
  const auto log = activity();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].title, "Uploaded as conflicted copy");
  EXPECT_EQ(log[0].detail, "n2 (conflict).md");
}

TEST_F(TransferQueueTest, FailuresRetryFailOrDrop) {
  queue_->start();
  // Retryable: pending again after the back-off, no outcome, no activity.
  enqueue("retry");
  pipeline_->call(0)->fail(std::runtime_error("disk busy"));
  ASSERT_TRUE(eventually([&] { return row("id-retry").attempts == 1; }));
  auto record = row("id-retry");
  EXPECT_EQ(record.state, State::pending);
  EXPECT_EQ(record.lastError, "disk busy");
  EXPECT_DOUBLE_EQ(record.nextAttempt.secondsSince1970, now() + 4);

  // Permanent: failed, an error activity row and the failed outcome.
  enqueue("perm");
  pipeline_->call(1)->fail(TransferQueue::PermanentFailure("Not uploaded: no folder"));
  ASSERT_TRUE(eventually([&] { return outcomes().size() == 1; }));
  record = row("id-perm");
  EXPECT_EQ(record.state, State::failed);
  EXPECT_EQ(record.attempts, 1);
  EXPECT_EQ(record.lastError, "Not uploaded: no folder");
  const auto failed = outcomeAt<TransferOutcome::Failed>(0);
  EXPECT_EQ(failed.id, "id-perm");
  EXPECT_EQ(failed.kind, TransferRecord::Kind::upload);
  EXPECT_EQ(failed.error, "Not uploaded: no folder");
  EXPECT_EQ(failed.apiError, std::nullopt);
  auto log = activity();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].title, "perm");
  EXPECT_EQ(log[0].detail, "Not uploaded: no folder");
  EXPECT_TRUE(log[0].isError);

  // Drop: the row goes, an activity row that is not an error, the dropped outcome.
  enqueue("drop", TransferOrigin::camera("X"));
  pipeline_->call(2)->fail(TransferQueue::DropReason("Source file no longer exists"));
  ASSERT_TRUE(eventually([&] { return outcomes().size() == 2; }));
  EXPECT_FALSE(index_->transfer("id-drop"));
  const auto dropped = outcomeAt<TransferOutcome::Dropped>(1);
  EXPECT_EQ(dropped.origin, TransferOrigin::camera("X"));
  EXPECT_EQ(dropped.reason, "Source file no longer exists");
  log = activity();
  EXPECT_EQ(log[0].detail, "Source file no longer exists");
  EXPECT_FALSE(log[0].isError);

  // Integrity failures of the crypto library fail the row instead of retrying for ever; a file
  // that changed while it was read is retried.
  enqueue("tampered");
  pipeline_->call(3)->fail(TWCryptoError::authenticationFailed());
  ASSERT_TRUE(eventually([&] { return outcomes().size() == 3; }));
  EXPECT_TRUE(rowIn("id-tampered", State::failed));
  enqueue("changed");
  pipeline_->call(4)->fail(TWCryptoError::fileChangedDuringRead());
  ASSERT_TRUE(eventually([&] { return row("id-changed").attempts == 1; }));
  EXPECT_EQ(row("id-changed").state, State::pending);

  // API errors: retryable ones come back, the others fail and travel with the outcome.
  enqueue("busy");
  pipeline_->call(5)->fail(APIError::server(503, "unavailable", std::nullopt));
  ASSERT_TRUE(eventually([&] { return row("id-busy").attempts == 1; }));
  EXPECT_EQ(row("id-busy").state, State::pending);
  EXPECT_EQ(row("id-busy").lastError, "Server error 503 unavailable");
  enqueue("missing");
  pipeline_->call(6)->fail(APIError::notFound());
  ASSERT_TRUE(eventually([&] { return outcomes().size() == 4; }));
  const auto notFound = outcomeAt<TransferOutcome::Failed>(3);
  EXPECT_EQ(notFound.apiError, APIError::notFound());
  EXPECT_EQ(notFound.error, "Not found");
}

// The server's wait replaces a shorter back-off; a shorter one keeps the back-off.
TEST_F(TransferQueueTest, RetryAfterIsHonoured) {
  queue_->start();
  enqueue("a");
  pipeline_->call(0)->fail(APIError::rateLimited(600));
  ASSERT_TRUE(eventually([&] { return row("id-a").attempts == 1; }));
  EXPECT_EQ(row("id-a").nextAttempt.secondsSince1970, now() + 600);
  queue_->nudge();
  pipeline_->call(1)->fail(APIError::rateLimited(1));
  ASSERT_TRUE(eventually([&] { return row("id-a").attempts == 2; }));
  EXPECT_EQ(row("id-a").nextAttempt.secondsSince1970, now() + 8);
}

TEST_F(TransferQueueTest, AnUndecodablePayloadFailsWithOriginManual) {
  TransferRecord record;
  record.id = "bad";
  record.payload = bytesOf(R"({"sourcePath":"/x"})");
  record.nextAttempt = clock_->now();
  record.createdAt = clock_->now();
  record.title = "bad";
  index_->insertTransfer(record, std::nullopt);
  queue_->start();
  ASSERT_TRUE(eventually([&] { return outcomes().size() == 1; }));
  const auto failed = outcomeAt<TransferOutcome::Failed>(0);
  EXPECT_EQ(failed.origin, TransferOrigin::manual());
  EXPECT_EQ(row("bad").state, State::failed);
  EXPECT_NE(row("bad").lastError->find("deleteSourceWhenDone"), std::string::npos);
  EXPECT_EQ(pipeline_->callCount(), 0u);
}

TEST_F(TransferQueueTest, BackOffGrowsPerAttemptAndRetryLaterIsExact) {
  makeQueue(0.0);  // the shortest factor, 0.7
  queue_->start();
  enqueue("a");
  pipeline_->call(0)->fail(std::runtime_error("e1"));
  ASSERT_TRUE(eventually([&] { return row("id-a").attempts == 1; }));
  EXPECT_NEAR(row("id-a").nextAttempt.secondsSince1970 - now(), 2.8, 1e-6);
  queue_->nudge();  // due now
  EXPECT_EQ(row("id-a").nextAttempt.secondsSince1970, now());
  pipeline_->call(1)->fail(std::runtime_error("e2"));
  ASSERT_TRUE(eventually([&] { return row("id-a").attempts == 2; }));
  EXPECT_NEAR(row("id-a").nextAttempt.secondsSince1970 - now(), 5.6, 1e-6);
  queue_->nudge();
  pipeline_->call(2)->fail(TransferQueue::RetryLater(1));
  ASSERT_TRUE(eventually([&] { return row("id-a").attempts == 3; }));
  EXPECT_EQ(row("id-a").nextAttempt.secondsSince1970, now() + 1);
  EXPECT_EQ(row("id-a").state, State::pending);
  EXPECT_TRUE(outcomes().empty());
}

TEST_F(TransferQueueTest, PauseWhileTwoJobsRun) {
  queue_->start();
  enqueue("a");
  enqueue("b");
  pipeline_->call(0);
  pipeline_->call(1);
  queue_->setPaused(true);
  EXPECT_TRUE(queue_->isPaused());
  ASSERT_TRUE(
      eventually([&] { return rowIn("id-a", State::paused) && rowIn("id-b", State::paused); }));
  EXPECT_EQ(row("id-a").attempts, 0);
  EXPECT_EQ(row("id-b").attempts, 0);
  // Stored paused while paused; nothing starts.
  for (const auto* name : {"c", "d", "e"}) enqueue(name);
  EXPECT_TRUE(rowIn("id-c", State::paused));
  EXPECT_EQ(queue_->stats().paused, 5);
  EXPECT_EQ(pipeline_->callCount(), 2u);

  queue_->setPaused(false);
  ASSERT_TRUE(eventually([&] { return pipeline_->inFlight() == 3; }));
  EXPECT_EQ(queue_->stats().running, 3);
  EXPECT_EQ(queue_->stats().pending, 2);
  EXPECT_TRUE(outcomes().empty());
}

TEST_F(TransferQueueTest, NeverMoreThanThreeJobsAtOnce) {
  for (int i = 0; i < 8; ++i) enqueue("f" + std::to_string(i));
  queue_->start();
  for (std::size_t n = 0; n < 8; ++n) {
    // Three run at once while enough rows wait; the slots being full, no fourth has begun.
    const int expected = static_cast<int>(std::min<std::size_t>(3, 8 - n));
    ASSERT_TRUE(eventually([&] {
      return pipeline_->callCount() == n + expected && pipeline_->inFlight() == expected;
    }));
    EXPECT_EQ(pipeline_->callCount(), n + expected);
    pipeline_->call(n)->succeed();
  }
  ASSERT_TRUE(eventually([&] { return outcomes().size() == 8; }));
  EXPECT_EQ(pipeline_->maxInFlight(), 3);
  EXPECT_FALSE(pipeline_->overlapped());
  EXPECT_TRUE(queue_->stats().isIdle());
}

TEST_F(TransferQueueTest, MeteredNetworkHoldsBackUnmeteredUploads) {
  queue_->setExpensiveNetwork(true);
  auto job = uploadJob("big.mov");
  job.requiresUnmetered = true;
  queue_->enqueueUpload(job, "big");
  clock_->advance(1);
  enqueue("small");
  clock_->advance(1);
  const auto download =
      queue_->enqueueDownload(DownloadJob("f1", (dir_ / "d").string(), TransferOrigin::manual(),
                                          std::nullopt, DownloadJob::Collision::overwrite),
                              "d", 1);
  queue_->start();
  // One pass looks at the rows oldest first: the held upload comes before both others.
  std::set<std::string> started{pipeline_->call(0)->id, pipeline_->call(1)->id};
  EXPECT_EQ(started, (std::set<std::string>{"id-small", download}));
  EXPECT_TRUE(rowIn("big", State::pending));
  queue_->setExpensiveNetwork(false);
  EXPECT_EQ(pipeline_->call(2)->id, "big");
}

TEST_F(TransferQueueTest, WakeTimerWithoutRealWaiting) {
  const double t0 = now();
  queue_->start();
  // Idle: the timer fires every 60 s and each wake-up pumps (the pump ends with a change).
  ASSERT_TRUE(clock_->waitForSleeperAt(Date{t0 + 60}));
  const int before = changes_;
  clock_->advance(60);
  ASSERT_TRUE(clock_->waitForSleeperAt(Date{t0 + 120}));
  // The change notice is delivered on a task of the queue, after the timer is armed again.
  EXPECT_TRUE(eventually([&] { return changes_ > before; }));

  // A row due in 0.2 s is looked at after 1 s.
  enqueue("soon");
  pipeline_->call(0)->fail(TransferQueue::RetryLater(0.2));
  const double failedAt = now();
  ASSERT_TRUE(clock_->waitForSleeperAt(Date{failedAt + 1}));
  EXPECT_EQ(pipeline_->callCount(), 1u);
  clock_->advance(1);
  pipeline_->call(1)->fail(TransferQueue::RetryLater(600));
  // A row due in 10 minutes is looked at after 300 s.
  const double laterAt = now();
  ASSERT_TRUE(clock_->waitForSleeperAt(Date{laterAt + 300}));
  clock_->advance(300);
  ASSERT_TRUE(clock_->waitForSleeperAt(Date{laterAt + 600}));
  EXPECT_EQ(pipeline_->callCount(), 2u);
  clock_->advance(300);
  EXPECT_EQ(pipeline_->call(2)->id, "id-soon");
}

TEST_F(TransferQueueTest, StopPutsRunningRowsBackAndStartResumes) {
  queue_->start();
  enqueue("a");
  pipeline_->call(0);
  queue_->stop();
  ASSERT_TRUE(eventually([&] { return rowIn("id-a", State::pending); }));
  EXPECT_EQ(row("id-a").attempts, 0);
  enqueue("b");
  EXPECT_EQ(pipeline_->callCount(), 1u);
  queue_->start();
  std::set<std::string> started{pipeline_->call(1)->id, pipeline_->call(2)->id};
  EXPECT_EQ(started, (std::set<std::string>{"id-a", "id-b"}));
}

// stop() waits for the jobs it cancelled, their outcomes and handler calls: after it returns
// no handler of the queue runs.
TEST_F(TransferQueueTest, StopWaitsForItsJobsAndTheirHandlers) {
  // b completes in spite of the cancel, a slow outcome handler still running.
  pipeline_->ignoreStopFor("id-b");
  queue_->start();
  enqueue("a");
  clock_->advance(1);
  enqueue("b");
  auto a = pipeline_->callFor("id-a");
  pipeline_->callFor("id-b");
  auto handlerCalls = std::make_shared<std::atomic<int>>(0);
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  queue_->addOutcomeHandler([handlerCalls, stopped](const TransferOutcome&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(*stopped) << "an outcome handler ran after stop() returned";
    ++*handlerCalls;
  });
  std::jthread answer([&] { pipeline_->callFor("id-b")->succeed(); });
  queue_->stop();
  *stopped = true;
  EXPECT_EQ(*handlerCalls, 1);  // b's outcome, not lost and not late
  EXPECT_TRUE(rowIn("id-a", State::pending));
  EXPECT_TRUE(rowIn("id-b", State::done));
  EXPECT_TRUE(a->ended);
}

// stop() and start() from inside a handler do not wait for the queue's own work (a job that
// has not ended yet); its row must not get a second task until that job is over.
TEST_F(TransferQueueTest, StopThenStartFromAHandlerNeverRunsOneRowTwice) {
  pipeline_->ignoreStopFor("id-a");
  queue_->start();
  enqueue("a");
  auto first = pipeline_->call(0);
  auto restart = std::make_shared<std::atomic<bool>>(true);
  queue_->setChangeHandler([this, restart] {
    if (!restart->exchange(false)) return;
    queue_->stop();   // a still runs: no waiting here
    queue_->start();  // turns the running row back to pending while its task still runs
  });
  clock_->advance(1);
  enqueue("b");  // its change notice restarts the queue
  EXPECT_FALSE(*restart);
  EXPECT_EQ(pipeline_->call(1)->id, "id-b");  // the pass that started b skipped a
  EXPECT_EQ(pipeline_->callsFor("id-a"), 1u);
  first->fail(CancellationError());
  auto second = pipeline_->call(2);
  EXPECT_EQ(second->id, "id-a");
  second->succeed();
  EXPECT_FALSE(pipeline_->overlapped());
}

// A job stopped by a stop() that did not wait keeps its slot until its thread ends.
TEST_F(TransferQueueTest, StoppedJobsCountAgainstTheLimitUntilTheyEnd) {
  queue_->setMaxConcurrent(1);
  pipeline_->ignoreStopFor("id-a");
  queue_->start();
  enqueue("a");
  auto first = pipeline_->call(0);
  auto restart = std::make_shared<std::atomic<bool>>(true);
  queue_->setChangeHandler([this, restart] {
    if (!restart->exchange(false)) return;
    queue_->stop();
    queue_->start();
  });
  clock_->advance(1);
  enqueue("b");
  // The pump after the enqueue has ended once the timer for b (due now) is armed.
  ASSERT_TRUE(clock_->waitForSleeperAt(Date{now() + 1}));
  EXPECT_EQ(pipeline_->callCount(), 1u);
  first->succeed();
  EXPECT_EQ(pipeline_->call(1)->id, "id-b");
  EXPECT_EQ(pipeline_->maxInFlight(), 1);
}

TEST_F(TransferQueueTest, StartAfterAnExitResetsRunningRowsAndPrunesOldDoneRows) {
  const auto insert = [&](const std::string& id, State state, double age) {
    TransferRecord record;
    record.id = id;
    record.state = state;
    record.payload = bytesOf(TWJSON::encode(uploadJob(id)));
    record.nextAttempt = clock_->now();
    record.createdAt = Date{now() - age};
    record.title = id;
    index_->insertTransfer(record, std::nullopt);
  };
  insert("left-running", State::running, 10);
  insert("old-done", State::done, 86401);
  insert("new-done", State::done, 86399);
  queue_->start();
  EXPECT_EQ(pipeline_->call(0)->id, "left-running");
  EXPECT_FALSE(index_->transfer("old-done"));
  EXPECT_TRUE(rowIn("new-done", State::done));
  // A second start only pumps.
  insert("old-done-2", State::done, 90000);
  queue_->start();
  EXPECT_TRUE(rowIn("old-done-2", State::done));
}

TEST_F(TransferQueueTest, ReplacedRowsAreReleasedAfterTheCommit) {
  auto first = uploadJob("a.txt", TransferOrigin::sync("r1", "a.txt"));
  first.deleteSourceWhenDone = true;
  first.uploadId = "upload-1";
  queue_->enqueueUpload(first, "first");
  EXPECT_EQ(dedupeKey("first"), "sync:r1:a.txt");
  auto second = uploadJob("a2.txt", TransferOrigin::sync("r1", "a.txt"));
  // The release goes to a task of the queue: the enqueue returns while the abort still waits
  // for the server.
  pipeline_->holdAborts();
  queue_->enqueueUpload(second, "second");
  EXPECT_FALSE(index_->transfer("first"));
  EXPECT_TRUE(pipeline_->aborted().empty());
  pipeline_->letAbortsGo();
  ASSERT_TRUE(eventually([&] { return !std::filesystem::exists(first.sourcePath); }));
  EXPECT_EQ(pipeline_->aborted(), std::vector<std::string>{"upload-1"});
  EXPECT_TRUE(std::filesystem::exists(second.sourcePath));

  DownloadJob download("f1", (dir_ / "d.txt").string(), TransferOrigin::camera("X"), std::nullopt,
                       DownloadJob::Collision::overwrite);
  download.tempPath = writeFile(".tarnwell-x.partial");
  queue_->enqueueDownload(download, "d", 1);
  download.tempPath.reset();
  queue_->enqueueDownload(download, "d", 1);
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(dir_ / ".tarnwell-x.partial"); }));
  EXPECT_EQ(queue_->snapshot().size(), 2u);
}

// What a pipeline reaches of the queue while it runs: checkpoints, progress, own writes.
TEST_F(TransferQueueTest, PipelinesSaveProgressAndReportOwnWrites) {
  struct Writes {
    std::mutex mutex;
    std::vector<std::pair<std::string, LocalStat>> list;
  };
  auto writes = std::make_shared<Writes>();
  queue_->setOwnWriteHandler([writes](const std::string& path, const LocalStat& stat) {
    std::lock_guard lock(writes->mutex);
    writes->list.emplace_back(path, stat);
  });
  queue_->start();
  DownloadJob job("f1", (dir_ / "a.txt").string(), TransferOrigin::manual(), std::nullopt,
                  DownloadJob::Collision::overwrite);
  const auto id = queue_->enqueueDownload(job, "a", 100);
  auto call = pipeline_->callFor(id);
  std::atomic<bool> checked{false};
  PipelineCall::Answer answer;
  answer.inside = [&](const TransferJobContext& context, TransferRecord& record) {
    const int before = changes_;
    context.reportProgress(record, 40, 100);
    EXPECT_TRUE(eventually([&] { return changes_ > before; }));  // on a task of the queue
    EXPECT_EQ(row(id).progress, 40);
    EXPECT_EQ(queue_->stats().bytesDone, 40);
    auto saved = job;
    saved.tempPath = (dir_ / ".tarnwell-1.partial").string();
    saved.version = 3;
    context.saveJob(saved, record);
    EXPECT_EQ(TWJSON::decode<DownloadJob>(stringOf(row(id).payload)), saved);
    EXPECT_EQ(row(id).state, State::running);
    context.reportOwnWrite("/placed/a.txt", LocalStat{1, 2, 3, false});
    checked = true;
  };
  call->succeed(answer);
  ASSERT_TRUE(eventually([&] { return rowIn(id, State::done); }));
  EXPECT_TRUE(checked);
  std::lock_guard lock(writes->mutex);
  ASSERT_EQ(writes->list.size(), 1u);
  EXPECT_EQ(writes->list[0].first, "/placed/a.txt");
  EXPECT_EQ(writes->list[0].second, (LocalStat{1, 2, 3, false}));
}

// A running twin keeps its key; the new row waits without one and nothing is released.
TEST_F(TransferQueueTest, ARunningTwinIsNotReplaced) {
  queue_->start();
  auto job = uploadJob("a.txt", TransferOrigin::sync("r1", "a.txt"));
  job.deleteSourceWhenDone = true;
  queue_->enqueueUpload(job, "first");
  pipeline_->call(0);
  queue_->enqueueUpload(uploadJob("b.txt", TransferOrigin::sync("r1", "a.txt")), "second");
  EXPECT_TRUE(rowIn("first", State::running));
  EXPECT_EQ(dedupeKey("second"), std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(job.sourcePath));
}

// Handlers call back into the queue; no lock is held while they run.
TEST_F(TransferQueueTest, HandlersMayCallBackIntoTheQueue) {
  // Handlers may run after the fixture let go of the queue; they hold it weakly and share
  // their state.
  std::weak_ptr<TransferQueue> weak = queue_;
  auto reads = std::make_shared<std::atomic<int>>(0);
  queue_->setChangeHandler([weak, reads] {
    if (auto queue = weak.lock()) {
      queue->stats();
      queue->isPaused();
      ++*reads;
    }
  });
  auto enqueued = std::make_shared<std::atomic<bool>>(false);
  queue_->addOutcomeHandler([this, weak, enqueued](const TransferOutcome& outcome) {
    auto queue = weak.lock();
    if (!queue || !std::holds_alternative<TransferOutcome::Uploaded>(outcome.value)) return;
    if (enqueued->exchange(true)) return;
    queue->enqueueUpload(uploadJob("follow-up"), "id-follow-up");
    queue->cancel("id-victim");
    queue->setPaused(true);
    queue->setPaused(false);
  });
  queue_->start();
  enqueue("first");
  clock_->advance(1);
  enqueue("victim");
  auto first = pipeline_->callFor("id-first");
  auto victim = pipeline_->callFor("id-victim");
  first->succeed();
  ASSERT_TRUE(eventually([&] { return victim->ended.load(); }));
  ASSERT_TRUE(eventually([&] { return !index_->transfer("id-victim"); }));
  pipeline_->callFor("id-follow-up");
  EXPECT_TRUE(outcomes().size() == 1);
  EXPECT_GT(*reads, 0);
}

// Progress notices reach the change handler on a task of the queue, coalesced: a handler that
// blocks does not hold up the transfer.
TEST_F(TransferQueueTest, ASlowChangeHandlerDoesNotHoldUpTheTransfer) {
  auto gate = std::make_shared<OneShot<bool>>();
  auto notices = std::make_shared<std::atomic<int>>(0);
  queue_->start();
  enqueue("a");
  auto call = pipeline_->call(0);
  queue_->setChangeHandler([gate, notices] {
    ++*notices;
    gate->wait();
  });
  PipelineCall::Answer answer;
  answer.inside = [](const TransferJobContext& context, TransferRecord& record) {
    for (int i = 1; i <= 100; ++i) context.reportProgress(record, i, 100);
  };
  std::jthread letGo([&] {
    EXPECT_TRUE(eventually([&] { return outcomes().size() == 1; }, std::chrono::seconds(10)));
    gate->deliver(true);
  });
  call->succeed(answer);
  letGo.join();
  EXPECT_EQ(row("id-a").progress, 100);
  EXPECT_LT(*notices, 100);  // the hundred progress notices came as far fewer calls
}

}  // namespace
}  // namespace tw
