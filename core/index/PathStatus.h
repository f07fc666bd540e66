#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace tw {

// The sync state of one local path, shared with the Finder badges; the raw value is stored in
// the status database and doubles as the badge identifier.
enum class PathStatus { synced, syncing, queued, conflict, error, excluded };

inline constexpr std::array<PathStatus, 6> kAllPathStatuses = {
    PathStatus::synced,   PathStatus::syncing, PathStatus::queued,
    PathStatus::conflict, PathStatus::error,   PathStatus::excluded};

std::string_view rawValue(PathStatus status);
// Exact raw values only (letter case included).
std::optional<PathStatus> pathStatusFromRaw(std::string_view raw);
inline std::string_view badgeIdentifier(PathStatus status) { return rawValue(status); }

}  // namespace tw
