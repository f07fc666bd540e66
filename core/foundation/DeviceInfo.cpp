/*
 * Chooses the names and list symbols that stand for devices. The current name is looked up in
 * order: the stored preferred name, then the host's name, then "Mac"; a blank text at either of
 * the first two steps counts as absent. The overloads without a host name ask the platform for it
 * and pass it on, so the rules live in the overloads that take one.
 */
#include "core/foundation/DeviceInfo.h"

#include <array>
#include <cctype>

#include "core/foundation/SharedDefaults.h"
#include "core/foundation/Text.h"
#include "core/foundation/UUID.h"
#include "platform/host/Host.h"

namespace tw::DeviceInfo {
namespace {

// Tells line breaks from other white space, so that trimmingBlanks leaves "iphone\n" as it is and
// isGenericName does not match it.
bool isLineBreak(char32_t c) {
  return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// Trims white space that is not a line break (tabs and space separators).
std::string trimmingBlanks(std::string_view text) {
  const auto points = Text::codePoints(text);
  const auto isBlank = [](char32_t c) { return Text::isWhitespace(c) && !isLineBreak(c); };
  std::size_t begin = 0, end = points.size();
  while (begin < end && isBlank(points[begin])) ++begin;
  while (end > begin && isBlank(points[end - 1])) --end;
  return Text::fromCodePoints(std::u32string_view(points).substr(begin, end - begin));
}

}  // namespace

std::string macDefaultName(const std::optional<std::string>& hostName) {
  if (!hostName) return "Mac";
  auto name = Text::trimmingWhitespace(*hostName);
  return name.empty() ? "Mac" : name;
}

std::string macDefaultName() { return macDefaultName(platform::Host::localizedName()); }

std::string currentDeviceName(const std::optional<std::string>& hostName) {
  if (const auto stored = SharedDefaults::store().string(displayNameKey)) {
    // Trimmed on reading as well, because a value written straight to the store has not passed
    // through setPreferredName.
    auto trimmed = Text::trimmingWhitespace(*stored);
    if (!trimmed.empty()) return trimmed;
  }
  return macDefaultName(hostName);
}

std::string currentDeviceName() { return currentDeviceName(platform::Host::localizedName()); }

void setPreferredName(std::string_view name) {
  auto trimmed = Text::trimmingWhitespace(name);
  if (trimmed.empty()) return;
  SharedDefaults::store().setString(trimmed, displayNameKey);
}

std::string mobileDefaultName(std::string_view systemName, bool isPad,
                              const std::optional<std::string>& vendorId) {
  const std::string base = isPad ? "iPad" : "iPhone";
  const auto trimmed = Text::trimmingWhitespace(systemName);
  if (!trimmed.empty() && !isGenericName(trimmed)) {
    // Counts graphemes rather than bytes, so the cut at 100 does not separate a letter from its
    // combining accent.
    const auto characters = Text::graphemes(trimmed);
    std::string out;
    for (std::size_t i = 0; i < characters.size() && i < 100; ++i) out.append(characters[i]);
    return out;
  }
  if (!vendorId || !isUUIDString(*vendorId)) return base;
  // The UUID check above guarantees at least four characters here; a vendor id ending in "6e5f"
  // gives "iPhone 6E5F" on a phone.
  std::string digits = vendorId->substr(vendorId->size() - 4);
  for (char& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return base + " " + digits;
}

bool isGenericName(std::string_view name) {
  constexpr std::array<std::string_view, 4> generic = {"iphone", "ipad", "ipod touch", "ipod"};
  const auto folded = Text::lowercased(trimmingBlanks(name));
  for (const auto candidate : generic) {
    if (folded == candidate) return true;
  }
  return false;
}

std::string symbol(std::string_view forDeviceName, std::string_view platform) {
  // Only the device name is lower-cased; the platform is compared as it stands, so "MACOS" ends at
  // "globe".
  const auto name = Text::lowercased(forDeviceName);
  const auto contains = [&](std::string_view part) { return name.find(part) != std::string::npos; };
  if (platform == "macos") {
    // "MacBook Pro" does not contain "mac pro", so it stays a laptop.
    if (contains("imac") || contains("mac mini") || contains("mac studio") || contains("mac pro"))
      return "desktopcomputer";
    return "laptopcomputer";
  }
  if (platform == "ios") {
    if (contains("ipad")) return "ipad";
    if (contains("ipod")) return "ipodtouch";
    return "iphone";
  }
  return "globe";
}

}  // namespace tw::DeviceInfo
