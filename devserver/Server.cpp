#include "devserver/Server.h"

#include <boost/asio/strand.hpp>
#include <csignal>
#include <thread>
#include <vector>

#include "devserver/Connection.h"

namespace tw::devserver {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

Server::Server(const Options& options)
    : ioc_(options.threads),
      acceptor_(ioc_),
      signals_(ioc_, SIGTERM, SIGINT),
      threads_(std::max(1, options.threads)) {
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), options.port);
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(asio::socket_base::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen(asio::socket_base::max_listen_connections);
  service_ = std::make_unique<Service>(options.dataDir, port(), options.logRequests);
}

std::uint16_t Server::port() const { return acceptor_.local_endpoint().port(); }

void Server::accept() {
  acceptor_.async_accept(asio::make_strand(ioc_),
                         [this](boost::system::error_code ec, tcp::socket socket) {
                           if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
                           if (!ec) {
                             // Heads and bodies are written separately; without this each
                             // answer waits for the peer's delayed ACK.
                             boost::system::error_code ignored;
                             socket.set_option(tcp::no_delay(true), ignored);
                             std::make_shared<Connection>(std::move(socket), *service_)->start();
                           }
                           accept();
                         });
}

void Server::run() {
  signals_.async_wait([this](boost::system::error_code ec, int) {
    if (!ec) stop();
  });
  accept();
  std::vector<std::thread> pool;
  for (int i = 1; i < threads_; ++i) pool.emplace_back([this] { ioc_.run(); });
  ioc_.run();
  for (auto& thread : pool) thread.join();
}

void Server::stop() { ioc_.stop(); }

}  // namespace tw::devserver
