#pragma once

#include <functional>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "core/api/APIClient.h"
#include "core/foundation/Date.h"
#include "core/foundation/Error.h"
#include "core/foundation/concurrency/Clock.h"
#include "core/foundation/concurrency/Mutex.h"
#include "core/wire/AccountBodies.h"
#include "core/wire/PairingBodies.h"
#include "crypto/MasterKey.h"
#include "crypto/PairingKeyPair.h"

namespace tw {

// Device pairing hands the account's master key from a device that holds it (the approver) to
// a new device, through the server, without the server ever seeing it. The new device makes an
// X25519 pair, registers a request and shows the 16 pairing digits of its public key (or a QR
// code of the pairing link); the approver finds the request by the first 8 digits, checks that
// its key matches all 16 typed digits or the scanned key, seals the master key to that key and
// posts the approval; the new device's poll delivers the sealed key, which only its private
// key opens.
//
// Known gaps, left for a review against a malicious server (peers rely on the protocol as it
// is, so it is not changed here):
//  - The new device does not authenticate the approver: a hostile server can answer a poll
//    with a master key of its own choosing, sealed to the new device's public key.
//  - An approval of a request learned from PairingRequestWatcher trusts the key the server
//    lists; only the user's comparison of the digits on both screens ties it to the device.
//
// Secrets: the private keys (the new device's, held by its PairingSession, and the approver's
// one-time pair) and the poll secret stay in memory, are wiped when dropped and never reach a
// log, an error text or a file; the delivered master key is handed only to the caller.

// Why a pairing step refused to go on.
class PairingError : public Error {
 public:
  enum class Case { expired, notFound, keyMismatch, rejected, serverMismatch };

  static PairingError expired() { return PairingError(Case::expired); }
  static PairingError notFound() { return PairingError(Case::notFound); }
  static PairingError keyMismatch() { return PairingError(Case::keyMismatch); }
  static PairingError rejected() { return PairingError(Case::rejected); }
  static PairingError serverMismatch() { return PairingError(Case::serverMismatch); }

  Case kind() const { return kind_; }
  const std::string& errorDescription() const { return description(); }
  bool operator==(const PairingError& other) const { return kind_ == other.kind_; }

 private:
  explicit PairingError(Case kind);
  Case kind_;
};

// The new device's side of a pending request, from the start step to the end of its wait. It
// lives in memory only; the poll secret is wiped when the session is dropped, and the private
// key lives in OpenSSL's wiped memory.
struct PairingSession {
  std::string pairingId;
  std::string code;  // the server's 8-digit code, checked against the key on receipt
  std::optional<Date> expiresAt;
  PairingKeyPair keyPair;
  std::string pollSecret;

  PairingSession(std::string pairingId, std::string code, std::optional<Date> expiresAt,
                 PairingKeyPair keyPair, std::string pollSecret);
  PairingSession(const PairingSession&) = default;
  PairingSession(PairingSession&&) = default;
  PairingSession& operator=(const PairingSession&) = default;
  PairingSession& operator=(PairingSession&&) = default;
  ~PairingSession();

  // The 16 pairing digits of the public key in four groups of four.
  std::string formattedCode() const;
  // "tarnwell://pair?id=…&code=…&pub=…", the key in unpadded base64url.
  std::string qrString() const;
};

// The stateless steps of pairing. Each runs on the caller's thread and blocks for its requests;
// any number may run at once. `stop` cancels: a request in flight ends with its APIError
// (cancelled), a wait with CancellationError.
namespace PairingService {

// Seconds between two polls.
inline constexpr double pollInterval = 2;

// New device: a fresh pair, POST /auth/pair/start (with the bearer token when `bound`), and the
// answer accepted only when its code is exactly the first 8 pairing digits of the key
// (PairingError::serverMismatch otherwise).
PairingSession start(APIClient& api, const std::string& deviceName, bool bound,
                     std::stop_token stop = {});

// New device: polls every `pollInterval` seconds of `clock` until the request is approved, then
// opens the delivered key. "expired", a 404 or 410 answer or a passed `expiresAt`:
// PairingError::expired; "rejected" or "denied": PairingError::rejected; an approval without
// key material: APIError::decoding("incomplete pairing approval"). Rate limiting, server errors
// from 500 and retryable transport failures poll again; other failures are thrown.
std::pair<PairPollResponse, MasterKey> waitForKeyDelivery(APIClient& api,
                                                          const PairingSession& session,
                                                          Clock& clock, std::stop_token stop = {});

// The same for a device that is not signed in: the approval must also carry both tokens, the
// device and the user (else APIError::decoding("incomplete pairing approval")); returns them as
// a sign-in's answer, without wrapped key.
std::pair<AuthResponse, MasterKey> waitForApproval(APIClient& api, const PairingSession& session,
                                                   Clock& clock, std::stop_token stop = {});

// Approver: the pending requests with the invite's code (and its pairing id, when it has one);
// none: PairingError::notFound. Returns the first whose key equals the scanned key, or whose 16
// digits equal the typed ones; none: PairingError::keyMismatch.
PendingPairing resolve(APIClient& api, const PairingInvite& invite, std::stop_token stop = {});

// Approver: the master key sealed to the request's key under a one-time pair, posted as the
// approval. The caller has made sure the key is the new device's: through `resolve`, or, for a
// request learned from PairingRequestWatcher, by showing the request's 16 digits
// (formattedCode) and letting the user confirm that the new device shows the same.
void sealAndApprove(APIClient& api, const PendingPairing& pairing, const MasterKey& mk,
                    std::stop_token stop = {});
inline void approve(APIClient& api, const PendingPairing& pairing, const MasterKey& mk,
                    std::stop_token stop = {}) {
  sealAndApprove(api, pairing, mk, std::move(stop));
}
// `resolve`, then `sealAndApprove`; returns the approved request. Nothing is posted when the
// request does not resolve.
PendingPairing approve(APIClient& api, const PairingInvite& invite, const MasterKey& mk,
                       std::stop_token stop = {});

}  // namespace PairingService

// Tells a signed-in device of bound requests of its own account (started by its devices that
// lack the master key) that it has not reported before. It has no timer: the host decides when
// to ask.
//
// Thread safety: every method may be called from any thread; an id is reported once even when
// calls overlap. No lock is held while the server is asked.
class PairingRequestWatcher {
 public:
  explicit PairingRequestWatcher(std::shared_ptr<APIClient> api);

  // The bound requests not reported before, in the server's order; any failure gives none.
  std::vector<PendingPairing> newRequests(std::stop_token stop = {}) EXCLUDES(mutex_);
  // The request is reported again by the next call.
  void forget(const std::string& pairingId) EXCLUDES(mutex_);

 private:
  const std::shared_ptr<APIClient> api_;  // constant after construction

  Mutex mutex_;  // guards everything below
  std::set<std::string> seen_ GUARDED_BY(mutex_);
};

}  // namespace tw
