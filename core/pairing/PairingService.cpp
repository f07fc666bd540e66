/*
 * Runs both ends of a device pairing on top of the HTTP client. On the new device, `start` makes a
 * key pair and turns the server's answer into a session, and the two wait functions poll with that
 * session until a sealed master key arrives and is opened. On the approving device, `resolve`
 * picks the one pending request that fits an invite, and `sealAndApprove` encrypts the master key
 * to that request's public key. The steps share no state beyond what the caller passes along; only
 * the watcher keeps some, a locked set of the request ids it has already reported.
 */
#include "core/pairing/PairingService.h"

#include <algorithm>

#include "core/api/APIError.h"
#include "core/api/URLEncoding.h"
#include "core/foundation/BestEffort.h"
#include "core/foundation/Log.h"
#include "core/pairing/PairingInvite.h"
#include "crypto/B64.h"
#include "crypto/CryptoBytes.h"
#include "crypto/PairingCrypto.h"

namespace tw {

namespace {

// The length is tested besides the prefix because `starts_with` alone would accept a shorter code:
// "1234" is a prefix of digits beginning "12345678".
constexpr std::size_t kCodeLength = 8;

std::string pairingErrorText(PairingError::Case kind) {
  switch (kind) {
    case PairingError::Case::expired:
      return "The pairing request expired. Start again on the new device.";
    case PairingError::Case::notFound:
      return "No pending pairing request matches that code.";
    case PairingError::Case::keyMismatch:
      return "The pairing request doesn't match the scanned code. Don't approve it.";
    case PairingError::Case::rejected:
      return "Pairing was rejected.";
    case PairingError::Case::serverMismatch:
      return "The server's pairing response doesn't match this device's key. Please try again.";
  }
  return {};
}

APIError incompleteApproval() { return APIError::decoding("incomplete pairing approval"); }

// What one poll answered: the approval, or nothing yet.
std::optional<std::pair<PairPollResponse, MasterKey>> pollOnce(APIClient& api,
                                                               const PairingSession& session,
                                                               std::stop_token stop) {
  // Declared outside the try so that the status checks below run only on a successful answer. What
  // they throw is not caught here, so an incomplete approval ends the wait instead of being
  // weighed as retryable.
  PairPollResponse answer;
  try {
    answer = api.pairPoll(session.pairingId, session.code, session.pollSecret, stop);
  } catch (const APIError& error) {
    if (error.kind() == APIError::Kind::notFound || error.kind() == APIError::Kind::expired) {
      throw PairingError::expired();
    }
    // Must come before the retry test: a failure that arrives after a stop request ends the wait
    // as a cancellation and does not lead to another poll.
    if (stop.stop_requested()) throw CancellationError();
    if (error.isRetryable()) return std::nullopt;
    throw;
  }
  if (answer.status == "expired") throw PairingError::expired();
  if (answer.status == "rejected" || answer.status == "denied") throw PairingError::rejected();
  // Any other status, such as "pending", means the caller should sleep and ask again.
  if (answer.status != "approved") return std::nullopt;
  if (!answer.approverPublicKey || !answer.encryptedMasterKey) throw incompleteApproval();
  // The public keys go in as approver first, new device second, the same order `sealAndApprove`
  // uses for `pairSeal`. Both optionals were checked just above, so they can be dereferenced.
  const SecretBytes opened = pairOpen(session.keyPair, *answer.approverPublicKey,
                                      session.keyPair.publicKey(), *answer.encryptedMasterKey);
  MasterKey mk(opened);
  return std::pair(std::move(answer), std::move(mk));
}

}  // namespace

PairingError::PairingError(Case kind) : Error(pairingErrorText(kind)), kind_(kind) {}

// --- PairingSession ----------------------------------------------------------------------------

PairingSession::PairingSession(std::string pairingId, std::string code,
                               std::optional<Date> expiresAt, PairingKeyPair keyPair,
                               std::string pollSecret)
    : pairingId(std::move(pairingId)),
      code(std::move(code)),
      expiresAt(expiresAt),
      keyPair(std::move(keyPair)),
      pollSecret(std::move(pollSecret)) {}

// Each copy of a session holds its own `pollSecret` string, so each one wipes its own buffer.
PairingSession::~PairingSession() { cleanse(pollSecret.data(), pollSecret.size()); }

// Built from the key, not from `code`, because the server's code covers only the first 8 of the 16
// digits the approver compares.
std::string PairingSession::formattedCode() const {
  return PairingInvite::format(pairingDigits(keyPair.publicKey()));
}

// Carries the whole public key, so a scanned invite is matched on the key itself and needs no
// digits. The id narrows the match to this very request.
std::string PairingSession::qrString() const {
  return "tarnwell://pair?" +
         encodeQuery(
             {{"id", pairingId}, {"code", code}, {"pub", B64::encodeURL(keyPair.publicKey())}});
}

// --- Steps -------------------------------------------------------------------------------------

namespace PairingService {

PairingSession start(APIClient& api, const std::string& deviceName, bool bound,
                     std::stop_token stop) {
  PairingKeyPair keyPair = PairingKeyPair::generate();
  PairStartRequest request;
  request.devicePublicKey = keyPair.publicKey();
  request.deviceName = deviceName;
  request.platform = Platform::macos;
  PairStartResponse answer = bound ? api.pairStartBound(request, std::move(stop))
                                   : api.pairStart(request, std::move(stop));
  // The code the server files the request under must be this key's: it is what the approving
  // device types, and what ties the request to the digits this device shows.
  if (answer.code.size() != kCodeLength ||
      !pairingDigits(keyPair.publicKey()).starts_with(answer.code)) {
    // No session owns the secret yet, so no destructor would wipe it when this throws.
    cleanse(answer.pollSecret.data(), answer.pollSecret.size());
    throw PairingError::serverMismatch();
  }
  return PairingSession(std::move(answer.pairingId), std::move(answer.code), answer.expiresAt,
                        std::move(keyPair), std::move(answer.pollSecret));
}

std::pair<PairPollResponse, MasterKey> waitForKeyDelivery(APIClient& api,
                                                          const PairingSession& session,
                                                          Clock& clock, std::stop_token stop) {
  while (true) {
    // Tested before the expiry, so a wait that is both stopped and expired reports the
    // cancellation.
    if (stop.stop_requested()) throw CancellationError();
    // The comparison is strict: a session expiring at 100 is still polled at 100 and refused once
    // the clock is past it. Without `expiresAt`, only the server's answers or a stop end the loop.
    if (session.expiresAt && session.expiresAt->secondsSince1970 < clock.now().secondsSince1970) {
      throw PairingError::expired();
    }
    if (auto delivered = pollOnce(api, session, stop)) return std::move(*delivered);
    // A false result means the sleep was cut short by the stop, which ends the wait without
    // another poll.
    if (!clock.sleepFor(pollInterval, stop)) throw CancellationError();
  }
}

std::pair<AuthResponse, MasterKey> waitForApproval(APIClient& api, const PairingSession& session,
                                                   Clock& clock, std::stop_token stop) {
  auto [answer, mk] = waitForKeyDelivery(api, session, clock, std::move(stop));
  // The key has already been opened here, but an approval of a bound request brings no tokens or
  // user and so cannot serve as a sign-in. All four are checked before any is moved out.
  if (!answer.accessToken || !answer.refreshToken || !answer.device || !answer.user) {
    throw incompleteApproval();
  }
  AuthResponse response;
  response.user = std::move(*answer.user);
  response.device = std::move(*answer.device);
  response.accessToken = std::move(*answer.accessToken);
  response.refreshToken = std::move(*answer.refreshToken);
  return {std::move(response), std::move(mk)};
}

PendingPairing resolve(APIClient& api, const PairingInvite& invite, std::stop_token stop) {
  std::vector<PendingPairing> candidates = api.pairPending(invite.code, std::move(stop));
  // Repeats the selection locally, so that `notFound` and `keyMismatch` are told apart by the
  // invite and not by how the server filtered its list.
  std::erase_if(candidates, [&](const PendingPairing& pairing) {
    return pairing.code != invite.code ||
           (invite.pairingId && pairing.pairingId != *invite.pairingId);
  });
  if (candidates.empty()) throw PairingError::notFound();
  // A key in the invite decides alone; the digits are consulted only when there is none. An invite
  // with neither matches nothing and ends in `keyMismatch`.
  const auto match = std::find_if(candidates.begin(), candidates.end(), [&](const auto& pairing) {
    if (invite.publicKey) return pairing.devicePublicKey == *invite.publicKey;
    return invite.digits && pairingDigits(pairing.devicePublicKey) == *invite.digits;
  });
  if (match == candidates.end()) throw PairingError::keyMismatch();
  return *match;
}

void sealAndApprove(APIClient& api, const PendingPairing& pairing, const MasterKey& mk,
                    std::stop_token stop) {
  // A new pair for each approval; its public half travels in the request because the new device
  // needs it to open the key.
  const PairingKeyPair ephemeral = PairingKeyPair::generate();
  PairApproveRequest request;
  request.pairingId = pairing.pairingId;
  request.code = pairing.code;
  request.approverPublicKey = ephemeral.publicKey();
  request.encryptedMasterKey =
      pairSeal(ephemeral, ephemeral.publicKey(), pairing.devicePublicKey, mk.bytes());
  api.pairApprove(request, std::move(stop));
}

PendingPairing approve(APIClient& api, const PairingInvite& invite, const MasterKey& mk,
                       std::stop_token stop) {
  // `stop` is copied here because the approval below still needs it. A throw from `resolve` leaves
  // before anything is sealed.
  PendingPairing pairing = resolve(api, invite, stop);
  sealAndApprove(api, pairing, mk, std::move(stop));
  return pairing;
}

}  // namespace PairingService

// --- PairingRequestWatcher ---------------------------------------------------------------------

PairingRequestWatcher::PairingRequestWatcher(std::shared_ptr<APIClient> api)
    : api_(std::move(api)) {}

std::vector<PendingPairing> PairingRequestWatcher::newRequests(std::stop_token stop) {
  static const Logger log("PairingRequestWatcher");
  std::vector<PendingPairing> listed;
  if (!bestEffort(log, "listing bound pairing requests",
                  [&] { listed = api_->pairPending(std::nullopt, std::move(stop)); })) {
    return {};
  }
  std::vector<PendingPairing> fresh;
  MutexLock lock(mutex_);
  for (PendingPairing& pairing : listed) {
    // The order matters: an unbound request stops at the first test and never enters `seen_`.
    // `insert` yields false for a known id, which also drops a duplicate within one list, and it
    // copies the id before the request is moved.
    if (pairing.bound.value_or(false) && seen_.insert(pairing.pairingId).second) {
      fresh.push_back(std::move(pairing));
    }
  }
  return fresh;
}

void PairingRequestWatcher::forget(const std::string& pairingId) {
  MutexLock lock(mutex_);
  // Erasing an id that was never reported changes nothing.
  seen_.erase(pairingId);
}

}  // namespace tw
