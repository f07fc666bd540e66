/*
 * Runs the foreground and background transports against a local server process: an upload is
 * opened through the API client, its parts are put at their pre-signed URLs, and the completed
 * blob is read back by range and compared byte for byte. The suite shares one server, which is
 * reset before each test, while every test has its own account and container directory. The tests
 * add fault rules to provoke refusals and ignored ranges, and look into the container's staging
 * folder to see that the background transport left nothing behind. One test starts a child process
 * that occupies the background session.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>

#include "core/api/APIClient.h"
#include "core/api/BackgroundBlobTransport.h"
#include "core/api/BlobTransport.h"
#include "core/api/CurlHTTPSession.h"
#include "core/api/testing/ChildProcess.h"
#include "core/api/testing/DevServerControl.h"
#include "core/api/testing/TestAccounts.h"
#include "core/foundation/Encoding.h"
#include "core/foundation/SharedContainer.h"
#include "core/foundation/UUID.h"
#include "core/keychain/KeychainStore.h"
#include "core/wire/FolderFileBodies.h"
#include "core/wire/UploadBodies.h"
#include "crypto/ChunkCrypto.h"
#include "devserver/testing/DevServerProcess.h"

namespace tw {
namespace {

// The plain chunk size given to ChunkCrypto. A blob of kChunk + 1000 plain bytes has two chunks,
// one of 1000 bytes has a single chunk.
constexpr std::int64_t kChunk = 10 * 1024 * 1024;
// The child process and its parent must use the same name, or they would not compete for one
// session.
constexpr char kSession[] = "com.velkor.tarnwell.transfers.e2e";

// Encrypted chunks as the server stores them; the bytes need not decrypt for these tests.
struct TestBlob {
  std::string blobId;
  std::int64_t chunkCount = 0;
  std::int64_t encryptedSize = 0;
  Bytes bytes;

  explicit TestBlob(std::int64_t plainSize) {
    // A random id of 32 bytes, 64 hex digits, keeps blobs of equal size apart on the server.
    Bytes id(32);
    std::random_device device;
    for (auto& b : id) b = static_cast<std::uint8_t>(device());
    blobId = Hex::encode(id);
    chunkCount = ChunkCrypto::chunkCount(plainSize, kChunk);
    encryptedSize = ChunkCrypto::encryptedSize(plainSize, kChunk);
    bytes.resize(static_cast<std::size_t>(encryptedSize));
    // Seeded with the size, so blobs of one size have the same contents in every run and a failure
    // can be repeated.
    std::mt19937 random(static_cast<unsigned>(plainSize));
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
  }
  // `index` counts from 0 while part numbers count from 1, hence the `partNumber - 1` at the
  // calls: part 1 carries chunk 0.
  ByteRange chunk(std::int64_t index) const {
    return ChunkCrypto::encryptedRange(index, chunkCount, encryptedSize, kChunk);
  }
  // The range must lie within the blob, as the iterators are not checked.
  Bytes of(ByteRange range) const {
    return Bytes(bytes.begin() + range.lowerBound, bytes.begin() + range.upperBound);
  }
};

// Both transports against the local test server: parts go to its pre-signed part URLs and come
// back from its blob URLs by range.
class BlobTransportE2ETest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<testing::DevServerProcess>(); }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    // The server outlives the single test, so it is reset before this test's account is created.
    ASSERT_EQ(control("POST", "/__control/reset").status, 204);
    container_ =
        std::filesystem::temp_directory_path() / ("tw-blobs-e2e-" + std::to_string(::getpid()) +
                                                  "-" + std::to_string(std::random_device{}()));
    // Has to come before a test builds a background transport, which is given no path of its own;
    // `stagedFiles` looks below the same directory.
    SharedContainer::setOverrideURL(container_);
    client_ = std::make_shared<APIClient>(
        TWConfiguration(*URL::parse(server_->baseUrl()), std::nullopt, std::nullopt, "group.e2e"),
        KeychainStore::inMemory(), nullptr,
        APIClient::Environment{.lockDirectory = container_ / "locks"});
    rootFolderId_ =
        testing::signUpTestAccount(*client_, "blobs-" + randomUUIDString() + "@example.com")
            .user.rootFolderId;
  }

  void TearDown() override {
    // The client is released and the override cleared before the directory they refer to is
    // deleted.
    client_.reset();
    SharedContainer::setOverrideURL(std::nullopt);
    std::filesystem::remove_all(container_);
  }

  static HTTPResponse control(const std::string& method, const std::string& path,
                              const std::optional<JSON>& body = std::nullopt) {
    return testing::DevServerControl(server_->baseUrl()).call(method, path, body);
  }

  static void addFault(const JSON& rule) {
    // Accepts any 2xx. A failed assertion leaves only this helper, and the calling test goes on.
    ASSERT_EQ(control("POST", "/__control/faults", rule).status / 100, 2);
  }

  std::vector<std::string> stagedFiles() const {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code, a folder that does not exist yields an empty list instead of an
    // exception.
    for (const auto& entry : std::filesystem::directory_iterator(container_ / "tmp-cipher", ec))
      names.push_back(entry.path().filename().string());
    return names;
  }

  // Opens an upload for the blob and returns it (every part still to be put).
  CreateUploadResponse open(const TestBlob& blob) {
    return client_->createUpload({blob.blobId, blob.encryptedSize, blob.chunkCount});
  }

  RemoteFile complete(const std::string& uploadId) {
    CompleteUploadRequest request;
    request.folderId = rootFolderId_;
    request.id = randomUUIDString();
    request.metaEnc = Bytes(48, 0x55);
    // The counter gives every file completed within a test its own name index, so two files in the
    // same folder do not clash. The other encrypted fields are plain filler.
    request.nameBlindIndex = Hex::encode(Bytes(32, static_cast<std::uint8_t>(++files_)));
    request.wrappedFileKey = Bytes(60, 0x66);
    return client_->completeUpload(uploadId, request);
  }

  // Puts every part through `transport`, completes the upload and reads the blob back through
  // the same transport, chunk by chunk and by ranges that cross chunks.
  void roundTrip(BlobTransport& transport, const TestBlob& blob) {
    const CreateUploadResponse upload = open(blob);
    // Both fields are optional and are dereferenced below, so an answer without them has to end
    // the round trip here.
    ASSERT_TRUE(upload.uploadId && upload.parts);
    ASSERT_EQ(upload.parts->size(), static_cast<std::size_t>(blob.chunkCount));
    for (const UploadPart& part : *upload.parts)
      transport.put(part.url, blob.of(blob.chunk(part.partNumber - 1)), {});
    const RemoteFile file = complete(*upload.uploadId);
    EXPECT_EQ(file.blobId, blob.blobId);
    EXPECT_EQ(file.encryptedSize, blob.encryptedSize);

    const std::string url = client_->downloadInfo(file.id).url;
    for (std::int64_t index = 0; index < blob.chunkCount; ++index)
      EXPECT_EQ(transport.get(url, blob.chunk(index), {}), blob.of(blob.chunk(index))) << index;
    // 105 bytes that do not follow the chunk ranges. A blob with a single chunk is skipped because
    // it ends long before this range begins.
    if (blob.chunkCount > 1) {
      const ByteRange across{kChunk - 5, kChunk + 100};
      EXPECT_EQ(transport.get(url, across, {}), blob.of(across));
    }
    // A single byte, with the upper bound equal to the blob's size, so a mistake of one at the end
    // of the blob would show.
    const ByteRange last{blob.encryptedSize - 1, blob.encryptedSize};
    EXPECT_EQ(transport.get(url, last, {}), blob.of(last));
  }

  static inline std::unique_ptr<testing::DevServerProcess> server_;
  std::filesystem::path container_;
  std::shared_ptr<APIClient> client_;
  std::string rootFolderId_;
  int files_ = 0;
};

TEST_F(BlobTransportE2ETest, ForegroundTransportRoundTrip) {
  ForegroundBlobTransport transport(client_);
  roundTrip(transport, TestBlob(kChunk + 1000));
}

TEST_F(BlobTransportE2ETest, BackgroundTransportRoundTrip) {
  BackgroundBlobTransport transport(kSession, true);
  roundTrip(transport, TestBlob(kChunk + 1000));
  // Without this check the test would also pass if the foreground path had quietly done the work.
  EXPECT_FALSE(transport.usingForegroundFallback());
  EXPECT_EQ(stagedFiles(), std::vector<std::string>{});
}

TEST_F(BlobTransportE2ETest, StorageThatIgnoresRangesIsCutToTheRange) {
  const TestBlob blob(kChunk + 1000);
  const CreateUploadResponse upload = open(blob);
  ForegroundBlobTransport foreground(client_);
  for (const UploadPart& part : *upload.parts)
    foreground.put(part.url, blob.of(blob.chunk(part.partNumber - 1)), {});
  const std::string url = client_->downloadInfo(complete(*upload.uploadId).id).url;

  BackgroundBlobTransport background(kSession, true);
  for (BlobTransport* transport : std::initializer_list<BlobTransport*>{&foreground, &background}) {
    // Chunk 0 starts where the whole blob starts, so only its end has to be cut; the second range
    // lies deep in the blob, and nearly a full chunk has to be skipped before it.
    for (const ByteRange range : {blob.chunk(0), ByteRange{kChunk - 5, kChunk + 100}}) {
      // Added again before each read, so that every combination of transport and range meets a
      // server that ignores the range.
      addFault({{"method", "GET"}, {"path", "/storage/blobs/*"}, {"action", "ignoreRange"}});
      EXPECT_EQ(transport->get(url, range, {}), blob.of(range));
    }
  }
  EXPECT_EQ(stagedFiles(), std::vector<std::string>{});
}

TEST_F(BlobTransportE2ETest, StagedPartsAreRemovedAfterFailureAndCancellation) {
  const TestBlob blob(1000);
  const CreateUploadResponse upload = open(blob);
  const Bytes part = blob.of(blob.chunk(0));
  BackgroundBlobTransport transport(kSession, true);

  // First failure: the storage itself refuses the part after it was sent.
  addFault({{"method", "PUT"},
            {"path", "/storage/uploads/*"},
            {"action", "status"},
            {"status", 403},
            {"code", "forbidden"}});
  try {
    transport.put(upload.parts->front().url, part, {});
    ADD_FAILURE();
  } catch (const APIError& error) {
    EXPECT_EQ(error, APIError::forbidden());
  }
  EXPECT_EQ(stagedFiles(), std::vector<std::string>{});

  std::stop_source stop;
  // Stopped before the call begins, so the put meets a token that is already set and must report
  // cancellation rather than a transport error.
  stop.request_stop();
  try {
    transport.put(upload.parts->front().url, part, stop.get_token());
    ADD_FAILURE();
  } catch (const APIError& error) {
    EXPECT_EQ(error, APIError::cancelled());
  }
  EXPECT_EQ(stagedFiles(), std::vector<std::string>{});

  // A part URL that is not allowed never reaches the network, and its part is removed too.
  try {
    transport.put("file:///tmp/part", part, {});
    ADD_FAILURE();
  } catch (const APIError& error) {
    EXPECT_EQ(error.kind(), APIError::Kind::transport);
    EXPECT_FALSE(error.isRetryable());
  }
  EXPECT_EQ(stagedFiles(), std::vector<std::string>{});

  // The same upload and transport still work after the three failures: the part is accepted and
  // the upload can be completed.
  transport.put(upload.parts->front().url, part, {});
  EXPECT_EQ(complete(*upload.uploadId).blobId, blob.blobId);
  EXPECT_EQ(stagedFiles(), std::vector<std::string>{});
  EXPECT_FALSE(transport.usingForegroundFallback());
}

// Runs in a process of its own: holds the background session of the container until told.
TEST(BlobTransportChild, DISABLED_HoldSession) {
  // The DISABLED_ prefix keeps this out of ordinary runs; the parent test starts it by name and
  // passes the container and its two pipe ends as parameters.
  const auto container = testing::childParameter("CONTAINER");
  const auto out = testing::childParameter("OUT_FD");
  const auto in = testing::childParameter("IN_FD");
  ASSERT_TRUE(container && out && in);
  SharedContainer::setOverrideURL(*container);
  // Constructing the transport is enough to take the session, and it must come before the ready
  // byte, on which the parent relies.
  BackgroundBlobTransport holder(kSession, true);
  char go = 0;
  ASSERT_EQ(::write(std::stoi(*out), "r", 1), 1);
  // Blocks until the parent writes its byte; `holder` gives up the session when the test returns.
  ASSERT_EQ(::read(std::stoi(*in), &go, 1), 1);
}

TEST_F(BlobTransportE2ETest, BackgroundTransportFallsBackWhileAnotherProcessHoldsTheSession) {
  // In each pair index 0 is the reading end: the child reads from toChild[0] and writes to
  // toParent[1], the parent uses the other two.
  int toChild[2], toParent[2];
  ASSERT_EQ(::pipe(toChild), 0);
  ASSERT_EQ(::pipe(toParent), 0);
  testing::ChildProcess child("BlobTransportChild.DISABLED_HoldSession",
                              {{"CONTAINER", container_.string()},
                               {"OUT_FD", std::to_string(toParent[1])},
                               {"IN_FD", std::to_string(toChild[0])}});
  char ready = 0;
  // Waits until the child holds the session; otherwise the transport below might get it first and
  // never fall back.
  ASSERT_EQ(::read(toParent[0], &ready, 1), 1);

  BackgroundBlobTransport transport(kSession, true);
  // Constructing the transport does not switch it yet; that happens during the round trip, which
  // must succeed all the same.
  EXPECT_FALSE(transport.usingForegroundFallback());
  roundTrip(transport, TestBlob(kChunk + 1000));
  EXPECT_TRUE(transport.usingForegroundFallback());
  EXPECT_EQ(stagedFiles(), std::vector<std::string>{});

  // Releases the child, whose exit is checked before the pipe ends are closed.
  ASSERT_EQ(::write(toChild[1], "g", 1), 1);
  EXPECT_TRUE(child.succeeded());
  for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) ::close(fd);

  // The switch is for good: the session being free again changes nothing.
  roundTrip(transport, TestBlob(1000));
  EXPECT_TRUE(transport.usingForegroundFallback());
}

}  // namespace
}  // namespace tw
