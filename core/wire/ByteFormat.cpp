#include "core/wire/ByteFormat.h"

#include <array>
#include <cstddef>
#include <string_view>

namespace tw::ByteFormat {
namespace {

struct Unit {
  std::string_view name;
  std::uint64_t size;
  int fractionDigits;
};

constexpr std::array<Unit, 6> kUnits{{{"KB", 1'000, 0},
                                      {"MB", 1'000'000, 1},
                                      {"GB", 1'000'000'000, 2},
                                      {"TB", 1'000'000'000'000, 2},
                                      {"PB", 1'000'000'000'000'000, 2},
                                      {"EB", 1'000'000'000'000'000'000, 2}}};

constexpr std::uint64_t powerOfTen(int exponent) {
  std::uint64_t value = 1;
  for (int i = 0; i < exponent; ++i) value *= 10;
  return value;
}

// `bytes` in hundredths, tenths or whole units of `unit`, rounded half to even. Integer
// arithmetic throughout, so that no value near a rounding boundary is misplaced by a double.
std::uint64_t scaled(std::uint64_t bytes, const Unit& unit) {
  const std::uint64_t step = unit.size / powerOfTen(unit.fractionDigits);
  std::uint64_t quotient = bytes / step;
  const std::uint64_t twiceRemainder = (bytes % step) * 2;
  if (twiceRemainder > step || (twiceRemainder == step && quotient % 2 == 1)) ++quotient;
  return quotient;
}

std::string inUnits(std::uint64_t bytes) {
  std::size_t index = 0;
  while (index + 1 < kUnits.size() && bytes >= kUnits[index + 1].size) ++index;
  std::uint64_t value = scaled(bytes, kUnits[index]);
  // 999,999 bytes round to 1000 KB: that is written as 1 MB.
  if (index + 1 < kUnits.size() && value >= 1000 * powerOfTen(kUnits[index].fractionDigits)) {
    value = scaled(bytes, kUnits[++index]);
  }
  const Unit& unit = kUnits[index];
  const std::uint64_t divisor = powerOfTen(unit.fractionDigits);
  std::string text = std::to_string(value / divisor);
  if (unit.fractionDigits > 0) {
    std::string fraction = std::to_string(value % divisor);
    fraction.insert(0, static_cast<std::size_t>(unit.fractionDigits) - fraction.size(), '0');
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    if (!fraction.empty()) text += "." + fraction;
  }
  return text + " " + std::string(unit.name);
}

}  // namespace

std::string string(std::int64_t bytes) {
  if (bytes == 0) return "0 KB";
  // The magnitude in unsigned arithmetic, which also holds that of the 64-bit minimum.
  const std::uint64_t magnitude =
      bytes < 0 ? 0 - static_cast<std::uint64_t>(bytes) : static_cast<std::uint64_t>(bytes);
  const std::string sign = bytes < 0 ? "-" : "";
  if (magnitude == 1) return sign + "1 byte";
  if (magnitude < 1000) return sign + std::to_string(magnitude) + " bytes";
  return sign + inUnits(magnitude);
}

std::string file(std::int64_t bytes) { return string(bytes); }

}  // namespace tw::ByteFormat
