#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "core/transfer/TransferQueue.h"
#include "core/transfer/testing/TransferTestSupport.h"

namespace tw {
namespace {

using testing_support::eventually;
using testing_support::PipelineCall;
using State = TransferRecord::State;

class TransferQueueStressTest : public testing_support::QueueFixture {};

// Enqueuers on several threads, handlers that enqueue more, and a thread that pauses, resumes,
// stops, starts and cancels, all at once. The queue must end with every row done or failed,
// never run one row twice at a time nor more than three jobs at once, and never deadlock.
TEST_F(TransferQueueStressTest, ManyJobsFromManyThreadsEndFinal) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 250;

  // Each job's first two attempts end at random (success, retry at once, retry after a
  // back-off, permanent failure, drop); later attempts succeed, so the work converges.
  auto attempts = std::make_shared<std::mutex>();
  auto seen = std::make_shared<std::map<std::string, int>>();
  pipeline_->setAutomatic([attempts, seen](const PipelineCall& call) {
    int attempt = 0;
    {
      std::lock_guard lock(*attempts);
      attempt = ++(*seen)[call.id];
    }
    thread_local std::mt19937 random(std::random_device{}());
    for (int spin = static_cast<int>(random() % 200); spin > 0; --spin) std::this_thread::yield();
    PipelineCall::Answer answer;
    if (attempt > 2) return answer;
    switch (random() % 10) {
      case 0:
        answer.error = std::make_exception_ptr(TransferQueue::RetryLater(0));
        break;
      case 1:
        answer.error = std::make_exception_ptr(std::runtime_error("flaky network"));
        break;
      case 2:
        answer.error = std::make_exception_ptr(TransferQueue::PermanentFailure("refused"));
        break;
      case 3:
        answer.error = std::make_exception_ptr(TransferQueue::DropReason("gone"));
        break;
      default:
        break;
    }
    return answer;
  });

  std::weak_ptr<TransferQueue> weak = queue_;
  auto followUps = std::make_shared<std::atomic<int>>(0);
  auto dir = dir_;
  queue_->addOutcomeHandler([weak, followUps, dir](const TransferOutcome& outcome) {
    const auto* uploaded = std::get_if<TransferOutcome::Uploaded>(&outcome.value);
    if (!uploaded || followUps->fetch_add(1) >= 200) return;
    if (auto queue = weak.lock()) {
      queue->enqueueDownload(
          DownloadJob(uploaded->file.id, (dir / uploaded->file.id).string(),
                      TransferOrigin::manual(), std::nullopt, DownloadJob::Collision::overwrite),
          uploaded->job.name, 1);
    }
  });
  auto changes = std::make_shared<std::atomic<int>>(0);
  queue_->setChangeHandler([weak, changes] {
    if (changes->fetch_add(1) % 200 != 0) return;
    if (auto queue = weak.lock()) queue->stats();
  });
  queue_->start();

  std::atomic<int> enqueuersDone{0};
  std::atomic<int> enqueued{0};
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t, &enqueuersDone, &enqueued] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string name = "t" + std::to_string(t) + "-" + std::to_string(i);
        // Every fourth job shares a sync path with jobs of other threads, so replaced and
        // keyless twins are frequent.
        const auto origin = i % 4 == 0 ? TransferOrigin::sync("root", "p" + std::to_string(i % 40))
                                       : TransferOrigin::camera(name);
        if (i % 5 == 0) {
          queue_->enqueueDownload(DownloadJob("file-" + name, (dir_ / name).string(), origin,
                                              std::nullopt, DownloadJob::Collision::overwrite),
                                  name, 1);
        } else {
          queue_->enqueueUpload(UploadJob(UploadRequest{.sourcePath = (dir_ / name).string(),
                                                        .folderId = "folder",
                                                        .name = name,
                                                        .clientFileId = "c-" + name,
                                                        .origin = origin}),
                                "id-" + name);
        }
        ++enqueued;
      }
      ++enqueuersDone;
    });
  }
  threads.emplace_back([this, &enqueuersDone, &enqueued] {
    std::mt19937 random(7);
    int round = 0;
    int lastSeen = 0;
    while (enqueuersDone < kThreads) {
      // One disturbance per few jobs enqueued, so that the rows keep changing under it.
      if (enqueued < lastSeen + 5) {
        std::this_thread::yield();
        continue;
      }
      lastSeen = enqueued;
      switch (round++ % 6) {
        case 0:
          queue_->setPaused(true);
          queue_->setPaused(false);
          break;
        case 1:
          queue_->cancel("id-t" + std::to_string(random() % kThreads) + "-" +
                         std::to_string(random() % kPerThread));
          break;
        case 2:
          queue_->stop();
          queue_->start();
          break;
        case 3:
          queue_->nudge();
          break;
        case 4:
          if (round % 5 == 0) queue_->retryFailed();
          break;
        default:
          if (round % 7 == 0) queue_->cancelAll(true);
          break;
      }
    }
  });
  threads.clear();

  queue_->setPaused(false);
  queue_->start();
  // Counted in SQL: reading every row this often would slow the queue down.
  const auto unfinished = [&] {
    return index_->withDatabaseForTesting([](SQLiteDatabase& db) {
      return db.query("SELECT COUNT(*) AS n FROM transfers WHERE state IN (0,1,4)")
          .front()
          .integer("n")
          .value_or(-1);
    });
  };
  // Retries that wait for a back-off are made due whenever the work has stalled.
  std::int64_t last = -1;
  const bool done = eventually(
      [&] {
        const auto left = unfinished();
        if (left == 0 && pipeline_->inFlight() == 0) return true;
        if (left == last && pipeline_->inFlight() == 0) queue_->nudge();
        last = left;
        return false;
      },
      std::chrono::seconds(120), std::chrono::milliseconds(20));
  ASSERT_TRUE(done) << "the queue did not settle";
  for (const auto& record : queue_->snapshot()) {
    EXPECT_EQ(record.state, State::failed) << record.id;
  }
  EXPECT_LE(pipeline_->maxInFlight(), 3);
  EXPECT_FALSE(pipeline_->overlapped());
  EXPECT_GT(pipeline_->callCount(), 500u);
}

}  // namespace
}  // namespace tw
