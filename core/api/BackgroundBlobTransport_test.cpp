/*
 * Runs the transport with its real session against a scripted local server, in a container
 * directory made for each test. A test queues answers, calls put or get, and then compares the
 * result, the requests the server recorded and the files left in the staging directory. Two tests
 * also call the delegate methods directly to play events the session would report. The transport
 * is created on first use, so a test can prepare or break the container beforehand.
 */
#include "core/api/BackgroundBlobTransport.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <random>

#include "core/api/testing/Gate.h"
#include "core/api/testing/ScriptedServer.h"
#include "core/foundation/SharedContainer.h"

namespace tw {
namespace {

using testing::Gate;
using testing::RecordedRequest;
using testing::ScriptedResponse;
using testing::ScriptedServer;

constexpr char kSession[] = "com.velkor.tarnwell.transfers.test";

// Byte i has the value i % 251, so data taken from a wrong offset is noticed: byte 100 is 100,
// byte 251 is 0 again. The period does not divide the usual power-of-two buffer sizes, so swapped
// chunks show as well.
std::string blob(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i % 251);
  return bytes;
}

// The bytes from `from` up to but not including `to`: slice(100, 200) is 100 bytes with the values
// 100 to 199.
Bytes slice(std::size_t from, std::size_t to) { return bytesOf(blob(to).substr(from)); }

ScriptedResponse raw(int status, std::string body = "") {
  ScriptedResponse response;
  response.status = status;
  response.body = std::move(body);
  response.contentType = "application/octet-stream";
  return response;
}

// Returns the APIError that the call throws. Another exception type passes through and fails the
// test; no exception is recorded as a failure, and the value returned then merely lets the test go
// on.
template <class Call>
APIError errorOf(Call&& call) {
  try {
    call();
  } catch (const APIError& error) {
    return error;
  }
  ADD_FAILURE() << "no error";
  return APIError::cancelled();
}

class BackgroundBlobTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and random number keep test processes that run at the same time out of each
    // other's directories.
    container_ =
        std::filesystem::temp_directory_path() / ("tw-background-" + std::to_string(::getpid()) +
                                                  "-" + std::to_string(std::random_device{}()));
    // Must precede the first transport(), whose constructor reads the container paths.
    SharedContainer::setOverrideURL(container_);
  }
  void TearDown() override {
    // The transport goes first, so its session has stopped before the override and the directory
    // disappear.
    transport_.reset();
    SharedContainer::setOverrideURL(std::nullopt);
    std::filesystem::remove_all(container_);
  }

  BackgroundBlobTransport& transport() {
    if (!transport_) transport_ = std::make_unique<BackgroundBlobTransport>(kSession, true);
    return *transport_;
  }

  // The encoded plus sign in the query shows whether the URL reaches the server unchanged;
  // decoding and encoding it again could alter a signature.
  std::string url(const std::string& path) const {
    return server_.baseURL() + path + "?X-Sig=a%2Bb";
  }

  std::vector<std::string> staged() const {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code, a missing directory gives an empty list instead of an exception, so
    // "nothing staged" also holds where the directory was never made.
    for (const auto& entry : std::filesystem::directory_iterator(container_ / "tmp-cipher", ec))
      names.push_back(entry.path().filename().string());
    return names;
  }

  std::filesystem::path container_;
  ScriptedServer server_;
  std::unique_ptr<BackgroundBlobTransport> transport_;
};

