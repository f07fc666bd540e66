/*
 * Tests how a blocking upload call is resumed by the outcome of a queued job, with the outcomes
 * and their timing under the test's control. An upload inserts a row through the gated store, the
 * queue hands the job to the scripted pipeline, and the answer given there comes back to the
 * caller as a result. Holding an insert open lets a cancellation or an outcome arrive before the
 * enqueue has returned. The bookkeeping counters then show whether callers were resumed once and
 * whether an entry was left behind.
 */
#include "core/fileprovider/UploadWaiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <optional>
#include <random>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/foundation/concurrency/Mutex.h"
#include "core/foundation/concurrency/OneShot.h"
#include "core/foundation/testing/EventCounter.h"
#include "core/foundation/testing/Eventually.h"
#include "core/transfer/testing/TransferTestSupport.h"

namespace tw {
namespace {

using testing_support::eventually;
using testing_support::PipelineCall;
using Bookkeeping = UploadWaiter::Bookkeeping;
using Failure = UploadWaiter::Failure;
using Result = UploadWaiter::Result;

// The queue's rows in a local index, with a gate that can hold an insert after it has been
// committed: the enqueue that made it has then not returned yet, while the row is there for the
// queue to run or cancel. Optionally yields a random while after every insert, to shake the
// order of enqueues and outcomes.
class GatedStore final : public TransferStore {
 public:
  explicit GatedStore(std::shared_ptr<LocalIndex> index) : index_(std::move(index)) {}

  // The row is committed before anything else happens, so a test that learns the id can already
  // find the row in the index. What the index returned is passed on unchanged after the hold or
  // the yields.
  std::vector<TransferRecord> insertTransfer(const TransferRecord& record,
                                             const std::optional<std::string>& dedupeKey) override {
    auto superseded = index_->insertTransfer(record, dedupeKey);
    std::shared_ptr<OneShot<bool>> gate;
    bool jitter = false;
    {
      MutexLock lock(mutex_);
      inserted_.push_back(record.id);
      // Taking the gate out under the lock makes it serve a single insert; later inserts pass
      // freely while this one is held.
      gate = std::exchange(gate_, nullptr);
      jitter = jitter_;
    }
    // Counted after the id has been stored, so a waiter woken by the count finds it, and before
    // the gate, so a test can learn the id of an insert that is still held.
    insertions_.count();
    // The wait is outside the mutex. Under it, a held insert would block inserted() and other
    // inserts.
    if (gate) gate->wait();
    if (jitter) {
      // One generator per thread, so drawing a number needs no lock and adds no ordering between
      // the inserting threads.
      thread_local std::minstd_rand random(std::random_device{}());
      // Gives 0 to 49 yields, so some inserts return at once and others let the queue get ahead of
      // them.
      for (auto n = random() % 50; n > 0; --n) std::this_thread::yield();
    }
    return superseded;
  }
  void updateTransfer(const TransferRecord& record) override { index_->updateTransfer(record); }
  void setTransferProgress(std::string_view id, std::int64_t progress,
                           std::int64_t total) override {
    index_->setTransferProgress(id, progress, total);
  }
  std::optional<TransferRecord> transfer(std::string_view id) override {
    return index_->transfer(id);
  }
  std::vector<TransferRecord> transfers(
      const std::optional<std::vector<TransferRecord::State>>& states,
      std::int64_t limit) override {
    return index_->transfers(states, limit);
  }
  std::vector<TransferRecord> checkedTransfers(
      const std::optional<std::vector<TransferRecord::State>>& states) override {
    return index_->checkedTransfers(states);
  }
  std::vector<TransferRecord> runnableTransfers(std::int64_t limit, Date now) override {
    return index_->runnableTransfers(limit, now);
  }
  std::optional<Date> nextTransferWakeup() override { return index_->nextTransferWakeup(); }
  void deleteTransfer(std::string_view id) override { index_->deleteTransfer(id); }
  void pruneDoneTransfers(double olderThanSeconds) override {
    index_->pruneDoneTransfers(olderThanSeconds);
  }
  void resetRunningTransfers() override { index_->resetRunningTransfers(); }
  void setTransfersPaused(bool paused) override { index_->setTransfersPaused(paused); }
  std::vector<TransferRecord> retryFailedTransfers() override {
    return index_->retryFailedTransfers();
  }
  void makePendingTransfersDue(Date now, std::int64_t limit) override {
    index_->makePendingTransfersDue(now, limit);
  }
  void log(std::string_view kind, std::string_view title, const std::optional<std::string>& detail,
           bool isError) override {
    index_->log(kind, title, detail, isError);
  }

