/*
 * Exercises provider sign-in over HTTP against a running development server. Google tokens come
 * either through the whole authorization flow, where authorizeTarget builds the request, authorize
 * takes the code from the redirect and exchange trades it for a token, or straight from mint,
 * which lets a test choose the claims. The tokens then go to the /v1 endpoints through ssoSignup
 * and ssoLogin. Requests to /__control/sso change how the fake provider behaves, and such a change
 * stays in force for the later requests of the same test.
 */
#include "devserver/SSOApi.h"

#include "devserver/Crypto.h"
#include "devserver/WireFormat.h"
#include "devserver/testing/DevServerTest.h"

namespace tw::devserver {
namespace {

constexpr const char* kClientId = "1234-dev.apps.googleusercontent.com";
// The scheme is the client id with its dotted parts reversed, so the two constants must change
// together.
constexpr const char* kRedirect = "com.googleusercontent.apps.1234-dev:/oauth2redirect";
// The verifier and the challenge are a pair: under S256 the challenge is the unpadded base64url
// SHA-256 of the verifier. Changing one means computing the other again.
constexpr const char* kVerifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
constexpr const char* kChallenge = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM";

// Percent-encodes each byte outside the unreserved set, so a space becomes %20 and a colon %3A.
// The loop variable is unsigned because std::isalnum is undefined for negative values.
std::string formValue(const std::string& text) {
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      // Room for the percent sign, two hex digits and the terminating null.
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      out += escaped;
    }
  }
  return out;
}

// Takes the base by value, so the caller's claims stay as they were. Keys in the changes overwrite
// those of the base or are added to it.
json with(json base, const json& changes) {
  base.update(changes);
  return base;
}

// The query item `name` of a Location, undecoded.
std::string itemOf(const std::string& location, const std::string& name) {
  const auto start = location.find(name + "=");
  if (start == std::string::npos) return "<none>";
  const auto from = start + name.size() + 1;
  // For the last item find returns npos, and npos - from is still longer than the rest, so substr
  // runs to the end of the string.
  return location.substr(from, location.find('&', from) - from);
}

class SSOApiE2ETest : public DevServerTest {
 protected:
  void SetUp() override {
    // The base class goes first, because the request below needs its server.
    DevServerTest::SetUp();
    ASSERT_EQ(send("PATCH", "/__control/sso", json{{"googleClientId", kClientId}}).status, 200);
  }

  // The changes replace items of a valid request by name. An empty value is still sent, as
  // "nonce=", so it tests an empty item and not a missing one.
  static std::string authorizeTarget(const std::map<std::string, std::string>& changes = {}) {
    std::map<std::string, std::string> items = {{"client_id", kClientId},
                                                {"redirect_uri", kRedirect},
                                                {"response_type", "code"},
                                                {"scope", "openid email"},
                                                {"code_challenge", kChallenge},
                                                {"code_challenge_method", "S256"},
                                                {"state", "st"},
                                                {"nonce", "nonce-1"}};
    for (const auto& [name, value] : changes) items[name] = value;
    std::string target = "/oauth2/auth?";
    for (const auto& [name, value] : items) target += name + "=" + formValue(value) + "&";
    return target;
  }

  // The code of a successful authorization.
  std::string authorize() {
    // The checks here are EXPECT because ASSERT needs a function that returns void; on a failure
    // the test goes on with whatever code was found.
    const Reply reply = send("GET", authorizeTarget());
    EXPECT_EQ(reply.status, 302) << reply.body;
    const std::string code = itemOf(reply.header("Location"), "code");
    // Decoded here because exchange encodes the code again; otherwise an escaped character would
    // be encoded twice.
    return wire::percentDecode(code, false).value_or("");
  }

  // The extra text is appended as it is, so it must bring its own leading "&" and its own
  // encoding.
  Reply exchange(const std::string& code, const std::string& verifier = kVerifier,
                 const std::string& extra = "") {
    return sendBytes("POST", "/oauth2/token",
                     "client_id=" + formValue(kClientId) + "&code=" + formValue(code) +
                         "&code_verifier=" + formValue(verifier) +
                         "&grant_type=authorization_code&redirect_uri=" + formValue(kRedirect) +
                         extra,
                     {{"Content-Type", "application/x-www-form-urlencoded"}});
  }