TEST_F(BackgroundBlobTransportTest, PutSendsTheStagedPartAndJudgesTheStatus) {
  const Bytes part = bytesOf(blob(100'000));
  server_.enqueue(raw(201));
  transport().put(url("/parts/1"), part, {});
  const RecordedRequest seen = server_.requests().back();
  EXPECT_EQ(seen.method, "PUT");
  EXPECT_EQ(seen.target, "/parts/1?X-Sig=a%2Bb");
  EXPECT_EQ(seen.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(seen.header("Content-Length"), std::to_string(part.size()));
  EXPECT_EQ(bytesOf(seen.body), part);
  EXPECT_FALSE(seen.hasHeader("Authorization"));
  EXPECT_FALSE(seen.hasHeader("Accept"));

  // A 204 is a success for an upload, although the download test below expects an error for it.
  server_.enqueue(raw(204));
  transport().put(url("/parts/1"), part, {});
  // Answers without an error body get a code made from the status, such as http_304. The
  // Retry-After of 30 is sent on purpose: the expected error has no wait time.
  const std::vector<std::pair<ScriptedResponse, APIError>> failures = {
      {raw(304), APIError::server(304, "http_304", std::nullopt)},
      {ScriptedResponse::error(403, "forbidden"), APIError::forbidden()},
      {raw(500), APIError::server(500, "http_500", std::nullopt)},
      {ScriptedResponse::error(429, "rate_limited").header("Retry-After", "30"),
       APIError::rateLimited(std::nullopt)},
  };
  for (const auto& [answer, expected] : failures) {
    server_.enqueue(answer);
    EXPECT_EQ(errorOf([&] { transport().put(url("/parts/1"), part, {}); }), expected);
  }
  // Covers the successes and the failures above: in both cases the part's file is gone by the time
  // put has ended.
  EXPECT_EQ(staged(), std::vector<std::string>{});
  EXPECT_FALSE(transport().usingForegroundFallback());
}

TEST_F(BackgroundBlobTransportTest, GetAppliesTheRangeRules) {
  // The range is half open while the header is inclusive, so {0, 16} is sent as bytes=0-15.
  server_.enqueue(raw(206, blob(16)));
  EXPECT_EQ(transport().get(url("/blob"), {0, 16}, {}), bytesOf(blob(16)));
  EXPECT_EQ(server_.requests().back().header("Range"), "bytes=0-15");
  EXPECT_FALSE(server_.requests().back().hasHeader("Authorization"));

  const std::string at = url("/blob");
  // A 206 may be shorter than the 100 bytes asked for, as at the end of a blob; the 40 bytes are
  // returned as they are.
  server_.enqueue(raw(206, blob(40)));
  EXPECT_EQ(transport().get(at, {100, 200}, {}), bytesOf(blob(40)));
  // A 200 with exactly the 100 bytes asked for is taken as the range itself, hence blob(100) and
  // not slice(100, 200).
  server_.enqueue(raw(200, blob(100)));
  EXPECT_EQ(transport().get(at, {100, 200}, {}), bytesOf(blob(100)));
  // A longer 200 is taken as the whole blob, from which bytes 100 to 199 are cut.
  server_.enqueue(raw(200, blob(1000)));
  EXPECT_EQ(transport().get(at, {100, 200}, {}), slice(100, 200));
  server_.enqueue(raw(200, blob(3 << 20)));  // far more than needed: reading stops early
  EXPECT_EQ(transport().get(at, {100, 200}, {}), slice(100, 200));
  // 150 bytes are neither the range's 100 nor enough to reach byte 199, so the body counts as
  // short.
  server_.enqueue(raw(200, blob(150)));
  EXPECT_EQ(errorOf([&] {
              transport().get(at, {100, 200}, {});
            }),
            APIError::decoding("short blob body"));
  // One byte more than the range is too much for a 206, in contrast to the long 200 above.
  server_.enqueue(raw(206, blob(101)));
  const APIError tooLong = errorOf([&] { transport().get(at, {100, 200}, {}); });
  EXPECT_EQ(tooLong.kind(), APIError::Kind::transport);
  EXPECT_TRUE(tooLong.isRetryable());
  server_.enqueue(raw(204));
  EXPECT_EQ(errorOf([&] {
              transport().get(at, {100, 200}, {});
            }),
            APIError::server(204, "http_204", std::nullopt));
  EXPECT_EQ(staged(), std::vector<std::string>{});
}

TEST_F(BackgroundBlobTransportTest, RedirectsAreCheckedLikeTheFirstURL) {
  server_.enqueue(raw(302).header("Location", "/moved?sig=2"));
  server_.enqueue(raw(206, blob(16)));
  EXPECT_EQ(transport().get(url("/blob"), {0, 16}, {}), bytesOf(blob(16)));
  EXPECT_EQ(server_.requests().back().target, "/moved?sig=2");
  EXPECT_EQ(server_.requests().back().header("Range"), "bytes=0-15");

  server_.enqueue(raw(302).header("Location", "file:///etc/passwd"));
  const APIError refused = errorOf([&] { transport().get(url("/blob"), {0, 16}, {}); });
  EXPECT_EQ(refused.kind(), APIError::Kind::transport);
  EXPECT_FALSE(refused.isRetryable());
  // The first download made two requests and the refused one a third; the file URL led to no
  // further request.
  EXPECT_EQ(server_.requestCount(), 3u);

  // A 307 keeps method and body, so the staged part has to be sent a second time.
  server_.enqueue(raw(307).header("Location", "/parts/moved"));
  server_.enqueue(raw(200));
  transport().put(url("/parts/1"), bytesOf("part"), {});
  EXPECT_EQ(server_.requests().back().method, "PUT");
  EXPECT_EQ(server_.requests().back().body, "part");
  // A 302 is not followed for an upload; its status is judged like another failure.
  server_.enqueue(raw(302).header("Location", "/parts/moved"));
  EXPECT_EQ(errorOf([&] { transport().put(url("/parts/1"), bytesOf("part"), {}); }).kind(),
            APIError::Kind::server);

  // Each answer redirects again, so the transfer ends by giving up. That is retryable, unlike the
  // refused address above.
  server_.setHandler([&](const RecordedRequest&) { return raw(307).header("Location", "/loop"); });
  const APIError loop = errorOf([&] { transport().get(url("/blob"), {0, 16}, {}); });
  EXPECT_EQ(loop.kind(), APIError::Kind::transport);
  EXPECT_TRUE(loop.isRetryable());
  EXPECT_EQ(staged(), std::vector<std::string>{});
}

TEST_F(BackgroundBlobTransportTest, StopCancelsATransferInFlight) {
  // Holds back the server's answer, so the transfer cannot finish by itself before the stop.
  auto gate = std::make_shared<Gate>();
  server_.setHandler([gate](const RecordedRequest&) {
    gate->wait();
    return raw(200);
  });
  std::stop_source stop;
  auto put = std::async(std::launch::async, [&] {
    return errorOf([&] { transport().put(url("/parts/1"), bytesOf("part"), stop.get_token()); });
  });
  // Without this wait the stop could come before the request was sent, and the test would not
  // cover a transfer in flight.
  ASSERT_TRUE(server_.waitForRequests(1));
  stop.request_stop();
  EXPECT_EQ(put.get(), APIError::cancelled());
  // Opened after the result is in, so the cancellation did not depend on the server answering.
  gate->open();
  EXPECT_EQ(staged(), std::vector<std::string>{});
}

TEST_F(BackgroundBlobTransportTest, ACompletionForNobodyWakesNothingAndDeletesNothing) {
  // As for a task that an earlier process started: no waiter and no staged-file record.
  std::filesystem::create_directories(container_ / "tmp-cipher");
  std::ofstream(container_ / "tmp-cipher" / "EARLIER") << "part";
  const std::uint8_t body[] = {1, 2, 3};
  // Task 4242 gets a record through its data but has no waiter; 4343 below has no record at all.
  // These are the two early returns of didComplete.
  transport().didReceiveData(4242, body);
  transport().didComplete(4242, platform::TransferResponse{200, {}}, std::nullopt);
  transport().didComplete(4343, std::nullopt, platform::TransferError{});
  EXPECT_EQ(staged(), std::vector<std::string>{"EARLIER"});
  EXPECT_FALSE(transport().usingForegroundFallback());
}

TEST_F(BackgroundBlobTransportTest, FinishedEventsCallTheStoredHandlerOnce) {
  transport().didFinishEvents();  // no handler: nothing happens

  int dropped = 0;
  transport().setBackgroundCompletionHandler([&] { ++dropped; });
  // A promise can be set once; a second call of the handler would throw.
  std::promise<std::thread::id> called;
  transport().setBackgroundCompletionHandler([&] { called.set_value(std::this_thread::get_id()); });
  // The session reports its events finished once its last task has been delivered.
  server_.enqueue(raw(206, blob(16)));
  transport().get(url("/blob"), {0, 16}, {});
  auto delivered = called.get_future();
  // The events are reported after the task's completion, so get may return before the handler has
  // run.
  ASSERT_EQ(delivered.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_NE(delivered.get(), std::this_thread::get_id());
  transport().didFinishEvents();  // forgotten after the call: not called twice
  EXPECT_EQ(dropped, 0);
}

TEST_F(BackgroundBlobTransportTest, AContainerThatCannotBeCreatedMeansTheInProcessSession) {
  std::filesystem::create_directories(container_);
  std::ofstream(container_ / "file") << "x";
  // The parent is a regular file, so no directory can be created below it, whatever rights the
  // test runs with.
  SharedContainer::setOverrideURL(container_ / "file" / "container");

  // Without a container no part can be staged: that failure is the caller's.
  EXPECT_THROW(transport().put(url("/parts/1"), bytesOf("part"), {}), std::system_error);
  // Staging failed before a task existed, so nothing was learned about the session and the switch
  // stays off.
  EXPECT_FALSE(transport().usingForegroundFallback());
  EXPECT_EQ(server_.requestCount(), 0u);

  server_.enqueue(raw(206, blob(16)));
  // A download stages nothing and gets as far as the session, which fails; the repeat in process
  // is the one request the server sees.
  EXPECT_EQ(transport().get(url("/blob"), {0, 16}, {}), bytesOf(blob(16)));
  EXPECT_TRUE(transport().usingForegroundFallback());
  server_.enqueue(raw(200));
  // The same upload now succeeds, because in process the part is sent from memory without staging.
  transport().put(url("/parts/1"), bytesOf("part"), {});
  EXPECT_EQ(server_.requests().back().body, "part");
  EXPECT_EQ(server_.requestCount(), 2u);
}

TEST_F(BackgroundBlobTransportTest, AnEmptiedStagingDirectoryIsMadeAgain) {
  // Creates the session first, so the directory is removed under a running transport and not
  // merely missing at its start.
  transport();
  std::filesystem::remove_all(container_ / "tmp-cipher");  // as a sign-out does
  server_.enqueue(raw(200));
  transport().put(url("/parts/1"), bytesOf("part"), {});
  // Removed again for the download, whose file the session also puts into this directory.
  std::filesystem::remove_all(container_ / "tmp-cipher");
  server_.enqueue(raw(206, blob(16)));
  EXPECT_EQ(transport().get(url("/blob"), {0, 16}, {}), bytesOf(blob(16)));
  EXPECT_FALSE(transport().usingForegroundFallback());
  EXPECT_EQ(server_.requestCount(), 2u);
}

TEST_F(BackgroundBlobTransportTest, ASecondSessionOfTheSameIdentifierFallsBack) {
  // Has to exist before transport() creates the second one: the earlier holder of the identifier
  // keeps the background session.
  BackgroundBlobTransport first(kSession, true);
  server_.enqueue(raw(206, blob(16)));
  server_.enqueue(raw(206, blob(16)));
  EXPECT_EQ(transport().get(url("/blob"), {0, 16}, {}), bytesOf(blob(16)));
  EXPECT_TRUE(transport().usingForegroundFallback());
  // The other transport's switch is its own; the first still works in the background.
  EXPECT_EQ(first.get(url("/blob"), {0, 16}, {}), bytesOf(blob(16)));
  EXPECT_FALSE(first.usingForegroundFallback());
}

}  // namespace
}  // namespace tw
