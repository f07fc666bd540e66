#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/api/HTTPSession.h"
#include "core/foundation/TWJSON.h"

namespace tw::testing {

// One request as the local test server logged it.
struct LoggedRequest {
  std::string method;
  std::string target;  // raw path and query
  std::string path;    // without the query
  std::int64_t bodyLength = 0;
  std::optional<JSON> body;  // parsed, for JSON bodies under /v1 of at most 1 MiB only
  int status = 0;            // -1 when the connection was dropped
  // As received, in order, the names lower-cased.
  std::vector<std::pair<std::string, std::string>> headers;

  // The first header of that name (given in lower case), if any.
  std::optional<std::string> header(const std::string& name) const {
    for (const auto& [n, value] : headers) {
      if (n == name) return value;
    }
    return std::nullopt;
  }

  bool is(const std::string& m, const std::string& pathPrefix) const {
    return method == m && path.rfind(pathPrefix, 0) == 0;
  }
};

// The sockets of the push channel that a control call acts on: an account's (by email) or one
// device's.
struct PushTarget {
  static PushTarget account(std::string email) { return {std::move(email), {}}; }
  static PushTarget device(std::string deviceId) { return {{}, std::move(deviceId)}; }
  std::string email;
  std::string deviceId;
};

// One upgrade attempt of the push channel as the server logged it.
struct PushUpgrade {
  std::string time;  // ISO-8601, server clock
  int status = 0;    // 101 when it opened, -1 when dropped on purpose
  std::optional<std::string> deviceId;
  bool open = false;
  std::optional<int> closeCode;        // of the client's close frame, when the client closed
  std::optional<int> serverCloseCode;  // the server closed with this
};

// One message a client sent on the push channel.
struct PushMessage {
  std::string deviceId;
  bool binary = false;
  std::string text;  // base64 for a binary message
};

// The local test server's loopback control API: faults, the request log, clock and settings,
// and the push channel.
class DevServerControl {
 public:
  explicit DevServerControl(std::string baseUrl) : baseUrl_(std::move(baseUrl)) {}

  HTTPResponse call(const std::string& method, const std::string& path,
                    const std::optional<JSON>& body = std::nullopt) const;

  // The requests logged since the log was last cleared, without the control API's own.
  std::vector<LoggedRequest> requests() const;
  // How many of them went to a path beginning with `pathPrefix`.
  int countRequests(const std::string& pathPrefix) const;

  // Single sign-on and the fake OpenID provider: changes the settings of PATCH /__control/sso
  // ("googleClientId", "googleSubject", "googleEmail", "authorizeMode", "tokenMode",
  // "noAccountDetails"), and mints an identity token ({"provider", "subject", "email"?,
  // "nonce", "expiresIn"?, "audience"?, "issuer"?}). Both throw when the server refuses.
  void configureSSO(const JSON& changes) const;
  std::string mintIdentityToken(const JSON& claims) const;

  // Push channel. Each delivery answers how many open sockets it reached.
  int pushText(const PushTarget& target, const std::string& text) const;
  int pushBinary(const PushTarget& target, const Bytes& bytes) const;
  int closePush(const PushTarget& target, int code) const;
  int dropPush(const PushTarget& target) const;
  void withholdHello(bool withhold) const;
  std::vector<PushUpgrade> pushUpgrades() const;
  std::vector<PushMessage> pushMessages() const;
  void clearPushLog() const;

  // Pairing. The code the next starts answer: the first 8 pairing digits of the device's key
  // (the default), only 7 of them, or `code` whatever the key. Returns whether the server
  // took it.
  enum class PairingCodes { key, shortened, fixed };
  bool setPairingCodes(PairingCodes mode, const std::string& code = {}) const;
  // The request's next poll answers "rejected".
  bool rejectPairing(const std::string& pairingId) const;

 private:
  // Sends a push control call (the target's key added to `body`); answers "sockets".
  int pushCall(const std::string& path, const PushTarget& target, JSON body) const;
  JSON pushLog() const;

  const std::string baseUrl_;
};

}  // namespace tw::testing
