#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "core/foundation/Error.h"
#include "core/foundation/URL.h"

namespace tw {

// A WebSocket connection failed: the handshake (refused upgrade, unreachable host, TLS), the
// connection dropped or was closed, a message was too large, or the task was cancelled. The
// description never names the URL or the token.
class WebSocketError : public Error {
 public:
  using Error::Error;
};

// One WebSocket connection, as the push channel uses it: started once, then text messages
// received and sent until it fails or is cancelled.
//
// Thread safety: every method may be called from any thread; one `receive` and one `send` may
// wait at the same time, and `cancel` from any thread ends both promptly.
class WebSocketTask {
 public:
  virtual ~WebSocketTask() = default;

  // Starts the opening handshake in the background; returns at once.
  virtual void resume() = 0;
  // Blocks until `text` went out as one text message (waiting for the handshake first).
  // Throws WebSocketError when the connection failed, CancellationError when `stop` ends the
  // wait (the connection stays up).
  virtual void send(const std::string& text, std::stop_token stop) = 0;
  // Blocks until the next message arrives and returns its text; a binary message's bytes are
  // read as UTF-8 with U+FFFD for invalid sequences. A message over 1 MiB ends the connection.
  // Throws as `send` does.
  virtual std::string receive(std::stop_token stop) = 0;
  // Closes the connection with `closeCode` and no reason (or abandons the handshake); waiting
  // and later `send` and `receive` calls fail.
  virtual void cancel(std::uint16_t closeCode) = 0;
  // The close code the peer sent, known once a `receive` failed because the peer closed; none
  // after a dropped connection, a refused upgrade or the task's own cancel.
  virtual std::optional<std::uint16_t> closeCode() const = 0;
};

// Makes WebSocket tasks. A request carries exactly one header of ours, "Authorization: Bearer
// <token>"; no cookies are sent or kept and redirects are not followed. The handshake times out
// after 60 s. "ws" is spoken to loopback hosts only; "wss" verifies the server's certificate
// against the system's trusted roots and its host name, and sends the host as SNI.
//
// Thread safety: every method may be called from any thread.
class WebSocketSession {
 public:
  virtual ~WebSocketSession() = default;
  // A task that has not started; nothing happens before its `resume`. A URL that may not be
  // contacted gives a task whose handshake fails.
  virtual std::shared_ptr<WebSocketTask> webSocketTask(const URL& url,
                                                       const std::string& bearerToken) = 0;
};

}  // namespace tw
