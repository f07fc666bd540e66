/*
 * Checks the rules for ranged reads and part uploads at two levels. A table of cases feeds
 * BlobRangeBody directly, cutting each body into pieces of several sizes, because the outcome must
 * not depend on how the answer was split on its way. The fixture tests then call getRange and
 * putPart on an APIClient that talks to a scripted server: a test queues an answer, makes the
 * call, and compares the result or error. The requests the server recorded show what was sent, and
 * their count shows that nothing was retried or followed unexpectedly.
 */
#include "core/api/BlobTransfer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <random>

#include "core/api/APIClient.h"
#include "core/api/testing/ScriptedServer.h"
#include "core/keychain/KeychainStore.h"
#include "core/wire/UploadBodies.h"
#include "crypto/ChunkCrypto.h"

namespace tw {
namespace {

using testing::RecordedRequest;
using testing::ScriptedResponse;
using testing::ScriptedServer;

// Bytes 0, 1, 2, ... (mod 251) so that any slice shows where it was cut.
std::string blob(std::size_t size) {
  // 251 does not divide the usual power-of-two sizes, so a cut that is off by 256 still shows:
  // index 256 holds 5, not 0.
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
  return bytes;
}

// The bytes from `from` up to but not including `to`. Each byte depends on its index alone, so
// slice(100, 200) is the expected cut of a blob of 200 bytes and equally of one of 1000. `from`
// must not exceed `to`, or substr throws.
Bytes slice(std::size_t from, std::size_t to) {
  const std::string whole = blob(to);
  return bytesOf(whole.substr(from));
}

// The body goes out exactly as given, so tests can script empty answers, bodies that are not JSON
// and bodies longer than the range asked for.
ScriptedResponse raw(int status, std::string body) {
  ScriptedResponse response;
  response.status = status;
  response.body = std::move(body);
  response.contentType = "application/octet-stream";
  return response;
}

// Only an APIError is caught; an exception of another type passes through to the caller. When
// `call` succeeds the test is marked failed, and the returned error merely lets the caller's
// comparison run.
APIError errorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const APIError& error) {
    return error;
  }
  ADD_FAILURE() << "no error";
  return APIError::cancelled();
}

// --- BlobRangeBody -----------------------------------------------------------------------------

struct RangeCase {
  // Also becomes the last part of the test's name, so it has to be unique in the table and made of
  // characters googletest accepts in names.
  std::string name;
  ByteRange range;
  int status;
  std::size_t bodySize;
  std::optional<Bytes> result;    // absent: fails
  // A row that has neither a result nor an error expects the sink to throw HTTPTransportError
  // instead.
  std::optional<APIError> error;  // when it fails
  // For range {100, 200} and a 200 answer of 1000 bytes this is 200: the upper bound, not the body
  // size.
  std::size_t readUpTo;           // bytes read before the body said enough (or all)
};

// Test names show the case, not its bytes.
void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }

class BlobRangeBodyTest : public ::testing::TestWithParam<RangeCase> {};

// Plays the part of the transfer: hands over the body piece by piece, stops when the sink has
// enough, and only then asks for the result.
TEST_P(BlobRangeBodyTest, KeepsWhatTheRangeNeedsInAnyPieces) {
  const auto& c = GetParam();
  const std::string body = blob(c.bodySize);
  // The last size delivers the body in one piece. It is at least 1 for the empty body, since a
  // piece of 0 would turn the final check into 0 < 0 + 0 and fail it.
  for (const std::size_t piece :
       {std::size_t{1}, std::size_t{7}, std::size_t{64}, std::max<std::size_t>(c.bodySize, 1)}) {
    BlobRangeBody sink(c.range);
    std::size_t read = 0;
    try {
      while (read < body.size()) {
        const std::size_t n = std::min(piece, body.size() - read);
        const auto* start = reinterpret_cast<const std::uint8_t*>(body.data()) + read;
        // Counted before the piece is handed over, so that a piece on which `receive` throws is
        // included. The 206 answer of 101 bytes in pieces of 1 thus ends with `read` at 101.
        read += n;
        const auto verdict = sink.receive(c.status, {start, n});
        if (verdict == ResponseBodySink::Verdict::enough) break;
      }
      if (c.result) {
        EXPECT_EQ(sink.result(c.status), *c.result) << "pieces of " << piece;
      } else {
        EXPECT_EQ(errorOf([&] { sink.result(c.status); }), *c.error) << "pieces of " << piece;
      }
    } catch (const HTTPTransportError& error) {
      // Reached when the body is longer than a 206 allows. The raw transport exception must fold
      // into a retryable APIError, which is what callers of the API client see.
      EXPECT_FALSE(c.result) << error.what();
      EXPECT_EQ(APIError::from(error).kind(), APIError::Kind::transport);
      EXPECT_TRUE(APIError::from(error).isRetryable());
    }
    // Reading stops within the piece that reaches the range's end.
    EXPECT_GE(read, c.readUpTo);
    // Example: with the bound at 200 and pieces of 7, the 29th piece brings `read` to 203, which
    // is below 207; one more piece would give 210 and fail.
    EXPECT_LT(read, c.readUpTo + piece) << "pieces of " << piece;
  }
}

