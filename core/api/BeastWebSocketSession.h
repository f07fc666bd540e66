#pragma once

#include <memory>
#include <string>

#include "core/api/WebSocketTask.h"

namespace tw {

// The WebSocket session over Boost.Beast and Asio, with OpenSSL for "wss". Each task runs its
// connection on an I/O thread of its own, which its destructor ends: a close under way gets a
// few seconds to reach the peer first. Peer verification uses the system's trusted roots and
// cannot be switched off.
//
// Thread safety: every method may be called from any thread.
class BeastWebSocketSession final : public WebSocketSession {
 public:
  BeastWebSocketSession();
  ~BeastWebSocketSession() override;

  std::shared_ptr<WebSocketTask> webSocketTask(const URL& url,
                                               const std::string& bearerToken) override;

 private:
  struct TLS;
  const std::shared_ptr<TLS> tls_;  // constant after construction; shared with the tasks
};

}  // namespace tw
