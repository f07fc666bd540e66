/*
 * Answers the single sign-on endpoints from the shared State. A handler that takes a body parses
 * and checks its fields before it locks state_.mutex; the token check, the identity lookup and any
 * change to an account then run under one hold of that lock, so no other handler can bind the same
 * identity in between. Sign-in and sign-up end in the same session answer, while linking and
 * unlinking first authenticate the caller and check a proof. A refusal leaves as a thrown
 * ApiError, which the router turns into the error envelope.
 */
#include "devserver/SSOApi.h"

#include <algorithm>

#include "devserver/AccountRules.h"
#include "devserver/BodyReader.h"

namespace tw::devserver {
namespace {

using nlohmann::json;

constexpr std::size_t kTokenLength = 16384;
constexpr std::size_t kNonceLength = 1024;

struct ProviderToken {
  std::string provider;
  std::string idToken;
  std::string nonce;
};

// Braces evaluate from left to right, so the provider is read first, then the token, then the
// nonce, and the first read that throws decides the error.
ProviderToken readProviderToken(const BodyReader& body) {
  return {readProvider(body), body.string("idToken", kTokenLength),
          body.string("nonce", kNonceLength)};
}

// A provider sign-in starts a session whose master key comes to the device another way.
json withoutPasswordWrap(json session) {
  // Erasing an absent key does nothing, so this also serves accounts that never had a password
  // wrap, such as those made by signup.
  session.erase("wrappedMasterKey");
  return session;
}

ApiError identityInUse() {
  return ApiError(409, "conflict", "this identity belongs to another account",
                  {{"reason", "identity_in_use"}});
}

}  // namespace

// The handlers capture this, so the SSOApi must outlive every dispatch of the router.
void SSOApi::addRoutes(Router& router) {
  using P = const Params&;
  using R = const Request&;
  router.add("GET", "/v1/auth/sso/config", [this](R, P) { return config(); });
  router.add("POST", "/v1/auth/sso/login", [this](R r, P) { return login(r); });
  router.add("POST", "/v1/auth/sso/signup", [this](R r, P) { return signup(r); });
  router.add("POST", "/v1/account/identities", [this](R r, P) { return link(r); });
  // The pattern has one capture, so p[0] exists whenever this handler runs.
  router.add("DELETE", "/v1/account/identities/{provider}",
             [this](R r, P p) { return unlink(r, p[0]); });
}

Response SSOApi::config() {
  // Held across the reads, so the answer describes one configuration even if another thread
  // changes it.
  MutexLock lock(state_.mutex);
  json body = {{"apple", {{"clientId", identityAudience(state_, "apple")}}}};
  // An empty client id leaves "google" out of the answer, while "apple" is there in either case.
  if (!state_.sso.googleClientId.empty()) {
    body["google"] = {{"clientId", state_.sso.googleClientId}};
  }
  return Response::json(200, body);
}

Response SSOApi::login(const Request& request) {
  const auto body = BodyReader::parse(request.body);
  const ProviderToken token = readProviderToken(body);
  const std::string deviceName = readDeviceName(body);
  const std::string platform = readPlatform(body);
  const auto deviceId = body.optionalString("deviceId", 64);

  MutexLock lock(state_.mutex);
  const VerifiedIdentity verified =
      verifyIdentityToken(state_, token.provider, token.idToken, token.nonce);
  Account* account = state_.accountWithIdentity(verified.identity);
  if (!account) {
    // A configured value replaces the details as a whole: with {"signupMode": "x"} the client gets
    // just that, with no reason or email. Null means the details are worked out here.
    json details = state_.sso.noAccountDetails;
    if (details.is_null()) {
      const std::string& mode = state_.settings.signupMode;
      // In mode "invite" with an unused email, signupAvailable is true, since no invite code is
      // asked for here. It is false in mode "closed" or once an account has the email.
      const bool emailFree = !verified.email || !state_.accountWithEmail(*verified.email);
      details = {{"reason", "no_account"},
                 {"signupMode", mode},
                 {"signupAvailable", mode != "closed" && emailFree}};
      if (verified.email) details["email"] = *verified.email;
    }
    throw ApiError(404, "not_found", "no account for this identity", details);
  }
  Device& device = deviceForSignIn(state_, *account, deviceId, deviceName, platform);
  return Response::json(200, withoutPasswordWrap(state_.authResponse(*account, device)));
}

Response SSOApi::signup(const Request& request) {
  const auto body = BodyReader::parse(request.body);
  const ProviderToken token = readProviderToken(body);
  const std::string wrappedMasterKeyRecovery = readKey(body, "wrappedMasterKeyRecovery");
  const std::string recoveryAuthKey = readKey(body, "recoveryAuthKey");
  const std::string deviceName = readDeviceName(body);
  const std::string platform = readPlatform(body);
  const auto inviteCode = body.optionalString("inviteCode", 256);

  MutexLock lock(state_.mutex);
  const VerifiedIdentity verified =
      verifyIdentityToken(state_, token.provider, token.idToken, token.nonce);
  // The order decides which error wins: a refused sign-up mode comes before any conflict, and a
  // taken identity before a taken email. A known identity with a new email therefore answers
  // "identity_in_use".
  requireSignupAllowed(state_.settings, inviteCode);
  if (state_.accountWithIdentity(verified.identity)) throw identityInUse();
  if (!verified.email) throw ApiError::badRequest("the identity token carries no email");
  if (state_.accountWithEmail(*verified.email)) {
    throw ApiError(409, "conflict", "an account with this email already exists",
                   {{"reason", "email_in_use"}});
  }
  // No password verifier or password wrap is set, so the recovery key and the identity are the
  // ways into this account.
  Account account;
  account.email = *verified.email;
  account.recovery = Verifier::of(recoveryAuthKey);
  account.argon2 = state_.settings.argon2;
  account.wrappedMasterKeyRecovery = wrappedMasterKeyRecovery;
  account.identities.push_back(verified.identity);
  const auto [stored, device] = openAccount(state_, std::move(account), deviceName, platform);
  return Response::json(201, withoutPasswordWrap(state_.authResponse(*stored, *device)));
}

Response SSOApi::link(const Request& request) {
  const auto body = BodyReader::parse(request.body);
  const ProviderToken token = readProviderToken(body);
  // Checked before the nested reader is built, so a proof that is a string or an array is reported
  // under the name "proof".
  if (!body.value("proof").is_object()) body.fail("proof", "expected an object");
  const BodyReader proof(body.value("proof"), "proof.");

  MutexLock lock(state_.mutex);
  const Caller caller = state_.authenticate(request);
  Account& account = *caller.account;
  // The proof is checked before the identity is added, so it is judged against the account as it
  // was, and the identity being linked cannot vouch for itself.
  checkProof(state_, account, proof);
  const VerifiedIdentity verified =
      verifyIdentityToken(state_, token.provider, token.idToken, token.nonce);
  const Account* owner = state_.accountWithIdentity(verified.identity);
  // Three cases: another account's identity is a conflict, the caller's own is left as it is and
  // still answers 200, and an unowned one is bound below.
  if (owner && owner != &account) throw identityInUse();
  if (!owner) {
    // One identity per provider: a new one of the same provider replaces the old.
    std::erase_if(account.identities,
                  [&](const Identity& i) { return i.provider == token.provider; });
    account.identities.push_back(verified.identity);
  }
  return Response::json(200, {{"identities", state_.userJson(account)["identities"]}});
}

Response SSOApi::unlink(const Request& request, const std::string& provider) {
  const auto body = BodyReader::parse(request.body);
  // Comes before authentication, so an unknown provider is a 404 even without a session.
  if (provider != "apple" && provider != "google") throw ApiError::notFound("unknown provider");
  MutexLock lock(state_.mutex);
  const Caller caller = state_.authenticate(request);
  Account& account = *caller.account;
  // Here the body itself is the proof; link nests its proof because the top-level fields there
  // hold the new token.
  checkProof(state_, account, body);
  auto& bound = account.identities;
  const auto linked = std::find_if(bound.begin(), bound.end(),
                                   [&](const Identity& i) { return i.provider == provider; });
  if (linked == bound.end()) throw ApiError::notFound("no identity of this provider is linked");
  // Without a password, at least one identity must stay. An account with Apple and Google may drop
  // Apple, but dropping Google after that is a 409. With a password, the last identity may go too.
  if (!account.hasPassword() && bound.size() == 1) {
    throw ApiError(409, "conflict", "the account's only way to sign in cannot be removed",
                   {{"reason", "last_sign_in_method"}});
  }
  bound.erase(linked);
  return Response::noContent();
}

}  // namespace tw::devserver
