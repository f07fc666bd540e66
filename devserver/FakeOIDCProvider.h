#pragma once

#include "devserver/Router.h"
#include "devserver/State.h"

// A stand-in for Google's OpenID provider on the server's own port, outside /v1, so that the
// client's sign-in flow runs end to end without a browser:
//
//   GET  /oauth2/auth    the authorization page: checks the client id (the one configured),
//                        the redirect URI (the reversed client id + ":/oauth2redirect"),
//                        response_type "code", the scope "openid email", an S256 code challenge,
//                        a state and a nonce, and answers 302 to the redirect URI with "code"
//                        and "state" (or what the control API's authorize mode asks for)
//   POST /oauth2/token   the token endpoint: a form body whose code is taken once and only for
//                        its client id and redirect URI, whose verifier must match the stored
//                        challenge, and no client secret; answers {"id_token": ...}, a JWT
//                        (issuer, audience = client id, subject, email, nonce, expiry) signed
//                        with the state's identity-token secret
//
// and its control calls:
//
//   GET   /__control/sso          the SSO settings (see SSOSettings)
//   PATCH /__control/sso          changes them: "googleClientId", "googleSubject", "googleEmail"
//                                 (null: tokens without email), "authorizeMode", "tokenMode",
//                                 "noAccountDetails" (an object, or null)
//   POST  /__control/sso/tokens   mints an identity token {"provider", "subject", "email"?,
//                                 "nonce", "expiresIn"?, "audience"?, "issuer"?}: answers
//                                 {"idToken"} (Apple's, which the client has no flow for, and
//                                 tokens a test wants bent)
//
// Codes, verifiers, nonces and tokens never reach standard error.
//
// Thread safety: handlers may run on any thread; each holds the state's mutex while it runs.
namespace tw::devserver {

class FakeOIDCProvider {
 public:
  explicit FakeOIDCProvider(State& state) : state_(state) {}
  void addRoutes(Router& router);
  void addControlRoutes(Router& router);

 private:
  Response authorize(const Request& request);
  Response token(const Request& request);
  Response settings();
  Response updateSettings(const Request& request);
  Response mint(const Request& request);

  // A signed identity token as the provider would issue it now.
  std::string issueIdentityToken(const std::string& issuer, const std::string& audience,
                                 const std::string& subject,
                                 const std::optional<std::string>& email, const std::string& nonce,
                                 std::int64_t expiresIn) REQUIRES(state_.mutex);

  State& state_;
};

}  // namespace tw::devserver
