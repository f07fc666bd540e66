/*
 * Carries a pairing request from its start to the delivery of the sealed key. A start stores a
 * Pairing in the shared State, an approval fills in the approver's key material, and the new
 * device's polls read the outcome. The stored status moves from "pending" to "approved" or
 * "rejected", while expiry is worked out from the clock on reading and is not stored. Handlers
 * check the body before taking the state's mutex, then hold it to the end, so looking a request up
 * and changing it is one step.
 */
#include "devserver/PairingApi.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "devserver/AccountRules.h"
#include "devserver/BodyReader.h"
#include "devserver/Crypto.h"
#include "devserver/WireFormat.h"

namespace tw::devserver {
namespace {

using nlohmann::json;

// Part of the hashed input, so changing a single character changes the digits of every key.
constexpr std::string_view kCodeLabel = "tarnwell/v1/pairingCode";
constexpr std::size_t kPublicKeyBytes = 32;
constexpr std::size_t kSealedKeyBytes = 256;

// Insists on exactly 32 bytes, so a shorter key is refused here and never reaches the hash or the
// store.
std::string readPublicKey(const BodyReader& body, const std::string& key) {
  std::string bytes = body.bytes(key, kPublicKeyBytes);
  if (bytes.size() != kPublicKeyBytes) body.fail(key, "must be a 32-byte X25519 key");
  return bytes;
}

// One answer for an unknown id, a wrong code, a wrong secret and another account's request, so a
// caller can't tell which it was.
ApiError pairingNotFound() { return ApiError::notFound("pairing not found"); }

}  // namespace

PairingApi::PairingApi(State& state) : state_(state) {}

void PairingApi::addRoutes(Router& router) {
  router.add("POST", "/v1/auth/pair/start",
             [this](const Request& r, const Params&) { return start(r); });
  // Before the route of one request, which would take "pending" for an id.
  router.add("GET", "/v1/auth/pair/pending",
             [this](const Request& r, const Params&) { return pending(r); });
  router.add("POST", "/v1/auth/pair/approve",
             [this](const Request& r, const Params&) { return approve(r); });
  router.add("GET", "/v1/auth/pair/{id}",
             [this](const Request& r, const Params& p) { return poll(r, p[0]); });
}

void PairingApi::addControlRoutes(Router& router) {
  router.add("PUT", "/__control/pairing/codes",
             [this](const Request& r, const Params&) { return setCodes(r); });
  router.add("POST", "/__control/pairing/reject",
             [this](const Request& r, const Params&) { return reject(r); });
}

// Reads the first 8 bytes of the digest as a big-endian number and keeps its last 16 decimal
// digits. A key of 32 bytes 0x11 gives "4359443624053066", from which start takes "43594436", or
// "4359443" in short mode.
std::string PairingApi::pairingDigits(const std::string& publicKey) {
  const std::string digest = crypto::sha256(std::string(kCodeLabel) + publicKey);
  std::uint64_t n = 0;
  for (int i = 0; i < 8; ++i) n = (n << 8) | static_cast<unsigned char>(digest[i]);
  // Room for 16 digits and the terminating zero. The padding in the format keeps leading zeros, so
  // the callers' substr always finds enough digits.
  char text[17];
  std::snprintf(text, sizeof text, "%016llu",
                static_cast<unsigned long long>(n % 10000000000000000ULL));
  return text;
}

// A lapsed request still has the stored status "pending", so the status alone doesn't tell whether
// it can be approved. It lapses at the very millisecond of expiresAt.
bool PairingApi::isPending(const Pairing& pairing) const {
  return pairing.status == "pending" && state_.nowMs() < pairing.expiresAt;
}

// Tells only whether the request is bound, not to which account. The key goes out as base64
// because raw bytes aren't valid JSON text.
json PairingApi::pendingJson(const Pairing& pairing) const {
  return {{"pairingId", pairing.id},
          {"code", pairing.code},
          {"deviceName", pairing.deviceName},
          {"platform", pairing.platform},
          {"devicePublicKey", wire::base64Encode(pairing.devicePublicKey)},
          {"createdAt", wire::formatDate(pairing.createdAt)},
          {"bound", pairing.boundAccountId.has_value()}};
}

Response PairingApi::start(const Request& request) {
  const auto body = BodyReader::parse(request.body);
  const std::string publicKey = readPublicKey(body, "devicePublicKey");
  const std::string deviceName = readDeviceName(body);
  const std::string platform = readPlatform(body);

  MutexLock lock(state_.mutex);
  std::optional<std::string> boundAccountId;
  // The mere presence of the header decides: with it the caller must authenticate and the request
  // is bound to that account, without it the request stays unbound.
  if (request.header("Authorization")) boundAccountId = state_.authenticate(request).account->id;

  const std::string digits = pairingDigits(publicKey);
  const std::string& mode = state_.settings.pairingCodes;
  const std::string code = mode == "short"   ? digits.substr(0, 7)
                           : mode == "fixed" ? state_.settings.pairingCode
                                             : digits.substr(0, 8);
  const std::string pollSecret = wire::base64UrlEncode(crypto::randomBytes(32));
  Pairing pairing;
  pairing.id = crypto::newId();
  pairing.code = code;
  // Only the hash is kept. The secret itself leaves in this one answer and can't be read back from
  // the state later.
  pairing.pollSecretHash = crypto::sha256(pollSecret);
  pairing.devicePublicKey = publicKey;
  pairing.deviceName = deviceName;
  pairing.platform = platform;
  pairing.createdAt = state_.nowMs();
  pairing.expiresAt = pairing.createdAt + kLifetimeSeconds * 1000;
  // Rises with each start and gives pending() its order, which the creation time can't do for two
  // requests in the same millisecond.
  pairing.sequence = ++state_.pairingsCreated;
  pairing.boundAccountId = boundAccountId;
  // The move happens only in the assignment, after pairing.id has served as the key. From here on
  // `pairing` is moved from, so the answer reads `stored`.
  const Pairing& stored = state_.pairings[pairing.id] = std::move(pairing);
  return Response::json(201, {{"pairingId", stored.id},
                              {"code", stored.code},
                              {"pollSecret", pollSecret},
                              {"expiresAt", wire::formatDate(stored.expiresAt)}});
}

Response PairingApi::poll(const Request& request, const std::string& id) {
  const auto codeItem = request.query.find("code");
  const std::string code = codeItem == request.query.end() ? std::string() : codeItem->second;
  // A missing header or code becomes an empty string and goes through the same comparison as a
  // wrong one.
  const std::string secret = request.header("X-Pairing-Secret").value_or("");

  MutexLock lock(state_.mutex);
  const auto it = state_.pairings.find(id);
  // Both checks run whatever the first gives, so the answer's timing says nothing of either.
  const bool codeMatches =
      it != state_.pairings.end() && crypto::equalConstantTime(code, it->second.code);
  const bool secretMatches =
      it != state_.pairings.end() &&
      crypto::equalConstantTime(crypto::sha256(secret), it->second.pollSecretHash);
  if (!codeMatches || !secretMatches) throw pairingNotFound();
  Pairing& pairing = it->second;

  if (pairing.status == "pending") {
    // Expiry matters only while the request is undecided; a decided one is answered by its status.
    return Response::json(200, {{"status", isPending(pairing) ? "pending" : "expired"}});
  }
  if (pairing.status != "approved") return Response::json(200, {{"status", pairing.status}});
  json answer = {{"status", "approved"},
                 {"approverPublicKey", wire::base64Encode(pairing.approverPublicKey)},
                 {"encryptedMasterKey", wire::base64Encode(pairing.encryptedMasterKey)}};
  // A bound request came with a token of the account, so its device gets the key material only. An
  // unbound one has no session yet and receives one for the device that approve() created.
  if (!pairing.boundAccountId) {
    const auto account = state_.accounts.find(pairing.approverAccountId);
    const auto device = state_.devices.find(pairing.deviceId);
    if (account == state_.accounts.end() || device == state_.devices.end() ||
        device->second.revokedAt) {
      throw pairingNotFound();
    }
    // Each delivery starts the session afresh; the last poll's tokens are the valid ones.
    const json session = state_.authResponse(account->second, device->second);
    // Indexing a const json requires the key to exist, so authResponse must supply all four.
    for (const char* key : {"accessToken", "refreshToken", "device", "user"}) {
      answer[key] = session[key];
    }
  }
  return Response::json(200, answer);
}

Response PairingApi::pending(const Request& request) {
  MutexLock lock(state_.mutex);
  const Caller caller = state_.authenticate(request);
  const auto codeItem = request.query.find("code");
  // The pointers lead into state_.pairings and stay good because the mutex is held until the list
  // is built.
  std::vector<const Pairing*> listed;
  for (const auto& [id, pairing] : state_.pairings) {
    if (!isPending(pairing)) continue;
    // An empty boundAccountId equals no id, so an unbound request is never "ours" and shows up
    // only when its code is given.
    const bool ours = pairing.boundAccountId == caller.account->id;
    const bool listedByCode = codeItem != request.query.end() && pairing.code == codeItem->second &&
                              (!pairing.boundAccountId || ours);
    const bool listedAsBound = codeItem == request.query.end() && ours;
    if (listedByCode || listedAsBound) listed.push_back(&pairing);
  }
  std::sort(listed.begin(), listed.end(),
            [](const Pairing* a, const Pairing* b) { return a->sequence < b->sequence; });
  json list = json::array();
  for (const Pairing* pairing : listed) list.push_back(pendingJson(*pairing));
  return Response::json(200, {{"pairings", list}});
}

// The checks go from least to most telling: 404 until id, code and account fit, then 409 for a
// request already decided, then 410 for a lapsed one.
Response PairingApi::approve(const Request& request) {
  const auto body = BodyReader::parse(request.body);
  const std::string id = body.id("pairingId");
  const std::string code = body.string("code", 64);
  const std::string approverPublicKey = readPublicKey(body, "approverPublicKey");
  std::string encryptedMasterKey = body.bytes("encryptedMasterKey", kSealedKeyBytes);
  if (encryptedMasterKey.empty()) body.fail("encryptedMasterKey", "must not be empty");

  MutexLock lock(state_.mutex);
  const Caller caller = state_.authenticate(request);
  const auto it = state_.pairings.find(id);
  if (it == state_.pairings.end() || it->second.code != code ||
      (it->second.boundAccountId && it->second.boundAccountId != caller.account->id)) {
    throw pairingNotFound();
  }
  Pairing& pairing = it->second;
  // Must come before the isPending check, which is false for decided requests too and would report
  // them as expired.
  if (pairing.status != "pending") {
    throw ApiError(409, "pairing_decided", "the pairing request was already answered");
  }
  if (!isPending(pairing)) throw ApiError(410, "expired", "the pairing request expired");
  pairing.status = "approved";
  pairing.approverAccountId = caller.account->id;
  pairing.approverPublicKey = approverPublicKey;
  pairing.encryptedMasterKey = std::move(encryptedMasterKey);
  if (!pairing.boundAccountId) {
    // The device comes into being at approval, not at start, so unanswered requests leave none
    // behind. Its id is kept for the poll that opens the session.
    pairing.deviceId = newDevice(state_, *caller.account, pairing.deviceName, pairing.platform).id;
  }
  return Response::noContent();
}

Response PairingApi::setCodes(const Request& request) {
  const auto body = BodyReader::parse(request.body);
  const std::string mode = body.string("mode", 16);
  if (mode != "key" && mode != "short" && mode != "fixed") {
    body.fail("mode", "must be key, short or fixed");
  }
  // The code is read only in fixed mode; the other modes clear the stored one. Pairings already
  // started keep the code they were given.
  const std::string code = mode == "fixed" ? body.string("code", 64) : std::string();
  MutexLock lock(state_.mutex);
  state_.settings.pairingCodes = mode;
  state_.settings.pairingCode = code;
  return Response::noContent();
}

Response PairingApi::reject(const Request& request) {
  const auto body = BodyReader::parse(request.body);
  const std::string id = body.id("pairingId");
  MutexLock lock(state_.mutex);
  const auto it = state_.pairings.find(id);
  if (it == state_.pairings.end()) throw pairingNotFound();
  // From now on the request is missing from pending lists, and approving it answers 409.
  it->second.status = "rejected";
  return Response::noContent();
}

}  // namespace tw::devserver