  // Gets a token from the control endpoint without an authorization, so a test can ask for an
  // expired token or one with a foreign audience.
  std::string mint(const json& claims) {
    const Reply reply = send("POST", "/__control/sso/tokens", claims);
    EXPECT_EQ(reply.status, 201) << reply.body;
    return reply.value()["idToken"];
  }

  // No email is sent: the account takes it from the token. The two recovery fields are what
  // sign-up needs beyond a sign-in.
  Reply ssoSignup(const std::string& provider, const std::string& token, const std::string& nonce) {
    return send("POST", "/v1/auth/sso/signup",
                json{{"provider", provider},
                     {"idToken", token},
                     {"nonce", nonce},
                     {"wrappedMasterKeyRecovery", sealed("mk under recovery")},
                     {"recoveryAuthKey", authKey("recovery")},
                     {"deviceName", "Mac"},
                     {"platform", "macos"}});
  }

  Reply ssoLogin(const std::string& provider, const std::string& token, const std::string& nonce) {
    return send("POST", "/v1/auth/sso/login",
                json{{"provider", provider},
                     {"idToken", token},
                     {"nonce", nonce},
                     {"deviceName", "Mac"},
                     {"platform", "macos"}});
  }
};

TEST_F(SSOApiE2ETest, AuthorizationChecksEveryItem) {
  const Reply ok = send("GET", authorizeTarget());
  ASSERT_EQ(ok.status, 302);
  const std::string location = ok.header("Location");
  EXPECT_TRUE(location.starts_with(std::string(kRedirect) + "?code=4/")) << location;
  EXPECT_EQ(itemOf(location, "state"), "st");

  // Each entry changes one item of the request accepted above, so a 400 can be put down to that
  // item, which the failure message names.
  const std::map<std::string, std::string> refused[] = {
      {{"client_id", "other.apps.googleusercontent.com"}},
      {{"redirect_uri", "com.googleusercontent.apps.other:/oauth2redirect"}},
      {{"response_type", "token"}},
      {{"scope", "openid"}},
      {{"code_challenge_method", "plain"}},
      {{"code_challenge", "short"}},
      {{"state", ""}},
      {{"nonce", ""}},
  };
  for (const auto& change : refused) {
    EXPECT_EQ(send("GET", authorizeTarget(change)).status, 400) << change.begin()->first;
  }

  // In these modes the browser is still sent back to the app with its state. The whole Location is
  // compared, so the order of the items counts.
  const std::pair<const char*, const char*> modes[] = {
      {"deny", "error=access_denied&state=st"},
      {"error", "error=server_error&state=st"},
      {"emptyCode", "code=&state=st"},
  };
  for (const auto& [mode, query] : modes) {
    ASSERT_EQ(send("PATCH", "/__control/sso", json{{"authorizeMode", mode}}).status, 200);
    EXPECT_EQ(send("GET", authorizeTarget()).header("Location"),
              std::string(kRedirect) + "?" + query);
  }
  ASSERT_EQ(send("PATCH", "/__control/sso", json{{"authorizeMode", "wrongState"}}).status, 200);
  // The request sent "st", so an app that compares the state has to refuse this answer.
  EXPECT_EQ(itemOf(send("GET", authorizeTarget()).header("Location"), "state"), "stx");
}

TEST_F(SSOApiE2ETest, TokenEndpointTakesACodeOnceWithItsVerifier) {
  const std::string code = authorize();
  // The code is genuine and just the verifier is wrong, by one added character.
  EXPECT_EQ(exchange(code, std::string(kVerifier) + "x").value()["error"], "invalid_grant");
  // The failed attempt used the code up.
  EXPECT_EQ(exchange(code).status, 400);

  // The code before is spent, so the client_secret case needs a fresh one; otherwise the spent
  // code could be the cause of the refusal.
  const std::string fresh = authorize();
  EXPECT_EQ(exchange(fresh, kVerifier, "&client_secret=s").value()["error"], "invalid_request");
  // Another fresh code, so the success below does not depend on whether the refused request used
  // up its code.
  const std::string good = authorize();
  const Reply answer = exchange(good);
  ASSERT_EQ(answer.status, 200) << answer.body;
  const std::string token = answer.value()["id_token"];
  // A successful exchange spends the code as well.
  EXPECT_EQ(exchange(good).status, 400);

  // The token names the configured user and the authorization's nonce.
  EXPECT_EQ(ssoSignup("google", token, "nonce-2").status, 401);
  // The same token works after the refusal above, so a wrong nonce does not use the token up.
  // "nonce-1" is the value authorizeTarget sent.
  const Reply created = ssoSignup("google", token, "nonce-1");
  ASSERT_EQ(created.status, 201) << created.body;
  EXPECT_EQ(created.value()["user"]["email"], "google-user@example.com");
  EXPECT_EQ(created.value()["user"]["hasPassword"], false);
  EXPECT_EQ(created.value()["user"]["identities"], json::array({"google"}));
  EXPECT_FALSE(created.value().contains("wrappedMasterKey"));
}

