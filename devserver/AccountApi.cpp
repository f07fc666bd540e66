/*
 * Answers the account, sign-in and device calls by reading and changing the shared State, which is
 * where everything but the salt key is kept. A handler that takes a body parses it before it locks
 * the state's mutex, then finds the account by e-mail address or authenticates the caller, and
 * writes only after its checks have passed. Sign-up, login and recovery end with a device and a
 * full sign-in response, while refresh only swaps the token pair. Refusals are thrown as errors,
 * and the lock is released as the exception leaves the handler.
 */
#include "devserver/AccountApi.h"

#include <algorithm>

#include "devserver/AccountRules.h"
#include "devserver/BodyReader.h"
#include "devserver/Crypto.h"
#include "devserver/WireFormat.h"

namespace tw::devserver {

using nlohmann::json;

// The key is drawn anew for each AccountApi, so the salts made up for unknown addresses stay the
// same only while this object lives.
AccountApi::AccountApi(State& state) : state_(state), saltKey_(crypto::randomBytes(32)) {}

// The registered handlers hold a raw pointer to this object, so it must outlive any use the router
// makes of them.
void AccountApi::addRoutes(Router& router) {
  // Turns a member function that takes only the request into a route handler and drops the path
  // parameters, which those routes don't have.
  const auto bind = [this](Response (AccountApi::*method)(const Request&)) {
    return [this, method](const Request& r, const Params&) { return (this->*method)(r); };
  };
  router.add("GET", "/v1/auth/params", bind(&AccountApi::authParams));
  router.add("POST", "/v1/auth/signup", bind(&AccountApi::signup));
  router.add("POST", "/v1/auth/login", bind(&AccountApi::login));
  router.add("POST", "/v1/auth/refresh", bind(&AccountApi::refresh));
  router.add("POST", "/v1/auth/logout", bind(&AccountApi::logout));
  router.add("GET", "/v1/auth/me", bind(&AccountApi::me));
  router.add("POST", "/v1/auth/recovery/begin", bind(&AccountApi::recoveryBegin));
  router.add("POST", "/v1/auth/recovery/complete", bind(&AccountApi::recoveryComplete));
  router.add("POST", "/v1/account/password", bind(&AccountApi::changePassword));
  router.add("POST", "/v1/account/delete", bind(&AccountApi::deleteAccount));
  router.add("POST", "/v1/account/recovery-key", bind(&AccountApi::rotateRecoveryKey));
  router.add("GET", "/v1/account/recovery-wrapped-key", bind(&AccountApi::recoveryWrappedKey));
  router.add("GET", "/v1/account/usage", bind(&AccountApi::usage));
  router.add("GET", "/v1/entitlement", bind(&AccountApi::entitlement));
  router.add("GET", "/v1/devices", bind(&AccountApi::devices));
  // The two routes with an {id} can't go through bind, because their handlers need the path value,
  // p[0].
  router.add("PATCH", "/v1/devices/{id}",
             [this](const Request& r, const Params& p) { return updateDevice(r, p[0]); });
  router.add("DELETE", "/v1/devices/{id}",
             [this](const Request& r, const Params& p) { return revokeDevice(r, p[0]); });
}

// Needs no sign-in, since a client must know the salt and the Argon2 settings before it can derive
// the key it logs in with. The account is looked up once, and the result is used in two ways: with
// the password condition for the salt and settings, and without it for signupAvailable.
Response AccountApi::authParams(const Request& request) {
  const auto email = request.query.find("email");
  if (email == request.query.end() || email->second.empty()) {
    throw ApiError::badRequest("email: required");
  }
  MutexLock lock(state_.mutex);
  const Account* found = state_.accountWithEmail(email->second);
  // An account without a password answers like an unknown address.
  const Account* account = found && found->hasPassword() ? found : nullptr;
  // An account answers with the Argon2 settings stored when it signed up, so a later change of the
  // server's settings doesn't alter what its password derives to. Password change and recovery
  // leave these stored settings as they are.
  const Argon2Params& argon2 = account ? account->argon2 : state_.settings.argon2;
  // An unknown address gets a stable stand-in salt, as it would if it had an account.
  const std::string salt =
      account ? account->kdfSalt
              : crypto::hmacSha256(saltKey_, State::emailKey(email->second)).substr(0, 16);
  // signupAvailable looks at found, not account: an address whose account has no password is still
  // taken. A free address gives true in any mode but "closed", so in "invite" mode true doesn't
  // mean that a code is unnecessary.
  return Response::json(200,
                        {{"kdfSalt", wire::base64Encode(salt)},
                         {"argon2",
                          {{"memoryKib", argon2.memoryKib},
                           {"iterations", argon2.iterations},
                           {"parallelism", argon2.parallelism},
                           {"outputLength", argon2.outputLength}}},
                         {"signupMode", state_.settings.signupMode},
                         {"signupAvailable", !found && state_.settings.signupMode != "closed"}});
}

// Reads the fields first, then does the mode check, the duplicate check and the insertion under a
// single lock. Two simultaneous sign-ups for one address therefore can't both find it free.
Response AccountApi::signup(const Request& request) {
  const auto body = BodyReader::parse(request.body);
  const std::string email = readEmail(body);
  const std::string authKey = readKey(body, "authKey");
  const std::string kdfSalt = readKey(body, "kdfSalt");
  const std::string wrappedMasterKey = readKey(body, "wrappedMasterKey");
  const std::string wrappedMasterKeyRecovery = readKey(body, "wrappedMasterKeyRecovery");
  const std::string recoveryAuthKey = readKey(body, "recoveryAuthKey");
  const std::string deviceName = readDeviceName(body);
  const std::string platform = readPlatform(body);
  const auto inviteCode = body.optionalString("inviteCode", 256);

  MutexLock lock(state_.mutex);
  const Settings settings = state_.settings;
  // Comes before the duplicate check, so a sign-up that the mode or invite code rules out gets
  // that answer even when the address is already registered.
  requireSignupAllowed(settings, inviteCode);
  if (state_.accountWithEmail(email)) {
    throw ApiError(409, "email_taken", "email already registered");
  }
  Account account;
  account.email = email;
  // The password key and the recovery key get separate verifiers, so either one can be replaced
  // later without touching the other.
  account.auth = Verifier::of(authKey);
  account.recovery = Verifier::of(recoveryAuthKey);
  account.kdfSalt = kdfSalt;
  account.argon2 = settings.argon2;
  account.wrappedMasterKey = wrappedMasterKey;
  account.wrappedMasterKeyRecovery = wrappedMasterKeyRecovery;
  // The account is moved away here and must not be read afterwards; the response is built from the
  // stored record.
  const auto [stored, device] = openAccount(state_, std::move(account), deviceName, platform);
  return Response::json(201, state_.authResponse(*stored, *device));
}

// Checks the password key and then picks the device for the session. A deviceId that names a
// device of this account reuses and renames it; otherwise the sign-in adds a device.
Response AccountApi::login(const Request& request) {
  const auto body = BodyReader::parse(request.body);
  const std::string email = readEmail(body);
  const std::string authKey = readKey(body, "authKey");
  const std::string deviceName = readDeviceName(body);
  const std::string platform = readPlatform(body);
  const auto deviceId = body.optionalString("deviceId", 64);

  MutexLock lock(state_.mutex);
  Account* account = state_.accountWithEmail(email);
  // The null test must come first, as it guards the call to matches. An unknown address and a
  // wrong key share one error, so the answer doesn't tell which of the two was wrong.
  if (!account || !account->auth.matches(authKey)) {
    throw ApiError::unauthorized("invalid e-mail address or password", "invalid_credentials");
  }
  Device& device = deviceForSignIn(state_, *account, deviceId, deviceName, platform);
  return Response::json(200, state_.authResponse(*account, device));
}

// Trades a refresh token for a new pair without an access token, which may have expired by then.
// The checks run in a fixed order: known token, device not revoked, token not expired.
Response AccountApi::refresh(const Request& request) {
  const auto body = BodyReader::parse(request.body);
  const std::string token = body.string("refreshToken", 512);

  MutexLock lock(state_.mutex);
  // The index is keyed by the SHA-256 of the token, so the incoming token has to be hashed before
  // the lookup.
  const auto found = state_.deviceByRefresh.find(crypto::sha256(token));
  if (found == state_.deviceByRefresh.end()) {
    throw ApiError::unauthorized("invalid refresh token", "invalid_refresh_token");
  }
  // at() throws if the index names a device that is gone, so whatever removes a device must also
  // remove its index entry.
  Device& device = state_.devices.at(found->second);
  // Tested before expiry, so a revoked device is told of the revocation even when its token has
  // also run out.
  if (device.revokedAt) throw ApiError(401, "device_revoked", "this device was revoked");
  // The expiry instant itself counts as expired: with refreshExpiresAt at 1000, a call at 999
  // passes and one at 1000 ends the session and is refused.
  if (state_.nowMs() >= device.refreshExpiresAt) {
    state_.endSession(device);
    throw ApiError::unauthorized("refresh token expired", "refresh_expired");
  }
  device.lastSeenAt = state_.nowMs();
  // Issuing the new pair also retires the refresh token just used, so the client must store the
  // new one before its next refresh.
  const auto [access, refresh] = state_.issueTokens(device);
  return Response::json(200, {{"accessToken", access}, {"refreshToken", refresh}});
}

// Ends the session of the calling device only; the account's other devices stay signed in.
Response AccountApi::logout(const Request& request) {
  MutexLock lock(state_.mutex);
  const Caller caller = state_.authenticate(request);
  state_.endSession(*caller.device);
  return Response::noContent();
}

Response AccountApi::me(const Request& request) {
  MutexLock lock(state_.mutex);
  const Caller caller = state_.authenticate(request);
  // The caller's device id is passed along with the device so that the JSON can mark it as the
  // current one.
  return Response::json(200, {{"user", state_.userJson(*caller.account)},
                              {"device", state_.deviceJson(*caller.device, caller.device->id)}});
}

// Hands out what a client needs to unwrap the master key with the recovery key. It changes nothing
// and leaves no mark that a recovery has begun, so recoveryComplete has to check the recovery key
// by itself.
Response AccountApi::recoveryBegin(const Request& request) {
  const auto body = BodyReader::parse(request.body);
  const std::string email = readEmail(body);
  MutexLock lock(state_.mutex);
  const Account* account = state_.accountWithEmail(email);
  if (!account) throw ApiError::notFound("no account with this e-mail address");
  return Response::json(
      200, {{"kdfSalt", wire::base64Encode(account->kdfSalt)},
            {"wrappedMasterKeyRecovery", wire::base64Encode(account->wrappedMasterKeyRecovery)}});
}

// Sets a new password on proof of the recovery key. The recovery verifier and the recovery-wrapped
// master key are left alone, so the same recovery key keeps working until rotateRecoveryKey
// replaces it.
Response AccountApi::recoveryComplete(const Request& request) {
  const auto body = BodyReader::parse(request.body);
  const std::string email = readEmail(body);
  const std::string recoveryAuthKey = readKey(body, "recoveryAuthKey");
  const std::string newAuthKey = readKey(body, "newAuthKey");
  const std::string newKdfSalt = readKey(body, "newKdfSalt");
  const std::string newWrappedMasterKey = readKey(body, "newWrappedMasterKey");
  const std::string deviceName = readDeviceName(body);
  const std::string platform = readPlatform(body);

  MutexLock lock(state_.mutex);
  Account* account = state_.accountWithEmail(email);
  if (!account || !account->recovery.matches(recoveryAuthKey)) {
    throw ApiError::unauthorized("invalid recovery key", "invalid_recovery_key");
  }
  // These three belong together: the salt leads to the new authentication key and to the key that
  // wraps the master key. Replacing only some of them would leave an account whose owner can't log
  // in or can't unwrap the master key.
  account->auth = Verifier::of(newAuthKey);
  account->kdfSalt = newKdfSalt;
  account->wrappedMasterKey = newWrappedMasterKey;
  // Unlike login, recovery takes no deviceId and adds a device each time.
  Device& device = newDevice(state_, *account, deviceName, platform);
  return Response::json(200, state_.authResponse(*account, device));
}

// A valid access token isn't enough here; the caller must also prove the current password. The
// recovery key and its wrapped copy of the master key stay valid.
Response AccountApi::changePassword(const Request& request) {
  const auto body = BodyReader::parse(request.body);
  const std::string currentAuthKey = readKey(body, "currentAuthKey");
  const std::string newAuthKey = readKey(body, "newAuthKey");
  const std::string newKdfSalt = readKey(body, "newKdfSalt");
  const std::string newWrappedMasterKey = readKey(body, "newWrappedMasterKey");

  MutexLock lock(state_.mutex);
  const Caller caller = state_.authenticate(request);
  Account& account = *caller.account;
  // Stands before the first write, so a refused change leaves the old password fully working.
  if (!account.auth.matches(currentAuthKey)) throw wrongPassword();
  account.auth = Verifier::of(newAuthKey);
  account.kdfSalt = newKdfSalt;
  account.wrappedMasterKey = newWrappedMasterKey;
  return Response::noContent();
}

Response AccountApi::deleteAccount(const Request& request) {
  const auto body = BodyReader::parse(request.body);
  MutexLock lock(state_.mutex);
  const Caller caller = state_.authenticate(request);
  // The proof is read from the body under the lock, because it is checked against the account that
  // the access token led to.
  checkProof(state_, *caller.account, body);
  // Nothing may use caller after this call, since its pointers refer to records that the deletion
  // removes.
  state_.deleteAccount(caller.account->id);
  return Response::noContent();
}

// Replaces the recovery verifier and the recovery-wrapped master key as a pair, so the key that
// passes the check is also the one that unwraps. Password login is unaffected.
Response AccountApi::rotateRecoveryKey(const Request& request) {
  const auto body = BodyReader::parse(request.body);
  const std::string newWrapped = readKey(body, "newWrappedMasterKeyRecovery");
  const std::string newRecoveryAuthKey = readKey(body, "newRecoveryAuthKey");
  MutexLock lock(state_.mutex);
  const Caller caller = state_.authenticate(request);
  checkProof(state_, *caller.account, body);
  caller.account->recovery = Verifier::of(newRecoveryAuthKey);
  caller.account->wrappedMasterKeyRecovery = newWrapped;
  return Response::noContent();
}

Response AccountApi::recoveryWrappedKey(const Request& request) {
  MutexLock lock(state_.mutex);
  const Caller caller = state_.authenticate(request);
  return Response::json(200, {{"wrappedMasterKeyRecovery",
                               wire::base64Encode(caller.account->wrappedMasterKeyRecovery)}});
}

// Computes the figures on each call by walking the folders and files of all accounts, so its cost
// grows with the whole store and not just with this account.
Response AccountApi::usage(const Request& request) {
  MutexLock lock(state_.mutex);
  const Caller caller = state_.authenticate(request);
  const Account& account = *caller.account;
  std::int64_t fileCount = 0, folderCount = 0, trashBytes = 0, versionBytes = 0;
  for (const auto& [id, folder] : state_.folders) {
    // A folder without a parent is not counted, so an account that has nothing but such a folder
    // reports zero.
    if (folder.accountId == account.id && folder.parentId && !state_.isTrashed(folder)) {
      ++folderCount;
    }
  }
  for (const auto& [id, file] : state_.files) {
    if (file.accountId != account.id) continue;
    // A file counts as trashed when it was deleted itself, when its folder is trashed, or when its
    // folder no longer exists.
    const auto folder = state_.folders.find(file.folderId);
    const bool trashed =
        file.deletedAt || folder == state_.folders.end() || state_.isTrashed(folder->second);
    if (trashed) {
      trashBytes += file.encryptedSize;
    } else {
      ++fileCount;
    }
    // Adds up all versions but the last, for trashed files too. With sizes 10, 20 and 30 it adds
    // 30, from 10 and 20. Writing i + 1 < size() instead of i < size() - 1 matters for an empty
    // list, where the unsigned subtraction would wrap round.
    for (std::size_t i = 0; i + 1 < file.versions.size(); ++i) {
      versionBytes += file.versions[i].encryptedSize;
    }
  }
  // usedBytes comes from the state's own count and is not the sum of the figures gathered here.
  return Response::json(200, {{"usedBytes", state_.usedBytes(account)},
                              {"quotaBytes", account.quotaBytes},
                              {"fileCount", fileCount},
                              {"folderCount", folderCount},
                              {"trashBytes", trashBytes},
                              {"versionBytes", versionBytes}});
}

// Only the quota, the used bytes and the time are live; the plan, status, cancellation flag and
// add-on count are constants.
Response AccountApi::entitlement(const Request& request) {
  MutexLock lock(state_.mutex);
  const Caller caller = state_.authenticate(request);
  return Response::json(200, {{"plan", "free"},
                              {"status", "active"},
                              {"quotaBytes", caller.account->quotaBytes},
                              {"usedBytes", state_.usedBytes(*caller.account)},
                              {"cancelAtPeriodEnd", false},
                              {"addonBlocks", 0},
                              {"fetchedAt", wire::formatDate(state_.nowMs())}});
}

Response AccountApi::devices(const Request& request) {
  MutexLock lock(state_.mutex);
  const Caller caller = state_.authenticate(request);
  std::vector<const Device*> owned;
  for (const auto& [id, device] : state_.devices) {
    // Revoked devices are listed as well. The pointers refer to entries of the state's map and
    // hold only while the lock does.
    if (device.accountId == caller.account->id) owned.push_back(&device);
  }
  // Oldest first, whatever order the map has. The sequence number settles equal times: two devices
  // created at 500 with sequences 1 and 2 keep that order.
  std::sort(owned.begin(), owned.end(), [](const Device* a, const Device* b) {
    return std::tie(a->createdAt, a->sequence) < std::tie(b->createdAt, b->sequence);
  });
  json list = json::array();
  for (const Device* device : owned) list.push_back(state_.deviceJson(*device, caller.device->id));
  return Response::json(200, {{"devices", list}});
}

// A field that is absent from the body leaves the stored value alone. An empty name is refused,
// while an empty pushToken is stored as given.
Response AccountApi::updateDevice(const Request& request, const std::string& id) {
  const auto body = BodyReader::parse(request.body);
  const auto name = body.optionalString("name", 255);
  if (name && name->empty()) body.fail("name", "must not be empty");
  const auto pushToken = body.optionalString("pushToken", 4096);
  MutexLock lock(state_.mutex);
  const Caller caller = state_.authenticate(request);
  const auto it = state_.devices.find(id);
  // A device of another account gets the same 404 as an unknown id, so the answer doesn't reveal
  // that the id exists.
  if (it == state_.devices.end() || it->second.accountId != caller.account->id) {
    throw ApiError::notFound("device not found");
  }
  Device& device = it->second;
  if (name) device.name = *name;
  if (pushToken) device.pushToken = *pushToken;
  // Runs after both assignments so that the recorded JSON carries the new values. A request with
  // neither field still records an update.
  state_.recordChange(*caller.account, "device", device.id, "update", caller.device->id,
                      state_.deviceJson(device, ""));
  return Response::json(200, {{"device", state_.deviceJson(device, caller.device->id)}});
}

// Marks the device as revoked but keeps its record, so it stays in the device list. A caller may
// name its own device.
Response AccountApi::revokeDevice(const Request& request, const std::string& id) {
  MutexLock lock(state_.mutex);
  const Caller caller = state_.authenticate(request);
  const auto it = state_.devices.find(id);
  if (it == state_.devices.end() || it->second.accountId != caller.account->id) {
    throw ApiError::notFound("device not found");
  }
  Device& device = it->second;
  // Makes a repeated DELETE harmless: the first revocation time stands, no second change is
  // recorded, and the answer is 204 again.
  if (!device.revokedAt) {
    device.revokedAt = state_.nowMs();
    // The refresh token stays on record so that its next use is answered "device_revoked".
    device.sessionId.clear();
    // Recorded as a "delete" for those who follow the changes, although the device's record
    // remains in the state.
    state_.recordChange(*caller.account, "device", device.id, "delete", caller.device->id,
                        state_.deviceJson(device, ""));
    state_.push.revokeDevice(caller.account->id, device.id);
  }
  return Response::noContent();
}

}  // namespace tw::devserver
