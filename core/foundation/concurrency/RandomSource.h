#pragma once

#include <memory>
#include <random>

#include "core/foundation/concurrency/Mutex.h"

namespace tw {

// Random factors for jitter and back-off. Tests inject a fixed sequence.
//
// Thread safety: implementations may be called from any thread.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // A value in [low, high).
  virtual double uniform(double low, double high) = 0;
};

class SystemRandomSource final : public RandomSource {
 public:
  static std::shared_ptr<SystemRandomSource> shared() {
    static const auto source = std::make_shared<SystemRandomSource>();
    return source;
  }
  double uniform(double low, double high) override {
    MutexLock lock(mutex_);
    return std::uniform_real_distribution<double>(low, high)(engine_);
  }

 private:
  Mutex mutex_;  // guards everything below
  std::mt19937_64 engine_ GUARDED_BY(mutex_){std::random_device{}()};
};

}  // namespace tw
