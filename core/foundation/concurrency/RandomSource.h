#pragma once

#include <memory>
#include <mutex>
#include <random>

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
    std::lock_guard lock(mutex_);
    return std::uniform_real_distribution<double>(low, high)(engine_);
  }

 private:
  std::mutex mutex_;  // guards engine_
  std::mt19937_64 engine_{std::random_device{}()};
};

}  // namespace tw
