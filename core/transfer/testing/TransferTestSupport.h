#pragma once

// Test helpers of the transfer queue's tests: a pipeline whose every call waits for the test
// to answer it, a fixed random source, and a fixture with a queue over a fresh index.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/foundation/concurrency/Clock.h"
#include "core/foundation/concurrency/Mutex.h"
#include "core/foundation/concurrency/OneShot.h"
#include "core/foundation/concurrency/RandomSource.h"
#include "core/foundation/testing/Eventually.h"
#include "core/index/LocalIndex.h"
#include "core/transfer/TransferQueue.h"

namespace tw::testing_support {

// uniform(low, high) gives the point `fraction` of the way from low to high.
class FixedRandom final : public RandomSource {
 public:
  explicit FixedRandom(double fraction) : fraction_(fraction) {}
  double uniform(double low, double high) override { return low + fraction_ * (high - low); }

 private:
  const double fraction_;
};

// One call of the scripted pipeline, waiting for its answer.
struct PipelineCall {
  struct Answer {
    std::exception_ptr error;                // thrown when set
    std::optional<std::string> movedAside;   // downloads
    std::function<void(UploadJob&)> change;  // applied to an upload's job before it returns
    // Run on the job's thread once answered, with what the pipeline was given.
    std::function<void(const TransferJobContext&, TransferRecord&)> inside;

    static Answer changing(std::function<void(UploadJob&)> change) {
      Answer a;
      a.change = std::move(change);
      return a;
    }
    static Answer movingAside(std::string path) {
      Answer a;
      a.movedAside = std::move(path);
      return a;
    }
  };

  std::string id;
  TransferRecord::Kind kind = TransferRecord::Kind::upload;
  std::optional<UploadJob> upload;
  std::optional<DownloadJob> download;
  bool ignoresStop = false;  // waits for its answer even when the job is cancelled
  OneShot<Answer> answer;
  std::atomic<bool> ended{false};

  void succeed(Answer a = {}) { answer.deliver(std::move(a)); }
  void fail(std::exception_ptr error) {
    Answer a;
    a.error = std::move(error);
    answer.deliver(std::move(a));
  }
  template <class E>
  void fail(E error) {
    fail(std::make_exception_ptr(std::move(error)));
  }
};

// Every call waits until the test answers it (or, unless told otherwise, until the job is
// cancelled, when it throws CancellationError). An automatic answer, when set, replies at once.
class ScriptedPipeline final : public TransferPipeline {
 public:
  using Automatic = std::function<PipelineCall::Answer(const PipelineCall&)>;

  RemoteFile upload(UploadJob& job, TransferRecord& record,
                    const TransferJobContext& context) override {
    auto call = begin(record, context);
    call->upload = job;
    const auto answer = finish(call, context);
    if (answer.change) answer.change(job);
    if (answer.inside) answer.inside(context, record);
    return fileFor(record);
  }

  DownloadResult download(DownloadJob& job, TransferRecord& record,
                          const TransferJobContext& context) override {
    auto call = begin(record, context);
    call->download = job;
    const auto answer = finish(call, context);
    if (answer.inside) answer.inside(context, record);
    return DownloadResult{fileFor(record), LocalStat{7, 1.5, 9, false}, answer.movedAside};
  }

  // Records the abort; while aborts are held, waits (as an abort that waits for an offline
  // server would) until they are let go.
  void abortUpload(const std::string& uploadId) override {
    std::shared_ptr<OneShot<bool>> gate;
    {
      MutexLock lock(mutex_);
      gate = abortGate_;
    }
    if (gate) gate->wait();
    MutexLock lock(mutex_);
    aborted_.push_back(uploadId);
  }
  void holdAborts() {
    MutexLock lock(mutex_);
    abortGate_ = std::make_shared<OneShot<bool>>();
  }
  void letAbortsGo() {
    MutexLock lock(mutex_);
    if (abortGate_) abortGate_->deliver(true);
    abortGate_.reset();
  }

  void setAutomatic(Automatic automatic) {
    MutexLock lock(mutex_);
    automatic_ = std::move(automatic);
  }
  void ignoreStopFor(const std::string& id) {
    MutexLock lock(mutex_);
    ignoreStop_.insert(id);
  }

  // The n-th call (from 0), once it has begun.
  std::shared_ptr<PipelineCall> call(
      std::size_t n, std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    std::shared_ptr<PipelineCall> found;
    eventually(
        [&] {
          MutexLock lock(mutex_);
          if (calls_.size() > n) found = calls_[n];
          return found != nullptr;
        },
        deadline);
    if (!found) ADD_FAILURE() << "pipeline call " << n << " never came";
    return found;
  }
  // The n-th call (from 0) for one transfer id, once it has begun.
  std::shared_ptr<PipelineCall> callFor(
      const std::string& id, std::size_t n = 0,
      std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    std::shared_ptr<PipelineCall> found;
    eventually(
        [&] {
          MutexLock lock(mutex_);
          std::size_t seen = 0;
          for (const auto& c : calls_) {
            if (c->id == id && seen++ == n) found = c;
          }
          return found != nullptr;
        },
        deadline);
    if (!found) ADD_FAILURE() << "pipeline call " << n << " for " << id << " never came";
    return found;
  }
  std::size_t callCount() const {
    MutexLock lock(mutex_);
    return calls_.size();
  }
  std::size_t callsFor(const std::string& id) const {
    MutexLock lock(mutex_);
    std::size_t n = 0;
    for (const auto& c : calls_) n += c->id == id;
    return n;
  }
  int inFlight() const { return inFlight_; }
  int maxInFlight() const { return maxInFlight_; }
  bool overlapped() const { return overlapped_; }
  std::vector<std::string> aborted() const {
    MutexLock lock(mutex_);
    return aborted_;
  }

