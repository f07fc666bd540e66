/*
 * Tests the server from outside. The ServerE2ETest cases send requests to the fixture's server and
 * check error envelopes, framing, methods and authorization. The ServerProcessE2ETest cases start
 * the real program as a child process, because they check its exit code, its messages, its locks
 * and the directories it leaves behind. Those cases wait for the program's own output or exit
 * before they look at the file system.
 */
#include "devserver/Server.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "devserver/BlobStore.h"
#include "devserver/testing/DevServerTest.h"
#include "devserver/testing/ProgramProcess.h"
#include "devserver/testing/PushClient.h"

namespace tw::devserver {
namespace {

class ServerE2ETest : public DevServerTest {};

TEST_F(ServerE2ETest, EveryFailureIsAnErrorEnvelope) {
  // A valid session goes with each case below, so a missing sign-in cannot be the cause of a
  // failure.
  const Session session = signup("a@example.com");
  struct Case {
    const char* what;
    std::string method, target, body;
    int status;
    const char* code;
  };
  // The sign-up cases start from this body and each changes one place in it.
  const std::string signupBody =
      R"({"email":"b@example.com","authKey":"YQ==","kdfSalt":"YQ==","wrappedMasterKey":"YQ==",)"
      R"("wrappedMasterKeyRecovery":"YQ==","recoveryAuthKey":"YQ==","deviceName":"Mac",)"
      R"("platform":"macos"})";
  // Works on a copy and replaces the first occurrence. The text must be present: if find returns
  // npos, replace throws std::out_of_range.
  const auto replace = [&](const std::string& from, const std::string& to) {
    std::string body = signupBody;
    body.replace(body.find(from), from.size(), to);
    return body;
  };
  // The integer 18446744073709551615 is 2^64 - 1, which fits an unsigned 64-bit value but not a
  // signed one, and it is refused. In the last case %2F does not split the path, so the whole text
  // is taken as one id, and no file has it.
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
    // Sent as raw bytes, since some of the bodies are not JSON at all.
    const Reply reply = sendBytes(
        c.method, c.target, c.body,
        {{"Authorization", "Bearer " + session.accessToken}, {"Content-Type", "application/json"}});
    ASSERT_EQ(reply.status, c.status) << c.what << ": " << reply.body;
    EXPECT_EQ(reply.header("Content-Type"), "application/json") << c.what;
    const auto envelope = reply.value();
    // An ASSERT, because the lines below index into this object.
    ASSERT_TRUE(envelope["error"].is_object()) << c.what;
    EXPECT_EQ(envelope["error"]["code"], c.code) << c.what;
    EXPECT_TRUE(envelope["error"]["message"].is_string()) << c.what;
  }
  // A body over the cap is refused before it is read.
  const Reply huge = sendBytes("POST", "/v1/folders", std::string(5 << 20, ' '),
                               {{"Content-Type", "application/json"}});
  // The body is 5 << 20 = 5242880 spaces and comes without a token. The answer is 413 and not 401,
  // so the size is checked before the session.
  EXPECT_EQ(huge.status, 413);
  EXPECT_EQ(huge.code(), "payload_too_large");
}

TEST_F(ServerE2ETest, WrongMethodNamesTheAllowedOnes) {
  const Reply reply = send("PUT", "/__control/faults");
  ASSERT_EQ(reply.status, 405);
  // The whole field is compared, so the order of the methods counts. Neither request here carries
  // a token, so a wrong method is answered before authentication.
  EXPECT_EQ(reply.header("Allow"), "GET, POST, DELETE");
  EXPECT_EQ(send("DELETE", "/v1/auth/me").header("Allow"), "GET");
}

TEST_F(ServerE2ETest, TheBearerSchemeIsCaseInsensitive) {
  const Session session = signup("a@example.com");
  struct Case {
    std::string authorization;
    int status;
  };
  // The case of the scheme does not matter and more than one space may follow it, but at least one
  // must. A scheme without a token, another scheme and a bare token are all 401.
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
  // These requests are written out byte by byte because an HTTP client library would not send
  // them. The large field has 70000 characters, more than the 65536 bytes of 64 KiB; the two
  // Content-Length fields disagree, 1 against 2; and "zz" is no hexadecimal chunk size.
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
    // The expected text ends in a space after the status code, so the code is matched in full
    // while the reason phrase is left open.
    EXPECT_TRUE(answer.starts_with(c.statusLine)) << c.what << ": " << answer.substr(0, 200);
    // Even when the request could not be parsed, the client gets an error envelope and not just a
    // closed connection.
    EXPECT_NE(answer.find("\"error\""), std::string::npos) << c.what;
  }
  // The server carries on.
  EXPECT_TRUE(sendRaw("GET /v1/auth/me HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
                  .starts_with("HTTP/1.1 401 "));
}

TEST_F(ServerE2ETest, KeepAliveServesSeveralRequestsOnOneConnection) {
  const Session session = signup("a@example.com");
  httplib::Client client(server().host(), server().port());
  // By default httplib closes its connection after each request.
  client.set_keep_alive(true);
  client.set_bearer_token_auth(session.accessToken.c_str());
  for (int i = 0; i < 3; ++i) {
    const auto result = client.Get("/v1/auth/me");
    // The result is empty if the connection failed, so it has to be checked before the status is
    // read.
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
  }
}

TEST(ServerProcessE2ETest, StopsCleanlyOnSigterm) {
  tw::testing::DevServerProcess server;
  httplib::Client client(server.host(), server.port());
  const auto result = client.Get("/v1/auth/params?email=a%40b.c");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, 200);
  // The process must end by itself with exit code 0; being killed by the signal would not count.
  EXPECT_EQ(server.stop(), 0);
  // With the process gone nothing listens on the port, so the result is empty.
  EXPECT_FALSE(client.Get("/v1/auth/params?email=a%40b.c"));
}

