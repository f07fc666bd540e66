#include "core/foundation/concurrency/Timer.h"

namespace tw {

Timer::Timer(std::shared_ptr<Clock> clock)
    : state_(std::make_shared<State>(std::move(clock))),
      thread_([state = state_] { loop(state); }) {}

Timer::~Timer() {
  {
    MutexLock lock(state_->mutex);
    state_->closed = true;
    state_->deadline.reset();
    state_->callback = nullptr;
    state_->changeLocked();
  }
  if (thread_.get_id() == std::this_thread::get_id()) {
    // Destroyed from its own callback: the thread holds the state and ends after the callback.
    thread_.detach();
  } else {
    thread_.join();
  }
}

void Timer::State::changeLocked() {
  ++generation;
  interrupt.request_stop();
  interrupt = std::stop_source();
  changed.notifyAll();
}

void Timer::schedule(Date deadline, std::function<void()> callback) {
  MutexLock lock(state_->mutex);
  if (state_->closed) return;
  state_->deadline = deadline;
  state_->callback = std::move(callback);
  state_->changeLocked();
}

void Timer::cancel() {
  std::function<void()> dropped;  // destroyed after the lock is released
  MutexLock lock(state_->mutex);
  state_->deadline.reset();
  dropped = std::exchange(state_->callback, nullptr);
  state_->changeLocked();
}

bool Timer::isScheduled() const {
  MutexLock lock(state_->mutex);
  return state_->deadline.has_value();
}

std::optional<Date> Timer::deadline() const {
  MutexLock lock(state_->mutex);
  return state_->deadline;
}

void Timer::loop(const std::shared_ptr<State>& state) {
  MutexLock lock(state->mutex);
  while (!state->closed) {
    if (!state->deadline) {
      state->changed.wait(state->mutex);
      continue;
    }
    const Date deadline = *state->deadline;
    const std::uint64_t generation = state->generation;
    const std::stop_token interrupted = state->interrupt.get_token();
    lock.unlock();
    const bool reached = state->clock->sleepUntil(deadline, interrupted);
    lock.lock();
    // Fire only if nobody rescheduled, cancelled or destroyed the timer while it slept.
    if (!reached || state->closed || state->generation != generation) continue;
    std::function<void()> callback = std::exchange(state->callback, nullptr);
    state->deadline.reset();
    lock.unlock();
    if (callback) callback();
    callback = nullptr;  // whatever it holds is released outside the lock
    lock.lock();
  }
}

}  // namespace tw
