/*
 * Runs the Google sign-in end to end against a local server process, with a headless authenticator
 * in place of the user's browser. The server is started once for the suite and told to reset over
 * its control endpoint before a test runs. Tests then compare what signIn or exchange gave the
 * client with what the server logged, or set a mode on the server and expect the matching
 * GoogleOIDCError. signIn blocks its caller, so the tests that hold the browser open run it on
 * another thread and wait for the held session before they act.
 */
#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "core/api/CurlHTTPSession.h"
#include "core/api/JWT.h"
#include "core/api/URLEncoding.h"
#include "core/api/testing/DevServerControl.h"
#include "core/foundation/testing/Eventually.h"
#include "core/service/GoogleOIDC.h"
#include "core/service/WebAuthPresentationContext.h"
#include "core/service/testing/StderrSecrets.h"
#include "devserver/testing/DevServerProcess.h"
#include "platform/webauth/testing/HeadlessWebAuthenticator.h"

namespace tw {
namespace {

// Used both on the server's command line and in the client; the token's "aud" claim is compared
// with it as well.
constexpr const char* kClientID = "98765-e2e.apps.googleusercontent.com";

// Keeps the body of every request it carries: the token request's code and verifier.
class RecordingHTTPSession final : public HTTPSession {
 public:
  explicit RecordingHTTPSession(std::shared_ptr<HTTPSession> inner) : inner_(std::move(inner)) {}
  // The body is copied before the request is passed on, so it is kept even when the inner session
  // throws. A request without a body adds no entry, which lets a test count the entries as
  // requests with a body.
  HTTPResponse perform(const HTTPRequest& request, std::stop_token stop) override {
    if (request.body) {
      const auto bytes = request.body->bytes();
      bodies.emplace_back(bytes.begin(), bytes.end());
    }
    return inner_->perform(request, std::move(stop));
  }
  std::vector<std::string> bodies;  // used from the test's thread only

 private:
  std::shared_ptr<HTTPSession> inner_;
};

// Google sign-in against the local server's fake OpenID provider, which the server serves for
// the client id given on its command line; the user's browser is the headless stand-in.
class GoogleOIDCE2ETest : public ::testing::Test {
 protected:
  // The process is shared by the suite's tests, so whatever one test configures stays on the
  // server until the reset in SetUp.
  static void SetUpTestSuite() {
    server_ = std::make_unique<tw::testing::DevServerProcess>(
        tw::testing::DevServerProcess::Options{.arguments = {"--google-client-id", kClientID}});
  }
  static void TearDownTestSuite() { server_.reset(); }
  // A failed reset ends SetUp before secrets_ is made, and the test body is then not run.
  void SetUp() override {
    ASSERT_EQ(control().call("POST", "/__control/reset").status, 204);
    secrets_ = std::make_unique<testing_support::StderrSecrets>();
  }
  // TearDown also runs after a fatal failure in SetUp, when secrets_ is still null.
  void TearDown() override {
    if (secrets_) secrets_->check();
  }

  static tw::testing::DevServerControl control() {
    return tw::testing::DevServerControl(server_->baseUrl());
  }
  static GoogleOIDC oidc() {
    return GoogleOIDC(kClientID, server_->baseUrl() + "/oauth2/auth",
                      server_->baseUrl() + "/oauth2/token");
  }

  // The item of the authorization request the server saw.
  static std::optional<std::string> authorizationItem(const std::string& name) {
    // The first match in log order wins. The logged target has no host, so the base URL is put in
    // front to give queryItems a full URL. None means that no authorization request was logged or
    // that the item is missing or has no value.
    for (const auto& request : control().requests()) {
      if (request.path != "/oauth2/auth") continue;
      for (const auto& item : queryItems(server_->baseUrl() + request.target)) {
        if (item.name == name) return item.value;
      }
    }
    return std::nullopt;
  }

