/*
 * Runs XdgUrlOpener against real process launches. One test substitutes a shell script that
 * records its arguments in a scratch file; the other names a program that does not exist and
 * counts the log lines on stderr.
 */
#include "platform/findersync/UrlOpener.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "core/foundation/testing/Eventually.h"
#include "core/foundation/testing/ScratchDirectory.h"

namespace tw::platform {
namespace {

using testing_support::eventually;
using testing_support::ScratchDirectory;

// Counts the occurrences of `needle` in `text`.
std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  // Resuming at at + 1 also counts overlapping matches: "aa" occurs twice in "aaa".
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

TEST(XdgUrlOpenerTest, HandsOnlyURLsWithASchemeToTheProgram) {
  ScratchDirectory scratch("opener");
  // The xdg-open stand-in appends its arguments, each followed by "|", as one line (one write)
  // to a log.
  const auto program = scratch.path() / "open";
  const auto log = scratch.path() / "opened";
  std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$(printf '%s|' \"$@\")\" >> "
                         << log.string() << "\n";
  ::chmod(program.c_str(), 0700);
  const auto opened = [&] {
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };

  XdgUrlOpener opener(program.string());
  // The first five lack a scheme and the last has an empty one; "-n" and "--help" would look like
  // options to the program.
  for (const char* refused : {"", "-n", "--help", "not a url", "/tmp/file", "://x"}) {
    opener.open(refused);
  }
  const std::string link = "tarnwell://exclude?path=/a/b%20c%2B";
  opener.open(link);
  // The script runs in its own process, so its log is polled; the final newline shows the line is
  // complete.
  ASSERT_TRUE(eventually([&] { return opened().ends_with("\n"); }));
  // Equality also covers the refused texts: a launch with "" would have logged a line of just "|".
  EXPECT_EQ(opened(), link + "|\n");
}

TEST(XdgUrlOpenerTest, AMissingProgramIsLoggedOnceAndOtherwiseIgnored) {
  XdgUrlOpener opener("tw-no-such-opener");
  ::testing::internal::CaptureStderr();
  opener.open("tarnwell://share?path=/a");
  opener.open("tarnwell://share?path=/b");
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(occurrences(logged, "tw-no-such-opener is not installed"), 1u) << logged;
}

}  // namespace
}  // namespace tw::platform