  // Holds the next insert until the returned gate is opened.
  std::shared_ptr<OneShot<bool>> holdNextInsert() {
    // Call this before the upload it is meant for. A second call before an insert replaces the
    // first gate, which then holds nothing.
    auto gate = std::make_shared<OneShot<bool>>();
    MutexLock lock(mutex_);
    gate_ = gate;
    return gate;
  }
  void setJitter(bool jitter) {
    MutexLock lock(mutex_);
    jitter_ = jitter;
  }
  // The id of the n-th insert (from 0), once it has been committed.
  std::string inserted(int n) {
    // The count is one ahead of the index: inserted(0) waits for a count of 1. A timeout is
    // recorded as a test failure and gives an empty string instead of reading past the end.
    EXPECT_TRUE(insertions_.waitFor(n + 1, std::chrono::seconds(20))) << "insert " << n;
    MutexLock lock(mutex_);
    return static_cast<int>(inserted_.size()) > n ? inserted_[n] : std::string();
  }
  int insertCount() { return insertions_.value(); }

 private:
  const std::shared_ptr<LocalIndex> index_;
  EventCounter insertions_;
  Mutex mutex_;  // guards everything below
  std::vector<std::string> inserted_ GUARDED_BY(mutex_);
  std::shared_ptr<OneShot<bool>> gate_ GUARDED_BY(mutex_);
  bool jitter_ GUARDED_BY(mutex_) = false;
};

// A TransferQueue over the scripted pipeline and the gated store, with a waiter over it.
class UploadWaiterTest : public testing_support::QueueFixture {
 protected:
  // The base fixture's queue is stopped and replaced by one that writes through the gated store.
  // The test's own outcome handler is added before the waiter exists, so it is in place for the
  // first job.
  void SetUp() override {
    QueueFixture::SetUp();
    queue_->stop();
    store_ = std::make_shared<GatedStore>(index_);
    queue_ = TransferQueue::create(store_, pipeline_,
                                   {clock_, std::make_shared<testing_support::FixedRandom>(1.0)});
    queue_->addOutcomeHandler([this](const TransferOutcome& outcome) {
      MutexLock lock(outcomesMutex_);
      outcomes_.push_back(outcome);
    });
    waiter_ = UploadWaiter::create(queue_);
  }

  void TearDown() override {
    // A waiter that still had an enqueue under way would keep the queue beyond this point.
    EXPECT_TRUE(eventually([&] { return waiter_.use_count() == 1; }));
    waiter_.reset();
    QueueFixture::TearDown();
  }

  // Runs one upload on a thread of its own; the future holds its result or its error.
  std::future<Result> startUpload(UploadJob job, std::stop_token stop = {}) {
    // The task owns a copy of the waiter pointer and of the job, so it doesn't depend on the
    // caller's locals. That copy also raises the use count that settles() and TearDown look at.
    return std::async(std::launch::async, [waiter = waiter_, job = std::move(job), stop] {
      return waiter->upload(job, stop);
    });
  }

  static Result await(std::future<Result>& result) {
    // A timeout only records a failure; get() below still blocks until the upload ends. It also
    // rethrows what the upload threw, which is how tests see a cancellation, and it uses up the
    // future.
    EXPECT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    return result.get();
  }

  static bool isReady(std::future<Result>& result) {
    // A zero wait polls without blocking. The tasks are launched with the async policy, so the
    // status is ready or timeout and not deferred. The future must not have been read by await()
    // yet.
    return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }

