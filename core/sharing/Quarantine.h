#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/foundation/Date.h"
#include "core/foundation/concurrency/Clock.h"

namespace tw {

// Marks a file that came from a stranger (received through a drop link) with the quarantine
// attribute, whose agent field names this system, so that the desktop treats it with care.
// Callers decide which files to mark (DropCrypto::isReceivedBlob of the item's blob id).
//
// Thread safety: stateless; call from any thread.
namespace Quarantine {

// Linux keeps user attributes in the "user." namespace; the sync engine marks with it too.
inline constexpr std::string_view attributeName = "user.com.apple.quarantine";

// "0081;<whole seconds since 1970, lower-case hex, at least 8 digits>;Tarnwell;".
std::string value(Date now);

// Sets the attribute on the file at `file` (a symbolic link is followed), replacing an earlier
// value, at the clock's current time. Never fails: a missing file, a file system without user
// attributes or a refusal changes nothing and reports nothing.
void mark(const std::filesystem::path& file, const Clock& clock = *SystemClock::shared());

}  // namespace Quarantine
}  // namespace tw
