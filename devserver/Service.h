#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "devserver/AccountApi.h"
#include "devserver/BlobStore.h"
#include "devserver/ControlApi.h"
#include "devserver/Faults.h"
#include "devserver/RequestLog.h"
#include "devserver/Router.h"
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

  Service(const std::filesystem::path& dataDir, std::uint16_t port, bool logRequests);

  // The largest body a request to `path` may carry: one encrypted chunk for a part, a sealed
  // thumbnail's worth for a thumbnail, a few MiB of JSON otherwise.
  static std::size_t bodyLimit(const std::string& method, const std::string& path);

  Admission admit(Request& request);
  Response respond(const Request& request, const Admission& admission);
  // `status` is the status sent, or -1 when the connection was dropped on purpose.
  void finished(const Request& request, const Admission& admission, int status);

  // Removes what has expired: the parts of uploads past their time, which a client that went
  // away would otherwise leave on disk. The server calls it every second.
  void sweep();

 private:
  bool controlAllowed(const Request& request) const;

  const bool logRequests_;
  BlobStore blobs_;
  State state_;
  Faults faults_;
  RequestLog log_;
  AccountApi accounts_;
  TreeApi tree_;
  TransferApi transfers_;
  SharingApi sharing_;
  ControlApi control_;
  Router api_;            // constant after construction
  Router controlRouter_;  // constant after construction
};

}  // namespace tw::devserver
