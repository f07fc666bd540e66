/*
 * Runs the control calls under /__control end to end: tests post fault rules, send ordinary API or
 * storage requests, and check both the replies and the request log. SetUp signs up one account,
 * and its token drives the authenticated calls. Rules and log entries live in the server, and a
 * matching request uses a rule up, so the order of requests inside a test is part of what it
 * checks. The last two tests cover who may use the control calls at all, judged by the Host and
 * Origin headers.
 */
#include "devserver/ControlApi.h"

#include "devserver/RequestLog.h"
#include "devserver/testing/DevServerTest.h"

namespace tw::devserver {
namespace {

class ControlApiE2ETest : public DevServerTest {
 protected:
  void SetUp() override {
    DevServerTest::SetUp();
    alice_ = signup("alice@example.com");
  }

  // The probe of most tests: it answers 200 while the account's session stands, so another status
  // comes from a fault rule, or, as 401, from a reset.
  Reply me() { return send("GET", "/v1/auth/me", std::nullopt, alice_.accessToken); }

  // A stored blob's pre-signed URL, for the blob modes.
  std::string blobTarget(const std::string& bytes) {
    // Sends two requests of its own, an upload and a download query, so call it before adding a
    // rule that could match them.
    const auto file = uploadFile(alice_, alice_.rootFolderId, "blob", bytes);
    const auto info = send("GET", "/v1/files/" + file["id"].get<std::string>() + "/download",
                           std::nullopt, alice_.accessToken)
                          .value();
    return targetOf(info["url"]);
  }

  Session alice_;
};

TEST_F(ControlApiE2ETest, AnswerFaultsHitTheNextMatchingRequests) {
  // For "status" rules the envelope's code and details are checked; the body is compared for "raw"
  // rules only, where an empty string means a body of no bytes.
  struct Case {
    const char* what;
    json rule;
    int status;
    std::string body;        // expected body; empty: an error envelope
    std::string retryAfter;  // expected Retry-After header
  };
  const Case cases[] = {
      {"envelope with Retry-After",
       {{"action", "status"}, {"status", 429}, {"code", "rate_limited"}, {"retryAfter", "12"}},
       429,
       "",
       "12"},
      {"server error with details",
       {{"action", "status"}, {"status", 503}, {"details", {{"reason", "maintenance"}}}},
       503,
       "",
       ""},
      {"non-JSON body",
       {{"action", "raw"}, {"status", 502}, {"body", "<html>bad gateway</html>"}},
       502,
       "<html>bad gateway</html>",
       ""},
      {"empty body", {{"action", "raw"}, {"status", 500}}, 500, "", ""},
      {"unreadable success",
       {{"action", "raw"}, {"status", 200}, {"body", "{\"user\":"}},
       200,
       "{\"user\":",
       ""},
  };
  for (const Case& c : cases) {
    json rule = c.rule;
    rule["method"] = "GET";
    rule["path"] = "/v1/auth/*";
    // Two uses: both passes of the loop below get the fault, and the third request, after the
    // loop, must get through.
    rule["count"] = 2;
    addFault(rule);
    for (int i = 0; i < 2; ++i) {
      const Reply reply = me();
      EXPECT_EQ(reply.status, c.status) << c.what;
      // A reply without the header has to compare equal to "", which is what the cases without
      // retryAfter expect.
      EXPECT_EQ(reply.header("Retry-After"), c.retryAfter) << c.what;
      if (c.rule["action"] == "status") {
        const auto error = reply.value()["error"];
        // A rule without a code falls back to "injected_fault": the 429 case expects
        // "rate_limited", the 503 case the fallback.
        EXPECT_EQ(error["code"], c.rule.value("code", "injected_fault")) << c.what;
        if (c.rule.contains("details")) {
          EXPECT_EQ(error["details"], c.rule["details"]);
        }
      } else {
        EXPECT_EQ(reply.body, c.body) << c.what;
      }
    }
    // Also keeps the cases apart: a rule left over here would answer the next case's requests
    // first.
    EXPECT_EQ(me().status, 200) << c.what << ": the rule is used up";
  }
}

TEST_F(ControlApiE2ETest, RulesMatchMethodAndPathPattern) {
  // Each rule misses the next two requests by one thing: this one by its method, the other by the
  // "/children" at the end of its pattern. A request that does not match must not use a rule up.
  addFault({{"action", "status"}, {"method", "POST"}, {"path", "/v1/auth/me"}, {"status", 500}});
  addFault({{"action", "status"}, {"path", "/v1/folders/*/children"}, {"status", 500}});
  EXPECT_EQ(me().status, 200);
  EXPECT_EQ(
      send("GET", "/v1/folders/" + alice_.rootFolderId, std::nullopt, alice_.accessToken).status,
      200);
  // Matches the second rule and takes its only use, as count defaults to 1.
  EXPECT_EQ(send("GET", "/v1/folders/" + alice_.rootFolderId + "/children", std::nullopt,
                 alice_.accessToken)
                .status,
            500);
  const auto rules = send("GET", "/__control/faults").value()["faults"];
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0]["method"], "POST");  // the other one was used up
  ASSERT_EQ(send("DELETE", "/__control/faults").status, 204);
  EXPECT_EQ(send("GET", "/__control/faults").value()["faults"].size(), 0u);
  EXPECT_EQ(send("POST", "/__control/faults", json{{"action", "explode"}, {"path", "*"}}).status,
            400);
}