  // Whether the waiter holds nothing for any job and no enqueue is under way.
  bool settles() {
    return eventually([&] {
      // One snapshot is used for the four checks, so they describe the same moment. Polling is
      // needed because an enqueue may still be returning after its caller was resumed.
      const Bookkeeping b = waiter_->bookkeeping();
      return b.waiting == 0 && b.ids == 0 && b.enqueued == 0 && b.cancelledIds == 0 &&
             waiter_.use_count() == 1;
    });
  }

  std::shared_ptr<GatedStore> store_;
  std::shared_ptr<UploadWaiter> waiter_;
};

TEST_F(UploadWaiterTest, AnUploadedJobResumesItsCallerWithTheFileAndTheJob) {
  auto result = startUpload(uploadJob("a.txt"));
  const auto call = pipeline_->call(0);
  // The id the waiter gave the job is the same in the stored row and in the pipeline call, which
  // is what ties an outcome to its caller.
  EXPECT_EQ(call->id, store_->inserted(0));
  EXPECT_EQ(call->id.size(), 36u);
  EXPECT_EQ(call->id.find_first_not_of("0123456789abcdef-"), std::string::npos) << call->id;
  // The answer renames the job on the way, so the result shows whether the caller gets the job
  // from the outcome or the one it passed in.
  call->succeed(PipelineCall::Answer::changing([](UploadJob& job) { job.name = "a (2).txt"; }));

  const auto uploaded = std::get<Result::Uploaded>(await(result).value);
  EXPECT_EQ(uploaded.file.id, "file-" + call->id);
  EXPECT_EQ(uploaded.job.name, "a (2).txt");  // as the queue reported it
  EXPECT_EQ(uploaded.job.sourcePath, (dir_ / "a.txt").string());
  EXPECT_TRUE(settles());
  EXPECT_EQ(waiter_->bookkeeping().resumed, 1);
}

TEST_F(UploadWaiterTest, FailedAndDroppedJobsFailTheirCallers) {
  const struct {
    const char* name;
    std::exception_ptr error;
    Failure expected;
  } cases[] = {
      {"missing.txt", std::make_exception_ptr(APIError::notFound()),
       Failure(APIError::notFound().what(), APIError::notFound())},
      {"quota.txt", std::make_exception_ptr(APIError::quotaExceeded()),
       Failure(APIError::quotaExceeded().what(), APIError::quotaExceeded())},
      {"gone.txt", std::make_exception_ptr(TransferQueue::DropReason("Source file is gone")),
       Failure("Source file is gone", std::nullopt)},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto result = startUpload(uploadJob(c.name));
    // Each case is awaited before the next one starts, so the call number matches the case: 0 for
    // missing.txt, 1 for quota.txt, 2 for gone.txt.
    pipeline_->call(n++)->fail(c.error);
    EXPECT_EQ(std::get<Failure>(await(result).value), c.expected) << c.name;
  }
  EXPECT_TRUE(settles());
}

TEST_F(UploadWaiterTest, AFailedEnqueueFailsTheCallerWithTheErrorsText) {
  UploadJob job = uploadJob("a.txt");
  // The byte 0xff cannot occur in UTF-8, so the job is refused before a row is inserted and the
  // count below stays 0.
  job.sourcePath = (dir_ / "not-utf8-\xff.txt").string();
  const Result result = waiter_->upload(job);
  EXPECT_EQ(std::get<Failure>(result.value),
            Failure("The path of the file to upload is not valid UTF-8", std::nullopt));
  EXPECT_EQ(store_->insertCount(), 0);
  EXPECT_TRUE(settles());
}

TEST_F(UploadWaiterTest, TwoConcurrentFirstUploadsRegisterOneHandler) {
  // Both threads pass the latch together, so that their first use of the waiter overlaps. If each
  // registered a handler, the two outcomes would be counted four times instead of twice.
  std::latch start(2);
  auto first = std::async(std::launch::async, [&] {
    start.arrive_and_wait();
    return waiter_->upload(uploadJob("a.txt"));
  });
  auto second = std::async(std::launch::async, [&] {
    start.arrive_and_wait();
    return waiter_->upload(uploadJob("b.txt"));
  });
  pipeline_->call(0)->succeed();
  pipeline_->call(1)->succeed();
  EXPECT_TRUE(std::holds_alternative<Result::Uploaded>(await(first).value));
  EXPECT_TRUE(std::holds_alternative<Result::Uploaded>(await(second).value));
  // Each outcome reached the waiter once: one handler.
  EXPECT_EQ(waiter_->bookkeeping().outcomesHandled, 2);
}

TEST_F(UploadWaiterTest, ACallerCancelledAlreadyStartsTheQueueButEnqueuesNothing) {
  queue_->enqueueUpload(uploadJob("earlier.txt"), "earlier");  // waits for a start
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(waiter_->upload(uploadJob("a.txt"), stop.get_token()), CancellationError);
  // The one insert is the row made directly on the queue; the cancelled upload added none. It
  // still counts as one resumed caller.
  EXPECT_EQ(store_->insertCount(), 1);
  EXPECT_EQ(waiter_->bookkeeping().resumed, 1);

  // The queue was started and the handler registered: the earlier row runs and its outcome
  // reaches the waiter.
  pipeline_->call(0)->succeed();
  EXPECT_EQ(pipeline_->call(0)->id, "earlier");
  EXPECT_TRUE(eventually([&] { return waiter_->bookkeeping().outcomesHandled == 1; }));
  EXPECT_EQ(pipeline_->callCount(), 1u);
  EXPECT_TRUE(settles());
}

TEST_F(UploadWaiterTest, CancellingAfterTheEnqueueCancelsTheJobOnTheQueue) {
  std::stop_source stop;
  auto result = startUpload(uploadJob("a.txt"), stop.get_token());
  const auto call = pipeline_->call(0);
  // Waits until the waiter knows the enqueue has returned. Stopping earlier could take the other
  // path, where the id is kept until the enqueue ends.
  ASSERT_TRUE(eventually([&] { return waiter_->bookkeeping().enqueued == 1; }));

  stop.request_stop();
  EXPECT_THROW(await(result), CancellationError);
  // The job was cancelled on the queue: its pipeline call ended and its row is gone.
  EXPECT_TRUE(eventually([&] { return call->ended.load(); }));
  EXPECT_TRUE(eventually([&] { return !index_->transfer(call->id).has_value(); }));
  EXPECT_TRUE(settles());
  EXPECT_EQ(waiter_->bookkeeping().resumed, 1);
  // The cancelled job produces no outcome for the waiter; the caller's single resume came from the
  // stop request.
  EXPECT_EQ(waiter_->bookkeeping().outcomesHandled, 0);
}

TEST_F(UploadWaiterTest, CancellingDuringTheEnqueueCancelsTheJobOnceTheEnqueueReturns) {
  const auto gate = store_->holdNextInsert();
  std::stop_source stop;
  auto result = startUpload(uploadJob("a.txt"), stop.get_token());
  // Once the id is known the row is committed and the enqueue is stuck at the gate, so the stop
  // below falls between the two.
  const std::string id = store_->inserted(0);

  stop.request_stop();
  // The caller is resumed while its enqueue is still held.
  EXPECT_THROW(await(result), CancellationError);
  Bookkeeping b = waiter_->bookkeeping();
  EXPECT_EQ(b.waiting, 0u);
  // The id is remembered as cancelled because the enqueue is still under way. The job is still in
  // the index at this point and is cancelled when the enqueue returns.
  EXPECT_EQ(b.cancelledIds, 1u);
  EXPECT_EQ(b.enqueued, 0u);
  EXPECT_TRUE(index_->transfer(id).has_value());

  gate->deliver(true);
  EXPECT_TRUE(eventually([&] { return !index_->transfer(id).has_value(); }));
  EXPECT_TRUE(settles());
  b = waiter_->bookkeeping();
  // The late return must not add the job to the enqueued ones, since no caller is left to take it
  // out again.
  EXPECT_EQ(b.enqueued, 0u);
  EXPECT_EQ(b.resumed, 1);
}

TEST_F(UploadWaiterTest, AnUploadedOutcomeBeforeTheEnqueueReturnsResumesTheCaller) {
  // An answer without an error counts as success, so the job can finish without the test replying
  // to its call.
  pipeline_->setAutomatic([](const PipelineCall&) { return PipelineCall::Answer{}; });
  const auto gate = store_->holdNextInsert();
  auto result = startUpload(uploadJob("a.txt"));
  const std::string id = store_->inserted(0);
  queue_->nudge();  // runs the committed row while its enqueue is held

  const auto uploaded = std::get<Result::Uploaded>(await(result).value);
  EXPECT_EQ(uploaded.file.id, "file-" + id);
  // The outcome has already removed the entry although the enqueue is still held. When the enqueue
  // returns, it has to notice that and not put the job back.
  EXPECT_EQ(waiter_->bookkeeping().ids, 0u);

  gate->deliver(true);
  // The late end of the enqueue keeps no stale id.
  EXPECT_TRUE(settles());
  EXPECT_EQ(waiter_->bookkeeping().enqueued, 0u);
}

TEST_F(UploadWaiterTest, DownloadedOutcomesChangeNothing) {
  auto result = startUpload(uploadJob("a.txt"));
  const auto upload = pipeline_->call(0);
  // The upload has to be fully registered first; otherwise the counts checked after the download
  // could still be changing for the upload's own reasons.
  ASSERT_TRUE(eventually([&] { return waiter_->bookkeeping().enqueued == 1; }));
  queue_->enqueueDownload(DownloadJob("file-x", (dir_ / "x.txt").string(), TransferOrigin::manual(),
                                      std::nullopt, DownloadJob::Collision::overwrite),
                          "x.txt", 5);
  pipeline_->call(1)->succeed();
  // The download's outcome does reach the handler and is counted, so the unchanged entries below
  // show that it was ignored and not merely late.
  ASSERT_TRUE(eventually([&] { return waiter_->bookkeeping().outcomesHandled == 1; }));
  const Bookkeeping b = waiter_->bookkeeping();
  EXPECT_EQ(b.waiting, 1u);
  EXPECT_EQ(b.ids, 1u);
  EXPECT_EQ(b.enqueued, 1u);
  EXPECT_FALSE(isReady(result));

  upload->succeed();
  EXPECT_TRUE(std::holds_alternative<Result::Uploaded>(await(result).value));
}

TEST_F(UploadWaiterTest, ASecondUploadOfAWaitingPathIsRefusedAndLeavesTheFirstAlone) {
  const UploadJob job = uploadJob("a.txt");
  auto first = startUpload(job);
  // The first upload has reached the pipeline, so its path is surely registered as waiting when
  // the second one arrives.
  const auto call = pipeline_->call(0);

  const Result second = waiter_->upload(job);
  EXPECT_EQ(std::get<Failure>(second.value),
            Failure("An upload of this file is already waiting.", std::nullopt));
  // A cancelled duplicate does not cancel the wait it was refused for.
  std::stop_source stop;
  stop.request_stop();
  EXPECT_THROW(waiter_->upload(job, stop.get_token()), CancellationError);
  EXPECT_EQ(store_->insertCount(), 1);
  EXPECT_EQ(waiter_->bookkeeping().waiting, 1u);
  EXPECT_FALSE(isReady(first));

  call->succeed();
  EXPECT_TRUE(std::holds_alternative<Result::Uploaded>(await(first).value));
  // Three calls ended: the refused duplicate, the cancelled duplicate and the first upload. Only
  // the first one made a row and a pipeline call.
  EXPECT_EQ(waiter_->bookkeeping().resumed, 3);
  EXPECT_EQ(pipeline_->callCount(), 1u);
}

// Both parts must match. The same text with another API error or with none is unequal, and the
// text is compared with its case, so "cancelled" differs from "Cancelled".
TEST(UploadWaiterFailureTest, EqualityComparesMessagesAndAPIErrors) {
  const struct {
    Failure failure;
    bool equalsCancelled;
  } cases[] = {
      {Failure("Cancelled", APIError::cancelled()), true},
      {Failure("Cancelled", std::nullopt), false},
      {Failure("Cancelled", APIError::notFound()), false},
      {Failure("cancelled", APIError::cancelled()), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.failure == Failure::cancelled(), c.equalsCancelled) << c.failure.message();
  }
  EXPECT_EQ(Failure::cancelled().message(), "Cancelled");
  EXPECT_STREQ(Failure::cancelled().what(), "Cancelled");
  EXPECT_EQ(Failure::cancelled().apiError(), APIError::cancelled());
  EXPECT_EQ(Failure("x", std::nullopt), Failure("x", std::nullopt));
}

// Many uploads at once, a tenth of them cancelled before they start and a third of the rest at a
// random moment, while the pipeline
// answers at once (success, failure or drop) and the store yields after each insert, so that
// outcomes, enqueues and cancellations meet in every order.
TEST_F(UploadWaiterTest, StressEveryCallerIsResumedExactlyOnce) {
  constexpr int kUploads = 200;
  queue_->setMaxConcurrent(8);
  store_->setJitter(true);
  pipeline_->setAutomatic([](const PipelineCall& call) {
    PipelineCall::Answer answer;
    // The answer depends on the job's id alone: remainder 0 succeeds, 1 fails with an API error, 2
    // drops the job.
    switch (std::hash<std::string>{}(call.id) % 3) {
      case 0:
        break;
      case 1:
        answer.error = std::make_exception_ptr(APIError::notFound());
        break;
      default:
        answer.error = std::make_exception_ptr(TransferQueue::DropReason("gone"));
        break;
    }
    return answer;
  });

  std::vector<UploadJob> jobs;
  for (int i = 0; i < kUploads; ++i) jobs.push_back(uploadJob("f" + std::to_string(i)));
  std::vector<std::stop_source> stops(kUploads);
  // Stops uploads 0, 10, 20 and so on up to 190, which makes 20 callers that are cancelled before
  // they start.
  for (int i = 0; i < kUploads; i += 10) stops[i].request_stop();
  std::atomic<int> uploaded{0}, failed{0}, cancelled{0};
  EventCounter finished;
  // One place for each of the 200 callers and one for the canceller, so that no upload begins
  // before the threads are all there.
  std::latch start(kUploads + 1);
  std::vector<std::jthread> callers;
  for (int i = 0; i < kUploads; ++i) {
    callers.emplace_back([&, i] {
      start.arrive_and_wait();
      try {
        const Result result = waiter_->upload(jobs[i], stops[i].get_token());
        (std::holds_alternative<Result::Uploaded>(result.value) ? uploaded : failed)++;
      } catch (const CancellationError&) {
        cancelled++;
      }
      // Counted for every way the upload can end here, after its own counter was raised, so the
      // totals are complete once the count reaches 200.
      finished.count();
    });
  }
  std::jthread canceller([&] {
    // The fixed seed picks the same uploads and yield counts in each run, though the thread timing
    // still varies.
    std::minstd_rand random(7);
    start.arrive_and_wait();
    for (int i = 0; i < kUploads; ++i) {
      if (random() % 3 != 0) continue;
      for (auto n = random() % 200; n > 0; --n) std::this_thread::yield();
      // Stopping a source that was already stopped does nothing, so overlap with the uploads
      // cancelled beforehand is harmless.
      stops[i].request_stop();
    }
  });

  const bool allResumed = finished.waitFor(kUploads, std::chrono::seconds(120));
  EXPECT_TRUE(allResumed) << finished.value() << " of " << kUploads << " callers resumed";
  if (!allResumed) {
    for (auto& stop : stops) stop.request_stop();  // lets the test end instead of hanging
  }
  canceller.join();
  // Destroying the threads joins them, so the counters are final before they are read.
  callers.clear();
  EXPECT_EQ(uploaded + failed + cancelled, kUploads);
  // The 20 uploads stopped beforehand are sure to be cancelled. For the others it depends on
  // whether the stop or the outcome comes first, so only a lower bound holds.
  EXPECT_GE(cancelled, kUploads / 10);
  EXPECT_TRUE(settles());
  EXPECT_EQ(waiter_->bookkeeping().resumed, kUploads);
}

}  // namespace
}  // namespace tw
