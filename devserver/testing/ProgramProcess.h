#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Runs a program of this tree as a child process for an end-to-end test and collects its
// standard output and error as they come, so that a test can check what a user would see: exit
// status, messages, the effect of a signal part-way. Started with fork and exec (only
// async-signal-safe calls in between), optionally as another user: tests run as root, whom file
// permissions do not stop. The child gets SIGKILL when the thread that started it ends, and the
// destructor kills and reaps a child still running.
//
//   ProgramProcess run(path, {.arguments = {"--api", url, file}, .user = "nobody"});
//   ASSERT_TRUE(run.waitForOutput("upload"));
//   run.signal(SIGTERM);
//   EXPECT_EQ(run.wait(), 143);
//
// Thread safety: one object belongs to one thread.
namespace tw::testing {

class ProgramProcess {
 public:
  struct Options {
    std::vector<std::string> arguments = {};
    // Set in the child's environment, replacing a variable of the same name.
    std::vector<std::pair<std::string, std::string>> environment = {};
    // Run as this user (with its primary group only); throws when there is no such user.
    std::optional<std::string> user = std::nullopt;
  };

  // Throws std::runtime_error when the program cannot be started.
  ProgramProcess(const std::string& executable, const Options& options);
  ~ProgramProcess();
  ProgramProcess(const ProgramProcess&) = delete;
  ProgramProcess& operator=(const ProgramProcess&) = delete;

  // Reads output until `text` appears in standard output or error, both end, or `timeout`
  // passes; true when it appeared.
  bool waitForOutput(std::string_view text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(120));
  void signal(int signal);
  // Waits for the program to end (reading its output meanwhile) and returns its exit status, or
  // minus the number of the signal that ended it. After `timeout` it kills the program and
  // throws std::runtime_error.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(300));

  pid_t pid() const { return pid_; }
  const std::string& output() const { return output_; }
  const std::string& errors() const { return errors_; }

  // The exit status, or minus the signal, of a raw waitpid status.
  static int decodeStatus(int rawStatus);

 private:
  using Clock = std::chrono::steady_clock;
  // Reads what arrives until `until`, or returns earlier when something arrived or both
  // streams ended.
  void read(Clock::time_point until);
  bool streamsOpen() const { return outFd_ >= 0 || errFd_ >= 0; }

  pid_t pid_ = -1;
  int exitStatus_ = 0;
  int outFd_ = -1;
  int errFd_ = -1;
  std::string output_;
  std::string errors_;
};

}  // namespace tw::testing
