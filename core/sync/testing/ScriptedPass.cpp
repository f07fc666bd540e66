/*
 * Each pass goes through `run`, which counts itself, waits while held, then throws if stopped or
 * calls the body. One mutex guards the tallies; one condition variable, signalled at each start,
 * end and release, wakes the waiting methods. The per-root and total running counts must go up and
 * down together, or `waitForRunning` and `waitForIdle` would disagree.
 */
#include "core/sync/testing/ScriptedPass.h"

#include <algorithm>
#include <chrono>

#include "core/foundation/Error.h"

namespace tw::testing_support {
namespace {

int valueOf(const std::map<std::string, int>& counts, const std::string& rootId) {
  const auto it = counts.find(rootId);
  return it == counts.end() ? 0 : it->second;
}

}  // namespace

SyncEngine::Pass ScriptedPass::pass() {
  return [this](SyncEngine&, const SyncRoot& root, std::stop_token stop) {
    return run(root, std::move(stop));
  };
}

void ScriptedPass::hold() {
  MutexLock lock(mutex_);
  holding_ = true;
}

void ScriptedPass::release() {
  MutexLock lock(mutex_);
  holding_ = false;
  changed_.notifyAll();
}

void ScriptedPass::setAgain(bool again) {
  MutexLock lock(mutex_);
  again_ = again;
}

void ScriptedPass::setBody(std::function<void()> body) {
  MutexLock lock(mutex_);
  body_ = std::move(body);
}

int ScriptedPass::count(const std::string& rootId) const {
  MutexLock lock(mutex_);
  return valueOf(counts_, rootId);
}

int ScriptedPass::total() const {
  MutexLock lock(mutex_);
  int sum = 0;
  for (const auto& [id, n] : counts_) sum += n;
  return sum;
}

int ScriptedPass::cancelled() const {
  MutexLock lock(mutex_);
  return cancelled_;
}

int ScriptedPass::maxRunning(const std::string& rootId) const {
  MutexLock lock(mutex_);
  return valueOf(maxRunning_, rootId);
}

int ScriptedPass::maxRunningTotal() const {
  MutexLock lock(mutex_);
  return maxRunningTotal_;
}

bool ScriptedPass::waitForCount(const std::string& rootId, int count) const {
  MutexLock lock(mutex_);
  // Clang analyses a lambda as a function of its own and cannot see the lock taken here, so the
  // check is off; `waitFor` evaluates it with `mutex_` held.
  return waitFor([&]() NO_THREAD_SAFETY_ANALYSIS { return valueOf(counts_, rootId) >= count; });
}

bool ScriptedPass::waitForRunning(const std::string& rootId, int running) const {
  MutexLock lock(mutex_);
  return waitFor([&]() NO_THREAD_SAFETY_ANALYSIS { return valueOf(running_, rootId) >= running; });
}

bool ScriptedPass::waitForIdle() const {
  MutexLock lock(mutex_);
  return waitFor([&]() NO_THREAD_SAFETY_ANALYSIS { return runningTotal_ == 0; });
}

bool ScriptedPass::waitFor(const std::function<bool()>& condition) const {
  // Fixed once, so wakeups for unrelated changes do not extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (!changed_.waitUntil(mutex_, deadline)) return condition();
  }
  return true;
}

bool ScriptedPass::run(const SyncRoot& root, std::stop_token stop) {
  std::function<void()> body;
  bool again = false;
  {
    MutexLock lock(mutex_);
    // Counted before the hold, so a test can wait for a held pass. Two passes of A overlapping one
    // of B give maxima of 2 for A and 3 in total.
    ++counts_[root.id];
    const int running = ++running_[root.id];
    maxRunning_[root.id] = std::max(maxRunning_[root.id], running);
    maxRunningTotal_ = std::max(maxRunningTotal_, ++runningTotal_);
    changed_.notifyAll();
    while (holding_ && !stop.stop_requested()) changed_.wait(mutex_, stop);
    // Copied after the hold, so a body set meanwhile applies, and called without the lock, so it
    // may use this object's methods.
    body = body_;
    again = again_;
  }
  const auto finish = [&] {
    MutexLock lock(mutex_);
    --running_[root.id];
    --runningTotal_;
    changed_.notifyAll();
  };
  if (stop.stop_requested()) {
    {
      // Counted before `finish`, so whoever sees the engine idle also sees this cancellation.
      MutexLock lock(mutex_);
      ++cancelled_;
    }
    finish();
    throw CancellationError();
  }
  try {
    if (body) body();
  } catch (...) {
    finish();
    throw;
  }
  finish();
  return again;
}

}  // namespace tw::testing_support
