#pragma once

// What an account leaves on a device besides its keychain items: rows of the local index and of
// the status database, and files in the container's working directories. The tests of session
// adoption and sign-out leave them and look at what remains.

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "core/index/LocalIndex.h"

namespace tw::testing_support {

// Every table of the local index.
inline constexpr std::array<std::string_view, 9> kIndexTables = {
    "items",         "kv",         "transfers", "sync_base",   "pinned",
    "camera_assets", "share_keys", "activity",  "item_journal"};

// The working directories of the container.
inline constexpr std::array<std::string_view, 5> kWorkingDirectories = {
    "Offline", "tmp-plain", "tmp-cipher", "tmp-import", "NoteDrafts"};

// The "lastSeq" that `leaveAccountData` stores.
inline constexpr std::int64_t kLeftLastSeq = 7;

// Leaves a row in each table of `index` ("lastSeq" among the kv rows), a status row and a root
// in the status database of the active container, and a file in each of its working
// directories.
void leaveAccountData(LocalIndex& index);

// Rows per table of `index`.
std::map<std::string, std::int64_t> indexRowCounts(LocalIndex& index);

// The working directories of the active container that exist (as directories or links).
std::set<std::string> presentWorkingDirectories();

// Rows per table of the active container's status database; empty when it has no such file,
// which this does not create.
std::map<std::string, std::int64_t> statusDatabaseRowCounts();

}  // namespace tw::testing_support
