#pragma once

namespace tw {

// Marks the calling thread, for the scope's life, as doing work of `owner`: running one of its
// tasks or a handler it called. Scopes nest (a handler of one component calling into another).
// A component whose stop() waits for its own work asks `isInside(this)` first, so that a stop()
// called from that work does not wait for itself.
class WorkScope {
 public:
  explicit WorkScope(const void* owner) noexcept : owner_(owner), outer_(innermost_) {
    innermost_ = this;
  }
  ~WorkScope() { innermost_ = outer_; }
  WorkScope(const WorkScope&) = delete;
  WorkScope& operator=(const WorkScope&) = delete;

  // Whether the calling thread is inside a scope of `owner`.
  static bool isInside(const void* owner) noexcept {
    for (const WorkScope* scope = innermost_; scope; scope = scope->outer_) {
      if (scope->owner_ == owner) return true;
    }
    return false;
  }

 private:
  const void* const owner_;
  WorkScope* const outer_;
  static inline thread_local WorkScope* innermost_ = nullptr;
};

}  // namespace tw
