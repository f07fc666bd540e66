/*
 * Renders an instant as a day through ICU, and cuts the ISO-8601 text to its first ten characters
 * when ICU gives no formatter or reports a failure.
 */
#include "core/foundation/DateFormat.h"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <memory>

#include "core/foundation/TWJSON.h"

namespace tw {

std::string formatAbbreviatedDate(Date date) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::DateFormat> format(
      icu::DateFormat::createDateInstance(icu::DateFormat::kMedium, icu::Locale::getDefault()));
  if (!format) return TWJSON::formatDate(date).substr(0, 10);
  icu::UnicodeString text;
  // UDate counts milliseconds, so 1.5 seconds becomes 1500.
  format->format(static_cast<UDate>(date.secondsSince1970 * 1000.0), text, status);
  if (U_FAILURE(status)) return TWJSON::formatDate(date).substr(0, 10);
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace tw
