#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <memory>
#include <optional>
#include <string>

#include "devserver/Service.h"

// One accepted TCP connection: reads HTTP/1.1 requests one after another (keep-alive), hands
// each to the service and writes the answer, carrying out the fault actions that concern the
// wire. A request's head is read first, so its body limit and an "Expect: 100-continue" are
// settled before the body is read; a body over the limit is refused with 413, a head over 64 KiB
// with 431 and a request that is not framed as HTTP/1.1 frames it with 400, and the connection
// closed. The head is also where a WebSocket upgrade of the push channel is to be taken over.
//
// Responses are written by hand (status line, headers, then the body in pieces read from the
// response), so that a body can be cut short, have a byte flipped or stall half-way.
//
// Thread safety: owned through shared_ptr by its pending operations; all of them run one after
// another on the connection's strand.
namespace tw::devserver {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(boost::asio::ip::tcp::socket socket, Service& service);
  void start();

 private:
  struct Outgoing {
    Request request;
    Service::Admission admission;
    Response response;
    std::string head;
    std::string piece;
    std::int64_t sent = 0;
    std::int64_t stopAt = 0;  // body bytes to send before the exchange ends
    bool keepAlive = false;
  };

  void readHeader();
  void onHeader(boost::beast::error_code ec);
  void readBody();
  void onBody(boost::beast::error_code ec);
  void handle(std::shared_ptr<Outgoing> out);
  void writeHead(std::shared_ptr<Outgoing> out);
  void writeBody(std::shared_ptr<Outgoing> out);
  void endExchange(std::shared_ptr<Outgoing> out);
  // Answers without reading the rest of the request, then closes.
  void refuse(const ApiError& error);
  void drain();
  void close();

  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
  boost::asio::steady_timer timer_;
  Service& service_;
};

}  // namespace tw::devserver
