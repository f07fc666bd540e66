// The single-sign-on flows of the service: sign-in and sign-up with a provider's identity token,
// linking and unlinking identities, and the sentences for their failures.

#include <string>
#include <utility>

#include "core/api/APIErrorInfo.h"
#include "core/api/JWT.h"
#include "core/foundation/SharedDefaults.h"
#include "core/foundation/Text.h"
#include "core/service/AccountSecrets.h"
#include "core/service/TarnwellService.h"
#include "core/wire/AccountManagementBodies.h"
#include "crypto/KeyDerivation.h"
#include "crypto/MasterKey.h"

namespace tw {

using account_flow::randomSecret;
using account_flow::WipeOnExit;

namespace {

// The hints of a 404 that says no account belongs to the identity; none for any other 404.
std::optional<SSOSignInResult> noAccountHints(const APIErrorInfo& info) {
  // All three must hold: a 404, non-empty details, and the reason "no_account". A 404 with reason
  // "gone" gives no hints, so signInWithProvider throws it on.
  if (info.error().kind() != APIError::Kind::notFound || !info.details() ||
      info.details()->empty() || info.reason() != "no_account") {
    return std::nullopt;
  }
  const auto& details = *info.details();
  // Gives a pointer into the details held by info, or null for an absent name, so a result must
  // not outlive info.
  const auto member = [&](const char* name) -> const JSONValue* {
    const auto it = details.find(name);
    return it == details.end() ? nullptr : &it->second;
  };
  std::optional<std::string> email;
  if (const JSONValue* value = member("email")) email = value->stringValue();
  // Closed stands unless the text matches exactly: a missing mode, a value that is not a string
  // and "OPEN" in capitals all leave sign-up closed.
  SignUpAvailability::Mode mode = SignUpAvailability::Mode::closed;
  if (const JSONValue* value = member("signupMode")) {
    const std::string text = value->stringValue().value_or("");
    if (text == "open") mode = SignUpAvailability::Mode::open;
    if (text == "invite") mode = SignUpAvailability::Mode::invite;
  }
  // The mode gives the default and a boolean from the server overrides it: "invite" alone means
  // available, "open" with false means not available, and the string "yes" is ignored.
  bool available = mode != SignUpAvailability::Mode::closed;
  if (const JSONValue* value = member("signupAvailable");
      value && value->kind() == JSONValue::Kind::boolean) {
    available = value->boolPayload();
  }
  return SSOSignInResult::noAccount(std::move(email), available, mode);
}

// Sends a request that carries a proof: the proof's password authenticator is wiped afterwards,
// and a 401 (which the client does not take for an expired token) is the proof's rejection.
template <class Send>
auto sendProved(DeleteAccountRequest& proof, const AccountActionError& rejection, Send&& send) {
  // The wiper needs some buffer to point at, so a proof without an authenticator gives it this
  // empty one. It is declared first in order to outlive the wiper.
  Bytes noKey;
  const WipeOnExit wipe{proof.authKey ? &*proof.authKey : &noKey};
  try {
    return send();
  } catch (const APIErrorInfo& info) {
    // The caller builds the rejection beforehand from the kind of proof it holds. Other statuses
    // pass through unchanged.
    if (info.status() == 401) throw rejection;
    throw;
  }
}

std::string sentenceOr(const APIErrorInfo& info, const char* fallback) {
  return info.serverSentence().value_or(fallback);
}

}  // namespace

// Signs in without a master key: the provider vouches for the account but cannot unwrap its key,
// so success is reported as needsKey and the key has to come from elsewhere, such as the recovery
// code. An identity without an account is a normal result, not an exception.
SSOSignInResult TarnwellService::signInWithProvider(SSOProvider provider,
                                                    const std::string& idToken,
                                                    const std::string& nonce,
                                                    const std::string& deviceName,
                                                    std::stop_token stop) const {
  SSOLoginRequest request;
  request.provider = provider;
  request.idToken = idToken;
  request.nonce = nonce;
  request.deviceName = deviceName;
  request.platform = Platform::macos;
  // The address in the token serves only to find the id this device had for that account. Without
  // an email claim no lookup is made and the request carries no device id.
  if (const auto email = JWT::stringClaim("email", idToken)) {
    request.deviceId = SharedDefaults::store().string(rememberedDeviceIdKey(*email));
  }
  try {
    const AuthResponse response = api_->ssoLogin(request, std::move(stop));
    return SSOSignInResult::needsKey(adoptSession(response, std::nullopt, false).session);
  } catch (const APIErrorInfo& info) {
    if (auto hints = noAccountHints(info)) return std::move(*hints);
    throw;
  }
}

// Creates an account that has no password: the new master key is sent only as wrapped by the
// recovery key, so the recovery secret is what lets another device unwrap it.
SignupResult TarnwellService::signUpWithProvider(SSOProvider provider, const std::string& idToken,
                                                 const std::string& nonce,
                                                 const std::optional<std::string>& inviteCode,
                                                 const std::string& deviceName,
                                                 std::stop_token stop) const {
  const MasterKey mk = MasterKey::generate();
  const SecretBytes recoverySecret = randomSecret(32);
  // One derived key wraps the master key here, the other goes to the server as the authenticator.
  // The secret itself is not put in the request.
  const RecoveryKeys recovery = deriveRecoveryKeys(recoverySecret);

  SSOSignupRequest request;
  request.provider = provider;
  request.idToken = idToken;
  request.nonce = nonce;
  request.wrappedMasterKeyRecovery = mk.wrapWithRecovery(recovery.rk);
  request.recoveryAuthKey = toBytes(recovery.rkAuth);
  request.deviceName = deviceName;
  request.platform = Platform::macos;
  request.inviteCode = inviteCode;
  // Declared after the request, so it is destroyed first and wipes the authenticator while the
  // request still exists, also when the call throws.
  const WipeOnExit wipe{&request.recoveryAuthKey};

  const AuthResponse response = api_->ssoSignup(request, std::move(stop));
  // The key generated above is adopted with the session, so this device can work at once without
  // an unlock step.
  return signupResult(adoptSession(response, mk, true), recoverySecret);
}

// Takes two separate credentials: the token and nonce of the identity to add, and a proof that the
// user may change the account. Returns the providers linked afterwards, for example "google" and
// "apple".
std::vector<std::string> TarnwellService::linkIdentity(SSOProvider provider,
                                                       const std::string& idToken,
                                                       const std::string& nonce,
                                                       const DeleteAccountProof& proof,
                                                       std::stop_token stop) const {
  const auto stored = session();
  if (!stored) throw APIError::notSignedIn();
  LinkIdentityRequest request;
  request.provider = provider;
  request.idToken = idToken;
  request.nonce = nonce;
  // The stop token is copied here because the lambda below still needs it for the link request.
  request.proof = proofRequest(proof, stored->email, stop);
  // The proof is passed by reference into the same request that the lambda sends, so wiping it
  // afterwards clears the copy that was sent.
  return sendProved(request.proof, proofRejectionError(proof),
                    [&] { return api_->linkIdentity(request, std::move(stop)); });
}

void TarnwellService::unlinkIdentity(SSOProvider provider, const DeleteAccountProof& proof,
                                     std::stop_token stop) const {
  const auto stored = session();
  if (!stored) throw APIError::notSignedIn();
  DeleteAccountRequest request = proofRequest(proof, stored->email, stop);
  sendProved(request, proofRejectionError(proof),
             [&] { api_->unlinkIdentity(provider, request, std::move(stop)); });
}

// Reasons are tested before error kinds because they are more specific. A sentence from the server
// takes precedence over the texts here, except for the forbidden and default kinds, which are
// worded elsewhere.
std::string TarnwellService::ssoErrorMessage(const std::exception& error) {
  const auto* info = dynamic_cast<const APIErrorInfo*>(&error);
  if (!info) return error.what();
  const auto reason = info->reason();
  if (reason == "email_in_use") {
    return sentenceOr(*info,
                      "An account with this email already exists. Sign in the way you did "
                      "before, then link Apple or Google in Settings.");
  }
  if (reason == "identity_in_use") {
    return sentenceOr(
        *info, "That Apple or Google account is already linked to a different Tarnwell account.");
  }
  switch (info->error().kind()) {
    case APIError::Kind::unauthorized:
      return sentenceOr(*info, "The sign-in could not be verified. Please try again.");
    case APIError::Kind::forbidden:
      return signUpErrorMessage(*info);
    default:
      return info->errorDescription();
  }
}

std::string TarnwellService::signUpErrorMessage(const std::exception& error) {
  const auto* info = dynamic_cast<const APIErrorInfo*>(&error);
  if (!info) {
    // Without the server's details a refusal cannot be told apart further, so a forbidden error is
    // put down to the invite code.
    const auto api = apiErrorOf(error);
    if (api && api->kind() == APIError::Kind::forbidden) {
      return "The invite code is missing or incorrect.";
    }
    return error.what();
  }
  const std::string message = Text::lowercased(info->serverMessage().value_or(""));
  if (info->error().kind() == APIError::Kind::forbidden) {
    // A forbidden answer means closed sign-ups only if its message says so: "Signups are Disabled"
    // matches after lowercasing, while an absent message falls through to the invite code.
    if (message.find("closed") != std::string::npos ||
        message.find("disabled") != std::string::npos) {
      return "Sign-ups are closed on this server.";
    }
    return "The invite code is missing or incorrect.";
  }
  // Here the whole lowercased message must match, not just a part of it.
  if (message == "email already registered") {
    return "An account with this email already exists. Sign in instead.";
  }
  return info->errorDescription();
}

}  // namespace tw
