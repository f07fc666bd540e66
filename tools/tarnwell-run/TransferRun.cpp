#include "tools/tarnwell-run/TransferRun.h"

#include <chrono>
#include <thread>

#include "core/transfer/ServerTransferPipeline.h"

namespace tw::run {
namespace {

constexpr auto kLookInterval = std::chrono::milliseconds(100);

}  // namespace

TransferRun::TransferRun(std::shared_ptr<LocalIndex> index, PipelineServices services)
    : queue_(TransferQueue::create(std::move(index),
                                   std::make_shared<ServerTransferPipeline>(std::move(services)))) {
  queue_->addOutcomeHandler([this](const TransferOutcome& outcome) {
    {
      MutexLock lock(mutex_);
      if (!outcome_) outcome_ = outcome;
    }
    changed_.notifyAll();
  });
  queue_->setChangeHandler([this] {
    {
      MutexLock lock(mutex_);
      dirty_ = true;
    }
    changed_.notifyAll();
  });
  queue_->start();
}

TransferRun::~TransferRun() {
  queue_->stop();
  // A job thread may hold the queue for a moment longer and call the handlers, which use this
  // object: wait until the last holder has let it go (its destructor joins its threads).
  const std::weak_ptr<TransferQueue> weak = queue_;
  queue_.reset();
  while (!weak.expired()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::optional<TransferOutcome> TransferRun::wait(const std::string& id, const Observer& observe,
                                                 std::stop_token stop) {
  for (;;) {
    {
      MutexLock lock(mutex_);
      const auto until = std::chrono::steady_clock::now() + kLookInterval;
      while (!outcome_ && !dirty_ && !stop.stop_requested() &&
             std::chrono::steady_clock::now() < until) {
        changed_.waitUntil(mutex_, until);
      }
      dirty_ = false;
      if (outcome_) return outcome_;
      if (stop.stop_requested()) return std::nullopt;
    }
    for (const TransferRecord& row : queue_->snapshot()) {
      if (row.id == id && !observe(row)) return std::nullopt;
    }
  }
}

}  // namespace tw::run