TEST_F(SSOApiE2ETest, TokenModes) {
  struct Case {
    const char* mode;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"error", 400, R"({"error":"invalid_grant","error_description":"Bad Request"})"},
      {"errorOnly", 400, R"({"error":"invalid_grant"})"},
      {"notJson", 200, "<html>ok</html>"},
      {"notJsonFailure", 500, "<html>oops</html>"},
  };
  // The code "any" was never issued, yet the answer is the one the mode prescribes, so these modes
  // take effect before the code is looked at.
  for (const Case& c : cases) {
    ASSERT_EQ(send("PATCH", "/__control/sso", json{{"tokenMode", c.mode}}).status, 200);
    const Reply reply = exchange("any");
    EXPECT_EQ(reply.status, c.status) << c.mode;
    EXPECT_EQ(reply.body, c.body) << c.mode;
  }
  ASSERT_EQ(send("PATCH", "/__control/sso", json{{"tokenMode", "noIdToken"}}).status, 200);
  EXPECT_FALSE(exchange("any").value().contains("id_token"));
  // A mode the server does not know is refused when it is set, so a misspelt mode fails at the
  // PATCH and not in a later exchange.
  EXPECT_EQ(send("PATCH", "/__control/sso", json{{"tokenMode", "other"}}).status, 400);
}

TEST_F(SSOApiE2ETest, IdentityTokensAreVerified) {
  const json apple = {
      {"provider", "apple"}, {"subject", "apple-1"}, {"email", "a@example.com"}, {"nonce", "n1"}};
  // The account has to exist first: without it the sign-ins below would answer 404, and a 401
  // could not be told from a missing account.
  ASSERT_EQ(ssoSignup("apple", mint(apple), "n1").status, 201);
  EXPECT_EQ(ssoLogin("apple", mint(apple), "n1").status, 200);

  std::string tampered = mint(apple);
  // In unpadded base64url the last character may carry unused bits, so changing it could leave the
  // decoded bytes the same. The third from the end has none, and swapping between A and B makes
  // sure that it differs.
  tampered[tampered.size() - 3] = tampered[tampered.size() - 3] == 'A' ? 'B' : 'A';
  // A wrong nonce, a changed signature, a lifetime already over, another audience, another issuer
  // and a string that is no token. Through with, each minted variant departs from the accepted
  // claims in one place. The issuer case shows that tokens minted by this server name a different
  // issuer by default.
  const std::pair<std::string, std::string> refused[] = {
      {mint(apple), "n2"},
      {tampered, "n1"},
      {mint(with(apple, {{"expiresIn", -1}})), "n1"},
      {mint(with(apple, {{"audience", kClientId}})), "n1"},
      {mint(with(apple, {{"issuer", "https://appleid.apple.com"}})), "n1"},
      {"not.a.token", "n1"},
  };
  for (const auto& [token, nonce] : refused) {
    const Reply reply = ssoLogin("apple", token, nonce);
    EXPECT_EQ(reply.status, 401) << token;
    // The reason is the same whichever check failed.
    EXPECT_EQ(reply.value()["error"]["details"]["reason"], "invalid_identity_token");
  }
  // An Apple token is no Google token.
  EXPECT_EQ(ssoLogin("google", mint(apple), "n1").status, 401);
}

