/*
 * Wires the server's parts around one shared State and leads each request through them. admit logs
 * the request and looks for a fault rule, respond turns that admission into an answer, and
 * finished writes the outcome into the same log entry. A push upgrade goes through admit and
 * admitPush, then pushUpgraded or pushUpgradeEnded, and pushOpened registers the socket. The lock
 * is released between these steps, so pushOpened looks up account and device again.
 */
#include "devserver/Service.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

namespace tw::devserver {
namespace {

// The empty test comes first because a path without segments has no element 0 to read.
bool isControl(const Request& request) {
  return !request.segments.empty() && request.segments[0] == "__control";
}

// A Host field (RFC 9110 7.2: host, then an optional ":" and port digits) that names a loopback
// host exactly: "127.0.0.1", "localhost" (any case) or "[::1]". Anything after the host other
// than a port ("[::1]evil.com", "localhost.evil.com", "127.0.0.1:80@evil") is refused.
bool isLoopbackHost(std::string_view host) {
  std::string_view name = host;
  std::string_view rest;
  // An IPv6 literal has colons of its own, so the split is at the bracket: "[::1]:8080" gives the
  // name "[::1]" and the rest ":8080".
  if (name.starts_with('[')) {
    const std::size_t close = name.find(']');
    if (close == std::string_view::npos) return false;
    rest = name.substr(close + 1);
    name = name.substr(0, close + 1);
  } else if (const std::size_t colon = name.find(':'); colon != std::string_view::npos) {
    rest = name.substr(colon);
    name = name.substr(0, colon);
  }
  if (!rest.empty()) {
    // Only the bracketed form can fail here; in the other branch the rest starts at the colon it
    // was split on.
    if (rest.front() != ':') return false;
    rest.remove_prefix(1);
    // all_of is true for an empty range, so "localhost:" passes; the RFC lets the digits be
    // absent.
    if (!std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
  }
  return name == "127.0.0.1" || equalsIgnoringCase(name, "localhost") || name == "[::1]";
}

}  // namespace

// Members are built in the order the header declares them, not in the order of this list. blobs_
// must stay declared ahead of state_, and state_, faults_, log_ and sharing_ ahead of the members
// that are handed them.
Service::Service(const std::filesystem::path& dataDir, std::uint16_t port, bool logRequests,
                 std::string googleClientId)
    : logRequests_(logRequests),
      blobs_(dataDir),
      state_(blobs_, "http://127.0.0.1:" + std::to_string(port), std::move(googleClientId)),
      accounts_(state_),
      tree_(state_),
      transfers_(state_),
      sharing_(state_),
      pairing_(state_),
      sso_(state_),
      provider_(state_),
      control_(state_, faults_, log_, sharing_) {
  // The routers are declared last, so routes can be added only here in the body, once every member
  // exists.
  accounts_.addRoutes(api_);
  tree_.addRoutes(api_);
  transfers_.addRoutes(api_);
  sharing_.addRoutes(api_);
  pairing_.addRoutes(api_);
  sso_.addRoutes(api_);
  provider_.addRoutes(api_);
  control_.addRoutes(controlRouter_);
  pairing_.addControlRoutes(controlRouter_);
  provider_.addControlRoutes(controlRouter_);
}

std::size_t Service::bodyLimit(const std::string& method, const std::string& path) {
  if (method == "PUT" && path.starts_with("/storage/uploads/")) {
    return static_cast<std::size_t>(BlobStore::kPartSize);
  }
  if (method == "PUT" && path.starts_with("/v1/files/") && path.ends_with("/thumbnail")) {
    return 1 << 20;
  }
  if (path.starts_with("/__control/")) return 32 << 20;
  return 4 << 20;
}

// A browser on the same machine also connects from loopback, so the peer address alone does not
// settle it. A request without a Host field is refused.
bool Service::controlAllowed(const Request& request) const {
  const auto host = request.header("Host");
  return request.fromLoopback && host && isLoopbackHost(*host) && !request.header("Origin");
}

Service::Admission Service::admit(Request& request) {
  Admission admission;
  // Leaves logSeq at 0 and the fault empty, which finished and respond rely on.
  if (isControl(request)) return admission;
  admission.logSeq = log_.append(request);
  admission.fault = faults_.take(request.method, request.path);
  if (admission.fault && admission.fault->action == FaultRule::Action::ignoreRange) {
    request.ignoreRange = true;
  }
  return admission;
}

Response Service::respond(const Request& request, const Admission& admission) {
  if (isControl(request)) {
    if (!controlAllowed(request)) {
      return Response::error(ApiError::forbidden("the control API answers local requests only"));
    }
    return controlRouter_.dispatch(request);
  }
  if (admission.fault) {
    const FaultRule& rule = *admission.fault;
    Response response;
    if (rule.action == FaultRule::Action::status) {
      response = Response::error(ApiError(rule.status, rule.code, rule.message, rule.details));
    } else if (rule.action == FaultRule::Action::raw) {
      response = Response::bytes(rule.status, rule.body, rule.contentType);
    } else {
      // The remaining actions concern the wire or the Range header, so the endpoint runs as usual.
      // For status and raw it never runs, and the state stays unchanged.
      return api_.dispatch(request);
    }
    if (rule.retryAfter) response.headers.emplace_back("Retry-After", *rule.retryAfter);
    return response;
  }
  return api_.dispatch(request);
}

void Service::sweep() {
  MutexLock lock(state_.mutex);
  state_.removeExpiredUploadParts();
  state_.push.expireTokens(state_.nowSeconds());
}

// Takes the mutex itself, so it is for callers that do not hold it; code under the lock asks
// state_ directly.
std::int64_t Service::nowMs() {
  MutexLock lock(state_.mutex);
  return state_.nowMs();
}

// Goes by method and path alone, so a plain GET without an Upgrade header counts too.
bool Service::isPushUpgrade(const Request& request) {
  return request.method == "GET" && request.path == "/v1/sync";
}

Service::PushAdmission Service::admitPush(const Request& request, const Admission& admission) {
  PushAdmission result;
  result.logSeq = admission.logSeq;
  if (admission.fault && (admission.fault->action == FaultRule::Action::status ||
                          admission.fault->action == FaultRule::Action::raw)) {
    // Going through respond gives the refusal the same body and Retry-After as on other endpoints.
    result.refusal = respond(request, admission);
    return result;
  }
  MutexLock lock(state_.mutex);
  try {
    const Caller caller = state_.authenticate(request);
    result.accountId = caller.account->id;
    result.deviceId = caller.device->id;
    AccessClaims claims;
    const auto header = request.header("Authorization");
    // authenticate has accepted the header by now; this second pass only fetches the expiry. For
    // "Bearer abc" rfind gives 6, so the token starts at 7.
    state_.tokens.checkAccess(header->substr(header->rfind(' ') + 1), state_.nowSeconds(), claims);
    result.tokenExpiresAt = claims.expiresAt;
  } catch (const ApiError& error) {
    // An expired token and a revoked device still say whose socket it is: the client learns
    // the reason from the close code instead of a status.
    if (error.code == "device_revoked") {
      result.closeAtOnce = PushChannel::kRevoked;
    } else if (error.details.is_object() && error.details.value("reason", "") == "token_expired") {
      // value() throws on JSON that is not an object, hence the is_object() test before it.
      result.closeAtOnce = PushChannel::kTokenExpired;
    } else {
      result.refusal = Response::error(error);
    }
  }
  return result;
}

std::int64_t Service::pushUpgraded(const Request& request, const PushAdmission& admission) {
  finished(request, Admission{admission.logSeq, std::nullopt}, 101);
  // The device id is empty when authenticate threw and the socket is only opened to be closed at
  // once.
  return state_.push.logUpgrade(
      nowMs(), 101, admission.deviceId.empty() ? std::nullopt : std::optional(admission.deviceId));
}

void Service::pushUpgradeEnded(const Request& request, const PushAdmission& admission, int status) {
  finished(request, Admission{admission.logSeq, std::nullopt}, status);
}

std::int64_t Service::pushOpened(const PushAdmission& admission,
                                 std::shared_ptr<PushSocket> socket) {
  // Under the state's mutex, so that no change slips between the "hello" and the registration
  // that carries the next "changes".
  MutexLock lock(state_.mutex);
  const auto account = state_.accounts.find(admission.accountId);
  const auto device = state_.devices.find(admission.deviceId);
  if (account == state_.accounts.end() || device == state_.devices.end() ||
      device->second.revokedAt) {
    socket->close(PushChannel::kRevoked);
    return 0;
  }
  // latestSeq is the number of recorded changes: 12 changes announce 12, a new account 0.
  if (!state_.push.withholdsHello()) {
    socket->sendText(
        nlohmann::json{{"type", "hello"}, {"latestSeq", account->second.changes.size()}}.dump());
  }
  return state_.push.add(admission.accountId, admission.deviceId, admission.tokenExpiresAt,
                         std::move(socket));
}

void Service::logPushMessage(const std::string& deviceId, bool binary, const std::string& text) {
  state_.push.logMessage(nowMs(), deviceId, binary, text);
}

void Service::finished(const Request& request, const Admission& admission, int status) {
  if (admission.logSeq != 0) log_.setStatus(admission.logSeq, status);
  // A completed handshake is logged by pushUpgraded, which knows the device; logging 101 here as
  // well would give it two entries.
  if (isPushUpgrade(request) && status != 101)
    state_.push.logUpgrade(nowMs(), status, std::nullopt);
  // Independent of logSeq, so control requests are printed too.
  if (logRequests_) {
    std::fprintf(stderr, "%s %s -> %d\n", request.method.c_str(), request.path.c_str(), status);
  }
}

}  // namespace tw::devserver
