/*
 * Runs the libcurl session against a scripted local server and checks both sides of each exchange:
 * what the server recorded, and what perform returned or threw. Responses are either queued before
 * the call or produced by a handler, which can wait on a gate to keep a request in flight. Refusal
 * cases also check that the server saw no request at all. Several cases make sure that error texts
 * reveal nothing of the URL.
 */
#include "core/api/CurlHTTPSession.h"

#include <gtest/gtest.h>

#include <future>

#include "core/api/testing/Gate.h"
#include "core/api/testing/ScriptedServer.h"

namespace tw {
namespace {

using testing::Gate;
using testing::RecordedRequest;
using testing::ScriptedResponse;
using testing::ScriptedServer;

// Members are destroyed in reverse order, so the session closes its pooled connections before the
// server goes away.
class CurlHTTPSessionTest : public ::testing::Test {
 protected:
  HTTPRequest request(std::string method, std::string path) {
    HTTPRequest r;
    r.method = std::move(method);
    // The path is appended verbatim, so percent escapes in a test reach the session unchanged.
    r.url = server_.baseURL() + path;
    return r;
  }

  ScriptedServer server_;
  CurlHTTPSession session_;
};

TEST_F(CurlHTTPSessionTest, RequestWithoutBodyCarriesNoContentType) {
  for (const std::string method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
    server_.enqueue(ScriptedResponse::json(200, JSON::object()));
    auto r = request(method, "/v1/x?a=%2B");
    r.setHeader("Accept", "application/json");
    const auto response = session_.perform(r, {});
    EXPECT_EQ(response.status, 200);
    const auto seen = server_.requests().back();
    EXPECT_EQ(seen.method, method);
    EXPECT_EQ(seen.target, "/v1/x?a=%2B");
    EXPECT_FALSE(seen.hasHeader("Content-Type")) << method;
    EXPECT_FALSE(seen.hasHeader("Expect")) << method;
    EXPECT_FALSE(seen.hasHeader("Cookie")) << method;
    EXPECT_EQ(seen.header("Accept"), "application/json");
    EXPECT_EQ(seen.body, "");
    // perform gives these three methods an empty body when the request has none, which makes curl
    // state a length of 0. GET and DELETE take other branches and are not checked for it.
    if (method == "POST" || method == "PUT" || method == "PATCH") {
      EXPECT_EQ(seen.header("Content-Length"), "0") << method;
    }
  }
}

TEST_F(CurlHTTPSessionTest, BodyArrivesWithoutExpectContinue) {
  // DELETE is included because a body, whatever the method, takes the same POSTFIELDS branch, with
  // the method name set separately.
  for (const std::string method : {"POST", "PUT", "PATCH", "DELETE"}) {
    server_.enqueue(ScriptedResponse::json(201, JSON::object()));
    auto r = request(method, "/v1/upload");
    const std::string big(2 << 20, 'x');  // large enough for curl to ask for 100-continue
    r.body = bytesOf(big);
    r.setHeader("Content-Type", "application/octet-stream");
    EXPECT_EQ(session_.perform(r, {}).status, 201);
    const auto seen = server_.requests().back();
    EXPECT_EQ(seen.method, method);
    EXPECT_EQ(seen.body.size(), big.size());
    EXPECT_EQ(seen.header("Content-Type"), "application/octet-stream");
    EXPECT_FALSE(seen.hasHeader("Expect"));
  }
}

TEST_F(CurlHTTPSessionTest, BodiesAreBounded) {
  auto r = request("GET", "/v1/x");
  r.maximumBodySize = 10;
  server_.enqueue(ScriptedResponse::json(200, JSON("12345678")));  // 10 bytes with quotes
  EXPECT_EQ(session_.perform(r, {}).body.size(), 10u);
  // Nine digits and two quotes make 11 bytes, one over the limit of 10. The write callback then
  // stores its own error and ends the transfer, and perform rethrows that error in place of
  // curl's.
  server_.enqueue(ScriptedResponse::json(200, JSON("123456789")));
  try {
    session_.perform(r, {});
    ADD_FAILURE();
  } catch (const HTTPTransportError& error) {
    EXPECT_EQ(error.reason(), HTTPTransportError::Reason::other);
  }
  EXPECT_EQ(HTTPRequest{}.maximumBodySize, std::size_t{64} << 20);
}

TEST_F(CurlHTTPSessionTest, PathIsSentAsIs) {
  server_.enqueue(ScriptedResponse::json(200, JSON::object()));
  // Without CURLOPT_PATH_AS_IS curl would remove dot segments such as "/./" before sending.
  session_.perform(request("GET", "/v1/a/%2E%2E/b/./c"), {});
  EXPECT_EQ(server_.requests().back().target, "/v1/a/%2E%2E/b/./c");
}

TEST_F(CurlHTTPSessionTest, ReturnsStatusHeadersAndBody) {
  server_.enqueue(ScriptedResponse::json(429, JSON{{"k", 1}}).header("Retry-After", "12"));
  const auto response = session_.perform(request("GET", "/v1/x"), {});
  // An HTTP error status is a normal result; perform throws only when the exchange itself fails.
  EXPECT_EQ(response.status, 429);
  EXPECT_EQ(response.header("retry-after"), "12");
  EXPECT_EQ(stringOf(response.body), R"({"k":1})");
}

TEST_F(CurlHTTPSessionTest, FollowsNoRedirect) {
  server_.enqueue(ScriptedResponse::json(302, JSON::object())
                      .header("Location", server_.baseURL() + "/elsewhere"));
  auto r = request("GET", "/v1/x");
  r.setHeader("Authorization", "Bearer secret");
  EXPECT_EQ(session_.perform(r, {}).status, 302);
  EXPECT_EQ(server_.requestCount(), 1u);

  // The target is reported, resolved against the request, for a caller that checks it.
  server_.enqueue(ScriptedResponse::json(307, JSON::object()).header("Location", "../y?sig=1"));
  const auto response = session_.perform(request("GET", "/v1/a/x"), {});
  // Relative to /v1/a/x the base is /v1/a/, and ".." climbs to /v1/, which gives /v1/y?sig=1.
  EXPECT_EQ(response.redirectURL, server_.baseURL() + "/v1/y?sig=1");
  EXPECT_EQ(server_.requestCount(), 2u);
  server_.enqueue(ScriptedResponse::json(200, JSON::object()));
  // The redirect target is read only for statuses 300 to 399, so a 200 on the reused handle
  // reports none.
  EXPECT_EQ(session_.perform(request("GET", "/v1/x"), {}).redirectURL, std::nullopt);
}

TEST_F(CurlHTTPSessionTest, RefusesOtherSchemesAndRemotePlainHTTPBeforeAnyIO) {
  // The ftp and gopher entries name loopback, which excuses plain http only and no other scheme.
  for (const std::string url : {"file:///etc/passwd", "ftp://127.0.0.1/x",
                                "http://example.com/v1/x?token=secret", "gopher://127.0.0.1/"}) {
    HTTPRequest r;
    r.url = url;
    try {
      session_.perform(r, {});
      ADD_FAILURE() << url;
    } catch (const HTTPTransportError& error) {
      EXPECT_EQ(error.reason(), HTTPTransportError::Reason::unsupportedURL);
      EXPECT_EQ(std::string(error.what()).find("secret"), std::string::npos);
    }
  }
  EXPECT_EQ(server_.requestCount(), 0u);
}

TEST_F(CurlHTTPSessionTest, RefusesLineBreaksInHeaders) {
  auto r = request("GET", "/v1/x");
  r.setHeader("Authorization", "Bearer a\r\nX-Injected: 1");
  try {
    session_.perform(r, {});
    ADD_FAILURE();
  } catch (const HTTPTransportError& error) {
    // badURL also covers invalid methods and header fields, not just addresses.
    EXPECT_EQ(error.reason(), HTTPTransportError::Reason::badURL);
  }
  EXPECT_EQ(server_.requestCount(), 0u);
}

TEST_F(CurlHTTPSessionTest, ConnectionFailureNamesNoURL) {
  int port;
  {
    // Starting and destroying a server yields a port that was just free, so the connection should
    // be refused.
    ScriptedServer gone;
    port = gone.port();
  }
  HTTPRequest r;
  r.url = "http://127.0.0.1:" + std::to_string(port) + "/v1/x?cursor=secret";
  try {
    session_.perform(r, {});
    ADD_FAILURE();
  } catch (const HTTPTransportError& error) {
    EXPECT_EQ(error.reason(), HTTPTransportError::Reason::other);
    EXPECT_EQ(std::string(error.what()).find("secret"), std::string::npos);
    EXPECT_EQ(std::string(error.what()).find("127.0.0.1"), std::string::npos);
    // The first part is libcurl's text and the bracket is the system's reason for the saved errno,
    // so the exact wording depends on both.
    EXPECT_STREQ(error.what(), "Couldn't connect to server (Connection refused)");
  }
}

TEST_F(CurlHTTPSessionTest, StopCancelsARequestInFlight) {
  auto gate = std::make_shared<Gate>();
  server_.setHandler([gate](const RecordedRequest&) {
    gate->wait();
    return ScriptedResponse::json(200, JSON::object());
  });
  std::stop_source stop;
  auto pending = std::async(std::launch::async, [&] {
    return session_.perform(request("GET", "/v1/slow"), stop.get_token());
  });
  // Waiting for the request to arrive makes the stop hit a running transfer, not the check perform
  // makes before it takes a handle.
  ASSERT_TRUE(server_.waitForRequests(1));
  stop.request_stop();
  try {
    pending.get();
    ADD_FAILURE();
  } catch (const HTTPTransportError& error) {
    EXPECT_EQ(error.reason(), HTTPTransportError::Reason::cancelled);
  }
  // Opened only after the outcome is known: until then the server cannot answer, so the call can
  // have ended only through the stop.
  gate->open();
}

TEST_F(CurlHTTPSessionTest, IdleTransferTimesOut) {
  CurlHTTPSession impatient(
      CurlHTTPSession::Options{.connectTimeout = 60, .idleTimeout = 1, .totalTimeout = 3600});
  auto gate = std::make_shared<Gate>();
  server_.setHandler([gate](const RecordedRequest&) {
    gate->wait();
    return ScriptedResponse::json(200, JSON::object());
  });
  try {
    impatient.perform(request("GET", "/v1/slow"), {});
    ADD_FAILURE();
  } catch (const HTTPTransportError& error) {
    // With a limit of 1 byte per second over 1 second, the silent server trips curl's low-speed
    // check. reasonOf has no case for a time-out, so it arrives as other.
    EXPECT_EQ(error.reason(), HTTPTransportError::Reason::other);
  }
  gate->open();
}

TEST_F(CurlHTTPSessionTest, ParallelRequestsShareTheSession) {
  server_.setHandler([](const RecordedRequest& r) {
    return ScriptedResponse::json(200, JSON{{"path", r.path()}});
  });
  // Four threads (the test server's listen backlog is small), four requests each.
  std::vector<std::future<bool>> results;
  for (int t = 0; t < 4; ++t) {
    results.push_back(std::async(std::launch::async, [this, t] {
      bool ok = true;
      for (int i = 0; i < 4; ++i) {
        // Numbers the paths 0 to 15 without repeats, for example thread 2, request 3 gives 11. The
        // handler echoes the path, so a body delivered to the wrong call would show.
        const std::string path = "/v1/n/" + std::to_string(t * 4 + i);
        ok &= stringOf(session_.perform(request("GET", path), {}).body) ==
              R"({"path":")" + path + "\"}";
      }
      return ok;
    }));
  }
  for (auto& result : results) EXPECT_TRUE(result.get());
}

}  // namespace
}  // namespace tw
