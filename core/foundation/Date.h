#pragma once

#include <compare>

namespace tw {

// An instant: seconds since 1970-01-01T00:00:00Z with fractions, held as a double so that
// SQLite REAL values and shortest-form double texts round-trip exactly. The current time comes
// from the injected clock, never from here.
struct Date {
  double secondsSince1970 = 0;

  auto operator<=>(const Date&) const = default;
  bool operator==(const Date&) const = default;
};

}  // namespace tw
