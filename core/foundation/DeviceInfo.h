#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tw {

// The name under which this computer presents itself, the user's preferred name for it,
// default names for phones and tablets, the test for generic names and the symbol for a device
// in lists. Pure functions of their inputs, the host name and the shared defaults; call them
// from any thread.
namespace DeviceInfo {

// Shared-defaults key (under the flavour prefix) of the preferred name.
inline constexpr std::string_view displayNameKey = "deviceDisplayName";

// The preferred name, trimmed, when one is stored and not blank; else `macDefaultName()`.
std::string currentDeviceName();
// The same with the given host name in place of the system's.
std::string currentDeviceName(const std::optional<std::string>& hostName);

// The host's name for people, trimmed; "Mac" when there is none or it is blank.
std::string macDefaultName();
std::string macDefaultName(const std::optional<std::string>& hostName);

// Stores the text, trimmed, as the preferred name; a blank text changes nothing.
void setPreferredName(std::string_view name);

// A personal system name (trimmed, at most 100 characters); for a generic or blank one,
// "iPhone" or "iPad", followed by a blank and the last four hexadecimal digits of the vendor id
// in upper case when `vendorId` is a UUID text.
std::string mobileDefaultName(std::string_view systemName, bool isPad,
                              const std::optional<std::string>& vendorId);

// True when the text, without blanks at its ends and lower-cased, is "iphone", "ipad",
// "ipod touch" or "ipod".
bool isGenericName(std::string_view name);

// The symbol name for a device in lists, from its name and its platform text ("macos", "ios",
// anything else).
std::string symbol(std::string_view forDeviceName, std::string_view platform);

}  // namespace DeviceInfo
}  // namespace tw
