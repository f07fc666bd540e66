// The password-based account flows of the service: sign-up, sign-in, recovery, unlocking with the
// recovery code, password change, recovery-code rotation and account deletion.

#include <future>
#include <string>
#include <utility>

#include "core/api/APIErrorInfo.h"
#include "core/foundation/SharedDefaults.h"
#include "core/keychain/KeyVault.h"
#include "core/keychain/KeychainError.h"
#include "core/pairing/ServerKDFCheck.h"
#include "core/service/AccountSecrets.h"
#include "core/service/TarnwellService.h"
#include "core/wire/AccountManagementBodies.h"
#include "crypto/Argon2Params.h"
#include "crypto/CryptoBytes.h"
#include "crypto/KeyDerivation.h"
#include "crypto/MasterKey.h"
#include "crypto/RecoveryCode.h"
#include "crypto/TWCrypto.h"

namespace tw {

using account_flow::randomSecret;
using account_flow::WipeOnExit;

namespace {

// Runs a key derivation on a thread of its own and waits for it: the memory-hard work leaves
// the caller's thread, and the caller's stop token does not cut it short.
template <class F>
auto derivedOffThread(F&& work) {
  // get() blocks until the work is done, so the callers' lambdas can capture their locals by
  // reference. An exception thrown inside the work is rethrown here, on the waiting thread.
  return std::async(std::launch::async, std::forward<F>(work)).get();
}

}  // namespace

// Sets only the password half of the proof. kind is what proofRequest and proofRejectionError
// branch on, so it must match the fields that were filled in.
TarnwellService::DeleteAccountProof TarnwellService::DeleteAccountProof::withPassword(
    std::string password) {
  DeleteAccountProof proof;
  proof.kind = Kind::password;
  proof.password = std::move(password);
  return proof;
}

TarnwellService::DeleteAccountProof TarnwellService::DeleteAccountProof::withProvider(
    SSOProvider provider, std::string idToken, std::string nonce) {
  DeleteAccountProof proof;
  proof.kind = Kind::provider;
  proof.provider = provider;
  proof.idToken = std::move(idToken);
  proof.nonce = std::move(nonce);
  return proof;
}

TarnwellService::DeleteAccountProof::~DeleteAccountProof() {
  // The bytes are overwritten while the string still owns them, since freeing the memory would not
  // clear it.
  cleanse(password.data(), password.size());
}

// Strips every trailing slash before appending the path, so a base ending in "/app//" gives
// "/app/support" and not "/app///support".
std::string TarnwellService::supportAddress() const {
  std::string base = configuration_.webBaseURL.string();
  while (base.ends_with('/')) base.pop_back();
  return base + "/support";
}

// --- Sign-up, sign-in, recovery ----------------------------------------------------------------

SignUpAvailability TarnwellService::signUpAvailability(const std::optional<std::string>& email,
                                                       std::stop_token stop) const {
  // An absent address, or one without an '@' such as a half-typed "ann", is replaced by the probe
  // address. The sign-up fields come back with the auth parameters, so the request needs some
  // address even before the user has entered one.
  const std::string address = email && email->find('@') != std::string::npos
                                  ? *email
                                  : std::string(availabilityProbeAddress);
  const AuthParams params = api_->authParams(address, std::move(stop));
  SignUpAvailability availability;
  const std::string mode = params.signupMode.value_or("");
  // A missing or unknown mode falls through to closed, so a new mode string needs its own branch
  // here.
  availability.mode = mode == "open"     ? SignUpAvailability::Mode::open
                      : mode == "invite" ? SignUpAvailability::Mode::invite
                                         : SignUpAvailability::Mode::closed;
  // An explicit flag from the server wins over the mode. Without one, "open" and "invite" count as
  // available, while a missing or unknown mode does not.
  availability.available = params.signupAvailable.value_or(mode == "open" || mode == "invite");
  return availability;
}

SignupResult TarnwellService::signUp(const std::string& email, const std::string& password,
                                     const std::optional<std::string>& inviteCode,
                                     const std::string& deviceName, std::stop_token stop) const {
  // The master key is random and not derived from the password. It is wrapped twice below, under
  // the password's key and under the recovery secret's, so either one can open it later and a
  // password change only has to replace one wrapping.
  const Bytes kdfSalt = TWCrypto::randomBytes(16);
  const MasterKey mk = MasterKey::generate();
  const SecretBytes recoverySecret = randomSecret(32);

  SignupRequest request = derivedOffThread([&] {
    const PasswordKeys keys = deriveFromPassword(password, kdfSalt, argon2_);
    const RecoveryKeys recovery = deriveRecoveryKeys(recoverySecret);
    SignupRequest built;
    built.email = email;
    built.authKey = toBytes(keys.authKey);
    built.kdfSalt = kdfSalt;
    built.wrappedMasterKey = mk.wrapWithKek(keys.kek);
    built.wrappedMasterKeyRecovery = mk.wrapWithRecovery(recovery.rk);
    built.recoveryAuthKey = toBytes(recovery.rkAuth);
    built.deviceName = deviceName;
    built.platform = Platform::macos;
    built.inviteCode = inviteCode;
    return built;
  });
  // Declared after request and so destroyed before it: the two auth keys are wiped while their
  // buffers still exist, whether signup returns or throws.
  const WipeOnExit wipe{&request.authKey, &request.recoveryAuthKey};

  const AuthResponse response = api_->signup(request, std::move(stop));
  return signupResult(adoptSession(response, mk, true), recoverySecret);
}

// Failing to store the credentials does not fail the sign-up. The server has already created the
// account, and the caller still has to receive the recovery code, so the keychain error travels as
// text beside it.
SignupResult TarnwellService::signupResult(const AdoptedSession& adopted,
                                           const SecretBytes& recoverySecret) {
  SignupResult result;
  result.session = adopted.session;
  result.recoveryCode = formatRecoveryCode(recoverySecret);
  if (!adopted.credentialsStored) {
    result.keychainFailure = KeychainError::unexpectedStatus(adopted.keychainStatus).description();
  }
  return result;
}

SessionInfo TarnwellService::signIn(const std::string& email, const std::string& password,
                                    const std::string& deviceName, std::stop_token stop) const {
  // The salt and cost settings have to come from the server first, because the auth key matches
  // only if it is derived with the values used when the password was set. stop is copied here
  // because login needs it again.
  const AuthParams params = api_->authParams(email, stop);
  // The derivation uses the result of this check against the local argon2_, not the server's
  // parameters directly.
  const Argon2Params argon2 = validateServerKDFParams(params.argon2, supportAddress(), argon2_);
  const PasswordKeys keys =
      derivedOffThread([&] { return deriveFromPassword(password, params.kdfSalt, argon2); });

  LoginRequest request;
  request.email = email;
  request.authKey = toBytes(keys.authKey);
  request.deviceName = deviceName;
  request.platform = Platform::macos;
  // The id is looked up per email address; deleteAccount removes the same entry.
  request.deviceId = SharedDefaults::store().string(rememberedDeviceIdKey(email));
  const WipeOnExit wipe{&request.authKey};

  const AuthResponse response = api_->login(request, std::move(stop));
  // The field is optional in the response, and without it there is no master key to unwrap, so
  // sign-in ends before a session is adopted.
  if (!response.wrappedMasterKey) throw APIError::decoding("wrappedMasterKey missing");
  // keys.kek stays on this device: the login request carried only authKey, and the wrapped key is
  // opened here.
  const MasterKey mk = MasterKey::unwrapWithKek(keys.kek, *response.wrappedMasterKey);
  return adoptSession(response, mk, false).session;
}

SessionInfo TarnwellService::recover(const std::string& email, const std::string& recoveryCode,
                                     const std::string& newPassword, const std::string& deviceName,
                                     std::stop_token stop) const {
  const SecretBytes secret = parseRecoveryCode(recoveryCode);
  const RecoveryKeys recovery = deriveRecoveryKeys(secret);
  const RecoveryBeginResponse begun = api_->recoveryBegin(email, stop);
  // The master key is opened before recoveryComplete is sent, so an exception here leaves the
  // account's password as it was.
  const MasterKey mk = MasterKey::unwrapWithRecovery(recovery.rk, begun.wrappedMasterKeyRecovery);

  // A new password gets a fresh salt and the local argon2_ settings. The server's old parameters
  // play no part, as the old password is never derived.
  const Bytes kdfSalt = TWCrypto::randomBytes(16);
  const PasswordKeys keys =
      derivedOffThread([&] { return deriveFromPassword(newPassword, kdfSalt, argon2_); });

  RecoveryCompleteRequest request;
  request.email = email;
  request.recoveryAuthKey = toBytes(recovery.rkAuth);
  request.newAuthKey = toBytes(keys.authKey);
  request.newKdfSalt = kdfSalt;
  // The same master key is wrapped again under the new password. No new recovery wrapping is sent
  // with it.
  request.newWrappedMasterKey = mk.wrapWithKek(keys.kek);
  request.deviceName = deviceName;
  request.platform = Platform::macos;
  const WipeOnExit wipe{&request.recoveryAuthKey, &request.newAuthKey};

  const AuthResponse response = api_->recoveryComplete(request, std::move(stop));
  return adoptSession(response, mk, false).session;
}

SessionInfo TarnwellService::unlockWithRecoveryCode(const std::string& code,
                                                    std::stop_token stop) const {
  auto stored = session();
  // Unlocking needs a stored session as well as API tokens, since the wrapped key is fetched as
  // the signed-in user and not by email as in recover.
  if (!stored || !api_->hasTokens()) throw APIError::notSignedIn();
  // Registered before the request so that the fetch runs on the wait's own token, and commit below
  // can name this same wait.
  const SessionWaits::Wait wait(keyWaits_, std::move(stop));
  const SecretBytes secret = parseRecoveryCode(code);
  const RecoveryKeys recovery = deriveRecoveryKeys(secret);
  const RecoveryWrappedKeyResponse wrapped = api_->recoveryWrappedKey(wait.token());
  MasterKey mk = MasterKey::unwrapWithRecovery(recovery.rk, wrapped.wrappedMasterKeyRecovery);
  // The vault is written only inside the commit callback, which ties storing the key to this wait.
  // Setting it directly would bypass keyWaits_.
  keyWaits_.commit(&wait, false, [&] { vault_->set(std::move(mk)); });
  return std::move(*stored);
}

// --- Password, recovery code, deletion ---------------------------------------------------------

DeleteAccountRequest TarnwellService::proofRequest(const DeleteAccountProof& proof,
                                                   const std::string& email,
                                                   std::stop_token stop) const {
  // A provider proof is built from what the caller passed in, with no request and no derivation;
  // email and stop matter only for a password proof.
  if (proof.kind == DeleteAccountProof::Kind::provider) {
    return DeleteAccountRequest::providerProof(proof.provider, proof.idToken, proof.nonce);
  }
  const AuthParams params = api_->authParams(email, std::move(stop));
  const Argon2Params argon2 = validateServerKDFParams(params.argon2, supportAddress(), argon2_);
  const PasswordKeys keys =
      derivedOffThread([&] { return deriveFromPassword(proof.password, params.kdfSalt, argon2); });
  return DeleteAccountRequest::passwordProof(toBytes(keys.authKey));
}

// Turns a 401 into words that fit the proof used. Any provider other than apple is worded as a
// Google account, so adding a provider means extending this choice.
AccountActionError TarnwellService::proofRejectionError(const DeleteAccountProof& proof) {
  if (proof.kind == DeleteAccountProof::Kind::password) {
    return AccountActionError(AccountActionError::Kind::wrongPassword,
                              "That password is incorrect.");
  }
  const std::string words = proof.provider == SSOProvider::apple ? "Apple ID" : "Google account";
  return AccountActionError(AccountActionError::Kind::identityNotLinked,
                            "That " + words + " isn't linked to this Tarnwell account.");
}

void TarnwellService::changePassword(const std::string& current, const std::string& replacement,
                                     std::stop_token stop) const {
  const auto stored = session();
  if (!stored) throw APIError::notSignedIn();
  // A session can exist while the vault holds no master key. Both cases throw the same error, and
  // the key is required because it has to be wrapped again below.
  const auto mk = vault_->masterKey();
  if (!mk) throw APIError::notSignedIn();

  const AuthParams params = api_->authParams(stored->email, stop);
  const Argon2Params argon2 = validateServerKDFParams(params.argon2, supportAddress(), argon2_);
  const Bytes newSalt = TWCrypto::randomBytes(16);
  // The current password uses the server's salt and checked parameters, to reproduce the existing
  // auth key; the replacement uses newSalt and the local argon2_. The two derivations run one
  // after the other on a single thread.
  const auto [currentKeys, newKeys] = derivedOffThread([&] {
    PasswordKeys first = deriveFromPassword(current, params.kdfSalt, argon2);
    PasswordKeys second = deriveFromPassword(replacement, newSalt, argon2_);
    return std::pair(std::move(first), std::move(second));
  });

  ChangePasswordRequest request;
  request.currentAuthKey = toBytes(currentKeys.authKey);
  request.newAuthKey = toBytes(newKeys.authKey);
  request.newKdfSalt = newSalt;
  request.newWrappedMasterKey = mk->wrapWithKek(newKeys.kek);
  const WipeOnExit wipe{&request.currentAuthKey, &request.newAuthKey};
  try {
    api_->changePassword(request, std::move(stop));
  } catch (const APIErrorInfo& info) {
    // Only a 401 is read as a wrong password. Other API errors are rethrown unchanged, and
    // exceptions of other types are not caught here.
    if (info.status() == 401) {
      throw AccountActionError(AccountActionError::Kind::wrongPassword,
                               "Your current password is incorrect.");
    }
    throw;
  }
}

std::string TarnwellService::rotateRecoveryCode(const DeleteAccountProof& proof,
                                                std::stop_token stop) const {
  const auto stored = session();
  if (!stored) throw APIError::notSignedIn();
  const auto mk = vault_->masterKey();
  if (!mk) throw APIError::notSignedIn();

  const SecretBytes secret = randomSecret(32);
  const RecoveryKeys recovery = deriveRecoveryKeys(secret);
  // Borrows the deletion proof to show who is asking; its fields are then moved into the rotation
  // request.
  DeleteAccountRequest shown = proofRequest(proof, stored->email, stop);

  RotateRecoveryRequest request;
  request.authKey = std::move(shown.authKey);
  request.provider = shown.provider;
  request.idToken = std::move(shown.idToken);
  request.nonce = std::move(shown.nonce);
  request.newWrappedMasterKeyRecovery = mk->wrapWithRecovery(recovery.rk);
  request.newRecoveryAuthKey = toBytes(recovery.rkAuth);
  Bytes noKey;
  const WipeOnExit wipe{request.authKey ? &*request.authKey : &noKey, &request.newRecoveryAuthKey};
  try {
    api_->rotateRecoveryKey(request, std::move(stop));
  } catch (const APIErrorInfo& info) {
    if (info.status() == 401) throw proofRejectionError(proof);
    throw;
  }
  // The code is returned only once the server has accepted the new wrapping. If the call throws,
  // the caller gets no code.
  return formatRecoveryCode(secret);
}

void TarnwellService::deleteAccount(const DeleteAccountProof& proof, std::stop_token stop) const {
  const auto stored = session();
  if (!stored) throw APIError::notSignedIn();
  DeleteAccountRequest request = proofRequest(proof, stored->email, stop);
  Bytes noKey;
  const WipeOnExit wipe{request.authKey ? &*request.authKey : &noKey};
  try {
    api_->deleteAccount(request, std::move(stop));
  } catch (const APIErrorInfo& info) {
    // The status decides first: a 401 is a refused proof whatever its code says.
    if (info.status() == 401) throw proofRejectionError(proof);
    // This refusal gets its own error kind, so that callers can tell an active subscription from a
    // rejected proof.
    if (info.code() == "subscription_active") {
      throw AccountActionError(AccountActionError::Kind::subscriptionActive,
                               std::string(deleteAccountSubscriptionMessage));
    }
    throw;
  }
  // Local traces are cleared only after the server call has returned, so a failed deletion leaves
  // the user signed in. The email comes from the copy taken at the start, and signing out is the
  // last step.
  SharedDefaults::store().removeObject(rememberedDeviceIdKey(stored->email));
  signOut(false);
}

User TarnwellService::accountUser(std::stop_token stop) const {
  return api_->me(std::move(stop)).user;
}

}  // namespace tw
