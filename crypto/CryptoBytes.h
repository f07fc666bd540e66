#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/foundation/Bytes.h"

namespace tw {

// The byte types of the cryptography library.
//
// - `ByteView`: every input is taken as a read-only view, so Bytes, SecretBytes and ByteBuffer
//   are all accepted without a copy.
// - `SecretBytes`: key material (master keys, file keys, derived keys, Argon2 inputs and
//   outputs, opened sealed boxes). Its memory is wiped before it goes back to the heap, so no
//   key survives its owner, not even in the old storage a growing vector leaves behind.
// - `ByteBuffer`: bulk data (plaintext and encrypted chunks of files). New elements are left
//   uninitialised: a 10 MiB chunk buffer is written whole right after it is made, and zeroing
//   it first would cost a quarter of the cipher's own time. It is not wiped.
using ByteView = std::span<const std::uint8_t>;

// Overwrites memory with zeros in a way the compiler may not remove (OPENSSL_cleanse).
void cleanse(void* data, std::size_t size) noexcept;

template <class T>
struct CleansingAllocator {
  using value_type = T;

  CleansingAllocator() noexcept = default;
  template <class U>
  CleansingAllocator(const CleansingAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept {
    cleanse(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <class U>
  bool operator==(const CleansingAllocator<U>&) const noexcept {
    return true;
  }
};

using SecretBytes = std::vector<std::uint8_t, CleansingAllocator<std::uint8_t>>;

template <class T>
struct DefaultInitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };

  DefaultInitAllocator() noexcept = default;
  template <class U>
  DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}

  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

using ByteBuffer = std::vector<std::uint8_t, DefaultInitAllocator<std::uint8_t>>;

inline Bytes toBytes(ByteView bytes) { return Bytes(bytes.begin(), bytes.end()); }
inline SecretBytes toSecret(ByteView bytes) { return SecretBytes(bytes.begin(), bytes.end()); }
inline ByteView viewOf(std::string_view text) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

}  // namespace tw