const APIError shortBody = APIError::decoding("short blob body");

// A 206 body starts at the range's lower bound, so its rows expect blob(n) unchanged, while a 200
// body starts at byte 0 and its rows expect a slice. The exception is a 200 body of exactly the
// range's length, which is taken as the range itself. In the {50, 150} rows bytes 50 to 99 belong
// both to the first 100 bytes and to the range, so both outcomes stay open until the body goes on
// past 100 bytes.
INSTANTIATE_TEST_SUITE_P(
    Rules, BlobRangeBodyTest,
    ::testing::Values(
        RangeCase{"partialAsIs", {100, 200}, 206, 100, bytesOf(blob(100)), std::nullopt, 100},
        RangeCase{"partialShortAsIs", {100, 200}, 206, 40, bytesOf(blob(40)), std::nullopt, 40},
        RangeCase{"partialTooLong", {100, 200}, 206, 101, std::nullopt, std::nullopt, 101},
        RangeCase{"wholeExactlyTheRangeLength",
                  {100, 200},
                  200,
                  100,
                  bytesOf(blob(100)),
                  std::nullopt,
                  100},
        RangeCase{"wholeBlobCut", {100, 200}, 200, 1000, slice(100, 200), std::nullopt, 200},
        RangeCase{
            "wholeBlobEndingAtTheRange", {100, 200}, 200, 200, slice(100, 200), std::nullopt, 200},
        RangeCase{"wholeBlobTooShort", {100, 200}, 200, 150, std::nullopt, shortBody, 150},
        RangeCase{"wholeBlobCutFromTheStart", {0, 16}, 200, 1000, slice(0, 16), std::nullopt, 16},
        RangeCase{"wholeBlobShortFromTheStart", {0, 16}, 200, 10, std::nullopt, shortBody, 10},
        RangeCase{"overlappingHead", {50, 150}, 200, 150, slice(50, 150), std::nullopt, 150},
        RangeCase{"overlappingHeadShort", {50, 150}, 200, 120, std::nullopt, shortBody, 120},
        RangeCase{"otherStatusMapped",
                  {0, 16},
                  204,
                  0,
                  std::nullopt,
                  APIError::server(204, "http_204", std::nullopt),
                  0}),
    [](const auto& info) { return info.param.name; });

// The sink is given a status and bytes but no header fields, so the mapped error cannot carry a
// delay.
TEST(BlobRangeBody, ErrorBodiesAreMappedWithoutRetryAfter) {
  BlobRangeBody sink({0, 16});
  const std::string envelope = R"({"error":{"code":"rate_limited"}})";
  sink.receive(429, {reinterpret_cast<const std::uint8_t*>(envelope.data()), envelope.size()});
  EXPECT_EQ(errorOf([&] { sink.result(429); }), APIError::rateLimited(std::nullopt));
}

// --- putPart and getRange against the scripted server ----------------------------------------

class BlobTransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and a random number keep test processes that run side by side out of each
    // other's lock directory.
    lockDirectory_ =
        std::filesystem::temp_directory_path() /
        ("tw-blobs-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
    client_ = std::make_unique<APIClient>(
        TWConfiguration(*URL::parse(server_.baseURL()), std::nullopt, std::nullopt, "group.t"),
        keychain_, nullptr, APIClient::Environment{.lockDirectory = lockDirectory_});
  }
  void TearDown() override {
    // The client goes first, because it was given the directory that is removed next.
    client_.reset();
    std::filesystem::remove_all(lockDirectory_);
  }

  // A pre-signed URL on the scripted server; its query is the signature.
  std::string presigned(const std::string& path) const {
    // The escaped plus sign and the ampersand would show if the query were decoded or encoded
    // again on its way; the tests compare the target literally.
    return server_.baseURL() + path + "?X-Sig=a%2Bb&exp=9";
  }

  std::shared_ptr<KeychainStore> keychain_ = KeychainStore::inMemory();  // signed out
  std::filesystem::path lockDirectory_;
  std::unique_ptr<APIClient> client_;
  ScriptedServer server_;
};

