#pragma once

#include <cstdint>
#include <memory>

namespace tw::testing {

// A TLS server on 127.0.0.1 (a free port) whose certificate, for "localhost" and 127.0.0.1, is
// made and self-signed when it starts, so no client trusts it. It accepts connections and
// attempts the TLS handshake on each, nothing more: tests use it to see that a client refuses
// the certificate and tries again.
//
// Thread safety: every method may be called from any thread.
class TLSListener {
 public:
  TLSListener();
  ~TLSListener();
  TLSListener(const TLSListener&) = delete;
  TLSListener& operator=(const TLSListener&) = delete;

  std::uint16_t port() const;
  // TCP connections accepted so far.
  int connections() const;

 private:
  struct Impl;
  const std::unique_ptr<Impl> impl_;
};

}  // namespace tw::testing
