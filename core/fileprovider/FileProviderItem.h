#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/index/IndexItem.h"
#include "platform/fileprovider/FileProviderTypes.h"

namespace tw {

// One item of the local index as the File Provider system sees it. Every property is computed
// from the row on each read; nothing is cached.
//
// The account's root folder is the root container: its identifier is the root container's and
// its file name "Tarnwell"; every other item's identifier is its server id. Versions:
//  - content: "<id>:<version>:<blobId>" (no blob id: nothing after the second colon), so it
//    changes exactly when the server's version or the content blob changes;
//  - metadata: "<name>|<parentId>|<updatedAt>|<true when deleted, else false>", with updatedAt
//    in seconds as the shortest fixed-notation text that reads back to the same double, always
//    with a fractional part ("0.0" when absent), so it changes on rename, move, any update on
//    the server, trash and restore.
//
// Immutable: may be read from any thread.
class FileProviderItem final : public platform::FileProviderItemProtocol {
 public:
  FileProviderItem(IndexItem item, std::string rootId);

  // The identifier of the item with server id `id`.
  static platform::FileProviderItemIdentifier identifier(std::string_view id,
                                                         std::string_view rootId);
  // The server id of an identifier: the root container stands for `rootId`.
  static std::string serverId(std::string_view identifier, std::string_view rootId);
  // The server version number a version carries (the second ":"-separated piece of its content
  // version, an optionally signed decimal within 64 bits); absent when there is none or the
  // bytes are not UTF-8.
  static std::optional<std::int64_t> serverVersion(
      const std::optional<platform::FileProviderItemVersion>& version);
  // The metadata version's form of a date: see above.
  static std::string versionText(double seconds);

  const IndexItem& item() const { return item_; }
  const std::string& rootId() const { return rootId_; }

  platform::FileProviderItemIdentifier itemIdentifier() const override;
  // The trash when the item is deleted; its parent unless that is the root folder; else the
  // root container (also for the root itself and for items without a parent).
  platform::FileProviderItemIdentifier parentItemIdentifier() const override;
  std::string filename() const override;
  // Folders: the folder type. Else the type of the name's extension unless that is a directory
  // type (an unknown extension gives a dynamic data type), else the type of `mime` unless that
  // is a directory type, else data.
  platform::UTType contentType() const override;
  // Reading, writing, reparenting, renaming, trashing and deleting, for every item.
  platform::FileProviderItemCapabilities capabilities() const override;
  platform::FileProviderItemVersion itemVersion() const override;
  // Absent for folders.
  std::optional<std::int64_t> documentSize() const override;
  std::optional<Date> creationDate() const override;
  // `mtime`, else `updatedAt`.
  std::optional<Date> contentModificationDate() const override;

 private:
  bool isRoot() const { return item_.id == rootId_; }

  // Constant after construction.
  const IndexItem item_;
  const std::string rootId_;
};

}  // namespace tw
