#pragma once

#include <atomic>
#include <stop_token>
#include <thread>

namespace tw::run {

// Turns SIGINT and SIGTERM into a stop request that the run passes down to every wait, so that
// Ctrl-C or a SIGTERM stops the queue and lets the work directory be removed before the program
// exits (with 128 + the signal's number); a second signal ends the program at once. Construct it
// first thing in main: it blocks the two signals for every thread started afterwards and
// receives them on a thread of its own.
//
// Thread safety: every method may be called from any thread.
class Interruption {
 public:
  Interruption();
  ~Interruption();
  Interruption(const Interruption&) = delete;
  Interruption& operator=(const Interruption&) = delete;

  std::stop_token token() const { return stop_.get_token(); }
  // The signal that arrived, or 0.
  int signal() const { return signal_.load(); }

 private:
  std::stop_source stop_;
  std::atomic<int> signal_{0};
  std::jthread watcher_;  // last: stopped and joined before the members above go
};

}  // namespace tw::run
