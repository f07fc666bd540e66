#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace tw::testing_support {

// Polls `condition` every `every` until it holds or `deadline` of real time passes; true when it
// held. For state that no callback announces (files other processes write, rows of a database);
// where a callback exists, count it with an EventCounter instead.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds deadline = std::chrono::seconds(20),
                       std::chrono::microseconds every = std::chrono::microseconds(200)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace tw::testing_support
