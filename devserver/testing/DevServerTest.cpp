/*
 * Builds the JSON bodies and HTTP requests of the end-to-end tests and turns the answers into
 * replies, sessions and records. The helpers for API calls go through send(), which adds the token
 * and JSON type and passes on to sendBytes(); file parts go to sendBytes() directly, and sendRaw()
 * bypasses the HTTP client. They all talk to the process in the static server_, which must be
 * started first. signup() or login() comes before folder and upload calls, as those need the
 * session's access token.
 */
#include "devserver/testing/DevServerTest.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "devserver/Crypto.h"
#include "devserver/WireFormat.h"

namespace tw::devserver {

// Static, so that one process outlives the fixture object that gtest makes for each test; the
// suite's set-up fills it and its tear-down stops the server.
std::unique_ptr<testing::DevServerProcess> DevServerTest::server_;

Reply DevServerTest::send(const std::string& method, const std::string& target,
                          const std::optional<nlohmann::json>& body, const std::string& token,
                          const httplib::Headers& headers) {
  // Headers is a multimap: emplace adds to a header of the same name from the caller and does not
  // replace it.
  httplib::Headers all = headers;
  if (!token.empty()) all.emplace("Authorization", "Bearer " + token);
  if (body) all.emplace("Content-Type", "application/json");
  return sendBytes(method, target, body ? body->dump() : std::string(), all);
}

Reply DevServerTest::sendBytes(const std::string& method, const std::string& target,
                               const std::string& body, const httplib::Headers& headers) {
  // A new client for each request means that a connection cut by one request cannot affect the
  // next.
  httplib::Client client(server_->host(), server_->port());
  client.set_read_timeout(60, 0);
  httplib::Request request;
  request.method = method;
  request.path = target;
  request.headers = headers;
  request.body = body;
  const auto result = client.send(request);
  // The default Reply has status 0 and an empty body, so calling value() on it throws a parse
  // error.
  if (!result) return {};
  return {result->status, result->body, result->headers};
}

std::string DevServerTest::sendRaw(const std::string& bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(server_->port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The limit applies to each recv, not to the whole answer. A recv that times out returns -1,
  // which ends the loop below with what has arrived so far.
  const timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string answer;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    // The server may answer and close before it has read everything; what it read is enough.
    for (std::size_t sent = 0; sent < bytes.size();) {
      // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed
      // connection into an error return where SIGPIPE would end the test program.
      const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) {
      answer.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return answer;
}

std::string DevServerTest::targetOf(const std::string& url) {
  const std::string prefix = server_->baseUrl();
  EXPECT_TRUE(url.starts_with(prefix)) << url;
  return url.substr(prefix.size());
}

std::string DevServerTest::authKey(const std::string& password) {
  // The "auth:" prefix here and "name:" in blindIndex() keep a password and a name with the same
  // text from giving the same hash.
  return wire::base64Encode(crypto::sha256("auth:" + password));
}

std::string DevServerTest::blindIndex(const std::string& name) {
  return wire::hexEncode(crypto::sha256("name:" + name));
}

std::string DevServerTest::sealed(const std::string& text) {
  // Nothing is encrypted: sealed("A") is the base64 of the two bytes 0x01 0x41, and equal texts
  // give equal results.
  return wire::base64Encode("\x01" + text);
}

std::string DevServerTest::blobIdOf(const std::string& content) {
  // Equal content gives an equal id, so a test that needs distinct blobs must vary the size or
  // seed of ciphertext().
  return wire::hexEncode(crypto::sha256(content));
}

std::string DevServerTest::ciphertext(std::size_t size, char seed) {
  std::string bytes(size, '\0');
  // The bytes wrap modulo 256: seed 'c' (99) gives 99, 106, 113 and so on. As 7 and 256 share no
  // factor, the pattern repeats only after 256 bytes.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + i * 7);
  return bytes;
}

namespace {

// The session that a sign-up or sign-in answer opens.
Session sessionOf(const std::string& email, const json& body) {
  // The answer must hold all these keys, because operator[] on a const json cannot add a missing
  // one.
  return {email,
          body["accessToken"],
          body["refreshToken"],
          body["user"]["id"],
          body["device"]["id"],
          body["user"]["rootFolderId"]};
}

}  // namespace

json DevServerTest::signupBody(const std::string& email, const std::string& password) {
  // Everything follows from the two arguments, so a test can compute the keys again: for
  // "password" the recovery key hashes "auth:recovery:password".
  return json{{"email", email},
              {"authKey", authKey(password)},
              {"kdfSalt", wire::base64Encode(std::string(16, 's'))},
              {"wrappedMasterKey", sealed("mk under kek")},
              {"wrappedMasterKeyRecovery", sealed("mk under recovery")},
              {"recoveryAuthKey", authKey("recovery:" + password)},
              {"deviceName", "Test Mac"},
              {"platform", "macos"}};
}

Session DevServerTest::signup(const std::string& email, const std::string& password) {
  const Reply reply = send("POST", "/v1/auth/signup", signupBody(email, password));
  // ASSERT cannot be used in a function that returns a value, so a wrong status is recorded here
  // and the code goes on to read the body.
  EXPECT_EQ(reply.status, 201) << reply.body;
  return sessionOf(email, reply.value());
}

Session DevServerTest::login(const std::string& email, const std::string& password) {
  // The password must be the one given to signup(), since authKey() has to produce the same key
  // again.
  const Reply reply = send("POST", "/v1/auth/login",
                           json{{"email", email},
                                {"authKey", authKey(password)},
                                {"deviceName", "Second Mac"},
                                {"platform", "macos"}});
  EXPECT_EQ(reply.status, 200) << reply.body;
  return sessionOf(email, reply.value());
}

json DevServerTest::createFolder(const Session& session, const std::string& parentId,
                                 const std::string& name) {
  const Reply reply = send("POST", "/v1/folders",
                           json{{"parentId", parentId},
                                {"metaEnc", sealed("folder " + name)},
                                {"nameBlindIndex", blindIndex(name)}},
                           session.accessToken);
  EXPECT_EQ(reply.status, 201) << reply.body;
  return reply.value()["folder"];
}

json DevServerTest::uploadFile(const Session& session, const std::string& folderId,
                               const std::string& name, const std::string& bytes,
                               std::int64_t chunkCount) {
  // An upload takes three steps: open it with the blob's id and size, put each part the server
  // lists, then complete it with the folder, name and file key.
  const Reply opened = send(
      "POST", "/v1/uploads",
      json{
          {"blobId", blobIdOf(bytes)}, {"encryptedSize", bytes.size()}, {"chunkCount", chunkCount}},
      session.accessToken);
  EXPECT_EQ(opened.status, 201) << opened.body;
  const auto upload = opened.value();
  // Has to match how the server divides an upload. For 20000000 bytes, part 1 carries 10485776 and
  // part 2 the remaining 9514224.
  constexpr std::size_t kPart = 10485776;
  for (const auto& part : upload["parts"]) {
    // Part numbers start at 1, offsets at 0.
    const auto index = part["partNumber"].get<std::size_t>() - 1;
    // The part's URL is pre-signed, so the request carries no bearer token; sendBytes() also keeps
    // the bytes from being sent as JSON.
    const Reply put = sendBytes("PUT", targetOf(part["url"]), bytes.substr(index * kPart, kPart),
                                {{"Content-Type", "application/octet-stream"}});
    EXPECT_EQ(put.status, 200) << put.body;
  }
  const Reply done =
      send("POST", "/v1/uploads/" + upload["uploadId"].get<std::string>() + "/complete",
           json{{"folderId", folderId},
                {"metaEnc", sealed("file " + name)},
                {"nameBlindIndex", blindIndex(name)},
                {"wrappedFileKey", sealed("fk of " + name)}},
           session.accessToken);
  EXPECT_EQ(done.status, 201) << done.body;
  return done.value()["file"];
}

json DevServerTest::addFault(const json& rule) {
  const Reply reply = send("POST", "/__control/faults", rule);
  EXPECT_EQ(reply.status, 201) << reply.body;
  return reply.value();
}

}  // namespace tw::devserver

namespace tw::devserver {

void DevServerTest::advanceClock(std::int64_t seconds, Session& session) {
  // The clock moves before the refresh, so the new tokens are issued at the new time. The refresh
  // token must outlast the jump; otherwise the second ASSERT returns with the session unchanged.
  ASSERT_EQ(send("POST", "/__control/clock", json{{"advanceSeconds", seconds}}).status, 200);
  const Reply refreshed =
      send("POST", "/v1/auth/refresh", json{{"refreshToken", session.refreshToken}});
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  // Only the caller's object is updated; copies of the session made earlier keep the old tokens.
  session.accessToken = refreshed.value()["accessToken"];
  session.refreshToken = refreshed.value()["refreshToken"];
}

}  // namespace tw::devserver
