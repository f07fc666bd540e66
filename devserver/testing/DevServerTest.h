#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "devserver/testing/DevServerProcess.h"

// Test fixture of the server's own end-to-end suites: one server process per suite, reset
// between tests through the control API, and a plain HTTP client with small helpers that build
// the bodies a client would send (the key material is made-up bytes; the server cannot tell).
namespace tw::devserver {

using nlohmann::json;

struct Reply {
  int status = 0;  // 0 when no answer arrived (dropped or cut connection)
  std::string body;
  httplib::Headers headers;

  nlohmann::json value() const { return nlohmann::json::parse(body); }
  std::string header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
  // The error code of an error envelope.
  std::string code() const { return value()["error"]["code"].get<std::string>(); }
};

struct Session {
  std::string email;
  std::string accessToken;
  std::string refreshToken;
  std::string userId;
  std::string deviceId;
  std::string rootFolderId;
};

class DevServerTest : public ::testing::Test {
 public:
  // The body of POST /v1/auth/signup for a new account.
  static nlohmann::json signupBody(const std::string& email, const std::string& password);

 protected:
  // A suite that needs a server started otherwise (a data directory of its own, a file size
  // limit) defines its own SetUpTestSuite that calls startServer.
  static void SetUpTestSuite() { startServer({}); }
  static void TearDownTestSuite() { server_.reset(); }
  static void startServer(const testing::DevServerProcess::Options& options) {
    server_ = std::make_unique<testing::DevServerProcess>(options);
  }
  void SetUp() override { ASSERT_EQ(send("POST", "/__control/reset").status, 204); }

  static testing::DevServerProcess& server() { return *server_; }

  Reply send(const std::string& method, const std::string& target,
             const std::optional<nlohmann::json>& body = std::nullopt,
             const std::string& token = {}, const httplib::Headers& headers = {});
  Reply sendBytes(const std::string& method, const std::string& target, const std::string& body,
                  const httplib::Headers& headers = {});
  // Writes `bytes` as they are on a new connection and returns everything the server sends
  // until it closes the connection (or 10 s pass): for requests no HTTP client would send.
  static std::string sendRaw(const std::string& bytes);
  // A full URL of this server (as pre-signed URLs are) to a path and query.
  static std::string targetOf(const std::string& url);

  Session signup(const std::string& email, const std::string& password = "password");
  Session login(const std::string& email, const std::string& password = "password");
  static std::string authKey(const std::string& password);
  static std::string blindIndex(const std::string& name);
  static std::string sealed(const std::string& text);  // stands in for a sealed box
  static std::string blobIdOf(const std::string& content);
  static std::string ciphertext(std::size_t size, char seed = 'c');

  nlohmann::json createFolder(const Session& session, const std::string& parentId,
                              const std::string& name);
  // Uploads `bytes` (a one-chunk ciphertext unless `chunkCount` says more) and completes it
  // as a new file; returns the file record.
  nlohmann::json uploadFile(const Session& session, const std::string& folderId,
                            const std::string& name, const std::string& bytes,
                            std::int64_t chunkCount = 1);
  nlohmann::json addFault(const nlohmann::json& rule);
  // Moves the server clock on; `session` then gets fresh tokens, as its access token may have
  // expired on the way.
  void advanceClock(std::int64_t seconds, Session& session);

 private:
  static std::unique_ptr<testing::DevServerProcess> server_;
};

}  // namespace tw::devserver
