#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "APIError.h"
#include "APIErrorInfo.h"
#include "AccountBodies.h"
#include "Clock.h"
#include "HTTPSession.h"
#include "KeychainStore.h"
#include "Log.h"
#include "SingleFlight.h"
#include "TWConfiguration.h"
#include "TWJSON.h"
#include "URLEncoding.h"
#include "WireCoding.h"

namespace tw {

// One request as the endpoints describe it to the pipeline.
struct APIRequest {
  std::string method = "GET";
  std::string path;  // below "v1", beginning with "/", segments already encoded
  std::vector<QueryItem> query;
  std::optional<JSON> body;  // the JSON body; absent sends none (and no Content-Type)
  std::vector<std::pair<std::string, std::string>> headers;  // replace fields set before
  bool authenticated = false;  // send the bearer token; renew and repeat once on a 401
  bool throwsInfo = false;     // server failures reach the caller as APIErrorInfo
  bool strict401 = false;      // renew on a 401 only when it is a refreshable one
};

// The core's single door to the server's REST API: builds requests under "<API base>/v1",
// attaches the bearer access token, renews the token pair shortly before it expires or after
// a 401 (once at a time per client, and once at a time across the processes of the app group
// through the file lock "token-refresh"), repeats a request once after such a renewal, and
// maps every failed answer to APIError or APIErrorInfo.
//
// Token storage: the pair lives in the keychain items "access-token" and "refresh-token",
// shared by all processes; the client keeps a copy in memory and reads the keychain again when
// it holds none.
//
// Auth failures (deviceRevoked, notSignedIn or unauthorized that end the session) are told to
// the auth-failure handler exactly once per failure, on the failing call's thread (or the
// renewal's), with no lock of the client held, before the error is thrown.
//
// Cancellation: every call takes a stop token. A stop while the request is on the network
// throws APIError::cancelled(); a stop while waiting for a renewal that another call started
// throws CancellationError and leaves that renewal running for the others.
//
// Thread safety: every method may be called from any thread; requests run in parallel and no
// lock is held across a request, the renewal or a handler. The destructor stops a renewal in
// progress and waits for it.
class APIClient {
 public:
  using AuthFailureHandler = std::function<void(const APIError&)>;

  // Seconds before its expiry at which an access token is renewed ahead of use.
  static constexpr double renewalMargin = 30;
  // How long a renewal waits for another process's renewal before going on unguarded.
  static constexpr double refreshLockTimeout = 20;

  // What the client takes from its surroundings; tests replace it.
  struct Environment {
    std::shared_ptr<Clock> clock;  // the system clock when absent
    // Where the "token-refresh" lock lives; the app group's "locks" directory when absent.
    std::optional<std::filesystem::path> lockDirectory;
  };

  // Without a session the client uses a CurlHTTPSession.
  APIClient(TWConfiguration configuration, std::shared_ptr<KeychainStore> keychain,
            std::shared_ptr<HTTPSession> session = nullptr, Environment environment = {});
  ~APIClient();
  APIClient(const APIClient&) = delete;
  APIClient& operator=(const APIClient&) = delete;

  const TWConfiguration& configuration() const { return configuration_; }
  const std::shared_ptr<KeychainStore>& keychain() const { return keychain_; }

  void setAuthFailureHandler(AuthFailureHandler handler);

  // Caches the pair and writes both items (both writes are attempted; the first failure is
  // thrown). An absent pair clears only the cache: the stored items stay.
  void setTokens(const std::optional<TokenPair>& tokens);
  // A pair is cached, or both items are stored. Does not fill the cache.
  bool hasTokens();

  // The access token to send, renewed first when it expires within `renewalMargin` seconds.
  // Throws APIError::notSignedIn() when no pair exists, or what the renewal throws.
  std::string currentAccessToken(std::stop_token stop = {});

  // Renews the pair (joining a renewal in progress). `current` is the access token the caller
  // sent or found stale: when the stored token differs from it and is still fresh, another
  // process or call has renewed already and the stored pair is adopted without a request.
  TokenPair refreshTokens(const std::optional<std::string>& current, std::stop_token stop = {});

  // The request pipeline: returns the answer of a 2xx status, else throws as described on
  // APIRequest's flags. Body encoding failures are thrown before anything is sent.
  HTTPResponse send(const APIRequest& request, std::stop_token stop = {});

  // Sends one prepared request; transport failures are folded by APIError::from.
  HTTPResponse perform(const HTTPRequest& request, std::stop_token stop = {});

 private:
  HTTPRequest buildRequest(const std::string& method, const std::string& path,
                           const std::vector<QueryItem>& query, const std::optional<Bytes>& body,
                           const std::vector<std::pair<std::string, std::string>>& headers,
                           const std::optional<std::string>& token) const;
  HTTPResponse judge(const APIRequest& request, HTTPResponse response);
  std::filesystem::path lockDirectory() const;
  TokenPair renew(const std::optional<std::string>& current);
  TokenPair renewLocked(const std::optional<std::string>& current);
  void report(const APIError& error);

  // Constant after construction.
  const TWConfiguration configuration_;
  const std::string apiBaseURL_;
  const std::shared_ptr<KeychainStore> keychain_;
  const std::shared_ptr<HTTPSession> session_;
  const std::shared_ptr<Clock> clock_;
  const std::optional<std::filesystem::path> lockDirectory_;
  const Logger log_{"APIClient"};
  std::stop_source shutdown_;  // stops a renewal when the client goes away

  std::mutex mutex_;  // guards everything below
  std::optional<TokenPair> cachedTokens_;
  AuthFailureHandler authFailureHandler_;

  // Last: its destructor joins the renewal thread, which uses the members above.
  SingleFlight<TokenPair> renewal_;
};

// Decodes a 2xx body as the record T; a failure throws APIError::decoding whose text is the
// record's name, ": " and the decoding error.
template <WireRecord T>
T decodeAnswer(const HTTPResponse& response) {
  try {
    return decodeWire<T>(stringOf(response.body));
  } catch (const WireDecodingError& error) {
    throw APIError::decoding(error.what());
  }
}

}  // namespace tw
