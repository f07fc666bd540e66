#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tw {

// Binary data: keys, ciphertext, digests.
using Bytes = std::vector<std::uint8_t>;

inline Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

inline std::string stringOf(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The bytes read as text without a copy; valid as long as the bytes are not changed.
inline std::string_view textOf(const Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace tw
