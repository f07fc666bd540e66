// The service's device pairing flows: a new device or a device without the master key joins
// through PairingService, and a device that holds the key approves it.

#include <string>

#include "core/api/APIError.h"
#include "core/keychain/KeyVault.h"
#include "core/pairing/PairingService.h"
#include "core/service/TarnwellService.h"

namespace tw {

PairingSession TarnwellService::startPairing(const std::string& deviceName,
                                             std::stop_token stop) const {
  return PairingService::start(*api_, deviceName, false, std::move(stop));
}

SessionInfo TarnwellService::completePairing(const PairingSession& session,
                                             std::stop_token stop) const {
  const SessionWaits::Wait wait(keyWaits_, std::move(stop));
  const auto [response, mk] =
      PairingService::waitForApproval(*api_, session, *clock_, wait.token());
  return adoptSession(response, mk, false, &wait).session;
}

PairingSession TarnwellService::startBoundPairing(std::stop_token stop) const {
  const auto stored = session();
  if (!stored || !api_->hasTokens()) throw APIError::notSignedIn();
  return PairingService::start(*api_, stored->deviceName, true, std::move(stop));
}

SessionInfo TarnwellService::completeBoundPairing(const PairingSession& session,
                                                  std::stop_token stop) const {
  auto stored = this->session();
  if (!stored) throw APIError::notSignedIn();
  // Only the key: tokens or account data in the answer are not this device's to take.
  const SessionWaits::Wait wait(keyWaits_, std::move(stop));
  auto delivered = PairingService::waitForKeyDelivery(*api_, session, *clock_, wait.token());
  keyWaits_.commit(&wait, false, [&] { vault_->set(std::move(delivered.second)); });
  return std::move(*stored);
}

PendingPairing TarnwellService::resolvePairing(const PairingInvite& invite,
                                               std::stop_token stop) const {
  return PairingService::resolve(*api_, invite, std::move(stop));
}

void TarnwellService::approvePairing(const PendingPairing& pairing, std::stop_token stop) const {
  PairingService::approve(*api_, pairing, requireMasterKey(), std::move(stop));
}

PendingPairing TarnwellService::approvePairing(const PairingInvite& invite,
                                               std::stop_token stop) const {
  const MasterKey mk = requireMasterKey();
  return PairingService::approve(*api_, invite, mk, std::move(stop));
}

}  // namespace tw