TEST_F(ControlApiE2ETest, SkipLetsTheFirstMatchesPass) {
  // With skip 2 and the default count of 1, requests one and two pass, the third gets the 500 and
  // the fourth passes again.
  addFault({{"action", "status"}, {"path", "/v1/auth/me"}, {"skip", 2}, {"status", 500}});
  const auto rules = send("GET", "/__control/faults").value()["faults"];
  ASSERT_EQ(rules.size(), 1u);
  // The list shows the skips still left, so it has to be read before the first matching request;
  // after one it would show 1.
  EXPECT_EQ(rules[0]["skip"], 2);
  EXPECT_EQ(me().status, 200);
  EXPECT_EQ(me().status, 200);
  EXPECT_EQ(me().status, 500);
  EXPECT_EQ(me().status, 200) << "the rule is used up";
  EXPECT_EQ(
      send("POST", "/__control/faults", json{{"action", "status"}, {"path", "*"}, {"skip", -1}})
          .status,
      400);
}

TEST_F(ControlApiE2ETest, ConnectionFaults) {
  addFault({{"action", "drop"}, {"path", "/v1/auth/me"}});
  // Status 0 is how a reply shows that no complete response arrived; a dropped and a truncated
  // connection look the same from here.
  EXPECT_EQ(me().status, 0);
  addFault({{"action", "truncate"}, {"path", "/v1/auth/me"}});
  EXPECT_EQ(me().status, 0);
  // A delayed request is still answered in the normal way, so the only visible effect is the wait;
  // the second call below runs without a rule.
  addFault({{"action", "delay"}, {"path", "/v1/auth/me"}, {"ms", 50}});
  EXPECT_EQ(me().status, 200);
  EXPECT_EQ(me().status, 200);

  // The dropped request is logged with status -1, the cut one with the status it began.
  const auto requests = send("GET", "/__control/log").value()["requests"];
  std::vector<int> statuses;
  for (const auto& entry : requests) {
    // Leaves out requests such as the signup in SetUp, so that just the four probes remain:
    // dropped, truncated, delayed and plain.
    if (entry["target"] == "/v1/auth/me") statuses.push_back(entry["status"]);
  }
  EXPECT_EQ(statuses, (std::vector<int>{-1, 200, 200, 200}));
}

TEST_F(ControlApiE2ETest, BlobModes) {
  const std::string bytes = ciphertext(1000);
  const std::string target = blobTarget(bytes);
  // Both ends count: 100-199 is 100 bytes, hence substr(100, 100) below.
  const httplib::Headers range = {{"Range", "bytes=100-199"}};

  // The Range header is sent but has no effect: the answer is a 200 with all 1000 bytes instead of
  // a 206 with 100.
  addFault({{"action", "ignoreRange"}, {"path", "/storage/blobs/*"}});
  const Reply whole = sendBytes("GET", target, "", range);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, bytes);

  addFault({{"action", "flipByte"}, {"path", "/storage/blobs/*"}, {"offset", 7}});
  const Reply flipped = sendBytes("GET", target, "", range);
  EXPECT_EQ(flipped.status, 206);
  std::string expected = bytes.substr(100, 100);
  // The offset counts from the start of the bytes sent, not of the blob: offset 7 in a range
  // starting at 100 changes the blob's byte 107. XOR with 0xFF inverts all eight bits, so the byte
  // is sure to differ.
  expected[7] = static_cast<char>(expected[7] ^ 0xFF);
  EXPECT_EQ(flipped.body, expected);

  addFault({{"action", "stall"}, {"path", "/storage/blobs/*"}, {"ms", 20}});
  EXPECT_EQ(sendBytes("GET", target, "", range).status, 0);

  // No rule is left, and the correct bytes show that flipByte changed the reply and not the stored
  // blob.
  const Reply normal = sendBytes("GET", target, "", range);
  EXPECT_EQ(normal.status, 206);
  EXPECT_EQ(normal.body, bytes.substr(100, 100));
}

