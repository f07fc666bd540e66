/*
 * Turns Beast's asynchronous WebSocket calls into blocking ones for a single thread. The
 * constructor connects and shakes hands; after that each call starts one operation through run,
 * which drives the object's own io_context until the handler has been called. connected_ gates the
 * later calls: after a failed handshake, a failed read or a close they return at once.
 */
#include "devserver/testing/PushClient.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace tw::devserver::testing {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

template <class Start>
bool PushClient::run(Start start, std::chrono::milliseconds timeout) {
  bool done = false;
  // A context that has run out of work stays stopped, and without the restart run_for would return
  // at once.
  ioc_.restart();
  start(done);
  ioc_.run_for(timeout);
  if (!done) {
    // The pending handler refers to done and to locals of the caller. The operation is therefore
    // cancelled and the context run until that handler has been called, so that no reference
    // outlives its target.
    beast::get_lowest_layer(ws_).cancel();
    ioc_.restart();
    ioc_.run();
  }
  return done;
}

PushClient::PushClient(std::uint16_t port, const std::string& token) : ws_(ioc_) {
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  beast::error_code connectError;
  beast::get_lowest_layer(ws_).connect(endpoint, connectError);
  if (connectError) return;
  // The decorator edits the upgrade request, so it has to be set before the handshake starts.
  ws_.set_option(websocket::stream_base::decorator([token](websocket::request_type& request) {
    if (!token.empty()) request.set(http::field::authorization, "Bearer " + token);
  }));
  websocket::response_type response;
  beast::error_code handshakeError;
  run(
      [&](bool& done) {
        ws_.async_handshake(response, "127.0.0.1:" + std::to_string(port), "/v1/sync",
                            [&](beast::error_code ec) {
                              done = true;
                              handshakeError = ec;
                              connected_ = !ec;
                            });
      },
      std::chrono::seconds(10));
  // Beast leaves a default response behind when no answer came.
  if (connected_ || handshakeError == websocket::error::upgrade_declined) {
    status_ = static_cast<int>(response.result_int());
  }
}

std::optional<PushClient::Received> PushClient::read(std::chrono::milliseconds timeout) {
  if (!connected_) return std::nullopt;
  std::optional<Received> received;
  run(
      [&](bool& done) {
        ws_.async_read(buffer_, [&](beast::error_code ec, std::size_t) {
          done = true;
          if (ec) {
            // A read cancelled by the timeout also arrives here as an error, so it ends the use of
            // the connection too.
            connected_ = false;
            if (ec == websocket::error::closed) closeCode_ = ws_.reason().code;
            return;
          }
          received = Received{ws_.got_binary(), beast::buffers_to_string(buffer_.data())};
          // buffer_ outlives the call and async_read appends to it; unconsumed bytes would stand
          // in front of the next message.
          buffer_.consume(buffer_.size());
        });
      },
      timeout);
  return received;
}

void PushClient::send(const std::string& text) {
  if (!connected_) return;
  ws_.text(true);
  run(
      [&](bool& done) {
        ws_.async_write(asio::buffer(text), [&](beast::error_code, std::size_t) { done = true; });
      },
      std::chrono::seconds(10));
}

void PushClient::close(std::uint16_t code) {
  if (!connected_) return;
  connected_ = false;
  run([&](bool& done) { ws_.async_close(code, [&](beast::error_code) { done = true; }); },
      std::chrono::seconds(10));
}

}  // namespace tw::devserver::testing
