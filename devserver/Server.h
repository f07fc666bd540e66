#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "devserver/Service.h"

// The listener: binds 127.0.0.1 (only; this server never listens on another interface), accepts
// connections and serves them on a small pool of threads until SIGTERM or SIGINT arrives or
// `stop` is called.
//
// Thread safety: construct and `run` on one thread; `stop` may be called from any thread.
namespace tw::devserver {

class Server {
 public:
  struct Options {
    std::uint16_t port = 8787;  // 0 picks a free port
    std::filesystem::path dataDir;
    bool logRequests = true;
    int threads = 4;
  };

  // Binds and listens; throws on failure (port in use, unusable data directory).
  explicit Server(const Options& options);

  std::uint16_t port() const;
  // Serves until a termination signal or `stop`; returns once every thread has finished.
  void run();
  void stop();

 private:
  void accept();

  // Destroyed in reverse order: the I/O context (and with it every connection) goes before the
  // service that the connections use.
  std::unique_ptr<Service> service_;
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::signal_set signals_;
  const int threads_;
};

}  // namespace tw::devserver
