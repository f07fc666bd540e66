#include "crypto/testing/FreedMemoryWatch.h"

#include <malloc.h>

#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define TW_ASAN_FREE_HOOK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TW_ASAN_FREE_HOOK 1
#endif
#endif

#ifdef TW_ASAN_FREE_HOOK
// AddressSanitizer's allocator interface; GCC does not ship its header.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*mallocHook)(const volatile void*,
                                                                            std::size_t),
                                                         void (*freeHook)(const volatile void*));
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void* pointer);
#endif

namespace tw {

std::atomic<FreedMemoryWatch*>& FreedMemoryWatch::current() {
  static std::atomic<FreedMemoryWatch*> watch{nullptr};
  return watch;
}

#ifdef TW_ASAN_FREE_HOOK
namespace {

void onMalloc(const volatile void*, std::size_t) {}

void onFree(const volatile void* pointer) {
  if (pointer == nullptr) return;
  FreedMemoryWatch::inspect(const_cast<const void*>(pointer),
                            __sanitizer_get_allocated_size(pointer));
}

}  // namespace

bool FreedMemoryWatch::available() {
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(&onMalloc, &onFree) != 0;
  return installed;
}
#else
bool FreedMemoryWatch::available() { return true; }
#endif

}  // namespace tw

#ifndef TW_ASAN_FREE_HOOK
// The global operator delete of every test program that links the watch: the block is shown to
// the watch, then freed as the library's own operator delete frees it (operator new is not
// replaced and allocates with malloc).
void operator delete(void* pointer) noexcept {
  if (pointer != nullptr) tw::FreedMemoryWatch::inspect(pointer, malloc_usable_size(pointer));
  std::free(pointer);
}
void operator delete(void* pointer, std::size_t) noexcept { ::operator delete(pointer); }
void operator delete[](void* pointer) noexcept { ::operator delete(pointer); }
void operator delete[](void* pointer, std::size_t) noexcept { ::operator delete(pointer); }
#endif
