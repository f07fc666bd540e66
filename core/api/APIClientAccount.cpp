// The account, sign-in and pairing endpoints of APIClient.
#include "core/api/APIClient.h"
#include "core/api/APIRequest.h"
#include "core/wire/AccountManagementBodies.h"
#include "core/wire/Entitlement.h"
#include "core/wire/PairingBodies.h"

namespace tw {

// The address goes in as a query item rather than as text joined to the path, so its encoding is
// left to the code that builds the query. No token is asked for, since this call comes before
// sign-up or login.
AuthParams APIClient::authParams(const std::string& email, std::stop_token stop) {
  return decodeAnswer<AuthParams>(
      send({.method = "GET", .path = "/auth/params", .query = {{"email", email}}}, stop));
}

// The returned pair is not stored here: the client counts as signed in once the caller hands both
// tokens to `setTokens`. `throwsInfo` carries the server's status and code to the caller, such as
// the 409 for an address already in use.
AuthResponse APIClient::signup(const SignupRequest& request, std::stop_token stop) {
  return decodeAnswer<AuthResponse>(
      send({.method = "POST", .path = "/auth/signup", .body = request.toJSON(), .throwsInfo = true},
           stop));
}

// Sent without a token, so a 401 here means refused credentials, not a stale session. It surfaces
// as APIError::unauthorized(), and a pair the client already holds is left alone. As with
// `signup`, storing the new tokens is up to the caller.
AuthResponse APIClient::login(const LoginRequest& request, std::stop_token stop) {
  return decodeAnswer<AuthResponse>(
      send({.method = "POST", .path = "/auth/login", .body = request.toJSON()}, stop));
}

// The answer is dropped and the stored pair stays where it is. Until the caller removes it, later
// calls still send it and fail at the server instead of with notSignedIn.
void APIClient::logout(std::stop_token stop) {
  send({.method = "POST", .path = "/auth/logout", .authenticated = true}, stop);
}

MeResponse APIClient::me(std::stop_token stop) {
  return decodeAnswer<MeResponse>(
      send({.method = "GET", .path = "/auth/me", .authenticated = true}, stop));
}

RecoveryBeginResponse APIClient::recoveryBegin(const std::string& email, std::stop_token stop) {
  return decodeAnswer<RecoveryBeginResponse>(send(
      {.method = "POST", .path = "/auth/recovery/begin", .body = JSON{{"email", email}}}, stop));
}

// Without `throwsInfo`, a refused recovery arrives as a plain APIError, unlike a refused `signup`.
// The returned tokens again wait for `setTokens`.
AuthResponse APIClient::recoveryComplete(const RecoveryCompleteRequest& request,
                                         std::stop_token stop) {
  return decodeAnswer<AuthResponse>(
      send({.method = "POST", .path = "/auth/recovery/complete", .body = request.toJSON()}, stop));
}

// With a password proof in the body, a 401 can mean a wrong proof as well as an old token.
// `strict401` keeps the pipeline from renewing and sending the same refused proof a second time.
void APIClient::changePassword(const ChangePasswordRequest& request, std::stop_token stop) {
  send({.method = "POST",
        .path = "/account/password",
        .body = request.toJSON(),
        .authenticated = true,
        .strict401 = true},
       stop);
}

// Success leaves the client's tokens in place, so the caller still has to end the local session.
void APIClient::deleteAccount(const DeleteAccountRequest& request, std::stop_token stop) {
  send({.method = "POST",
        .path = "/account/delete",
        .body = request.toJSON(),
        .authenticated = true,
        .throwsInfo = true,
        .strict401 = true},
       stop);
}

void APIClient::rotateRecoveryKey(const RotateRecoveryRequest& request, std::stop_token stop) {
  send({.method = "POST",
        .path = "/account/recovery-key",
        .body = request.toJSON(),
        .authenticated = true,
        .throwsInfo = true,
        .strict401 = true},
       stop);
}

Usage APIClient::usage(std::stop_token stop) {
  return decodeAnswer<Usage>(
      send({.method = "GET", .path = "/account/usage", .authenticated = true}, stop));
}

Entitlement APIClient::entitlement(std::stop_token stop) {
  return decodeAnswer<Entitlement>(
      send({.method = "GET", .path = "/entitlement", .authenticated = true}, stop));
}

// Needs no token, so it can be called before anyone has signed in.
SSOConfig APIClient::ssoConfig(std::stop_token stop) {
  return decodeAnswer<SSOConfig>(send({.method = "GET", .path = "/auth/sso/config"}, stop));
}

AuthResponse APIClient::ssoLogin(const SSOLoginRequest& request, std::stop_token stop) {
  return decodeAnswer<AuthResponse>(send(
      {.method = "POST", .path = "/auth/sso/login", .body = request.toJSON(), .throwsInfo = true},
      stop));
}

AuthResponse APIClient::ssoSignup(const SSOSignupRequest& request, std::stop_token stop) {
  return decodeAnswer<AuthResponse>(send(
      {.method = "POST", .path = "/auth/sso/signup", .body = request.toJSON(), .throwsInfo = true},
      stop));
}

std::vector<std::string> APIClient::linkIdentity(const LinkIdentityRequest& request,
                                                 std::stop_token stop) {
  return decodeAnswer<IdentitiesResponse>(send({.method = "POST",
                                                .path = "/account/identities",
                                                .body = request.toJSON(),
                                                .authenticated = true,
                                                .throwsInfo = true,
                                                .strict401 = true},
                                               stop))
      .identities;
}

// The proof travels as the body of a DELETE. The provider's raw text is joined to the path without
// `encodePathSegment`, so each raw text must already be a valid path segment. The std::string
// around it lets the literal be joined with `+`.
void APIClient::unlinkIdentity(SSOProvider provider, const DeleteAccountRequest& proof,
                               std::stop_token stop) {
  send({.method = "DELETE",
        .path = "/account/identities/" + std::string(rawText(provider)),
        .body = proof.toJSON(),
        .authenticated = true,
        .throwsInfo = true,
        .strict401 = true},
       stop);
}

RecoveryWrappedKeyResponse APIClient::recoveryWrappedKey(std::stop_token stop) {
  return decodeAnswer<RecoveryWrappedKeyResponse>(send(
      {.method = "GET", .path = "/account/recovery-wrapped-key", .authenticated = true}, stop));
}

PairStartResponse APIClient::pairStart(const PairStartRequest& request, std::stop_token stop) {
  return decodeAnswer<PairStartResponse>(
      send({.method = "POST", .path = "/auth/pair/start", .body = request.toJSON()}, stop));
}

// Same route and body as `pairStart`; the bearer token alone marks the pairing as bound. Dropping
// `authenticated` would turn this into the unbound call without any error here.
PairStartResponse APIClient::pairStartBound(const PairStartRequest& request, std::stop_token stop) {
  return decodeAnswer<PairStartResponse>(send({.method = "POST",
                                               .path = "/auth/pair/start",
                                               .body = request.toJSON(),
                                               .authenticated = true},
                                              stop));
}

// Encoding keeps the id within one path segment: a slash in it would otherwise lead to a different
// route. The secret goes in a header, which keeps it out of the URL.
PairPollResponse APIClient::pairPoll(const std::string& pairingId, const std::string& code,
                                     const std::string& pollSecret, std::stop_token stop) {
  return decodeAnswer<PairPollResponse>(send({.method = "GET",
                                              .path = "/auth/pair/" + encodePathSegment(pairingId),
                                              .query = {{"code", code}},
                                              .headers = {{"X-Pairing-Secret", pollSecret}}},
                                             stop));
}

std::vector<PendingPairing> APIClient::pairPending(const std::optional<std::string>& code,
                                                   std::stop_token stop) {
  std::vector<QueryItem> query;
  // An absent code leaves the key out of the query altogether, while a present but empty one is
  // still sent as a value.
  if (code) query.push_back({"code", *code});
  return decodeAnswer<PendingPairingsResponse>(send({.method = "GET",
                                                     .path = "/auth/pair/pending",
                                                     .query = std::move(query),
                                                     .authenticated = true},
                                                    stop))
      .pairings;
}

void APIClient::pairApprove(const PairApproveRequest& request, std::stop_token stop) {
  send({.method = "POST",
        .path = "/auth/pair/approve",
        .body = request.toJSON(),
        .authenticated = true},
       stop);
}

}  // namespace tw
