#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/foundation/Bytes.h"
#include "core/foundation/Date.h"
#include "core/foundation/SQLiteDatabase.h"
#include "crypto/EntryMeta.h"

namespace tw {

// One row of the local index's `items` table: a remote file or folder with its decrypted name.
// A plain value; the local index builds it from rows and every component that shows or syncs
// the tree consumes it. Identified by `id`; equality and hashing cover every field.
struct IndexItem {
  std::string id;
  bool isFolder = false;
  std::optional<std::string> parentId;  // absent for the account's root folder
  std::string name;
  std::optional<std::string> mime;
  std::int64_t size = 0;
  std::optional<std::string> sha256;
  std::optional<Date> mtime;
  std::optional<std::string> blobId;
  std::int64_t encryptedSize = 0;
  std::int64_t chunkCount = 0;
  std::optional<Bytes> wrappedFileKey;
  std::int64_t version = 0;
  bool hasThumbnail = false;
  Bytes metaEnc;
  std::optional<std::string> nameBlindIndex;
  std::optional<Date> createdAt;
  std::optional<Date> updatedAt;
  std::optional<Date> deletedAt;
  std::optional<std::string> createdByDeviceId;
  std::int64_t seq = 0;

  // Reads the columns of an `items` row; a column the query did not select reads as missing.
  // Never fails: missing or unreadable values give the field's empty value.
  static IndexItem fromRow(const SQLRow& row);

  // The item is in the server's trash (or deleted there).
  bool isDeleted() const { return deletedAt.has_value(); }

  // The plaintext metadata rebuilt from the row, for sealing it again (after a rename, say):
  // absent for a folder and for a file without `sha256`. The name in NFC, the MIME type
  // "application/octet-stream" when absent, `mtime` as ISO-8601 text.
  std::optional<FileMeta> fileMeta() const;

  // `mtime`, else `updatedAt`, else `distantPast`.
  Date displayModified() const;

  // The title to show: a file named by a bare UUID (any letter case, any extension), as
  // cameras and web uploaders name files, reads as its kind ("Video", "Photo", "File" by MIME
  // type) with the abbreviated date of `mtime`, else `createdAt`, in the current locale
  // ("Photo, Mar 5, 2025"); every other name, and every folder, is shown as it is.
  std::string displayName() const;

  // The file came in through a drop link: its blob id carries the received-drop prefix.
  bool isReceivedThroughDrop() const;

  bool operator==(const IndexItem&) const = default;
};

// The date that sorts before every real one (0001-01-01T00:00:00Z).
inline constexpr Date distantPast{-62135769600.0};

// An item with its path below the folder it was listed from: the names of the intermediate
// folders and of the item joined by "/", no leading separator. Each name is one component.
struct IndexedPath {
  std::string relativePath;
  IndexItem item;

  bool operator==(const IndexedPath&) const = default;
};

enum class SortOrder { ascending, descending };

// One key of a display ordering: compares two items by that key alone.
struct ItemComparator {
  std::function<std::weak_ordering(const IndexItem&, const IndexItem&)> compare;
  SortOrder order = SortOrder::ascending;

  // The name in canonical (NFC) code-point order.
  static ItemComparator name(SortOrder order = SortOrder::ascending);
  static ItemComparator size(SortOrder order = SortOrder::ascending);
  static ItemComparator displayModified(SortOrder order = SortOrder::ascending);
};

// A sorted copy for display: folders before files, then the comparators in turn, then the names
// as a file browser orders them (case-insensitive, digit runs by value, current locale), then
// the ids. Fully determined for any list of comparators, the empty list included.
std::vector<IndexItem> sortedForDisplay(std::vector<IndexItem> items,
                                        const std::vector<ItemComparator>& comparators);

}  // namespace tw

template <>
struct std::hash<tw::IndexItem> {
  std::size_t operator()(const tw::IndexItem& item) const noexcept;
};

template <>
struct std::hash<tw::IndexedPath> {
  std::size_t operator()(const tw::IndexedPath& path) const noexcept;
};
