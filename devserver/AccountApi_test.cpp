/*
 * Drives the account endpoints over HTTP as a client would and checks statuses, error codes and
 * the exact messages that clients rely on. The fixture's signup and login supply sessions, and
 * authKey and sealed turn readable labels into field values, so equal labels stand for equal keys.
 * Time and sign-up settings are changed through the /__control routes instead of by waiting.
 * Within a test the order of requests matters, because later checks depend on the state that
 * earlier ones left.
 */
#include "devserver/AccountApi.h"

#include "devserver/testing/DevServerTest.h"

namespace tw::devserver {
namespace {

class AccountApiE2ETest : public DevServerTest {};

// Follows one address from free to registered, then checks which device each sign-in gets and what
// a refresh does to the old token.
TEST_F(AccountApiE2ETest, SignUpThenSignInAndRotateRefreshTokens) {
  // The plus sign is sent as %2B because a bare + in a query string is read as a space, which
  // would ask about another address.
  const Reply before = send("GET", "/v1/auth/params?email=New%2Buser%40example.com");
  ASSERT_EQ(before.status, 200);
  EXPECT_EQ(before.value()["signupAvailable"], true);
  EXPECT_EQ(before.value()["argon2"]["memoryKib"], 65536);

  const Session session = signup("new+user@example.com");
  const Reply params = send("GET", "/v1/auth/params?email=NEW%2Buser%40example.com");
  // A fixed value can be expected only because the account now exists and its stored salt is
  // returned. Before sign-up the salt depends on a random key.
  EXPECT_EQ(params.value()["kdfSalt"], "c3Nzc3Nzc3Nzc3Nzc3Nzcw==");
  EXPECT_EQ(params.value()["signupAvailable"], false);

  const Reply me = send("GET", "/v1/auth/me", std::nullopt, session.accessToken);
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(me.value()["user"]["email"], "new+user@example.com");
  EXPECT_EQ(me.value()["device"]["id"], session.deviceId);
  EXPECT_EQ(me.value()["device"]["current"], true);

  // A second sign-in is a second device unless it names a device of this account.
  const Session other = login("new+user@example.com");
  // This login named no device, so it must have added one.
  EXPECT_NE(other.deviceId, session.deviceId);
  // The same password with the first session's deviceId must return that device under its new name
  // and not add a third.
  const Reply again = send("POST", "/v1/auth/login",
                           json{{"email", session.email},
                                {"authKey", authKey("password")},
                                {"deviceName", "Renamed Mac"},
                                {"platform", "macos"},
                                {"deviceId", session.deviceId}});
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(again.value()["device"]["id"], session.deviceId);
  EXPECT_EQ(again.value()["device"]["name"], "Renamed Mac");
  EXPECT_TRUE(again.value()["wrappedMasterKey"].is_string());

  const Reply refreshed =
      send("POST", "/v1/auth/refresh", json{{"refreshToken", other.refreshToken}});
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  const std::string newRefresh = refreshed.value()["refreshToken"];
  // A new value shows that refresh replaces the refresh token and doesn't merely hand out another
  // access token.
  EXPECT_NE(newRefresh, other.refreshToken);
  EXPECT_EQ(
      send("GET", "/v1/auth/me", std::nullopt, refreshed.value()["accessToken"].get<std::string>())
          .status,
      200);
  // Rotation: the spent refresh token is dead, the new one works.
  const Reply replay = send("POST", "/v1/auth/refresh", json{{"refreshToken", other.refreshToken}});
  EXPECT_EQ(replay.status, 401);
  // Sent after the failed replay on purpose: using a spent token must not end the session that the
  // new token belongs to.
  EXPECT_EQ(send("POST", "/v1/auth/refresh", json{{"refreshToken", newRefresh}}).status, 200);
}

// Checks that requests without a usable token share one status and code and differ only in the
// message, then covers a wrong password and a taken address.
TEST_F(AccountApiE2ETest, AuthenticationFailuresUseTheEnvelope) {
  const Session session = signup("a@example.com");
  std::string tampered = session.accessToken;
  // The replacement always differs from what was there: an A becomes B, anything else becomes A.
  // The last character is left alone because in unpadded base64 it can hold unused bits, so
  // changing it might decode to the same bytes.
  tampered[tampered.size() - 2] = tampered[tampered.size() - 2] == 'A' ? 'B' : 'A';
  struct Case {
    const char* what;
    httplib::Headers headers;
    const char* message;
  };
  // The first two cases carry no bearer token and count as not signed in; the last two carry one
  // that fails the check.
  const Case cases[] = {
      {"no token", {}, "authentication required"},
      {"not bearer", {{"Authorization", "Basic abc"}}, "authentication required"},
      {"garbage", {{"Authorization", "Bearer abc.def.ghi"}}, "invalid access token"},
      {"tampered", {{"Authorization", "Bearer " + tampered}}, "invalid access token"},
  };
  for (const auto& c : cases) {
    // The token argument is left empty so that the case's own headers are the only source of an
    // Authorization header.
    const Reply reply = send("GET", "/v1/auth/me", std::nullopt, {}, c.headers);
    EXPECT_EQ(reply.status, 401) << c.what;
    EXPECT_EQ(reply.code(), "unauthorized") << c.what;
    EXPECT_EQ(reply.value()["error"]["message"], c.message) << c.what;
  }

  const Reply wrong = send("POST", "/v1/auth/login",
                           json{{"email", "a@example.com"},
                                {"authKey", authKey("wrong")},
                                {"deviceName", "Mac"},
                                {"platform", "macos"}});
  EXPECT_EQ(wrong.status, 401);
  // Only the case of the address differs from the registered one. The other fields are filled in
  // properly, so the conflict is the one reason left for a refusal.
  const Reply taken = send("POST", "/v1/auth/signup",
                           json{{"email", "A@example.com"},
                                {"authKey", authKey("x")},
                                {"kdfSalt", sealed("salt")},
                                {"wrappedMasterKey", sealed("k")},
                                {"wrappedMasterKeyRecovery", sealed("k")},
                                {"recoveryAuthKey", authKey("r")},
                                {"deviceName", "Mac"},
                                {"platform", "macos"}});
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(taken.code(), "email_taken");
  // Clients key their "sign in instead" text on these exact words.
  EXPECT_EQ(taken.value()["error"]["message"], "email already registered");
}

// Moves the clock twice: first past the access token's life but within the refresh token's, then
// past the life of the refresh token as well.
TEST_F(AccountApiE2ETest, ExpiredAccessTokenIsRefreshableAndRefreshTokensExpire) {
  const Session session = signup("a@example.com");
  // 900 seconds is 15 minutes. The token must be refused as soon as that time is reached, not only
  // later.
  ASSERT_EQ(send("POST", "/__control/clock", json{{"advanceSeconds", 900}}).status, 200);
  const Reply expired = send("GET", "/v1/auth/me", std::nullopt, session.accessToken);
  EXPECT_EQ(expired.status, 401);
  // The reason is what separates an expired token, which a refresh can cure, from an invalid one.
  EXPECT_EQ(expired.value()["error"]["details"]["reason"], "token_expired");
  EXPECT_EQ(expired.value()["error"]["message"], "access token expired");

  const Reply refreshed =
      send("POST", "/v1/auth/refresh", json{{"refreshToken", session.refreshToken}});
  ASSERT_EQ(refreshed.status, 200);
  EXPECT_EQ(
      send("GET", "/v1/auth/me", std::nullopt, refreshed.value()["accessToken"].get<std::string>())
          .status,
      200);

  // 2592000 seconds is 30 days, 30 times 86400. The token tried next was issued after the first
  // jump, so its life is counted from there, and reaching the expiry instant is enough for refresh
  // to refuse it.
  ASSERT_EQ(send("POST", "/__control/clock", json{{"advanceSeconds", 2592000}}).status, 200);
  EXPECT_EQ(
      send("POST", "/v1/auth/refresh", json{{"refreshToken", refreshed.value()["refreshToken"]}})
          .status,
      401);
}

// Both tokens of the session must stop working at once, although neither has reached its expiry
// time.
TEST_F(AccountApiE2ETest, LogoutEndsTheSession) {
  const Session session = signup("a@example.com");
  ASSERT_EQ(send("POST", "/v1/auth/logout", std::nullopt, session.accessToken).status, 204);
  const Reply me = send("GET", "/v1/auth/me", std::nullopt, session.accessToken);
  EXPECT_EQ(me.status, 401);
  // The reason is invalid_token and not token_expired, since the clock has not moved and the
  // session itself is gone.
  EXPECT_EQ(me.value()["error"]["details"]["reason"], "invalid_token");
  EXPECT_EQ(send("POST", "/v1/auth/refresh", json{{"refreshToken", session.refreshToken}}).status,
            401);
}

// Uses two devices of one account: the first renames and then revokes the second, which must learn
// of it through its access token and its refresh token alike.
TEST_F(AccountApiE2ETest, RevokedDeviceIsToldSoOnEveryPath) {
  const Session first = signup("a@example.com");
  const Session second = login("a@example.com");

  const Reply renamed = send("PATCH", "/v1/devices/" + second.deviceId,
                             json{{"name", "Kitchen Mac"}}, first.accessToken);
  ASSERT_EQ(renamed.status, 200);
  EXPECT_EQ(renamed.value()["device"]["name"], "Kitchen Mac");
  // The caller is the first device, so the renamed one is not current even though it is the
  // subject of the reply.
  EXPECT_EQ(renamed.value()["device"]["current"], false);

  ASSERT_EQ(
      send("DELETE", "/v1/devices/" + second.deviceId, std::nullopt, first.accessToken).status,
      204);
  const Reply me = send("GET", "/v1/auth/me", std::nullopt, second.accessToken);
  EXPECT_EQ(me.status, 401);
  // A code of its own, not the general "unauthorized", lets the client tell revocation from a bad
  // token.
  EXPECT_EQ(me.code(), "device_revoked");
  const Reply refresh =
      send("POST", "/v1/auth/refresh", json{{"refreshToken", second.refreshToken}});
  EXPECT_EQ(refresh.status, 401);
  // Works only because revoking keeps the refresh token on record; were it dropped, the answer
  // would be invalid_refresh_token.
  EXPECT_EQ(refresh.code(), "device_revoked");

  const Reply devices = send("GET", "/v1/devices", std::nullopt, first.accessToken);
  ASSERT_EQ(devices.status, 200);
  const auto list = devices.value()["devices"];
  // The revoked device still counts. The list runs from oldest to newest, so the device from
  // sign-up comes first and the one from login second.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], first.deviceId);
  EXPECT_EQ(list[0]["current"], true);
  // The field is left out altogether for a device that has not been revoked, so a client can test
  // for its presence.
  EXPECT_FALSE(list[0].contains("revokedAt"));
  EXPECT_TRUE(list[1]["revokedAt"].is_string());
}

// Goes through both recovery steps and then shows that the new password works and the old one
// doesn't.
TEST_F(AccountApiE2ETest, RecoveryReplacesThePassword) {
  signup("a@example.com");
  const Reply begin = send("POST", "/v1/auth/recovery/begin", json{{"email", "a@example.com"}});
  ASSERT_EQ(begin.status, 200);
  // Must be the very value that signup stored, because the server can't unwrap it and only passes
  // it on.
  EXPECT_EQ(begin.value()["wrappedMasterKeyRecovery"], sealed("mk under recovery"));

  // Complete and well formed except for the wrong recovery key. The second attempt changes just
  // that field, so the 401 can be put down to it.
  json complete = {{"email", "a@example.com"},
                   {"recoveryAuthKey", authKey("recovery:wrong")},
                   {"newAuthKey", authKey("new password")},
                   {"newKdfSalt", sealed("new salt")},
                   {"newWrappedMasterKey", sealed("mk under new kek")},
                   {"deviceName", "Mac"},
                   {"platform", "macos"}};
  EXPECT_EQ(send("POST", "/v1/auth/recovery/complete", complete).status, 401);
  complete["recoveryAuthKey"] = authKey("recovery:password");
  const Reply recovered = send("POST", "/v1/auth/recovery/complete", complete);
  ASSERT_EQ(recovered.status, 200) << recovered.body;
  // The reply must carry the master key as wrapped for the new password, not the copy stored at
  // sign-up.
  EXPECT_EQ(recovered.value()["wrappedMasterKey"], sealed("mk under new kek"));

  const Session session = login("a@example.com", "new password");
  EXPECT_FALSE(session.accessToken.empty());
  // Logging in with the old password must fail, which shows that recovery replaced the verifier
  // and didn't add a second one.
  EXPECT_EQ(send("POST", "/v1/auth/login",
                 json{{"email", "a@example.com"},
                      {"authKey", authKey("password")},
                      {"deviceName", "Mac"},
                      {"platform", "macos"}})
                .status,
            401);
}

// One access token serves for the whole test, so it also shows that changing the password or the
// recovery key leaves the calling session alive.
TEST_F(AccountApiE2ETest, PasswordProofsAreCheckedAndDeletionRemovesTheAccount) {
  const Session session = signup("a@example.com");
  json change = {{"currentAuthKey", authKey("wrong")},
                 {"newAuthKey", authKey("second")},
                 {"newKdfSalt", sealed("salt 2")},
                 {"newWrappedMasterKey", sealed("mk 2")}};
  const Reply refused = send("POST", "/v1/account/password", change, session.accessToken);
  EXPECT_EQ(refused.status, 401);
  // Not a message the client takes for an expired token: it must not refresh and retry.
  EXPECT_EQ(refused.value()["error"]["message"], "invalid password");
  // Only the proof changes between the two attempts. The success also shows that the refused one
  // altered nothing, since "password" is still the current key.
  change["currentAuthKey"] = authKey("password");
  EXPECT_EQ(send("POST", "/v1/account/password", change, session.accessToken).status, 204);

  // The proof is the key set just above, so this passes only if the password change took effect.
  const Reply rotated = send("POST", "/v1/account/recovery-key",
                             json{{"authKey", authKey("second")},
                                  {"newWrappedMasterKeyRecovery", sealed("mk under recovery 2")},
                                  {"newRecoveryAuthKey", authKey("recovery 2")}},
                             session.accessToken);
  EXPECT_EQ(rotated.status, 204) << rotated.body;
  const Reply wrapped =
      send("GET", "/v1/account/recovery-wrapped-key", std::nullopt, session.accessToken);
  EXPECT_EQ(wrapped.value()["wrappedMasterKeyRecovery"], sealed("mk under recovery 2"));

  // The old password must no longer count as proof, even with a valid access token.
  EXPECT_EQ(send("POST", "/v1/account/delete", json{{"authKey", authKey("password")}},
                 session.accessToken)
                .status,
            401);
  // A proof from a sign-in provider in place of the key must not delete this account, which was
  // opened with a password.
  EXPECT_EQ(
      send("POST", "/v1/account/delete",
           json{{"provider", "google"}, {"idToken", "t"}, {"nonce", "n"}}, session.accessToken)
          .status,
      401);
  EXPECT_EQ(
      send("POST", "/v1/account/delete", json{{"authKey", authKey("second")}}, session.accessToken)
          .status,
      204);
  // The token is neither expired nor altered; it fails because the device it names went away with
  // the account.
  const Reply gone = send("GET", "/v1/auth/me", std::nullopt, session.accessToken);
  EXPECT_EQ(gone.status, 401);
  EXPECT_EQ(gone.value()["error"]["message"], "unknown device");
  // The address must be free again, so deletion has to clear the lookup by e-mail address as well
  // as the account.
  EXPECT_EQ(send("GET", "/v1/auth/params?email=a%40example.com").value()["signupAvailable"], true);
}

// Sends the same sign-up under each setting, so only the mode and the invite code decide the
// outcome.
TEST_F(AccountApiE2ETest, SignUpModes) {
  ASSERT_EQ(send("PATCH", "/__control/settings", json{{"signupMode", "closed"}}).status, 200);
  const json body = {{"email", "a@example.com"},
                     {"authKey", authKey("p")},
                     {"kdfSalt", sealed("salt")},
                     {"wrappedMasterKey", sealed("k")},
                     {"wrappedMasterKeyRecovery", sealed("k")},
                     {"recoveryAuthKey", authKey("r")},
                     {"deviceName", "Mac"},
                     {"platform", "macos"}};
  EXPECT_EQ(send("POST", "/v1/auth/signup", body).code(), "signup_closed");

  ASSERT_EQ(send("PATCH", "/__control/settings",
                 json{{"signupMode", "invite"}, {"inviteCodes", {"WELCOME"}}})
                .status,
            200);
  EXPECT_EQ(send("GET", "/v1/auth/params?email=a%40example.com").value()["signupMode"], "invite");
  // Without a code the sign-up is refused with a different error from that of the closed mode.
  EXPECT_EQ(send("POST", "/v1/auth/signup", body).code(), "invalid_invite");
  json invited = body;
  invited["inviteCode"] = "WELCOME";
  // A 201 rather than a 409 also shows that the two refused attempts left no account behind for
  // this address.
  EXPECT_EQ(send("POST", "/v1/auth/signup", invited).status, 201);
}

}  // namespace
}  // namespace tw::devserver
