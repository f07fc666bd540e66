#pragma once

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "devserver/PushChannel.h"
#include "devserver/Service.h"

// One connection of the push channel, taken over from `Connection` once an upgrade request to
// /v1/sync was admitted: completes the WebSocket handshake, announces itself to the service
// (which sends "hello" and registers it with the push channel), answers {"type":"ping"} with
// {"type":"pong"}, logs what the client sends and writes what the channel queues, in order.
//
// Thread safety: owned through shared_ptr by its pending operations; everything runs on the
// connection's strand. The PushSocket calls may come from any thread: they post to the strand.
namespace tw::devserver {

class PushSession : public PushSocket, public std::enable_shared_from_this<PushSession> {
 public:
  PushSession(boost::beast::tcp_stream stream, Service& service, Service::PushAdmission admission);
  // `message` is the upgrade request as Beast parsed it, `request` the same as the service reads
  // it.
  void start(boost::beast::http::request<boost::beast::http::string_body> message, Request request);

  void sendText(std::string text) override;
  void sendBinary(std::string bytes) override;
  void close(std::uint16_t code) override;
  void drop() override;

 private:
  struct Outgoing {
    enum class Kind { text, binary, close } kind;
    std::string payload;
    std::uint16_t code = 0;
  };

  void onAccept(boost::beast::error_code ec);
  void read();
  void onRead(boost::beast::error_code ec);
  void enqueue(Outgoing outgoing);
  void writeNext();
  void end();

  boost::beast::websocket::stream<boost::beast::tcp_stream> ws_;
  boost::beast::flat_buffer buffer_;
  boost::beast::http::request<boost::beast::http::string_body> message_;
  Request request_;
  Service& service_;
  const Service::PushAdmission admission_;

  std::deque<Outgoing> queue_;
  bool open_ = false;     // the handshake completed
  bool writing_ = false;  // a write or the close is under way
  bool closing_ = false;  // the server started the closing handshake
  bool ended_ = false;
  std::int64_t logEntry_ = 0;
  std::int64_t registration_ = 0;
};

}  // namespace tw::devserver
