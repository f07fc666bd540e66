#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace tw {

// Counts the heap blocks freed while it lives that still hold one of the given byte strings.
// A secret that a function copies to the heap and releases without wiping shows up here, in
// its own code or in a library it calls. Under AddressSanitizer its free hook shows every block
// just before it goes back to the allocator; in other builds a test program that uses the watch
// replaces the global operator delete, so the watch sees what C++ code frees (and not what C
// libraries give back with free). One watch at a time; the needles must not be empty.
class FreedMemoryWatch {
 public:
  // Whether freed blocks can be watched in this build.
  static bool available();

  explicit FreedMemoryWatch(std::vector<std::string> needles) : needles_(std::move(needles)) {
    if (available()) current().store(this);
  }
  ~FreedMemoryWatch() { current().store(nullptr); }
  FreedMemoryWatch(const FreedMemoryWatch&) = delete;
  FreedMemoryWatch& operator=(const FreedMemoryWatch&) = delete;

  std::size_t hits() const { return hits_.load(); }

  // Looks at a block of `size` bytes about to be freed. Runs inside the allocator: it must not
  // allocate.
  static void inspect(const void* pointer, std::size_t size) {
    FreedMemoryWatch* watch = current().load();
    if (watch == nullptr || pointer == nullptr) return;
    const auto* begin = static_cast<const char*>(pointer);
    const char* end = begin + size;
    for (const std::string& needle : watch->needles_) {
      if (std::search(begin, end, needle.begin(), needle.end()) != end) {
        ++watch->hits_;
        return;
      }
    }
  }

 private:
  static std::atomic<FreedMemoryWatch*>& current();

  const std::vector<std::string> needles_;
  std::atomic<std::size_t> hits_{0};
};

}  // namespace tw
