// The pipelines inside a running transfer queue, end to end against the local test server.

#include <gtest/gtest.h>

#include "core/transfer/testing/PipelineTestSupport.h"

namespace tw {
namespace {

namespace fs = std::filesystem;

class ServerTransferPipelineE2ETest : public testing_support::PipelineE2E {
 protected:
  void startQueue() {
    queue_ = TransferQueue::create(index_, pipeline_);
    queue_->addOutcomeHandler([this](const TransferOutcome& outcome) {
      std::lock_guard lock(mutex_);
      outcomes_.push_back(outcome);
    });
    queue_->setOwnWriteHandler([this](const std::string& path, const LocalStat& stat) {
      std::lock_guard lock(mutex_);
      ownWrites_.emplace_back(path, stat);
    });
    queue_->start();
  }

  std::vector<TransferOutcome> waitForOutcomes(std::size_t count) {
    EXPECT_TRUE(testing_support::eventually(
        [&] {
          std::lock_guard lock(mutex_);
          return outcomes_.size() >= count;
        },
        std::chrono::seconds(120)));
    std::lock_guard lock(mutex_);
    return outcomes_;
  }

  std::mutex mutex_;
  std::vector<TransferOutcome> outcomes_;
  std::vector<std::pair<std::string, LocalStat>> ownWrites_;
};

// Three jobs with the same content run at once: the content goes up once and every record
// carries a key that opens it.
TEST_F(ServerTransferPipelineE2ETest, SameContentAtOnceIsSentOnceAndEveryRecordDecrypts) {
  const std::string content = randomContent(kChunk + 1000, 21);
  startQueue();
  clearLog();
  for (const std::string name : {"one.bin", "two.bin", "three.bin"}) {
    queue_->enqueueUpload(uploadJob(writeFile(name, content), name), randomUUIDString());
  }
  const auto outcomes = waitForOutcomes(3);
  EXPECT_EQ(requests("PUT", "/storage/uploads/").size(), 2u);
  for (const auto& outcome : outcomes) {
    const auto* uploaded = std::get_if<TransferOutcome::Uploaded>(&outcome.value);
    ASSERT_NE(uploaded, nullptr);
    EXPECT_EQ(downloadContent(uploaded->file.id), content);
  }
}

// The queue is stopped while a part is on its way (as when the process quits); a queue started
// later over the same index sends only the parts the server lacks.
TEST_F(ServerTransferPipelineE2ETest, StoppedUploadResumesInTheNextQueue) {
  const std::string content = randomContent(2 * kChunk + 9, 23);
  fault({{"action", "delay"}, {"method", "PUT"}, {"path", "/storage/uploads/*/2"}, {"ms", 60000}});
  startQueue();
  const std::string id = queue_->enqueueUpload(uploadJob(writeFile("big.bin", content), "big.bin"),
                                               randomUUIDString());
  ASSERT_TRUE(testing_support::eventually(
      [&] { return requests("PUT", "/storage/uploads/").size() == 2; }));
  queue_->stop();
  queue_.reset();  // its row may stay "running", as after a crash
  EXPECT_EQ(index_->transfer(id)->attempts, 0);

  pipeline_ = newPipeline(index_);
  clearLog();
  startQueue();
  const auto uploaded = std::get<TransferOutcome::Uploaded>(waitForOutcomes(1)[0].value);
  std::vector<std::string> parts;
  for (const auto& r : requests("PUT", "/storage/uploads/")) {
    parts.push_back(r.path.substr(r.path.rfind('/') + 1));
  }
  EXPECT_EQ(parts, (std::vector<std::string>{"2", "3"}));
  EXPECT_EQ(downloadContent(uploaded.file.id), content);
}

TEST_F(ServerTransferPipelineE2ETest, UploadThenDownloadThroughTheQueue) {
  const std::string content = randomContent(3000, 22);
  startQueue();
  queue_->enqueueUpload(uploadJob(writeFile("a.txt", content), "a.txt"), randomUUIDString());
  const auto uploaded = std::get<TransferOutcome::Uploaded>(waitForOutcomes(1)[0].value);
  EXPECT_EQ(uploaded.job.name, "a.txt");

  const fs::path destination = dir_ / "sync" / "deep" / "a.txt";
  const std::string id = queue_->enqueueDownload(
      DownloadJob(uploaded.file.id, destination.string(), TransferOrigin::sync("root", "a.txt"),
                  std::nullopt, DownloadJob::Collision::conflictCopy),
      "a.txt", 3000);
  const auto downloaded = std::get<TransferOutcome::Downloaded>(waitForOutcomes(2)[1].value);
  EXPECT_EQ(readFile(destination), content);
  EXPECT_EQ(downloaded.stat, *LocalStat::of(destination));
  EXPECT_EQ(index_->transfer(id)->state, TransferRecord::State::done);
  std::lock_guard lock(mutex_);
  ASSERT_EQ(ownWrites_.size(), 1u);
  EXPECT_EQ(ownWrites_[0].first, destination.string());
  EXPECT_EQ(ownWrites_[0].second, downloaded.stat);
}

}  // namespace
}  // namespace tw
