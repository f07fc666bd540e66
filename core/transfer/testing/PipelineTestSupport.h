/*
 * Gives each test a clean server state, a new account and a new index, while the server process
 * itself lasts for the whole suite. A test writes a source file, makes a job and a stored row for
 * it, and runs attempts on its own thread, so errors reach it directly. Faults are set before an
 * attempt and the request log is read after it. The row must be in the index the pipeline was
 * built over, which is why the helpers all work on index_.
 */
#pragma once

// The end-to-end fixture of the transfer pipelines: a signed-up account on the local test
// server, a fresh local index, the real API client, crypto and blob transport, and helpers to
// run one job attempt, inject faults and read the server's request log.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/api/APIClient.h"
#include "core/api/CurlHTTPSession.h"
#include "core/api/testing/DevServerControl.h"
#include "core/api/testing/TestAccounts.h"
#include "core/foundation/UUID.h"
#include "core/foundation/testing/ScratchDirectory.h"
#include "core/index/LocalIndex.h"
#include "core/keychain/KeychainStore.h"
#include "core/transfer/ServerTransferPipeline.h"
#include "core/transfer/TransferQueue.h"
#include "core/transfer/testing/TransferTestSupport.h"
#include "crypto/MasterKey.h"
#include "crypto/TWCrypto.h"
#include "devserver/testing/DevServerProcess.h"

namespace tw::testing_support {

namespace fs = std::filesystem;

// One request of the server's log.
using testing::LoggedRequest;

class PipelineE2E : public ::testing::Test {
 protected:
  static constexpr std::int64_t kChunk = TWCrypto::effectiveChunkSize;

  // Runs once per suite, before the first SetUp. Starting the server is shared between tests, and
  // the reset in SetUp is what separates them.
  static void SetUpTestSuite() { server_ = std::make_unique<tw::testing::DevServerProcess>(); }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    // Comes before the sign-up, which would otherwise be wiped with the rest. When it fails, SetUp
    // ends here and the test body does not run.
    ASSERT_EQ(control("POST", "/__control/reset").status, 204);
    // writeFile opens its files in this directory, and an ofstream does not create missing
    // directories.
    fs::create_directories(dir_ / "files");
    api_ = std::make_shared<APIClient>(
        TWConfiguration(*URL::parse(server_->baseUrl()), std::nullopt, std::nullopt, "group.e2e"),
        KeychainStore::inMemory(), nullptr,
        APIClient::Environment{.lockDirectory = dir_ / "locks"});
    email_ = "pipe+" + randomUUIDString() + "@example.com";
    const AuthResponse account = tw::testing::signUpTestAccount(*api_, email_);
    root_ = account.user.rootFolderId;
    index_ = newIndex("index.sqlite");
    pipeline_ = newPipeline(index_);
  }

  void TearDown() override {
    // A test that runs a queue keeps it in queue_. It is let go before the pipeline it works with,
    // and both while the fixture still exists, because the pipeline's services call back into it.
    queue_.reset();
    pipeline_.reset();
  }

  std::shared_ptr<LocalIndex> newIndex(const std::string& name) {
    return std::make_shared<LocalIndex>(dir_ / name);
  }

  // The master key is fetched through a callback that reads mk_ at the time of the call, so a test
  // that replaces mk_ changes what existing pipelines get. The callback holds `this`, so no
  // pipeline may use it after the fixture is gone.
  PipelineServices services(std::shared_ptr<LocalIndex> index) {
    return PipelineServices{.api = api_,
                            .index = std::move(index),
                            .transport = std::make_shared<ForegroundBlobTransport>(api_),
                            .masterKey = [this] { return std::optional<MasterKey>(mk_); },
                            .deviceName = [] { return std::string("Test Mac"); }};
  }

  // With a second index this gives another client of the same account and key, with its own local
  // state.
  std::shared_ptr<ServerTransferPipeline> newPipeline(std::shared_ptr<LocalIndex> index) {
    return std::make_shared<ServerTransferPipeline>(services(std::move(index)));
  }

  // --- the server ---------------------------------------------------------------------------

  static HTTPResponse control(const std::string& method, const std::string& path,
                              const std::optional<JSON>& body = std::nullopt) {
    return testing::DevServerControl(server_->baseUrl()).call(method, path, body);
  }

  static void fault(JSON rule) {
    // A failed ASSERT leaves this function but not the test that called it: the test is marked as
    // failed and carries on without the fault.
    ASSERT_EQ(control("POST", "/__control/faults", rule).status, 201) << rule.dump();
  }

  // Call it after the preparations of a test, so that the requests of sign-up and earlier uploads
  // do not count in what requests() returns next.
  static void clearLog() { control("DELETE", "/__control/log"); }

  static std::vector<LoggedRequest> requests() {
    return testing::DevServerControl(server_->baseUrl()).requests();
  }

  static std::vector<LoggedRequest> requests(const std::string& method,
                                             const std::string& pathPrefix) {
    std::vector<LoggedRequest> out;
    for (auto& r : requests()) {
      // The path is matched as a prefix, so a short one also takes in the requests below it.
      // Entries can be moved out because the loop runs over a temporary list that nobody else
      // holds.
      if (r.is(method, pathPrefix)) out.push_back(std::move(r));
    }
    return out;
  }

  // --- local files --------------------------------------------------------------------------

