#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/foundation/Date.h"
#include "core/foundation/URL.h"

namespace tw {

// The one-time notice about changed terms that the containing app shows.
namespace LegalNotice {

// Identity of the current notice; the host stores it under `dismissedKey` once dismissed.
inline constexpr std::string_view id = "2026-11-01";
inline constexpr std::string_view dismissedKey = "legalNoticeDismissed";
inline constexpr std::string_view message =
    "We updated our Terms and Privacy Policy on 1 November 2026 to cover Drop Links.";
inline constexpr std::string_view termsAddress = "https://www.tarnwell.com/legal/terms";
inline constexpr std::string_view privacyAddress = "https://www.tarnwell.com/legal/privacy";
// 2027-01-01T00:00:00Z: from this instant on the notice is no longer shown.
inline constexpr Date cutOff{1798761600};

URL termsURL();
URL privacyURL();

// False once this notice was dismissed; otherwise true while `now` is before the cut-off.
bool shouldShow(const std::optional<std::string>& dismissedId, Date now);

}  // namespace LegalNotice
}  // namespace tw
