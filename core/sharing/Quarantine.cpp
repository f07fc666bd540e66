#include "core/sharing/Quarantine.h"

#include <sys/xattr.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>

namespace tw::Quarantine {

std::string value(Date now) {
  // Whole seconds, the fraction dropped; a time before 1970 (or not a number) counts as 1970.
  const double seconds = std::floor(now.secondsSince1970);
  const std::uint64_t whole =
      seconds > 0 && seconds < 1.8e19 ? static_cast<std::uint64_t>(seconds) : 0;
  char text[64];
  const int length = std::snprintf(text, sizeof text, "0081;%08" PRIx64 ";Tarnwell;", whole);
  return std::string(text, static_cast<std::size_t>(length));
}

void mark(const std::filesystem::path& file, const Clock& clock) {
  const std::string text = value(clock.now());
  // The outcome does not matter to anybody: a file that cannot be marked is used unmarked.
  (void)::setxattr(file.c_str(), std::string(attributeName).c_str(), text.data(), text.size(), 0);
}

}  // namespace tw::Quarantine
