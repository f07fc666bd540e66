#pragma once

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>

#include "core/api/APIError.h"
#include "core/foundation/TWConfiguration.h"
#include "core/foundation/URL.h"
#include "core/service/TarnwellService.h"
#include "platform/defaults/Defaults.h"
#include "tools/tarnwell-run/Console.h"
#include "tools/tarnwell-run/Interruption.h"

// What the round trip and the folder sync of tarnwell-run share: exit statuses, the checks of
// the command line, the run's own device and services, the account's password.
namespace tw::run {

inline constexpr int kSucceeded = 0;
inline constexpr int kFailed = 1;
inline constexpr int kUsage = 2;

// Ends the run: `message` goes to standard error, `status` is the exit status.
class Failure : public std::runtime_error {
 public:
  Failure(int status, const std::string& message) : std::runtime_error(message), status(status) {}
  int status;
};

void throwIfStopped(std::stop_token stop);

// The API base: an http or https URL with a host and without the API's own "/v1"; a Failure with
// kUsage otherwise.
URL checkedBase(const std::string& text);

// Whether two files hold the same bytes.
bool sameContent(const std::filesystem::path& a, const std::filesystem::path& b,
                 std::stop_token stop);

// The account's password: random, never shown or stored, wiped when the run ends.
class Password {
 public:
  Password();
  ~Password();
  Password(const Password&) = delete;
  Password& operator=(const Password&) = delete;

  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// The run's own device: its app-group container (status databases, the working directories that
// a sign-out empties) in the work directory and its shared defaults in `defaults` while the run
// lasts, never the user's. Both are process-wide, so they are set before any component that
// reads them exists.
class RunDevice {
 public:
  RunDevice(const std::filesystem::path& work, std::shared_ptr<platform::Defaults> defaults);
  ~RunDevice();
  RunDevice(const RunDevice&) = delete;
  RunDevice& operator=(const RunDevice&) = delete;
};

// A service over a fresh index `work`/`indexName`, with a keychain of its own in memory (the
// user's keyring is never touched) and its token-refresh lock in `work`/`lockDirectory`.
std::shared_ptr<TarnwellService> serviceIn(const std::filesystem::path& work,
                                           const std::string& indexName, const URL& base,
                                           const std::string& lockDirectory = "locks");

// Runs an account flow named `what`. A server that cannot be reached is named, with how to start
// one; any other failure ends the run with its text.
template <class Flow>
auto accountFlow(const std::string& what, const URL& base, std::stop_token stop, Flow&& flow) {
  try {
    return flow();
  } catch (const std::exception& error) {
    throwIfStopped(stop);
    const auto* api = dynamic_cast<const APIError*>(&error);
    if (!api || api->kind() != APIError::Kind::transport) {
      throw Failure(kFailed, what + " failed: " + Console::escaped(error.what()));
    }
    throw Failure(kFailed, "cannot reach the server at " + base.string() + ": " +
                               Console::escaped(api->description()) +
                               "\nstart one with scripts/run --server-only (it listens on " +
                               std::string(TWConfiguration::developmentServer) +
                               "), or name another with --api URL");
  }
}

// One subcommand of the program: its texts, how it reads its command line (none after --help;
// mistakes throw a Failure with kUsage) and what it does (returns the exit status).
template <class Options>
struct Command {
  const char* usage;
  const char* help;
  const char* failed;  // what the text of an unexpected error follows, e.g. "round trip FAILED"
  std::function<std::optional<Options>(int argc, char** argv)> parse;
  std::function<int(const Options&, Console&, std::stop_token)> run;
};

// Runs `command` and tells how it ended: a mistake on the command line with the usage, --help
// with the usage and the help, a failure with its text, and a stop by SIGINT or SIGTERM as such
// (128 + the signal's number) unless the command succeeded all the same. Returns the exit
// status.
template <class Options>
int runCommand(const Command<Options>& command, int argc, char** argv, Console& console,
               const Interruption& interruption) {
  std::optional<Options> options;
  try {
    options = command.parse(argc, argv);
  } catch (const Failure& failure) {
    console.error(failure.what());
    std::fputs(command.usage, stderr);
    return failure.status;
  }
  if (!options) {
    std::fputs(command.usage, stdout);
    std::fputs(command.help, stdout);
    return kSucceeded;
  }
  int status = kFailed;
  std::string failure;
  try {
    status = command.run(*options, console, interruption.token());
  } catch (const Failure& error) {
    failure = error.what();
    status = error.status;
  } catch (const std::exception& error) {
    failure = std::string(command.failed) + ": " + Console::escaped(error.what());
  }
  // The work has stopped and the work directory is gone by now. A transfer's progress line
  // shows how far it got.
  console.endProgress();
  if (status == kSucceeded) return status;
  if (const int signal = interruption.signal()) {
    console.error(std::string("stopped by ") + (signal == SIGINT ? "SIGINT" : "SIGTERM") +
                  "; the work directory was removed");
    return 128 + signal;
  }
  if (!failure.empty()) console.error(failure);
  return status;
}

}  // namespace tw::run
