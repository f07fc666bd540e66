/*
 * Turns the account creation, sign-in, token and recovery bodies into JSON and back. Each type has
 * a fromJSON that pulls its fields by key from a JSONReader, and a toJSON that adds them under the
 * same keys to a JSONObjectWriter and takes the result. The two must change together, since a key
 * renamed on one side alone no longer survives a round trip. Nested records go through the same
 * calls, as when AuthParams reads and writes its Argon2. No state is shared between calls, and
 * number ranges and emptiness are not checked here.
 */
#include "core/wire/AccountBodies.h"

#include "core/foundation/TWJSON.h"

namespace tw {

// The reads name std::int64_t, so 9000000000, too big for 32 bits, is kept whole, while 1.5 fails
// the decode.
AuthParams::Argon2 AuthParams::Argon2::fromJSON(const JSONReader& r) {
  Argon2 a;
  a.memoryKib = r.required<std::int64_t>("memoryKib");
  a.iterations = r.required<std::int64_t>("iterations");
  a.parallelism = r.required<std::int64_t>("parallelism");
  a.outputLength = r.required<std::int64_t>("outputLength");
  return a;
}

JSON AuthParams::Argon2::toJSON() const {
  return JSONObjectWriter()
      .put("memoryKib", memoryKib)
      .put("iterations", iterations)
      .put("parallelism", parallelism)
      .put("outputLength", outputLength)
      .take();
}

AuthParams AuthParams::fromJSON(const JSONReader& r) {
  AuthParams p;
  // Fields are read in this order and the first bad one ends the decode: with kdfSalt "AQ" and an
  // empty argon2 object, the error names kdfSalt.
  p.kdfSalt = r.required<Bytes>("kdfSalt");
  p.argon2 = r.required<Argon2>("argon2");
  // Read as text, not as SignUpAvailability::Mode, so a mode without a case there, such as
  // "waitlist", does not fail the whole body.
  p.signupMode = r.optional<std::string>("signupMode");
  // An optional field may be missing but not of the wrong type: the text "yes" here fails with
  // typeMismatch.
  p.signupAvailable = r.optional<bool>("signupAvailable");
  return p;
}

// putIfPresent asks whether the optional holds a value, not which one: signupAvailable false is
// written, nullopt leaves the key out.
JSON AuthParams::toJSON() const {
  return JSONObjectWriter()
      .put("kdfSalt", kdfSalt)
      .put("argon2", argon2)
      .putIfPresent("signupMode", signupMode)
      .putIfPresent("signupAvailable", signupAvailable)
      .take();
}

SignupRequest SignupRequest::fromJSON(const JSONReader& r) {
  SignupRequest q;
  q.email = r.required<std::string>("email");
  q.authKey = r.required<Bytes>("authKey");
  q.kdfSalt = r.required<Bytes>("kdfSalt");
  q.wrappedMasterKey = r.required<Bytes>("wrappedMasterKey");
  // Required like wrappedMasterKey, so a sign-up body with only one of the two wrapped keys does
  // not decode.
  q.wrappedMasterKeyRecovery = r.required<Bytes>("wrappedMasterKeyRecovery");
  q.recoveryAuthKey = r.required<Bytes>("recoveryAuthKey");
  q.deviceName = r.required<std::string>("deviceName");
  // Matched exactly against the Platform texts: "macos" is read, "Macos" fails the decode.
  q.platform = r.required<Platform>("platform");
  q.inviteCode = r.optional<std::string>("inviteCode");
  return q;
}

JSON SignupRequest::toJSON() const {
  return JSONObjectWriter()
      .put("email", email)
      .put("authKey", authKey)
      .put("kdfSalt", kdfSalt)
      .put("wrappedMasterKey", wrappedMasterKey)
      .put("wrappedMasterKeyRecovery", wrappedMasterKeyRecovery)
      .put("recoveryAuthKey", recoveryAuthKey)
      .put("deviceName", deviceName)
      .put("platform", platform)
      .putIfPresent("inviteCode", inviteCode)
      .take();
}

LoginRequest LoginRequest::fromJSON(const JSONReader& r) {
  LoginRequest q;
  q.email = r.required<std::string>("email");
  q.authKey = r.required<Bytes>("authKey");
  q.deviceName = r.required<std::string>("deviceName");
  q.platform = r.required<Platform>("platform");
  q.deviceId = r.optional<std::string>("deviceId");
  return q;
}

JSON LoginRequest::toJSON() const {
  return JSONObjectWriter()
      .put("email", email)
      .put("authKey", authKey)
      .put("deviceName", deviceName)
      .put("platform", platform)
      .putIfPresent("deviceId", deviceId)
      .take();
}

AuthResponse AuthResponse::fromJSON(const JSONReader& r) {
  AuthResponse a;
  a.user = r.required<User>("user");
  a.device = r.required<Device>("device");
  a.accessToken = r.required<std::string>("accessToken");
  a.refreshToken = r.required<std::string>("refreshToken");
  // A missing key and an explicit null both give nullopt, so a caller must test this before using
  // the key.
  a.wrappedMasterKey = r.optional<Bytes>("wrappedMasterKey");
  a.keyDelivery = r.optional<std::string>("keyDelivery");
  return a;
}

JSON AuthResponse::toJSON() const {
  return JSONObjectWriter()
      .put("user", user)
      .put("device", device)
      .put("accessToken", accessToken)
      .put("refreshToken", refreshToken)
      .putIfPresent("wrappedMasterKey", wrappedMasterKey)
      .putIfPresent("keyDelivery", keyDelivery)
      .take();
}

MeResponse MeResponse::fromJSON(const JSONReader& r) {
  MeResponse m;
  m.user = r.required<User>("user");
  m.device = r.required<Device>("device");
  return m;
}

JSON MeResponse::toJSON() const {
  return JSONObjectWriter().put("user", user).put("device", device).take();
}

RefreshRequest RefreshRequest::fromJSON(const JSONReader& r) {
  // The braces fill the first data member; kRecordName is static and takes no part. A field
  // declared ahead of refreshToken would receive this value instead.
  return {r.required<std::string>("refreshToken")};
}

JSON RefreshRequest::toJSON() const {
  return JSONObjectWriter().put("refreshToken", refreshToken).take();
}

// Both tokens are required, so an answer with an access token alone fails, but an empty text
// passes.
TokenPair TokenPair::fromJSON(const JSONReader& r) {
  TokenPair t;
  t.accessToken = r.required<std::string>("accessToken");
  t.refreshToken = r.required<std::string>("refreshToken");
  return t;
}

JSON TokenPair::toJSON() const {
  return JSONObjectWriter()
      .put("accessToken", accessToken)
      .put("refreshToken", refreshToken)
      .take();
}

RecoveryBeginResponse RecoveryBeginResponse::fromJSON(const JSONReader& r) {
  RecoveryBeginResponse b;
  b.kdfSalt = r.required<Bytes>("kdfSalt");
  b.wrappedMasterKeyRecovery = r.required<Bytes>("wrappedMasterKeyRecovery");
  return b;
}

JSON RecoveryBeginResponse::toJSON() const {
  return JSONObjectWriter()
      .put("kdfSalt", kdfSalt)
      .put("wrappedMasterKeyRecovery", wrappedMasterKeyRecovery)
      .take();
}

// No field is optional: a new auth key without its new salt and wrapped key is refused as a whole.
RecoveryCompleteRequest RecoveryCompleteRequest::fromJSON(const JSONReader& r) {
  RecoveryCompleteRequest q;
  q.email = r.required<std::string>("email");
  q.recoveryAuthKey = r.required<Bytes>("recoveryAuthKey");
  q.newAuthKey = r.required<Bytes>("newAuthKey");
  q.newKdfSalt = r.required<Bytes>("newKdfSalt");
  q.newWrappedMasterKey = r.required<Bytes>("newWrappedMasterKey");
  q.deviceName = r.required<std::string>("deviceName");
  q.platform = r.required<Platform>("platform");
  return q;
}

JSON RecoveryCompleteRequest::toJSON() const {
  return JSONObjectWriter()
      .put("email", email)
      .put("recoveryAuthKey", recoveryAuthKey)
      .put("newAuthKey", newAuthKey)
      .put("newKdfSalt", newKdfSalt)
      .put("newWrappedMasterKey", newWrappedMasterKey)
      .put("deviceName", deviceName)
      .put("platform", platform)
      .take();
}

}  // namespace tw
