/*
 * Listens on the loopback address and serves connections from one I/O context run by several
 * threads. The constructor takes the data directory's lock, opens the port and creates the
 * service; run then arms the signal wait, the accept loop and the sweep timer before any thread
 * enters the context. Accepting and sweeping keep going by arming themselves again from their own
 * handlers, and stopping the context ends them all.
 */
#include "devserver/Server.h"

#include <boost/asio/strand.hpp>
#include <chrono>
#include <csignal>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "devserver/Connection.h"

namespace tw::devserver {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kSweepInterval = std::chrono::seconds(1);

}  // namespace

Server::Server(const Options& options)
    : dataLock_(options.dataDir),
      ioc_(options.threads),
      acceptor_(ioc_),
      signals_(ioc_, SIGTERM, SIGINT),
      sweeper_(ioc_),
      threads_(std::max(1, options.threads)) {
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), options.port);
  boost::system::error_code ec;
  // Each step runs only if the ones before it succeeded, so ec holds the first failure when it is
  // examined.
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (ec == asio::error::address_in_use) {
    throw std::runtime_error("port " + std::to_string(options.port) + " is in use");
  }
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(options.port) + ": " +
                             ec.message());
  }
  // Created after the bind because port() then gives the real port, also when options.port was 0.
  service_ = std::make_unique<Service>(options.dataDir, port(), options.logRequests,
                                       options.googleClientId);
}

std::uint16_t Server::port() const { return acceptor_.local_endpoint().port(); }

void Server::accept() {
  // Each socket gets its own strand, so handlers of one connection do not run at the same time on
  // two threads.
  acceptor_.async_accept(asio::make_strand(ioc_),
                         [this](boost::system::error_code ec, tcp::socket socket) {
                           // After an abort the loop ends. Any other error skips the connection
                           // and accepts again, so one failed accept does not stop the server.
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

void Server::scheduleSweep() {
  sweeper_.expires_after(kSweepInterval);
  sweeper_.async_wait([this](boost::system::error_code ec) {
    if (ec) return;
    service_->sweep();
    // Armed again after the sweep has finished, so two sweeps never overlap.
    scheduleSweep();
  });
}

void Server::run() {
  signals_.async_wait([this](boost::system::error_code ec, int) {
    if (!ec) stop();
  });
  accept();
  scheduleSweep();
  std::vector<std::thread> pool;
  // Starts at 1 because the calling thread serves too: with 4 threads the pool holds 3.
  for (int i = 1; i < threads_; ++i) pool.emplace_back([this] { ioc_.run(); });
  ioc_.run();
  for (auto& thread : pool) thread.join();
  // The push sessions the service holds own streams of the I/O context, which goes first.
  service_->push().release();
}

void Server::stop() { ioc_.stop(); }

}  // namespace tw::devserver