TEST_F(BlobTransferTest, GetRangeSendsTheRangeAndNothingElse) {
  server_.enqueue(raw(206, blob(16)));
  EXPECT_EQ(client_->getRange(presigned("/blobs/b1"), {0, 16}), bytesOf(blob(16)));
  const RecordedRequest seen = server_.requests().back();
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.target, "/blobs/b1?X-Sig=a%2Bb&exp=9");
  // The upper bound is excluded in ByteRange but included in the header field, so {0, 16} is sent
  // as 0-15.
  EXPECT_EQ(seen.header("Range"), "bytes=0-15");
  EXPECT_FALSE(seen.hasHeader("Authorization"));
  EXPECT_FALSE(seen.hasHeader("Accept"));
  EXPECT_FALSE(seen.hasHeader("Content-Type"));
}

TEST_F(BlobTransferTest, GetRangeAppliesTheStatusRules) {
  const std::string url = presigned("/blobs/b1");
  server_.enqueue(raw(206, blob(40)));
  EXPECT_EQ(client_->getRange(url, {100, 200}), bytesOf(blob(40)));
  server_.enqueue(raw(200, blob(1000)));
  EXPECT_EQ(client_->getRange(url, {100, 200}), slice(100, 200));
  server_.enqueue(raw(200, blob(150)));
  EXPECT_EQ(errorOf([&] {
              client_->getRange(url, {100, 200});
            }),
            APIError::decoding("short blob body"));
  // One byte more than the 100 that were asked for.
  server_.enqueue(raw(206, blob(101)));
  const APIError tooLong = errorOf([&] { client_->getRange(url, {100, 200}); });
  EXPECT_EQ(tooLong.kind(), APIError::Kind::transport);
  EXPECT_TRUE(tooLong.isRetryable());
  // The server does send a delay here, yet the expected error has none.
  server_.enqueue(ScriptedResponse::error(429, "rate_limited").header("Retry-After", "30"));
  EXPECT_EQ(errorOf([&] {
              client_->getRange(url, {100, 200});
            }),
            APIError::rateLimited(std::nullopt));
  server_.enqueue(raw(204, ""));
  EXPECT_EQ(errorOf([&] {
              client_->getRange(url, {100, 200});
            }),
            APIError::server(204, "http_204", std::nullopt));
  // One request for each call: failures that are marked retryable are still left to the caller to
  // retry.
  EXPECT_EQ(server_.requestCount(), 6u);
}

TEST_F(BlobTransferTest, GetRangeRefusesAnEmptyRange) {
  EXPECT_EQ(errorOf([&] {
              client_->getRange(presigned("/blobs/b1"), {5, 5});
            }).kind(),
            APIError::Kind::badRequest);
  EXPECT_EQ(errorOf([&] {
              client_->getRange(presigned("/blobs/b1"), {-1, 5});
            }).kind(),
            APIError::Kind::badRequest);
  // Both ranges are refused before a connection is used.
  EXPECT_EQ(server_.requestCount(), 0u);
}

TEST_F(BlobTransferTest, GetRangeFollowsPermittedRedirectsOnly) {
  // A relative location is resolved against the request and keeps the Range field.
  server_.enqueue(raw(302, "").header("Location", "/elsewhere/b1?sig=2"));
  server_.enqueue(raw(206, blob(16)));
  EXPECT_EQ(client_->getRange(presigned("/blobs/b1"), {0, 16}), bytesOf(blob(16)));
  const auto hops = server_.requests();
  ASSERT_EQ(hops.size(), 2u);
  EXPECT_EQ(hops[1].target, "/elsewhere/b1?sig=2");
  EXPECT_EQ(hops[1].header("Range"), "bytes=0-15");

  // The targets fail for different reasons: a scheme that is not http at all, plain http to a host
  // other than loopback, and a loopback host with the wrong scheme, which shows that the host
  // alone does not permit a URL.
  for (const std::string location :
       {"file:///etc/passwd", "http://example.com/b1", "ftp://127.0.0.1/b1"}) {
    server_.enqueue(raw(302, "").header("Location", location));
    const APIError refused = errorOf([&] { client_->getRange(presigned("/blobs/b1"), {0, 16}); });
    EXPECT_EQ(refused.kind(), APIError::Kind::transport) << location;
    EXPECT_FALSE(refused.isRetryable()) << location;
    // A redirect target may carry a signature in its query, so it must not turn up in the error
    // text.
    EXPECT_EQ(std::string(refused.what()).find(location), std::string::npos);
  }
  // Two requests from the permitted redirect and one for each of the three refused ones, whose
  // targets were not contacted.
  EXPECT_EQ(server_.requestCount(), 5u);

  // Every answer now redirects to the same path, so the read can end only at the redirect limit.
  server_.setHandler(
      [&](const RecordedRequest&) { return raw(307, "").header("Location", presigned("/loop")); });
  const APIError loop = errorOf([&] { client_->getRange(presigned("/blobs/b1"), {0, 16}); });
  EXPECT_EQ(loop.kind(), APIError::Kind::transport);
  EXPECT_TRUE(loop.isRetryable());
  // Six more requests: the first one and five redirects followed. The redirect in the sixth answer
  // is one too many.
  EXPECT_EQ(server_.requestCount(), 5u + 6u);
}

