#pragma once

#include <memory>
#include <vector>

#include "core/api/HTTPSession.h"
#include "core/foundation/concurrency/Mutex.h"

namespace tw {

// The HTTP transport over libcurl. Every request takes an easy handle from a small pool; all
// handles share one DNS and TLS-session cache, and each pooled handle keeps its connections
// open for the next request (libcurl cannot share one connection cache between concurrent
// threads), so consecutive calls to one host reuse connections and parallel ones resume TLS.
//
// Per request: only https URLs (and http on loopback, never through a proxy) are contacted,
// anything else is refused before any I/O; no redirect is followed (an API call carries its bearer
// token or pairing secret, which must not travel to another host); TLS verification is always on;
// no cookies, no cache, no "Expect: 100-continue", and a request without a body sends no
// Content-Type. A redirect's target is reported (`HTTPResponse::redirectURL`) for the caller to
// check and follow. Bodies are kept up to the request's `maximumBodySize`, or handed to its sink.
// Time-outs: 60 s to connect, the transfer fails when it moves no byte for `idleTimeout` seconds,
// and nothing may take longer than `totalTimeout`.
//
// Thread safety: `perform` may be called from any number of threads at once.
class CurlHTTPSession final : public HTTPSession {
 public:
  struct Options {
    long connectTimeout = 60;
    long idleTimeout = 60;
    long totalTimeout = 3600;
  };

  CurlHTTPSession();
  explicit CurlHTTPSession(Options options);
  ~CurlHTTPSession() override;
  CurlHTTPSession(const CurlHTTPSession&) = delete;
  CurlHTTPSession& operator=(const CurlHTTPSession&) = delete;

  HTTPResponse perform(const HTTPRequest& request, std::stop_token stop) override;

 private:
  struct Handle;
  struct Share;

  std::unique_ptr<Handle> take();
  void giveBack(std::unique_ptr<Handle> handle);

  const Options options_;               // constant after construction
  const std::unique_ptr<Share> share_;  // constant after construction; locks itself

  Mutex mutex_;  // guards everything below
  std::vector<std::unique_ptr<Handle>> idle_ GUARDED_BY(mutex_);
};

}  // namespace tw
