#include "core/foundation/concurrency/TaskGroup.h"

#include <algorithm>

namespace tw {

TaskGroup::TaskGroup() : state_(std::make_shared<State>()) {}

TaskGroup::~TaskGroup() {
  std::list<Entry> entries;
  {
    MutexLock lock(state_->mutex);
    state_->closed = true;
    entries = std::move(state_->entries);
  }
  for (auto& entry : entries) entry.thread.request_stop();
  const auto self = std::this_thread::get_id();
  for (auto& entry : entries) {
    if (!entry.thread.joinable()) continue;
    if (entry.thread.get_id() == self) {
      entry.thread.detach();
    } else {
      entry.thread.join();
    }
  }
}

std::stop_source TaskGroup::spawn(std::function<void(std::stop_token)> body) {
  std::list<Entry> ended;
  std::stop_source source;
  {
    MutexLock lock(state_->mutex);
    if (state_->closed) {
      source.request_stop();
      return source;
    }
    auto& entries = state_->entries;
    for (auto it = entries.begin(); it != entries.end();) {
      const auto next = std::next(it);
      if (it->ended) ended.splice(ended.end(), entries, it);
      it = next;
    }
    Entry& entry = entries.emplace_back();
    // The new thread marks its entry under the mutex held here, so the assignment below is
    // complete before it can.
    try {
      entry.thread = std::jthread(
          [state = state_, entry = &entry, body = std::move(body)](std::stop_token stop) {
            body(stop);
            MutexLock lock(state->mutex);
            // Once the group is closed the entry belongs to the destructor (or is gone).
            if (!state->closed) entry->ended = true;
          });
    } catch (...) {
      entries.pop_back();  // no thread could be started
      throw;
    }
    source = entry.thread.get_stop_source();
  }
  ended.clear();  // joins threads that have already returned from their bodies
  return source;
}

std::size_t TaskGroup::active() const {
  MutexLock lock(state_->mutex);
  return static_cast<std::size_t>(std::count_if(state_->entries.begin(), state_->entries.end(),
                                                [](const Entry& e) { return !e.ended; }));
}

}  // namespace tw
