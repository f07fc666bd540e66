#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/foundation/Bytes.h"
#include "core/foundation/Date.h"
#include "platform/uti/UTType.h"

// The values that the File Provider system and an extension exchange: item identifiers,
// versions, pages, anchors, the bit sets of capabilities, changed fields and options, and the
// read-only item an extension answers with. Plain values: use them from any thread.
namespace tw::platform {

// An item's identifier: the extension's own text for an item, or one of the containers below.
using FileProviderItemIdentifier = std::string;

// The fixed container identifiers. None can equal a lower-case UUID (they hold letters outside
// a-f), and they use only the characters of notification names.
namespace FileProviderContainer {
inline constexpr std::string_view root = "container.root";
inline constexpr std::string_view workingSet = "container.working-set";
inline constexpr std::string_view trash = "container.trash";
}  // namespace FileProviderContainer

// The version of an item as the extension hands it out; the system gives it back unchanged
// as the base version of a later modification.
struct FileProviderItemVersion {
  Bytes contentVersion;
  Bytes metadataVersion;

  bool operator==(const FileProviderItemVersion&) const = default;
};

// Opaque to the system: where an item listing goes on, and the state a change listing starts
// from.
using FileProviderPage = Bytes;
using FileProviderSyncAnchor = Bytes;

// The pages the system starts a listing with, before any page of the extension's own.
namespace FileProviderInitialPage {
inline const FileProviderPage sortedByName = bytesOf("initial-page.sorted-by-name");
inline const FileProviderPage sortedByDate = bytesOf("initial-page.sorted-by-date");
}  // namespace FileProviderInitialPage

using FileProviderItemCapabilities = std::uint32_t;
namespace FileProviderCapability {
inline constexpr FileProviderItemCapabilities reading = 1;
inline constexpr FileProviderItemCapabilities writing = 2;
inline constexpr FileProviderItemCapabilities reparenting = 4;
inline constexpr FileProviderItemCapabilities renaming = 8;
inline constexpr FileProviderItemCapabilities trashing = 16;
inline constexpr FileProviderItemCapabilities deleting = 32;
}  // namespace FileProviderCapability

// What a modification changes (and, in a completion, what the extension has still to apply).
using FileProviderItemFields = std::uint32_t;
namespace FileProviderItemField {
inline constexpr FileProviderItemFields contents = 1;
inline constexpr FileProviderItemFields filename = 2;
inline constexpr FileProviderItemFields parentItemIdentifier = 4;
}  // namespace FileProviderItemField

using FileProviderCreateItemOptions = std::uint32_t;
namespace FileProviderCreateItemOption {
// The item may already exist on the server (the system re-sends a creation, say after a
// restore from a backup).
inline constexpr FileProviderCreateItemOptions mayAlreadyExist = 1;
}  // namespace FileProviderCreateItemOption

using FileProviderDeleteItemOptions = std::uint32_t;
namespace FileProviderDeleteItemOption {
inline constexpr FileProviderDeleteItemOptions recursive = 1;
}  // namespace FileProviderDeleteItemOption

// An item as the system sees it. Implementations are immutable, so an item may be read from
// any thread.
class FileProviderItemProtocol {
 public:
  virtual ~FileProviderItemProtocol() = default;

  virtual FileProviderItemIdentifier itemIdentifier() const = 0;
  virtual FileProviderItemIdentifier parentItemIdentifier() const = 0;
  virtual std::string filename() const = 0;
  virtual UTType contentType() const = 0;
  virtual FileProviderItemCapabilities capabilities() const = 0;
  virtual FileProviderItemVersion itemVersion() const = 0;
  virtual std::optional<std::int64_t> documentSize() const = 0;
  virtual std::optional<Date> creationDate() const = 0;
  virtual std::optional<Date> contentModificationDate() const = 0;
};

using FileProviderItemRef = std::shared_ptr<const FileProviderItemProtocol>;

// What the system knows of an item it asks the extension to create.
struct FileProviderItemTemplate {
  std::string filename;
  FileProviderItemIdentifier parentItemIdentifier;
  std::optional<UTType> contentType;  // absent when the system offers none
};

}  // namespace tw::platform
