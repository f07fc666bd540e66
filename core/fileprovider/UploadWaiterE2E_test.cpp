/*
 * Drives uploads through a waiter, a real transfer queue and a local server, and checks what the
 * blocked caller gets back. A test calls upload, which returns once the job has ended, then reads
 * the result as an uploaded record or a failure, or expects the cancellation error. Faults set on
 * the server beforehand steer a job into a refusal or a long delay. The tests end by checking that
 * the waiter holds no ids, so a job that is over leaves no entry behind.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "core/fileprovider/UploadWaiter.h"
#include "core/foundation/UUID.h"
#include "core/foundation/testing/Eventually.h"
#include "core/transfer/testing/PipelineTestSupport.h"

namespace tw {
namespace {

using testing_support::eventually;
using Result = UploadWaiter::Result;

// A waiter over a real transfer queue on a fresh index, uploading to the local server.
class UploadWaiterE2ETest : public testing_support::PipelineE2E {
 protected:
  void SetUp() override {
    PipelineE2E::SetUp();
    queue_ = TransferQueue::create(index_, pipeline_);
    waiter_ = UploadWaiter::create(queue_);
  }

  // The queue is stopped first, while the index and pipeline it was built on still exist, and the
  // base fixture goes last.
  void TearDown() override {
    queue_->stop();
    waiter_.reset();
    PipelineE2E::TearDown();
  }

  std::shared_ptr<UploadWaiter> waiter_;
};

TEST_F(UploadWaiterE2ETest, UploadsAFileAndReturnsTheServersRecord) {
  const std::string content = randomContent(70'000, 1);
  const Result result = waiter_->upload(uploadJob(writeFile("report.pdf", content), "report.pdf"));
  const auto uploaded = std::get<Result::Uploaded>(result.value);
  EXPECT_EQ(uploaded.file.folderId, root_);
  EXPECT_EQ(nameOf(uploaded.file), "report.pdf");
  EXPECT_EQ(uploaded.job.name, "report.pdf");
  EXPECT_EQ(downloadContent(uploaded.file.id), content);
  EXPECT_EQ(waiter_->bookkeeping().ids, 0u);
}

// A job the queue gives up fails its caller with the queue's text and the server's error when
// there is one; a job the queue drops fails it with the reason and no server error.
TEST_F(UploadWaiterE2ETest, JobsTheQueueGivesUpOrDropsFailTheirCallers) {
  // A random id that no folder was created for, so the two cases using it fail on their
  // destination and need no server fault.
  const std::string missingFolder = randomUUIDString();
  const struct {
    const char* name;
    bool refuseWithQuota;
    std::optional<std::string> folderId;
    TransferOrigin origin;
    std::string messageStart;
    std::optional<APIError::Kind> apiError;
  } cases[] = {
      {"quota.txt", true, std::nullopt, TransferOrigin::manual(), APIError::quotaExceeded().what(),
       APIError::Kind::quotaExceeded},
      {"gone.txt", false, missingFolder, TransferOrigin::manual(),
       "Not uploaded: the folder it was going into", std::nullopt},
      {"synced.txt", false, missingFolder, TransferOrigin::sync("root", "synced.txt"),
       "Skipped: its cloud folder", std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.refuseWithQuota) {
      fault({{"action", "status"},
             {"method", "POST"},
             {"path", "/v1/uploads"},
             {"status", 413},
             {"code", "quota_exceeded"}});
    }
    const Result result =
        waiter_->upload(uploadJob(writeFile(c.name, "hello"), c.name, c.origin, c.folderId));
    const auto& failure = std::get<UploadWaiter::Failure>(result.value);
    EXPECT_TRUE(failure.message().starts_with(c.messageStart)) << failure.message();
    EXPECT_EQ(failure.apiError().has_value(), c.apiError.has_value()) << c.name;
    if (failure.apiError() && c.apiError) {
      EXPECT_EQ(failure.apiError()->kind(), *c.apiError);
    }
  }
  EXPECT_EQ(waiter_->bookkeeping().ids, 0u);
  // Failed jobs count as resumes too: three cases give 3.
  EXPECT_EQ(waiter_->bookkeeping().resumed, 3);
}

TEST_F(UploadWaiterE2ETest, ACancelledCallerLeavesNoJobBehind) {
  const std::string content = randomContent(2 * kChunk + 9, 2);
  // The 60 s delay outlasts the 20 s the caller is given below, so a result within that time comes
  // from the cancellation and not from the part getting through.
  fault({{"action", "delay"}, {"method", "PUT"}, {"path", "/storage/uploads/*/2"}, {"ms", 60000}});
  std::stop_source stop;
  auto result = std::async(std::launch::async, [&] {
    return waiter_->upload(uploadJob(writeFile("big.bin", content), "big.bin"), stop.get_token());
  });
  // The second part is on its way.
  ASSERT_TRUE(eventually([&] { return requests("PUT", "/storage/uploads/").size() == 2; }));

  stop.request_stop();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_THROW(result.get(), CancellationError);
  // The running job was cancelled: its row is gone and the server's upload aborted.
  EXPECT_TRUE(eventually([&] { return queue_->snapshot().empty(); }));
  // The caller can be resumed before the cancellation has reached the server, so the abort request
  // is polled for instead of being expected at once.
  EXPECT_TRUE(eventually([&] {
    for (const auto& r : requests("POST", "/v1/uploads/")) {
      if (r.path.ends_with("/abort")) return true;
    }
    return false;
  }));
  EXPECT_EQ(waiter_->bookkeeping().ids, 0u);
}

}  // namespace
}  // namespace tw
