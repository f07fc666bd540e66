#pragma once

#include "devserver/BodyReader.h"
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
//   POST   /__control/push/send           {"email" | "deviceId", "text" | "binary" (base64)}:
//                                         a frame to the open push sockets of an account or of
//                                         one device; answers {"sockets": n}
//   POST   /__control/push/close          {"email" | "deviceId", "code"}: closes them with code
//   POST   /__control/push/drop           {"email" | "deviceId"}: drops their connections
//   PUT    /__control/push/hello          {"withhold": bool}: new sockets get no "hello"
//   GET    /__control/push/log            upgrade attempts and messages received (PushChannel)
//   DELETE /__control/push/log            forget the push log
//   PUT    /__control/pairing/codes       the codes pairing starts answer (PairingApi)
//   POST   /__control/pairing/reject      rejects a pairing request (PairingApi)
//   GET    /__control/sso                 the fake OpenID provider and single sign-on settings,
//   PATCH  /__control/sso                 and identity tokens minted for a test
//   POST   /__control/sso/tokens          (FakeOIDCProvider)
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
  // The sockets a push control call names by "email" or "deviceId" (exactly one of them).
  PushTarget pushTarget(const BodyReader& body);
  Response pushSend(const Request& request);
  Response pushClose(const Request& request);
  Response pushDrop(const Request& request);

  State& state_;
  Faults& faults_;
  RequestLog& log_;
  SharingApi& sharing_;
};

}  // namespace tw::devserver
