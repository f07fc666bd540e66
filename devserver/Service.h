#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "devserver/AccountApi.h"
#include "devserver/BlobStore.h"
#include "devserver/ControlApi.h"
#include "devserver/FakeOIDCProvider.h"
#include "devserver/Faults.h"
#include "devserver/PairingApi.h"
#include "devserver/PushChannel.h"
#include "devserver/RequestLog.h"
#include "devserver/Router.h"
#include "devserver/SSOApi.h"
#include "devserver/SharingApi.h"
#include "devserver/State.h"
#include "devserver/TransferApi.h"
#include "devserver/TreeApi.h"

// The whole server apart from the network: the state, the blob store, the endpoint classes and
// their routes, fault injection and the request log. A connection hands it each request it read
// (`admit`, then `respond`) and reports how the exchange ended (`finished`); the connection
// itself carries out the fault actions that concern the wire (delay, drop, truncate, flip, stall).
//
// Requests under /__control/ go to the control API and are neither logged nor subject to faults;
// they are refused unless they come from a loopback peer, name a loopback host and carry no
// Origin header (so that a web page cannot reach them through the browser).
//
// Thread safety: every method may be called from any thread.
namespace tw::devserver {

class Service {
 public:
  struct Admission {
    std::int64_t logSeq = 0;  // 0 for control requests, which are not logged
    std::optional<FaultRule> fault;
  };

  // How an upgrade request to the push channel is met: refused with an answer (a fault rule's,
  // or 401 for a missing, malformed or unknown token), or accepted for the account and device
  // its token names. An expired token (by the server's clock) or a revoked device is accepted
  // only to be closed at once with the channel's code for it.
  struct PushAdmission {
    std::optional<Response> refusal;
    std::string accountId;
    std::string deviceId;
    std::int64_t tokenExpiresAt = 0;
    std::uint16_t closeAtOnce = 0;
    std::int64_t logSeq = 0;  // the request log's entry of the upgrade request
  };

  // `googleClientId`: the client the fake OpenID provider serves (empty: none until the control
  // API sets one).
  Service(const std::filesystem::path& dataDir, std::uint16_t port, bool logRequests,
          std::string googleClientId = {});

  // GET /v1/sync: the connection hands the request to the push channel instead of `respond`.
  static bool isPushUpgrade(const Request& request);
  PushAdmission admitPush(const Request& request, const Admission& admission);
  // The handshake of an admitted upgrade completed: logs it; returns the push log's entry.
  std::int64_t pushUpgraded(const Request& request, const PushAdmission& admission);
  // The handshake failed after admission; `status` is what the WebSocket layer answered.
  void pushUpgradeEnded(const Request& request, const PushAdmission& admission, int status);
  // Registers an open socket and sends it "hello" with the account's latest sequence number
  // (unless withheld); closes it with 4001 when the device was revoked meanwhile. Returns the
  // registration, 0 when there is none.
  std::int64_t pushOpened(const PushAdmission& admission, std::shared_ptr<PushSocket> socket);
  void logPushMessage(const std::string& deviceId, bool binary, const std::string& text);
  PushChannel& push() { return state_.push; }

  // The largest body a request to `path` may carry: one encrypted chunk for a part, a sealed
  // thumbnail's worth for a thumbnail, a few MiB of JSON otherwise.
  static std::size_t bodyLimit(const std::string& method, const std::string& path);

  Admission admit(Request& request);
  Response respond(const Request& request, const Admission& admission);
  // `status` is the status sent, or -1 when the connection was dropped on purpose.
  void finished(const Request& request, const Admission& admission, int status);

  // Removes what has expired: the parts of uploads past their time, which a client that went
  // away would otherwise leave on disk, and push connections whose token ran out (closed with
  // 4003). The server calls it every second.
  void sweep();

 private:
  bool controlAllowed(const Request& request) const;
  std::int64_t nowMs();  // the server clock

  const bool logRequests_;
  BlobStore blobs_;
  State state_;
  Faults faults_;
  RequestLog log_;
  AccountApi accounts_;
  TreeApi tree_;
  TransferApi transfers_;
  SharingApi sharing_;
  PairingApi pairing_;
  SSOApi sso_;
  FakeOIDCProvider provider_;
  ControlApi control_;
  Router api_;            // constant after construction
  Router controlRouter_;  // constant after construction
};

}  // namespace tw::devserver
