#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tw::run {

// What tarnwell-run shows. Standard output gets one line as each step starts and a progress
// line per transfer: redrawn in place while it runs when standard output is a terminal,
// otherwise printed once when the transfer ends (a log then holds one line per step). Errors go
// to standard error as "tarnwell-run: ..."; on a terminal the progress line is cleared first and
// drawn again after, so the two never mix.
//
// Thread safety: none; the run's main thread does all the printing.
class Console {
 public:
  Console();

  // "upload      random.bin"
  void step(std::string_view name, std::string_view what);
  // A transfer's progress: `done` of `total` bytes, `seconds` since it started.
  void progress(std::int64_t done, std::int64_t total, double seconds);
  // Ends the progress line with its last state.
  void endProgress();
  // A result line under the current step.
  void note(std::string_view text);
  // Each line of `text` as "tarnwell-run: <line>"; the caller escapes what came from outside.
  void error(std::string_view text);

  // The text with control characters, and bytes that are not UTF-8, written as escapes ("\n",
  // "\x1b", "\xff"), so that a name cannot move the cursor or end a line.
  static std::string escaped(std::string_view text);
  // "300.0 MiB"
  static std::string mebibytes(std::int64_t bytes);

 private:
  void draw();
  void clearLine();

  const bool terminal_;
  std::optional<std::string> progress_;  // the progress line being shown or kept
  std::chrono::steady_clock::time_point lastDrawn_;
};

}  // namespace tw::run
