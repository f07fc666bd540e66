// The pipelines inside a running transfer queue, end to end against the local test server.

#include <gtest/gtest.h>

#include "core/api/testing/ChildProcess.h"
#include "core/foundation/Encoding.h"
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
  // The downloads below run outside the queue on rows of their own, which a running queue would
  // take up too: two jobs on one partial file.
  queue_->stop();
  EXPECT_EQ(requests("PUT", "/storage/uploads/").size(), 2u);
  for (const auto& outcome : outcomes) {
    const auto* uploaded = std::get_if<TransferOutcome::Uploaded>(&outcome.value);
    ASSERT_NE(uploaded, nullptr);
    EXPECT_EQ(downloadContent(uploaded->file.id), content);
  }
}

// Job A opens an upload and sends a part, then stops; job B, of another queue (or process) with
// the same content, uploads it under its own key and completes first; A resumes and completes
// its own upload. The server keeps B's blob, so A's record must carry a key that decrypts it:
// A drops its upload and key and makes its record over the stored blob. Every record reads back.
class RacedUploadE2ETest : public ServerTransferPipelineE2ETest {
 protected:
  static constexpr const char* kChildTest = "RacedUploadChild.DISABLED_UploadOnce";

  void race(const std::function<void(const fs::path& source)>& uploadElsewhere) {
    const std::string content = randomContent(2 * kChunk + 77, 31);
    const fs::path source = writeFile("a.bin", content);
    fault(
        {{"action", "delay"}, {"method", "PUT"}, {"path", "/storage/uploads/*/2"}, {"ms", 60000}});
    startQueue();
    const std::string id = queue_->enqueueUpload(uploadJob(source, "a.bin"), randomUUIDString());
    ASSERT_TRUE(testing_support::eventually(
        [&] { return requests("PUT", "/storage/uploads/").size() == 2; }));
    queue_->stop();
    queue_.reset();
    ASSERT_TRUE(index_->transfer(id)->payload.size() > 0);

    uploadElsewhere(writeFile("b.bin", content));

    pipeline_ = newPipeline(index_);
    startQueue();
    const auto outcomes = waitForOutcomes(1);
    const auto* a = std::get_if<TransferOutcome::Uploaded>(&outcomes[0].value);
    ASSERT_NE(a, nullptr) << "job A did not end uploaded";
    queue_->stop();  // the downloads below run outside it, on rows of their own
    EXPECT_EQ(downloadContent(a->file.id), content);
    // Every record over the blob reads back, whoever made it.
    const auto page = api_->children(root_, std::nullopt, 100);
    ASSERT_EQ(page.files.size(), 2u);
    for (const auto& file : page.files) EXPECT_EQ(downloadContent(file.id), content) << file.id;
  }
};

TEST_F(RacedUploadE2ETest, AnotherQueueStoresTheContentFirst) {
  race([&](const fs::path& source) {
    auto otherIndex = newIndex("other.sqlite");
    auto other = TransferQueue::create(otherIndex, newPipeline(otherIndex));
    std::mutex mutex;
    std::optional<TransferOutcome> outcome;
    other->addOutcomeHandler([&](const TransferOutcome& o) {
      std::lock_guard lock(mutex);
      outcome = o;
    });
    other->start();
    other->enqueueUpload(uploadJob(source, "b.bin"), randomUUIDString());
    ASSERT_TRUE(testing_support::eventually([&] {
      std::lock_guard lock(mutex);
      return outcome.has_value();
    }));
    other->stop();
    EXPECT_TRUE(std::holds_alternative<TransferOutcome::Uploaded>(outcome->value));
  });
}

TEST_F(RacedUploadE2ETest, AnotherProcessStoresTheContentFirst) {
  race([&](const fs::path& source) {
    testing::ChildProcess child(
        kChildTest, {{"SERVER", server_->baseUrl()},
                     {"EMAIL", email_},
                     {"MASTER_KEY", Hex::encode(Bytes(mk_.bytes().begin(), mk_.bytes().end()))},
                     {"FOLDER", root_},
                     {"SOURCE", source.string()},
                     {"DIR", (dir_ / "child").string()}});
    EXPECT_TRUE(child.succeeded());
  });
}

// The other process of AnotherProcessStoresTheContentFirst: signs in to the same account and
// uploads one file through a queue of its own.
TEST(RacedUploadChild, DISABLED_UploadOnce) {
  const auto param = [](const char* name) { return testing::childParameter(name).value_or(""); };
  const fs::path dir = param("DIR");
  fs::create_directories(dir);
  auto api = std::make_shared<APIClient>(
      TWConfiguration(*URL::parse(param("SERVER")), std::nullopt, std::nullopt, "group.e2e"),
      KeychainStore::inMemory(), nullptr, APIClient::Environment{.lockDirectory = dir / "locks"});
  LoginRequest login;
  login.email = param("EMAIL");
  login.authKey = testing::testAuthKey();
  login.deviceName = "Other Mac";
  const AuthResponse session = api->login(login);
  api->setTokens(TokenPair{session.accessToken, session.refreshToken});
  const MasterKey mk(Hex::decode(param("MASTER_KEY")).value_or(Bytes{}));
  auto index = std::make_shared<LocalIndex>(dir / "index.sqlite");
  auto queue =
      TransferQueue::create(index, std::make_shared<ServerTransferPipeline>(PipelineServices{
                                       .api = api,
                                       .index = index,
                                       .transport = std::make_shared<ForegroundBlobTransport>(api),
                                       .masterKey = [&] { return std::optional<MasterKey>(mk); },
                                       .deviceName = [] { return std::string("Other Mac"); }}));
  OneShot<TransferOutcome> outcome;
  queue->addOutcomeHandler([&](const TransferOutcome& o) { outcome.deliver(o); });
  queue->start();
  queue->enqueueUpload(UploadJob(UploadRequest{.sourcePath = param("SOURCE"),
                                               .folderId = param("FOLDER"),
                                               .name = "b.bin",
                                               .clientFileId = randomUUIDString(),
                                               .origin = TransferOrigin::manual()}),
                       randomUUIDString());
  const TransferOutcome result = outcome.wait();
  queue->stop();
  EXPECT_TRUE(std::holds_alternative<TransferOutcome::Uploaded>(result.value));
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
