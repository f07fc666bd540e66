#pragma once

#include "devserver/Router.h"
#include "devserver/State.h"

// Single sign-on under /v1: the provider configuration, sign-in and sign-up with a provider's
// identity token, and linking and unlinking identities. Identity tokens are verified as
// `verifyIdentityToken` says (AccountRules.h); an identity is a (provider, subject) pair bound
// to at most one account.
//
//   GET    /v1/auth/sso/config               {"google": {"clientId"}, "apple": {"clientId"}}
//   POST   /v1/auth/sso/login                the session, without "wrappedMasterKey"; 404
//                                            "no_account" (details as SSOSettings says) when no
//                                            account has the identity
//   POST   /v1/auth/sso/signup               a new account with only the recovery wrap; 409
//                                            "email_in_use" or "identity_in_use"; sign-up modes
//                                            and invite codes as for a password sign-up
//   POST   /v1/account/identities            links an identity after a proof; {"identities"}
//   DELETE /v1/account/identities/{provider} unlinks the provider's identity after a proof
//
// Thread safety: handlers may run on any thread; each holds the state's mutex while it runs.
namespace tw::devserver {

class SSOApi {
 public:
  explicit SSOApi(State& state) : state_(state) {}
  void addRoutes(Router& router);

 private:
  Response config();
  Response login(const Request& request);
  Response signup(const Request& request);
  Response link(const Request& request);
  Response unlink(const Request& request, const std::string& provider);

  State& state_;
};

}  // namespace tw::devserver
