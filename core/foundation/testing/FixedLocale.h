#pragma once

#include <unicode/locid.h>
#include <unicode/timezone.h>

#include <memory>

namespace tw::testing_support {

// Pins the user's locale and time zone (ICU's process-wide defaults, which every date text of
// the core follows) for the life of the object, and puts the previous ones back after.
//
// Thread safety: the defaults are process-wide; no other thread may format dates while one is
// made or destroyed.
class FixedLocale {
 public:
  explicit FixedLocale(const char* locale = "en_US", const char* timeZone = "UTC")
      : previousLocale_(icu::Locale::getDefault()), previousZone_(icu::TimeZone::createDefault()) {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(icu::Locale(locale), status);
    icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone(timeZone));
  }
  ~FixedLocale() {
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale::setDefault(previousLocale_, status);
    icu::TimeZone::adoptDefault(previousZone_.release());
  }
  FixedLocale(const FixedLocale&) = delete;
  FixedLocale& operator=(const FixedLocale&) = delete;

 private:
  const icu::Locale previousLocale_;
  std::unique_ptr<icu::TimeZone> previousZone_;
};

}  // namespace tw::testing_support
