#include "tools/tarnwell-run/Interruption.h"

#include <signal.h>

#include <cstdlib>
#include <ctime>

namespace tw::run {
namespace {

sigset_t interruptions() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

Interruption::Interruption() {
  const sigset_t set = interruptions();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  watcher_ = std::jthread([this](std::stop_token stop) {
    const sigset_t waited = interruptions();
    // Short waits, so that the thread notices when the program ends without a signal.
    const timespec tick{0, 100'000'000};
    while (!stop.stop_requested()) {
      const int received = sigtimedwait(&waited, nullptr, &tick);
      if (received <= 0) continue;
      // A second signal while the run winds down ends the program at once; the next run
      // removes the work directory.
      if (signal_.exchange(received) != 0) std::_Exit(128 + received);
      stop_.request_stop();
    }
  });
}

Interruption::~Interruption() = default;

}  // namespace tw::run