TEST_F(ControlApiE2ETest, RequestLogShowsRequestsAsReceived) {
  // Drops what the signup left in the log, so that indexes 0 to 2 below belong to this test.
  ASSERT_EQ(send("DELETE", "/__control/log").status, 204);
  const std::string bytes = ciphertext(100);
  const auto opened =
      send("POST", "/v1/uploads",
           json{{"blobId", blobIdOf(bytes)}, {"encryptedSize", 100}, {"chunkCount", 1}},
           alice_.accessToken)
          .value();
  const std::string part = targetOf(opened["parts"][0]["url"]);
  ASSERT_EQ(sendBytes("PUT", part, bytes, {{"Content-Type", "application/octet-stream"}}).status,
            200);
  send("GET", "/v1/auth/params?email=a%2Bb%40example.com");

  const auto log = send("GET", "/__control/log").value();
  const auto& requests = log["requests"];
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0]["method"], "POST");
  EXPECT_EQ(requests[0]["target"], "/v1/uploads");
  EXPECT_EQ(requests[0]["status"], 201);
  // Logged headers are pairs of name and value; the name is compared exactly, letter case
  // included.
  const auto hasHeader = [](const json& entry, const std::string& name) {
    for (const auto& header : entry["headers"]) {
      if (header[0] == name) return true;
    }
    return false;
  };
  EXPECT_TRUE(hasHeader(requests[0], "Authorization"));
  EXPECT_EQ(requests[0]["body"],
            (json{{"blobId", blobIdOf(bytes)}, {"encryptedSize", 100}, {"chunkCount", 1}}));
  EXPECT_EQ(requests[1]["target"], part);
  EXPECT_EQ(requests[1]["bodyLength"], 100);
  EXPECT_FALSE(requests[1].contains("body"));  // a blob is logged by its length only
  EXPECT_FALSE(hasHeader(requests[1], "Authorization"));
  EXPECT_EQ(requests[2]["target"], "/v1/auth/params?email=a%2Bb%40example.com");

  // "since" is exclusive: with a lastSeq of 5, since=4 returns entry 5 alone. The count also shows
  // that reading the log adds no entry to it.
  const auto later =
      send("GET", "/__control/log?since=" + std::to_string(log["lastSeq"].get<int>() - 1))
          .value()["requests"];
  EXPECT_EQ(later.size(), 1u);
}

TEST_F(ControlApiE2ETest, RequestLogKeepsApiBodiesUpToOneMebibyte) {
  ASSERT_EQ(send("DELETE", "/__control/log").status, 204);
  // The 10 is the length of {"pad":""}, so a size of 100 takes 90 letters. A size below 10 would
  // wrap around, as std::size_t is unsigned.
  const auto padded = [](std::size_t size) {
    // {"pad":"..."} of exactly `size` bytes.
    return json{{"pad", std::string(size - 10, 'x')}};
  };
  // The replies don't matter, since the log records the request whatever its outcome. The first
  // body is exactly at the limit and is kept, the second is one byte over and is not.
  send("PUT", "/v1/shares/none/entries", padded(RequestLog::kBodyLimit), alice_.accessToken);
  send("PUT", "/v1/shares/none/entries", padded(RequestLog::kBodyLimit + 1), alice_.accessToken);
  send("PUT", "/storage/uploads/none/parts/1", padded(100));

  const auto requests = send("GET", "/__control/log").value()["requests"];
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0]["bodyLength"], RequestLog::kBodyLimit);
  EXPECT_EQ(requests[0]["body"], padded(RequestLog::kBodyLimit));
  EXPECT_FALSE(requests[1].contains("body"));
  EXPECT_FALSE(requests[2].contains("body")) << "outside the API: by its length only";
}

TEST_F(ControlApiE2ETest, ControlAnswersLocalRequestsOnly) {
  // One request names a foreign host, the other comes from a foreign origin; either alone must be
  // enough for a 403.
  for (const httplib::Headers& headers : {httplib::Headers{{"Host", "example.com"}},
                                          httplib::Headers{{"Origin", "http://example.com"}}}) {
    const Reply reply = send("POST", "/__control/reset", std::nullopt, {}, headers);
    EXPECT_EQ(reply.status, 403);
    EXPECT_EQ(reply.code(), "forbidden");
  }
  // A reset removes the account's session, so a token that still works proves that the refused
  // calls had no effect. After the accepted reset below the same token gets 401.
  EXPECT_EQ(me().status, 200);  // nothing was reset
  ASSERT_EQ(send("POST", "/__control/reset").status, 204);
  EXPECT_EQ(me().status, 401);
}

TEST_F(ControlApiE2ETest, TheLoopbackHostIsParsedExactly) {
  const std::string port = std::to_string(server().port());
  struct Case {
    std::string host;
    int status;
  };
  const Case cases[] = {
      {"127.0.0.1:" + port, 200},
      {"127.0.0.1", 200},
      {"localhost", 200},
      {"LocalHost:" + port, 200},
      {"[::1]:" + port, 200},
      {"[::1]", 200},
      {"[::1]evil.com", 403},
      {"[::1].evil.com:" + port, 403},
      {"localhost.evil.com", 403},
      {"127.0.0.1.evil.com", 403},
      {"127.0.0.1:" + port + "@evil.com", 403},
      {"127.0.0.1:8x", 403},
      {"127.0.0.2", 403},
      {"[::1", 403},
      {"", 403},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(send("GET", "/__control/settings", std::nullopt, {}, {{"Host", c.host}}).status,
              c.status)
        << c.host;
  }
}

}  // namespace
}  // namespace tw::devserver
