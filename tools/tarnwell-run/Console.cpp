/*
 * Output goes through printf-style calls, with at most one progress line kept as text until
 * something ends it. On a terminal that line is written without a newline and erased before its
 * next state; elsewhere it is only stored, then printed once. Steps and notes end a pending
 * progress line first, whereas an error leaves it pending.
 */
#include "tools/tarnwell-run/Console.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "core/foundation/Text.h"

namespace tw::run {
namespace {

constexpr int kStepWidth = 12;
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
constexpr double kMiB = 1024.0 * 1024.0;

template <class... Args>
std::string format(const char* pattern, Args... args) {
  // snprintf cuts the result at 159 characters, so this suits short numeric text, not names or
  // paths.
  char buffer[160];
  std::snprintf(buffer, sizeof buffer, pattern, args...);
  return buffer;
}

// The length of the UTF-8 sequence that starts `text`, or 0 when it is not one.
std::size_t sequenceLength(std::string_view text) {
  // The shortest valid prefix is exactly one character. For C3 A9 length 1 fails and length 2
  // succeeds, giving 2; a text starting with FF fails at each length and gives 0.
  for (std::size_t length = 1; length <= 4 && length <= text.size(); ++length) {
    if (Text::isValidUTF8(text.substr(0, length))) return length;
  }
  return 0;
}

}  // namespace

Console::Console() : terminal_(::isatty(STDOUT_FILENO) == 1) {}

std::string Console::escaped(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const std::size_t length = sequenceLength(text);
    const auto first = static_cast<unsigned char>(text.front());
    if (length == 0) {
      out += format("\\x%02x", first);
      // Only one byte is dropped, so decoding resumes right after it: FF 41 becomes "\xff"
      // followed by "A".
      text.remove_prefix(1);
      continue;
    }
    const std::string_view character = text.substr(0, length);
    if (first == '\n') {
      out += "\\n";
    } else if (first == '\t') {
      out += "\\t";
    } else if (first == '\\') {
      // Doubling the backslash keeps a name that really contains a backslash and an "n" distinct
      // from one with an escaped newline.
      out += "\\\\";
    } else if (first < 0x20 || first == 0x7f) {
      out += format("\\x%02x", first);
    } else if (length == 2 && first == 0xc2 && static_cast<unsigned char>(character[1]) < 0xa0) {
      // U+0080 to U+009F, the C1 controls, encode as C2 80 to C2 9F.
      out += format("\\u%04x", static_cast<unsigned char>(character[1]));
    } else {
      out += character;
    }
    text.remove_prefix(length);
  }
  return out;
}

std::string Console::mebibytes(std::int64_t bytes) {
  return format("%.1f MiB", static_cast<double>(bytes) / kMiB);
}

void Console::clearLine() {
  // The carriage return goes to the first column and the escape sequence erases to the end of the
  // line, so a shorter new text leaves no remains of a longer one.
  if (terminal_ && progress_) std::fputs("\r\033[K", stdout);
}

void Console::draw() {
  if (terminal_ && progress_) std::fputs(progress_->c_str(), stdout);
  // Without a newline the text could stay in the stdio buffer, so it is flushed explicitly.
  std::fflush(stdout);
  lastDrawn_ = std::chrono::steady_clock::now();
}

void Console::step(std::string_view name, std::string_view what) {
  endProgress();
  // The precisions are needed because a string_view has no terminating null. "fetch" is padded
  // with seven spaces to reach column 12.
  std::printf("%-*.*s%.*s\n", kStepWidth, static_cast<int>(name.size()), name.data(),
              static_cast<int>(what.size()), what.data());
  std::fflush(stdout);
}

void Console::progress(std::int64_t done, std::int64_t total, double seconds) {
  // An empty transfer counts as complete, which also avoids dividing by zero. With 50 of 200 MiB
  // done after 4 seconds, the line shows 25% and 12.5 MiB/s.
  const double percent =
      total > 0 ? 100.0 * static_cast<double>(done) / static_cast<double>(total) : 100.0;
  const double speed = seconds > 0 ? static_cast<double>(done) / kMiB / seconds : 0;
  const bool first = !progress_;
  progress_ = std::string(kStepWidth, ' ') + format("%.1f of %.1f MiB  %3.0f%%  %.1f MiB/s  %.1f s",
                                                    static_cast<double>(done) / kMiB,
                                                    static_cast<double>(total) / kMiB, percent,
                                                    speed, seconds);
  if (!terminal_) return;
  const auto now = std::chrono::steady_clock::now();
  // The first and the final state are drawn regardless of the interval. A skipped state is still
  // stored above, so endProgress() prints the latest one.
  if (!first && done < total && now - lastDrawn_ < kRedrawInterval) return;
  clearLine();
  draw();
}

void Console::endProgress() {
  if (!progress_) return;
  if (terminal_) {
    clearLine();
  }
  std::printf("%s\n", progress_->c_str());
  std::fflush(stdout);
  progress_.reset();
}

void Console::note(std::string_view text) {
  endProgress();
  std::printf("%*s%.*s\n", kStepWidth, "", static_cast<int>(text.size()), text.data());
  std::fflush(stdout);
}

void Console::error(std::string_view text) {
  clearLine();
  // The erase sequence has to reach the terminal before the error does, and the two streams are
  // buffered separately.
  std::fflush(stdout);
  for (;;) {
    // Without a further newline find() gives npos, and min() turns that into the rest of the text.
    // "a\nb" prints two prefixed lines; an empty text prints one line with the prefix alone.
    const std::size_t end = std::min(text.find('\n'), text.size());
    std::fprintf(stderr, "tarnwell-run: %.*s\n", static_cast<int>(end), text.data());
    if (end == text.size()) break;
    text.remove_prefix(end + 1);
  }
  std::fflush(stderr);
  if (terminal_ && progress_) draw();
}

}  // namespace tw::run
