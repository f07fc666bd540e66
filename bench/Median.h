#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace tw::bench {

// The middle of the values (the mean of the two middle ones for an even count); 0 for none.
// Benchmarks on a shared, noisy machine report it rather than the mean.
inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t middle = values.size() / 2;
  return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

}  // namespace tw::bench
