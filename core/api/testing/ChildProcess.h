#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>

namespace tw::testing {

// Runs one test of the running test program in a process of its own, for tests across
// processes. The child is started with posix_spawn of /proc/self/exe (never a bare fork: the
// parent has threads, and a forked copy could inherit a lock that one of them held), so it starts
// clean. Name the child's test DISABLED_... so that it runs only when spawned; it reads its
// parameters with `childParameter`. File descriptors without close-on-exec (pipe(2)) are
// inherited and may be passed as parameters.
class ChildProcess {
 public:
  // `test` is "Suite.DISABLED_Name".
  ChildProcess(const std::string& test, const std::map<std::string, std::string>& parameters);
  ~ChildProcess();  // kills a child still running and reaps it
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Waits for the child; true when its test passed.
  bool succeeded();

 private:
  pid_t pid_ = -1;
};

// A parameter given to this process by its parent, or absent when not spawned as a child.
std::optional<std::string> childParameter(const std::string& name);

}  // namespace tw::testing
