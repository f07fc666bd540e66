/*
 * Maps each path state to its stored text and back; the reverse lookup compares against the
 * forward mapping, so both directions share one spelling.
 */
#include "core/index/PathStatus.h"

namespace tw {

std::string_view rawValue(PathStatus status) {
  switch (status) {
    case PathStatus::synced:
      return "synced";
    case PathStatus::syncing:
      return "syncing";
    case PathStatus::queued:
      return "queued";
    case PathStatus::conflict:
      return "conflict";
    case PathStatus::error:
      return "error";
    case PathStatus::excluded:
      return "excluded";
  }
  // Reached only by a value outside the enumerators, such as a cast integer.
  return "synced";
}

std::optional<PathStatus> pathStatusFromRaw(std::string_view raw) {
  for (auto status : kAllPathStatuses) {
    if (rawValue(status) == raw) return status;
  }
  return std::nullopt;
}

}  // namespace tw