TEST_F(BlobTransferTest, PutPartSendsTheBytesWithoutToken) {
  // Signs the client in, since otherwise the missing Authorization field below would prove
  // nothing.
  keychain_->saveTokens({"access", "refresh"});
  const Bytes part = bytesOf(blob(70'000));
  server_.enqueue(raw(200, ""));
  EXPECT_EQ(client_->putPart(presigned("/parts/u1/1"), part), PartUploadResponse{});
  const RecordedRequest seen = server_.requests().back();
  EXPECT_EQ(seen.method, "PUT");
  EXPECT_EQ(seen.target, "/parts/u1/1?X-Sig=a%2Bb&exp=9");
  EXPECT_EQ(seen.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(seen.header("Content-Length"), std::to_string(part.size()));
  EXPECT_EQ(bytesOf(seen.body), part);
  EXPECT_FALSE(seen.hasHeader("Authorization"));
  EXPECT_FALSE(seen.hasHeader("Accept"));
}

TEST_F(BlobTransferTest, PutPartAnswers) {
  const std::string url = presigned("/parts/u1/3");
  server_.enqueue(ScriptedResponse::json(200, JSON{{"partNumber", 3}, {"etag", "abc"}}));
  EXPECT_EQ(client_->putPart(url, bytesOf("x")), (PartUploadResponse{3, "abc"}));
  // Storage may accept a part without sending a receipt; the put still succeeds.
  for (const int status : {201, 204}) {
    server_.enqueue(raw(status, ""));
    EXPECT_EQ(client_->putPart(url, bytesOf("x")), PartUploadResponse{}) << status;
  }
  // Text that is not JSON does not turn a 2xx answer into a failure.
  server_.enqueue(raw(200, "<html>not json</html>"));
  EXPECT_EQ(client_->putPart(url, bytesOf("x")), PartUploadResponse{});

  server_.enqueue(ScriptedResponse::error(429, "rate_limited").header("Retry-After", "30"));
  EXPECT_EQ(errorOf([&] { client_->putPart(url, bytesOf("x")); }),
            APIError::rateLimited(std::nullopt));
  server_.enqueue(raw(403, ""));
  EXPECT_EQ(errorOf([&] { client_->putPart(url, bytesOf("x")); }), APIError::forbidden());
  server_.enqueue(raw(500, ""));
  EXPECT_EQ(errorOf([&] { client_->putPart(url, bytesOf("x")); }),
            APIError::server(500, "http_500", std::nullopt));
  // A 3xx status without a location to follow is handled as an ordinary failed answer.
  server_.enqueue(raw(304, ""));
  EXPECT_EQ(errorOf([&] { client_->putPart(url, bytesOf("x")); }).kind(), APIError::Kind::server);
}

TEST_F(BlobTransferTest, PutPartFollowsOnlyRedirectsThatKeepTheBody) {
  server_.enqueue(raw(307, "").header("Location", presigned("/parts/moved")));
  server_.enqueue(raw(200, ""));
  client_->putPart(presigned("/parts/u1/1"), bytesOf("part"));
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].method, "PUT");
  EXPECT_EQ(requests[1].body, "part");

  // Unlike 307, a 302 does not guarantee that method and body are kept, so the put is not repeated
  // at the new location and the status itself becomes the error.
  server_.enqueue(raw(302, "").header("Location", presigned("/parts/moved")));
  EXPECT_EQ(errorOf([&] { client_->putPart(presigned("/parts/u1/1"), bytesOf("part")); }).kind(),
            APIError::Kind::server);
  // Two requests from the 307 and one from the 302.
  EXPECT_EQ(server_.requestCount(), 3u);
}

}  // namespace
}  // namespace tw
