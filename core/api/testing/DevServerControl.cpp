/*
 * Drives a development server through its "/__control" paths, so that tests can set its behaviour
 * and see what reached it. Every method goes through `call`, which sends one blocking request and
 * returns the answer whatever its status. The methods above it then judge the status, or parse the
 * body into plain structs. Push commands share `pushCall`, which adds the addressee and returns a
 * socket count. The object's methods are const: the state they change lives in the server.
 */
#include "core/api/testing/DevServerControl.h"

#include <algorithm>
#include <stdexcept>

#include "core/api/CurlHTTPSession.h"
#include "core/foundation/Encoding.h"

namespace tw::testing {

HTTPResponse DevServerControl::call(const std::string& method, const std::string& path,
                                    const std::optional<JSON>& body) const {
  HTTPRequest request;
  request.method = method;
  request.url = baseUrl_ + path;
  if (body) {
    request.body = bytesOf(body->dump());
    request.setHeader("Content-Type", "application/json");
  }
  // Each call has a session of its own. The empty stop token can never be triggered, so the call
  // ends only with an answer or an HTTPTransportError.
  return CurlHTTPSession().perform(request, {});
}

std::vector<LoggedRequest> DevServerControl::requests() const {
  const auto log = JSON::parse(stringOf(call("GET", "/__control/log?since=0").body));
  std::vector<LoggedRequest> out;
  for (const auto& entry : log["requests"]) {
    LoggedRequest r;
    r.method = entry["method"];
    r.target = entry["target"];
    // "/v1/x?a=1" gives "/v1/x". Without a "?" `find` returns npos, and `substr` then keeps the
    // whole target.
    r.path = r.target.substr(0, r.target.find('?'));
    r.bodyLength = entry["bodyLength"];
    r.status = entry["status"];
    if (entry.contains("body")) r.body = entry["body"];
    for (const auto& header : entry["headers"]) {
      // Names are lowered so that tests can look them up in one spelling; values stay as logged.
      std::string name = header[0];
      std::transform(name.begin(), name.end(), name.begin(), ::tolower);
      r.headers.emplace_back(std::move(name), header[1]);
    }
    // Control requests are left out, so the list holds only the traffic under test, and counting a
    // "/__control" prefix gives 0.
    if (r.path.rfind("/__control", 0) != 0) out.push_back(std::move(r));
  }
  return out;
}

int DevServerControl::countRequests(const std::string& pathPrefix) const {
  const auto logged = requests();
  return static_cast<int>(std::count_if(logged.begin(), logged.end(), [&](const auto& r) {
    // A plain text prefix, not whole segments: "/v1/a" also counts "/v1/ab".
    return r.path.rfind(pathPrefix, 0) == 0;
  }));
}

void DevServerControl::configureSSO(const JSON& changes) const {
  const HTTPResponse response = call("PATCH", "/__control/sso", changes);
  if (response.status != 200) {
    throw std::runtime_error("/__control/sso answered " + std::to_string(response.status));
  }
}

std::string DevServerControl::mintIdentityToken(const JSON& claims) const {
  const HTTPResponse response = call("POST", "/__control/sso/tokens", claims);
  if (response.status != 201) {
    throw std::runtime_error("/__control/sso/tokens answered " + std::to_string(response.status));
  }
  return JSON::parse(stringOf(response.body))["idToken"].get<std::string>();
}

// The body is taken by value because the addressee is added to it. A device id wins over an e-mail
// when the target has both.
int DevServerControl::pushCall(const std::string& path, const PushTarget& target, JSON body) const {
  if (target.deviceId.empty()) {
    body["email"] = target.email;
  } else {
    body["deviceId"] = target.deviceId;
  }
  const HTTPResponse response = call("POST", path, body);
  if (response.status != 200) {
    throw std::runtime_error(path + " answered " + std::to_string(response.status));
  }
  return JSON::parse(stringOf(response.body))["sockets"].get<int>();
}

int DevServerControl::pushText(const PushTarget& target, const std::string& text) const {
  return pushCall("/__control/push/send", target, JSON{{"text", text}});
}

int DevServerControl::pushBinary(const PushTarget& target, const Bytes& bytes) const {
  // JSON text cannot hold arbitrary bytes, so they travel as base64.
  return pushCall("/__control/push/send", target, JSON{{"binary", Base64::encode(bytes)}});
}

int DevServerControl::closePush(const PushTarget& target, int code) const {
  return pushCall("/__control/push/close", target, JSON{{"code", code}});
}

int DevServerControl::dropPush(const PushTarget& target) const {
  return pushCall("/__control/push/drop", target, JSON::object());
}

void DevServerControl::withholdHello(bool withhold) const {
  call("PUT", "/__control/push/hello", JSON{{"withhold", withhold}});
}

bool DevServerControl::setPairingCodes(PairingCodes mode, const std::string& code) const {
  // Anything but `key` and `shortened` is sent as "fixed", so a new mode needs a branch here. The
  // code goes along in every mode.
  const char* name = mode == PairingCodes::key         ? "key"
                     : mode == PairingCodes::shortened ? "short"
                                                       : "fixed";
  return call("PUT", "/__control/pairing/codes", JSON{{"mode", name}, {"code", code}}).status ==
         204;
}

bool DevServerControl::rejectPairing(const std::string& pairingId) const {
  // False means the server answered with another status; a failed connection still throws.
  return call("POST", "/__control/pairing/reject", JSON{{"pairingId", pairingId}}).status == 204;
}

JSON DevServerControl::pushLog() const {
  return JSON::parse(stringOf(call("GET", "/__control/push/log").body));
}

std::vector<PushUpgrade> DevServerControl::pushUpgrades() const {
  std::vector<PushUpgrade> out;
  // The log needs a name: before C++23, looping over `pushLog()["upgrades"]` would walk a
  // temporary already destroyed.
  const JSON log = pushLog();
  for (const auto& entry : log["upgrades"]) {
    PushUpgrade upgrade;
    upgrade.time = entry["time"];
    upgrade.status = entry["status"];
    upgrade.open = entry["open"];
    // These three fields are read only when the entry has them; otherwise the struct keeps its
    // initial values.
    if (entry.contains("deviceId")) upgrade.deviceId = entry["deviceId"];
    if (entry.contains("closeCode")) upgrade.closeCode = entry["closeCode"];
    if (entry.contains("serverCloseCode")) upgrade.serverCloseCode = entry["serverCloseCode"];
    out.push_back(std::move(upgrade));
  }
  return out;
}

std::vector<PushMessage> DevServerControl::pushMessages() const {
  std::vector<PushMessage> out;
  const JSON log = pushLog();
  for (const auto& entry : log["messages"]) {
    // The values are matched by position, so their order must follow the fields of `PushMessage`.
    out.push_back({entry["deviceId"], entry["binary"], entry["text"]});
  }
  return out;
}

void DevServerControl::clearPushLog() const { call("DELETE", "/__control/push/log"); }

}  // namespace tw::testing