TEST(ServerProcessE2ETest, UsesADataDirectoryOnlyIfItIsEmptyOrItsOwn) {
  // The process id in the name keeps test runs that happen at the same time apart.
  const auto dir =
      std::filesystem::temp_directory_path() / ("devserver-data-" + std::to_string(::getpid()));
  // Clears what an earlier process with the same id may have left, since the first start needs an
  // empty directory.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  {
    // The first start finds the directory empty and makes it its own. The block ends before the
    // next start, so its lock is gone by then.
    tw::testing::DevServerProcess server({{"--data", dir.string()}});
    EXPECT_EQ(server.stop(), 0);
  }
  {
    tw::testing::DevServerProcess again({{"--data", dir.string()}});  // its own directory: fine
    EXPECT_EQ(again.stop(), 0);
  }
  const auto foreign = dir / "foreign";
  std::filesystem::create_directories(foreign);
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the server starts.
  std::ofstream(foreign / "precious.txt") << "keep me";
  // The program refuses the directory and does not come up, which the constructor reports by
  // throwing.
  EXPECT_THROW(tw::testing::DevServerProcess({{"--data", foreign.string()}}), std::runtime_error);
  EXPECT_TRUE(std::filesystem::exists(foreign / "precious.txt"));
  std::filesystem::remove_all(dir);
}

// A directory of its own under the system's temporary directory, removed at the end.
class ScratchDirectory {
 public:
  explicit ScratchDirectory(const std::string& name)
      : path_(std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()))) {
    // Also removes leftovers of an earlier process with the same id, so each test starts with an
    // empty directory.
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~ScratchDirectory() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

TEST(ServerProcessE2ETest, ASecondServerOnTheSameDataDirectoryExitsAndTouchesNothing) {
  const ScratchDirectory scratch("devserver-shared");
  // Does not exist yet: the first server creates it together with the blobs directory used below.
  const auto dir = scratch.path() / "data";
  tw::testing::DevServerProcess first({{"--data", dir.string()}});
  // A file the server knows nothing about, so it would be lost if the second start cleaned the
  // directory.
  std::ofstream(dir / "blobs" / "kept") << "the first server's";

  // Port 0 rules out a port conflict, which leaves the shared directory as the cause of the
  // failure.
  tw::testing::ProgramProcess second(tw::testing::DevServerProcess::executable(),
                                     {.arguments = {"--port", "0", "--data", dir.string()}});
  EXPECT_EQ(second.wait(std::chrono::seconds(30)), 1);
  EXPECT_EQ(second.output(), "");  // no port: it never listened
  // Compared in full, so any other line on stderr would fail the test too.
  EXPECT_EQ(second.errors(), "tarnwell-devserver: data directory " + dir.string() +
                                 " is in use by another server\n");
  EXPECT_TRUE(std::filesystem::exists(dir / "blobs" / "kept"));
  httplib::Client client(first.host(), first.port());
  // The first server must still answer after the second one has given up.
  const auto answer = client.Get("/v1/auth/params?email=a%40b.c");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);

  EXPECT_EQ(first.stop(), 0);
  tw::testing::DevServerProcess next({{"--data", dir.string()}});  // the lock went with the first
  EXPECT_EQ(next.stop(), 0);
}

TEST(ServerProcessE2ETest, APortInUseIsNamed) {
  tw::testing::DevServerProcess first;
  const std::string port = std::to_string(first.port());
  // No data directory is given, so the port is all that the two servers share.
  tw::testing::ProgramProcess second(tw::testing::DevServerProcess::executable(),
                                     {.arguments = {"--port", port, "--quiet"}});
  EXPECT_EQ(second.wait(std::chrono::seconds(30)), 1);
  EXPECT_EQ(second.errors(), "tarnwell-devserver: port " + port + " is in use\n");
}

