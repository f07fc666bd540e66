#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Runs the local test server (tarnwell-devserver, built with this tree) as a child process for
// an end-to-end test: it starts it on a free loopback port, reads the port from the first line
// the server prints, and stops it with SIGTERM. The server also dies with the thread that
// started it, so a crashed test leaves no server behind.
//
//   tw::testing::DevServerProcess server;              // started and listening
//   httplib::Client http(server.host(), server.port());
//   ...                                                 // the API is under server.baseUrl() +
//   "/v1" EXPECT_EQ(server.stop(), 0);                        // or let the destructor stop it
//
// Thread safety: one object belongs to one thread.
namespace tw::testing {

class DevServerProcess {
 public:
  struct Options {
    // Added to "--port 0 --quiet", e.g. {"--data", dir}.
    std::vector<std::string> arguments;
    std::chrono::milliseconds startTimeout{30000};
    // The largest file the server may write (RLIMIT_FSIZE): a write past it fails as it would
    // on a full disk.
    std::optional<std::uint64_t> fileSizeLimit = std::nullopt;
  };

  DevServerProcess();
  // Throws std::runtime_error when the server does not start and print its port in time.
  explicit DevServerProcess(const Options& options);
  ~DevServerProcess();
  DevServerProcess(const DevServerProcess&) = delete;
  DevServerProcess& operator=(const DevServerProcess&) = delete;

  std::string host() const { return "127.0.0.1"; }
  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>": the client's API base URL for this server.
  std::string baseUrl() const;
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }

  // Sends SIGTERM and waits for the exit. Returns the exit status, or minus the signal number
  // when a signal ended the server. After `timeout` the server is killed and this throws.
  int stop(std::chrono::milliseconds timeout = std::chrono::milliseconds(30000));

  // The path of the server binary this tree built.
  static std::string executable();

 private:
  pid_t pid_ = -1;
  int output_ = -1;  // read end of the server's standard output
  std::uint16_t port_ = 0;
};

}  // namespace tw::testing
