/*
 * Shows the notice until its own id is dismissed or the cut-off arrives, and parses its link
 * addresses.
 */
#include "core/foundation/LegalNotice.h"

namespace tw::LegalNotice {

URL termsURL() { return *URL::parse(termsAddress); }

URL privacyURL() { return *URL::parse(privacyAddress); }

bool shouldShow(const std::optional<std::string>& dismissedId, Date now) {
  if (dismissedId == id) return false;
  return now < cutOff;
}

}  // namespace tw::LegalNotice
