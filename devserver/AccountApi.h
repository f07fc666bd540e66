#pragma once

#include <string>

#include "devserver/Router.h"
#include "devserver/State.h"

// The account endpoints under /v1: key-derivation parameters, sign-up, login, token refresh,
// logout, the signed-in account, recovery, password change, account deletion, recovery-key
// rotation, the recovery-wrapped key, usage, the plan record, and the account's devices.
//
// Passwords never reach the server: it checks authentication keys the client derived against
// salted verifiers, and keeps the master key only wrapped. A wrong password proof is a 401 whose
// message ("invalid password") the client does not take for an expired token.
//
// Thread safety: handlers may run on any thread; each holds the state's mutex while it runs.
namespace tw::devserver {

class AccountApi {
 public:
  explicit AccountApi(State& state);
  void addRoutes(Router& router);

 private:
  Response authParams(const Request& request);
  Response signup(const Request& request);
  Response login(const Request& request);
  Response refresh(const Request& request);
  Response logout(const Request& request);
  Response me(const Request& request);
  Response recoveryBegin(const Request& request);
  Response recoveryComplete(const Request& request);
  Response changePassword(const Request& request);
  Response deleteAccount(const Request& request);
  Response rotateRecoveryKey(const Request& request);
  Response recoveryWrappedKey(const Request& request);
  Response usage(const Request& request);
  Response entitlement(const Request& request);
  Response devices(const Request& request);
  Response updateDevice(const Request& request, const std::string& id);
  Response revokeDevice(const Request& request, const std::string& id);

  State& state_;
  const std::string saltKey_;  // makes stable stand-in salts for unknown e-mail addresses
};

}  // namespace tw::devserver