  std::unique_ptr<testing_support::StderrSecrets> secrets_;
  // Declared before browser_, whose initializer takes it: members are initialized in declaration
  // order.
  std::shared_ptr<CurlHTTPSession> http_ = std::make_shared<CurlHTTPSession>();
  std::shared_ptr<tw::testing::HeadlessWebAuthenticator> browser_ =
      std::make_shared<tw::testing::HeadlessWebAuthenticator>(http_);

  static std::unique_ptr<tw::testing::DevServerProcess> server_;
};

std::unique_ptr<tw::testing::DevServerProcess> GoogleOIDCE2ETest::server_;

TEST_F(GoogleOIDCE2ETest, SignInGivesATokenForTheURLsNonce) {
  WebAuthPresentationContext context(browser_);
  RecordingHTTPSession recording(http_);
  const SSOCredential credential = oidc().signIn(context, recording);
  EXPECT_EQ(credential.provider, SSOProvider::google);
  const auto nonce = authorizationItem("nonce");
  ASSERT_TRUE(nonce);
  ASSERT_EQ(recording.bodies.size(), 1u);
  std::map<std::string, std::string> form;
  // queryItems parses URLs, so the form body is placed behind a dummy scheme and a question mark
  // to be read as a query.
  for (const auto& item : queryItems("x:/?" + recording.bodies[0])) {
    form[item.name] = item.value.value_or("");
  }
  // Ties the two requests together: the verifier sent to the token endpoint must hash to the
  // challenge sent earlier to the authorization page. A missing challenge is an empty optional and
  // fails the comparison too.
  EXPECT_EQ(GoogleOIDC::codeChallenge(form["code_verifier"]), authorizationItem("code_challenge"));
  EXPECT_TRUE(form["code"].starts_with("4/"));
  EXPECT_FALSE(form.contains("client_secret"));
  // The values are registered as soon as they are known, since secrets_ is checked in TearDown,
  // after the rest of the test has used them.
  for (const std::string& secret :
       {form["code"], form["code_verifier"], credential.nonce, credential.idToken}) {
    secrets_->note(secret);
  }
  EXPECT_EQ(credential.nonce, *nonce);
  // Base64url carries 6 bits a character: 32 bytes are 256 bits and need 43 characters, while the
  // 16 bytes of the state are 128 bits and need 22.
  EXPECT_EQ(credential.nonce.size(), 43u);
  EXPECT_EQ(authorizationItem("state")->size(), 22u);
  EXPECT_EQ(JWT::stringClaim("nonce", credential.idToken), credential.nonce);
  EXPECT_EQ(JWT::stringClaim("aud", credential.idToken), kClientID);
  EXPECT_FALSE(context.hasActiveSession());

  // The server takes the token for this nonce (no account has the identity yet) and no other.
  const auto login = [&](const std::string& nonceSent) {
    return control().call("POST", "/v1/auth/sso/login",
                          JSON{{"provider", "google"},
                               {"idToken", credential.idToken},
                               {"nonce", nonceSent},
                               {"deviceName", "Mac"},
                               {"platform", "macos"}});
  };
  // 404 is the good answer here: the token and nonce passed and just the account is missing. One
  // extra character in the nonce gives 401 instead.
  EXPECT_EQ(login(credential.nonce).status, 404);
  EXPECT_EQ(login(credential.nonce + "x").status, 401);

  // The token request carried the verifier of the challenge and no secret.
  bool sawTokenRequest = false;
  // The flag is needed because a loop over a log without a token request would check nothing and
  // pass.
  for (const auto& request : control().requests()) {
    if (request.path != "/oauth2/token") continue;
    sawTokenRequest = true;
    EXPECT_EQ(request.status, 200);
    EXPECT_EQ(request.header("content-type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(request.header("accept"), "application/json");
  }
  EXPECT_TRUE(sawTokenRequest);
}

TEST_F(GoogleOIDCE2ETest, CallbackFailures) {
  // Each mode makes the fake authorization page send back a different callback, and signIn must
  // pass on the error that reading it gives.
  const std::pair<const char*, GoogleOIDCError> cases[] = {
      {"deny", GoogleOIDCError::cancelled()},
      {"error", GoogleOIDCError::badCallback("server_error")},
      {"wrongState", GoogleOIDCError::stateMismatch()},
      {"emptyCode", GoogleOIDCError::badCallback("no authorization code")},
  };
  for (const auto& [mode, expected] : cases) {
    control().configureSSO({{"authorizeMode", mode}});
    WebAuthPresentationContext context(browser_);
    try {
      oidc().signIn(context, *http_);
      ADD_FAILURE() << mode;
    } catch (const GoogleOIDCError& error) {
      EXPECT_EQ(error, expected) << mode << ": " << error.what();
    }
  }
}

TEST_F(GoogleOIDCE2ETest, TokenEndpointFailures) {
  // A failure status gives tokenExchange, with a message if the reply had one; a reply without a
  // usable token gives missingIDToken. In the "ok" mode the endpoint behaves normally, but it did
  // not issue the code "4/unknown" and refuses it with 400.
  const std::pair<const char*, GoogleOIDCError> cases[] = {
      {"errorOnly", GoogleOIDCError::tokenExchange(400, "invalid_grant")},
      {"error", GoogleOIDCError::tokenExchange(400, "Bad Request")},
      {"notJson", GoogleOIDCError::missingIDToken()},
      {"notJsonFailure", GoogleOIDCError::tokenExchange(500, std::nullopt)},
      {"noIdToken", GoogleOIDCError::missingIDToken()},
      {"ok", GoogleOIDCError::tokenExchange(400, "unknown or used code")},
  };
  for (const auto& [mode, expected] : cases) {
    control().configureSSO({{"tokenMode", mode}});
    try {
      oidc().exchange("4/unknown", "verifier", *http_);
      ADD_FAILURE() << mode;
    } catch (const GoogleOIDCError& error) {
      EXPECT_EQ(error, expected) << mode << ": " << error.what();
    }
  }
}

TEST_F(GoogleOIDCE2ETest, ASecondRunCancelsTheFirst) {
  WebAuthPresentationContext context(browser_);
  browser_->hold(true);
  auto first = std::async(std::launch::async, [&] { return oidc().signIn(context, *http_); });
  // The second run may start only when the first is known to be waiting in the browser; otherwise
  // either could be the one that is cancelled.
  ASSERT_TRUE(testing_support::eventually([&] { return browser_->heldSessions() == 1; }));
  auto second = std::async(std::launch::async, [&] { return oidc().signIn(context, *http_); });
  try {
    // get() rethrows here what signIn threw on its own thread.
    first.get();
    ADD_FAILURE() << "the first sign-in went on";
  } catch (const GoogleOIDCError& error) {
    EXPECT_EQ(error, GoogleOIDCError::cancelled());
  }
  // The first run has ended by now, so one held session means that the second is waiting.
  ASSERT_TRUE(testing_support::eventually([&] { return browser_->heldSessions() == 1; }));
  EXPECT_TRUE(context.hasActiveSession());
  browser_->hold(false);
  EXPECT_FALSE(second.get().idToken.empty());
  EXPECT_FALSE(context.hasActiveSession());
}

TEST_F(GoogleOIDCE2ETest, AStopCancelsTheRun) {
  WebAuthPresentationContext context(browser_);
  browser_->hold(true);
  std::stop_source stop;
  auto run = std::async(std::launch::async,
                        [&] { return oidc().signIn(context, *http_, stop.get_token()); });
  // Stopping before the session is held would test a run that had not reached the browser yet.
  ASSERT_TRUE(testing_support::eventually([&] { return browser_->heldSessions() == 1; }));
  stop.request_stop();
  EXPECT_THROW(run.get(), GoogleOIDCError);
  EXPECT_FALSE(context.hasActiveSession());
}

}  // namespace
}  // namespace tw
