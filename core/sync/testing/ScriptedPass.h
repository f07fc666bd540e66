#pragma once

#include <functional>
#include <map>
#include <string>

#include "core/foundation/concurrency/Mutex.h"
#include "core/sync/SyncEngine.h"

namespace tw::testing_support {

// A reconcile pass that a test scripts: it counts the passes of each root and how many run at
// once, can hold passes until released (a held pass that the engine stops ends with
// CancellationError), can ask to run again, and can throw.
//
// Thread safety: every method may be called from any thread. It must outlive the engine that
// runs its `pass()`.
class ScriptedPass {
 public:
  SyncEngine::Pass pass();

  // While holding, a pass waits until `release()` or its stop token.
  void hold() EXCLUDES(mutex_);
  void release() EXCLUDES(mutex_);
  // Every later pass asks to run again.
  void setAgain(bool again) EXCLUDES(mutex_);
  // Called inside every later pass after it is counted; may throw.
  void setBody(std::function<void()> body) EXCLUDES(mutex_);

  int count(const std::string& rootId) const EXCLUDES(mutex_);
  int total() const EXCLUDES(mutex_);
  int cancelled() const EXCLUDES(mutex_);
  // Most passes of one root that ran at once, and of all roots.
  int maxRunning(const std::string& rootId) const EXCLUDES(mutex_);
  int maxRunningTotal() const EXCLUDES(mutex_);

  // Block (real time, at most 20 s) until the condition holds; true when it did.
  bool waitForCount(const std::string& rootId, int count) const EXCLUDES(mutex_);
  bool waitForRunning(const std::string& rootId, int running) const EXCLUDES(mutex_);
  bool waitForIdle() const EXCLUDES(mutex_);

 private:
  bool run(const SyncRoot& root, std::stop_token stop) EXCLUDES(mutex_);
  bool waitFor(const std::function<bool()>& condition) const REQUIRES(mutex_);

  mutable Mutex mutex_;  // guards everything below
  mutable CondVar changed_;
  bool holding_ GUARDED_BY(mutex_) = false;
  bool again_ GUARDED_BY(mutex_) = false;
  std::function<void()> body_ GUARDED_BY(mutex_);
  std::map<std::string, int> counts_ GUARDED_BY(mutex_);
  std::map<std::string, int> running_ GUARDED_BY(mutex_);
  std::map<std::string, int> maxRunning_ GUARDED_BY(mutex_);
  int runningTotal_ GUARDED_BY(mutex_) = 0;
  int maxRunningTotal_ GUARDED_BY(mutex_) = 0;
  int cancelled_ GUARDED_BY(mutex_) = 0;
};

}  // namespace tw::testing_support
