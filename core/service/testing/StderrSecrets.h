#pragma once

#include <string>
#include <vector>

namespace tw::testing_support {

// Captures the test's standard error, with the process's log at debug level, and checks at the
// end that none of the secrets the test noted (codes, verifiers, nonces, tokens) reached it.
// Linking this file sets TW_LOG_LEVEL=debug before main runs, since the level is read at the
// process's first log line.
//
// One at a time per process (gtest's capture); not shared between threads.
class StderrSecrets {
 public:
  StderrSecrets();   // starts capturing and logs a marker at debug level
  ~StderrSecrets();  // checks, unless `check` ran
  StderrSecrets(const StderrSecrets&) = delete;
  StderrSecrets& operator=(const StderrSecrets&) = delete;

  // Text that must not appear; empty texts are ignored.
  void note(const std::string& secret);
  // Stops capturing; fails the test when the marker is missing (debug logging was off) or a
  // noted secret appears, and then prints what was captured.
  void check();

 private:
  std::vector<std::string> secrets_;
  bool capturing_ = true;
};

}  // namespace tw::testing_support
