#pragma once

#include <functional>
#include <string>

#include "core/foundation/Date.h"

namespace tw {

// A date's text, for lines that mention a date and leave its style to their caller.
using DateFormatter = std::function<std::string(Date)>;

// The date as people read it, without the time of day: the medium date style of the user's
// locale in the user's time zone ("Mar 5, 2025" in en_US), both taken from ICU's defaults at
// the time of the call. Falls back to the ISO-8601 day ("2025-03-05", UTC) when ICU has no
// formatter to offer.
//
// Thread safety: may be called from any thread.
std::string formatAbbreviatedDate(Date date);

}  // namespace tw
