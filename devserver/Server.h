#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "devserver/DataDirectoryLock.h"
#include "devserver/Service.h"

// The listener: holds the data directory's lock, binds 127.0.0.1 (only; this server never
// listens on another interface), accepts connections and serves them on a small pool of threads
// until SIGTERM or SIGINT arrives or `stop` is called. Every second it lets the service forget
// what has expired.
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
    std::string googleClientId;  // served by the fake OpenID provider
  };

  // Locks the data directory, then binds and listens. Throws std::runtime_error with a message
  // for the user: "data directory <dir> is in use by another server" (before anything is
  // touched), "port <n> is in use", or what else went wrong.
  explicit Server(const Options& options);

  std::uint16_t port() const;
  // Serves until a termination signal or `stop`; returns once every thread has finished.
  void run();
  void stop();

 private:
  void accept();
  void scheduleSweep();

  // Destroyed in reverse order: the I/O context (and with it every connection) goes before the
  // service that the connections use, and the lock last.
  DataDirectoryLock dataLock_;
  std::unique_ptr<Service> service_;
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::signal_set signals_;
  boost::asio::steady_timer sweeper_;
  const int threads_;
};

}  // namespace tw::devserver
