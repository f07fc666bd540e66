#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/foundation/Date.h"

namespace tw {

namespace platform {
class FileLocations;
}

// Locations in the app-group container, the directory all processes share, and the two
// clean-up passes over its temporary directories.
//
// The root is, first match wins: `overrideURL()`; the app group's container (Linux: see
// platform::FileLocations), or its flavour subdirectory when the main bundle has a flavour;
// "Tarnwell" in the user's application-support directory, or in the temporary directory when
// there is none. Directories are created 0700 on first use (errors ignored: the caller's first
// file operation fails and is handled there); database files are not created here.
//
// Thread safety: every function may be called from any thread. Set the override once at
// start-up; the purges may run while other components write into the directories they walk.
namespace SharedContainer {

// Plaintext sources of queued uploads, inside "tmp-plain", in this order.
inline constexpr std::array<std::string_view, 3> durableUploadDirectories = {"uploads", "camera",
                                                                             "share-inbox"};

// The container root, created.
std::filesystem::path url(std::string_view appGroup);
// The same with the given locations and main-bundle flavour.
std::filesystem::path url(std::string_view appGroup, const platform::FileLocations& locations,
                          const std::optional<std::string>& flavour);

// The same root, without creating anything.
std::filesystem::path location(std::string_view appGroup);
std::filesystem::path location(std::string_view appGroup, const platform::FileLocations& locations,
                               const std::optional<std::string>& flavour);

// Whether `path` is the root of `appGroup` or lies below it, compared with the symbolic links
// of the parts that exist resolved on both sides. Creates nothing.
bool contains(std::string_view appGroup, const std::filesystem::path& path);

// The root with `name` appended, created with any missing parents.
std::filesystem::path directory(std::string_view name, std::string_view appGroup);

// Directories of the app group `TWIdentifiers::appGroup`.
std::filesystem::path cipherStaging();      // "tmp-cipher"
std::filesystem::path plaintextTemp();      // "tmp-plain"
std::filesystem::path importStaging();      // "tmp-import"
std::filesystem::path offline();            // "Offline"
std::filesystem::path noteDrafts();         // "NoteDrafts"
std::filesystem::path databaseURL();        // "db/index.sqlite" (directory created)
std::filesystem::path statusDatabaseURL();  // "db/status.sqlite" (directory created)

// Process-wide replacement of the whole root (no flavour subdirectory is added).
std::optional<std::filesystem::path> overrideURL();
void setOverrideURL(std::optional<std::filesystem::path> url);

// Deletes entries directly in "tmp-plain" older than `olderThan` seconds at `now` (entries
// whose name begins with "fp-": older than the larger of that and seven days); the durable
// upload directories are kept. An entry's age is `now` minus the later of its modification
// and status-change times, so something just copied or moved in with an old modification
// time is not taken at once; an entry whose times cannot be read counts as infinitely old.
// Failures are ignored.
void purgePlaintextTemp(double olderThan, Date now);

// Deletes files under "tmp-plain/uploads", "tmp-plain/camera", "tmp-plain/share-inbox" and
// "tmp-import" that are not in `referenced` (compared as lexically normal paths) and older
// than `graceAge` seconds (age as above), then the directories the pass left empty. Only
// files are deleted, one at a time, and a directory only when it is empty: nothing is deleted
// wholesale, so a directory that cannot be listed keeps its contents. Symbolic links are
// deleted as links, never followed. Failures are ignored.
void purgeUnreferencedUploadSources(const std::set<std::string>& referenced, double graceAge,
                                    Date now);

}  // namespace SharedContainer
}  // namespace tw
