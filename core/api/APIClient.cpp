/*
 * Sends API requests with the signed-in account's access token and renews that token when it runs
 * out. `send` gets a token from `currentAccessToken`, performs the request, renews and repeats it
 * once after a suitable 401, and lets `judge` turn the last response into a result or an
 * exception. Renewals from all callers meet in `renewal_`, which runs `renew` and, under a lock
 * shared with other processes, `renewUnderFileLock`. `mutex_` guards the cached pair, the failure
 * handler and the stop state, and is released before keychain, network or handler calls.
 */
#include "core/api/APIClient.h"

#include "core/api/APIErrorInfo.h"
#include "core/api/APIRequest.h"
#include "core/api/CrossProcessLock.h"
#include "core/api/CurlHTTPSession.h"
#include "core/api/JWT.h"
#include "core/foundation/SharedContainer.h"
#include "core/foundation/TWJSON.h"
#include "core/keychain/KeychainStore.h"

namespace tw {

// A null session or clock is replaced by a default. `apiBaseURL_` is built from `configuration_`
// because the parameter has been moved from by then, so `configuration_` must be declared first in
// the class.
APIClient::APIClient(TWConfiguration configuration, std::shared_ptr<KeychainStore> keychain,
                     std::shared_ptr<HTTPSession> session, Environment environment)
    : configuration_(std::move(configuration)),
      apiBaseURL_(configuration_.apiBaseURL.string()),
      keychain_(std::move(keychain)),
      session_(session ? std::move(session) : std::make_shared<CurlHTTPSession>()),
      clock_(environment.clock ? std::move(environment.clock) : SystemClock::shared()),
      lockDirectory_(std::move(environment.lockDirectory)) {}

APIClient::~APIClient() {
  MutexLock lock(mutex_);
  renewalStop_.request_stop();
}

void APIClient::setAuthFailureHandler(AuthFailureHandler handler) {
  MutexLock lock(mutex_);
  authFailureHandler_ = std::move(handler);
}

// The handler is copied out and called without `mutex_`, so it may itself call methods that take
// it, such as `setTokens`.
void APIClient::report(const APIError& error) {
  AuthFailureHandler handler;
  {
    MutexLock lock(mutex_);
    handler = authFailureHandler_;
  }
  if (handler) handler(error);
}

// Passing nullopt clears only the cache: the keychain keeps its pair, and the next
// `currentAccessToken` would load it again.
void APIClient::setTokens(const std::optional<TokenPair>& tokens) {
  {
    MutexLock lock(mutex_);
    cachedTokens_ = tokens;
    // A stop source cannot be reset once stopped, so signing in again after `stopRenewals` needs a
    // new one.
    if (tokens && renewalsStopped_) {
      renewalsStopped_ = false;
      renewalStop_ = std::stop_source();
    }
  }
  if (tokens) keychain_->saveTokens(*tokens);
}

// Renewals stay off until `setTokens` receives a pair. The flag is set before joining, so a
// renewal that starts later ends in `renew` with notSignedIn.
void APIClient::stopRenewals() {
  {
    MutexLock lock(mutex_);
    renewalsStopped_ = true;
    renewalStop_.request_stop();
  }
  // Joins the renewal in flight, or runs one that ends at once.
  try {
    renewal_.run([]() -> TokenPair { throw CancellationError(); });
  } catch (const std::exception&) {
    // Whatever the stopped renewal ended with was told to its own callers.
  }
}

// Takes the same named lock as `renewUnderFileLock`. Renewals wait for it for at most
// `refreshLockTimeout` and then go on without it.
CrossProcessLock APIClient::holdRefreshLock() {
  return CrossProcessLock::acquire(lockDirectory(), "token-refresh", refreshLockTimeout, *clock_);
}

// True means that a pair exists, not that it is still valid: expiry is not checked.
bool APIClient::hasTokens() {
  {
    MutexLock lock(mutex_);
    if (cachedTokens_) return true;
  }
  return keychain_->tokens().has_value();
}

std::string APIClient::currentAccessToken(std::stop_token stop) {
  std::optional<TokenPair> pair;
  {
    MutexLock lock(mutex_);
    pair = cachedTokens_;
  }
  if (!pair) {
    auto stored = keychain_->tokens();
    if (!stored) throw APIError::notSignedIn();
    MutexLock lock(mutex_);
    // Another call may have cached a renewed pair meanwhile; that one is newer.
    if (!cachedTokens_) cachedTokens_ = std::move(stored);
    pair = cachedTokens_;
  }
  // With a margin of 60 s and the clock at 1000, a token expiring at 1050 is renewed first and one
  // expiring at 1060 is used as it is. A token without a readable expiry is used too, leaving
  // `send` to handle a 401.
  const auto expiry = JWT::expirationDate(pair->accessToken);
  if (expiry && expiry->secondsSince1970 < clock_->now().secondsSince1970 + renewalMargin)
    return refreshTokens(pair->accessToken, std::move(stop)).accessToken;
  return pair->accessToken;
}

// `current` is the access token the caller wants replaced. The caller's `stop` goes to `renewal_`
// only; the work itself obeys `renewalStop_`.
TokenPair APIClient::refreshTokens(const std::optional<std::string>& current,
                                   std::stop_token stop) {
  // Only the call that starts the renewal runs this work (on the renewal's own thread), so
  // only it caches the pair and reports a failure; callers that join share its outcome.
  return renewal_.run([this, current] { return renew(current); }, std::move(stop));
}

TokenPair APIClient::renew(const std::optional<std::string>& current) {
  try {
    std::stop_token stop;
    {
      // The flag and the token are read under one lock, so a concurrent `stopRenewals` is either
      // seen here or stops this token.
      MutexLock lock(mutex_);
      if (renewalsStopped_) throw APIError::notSignedIn();
      stop = renewalStop_.get_token();
    }
    TokenPair pair = renewUnderFileLock(current, stop);
    // Checking and caching share one lock hold, so `stopRenewals` cannot slip in between and leave
    // a pair cached after the stop.
    MutexLock lock(mutex_);
    // Stopped after the pair was stored: the session is being ended, which removes it again.
    if (stop.stop_requested()) throw APIError::cancelled();
    cachedTokens_ = pair;
    return pair;
  } catch (const APIError& error) {
    // The file lock is released by now: the handler runs outside every lock.
    if (error.kind() != APIError::Kind::cancelled)
      log_.error("token renewal failed: " + error.errorDescription());
    if (error.isAuthFailure()) report(error);
    throw;
  } catch (const CancellationError&) {
    throw;
  } catch (const std::exception& error) {
    log_.error(std::string("token renewal failed: ") + error.what());
    throw;
  }
}

TokenPair APIClient::renewUnderFileLock(const std::optional<std::string>& current,
                                        std::stop_token stop) {
  CrossProcessLock lock = CrossProcessLock::acquire(lockDirectory(), "token-refresh",
                                                    refreshLockTimeout, *clock_, stop);
  if (lock.fd() >= 0 && !lock.isHeld())
    log_.info("token-refresh lock still held by another process; renewing without it");

  auto stored = keychain_->tokens();
  if (!stored) throw APIError::notSignedIn();

  // Someone else may have renewed while this call waited. If `current` is A and the keychain holds
  // B with enough time left, B is returned without a request; if B is about to expire, it is
  // renewed. A null `current` forces a renewal.
  if (current && stored->accessToken != *current) {
    const auto expiry = JWT::expirationDate(stored->accessToken);
    const bool aboutToExpire =
        expiry && expiry->secondsSince1970 < clock_->now().secondsSince1970 + renewalMargin;
    if (!aboutToExpire) return std::move(*stored);
  }

  // The stored refresh token, not the cached one: another process may have rotated it.
  const Bytes body = bytesOf(encodeWire(RefreshRequest{stored->refreshToken}));
  // Sent without an access token, since the old one may have expired; the refresh token in the
  // body identifies the session.
  const HTTPRequest request = buildRequest("POST", "/auth/refresh", {}, body, {}, std::nullopt);
  const HTTPResponse response = perform(request, stop);
  if (!response.isSuccess()) {
    const auto info = APIErrorInfo::fromResponse(response.status, response.body, std::nullopt);
    // A 401 here refuses the refresh token itself, so trying another renewal would not help.
    if (response.status == 401 || info.error().kind() == APIError::Kind::deviceRevoked)
      throw APIError::deviceRevoked();
    throw info.error();
  }
  TokenPair pair = TWJSON::decode<TokenPair>(stringOf(response.body));
  // Stored before the lock is released, so that a process waiting for it adopts this pair;
  // not at all once the session is being ended.
  if (stop.stop_requested()) throw APIError::cancelled();
  // A failed save does not fail the renewal: the pair is still returned, and `renew` caches it for
  // this process.
  try {
    keychain_->saveTokens(pair);  // attempts both items
  } catch (const std::exception& error) {
    log_.error(std::string("could not store the renewed tokens: ") + error.what());
  }
  log_.info("token pair renewed");
  return pair;
}

std::filesystem::path APIClient::lockDirectory() const {
  if (lockDirectory_) return *lockDirectory_;
  return SharedContainer::directory("locks", configuration_.appGroup);
}

HTTPRequest APIClient::buildRequest(const std::string& method, const std::string& path,
                                    const std::vector<QueryItem>& query,
                                    const std::optional<Bytes>& body,
                                    const std::vector<std::pair<std::string, std::string>>& headers,
                                    const std::optional<std::string>& token) const {
  auto url = apiRequestURL(apiBaseURL_, path, query);
  if (!url) throw APIError::badRequest("bad url");
  HTTPRequest request;
  request.method = method;
  request.url = std::move(*url);
  request.setHeader("Accept", "application/json");
  if (body) {
    request.body = body;
    request.setHeader("Content-Type", "application/json");
  }
  if (token) request.setHeader("Authorization", "Bearer " + *token);
  for (const auto& [name, value] : headers) request.setHeader(name, value);
  return request;
}

// Throws only when the exchange itself fails; an HTTP error status comes back as a response for
// the caller to examine.
HTTPResponse APIClient::perform(const HTTPRequest& request, std::stop_token stop) {
  try {
    return session_->perform(request, std::move(stop));
  } catch (const std::exception& error) {
    throw APIError::from(error);
  }
}

HTTPResponse APIClient::send(const APIRequest& request, std::stop_token stop) {
  std::optional<Bytes> body;
  if (request.body) body = bytesOf(TWJSON::serialize(*request.body));

  std::optional<std::string> token;
  if (request.authenticated) token = currentAccessToken(stop);

  HTTPResponse response = perform(
      buildRequest(request.method, request.path, request.query, body, request.headers, token),
      stop);

  if (request.authenticated && response.status == 401) {
    auto info = APIErrorInfo::fromResponse(401, response.body, std::nullopt);
    if (info.error().kind() == APIError::Kind::deviceRevoked) {
      report(APIError::deviceRevoked());
      throw APIError::deviceRevoked();
    }
    // Under `strict401`, only a 401 marked as refreshable leads to a renewal; another is thrown
    // with its full info.
    if (!request.strict401 || info.isRefreshableUnauthorized()) {
      // Passing the rejected token lets the renewal recognise a pair that has already replaced it.
      const TokenPair renewed = refreshTokens(token, stop);
      response = perform(buildRequest(request.method, request.path, request.query, body,
                                      request.headers, renewed.accessToken),
                         stop);
      // No second renewal: another 401 is final and goes to `judge`, which prevents a loop.
      return judge(request, std::move(response));
    }
    throw info;
  }
  return judge(request, std::move(response));
}

// The order of the checks matters: authentication failures of authenticated requests must be
// reported before `throwsInfo` is honoured. For example, a repeated 401 of kind unauthorized
// becomes deviceRevoked even with `throwsInfo`, while an ordinary 404 is thrown as info.
HTTPResponse APIClient::judge(const APIRequest& request, HTTPResponse response) {
  if (response.isSuccess()) return response;
  auto info =
      APIErrorInfo::fromResponse(response.status, response.body, response.header("Retry-After"));
  if (request.throwsInfo && !request.authenticated) throw info;
  if (request.strict401 && response.status == 401 && !info.isRefreshableUnauthorized()) throw info;
  if (info.error().kind() == APIError::Kind::deviceRevoked ||
      (request.authenticated && response.status == 401)) {
    APIError error = info.error().kind() == APIError::Kind::unauthorized ? APIError::deviceRevoked()
                                                                         : info.error();
    if (error.isAuthFailure()) report(error);
    throw error;
  }
  if (request.throwsInfo) throw info;
  throw info.error();
}

}  // namespace tw
