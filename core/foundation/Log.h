#pragma once

#include <string>
#include <string_view>

namespace tw {

// Diagnostics of one component: lines on stderr under the subsystem "com.velkor.tarnwell" and
// the component's category. Never pass a secret (keys, tokens, passwords, pre-signed URLs,
// file contents) to it.
//
// Thread safety: every method may be called from any thread; each line is written whole.
// The minimum level printed comes from the environment variable TW_LOG_LEVEL
// ("debug", "info", "error", "fault"; default "info").
class Logger {
 public:
  enum class Level { debug = 0, info = 1, error = 2, fault = 3 };

  static constexpr std::string_view subsystem = "com.velkor.tarnwell";

  explicit Logger(std::string category) : category_(std::move(category)) {}

  void debug(std::string_view message) const { write(Level::debug, message); }
  void info(std::string_view message) const { write(Level::info, message); }
  void error(std::string_view message) const { write(Level::error, message); }
  void fault(std::string_view message) const { write(Level::fault, message); }

  void write(Level level, std::string_view message) const;

 private:
  const std::string category_;
};

}  // namespace tw
