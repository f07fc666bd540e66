#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

// A WebSocket client of the push channel for the server's own suites (the server never links
// the client core): connects to /v1/sync on 127.0.0.1, reads and writes one message at a time,
// each step bounded by a real-time limit so that a test never hangs.
//
// Thread safety: one object belongs to one thread.
namespace tw::devserver::testing {

class PushClient {
 public:
  struct Received {
    bool binary = false;
    std::string data;
  };

  // `token` empty: no Authorization header.
  PushClient(std::uint16_t port, const std::string& token);

  // Whether the handshake succeeded; otherwise `status` is the HTTP status the server answered
  // (0 when the connection ended without one).
  bool connected() const { return connected_; }
  int status() const { return status_; }

  // The next message; nullopt when the connection ended (then `closeCode` tells the server's
  // code) or nothing came within `timeout`.
  std::optional<Received> read(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::optional<std::uint16_t> closeCode() const { return closeCode_; }
  void send(const std::string& text);
  void close(std::uint16_t code);

 private:
  // Runs the I/O started by `start` until `done` or the timeout; false on timeout.
  template <class Start>
  bool run(Start start, std::chrono::milliseconds timeout);

  boost::asio::io_context ioc_;
  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  boost::beast::flat_buffer buffer_;
  bool connected_ = false;
  int status_ = 0;
  std::optional<std::uint16_t> closeCode_;
};

}  // namespace tw::devserver::testing
