#include <gtest/gtest.h>
#include <unistd.h>

#include <random>

#include "APIClient.h"
#include "CurlHTTPSession.h"
#include "DevServerProcess.h"
#include "TestAccounts.h"

namespace tw {
namespace {

// The client against the local test server: a real peer that issues and checks tokens, keeps
// the tree and pages its listings.
class APIClientE2ETest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<testing::DevServerProcess>(); }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    ASSERT_EQ(control("POST", "/__control/reset").status, 204);
    lockDirectory_ =
        std::filesystem::temp_directory_path() /
        ("tw-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
  }
  void TearDown() override { std::filesystem::remove_all(lockDirectory_); }

  std::unique_ptr<APIClient> newClient(std::shared_ptr<KeychainStore> keychain) {
    auto client = std::make_unique<APIClient>(
        TWConfiguration(*URL::parse(server_->baseUrl()), std::nullopt, std::nullopt, "group.e2e"),
        std::move(keychain), nullptr, APIClient::Environment{.lockDirectory = lockDirectory_});
    client->setAuthFailureHandler([this](const APIError& error) {
      std::lock_guard lock(mutex_);
      reported_.push_back(error);
    });
    return client;
  }

  static HTTPResponse control(const std::string& method, const std::string& path,
                              const std::optional<JSON>& body = std::nullopt) {
    HTTPRequest request;
    request.method = method;
    request.url = server_->baseUrl() + path;
    if (body) {
      request.body = bytesOf(body->dump());
      request.setHeader("Content-Type", "application/json");
    }
    return session_.perform(request, {});
  }

  // Requests the server received to this path since the log was last cleared.
  static int countRequests(const std::string& path) {
    const auto log = JSON::parse(stringOf(control("GET", "/__control/log?since=0").body));
    int count = 0;
    for (const auto& entry : log["requests"])
      count += entry.value("target", "").rfind(path, 0) == 0;
    return count;
  }

  static CreateFolderRequest folderRequest(const std::string& parentId, int n) {
    CreateFolderRequest request;
    request.parentId = parentId;
    request.metaEnc = Bytes(48, static_cast<std::uint8_t>(n));
    request.nameBlindIndex = std::string(64, "0123456789abcdef"[n % 16]);
    return request;
  }

  std::vector<APIError> reported() {
    std::lock_guard lock(mutex_);
    return reported_;
  }

  static inline std::unique_ptr<testing::DevServerProcess> server_;
  static inline CurlHTTPSession session_;
  std::filesystem::path lockDirectory_;
  std::mutex mutex_;
  std::vector<APIError> reported_;
};

TEST_F(APIClientE2ETest, AccountTreeAndTokenRenewal) {
  const std::string email = "e2e+one@example.com";
  auto keychain = KeychainStore::inMemory();
  auto client = newClient(keychain);

  // Sign up and keep the session's tokens.
  const AuthParams params = client->authParams(email);
  EXPECT_TRUE(params.signupAvailable.value_or(true));
  const AuthResponse signedUp = client->signup(testing::testSignupRequest(email, params));
  EXPECT_EQ(signedUp.user.email, email);
  client->setTokens(TokenPair{signedUp.accessToken, signedUp.refreshToken});

  const MeResponse me = client->me();
  EXPECT_EQ(me.user.id, signedUp.user.id);
  EXPECT_EQ(me.device.id, signedUp.device.id);

  // A second device signs in with the same password.
  auto other = newClient(KeychainStore::inMemory());
  LoginRequest login;
  login.email = email;
  login.authKey = testing::testAuthKey();
  login.deviceName = "Second Mac";
  const AuthResponse signedIn = other->login(login);
  other->setTokens(TokenPair{signedIn.accessToken, signedIn.refreshToken});
  EXPECT_EQ(client->devices().size(), 2u);

  // A wrong password is the server's 401, not a session failure.
  login.authKey = Bytes(32, 0x99);
  try {
    other->login(login);
    ADD_FAILURE();
  } catch (const APIError& error) {
    EXPECT_EQ(error, APIError::unauthorized());
  }

  // A folder with five subfolders, listed in pages of two and all at once.
  const RemoteFolder parent = client->createFolder(folderRequest(me.user.rootFolderId, 0));
  EXPECT_EQ(parent.parentId, me.user.rootFolderId);
  for (int n = 1; n <= 5; ++n) client->createFolder(folderRequest(parent.id, n));
  std::vector<std::string> paged;
  std::optional<std::string> cursor;
  int pages = 0;
  do {
    const ChildrenPage page = client->children(parent.id, cursor, 2);
    for (const auto& folder : page.folders) paged.push_back(folder.id);
    cursor = page.nextCursor;
    ++pages;
  } while (cursor && pages < 10);
  EXPECT_EQ(pages, 3);
  EXPECT_EQ(paged.size(), 5u);
  const FolderChildren all = client->allChildren(parent.id);
  ASSERT_EQ(all.folders.size(), 5u);
  for (std::size_t i = 0; i < paged.size(); ++i) EXPECT_EQ(all.folders[i].id, paged[i]);
  EXPECT_EQ(client->folder(parent.id), parent);

  // The access token expires on the server mid-run: the next call is renewed transparently.
  ASSERT_EQ(control("DELETE", "/__control/log").status, 204);
  ASSERT_EQ(control("POST", "/__control/clock", JSON{{"advanceSeconds", 3600}}).status, 200);
  EXPECT_EQ(client->me().user.id, signedUp.user.id);
  EXPECT_EQ(countRequests("/v1/auth/refresh"), 1);
  EXPECT_EQ(countRequests("/v1/auth/me"), 2);  // refused once, then repeated
  EXPECT_NE(keychain->tokens()->refreshToken, signedUp.refreshToken);  // rotated and stored
  EXPECT_TRUE(reported().empty());

  // Sign out: the server ends the session, so the stored pair can no longer be renewed.
  client->logout();
  try {
    client->me();
    ADD_FAILURE();
  } catch (const APIError& error) {
    EXPECT_EQ(error, APIError::deviceRevoked());
  }
  EXPECT_EQ(reported(), std::vector<APIError>{APIError::deviceRevoked()});

  // The other device's session is unaffected.
  EXPECT_EQ(other->me().device.id, signedIn.device.id);
}

TEST_F(APIClientE2ETest, ServerFailuresMapToTheErrorModel) {
  auto client = newClient(KeychainStore::inMemory());
  const std::string email = "e2e+two@example.com";
  const AuthResponse signedUp =
      client->signup(testing::testSignupRequest(email, client->authParams(email)));
  client->setTokens(TokenPair{signedUp.accessToken, signedUp.refreshToken});

  // Signing up again: the server's own sentence reaches the caller.
  try {
    client->signup(testing::testSignupRequest(email, client->authParams(email)));
    ADD_FAILURE();
  } catch (const APIErrorInfo& info) {
    EXPECT_EQ(info.status(), 409);
    EXPECT_FALSE(info.code().empty());
  }

  EXPECT_THROW(client->folder("00000000-0000-4000-8000-000000000000"), APIError);
  try {
    client->createFolder(folderRequest("00000000-0000-4000-8000-000000000000", 1));
    ADD_FAILURE();
  } catch (const APIError& error) {
    EXPECT_TRUE(error.kind() == APIError::Kind::folderMissing ||
                error.kind() == APIError::Kind::notFound)
        << error.what();
  }
}

}  // namespace
}  // namespace tw
