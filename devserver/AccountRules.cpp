/*
 * Turns request fields into checked values, and those into accounts, devices and verified
 * identities kept in the shared State. The field readers return a value only if it passes, because
 * BodyReader::fail throws, so callers have no error result to test. Opening an account stores the
 * account, then its root folder and first device, since the change-feed entries are recorded
 * against stored objects. A proof goes from the request body through the password check, or
 * through token verification and the identities bound to the account. Refusals leave as ApiError
 * exceptions.
 */
#include "devserver/AccountRules.h"

#include <algorithm>
#include <utility>

#include "devserver/Crypto.h"

namespace tw::devserver {

namespace {
// The audience of the fake Apple tokens: Apple's client id for this app.
constexpr const char* kAppleClientId = "com.velkor.tarnwell";
}  // namespace

// Asks for a first '@' with text on both sides and no spaces or control characters: "a@b" passes,
// "@b" and "a@" do not. The limit of 254 counts bytes.
std::string readEmail(const BodyReader& body) {
  const std::string email = body.string("email", 254);
  const auto at = email.find('@');
  // As unsigned char, bytes from 0x80 up (UTF-8 text) compare as large values and pass; where char
  // is signed they would be negative and fail.
  const bool printable = std::all_of(email.begin(), email.end(),
                                     [](unsigned char c) { return c > 0x20 && c != 0x7F; });
  if (at == std::string::npos || at == 0 || at + 1 == email.size() || !printable) {
    body.fail("email", "not an e-mail address");
  }
  return email;
}

std::string readPlatform(const BodyReader& body) {
  const std::string platform = body.string("platform", 16);
  if (platform != "macos" && platform != "ios" && platform != "web") {
    body.fail("platform", "unknown platform");
  }
  return platform;
}

std::string readDeviceName(const BodyReader& body) {
  std::string name = body.string("deviceName", 255);
  // string() accepts a field that is present but empty, so emptiness needs its own check.
  if (name.empty()) body.fail("deviceName", "must not be empty");
  return name;
}

// The limit applies to the decoded bytes, not to the base64 text.
std::string readKey(const BodyReader& body, const std::string& key) {
  std::string bytes = body.bytes(key, kKeyBytes);
  if (bytes.empty()) body.fail(key, "must not be empty");
  return bytes;
}

std::string readProvider(const BodyReader& body) {
  std::string provider = body.string("provider", 16);
  if (provider != "apple" && provider != "google") body.fail("provider", "unknown provider");
  return provider;
}

ApiError wrongPassword() {
  return ApiError(401, "unauthorized", "invalid password", {{"reason", "wrong_password"}});
}

// Returns the stored device, not a copy, so the caller must still hold the mutex while using it.
Device& newDevice(State& state, Account& account, const std::string& name,
                  const std::string& platform) {
  Device device;
  device.id = crypto::newId();
  device.accountId = account.id;
  device.name = name;
  device.platform = platform;
  device.createdAt = device.lastSeenAt = state.nowMs();
  // Incremented before use, so each device registered here gets a higher number than the one
  // before it.
  device.sequence = ++state.devicesCreated;
  // std::move is a mere cast here: device.id is read as the key before the assignment moves the
  // object. Afterwards the local is spent, so the lines below use stored.
  Device& stored = state.devices[device.id] = std::move(device);
  state.recordChange(account, "device", stored.id, "create", stored.id,
                     state.deviceJson(stored, ""));
  return stored;
}

// Takes the account by value and overwrites its id, root folder id, creation time and quota; the
// other fields are kept as the caller set them.
std::pair<Account*, Device*> openAccount(State& state, Account account,
                                         const std::string& deviceName,
                                         const std::string& platform) {
  // Read once, so that the account and its root folder carry the same creation time.
  const std::int64_t now = state.nowMs();
  account.id = crypto::newId();
  account.rootFolderId = crypto::newId();
  account.createdAt = now;
  account.quotaBytes = state.settings.defaultQuotaBytes;
  Account& stored = state.accounts[account.id] = std::move(account);
  state.accountByEmail[State::emailKey(stored.email)] = stored.id;

  Folder root;
  root.id = stored.rootFolderId;
  root.accountId = stored.id;
  root.createdAt = root.updatedAt = now;
  Folder& storedRoot = state.folders[root.id] = std::move(root);
  // The device has to exist before the folder is recorded, because the folder's change entry
  // carries the device id.
  Device& device = newDevice(state, stored, deviceName, platform);
  state.recordFolder(stored, storedRoot, "create", device.id);
  return {&stored, &device};
}

// Reusing a device keeps its id, creation time and sequence and adds no change entry here;
// registering one goes through newDevice, which does record it.
Device& deviceForSignIn(State& state, Account& account, const std::optional<std::string>& deviceId,
                        const std::string& deviceName, const std::string& platform) {
  if (deviceId) {
    const auto it = state.devices.find(*deviceId);
    // A remembered device of this account signs in again under its id; any other id (another
    // account's, a revoked one) is ignored and a new device is registered.
    if (it != state.devices.end() && it->second.accountId == account.id && !it->second.revokedAt) {
      it->second.name = deviceName;
      it->second.platform = platform;
      return it->second;
    }
  }
  return newDevice(state, account, deviceName, platform);
}

// Modes other than "closed" and "invite" pass, and a supplied code is then ignored. In "invite"
// mode an empty code list refuses everyone. The settings are const, so a code is not used up by
// this check.
void requireSignupAllowed(const Settings& settings, const std::optional<std::string>& inviteCode) {
  if (settings.signupMode == "closed") {
    throw ApiError(403, "signup_closed", "sign-up is closed");
  }
  if (settings.signupMode == "invite" &&
      (!inviteCode || std::find(settings.inviteCodes.begin(), settings.inviteCodes.end(),
                                *inviteCode) == settings.inviteCodes.end())) {
    throw ApiError(403, "invalid_invite", "a valid invite code is required");
  }
}

std::string identityIssuer(const State& state, const std::string& provider) {
  return state.baseUrl + "/oauth2/" + provider;
}

// Anything but "google" gets the Apple client id, so the provider name should already have passed
// readProvider.
std::string identityAudience(const State& state, const std::string& provider) {
  return provider == "google" ? state.sso.googleClientId : kAppleClientId;
}

VerifiedIdentity verifyIdentityToken(State& state, const std::string& provider,
                                     const std::string& idToken, const std::string& nonce) {
  const auto claims = state.identityTokens.verified(idToken);
  // Yields nullopt for a missing or non-string claim as well as for a token that failed
  // verification. An empty optional equals no string, so the comparisons below fail without
  // separate presence checks.
  const auto text = [&](const char* name) -> std::optional<std::string> {
    if (!claims || !claims->contains(name) || !(*claims)[name].is_string()) return std::nullopt;
    return (*claims)[name].get<std::string>();
  };
  const std::string audience = identityAudience(state, provider);
  // The order matters: claims is tested before it is dereferenced, and "exp" is checked for
  // presence and type before it is read. An empty audience is refused outright, or an unset client
  // id would match a token with an empty "aud". A token whose "exp" equals the current second has
  // already expired.
  const bool valid =
      claims && text("iss") == identityIssuer(state, provider) && !audience.empty() &&
      text("aud") == audience && text("sub") && !text("sub")->empty() && claims->contains("exp") &&
      (*claims)["exp"].is_number_integer() &&
      (*claims)["exp"].get<std::int64_t>() > state.nowSeconds() && text("nonce") == nonce;
  if (!valid) {
    throw ApiError::unauthorized("invalid identity token", "invalid_identity_token");
  }
  // The email is optional: a token without a string "email" claim still verifies.
  return {{provider, *text("sub")}, text("email")};
}

// An "authKey" takes precedence: if it is present and wrong the call throws, even when the body
// also names a provider. A null field counts as absent.
void checkProof(State& state, const Account& account, const BodyReader& body) {
  if (const auto key = body.optionalBytes("authKey", kKeyBytes)) {
    if (!account.auth.matches(*key)) throw wrongPassword();
    return;
  }
  if (body.has("provider")) {
    const std::string provider = readProvider(body);
    const VerifiedIdentity verified = verifyIdentityToken(
        state, provider, body.string("idToken", 16384), body.string("nonce", 1024));
    const auto& bound = account.identities;
    // A valid token is not enough; the provider and subject it proves must already be among the
    // account's identities.
    if (std::find(bound.begin(), bound.end(), verified.identity) == bound.end()) {
      throw ApiError(401, "unauthorized", "identity not linked",
                     {{"reason", "identity_not_linked"}});
    }
    return;
  }
  throw ApiError::badRequest("a password or identity proof is required");
}

}  // namespace tw::devserver
