#include "core/foundation/concurrency/Timer.h"

namespace tw {

Timer::Timer(std::shared_ptr<Clock> clock)
    : clock_(std::move(clock)), thread_([this](std::stop_token stop) { loop(stop); }) {}

Timer::~Timer() {
  thread_.request_stop();
  {
    std::lock_guard lock(mutex_);
    interrupt_.request_stop();
  }
  changed_.notify_all();
  thread_.join();
}

void Timer::schedule(Date deadline, std::function<void()> callback) {
  std::lock_guard lock(mutex_);
  deadline_ = deadline;
  callback_ = std::move(callback);
  interrupt_.request_stop();
  interrupt_ = std::stop_source();
  changed_.notify_all();
}

void Timer::cancel() {
  std::lock_guard lock(mutex_);
  deadline_.reset();
  callback_ = nullptr;
  interrupt_.request_stop();
  interrupt_ = std::stop_source();
  changed_.notify_all();
}

bool Timer::isScheduled() const {
  std::lock_guard lock(mutex_);
  return deadline_.has_value();
}

void Timer::loop(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    if (!deadline_) {
      changed_.wait(lock, stop, [&] { return deadline_.has_value(); });
      continue;
    }
    const Date deadline = *deadline_;
    std::stop_source interrupt = interrupt_;
    lock.unlock();
    // Wakes early when the deadline changes (interrupt) or the timer is destroyed (stop).
    std::stop_callback onStop(stop, [&interrupt] { interrupt.request_stop(); });
    const bool reached = clock_->sleepUntil(deadline, interrupt.get_token());
    lock.lock();
    if (!reached || stop.stop_requested()) continue;
    // Fire only if nobody rescheduled or cancelled while we slept.
    if (!deadline_ || *deadline_ != deadline || interrupt.stop_requested()) continue;
    auto callback = std::move(callback_);
    deadline_.reset();
    callback_ = nullptr;
    lock.unlock();
    if (callback) callback();
    lock.lock();
  }
}

}  // namespace tw
