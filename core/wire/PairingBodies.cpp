/*
 * Converts the bodies of device pairing to and from JSON, from the start request through polling
 * and the pending list to the approval. The pairingId and code of the start answer appear again in
 * PendingPairing and PairApproveRequest, and they tie the steps together. PendingPairing::invite
 * turns a list entry into the data an approval works with, and PairingInvite::format groups digits
 * for display. The code keeps no state between calls.
 */
#include "core/wire/PairingBodies.h"

#include "core/foundation/TWJSON.h"
#include "core/foundation/Text.h"

namespace tw {

std::string PairingInvite::format(std::string_view digits) {
  std::string out;
  std::size_t count = 0;
  for (const auto& character : Text::graphemes(digits)) {
    // The blank goes in before the fifth, ninth and later groups' first character, so "1234" gets
    // no trailing blank and "12345" becomes "1234 5". The test for count > 0 prevents a leading
    // one, as 0 % 4 is 0 too. Blanks already in the text count as characters, so pass it
    // ungrouped.
    if (count > 0 && count % 4 == 0) out.push_back(' ');
    out += character;
    ++count;
  }
  return out;
}

PairStartRequest PairStartRequest::fromJSON(const JSONReader& r) {
  PairStartRequest q;
  q.devicePublicKey = r.required<Bytes>("devicePublicKey");
  q.deviceName = r.required<std::string>("deviceName");
  q.platform = r.required<Platform>("platform");
  return q;
}

JSON PairStartRequest::toJSON() const {
  return JSONObjectWriter()
      .put("devicePublicKey", devicePublicKey)
      .put("deviceName", deviceName)
      .put("platform", platform)
      .take();
}

PairStartResponse PairStartResponse::fromJSON(const JSONReader& r) {
  PairStartResponse p;
  p.pairingId = r.required<std::string>("pairingId");
  p.code = r.required<std::string>("code");
  p.pollSecret = r.required<std::string>("pollSecret");
  p.expiresAt = r.optional<Date>("expiresAt");
  return p;
}

JSON PairStartResponse::toJSON() const {
  return JSONObjectWriter()
      .put("pairingId", pairingId)
      .put("code", code)
      .put("pollSecret", pollSecret)
      .putIfPresent("expiresAt", expiresAt)
      .take();
}

PairPollResponse PairPollResponse::fromJSON(const JSONReader& r) {
  PairPollResponse p;
  // Only the status is required, since a waiting request may answer {"status":"pending"}. The
  // other members are not checked against it: "approved" without tokens reads without error, so
  // test each optional before use.
  p.status = r.required<std::string>("status");
  p.approverPublicKey = r.optional<Bytes>("approverPublicKey");
  p.encryptedMasterKey = r.optional<Bytes>("encryptedMasterKey");
  p.accessToken = r.optional<std::string>("accessToken");
  p.refreshToken = r.optional<std::string>("refreshToken");
  p.device = r.optional<Device>("device");
  p.user = r.optional<User>("user");
  return p;
}

JSON PairPollResponse::toJSON() const {
  return JSONObjectWriter()
      .put("status", status)
      .putIfPresent("approverPublicKey", approverPublicKey)
      .putIfPresent("encryptedMasterKey", encryptedMasterKey)
      .putIfPresent("accessToken", accessToken)
      .putIfPresent("refreshToken", refreshToken)
      .putIfPresent("device", device)
      .putIfPresent("user", user)
      .take();
}

PairingInvite PendingPairing::invite() const {
  return PairingInvite{pairingId, code, devicePublicKey, std::nullopt};
}

PendingPairing PendingPairing::fromJSON(const JSONReader& r) {
  PendingPairing p;
  p.pairingId = r.required<std::string>("pairingId");
  p.code = r.required<std::string>("code");
  p.deviceName = r.required<std::string>("deviceName");
  // Kept as text, unlike in PairStartRequest, so that an unfamiliar platform name does not make
  // the whole list unreadable.
  p.platform = r.required<std::string>("platform");
  p.devicePublicKey = r.required<Bytes>("devicePublicKey");
  p.createdAt = r.optional<Date>("createdAt");
  // Has three states: unset means that the server did not say, which differs from false.
  p.bound = r.optional<bool>("bound");
  return p;
}

JSON PendingPairing::toJSON() const {
  return JSONObjectWriter()
      .put("pairingId", pairingId)
      .put("code", code)
      .put("deviceName", deviceName)
      .put("platform", platform)
      .put("devicePublicKey", devicePublicKey)
      .putIfPresent("createdAt", createdAt)
      .putIfPresent("bound", bound)
      .take();
}

PendingPairingsResponse PendingPairingsResponse::fromJSON(const JSONReader& r) {
  // A faulty entry inside "pairings" also leads to the second reading, which then finds an object
  // where it wants an array. {"pairings":[{"pairingId":"p1"}]} is therefore reported as a
  // typeMismatch of the body, not as a missing code.
  try {
    return {r.required<std::vector<PendingPairing>>("pairings")};
  } catch (const JSONDecodingError&) {
    // The server may also answer with the bare list.
    return {r.as<std::vector<PendingPairing>>()};
  }
}

JSON PendingPairingsResponse::toJSON() const {
  return JSONObjectWriter().put("pairings", pairings).take();
}

PairApproveRequest PairApproveRequest::fromJSON(const JSONReader& r) {
  PairApproveRequest q;
  q.pairingId = r.required<std::string>("pairingId");
  q.code = r.required<std::string>("code");
  q.approverPublicKey = r.required<Bytes>("approverPublicKey");
  q.encryptedMasterKey = r.required<Bytes>("encryptedMasterKey");
  return q;
}

JSON PairApproveRequest::toJSON() const {
  return JSONObjectWriter()
      .put("pairingId", pairingId)
      .put("code", code)
      .put("approverPublicKey", approverPublicKey)
      .put("encryptedMasterKey", encryptedMasterKey)
      .take();
}

}  // namespace tw
