#pragma once

// Helpers shared by the local index's sources; not part of its interface.

#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>

#include "core/foundation/SQLiteDatabase.h"

namespace tw::index_detail {

// Runs a read; a database failure gives `fallback`, since reads of the index never report one.
template <class R, class F>
R readOr(R fallback, F&& body) {
  try {
    return std::forward<F>(body)();
  } catch (const SQLiteError&) {
    return fallback;
  }
}

// Arithmetic on numbers from outside saturates at the 64-bit bounds instead of overflowing.
inline std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t result = 0;
  if (!__builtin_add_overflow(a, b, &result)) return result;
  return b > 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}

inline std::int64_t saturatingSubtract(std::int64_t a, std::int64_t b) {
  std::int64_t result = 0;
  if (!__builtin_sub_overflow(a, b, &result)) return result;
  return b < 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}

inline std::int64_t saturatingMultiply(std::int64_t a, std::int64_t b) {
  std::int64_t result = 0;
  if (!__builtin_mul_overflow(a, b, &result)) return result;
  return (a < 0) == (b < 0) ? std::numeric_limits<std::int64_t>::max()
                            : std::numeric_limits<std::int64_t>::min();
}

inline std::int64_t saturatingFromDouble(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (value < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

// The length of a text as SQLite's substr() counts characters: a lead byte with the
// continuation bytes after it is one character, any other byte is one.
inline std::int64_t sqliteCharacterCount(std::string_view text) {
  std::int64_t count = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i++]);
    if (byte >= 0xC0) {
      while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    }
    ++count;
  }
  return count;
}

}  // namespace tw::index_detail
