/*
 * Checks bestEffort in two ways: by its return value in the test process, and by what it logs, in
 * a forked child whose stderr comes back through a pipe. The child sets the log level for itself,
 * which leaves the environment of the other tests untouched.
 */
#include "core/foundation/BestEffort.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace tw {
namespace {

// What `body` writes to stderr when run in a child process with debug logging on (the log level
// is read once per process).
std::string stderrOfChild(void (*body)()) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDERR_FILENO);
    ::setenv("TW_LOG_LEVEL", "debug", 1);
    body();
    ::_exit(0);
  }
  ::close(fds[1]);
  // The write end is closed above so that read returns 0 once the child exits; a copy left open
  // here would keep the loop waiting for ever.
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  ::close(fds[0]);
  // Reaps the child only after the pipe is drained, since a child blocked on a full pipe would
  // never exit.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return text;
}

TEST(BestEffortTest, ReportsWhetherTheBodyCompletedAndNeverThrows) {
  const Logger logger("Test");
  int runs = 0;
  EXPECT_TRUE(bestEffort(logger, "counting", [&] { ++runs; }));
  EXPECT_FALSE(bestEffort(logger, "failing", [] { throw std::runtime_error("disk full"); }));
  EXPECT_FALSE(bestEffort(logger, "cancelled", [] { throw CancellationError(); }));
  // An int is no std::exception, so this reaches the catch-all handler.
  EXPECT_FALSE(bestEffort(logger, "odd", [] { throw 42; }));
  EXPECT_EQ(runs, 1);
}

TEST(BestEffortTest, LogsFailuresWithWhatWasAttemptedButNotCancellations) {
  const std::string text = stderrOfChild([] {
    const Logger logger("Test");
    bestEffort(logger, "removing the staged copy", [] { throw std::runtime_error("disk full"); });
    bestEffort(logger, "releasing the upload", [] { throw CancellationError(); });
    bestEffort(logger, "writing the row", [] { throw 42; });
  });
  EXPECT_NE(text.find("[Test] debug: removing the staged copy: disk full"), std::string::npos)
      << text;
  EXPECT_NE(text.find("[Test] debug: writing the row: unknown error"), std::string::npos) << text;
  EXPECT_EQ(text.find("releasing the upload"), std::string::npos) << text;
}

}  // namespace
}  // namespace tw