TEST(ServerProcessE2ETest, TemporaryDataOfKilledServersIsRemovedByTheNextStart) {
  const ScratchDirectory scratch("devserver-tmp");
  // TMPDIR sends the temporary data directories of these servers into the scratch directory, where
  // the test can list them. Waiting for "listening on" makes sure that start-up has got that far
  // before anyone looks.
  const auto start = [&] {
    auto server = std::make_unique<tw::testing::ProgramProcess>(
        tw::testing::DevServerProcess::executable(),
        tw::testing::ProgramProcess::Options{.arguments = {"--port", "0", "--quiet"},
                                             .environment = {{"TMPDIR", scratch.path().string()}}});
    EXPECT_TRUE(server->waitForOutput("listening on"));
    return server;
  };
  // A std::set is sorted, which std::includes below requires.
  const auto dataDirectories = [&] {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(scratch.path())) {
      names.insert(entry.path().filename().string());
    }
    return names;
  };
  // What a server killed with SIGKILL leaves, and one that is starting up (no marker yet).
  const auto killed = scratch.path() / "tarnwell-devserver-KILLED";
  std::filesystem::create_directories(killed / "blobs" / "account");
  // Creates an empty marker file. A directory with a marker that no process has locked is taken
  // for the remains of a killed server; without a marker it is kept.
  std::ofstream(killed / BlobStore::kMarkerName);
  std::ofstream(killed / "blobs" / "account" / "part") << "ciphertext";
  std::filesystem::create_directories(scratch.path() / "tarnwell-devserver-STARTING");

  auto running = start();
  const auto afterFirst = dataDirectories();
  EXPECT_FALSE(afterFirst.contains("tarnwell-devserver-KILLED"));
  EXPECT_TRUE(afterFirst.contains("tarnwell-devserver-STARTING"));
  // The two are the directory without a marker and the running server's own.
  ASSERT_EQ(afterFirst.size(), 2u);

  auto second = start();  // the running server's directory is locked: kept
  auto afterSecond = dataDirectories();
  EXPECT_EQ(afterSecond.size(), 3u);
  // All that was there after the first start is still there, so the third entry is the second
  // server's directory.
  EXPECT_TRUE(
      std::includes(afterSecond.begin(), afterSecond.end(), afterFirst.begin(), afterFirst.end()));

  // Both are told to stop before either is waited for, so they may shut down at the same time.
  running->signal(SIGTERM);
  second->signal(SIGTERM);
  EXPECT_EQ(running->wait(), 0);
  EXPECT_EQ(second->wait(), 0);
  // Each server removed its own directory on exit, and neither touched the one without a marker.
  EXPECT_EQ(dataDirectories(), std::set<std::string>{"tarnwell-devserver-STARTING"});
}

// Stopped by either signal while clients hold the push channel, the server exits 0 and removes
// its data directory.
TEST(ServerProcessE2ETest, StopsCleanlyWithPushClientsConnected) {
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    // New for each signal, so the check for an empty directory at the end covers this round alone.
    const ScratchDirectory scratch("devserver-push-stop");
    tw::testing::ProgramProcess server(
        tw::testing::DevServerProcess::executable(),
        tw::testing::ProgramProcess::Options{.arguments = {"--port", "0", "--quiet"},
                                             .environment = {{"TMPDIR", scratch.path().string()}}});
    // The address is read from stderr, so the test has to wait until the program has printed it.
    ASSERT_TRUE(server.waitForOutput(", data in "));
    const std::string& said = server.errors();
    constexpr std::string_view kAddress = "http://127.0.0.1:";
    const std::size_t at = said.find(kAddress);
    ASSERT_NE(at, std::string::npos);
    // std::stoi stops at the first character that is no digit, so text after the port does no
    // harm.
    const auto port = static_cast<std::uint16_t>(std::stoi(said.substr(at + kAddress.size())));

    // This test runs without the fixture, so it signs up over plain HTTP and borrows just the
    // static signupBody for the request.
    httplib::Client client("127.0.0.1", port);
    const auto signedUp = client.Post(
        "/v1/auth/signup", DevServerTest::signupBody("push-stop@example.com", "password").dump(),
        "application/json");
    ASSERT_TRUE(signedUp);
    ASSERT_EQ(signedUp->status, 201) << signedUp->body;
    const std::string token = nlohmann::json::parse(signedUp->body)["accessToken"];
    devserver::testing::PushClient first(port, token);
    devserver::testing::PushClient second(port, token);
    ASSERT_TRUE(first.read().has_value());  // both greeted: registered with the service
    ASSERT_TRUE(second.read().has_value());

    // Both push clients stay in scope until the round ends, so their connections are still open
    // when the signal arrives.
    server.signal(signal);
    EXPECT_EQ(server.wait(), 0);
    // No data directory was named, so the server made its own under TMPDIR, and it has to be gone
    // by now.
    EXPECT_TRUE(std::filesystem::is_empty(scratch.path()));
  }
}

}  // namespace
}  // namespace tw::devserver
