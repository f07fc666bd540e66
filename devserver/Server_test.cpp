#include "devserver/Server.h"

#include <filesystem>
#include <fstream>

#include "devserver/testing/DevServerTest.h"

namespace tw::devserver {
namespace {

class ServerE2ETest : public DevServerTest {};

TEST_F(ServerE2ETest, EveryFailureIsAnErrorEnvelope) {
  const Session session = signup("a@example.com");
  struct Case {
    const char* what;
    std::string method, target, body;
    int status;
    const char* code;
  };
  const std::string signupBody =
      R"({"email":"b@example.com","authKey":"YQ==","kdfSalt":"YQ==","wrappedMasterKey":"YQ==",)"
      R"("wrappedMasterKeyRecovery":"YQ==","recoveryAuthKey":"YQ==","deviceName":"Mac",)"
      R"("platform":"macos"})";
  const auto replace = [&](const std::string& from, const std::string& to) {
    std::string body = signupBody;
    body.replace(body.find(from), from.size(), to);
    return body;
  };
  const Case cases[] = {
      {"unknown endpoint", "GET", "/v1/nothing", "", 404, "not_found"},
      {"wrong method", "PUT", "/v1/auth/me", "", 405, "method_not_allowed"},
      {"malformed JSON", "POST", "/v1/auth/signup", "{\"email\":", 400, "bad_request"},
      {"not an object", "POST", "/v1/auth/signup", "[1,2]", 400, "bad_request"},
      {"missing key", "POST", "/v1/auth/signup", replace(R"("deviceName":"Mac",)", ""), 400,
       "bad_request"},
      {"null value", "POST", "/v1/auth/signup", replace(R"("Mac")", "null"), 400, "bad_request"},
      {"number for a string", "POST", "/v1/auth/signup", replace(R"("Mac")", "7"), 400,
       "bad_request"},
      {"bad base64", "POST", "/v1/auth/signup", replace(R"("authKey":"YQ==")", R"("authKey":"Y")"),
       400, "bad_request"},
      {"unknown platform", "POST", "/v1/auth/signup", replace("macos", "MacOS"), 400,
       "bad_request"},
      {"fraction for an integer", "POST", "/v1/uploads",
       R"({"blobId":"ab","encryptedSize":16.5,"chunkCount":1})", 400, "bad_request"},
      {"integer past 64 bits", "POST", "/v1/uploads",
       R"({"blobId":"ab","encryptedSize":18446744073709551615,"chunkCount":1})", 400,
       "bad_request"},
      {"id that is no UUID", "POST", "/v1/folders",
       R"({"parentId":"../etc","metaEnc":"YQ==","nameBlindIndex":"ab"})", 400, "bad_request"},
      {"unknown id", "GET", "/v1/files/0f8fad5b-d9cb-469f-a165-70867728950e", "", 404, "not_found"},
      {"escaped slash in an id", "GET", "/v1/files/..%2F..%2Fetc", "", 404, "not_found"},
  };
  for (const Case& c : cases) {
    const Reply reply = sendBytes(
        c.method, c.target, c.body,
        {{"Authorization", "Bearer " + session.accessToken}, {"Content-Type", "application/json"}});
    ASSERT_EQ(reply.status, c.status) << c.what << ": " << reply.body;
    EXPECT_EQ(reply.header("Content-Type"), "application/json") << c.what;
    const auto envelope = reply.value();
    ASSERT_TRUE(envelope["error"].is_object()) << c.what;
    EXPECT_EQ(envelope["error"]["code"], c.code) << c.what;
    EXPECT_TRUE(envelope["error"]["message"].is_string()) << c.what;
  }
  // A body over the cap is refused before it is read.
  const Reply huge = sendBytes("POST", "/v1/folders", std::string(5 << 20, ' '),
                               {{"Content-Type", "application/json"}});
  EXPECT_EQ(huge.status, 413);
  EXPECT_EQ(huge.code(), "payload_too_large");
}

TEST_F(ServerE2ETest, WrongMethodNamesTheAllowedOnes) {
  const Reply reply = send("PUT", "/__control/faults");
  ASSERT_EQ(reply.status, 405);
  EXPECT_EQ(reply.header("Allow"), "GET, POST, DELETE");
  EXPECT_EQ(send("DELETE", "/v1/auth/me").header("Allow"), "GET");
}

TEST_F(ServerE2ETest, TheBearerSchemeIsCaseInsensitive) {
  const Session session = signup("a@example.com");
  struct Case {
    std::string authorization;
    int status;
  };
  const Case cases[] = {
      {"Bearer " + session.accessToken, 200},
      {"bearer " + session.accessToken, 200},
      {"BEARER  " + session.accessToken, 200},
      {"Bearer" + session.accessToken, 401},
      {"Bearer ", 401},
      {"Basic " + session.accessToken, 401},
      {session.accessToken, 401},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sendBytes("GET", "/v1/auth/me", "", {{"Authorization", c.authorization}}).status,
              c.status)
        << c.authorization;
  }
}

TEST_F(ServerE2ETest, BrokenFramingAndHugeHeadsGetAnAnswer) {
  struct Case {
    const char* what;
    std::string request;
    const char* statusLine;
  };
  const Case cases[] = {
      {"head over 64 KiB",
       "GET /v1/auth/me HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(70000, 'a') +
           "\r\n\r\n",
       "HTTP/1.1 431 "},
      {"bad method", "G(T /v1/auth/me HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 400 "},
      {"bad version", "GET /v1/auth/me HTTP/9\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 400 "},
      {"field without colon", "GET /v1/auth/me HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n",
       "HTTP/1.1 400 "},
      {"bad Content-Length",
       "POST /v1/folders HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1x\r\n\r\n",
       "HTTP/1.1 400 "},
      {"two Content-Lengths",
       "POST /v1/folders HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1\r\n"
       "Content-Length: 2\r\n\r\nab",
       "HTTP/1.1 400 "},
      {"bad chunk",
       "POST /v1/folders HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
       "zz\r\nab\r\n0\r\n\r\n",
       "HTTP/1.1 400 "},
  };
  for (const Case& c : cases) {
    const std::string answer = sendRaw(c.request);
    EXPECT_TRUE(answer.starts_with(c.statusLine)) << c.what << ": " << answer.substr(0, 200);
    EXPECT_NE(answer.find("\"error\""), std::string::npos) << c.what;
  }
  // The server carries on.
  EXPECT_TRUE(sendRaw("GET /v1/auth/me HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
                  .starts_with("HTTP/1.1 401 "));
}

TEST_F(ServerE2ETest, KeepAliveServesSeveralRequestsOnOneConnection) {
  const Session session = signup("a@example.com");
  httplib::Client client(server().host(), server().port());
  client.set_keep_alive(true);
  client.set_bearer_token_auth(session.accessToken.c_str());
  for (int i = 0; i < 3; ++i) {
    const auto result = client.Get("/v1/auth/me");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
  }
}

TEST(ServerProcessE2ETest, StopsCleanlyOnSigterm) {
  testing::DevServerProcess server;
  httplib::Client client(server.host(), server.port());
  const auto result = client.Get("/v1/auth/params?email=a%40b.c");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(server.stop(), 0);
  EXPECT_FALSE(client.Get("/v1/auth/params?email=a%40b.c"));
}

TEST(ServerProcessE2ETest, UsesADataDirectoryOnlyIfItIsEmptyOrItsOwn) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("devserver-data-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  {
    testing::DevServerProcess server({{"--data", dir.string()}});
    EXPECT_EQ(server.stop(), 0);
  }
  {
    testing::DevServerProcess again({{"--data", dir.string()}});  // its own directory: fine
    EXPECT_EQ(again.stop(), 0);
  }
  const auto foreign = dir / "foreign";
  std::filesystem::create_directories(foreign);
  std::ofstream(foreign / "precious.txt") << "keep me";
  EXPECT_THROW(testing::DevServerProcess({{"--data", foreign.string()}}), std::runtime_error);
  EXPECT_TRUE(std::filesystem::exists(foreign / "precious.txt"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tw::devserver