  fs::path writeFile(const std::string& name, const std::string& content) {
    const fs::path path = dir_ / "files" / name;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    return path;
  }

  // The same seed gives the same bytes on every run and platform, since the standard fixes the
  // output of mt19937. A shorter result is a prefix of a longer one: size 10 with seed 1 equals
  // the first 10 bytes of size 20 with seed 1. Use different seeds for contents that must differ.
  static std::string randomContent(std::size_t size, std::uint32_t seed) {
    std::string out(size, '\0');
    std::mt19937 random(seed);
    for (auto& c : out) c = static_cast<char>(random());
    return out;
  }

  // A file that is missing or cannot be opened reads as an empty string, the same as an empty
  // file.
  static std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // --- jobs ---------------------------------------------------------------------------------

  UploadJob uploadJob(const fs::path& source, const std::string& name,
                      TransferOrigin origin = TransferOrigin::manual(),
                      std::optional<std::string> folderId = std::nullopt) {
    // Each call makes a new clientFileId, so to repeat an attempt for the same file, pass the same
    // job again instead of making another. Without a folder the file goes to the account's root
    // folder, known only after SetUp.
    return UploadJob(UploadRequest{.sourcePath = source.string(),
                                   .folderId = folderId.value_or(root_),
                                   .name = name,
                                   .clientFileId = randomUUIDString(),
                                   .origin = std::move(origin)});
  }

  // A stored row for a job, as the queue would have it.
  TransferRecord newRecord(TransferRecord::Kind kind, const std::string& title) {
    TransferRecord record;
    record.id = randomUUIDString();
    record.kind = kind;
    record.title = title;
    // An empty JSON object stands in for the job, so storedJob has the job's state to show only
    // after an attempt has saved it to the row.
    record.payload = bytesOf("{}");
    index_->insertTransfer(record, std::nullopt);
    return record;
  }

  // One attempt of the pipeline, as the queue runs it.
  RemoteFile attemptUpload(UploadJob& job, TransferRecord& record) {
    // A default stop token has no source behind it and never reports a stop, so this attempt
    // cannot be cancelled. The job and record are changed in place; passing both in again runs the
    // next attempt from where this one ended.
    TransferJobContext context({}, index_, std::stop_token{});
    return pipeline_->upload(job, record, context);
  }
  DownloadResult attemptDownload(DownloadJob& job, TransferRecord& record) {
    TransferJobContext context({}, index_, std::stop_token{});
    return pipeline_->download(job, record, context);
  }

  // What the row holds now, as a later process would read it.
  template <class Job>
  Job storedJob(const TransferRecord& record) {
    const auto row = index_->transfer(record.id);
    EXPECT_TRUE(row.has_value());
    return TWJSON::decode<Job>(stringOf(row->payload));
  }

  RemoteFile upload(const std::string& name, const std::string& content,
                    TransferOrigin origin = TransferOrigin::manual()) {
    // The source is written under the file's name, so uploading the same name again replaces the
    // earlier local source.
    UploadJob job = uploadJob(writeFile(name, content), name, std::move(origin));
    TransferRecord record = newRecord(TransferRecord::Kind::upload, name);
    const RemoteFile file = attemptUpload(job, record);
    index_->deleteTransfer(record.id);  // a queue started later must not find it pending
    return file;
  }

  // Downloads the file to a fresh path and returns its content.
  std::string downloadContent(const std::string& fileId) {
    // The random name means there is nothing for the overwrite mode to replace. The downloads
    // directory is not made here, so the download has to create it.
    const fs::path destination = dir_ / "downloads" / randomUUIDString();
    DownloadJob job(fileId, destination.string(), TransferOrigin::manual(), std::nullopt,
                    DownloadJob::Collision::overwrite);
    TransferRecord record = newRecord(TransferRecord::Kind::download, "download");
    attemptDownload(job, record);
    index_->deleteTransfer(record.id);
    return readFile(destination);
  }

  std::string nameOf(const RemoteFile& file) const { return mk_.openMeta(file.metaEnc).name(); }

  // Static because the suite functions have no fixture object; inline so that this header can
  // define it for several source files.
  static inline std::unique_ptr<tw::testing::DevServerProcess> server_;

  // Declared first so that dir_ can be built from it, and therefore destroyed last, after the
  // index has let go of its database file.
  testing_support::ScratchDirectory scratch_{"tw-pipe"};
  const fs::path dir_ = scratch_.path();
  std::string email_;  // of the test's account, which signs in with testAuthKey()
  MasterKey mk_ = MasterKey::generate();
  std::shared_ptr<APIClient> api_;
  std::string root_;
  std::shared_ptr<LocalIndex> index_;
  std::shared_ptr<ServerTransferPipeline> pipeline_;
  std::shared_ptr<TransferQueue> queue_;
};

// Runs `expression` and returns the APIError it throws (failing the test when it throws none
// or another error).
template <class F>
APIError thrownAPIError(F&& expression) {
  try {
    expression();
  } catch (const APIError& error) {
    return error;
  } catch (const std::exception& error) {
    ADD_FAILURE() << "threw another error: " << error.what();
    return APIError::decoding("wrong error");
  }
  ADD_FAILURE() << "threw nothing";
  return APIError::decoding("no error");
}

}  // namespace tw::testing_support
