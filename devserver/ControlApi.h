#pragma once

#include "devserver/Faults.h"
#include "devserver/RequestLog.h"
#include "devserver/Router.h"
#include "devserver/SharingApi.h"
#include "devserver/State.h"

// The test-only control API under /__control/ (the server answers it only to loopback peers):
//
//   GET    /__control/faults              active fault rules
//   POST   /__control/faults              add a rule (see Faults.h); answers {"id"}
//   DELETE /__control/faults              remove every rule
//   GET    /__control/log?since=N         requests received after sequence number N
//   DELETE /__control/log                 forget the request log
//   POST   /__control/reset               forget every account, blob, rule and log entry, and
//                                         return to the default settings and the real clock
//   GET    /__control/settings            token and URL lifetimes, default quota, sign-up mode,
//   PATCH  /__control/settings            invite codes, Argon2 parameters of new accounts
//   POST   /__control/clock               {"advanceSeconds": n}: moves the server clock on
//   PUT    /__control/quota               {"email", "quotaBytes"}: one account's quota
//   POST   /__control/drops/items         a file arriving through a drop link (SharingApi)
//
// Thread safety: handlers may run on any thread.
namespace tw::devserver {

class ControlApi {
 public:
  ControlApi(State& state, Faults& faults, RequestLog& log, SharingApi& sharing);
  void addRoutes(Router& router);

 private:
  Response addFault(const Request& request);
  Response reset();
  Response settings();
  Response updateSettings(const Request& request);
  Response advanceClock(const Request& request);
  Response setQuota(const Request& request);

  State& state_;
  Faults& faults_;
  RequestLog& log_;
  SharingApi& sharing_;
};

}  // namespace tw::devserver