 private:
  std::shared_ptr<PipelineCall> begin(const TransferRecord& record,
                                      const TransferJobContext& context) {
    context.throwIfCancelled();
    auto call = std::make_shared<PipelineCall>();
    call->id = record.id;
    call->kind = record.kind;
    MutexLock lock(mutex_);
    call->ignoresStop = ignoreStop_.count(record.id) > 0;
    if (!runningIds_.insert(record.id).second) overlapped_ = true;
    calls_.push_back(call);
    const int now = ++inFlight_;
    int seen = maxInFlight_;
    while (now > seen && !maxInFlight_.compare_exchange_weak(seen, now)) {
    }
    return call;
  }

  PipelineCall::Answer finish(const std::shared_ptr<PipelineCall>& call,
                              const TransferJobContext& context) {
    struct End {
      ScriptedPipeline* pipeline;
      PipelineCall* call;
      ~End() {
        MutexLock lock(pipeline->mutex_);
        pipeline->runningIds_.erase(call->id);
        --pipeline->inFlight_;
        call->ended = true;
      }
    } end{this, call.get()};
    Automatic automatic;
    {
      MutexLock lock(mutex_);
      automatic = automatic_;
    }
    if (automatic) call->answer.deliver(automatic(*call));
    const auto answer =
        call->ignoresStop ? call->answer.wait() : call->answer.wait(context.stopToken());
    if (answer.error) std::rethrow_exception(answer.error);
    // Like a real pipeline, a job cancelled while it worked stops at its next step.
    if (!call->ignoresStop) context.throwIfCancelled();
    return answer;
  }

  static RemoteFile fileFor(const TransferRecord& record) {
    RemoteFile file;
    file.id = "file-" + record.id;
    file.folderId = "folder";
    file.blobId = "blob";
    file.version = 1;
    return file;
  }

  mutable Mutex mutex_;  // guards everything below but the atomic counters
  std::vector<std::shared_ptr<PipelineCall>> calls_ GUARDED_BY(mutex_);
  std::set<std::string> runningIds_ GUARDED_BY(mutex_);
  std::set<std::string> ignoreStop_ GUARDED_BY(mutex_);
  std::vector<std::string> aborted_ GUARDED_BY(mutex_);
  std::shared_ptr<OneShot<bool>> abortGate_ GUARDED_BY(mutex_);
  Automatic automatic_ GUARDED_BY(mutex_);
  std::atomic<int> inFlight_{0};
  std::atomic<int> maxInFlight_{0};
  std::atomic<bool> overlapped_{false};
};

// A queue over a fresh index in a directory of its own, with a manual clock, a scripted
// pipeline and a random factor of 1.0; records outcomes and change notices.
class QueueFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("tw-transfer-" + std::to_string(::getpid()) +
                                                     "-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir_);
    clock_ = std::make_shared<ManualClock>(Date{1'700'000'000});
    index_ = std::make_shared<LocalIndex>(dir_ / "db" / "index.sqlite", clock_);
    pipeline_ = std::make_shared<ScriptedPipeline>();
    makeQueue(1.0);
  }

  void TearDown() override {
    if (queue_) {
      queue_->stop();
      std::weak_ptr<TransferQueue> weak = queue_;
      queue_.reset();
      EXPECT_TRUE(eventually([&] { return weak.expired(); }));
    }
    index_.reset();
    std::filesystem::remove_all(dir_);
  }

  void makeQueue(double randomFraction) {
    queue_ = TransferQueue::create(index_, pipeline_,
                                   {clock_, std::make_shared<FixedRandom>(randomFraction)});
    queue_->setChangeHandler([this] { ++changes_; });
    queue_->addOutcomeHandler([this](const TransferOutcome& outcome) {
      MutexLock lock(outcomesMutex_);
      outcomes_.push_back(outcome);
    });
  }

  std::string writeFile(const std::string& name, const std::string& content = "hello") {
    const auto path = dir_ / name;
    std::ofstream(path) << content;
    return path.string();
  }

  UploadJob uploadJob(const std::string& name, TransferOrigin origin = TransferOrigin::manual()) {
    return UploadJob(UploadRequest{.sourcePath = writeFile(name),
                                   .folderId = "folder",
                                   .name = name,
                                   .clientFileId = "client-" + name,
                                   .origin = std::move(origin)});
  }

  std::string enqueue(const std::string& name, TransferOrigin origin = TransferOrigin::manual()) {
    return queue_->enqueueUpload(uploadJob(name, std::move(origin)), "id-" + name);
  }

  TransferRecord row(const std::string& id) {
    auto record = index_->transfer(id);
    EXPECT_TRUE(record.has_value()) << id;
    return record.value_or(TransferRecord{});
  }

  bool rowIn(const std::string& id, TransferRecord::State state) {
    const auto record = index_->transfer(id);
    return record && record->state == state;
  }

  std::vector<TransferOutcome> outcomes() {
    MutexLock lock(outcomesMutex_);
    return outcomes_;
  }

  double now() const { return clock_->now().secondsSince1970; }

  std::filesystem::path dir_;
  std::shared_ptr<ManualClock> clock_;
  std::shared_ptr<LocalIndex> index_;
  std::shared_ptr<ScriptedPipeline> pipeline_;
  std::shared_ptr<TransferQueue> queue_;
  std::atomic<int> changes_{0};
  Mutex outcomesMutex_;  // guards outcomes_
  std::vector<TransferOutcome> outcomes_ GUARDED_BY(outcomesMutex_);
};

}  // namespace tw::testing_support
