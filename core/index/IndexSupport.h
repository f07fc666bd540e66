#pragma once

// Helpers shared by the local index's sources; not part of its interface.

#include <cstdint>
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
