#pragma once

// Helpers shared by the local index's sources; not part of its interface.

#include <string>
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

// The rows strictly below a folder, as a range of a text key: under SQLite's binary collation
// the texts that begin with `folder` + "/" are exactly those at or after `lower` and before
// `upper` ("0" is the byte after "/"). Bound as "key>=? AND key<?", it is found through the
// key's index instead of a scan; "/r/ab" and "/r/a.txt" stay outside "/r/a".
struct KeyRange {
  std::string lower;
  std::string upper;
};
inline KeyRange rangeBelow(std::string_view folder) {
  return {std::string(folder) + "/", std::string(folder) + "0"};
}

}  // namespace tw::index_detail
