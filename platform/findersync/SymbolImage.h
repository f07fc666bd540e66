#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw::platform {

// The colours a symbol's palette may name: fixed white and the system's semantic colours.
enum class SystemColor { white, systemGreen, systemBlue, systemGray, systemOrange, systemRed };

// The colour's name as hosts receive it ("white", "systemGreen", ...).
std::string_view colorName(SystemColor color);

enum class FontWeight { regular, bold };

std::string_view weightName(FontWeight weight);

// How a symbol is drawn: its point size and weight, and the palette that colours its layers
// in order.
struct SymbolConfiguration {
  double pointSize = 0;
  FontWeight weight = FontWeight::regular;
  std::vector<SystemColor> palette;

  bool operator==(const SymbolConfiguration&) const = default;
};

// An image drawn from a system symbol, as a description the host draws: a layer without a
// graphics stack hands descriptions, not pixels. The empty image (no symbol name) draws nothing.
struct SymbolImage {
  std::string symbolName;
  std::string accessibilityDescription;
  std::optional<SymbolConfiguration> configuration;

  bool empty() const { return symbolName.empty(); }
  bool operator==(const SymbolImage&) const = default;
};

// The system symbols the Linux layer carries, sorted; a host draws these and no others.
const std::vector<std::string_view>& systemSymbolNames();
bool isSystemSymbol(std::string_view name);

}  // namespace tw::platform
