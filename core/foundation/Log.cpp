/*
 * Formats a diagnostic line and hands it to stderr in one call. Messages below the minimum level
 * return before any formatting. The line is assembled outside the lock, which covers just the
 * write, so slow formatting does not hold up other threads.
 */
#include "core/foundation/Log.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "core/foundation/concurrency/Mutex.h"

namespace tw {
namespace {

Logger::Level minimumLevel() {
  // Computed on the first call and kept, so later changes to the variable have no effect. An unset
  // or unknown value gives info.
  static const Logger::Level level = [] {
    const char* text = std::getenv("TW_LOG_LEVEL");
    const std::string value = text ? text : "";
    if (value == "debug") return Logger::Level::debug;
    if (value == "error") return Logger::Level::error;
    if (value == "fault") return Logger::Level::fault;
    return Logger::Level::info;
  }();
  return level;
}

const char* levelName(Logger::Level level) {
  switch (level) {
    case Logger::Level::debug:
      return "debug";
    case Logger::Level::info:
      return "info";
    case Logger::Level::error:
      return "error";
    case Logger::Level::fault:
      return "fault";
  }
  return "info";
}

// Keeps the lines of concurrent writers whole.
Mutex& outputMutex() {
  static Mutex mutex;
  return mutex;
}

}  // namespace

void Logger::write(Level level, std::string_view message) const {
  // Relies on the enumerators rising with severity.
  if (level < minimumLevel()) return;
  std::timespec now{};
  std::timespec_get(&now, TIME_UTC);
  std::tm utc{};
  gmtime_r(&now.tv_sec, &utc);
  char stamp[80];
  // tm_year counts from 1900 and tm_mon from 0. Dividing nanoseconds by 1000000 drops the
  // remainder: 7999999 prints as .007.
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                now.tv_nsec / 1000000);
  std::string line;
  line.reserve(message.size() + category_.size() + 64);
  line.append(stamp).append(" ").append(subsystem).append("[").append(category_).append("] ");
  line.append(levelName(level)).append(": ").append(message).append("\n");
  MutexLock lock(outputMutex());
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace tw
