#pragma once

#include <string>
#include <string_view>

namespace tw {

namespace platform {
class Bundle;
}

// The fixed identifiers every process and every client build shares.
namespace TWIdentifiers {

// App-group container and shared-defaults suite.
inline constexpr std::string_view appGroup = "group.com.velkor.tarnwell";
// The access-group name without its team prefix; kept for the containing app.
inline constexpr std::string_view keychainGroupSuffix = "com.velkor.tarnwell";
// Scheme of the deep links the extensions open in the containing app.
inline constexpr std::string_view urlScheme = "tarnwell";
// Posted after sync-status writes.
inline constexpr std::string_view statusChangedNotification = "com.velkor.tarnwell.statusChanged";
// Transfer-queue changes; only the containing app posts and observes it.
inline constexpr std::string_view queueChangedNotification = "com.velkor.tarnwell.queueChanged";
inline constexpr std::string_view backgroundSessionIdentifier = "com.velkor.tarnwell.transfers";
inline constexpr std::string_view fileProviderDomain = "com.velkor.tarnwell.fileprovider.domain";

// Service attribute of every keychain item: "com.velkor.tarnwell", followed by "." and the
// flavour when the main bundle has one. Computed at each call.
std::string keychainService();
// The same for a process whose main bundle is `mainBundle`.
std::string keychainService(const platform::Bundle& mainBundle);

}  // namespace TWIdentifiers
}  // namespace tw
