/*
 * One mutex serialises access to the item map, the write counter and the failure switch, so a test
 * may flip the switch or read the counter while other threads use the store.
 */
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "TokenStore.h"

namespace tw::testing {

// A token store in process memory, for tests. Writes fail while `failWrites` is set.
class MemoryTokenStore final : public TokenStore {
 public:
  std::optional<std::string> string(Item item) override {
    std::lock_guard lock(mutex_);
    const auto it = items_.find(item);
    if (it == items_.end()) return std::nullopt;
    return it->second;
  }
  void setString(const std::string& value, Item item) override {
    std::lock_guard lock(mutex_);
    // Counted before the refusal below, so a failed attempt raises writes() too, while the item
    // keeps its former value.
    ++writes_;
    if (failWrites_) throw std::runtime_error("token store write refused");
    items_[item] = value;
  }
  void remove(Item item) {
    std::lock_guard lock(mutex_);
    items_.erase(item);
  }
  void setFailWrites(bool fail) {
    std::lock_guard lock(mutex_);
    failWrites_ = fail;
  }
  int writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }

 private:
  mutable std::mutex mutex_;  // guards everything below
  std::map<Item, std::string> items_;
  bool failWrites_ = false;
  int writes_ = 0;
};

}  // namespace tw::testing
