#pragma once

#include <string>

#include "devserver/Router.h"
#include "devserver/State.h"

// Device pairing under /v1/auth/pair: a device asks to join an account with its X25519 public
// key (start), polls with the secret it was given until a signed-in device of the account
// approves, and receives the master key sealed to its key by the approver. The server relays
// public keys and the sealed box only; it never sees the master key.
//
//   POST /v1/auth/pair/start         without a bearer token an unbound request, with one a
//                                    request bound to the token's account; the code is the
//                                    first 8 pairing digits of the key (SHA-256 of the label
//                                    "tarnwell/v1/pairingCode" and the key), unless the control
//                                    API asks for another
//   GET  /v1/auth/pair/{id}?code=    with "X-Pairing-Secret": "pending", "approved" (with the
//                                    key material; for an unbound request also tokens, device
//                                    and user of the approver's account), "expired", "rejected";
//                                    a wrong code or secret is 404
//   GET  /v1/auth/pair/pending       authenticated: with `code`, the pending requests of that
//                                    code (unbound, or bound to the caller's account); without,
//                                    the caller's account's bound requests
//   POST /v1/auth/pair/approve       authenticated: stores the approval
//
// Control routes (loopback only, see ControlApi.h):
//   PUT  /__control/pairing/codes    {"mode": "key" | "short" | "fixed", "code"}: the code
//                                    later starts answer
//   POST /__control/pairing/reject   {"pairingId"}: the request's poll answers "rejected"
//
// Thread safety: handlers may run on any thread; each holds the state's mutex while it runs.
namespace tw::devserver {

class PairingApi {
 public:
  // Requests lapse this long after their start.
  static constexpr std::int64_t kLifetimeSeconds = 600;

  explicit PairingApi(State& state);
  void addRoutes(Router& router);
  void addControlRoutes(Router& router);

  // The 16 pairing digits of a public key.
  static std::string pairingDigits(const std::string& publicKey);

 private:
  Response start(const Request& request);
  Response poll(const Request& request, const std::string& id);
  Response pending(const Request& request);
  Response approve(const Request& request);
  Response setCodes(const Request& request);
  Response reject(const Request& request);

  bool isPending(const Pairing& pairing) const REQUIRES(state_.mutex);
  nlohmann::json pendingJson(const Pairing& pairing) const REQUIRES(state_.mutex);

  State& state_;
};

}  // namespace tw::devserver
