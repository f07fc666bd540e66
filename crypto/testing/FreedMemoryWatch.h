#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define TW_FREED_MEMORY_WATCH 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TW_FREED_MEMORY_WATCH 1
#endif
#endif

#ifdef TW_FREED_MEMORY_WATCH
// AddressSanitizer's allocator interface; GCC does not ship its header.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void*,
                                                                            std::size_t),
                                                         void (*freeHook)(const volatile void*));
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void* pointer);
#endif

namespace tw {

// Counts the heap blocks freed while it lives that still hold one of the given byte strings.
// A secret that a function copies to the heap and releases without wiping shows up here, in
// its own code or in a library it calls. It needs AddressSanitizer, whose free hook sees every
// block just before it goes back to the allocator; `available()` is false in other builds.
// One watch at a time; the needles must not be empty.
class FreedMemoryWatch {
 public:
  static bool available() {
#ifdef TW_FREED_MEMORY_WATCH
    static const bool installed =
        __sanitizer_install_malloc_and_free_hooks(&onMalloc, &onFree) != 0;
    return installed;
#else
    return false;
#endif
  }

  explicit FreedMemoryWatch(std::vector<std::string> needles) : needles_(std::move(needles)) {
    if (available()) current().store(this);
  }
  ~FreedMemoryWatch() { current().store(nullptr); }
  FreedMemoryWatch(const FreedMemoryWatch&) = delete;
  FreedMemoryWatch& operator=(const FreedMemoryWatch&) = delete;

  std::size_t hits() const { return hits_.load(); }

 private:
  static std::atomic<FreedMemoryWatch*>& current() {
    static std::atomic<FreedMemoryWatch*> watch{nullptr};
    return watch;
  }

#ifdef TW_FREED_MEMORY_WATCH
  static void onMalloc(const volatile void*, std::size_t) {}

  // Runs inside the allocator: it must not allocate.
  static void onFree(const volatile void* pointer) {
    FreedMemoryWatch* watch = current().load();
    if (watch == nullptr || pointer == nullptr) return;
    const auto* begin = const_cast<const char*>(static_cast<const volatile char*>(pointer));
    const char* end = begin + __sanitizer_get_allocated_size(pointer);
    for (const std::string& needle : watch->needles_) {
      if (std::search(begin, end, needle.begin(), needle.end()) != end) {
        ++watch->hits_;
        return;
      }
    }
  }
#endif

  const std::vector<std::string> needles_;
  std::atomic<std::size_t> hits_{0};
};

}  // namespace tw