TEST_F(SSOApiE2ETest, NoAccountAndConflicts) {
  const json google = {
      {"provider", "google"}, {"subject", "g-1"}, {"email", "g@example.com"}, {"nonce", "n"}};
  const Reply none = ssoLogin("google", mint(google), "n");
  ASSERT_EQ(none.status, 404);
  // Compared as a whole, so an additional key would fail too. Sign-up is available because the
  // mode is open and no account has this email yet.
  EXPECT_EQ(none.value()["error"]["details"], (json{{"reason", "no_account"},
                                                    {"email", "g@example.com"},
                                                    {"signupMode", "open"},
                                                    {"signupAvailable", true}}));
  ASSERT_EQ(
      send("PATCH", "/__control/sso", json{{"noAccountDetails", {{"signupMode", "x"}}}}).status,
      200);
  // The configured object replaces the usual details and is not merged with them: reason and email
  // are gone.
  EXPECT_EQ(ssoLogin("google", mint(google), "n").value()["error"]["details"],
            (json{{"signupMode", "x"}}));

  // This account has the token's email but not its identity, so the sign-up below can fail on the
  // email alone.
  const Session password = signup("g@example.com");
  const Reply emailTaken = ssoSignup("google", mint(google), "n");
  EXPECT_EQ(emailTaken.status, 409);
  EXPECT_EQ(emailTaken.value()["error"]["details"]["reason"], "email_in_use");

  // Linked to the password account, the identity signs in there and nowhere else.
  const Reply linked = send("POST", "/v1/account/identities",
                            json{{"provider", "google"},
                                 {"idToken", mint(google)},
                                 {"nonce", "n"},
                                 {"proof", {{"authKey", authKey("password")}}}},
                            password.accessToken);
  ASSERT_EQ(linked.status, 200) << linked.body;
  EXPECT_EQ(linked.value()["identities"], json::array({"google"}));
  // A newly minted token with the same provider and subject finds the account, since the lookup
  // goes by identity and not by token.
  const Reply signedIn = ssoLogin("google", mint(google), "n");
  ASSERT_EQ(signedIn.status, 200);
  EXPECT_EQ(signedIn.value()["user"]["id"], password.userId);
  EXPECT_FALSE(signedIn.value().contains("wrappedMasterKey"));

  // Same subject with an unused email, so the conflict can come from the identity alone.
  const json other = {
      {"provider", "google"}, {"subject", "g-1"}, {"email", "other@example.com"}, {"nonce", "n"}};
  const Reply identityTaken = ssoSignup("google", mint(other), "n");
  EXPECT_EQ(identityTaken.status, 409);
  EXPECT_EQ(identityTaken.value()["error"]["details"]["reason"], "identity_in_use");

  // The linked identity proves the user; an unlinked one does not.
  const json apple = {{"provider", "apple"}, {"subject", "a-1"}, {"nonce", "m"}};
  // The session is valid, so the 401 comes from the proof. The account survives, as the calls
  // below with the same session show.
  const Reply unlinkedProof = send(
      "POST", "/v1/account/delete",
      json{{"provider", "apple"}, {"idToken", mint(apple)}, {"nonce", "m"}}, password.accessToken);
  EXPECT_EQ(unlinkedProof.status, 401);
  EXPECT_EQ(unlinkedProof.value()["error"]["message"], "identity not linked");
  // The identity being removed is itself the proof. Removing it is allowed because the account
  // still has a password.
  EXPECT_EQ(send("DELETE", "/v1/account/identities/google",
                 json{{"provider", "google"}, {"idToken", mint(google)}, {"nonce", "n"}},
                 password.accessToken)
                .status,
            204);
  EXPECT_EQ(
      send("GET", "/v1/auth/me", std::nullopt, password.accessToken).value()["user"]["identities"],
      json::array());
}

TEST_F(SSOApiE2ETest, SignUpModesApply) {
  const json google = {
      {"provider", "google"}, {"subject", "g-2"}, {"email", "m@example.com"}, {"nonce", "n"}};
  ASSERT_EQ(
      send("PATCH", "/__control/settings", json{{"signupMode", "invite"}, {"inviteCodes", {"abc"}}})
          .status,
      200);
  // ssoSignup sends no invite code, so invite mode refuses it.
  EXPECT_EQ(ssoSignup("google", mint(google), "n").status, 403);
  ASSERT_EQ(send("PATCH", "/__control/settings", json{{"signupMode", "closed"}}).status, 200);
  const Reply closed = ssoSignup("google", mint(google), "n");
  EXPECT_EQ(closed.status, 403);
  // The status is 403 in both modes; the code tells a client that sign-up is closed.
  EXPECT_EQ(closed.code(), "signup_closed");
}

}  // namespace
}  // namespace tw::devserver
