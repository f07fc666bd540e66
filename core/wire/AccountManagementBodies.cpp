/*
 * Converts the single sign-on and account settings bodies to and from JSON, and works out how full
 * the storage is. Decoding reads fields by key through a JSONReader, where a missing required
 * field fails the whole body and a missing optional one stays nullopt; encoding puts the same keys
 * back and leaves out the unset ones. A re-authentication proof recurs in several bodies:
 * DeleteAccountRequest is the proof itself, LinkIdentityRequest nests it under "proof", and
 * RotateRecoveryRequest repeats its four fields at the top level. A change to the proof therefore
 * has to be made in both DeleteAccountRequest and RotateRecoveryRequest.
 */
#include "core/wire/AccountManagementBodies.h"

#include "core/foundation/TWJSON.h"
#include "core/wire/UsageLevel.h"

namespace tw {

// An empty object decodes to an Apple without a clientId, which is not the same as SSOConfig
// holding no Apple at all.
SSOConfig::Apple SSOConfig::Apple::fromJSON(const JSONReader& r) {
  return {r.optional<std::string>("clientId")};
}

JSON SSOConfig::Apple::toJSON() const {
  return JSONObjectWriter().putIfPresent("clientId", clientId).take();
}

SSOConfig::Google SSOConfig::Google::fromJSON(const JSONReader& r) {
  Google g;
  g.clientId = r.optional<std::string>("clientId");
  g.iosClientId = r.optional<std::string>("iosClientId");
  return g;
}

JSON SSOConfig::Google::toJSON() const {
  return JSONObjectWriter()
      .putIfPresent("clientId", clientId)
      .putIfPresent("iosClientId", iosClientId)
      .take();
}

SSOConfig SSOConfig::fromJSON(const JSONReader& r) {
  SSOConfig c;
  // Callers have two levels to test: first whether the provider is present, then whether it has a
  // client id. The body {"apple":{}} passes the first test and not the second.
  c.apple = r.optional<Apple>("apple");
  c.google = r.optional<Google>("google");
  return c;
}

JSON SSOConfig::toJSON() const {
  return JSONObjectWriter().putIfPresent("apple", apple).putIfPresent("google", google).take();
}

SSOLoginRequest SSOLoginRequest::fromJSON(const JSONReader& r) {
  SSOLoginRequest q;
  // Strict, so a provider without an SSOProvider case fails the request instead of falling back to
  // the member's default.
  q.provider = r.required<SSOProvider>("provider");
  q.idToken = r.required<std::string>("idToken");
  q.nonce = r.required<std::string>("nonce");
  q.deviceName = r.required<std::string>("deviceName");
  q.platform = r.required<Platform>("platform");
  q.deviceId = r.optional<std::string>("deviceId");
  return q;
}

JSON SSOLoginRequest::toJSON() const {
  return JSONObjectWriter()
      .put("provider", provider)
      .put("idToken", idToken)
      .put("nonce", nonce)
      .put("deviceName", deviceName)
      .put("platform", platform)
      .putIfPresent("deviceId", deviceId)
      .take();
}

SSOSignupRequest SSOSignupRequest::fromJSON(const JSONReader& r) {
  SSOSignupRequest q;
  q.provider = r.required<SSOProvider>("provider");
  q.idToken = r.required<std::string>("idToken");
  q.nonce = r.required<std::string>("nonce");
  // Unlike SignupRequest, this body has no authKey, kdfSalt or wrappedMasterKey; the recovery pair
  // is the only key material it carries.
  q.wrappedMasterKeyRecovery = r.required<Bytes>("wrappedMasterKeyRecovery");
  q.recoveryAuthKey = r.required<Bytes>("recoveryAuthKey");
  q.deviceName = r.required<std::string>("deviceName");
  q.platform = r.required<Platform>("platform");
  q.inviteCode = r.optional<std::string>("inviteCode");
  return q;
}

JSON SSOSignupRequest::toJSON() const {
  return JSONObjectWriter()
      .put("provider", provider)
      .put("idToken", idToken)
      .put("nonce", nonce)
      .put("wrappedMasterKeyRecovery", wrappedMasterKeyRecovery)
      .put("recoveryAuthKey", recoveryAuthKey)
      .put("deviceName", deviceName)
      .put("platform", platform)
      .putIfPresent("inviteCode", inviteCode)
      .take();
}

// Sets authKey alone, so toJSON writes that single key. Even an empty authKey counts as present
// once assigned, and is written.
DeleteAccountRequest DeleteAccountRequest::passwordProof(Bytes authKey) {
  DeleteAccountRequest q;
  q.authKey = std::move(authKey);
  return q;
}

// Sets the three provider fields together and leaves authKey unset, which keeps the two kinds of
// proof apart. The texts are taken by value and moved, so a caller that passes temporaries pays
// for no copy.
DeleteAccountRequest DeleteAccountRequest::providerProof(SSOProvider provider, std::string idToken,
                                                         std::string nonce) {
  DeleteAccountRequest q;
  q.provider = provider;
  q.idToken = std::move(idToken);
  q.nonce = std::move(nonce);
  return q;
}

// Each field is optional by itself, because one type serves both kinds of proof. Decoding does not
// check that they form one complete proof: {} gives a value with nothing set, so a reader of the
// result must look at which fields are present.
DeleteAccountRequest DeleteAccountRequest::fromJSON(const JSONReader& r) {
  DeleteAccountRequest q;
  q.authKey = r.optional<Bytes>("authKey");
  q.provider = r.optional<SSOProvider>("provider");
  q.idToken = r.optional<std::string>("idToken");
  q.nonce = r.optional<std::string>("nonce");
  return q;
}

JSON DeleteAccountRequest::toJSON() const {
  return JSONObjectWriter()
      .putIfPresent("authKey", authKey)
      .putIfPresent("provider", provider)
      .putIfPresent("idToken", idToken)
      .putIfPresent("nonce", nonce)
      .take();
}

LinkIdentityRequest LinkIdentityRequest::fromJSON(const JSONReader& r) {
  LinkIdentityRequest q;
  q.provider = r.required<SSOProvider>("provider");
  q.idToken = r.required<std::string>("idToken");
  q.nonce = r.required<std::string>("nonce");
  // Nested because the proof has its own provider, idToken and nonce, which would collide with
  // those of the identity being linked. The key must be there, though the fields inside it are
  // optional.
  q.proof = r.required<DeleteAccountRequest>("proof");
  return q;
}

JSON LinkIdentityRequest::toJSON() const {
  return JSONObjectWriter()
      .put("provider", provider)
      .put("idToken", idToken)
      .put("nonce", nonce)
      .put("proof", proof)
      .take();
}

IdentitiesResponse IdentitiesResponse::fromJSON(const JSONReader& r) {
  // Kept as texts, so a provider name that SSOProvider lacks does not make the whole list
  // unreadable.
  return {r.required<std::vector<std::string>>("identities")};
}

JSON IdentitiesResponse::toJSON() const {
  return JSONObjectWriter().put("identities", identities).take();
}

// The new auth key, salt and wrapped key are all required, so a body that replaces only some of
// them does not decode.
ChangePasswordRequest ChangePasswordRequest::fromJSON(const JSONReader& r) {
  ChangePasswordRequest q;
  q.currentAuthKey = r.required<Bytes>("currentAuthKey");
  q.newAuthKey = r.required<Bytes>("newAuthKey");
  q.newKdfSalt = r.required<Bytes>("newKdfSalt");
  q.newWrappedMasterKey = r.required<Bytes>("newWrappedMasterKey");
  return q;
}

JSON ChangePasswordRequest::toJSON() const {
  return JSONObjectWriter()
      .put("currentAuthKey", currentAuthKey)
      .put("newAuthKey", newAuthKey)
      .put("newKdfSalt", newKdfSalt)
      .put("newWrappedMasterKey", newWrappedMasterKey)
      .take();
}

// The proof fields are optional as in DeleteAccountRequest, but the two new recovery values are
// required: a proof alone is not a rotation. They sit side by side without nesting, since no key
// names clash.
RotateRecoveryRequest RotateRecoveryRequest::fromJSON(const JSONReader& r) {
  RotateRecoveryRequest q;
  q.authKey = r.optional<Bytes>("authKey");
  q.provider = r.optional<SSOProvider>("provider");
  q.idToken = r.optional<std::string>("idToken");
  q.nonce = r.optional<std::string>("nonce");
  q.newWrappedMasterKeyRecovery = r.required<Bytes>("newWrappedMasterKeyRecovery");
  q.newRecoveryAuthKey = r.required<Bytes>("newRecoveryAuthKey");
  return q;
}

JSON RotateRecoveryRequest::toJSON() const {
  return JSONObjectWriter()
      .putIfPresent("authKey", authKey)
      .putIfPresent("provider", provider)
      .putIfPresent("idToken", idToken)
      .putIfPresent("nonce", nonce)
      .put("newWrappedMasterKeyRecovery", newWrappedMasterKeyRecovery)
      .put("newRecoveryAuthKey", newRecoveryAuthKey)
      .take();
}

RecoveryWrappedKeyResponse RecoveryWrappedKeyResponse::fromJSON(const JSONReader& r) {
  // Uses the same key as RecoveryBeginResponse, but without a salt beside it.
  return {r.required<Bytes>("wrappedMasterKeyRecovery")};
}

JSON RecoveryWrappedKeyResponse::toJSON() const {
  return JSONObjectWriter().put("wrappedMasterKeyRecovery", wrappedMasterKeyRecovery).take();
}

// Only the two required numbers count; trashBytes and versionBytes do not change the result. For
// example, 50 used of 200 gives 0.25, 300 of 200 gives 1, and a quota of 0 gives 0.
double Usage::fraction() const { return usageFraction(usedBytes, quotaBytes); }

Usage Usage::fromJSON(const JSONReader& r) {
  Usage u;
  u.usedBytes = r.required<std::int64_t>("usedBytes");
  u.quotaBytes = r.required<std::int64_t>("quotaBytes");
  // These four stay nullopt when the server leaves them out, which keeps "not reported" apart from
  // a count of 0. On writing, a 0 is put and a nullopt is skipped.
  u.fileCount = r.optional<std::int64_t>("fileCount");
  u.folderCount = r.optional<std::int64_t>("folderCount");
  u.trashBytes = r.optional<std::int64_t>("trashBytes");
  u.versionBytes = r.optional<std::int64_t>("versionBytes");
  return u;
}

JSON Usage::toJSON() const {
  return JSONObjectWriter()
      .put("usedBytes", usedBytes)
      .put("quotaBytes", quotaBytes)
      .putIfPresent("fileCount", fileCount)
      .putIfPresent("folderCount", folderCount)
      .putIfPresent("trashBytes", trashBytes)
      .putIfPresent("versionBytes", versionBytes)
      .take();
}

}  // namespace tw
