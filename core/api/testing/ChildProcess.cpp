/*
 * Starts the running test program again with a filter for one test and hands it parameters as
 * prefixed environment variables, which `childParameter` reads back on the other side. The object
 * owns the child until one wait, in `succeeded` or the destructor, has reaped it.
 */
#include "core/api/testing/ChildProcess.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace tw::testing {
namespace {

constexpr char kPrefix[] = "TW_CHILD_";

}  // namespace

ChildProcess::ChildProcess(const std::string& test,
                           const std::map<std::string, std::string>& parameters) {
  std::vector<std::string> arguments = {"/proc/self/exe", "--gtest_also_run_disabled_tests",
                                        "--gtest_filter=" + test};
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    // Parameters this process got from its own parent are dropped, so a child sees only those
    // given here.
    if (std::string(*entry).rfind(kPrefix, 0) != 0) environment.emplace_back(*entry);
  }
  for (const auto& [name, value] : parameters) environment.push_back(kPrefix + name + "=" + value);

  // These pointers lead into the strings above, so both vectors must be complete before this and
  // unchanged until the spawn returns.
  std::vector<char*> argv, envp;
  for (auto& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  if (::posix_spawn(&pid_, "/proc/self/exe", nullptr, nullptr, argv.data(), envp.data()) != 0)
    throw std::runtime_error("could not start the child test process");
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

bool ChildProcess::succeeded() {
  if (pid_ <= 0) return false;
  int status = 0;
  const pid_t done = ::waitpid(pid_, &status, 0);
  // The reaped id may be reused by the system; clearing it keeps the destructor from killing a
  // stranger.
  pid_ = -1;
  return done > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::optional<std::string> childParameter(const std::string& name) {
  const char* value = std::getenv((kPrefix + name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace tw::testing
