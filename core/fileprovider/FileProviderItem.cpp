/*
 * Presents one index row as the item the File Provider system sees and translates ids between the
 * two sides. The root folder has a server id here and a fixed container identifier there;
 * `identifier` and `serverId` convert between them and must remain each other's inverse. The
 * item's properties are worked out on request from the row and the root id held since
 * construction. `itemVersion` writes the server's version number into the content version and
 * `serverVersion` reads it back, so the two formats must change together.
 */
#include "core/fileprovider/FileProviderItem.h"

#include <charconv>
#include <utility>

#include "core/foundation/CheckedArithmetic.h"
#include "core/foundation/Naming.h"
#include "core/foundation/Text.h"

namespace tw {

namespace FileProviderContainer = platform::FileProviderContainer;
using platform::UTType;

FileProviderItem::FileProviderItem(IndexItem item, std::string rootId)
    : item_(std::move(item)), rootId_(std::move(rootId)) {}

platform::FileProviderItemIdentifier FileProviderItem::identifier(std::string_view id,
                                                                  std::string_view rootId) {
  if (id == rootId) return std::string(FileProviderContainer::root);
  return std::string(id);
}

std::string FileProviderItem::serverId(std::string_view identifier, std::string_view rootId) {
  if (identifier == FileProviderContainer::root) return std::string(rootId);
  return std::string(identifier);
}

// Reads the number between the first two colons: "f1:7:b9" gives 7, and so does "f1:7", where the
// rest of the text is taken. This relies on ids that contain no colon. A missing version, invalid
// UTF-8 or a text without a colon gives nullopt.
std::optional<std::int64_t> FileProviderItem::serverVersion(
    const std::optional<platform::FileProviderItemVersion>& version) {
  if (!version) return std::nullopt;
  const std::string_view text = textOf(version->contentVersion);
  if (!Text::isValidUTF8(text)) return std::nullopt;
  const auto first = text.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  const auto rest = text.substr(first + 1);
  return parseDecimal(rest.substr(0, rest.find(':')));
}

std::string FileProviderItem::versionText(double seconds) {
  char buffer[512];  // the longest fixed form of a double has 309 digits before the point
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, seconds, std::chars_format::fixed);
  std::string text(buffer, result.ptr);
  // Whole numbers come out without a point, so 1700000000 becomes "1700000000.0" while 0.5 stays
  // as it is. Infinity and NaN contain letters and are left alone.
  if (text.find_first_not_of("-0123456789") == std::string::npos) text += ".0";
  return text;
}

platform::FileProviderItemIdentifier FileProviderItem::itemIdentifier() const {
  return identifier(item_.id, rootId_);
}

platform::FileProviderItemIdentifier FileProviderItem::parentItemIdentifier() const {
  // Tested first, so a deleted item reports the trash whatever its parent is. After that, a
  // missing parent and the root's server id both lead to the root container.
  if (item_.isDeleted()) return std::string(FileProviderContainer::trash);
  if (item_.parentId && *item_.parentId != rootId_) return *item_.parentId;
  return std::string(FileProviderContainer::root);
}

std::string FileProviderItem::filename() const { return isRoot() ? "Tarnwell" : item_.name; }

UTType FileProviderItem::contentType() const {
  if (item_.isFolder) return UTType::folder();
  // Turns down directory types, so that a file's name or MIME type cannot make it look like a
  // folder.
  const auto usable = [](const std::optional<UTType>& type) {
    return type && !type->conforms(UTType::directory());
  };
  // The extension is tried before the stored MIME type; plain data is the answer when neither
  // gives a usable type.
  const auto extension = Naming::pathExtension(item_.name);
  if (extension) {
    if (auto type = UTType::forExtension(*extension, UTType::data()); usable(type)) return *type;
  }
  if (item_.mime) {
    if (auto type = UTType::forMIMEType(*item_.mime, UTType::data()); usable(type)) return *type;
  }
  return UTType::data();
}

platform::FileProviderItemCapabilities FileProviderItem::capabilities() const {
  using namespace platform::FileProviderCapability;
  return reading | writing | reparenting | renaming | trashing | deleting;
}

platform::FileProviderItemVersion FileProviderItem::itemVersion() const {
  // Changes with new content but not with a rename or a move, which show in the metadata below. A
  // missing blob leaves the last part empty, as in "f1:7:".
  const std::string content =
      item_.id + ":" + std::to_string(item_.version) + ":" + item_.blobId.value_or("");
  const std::string metadata =
      item_.name + "|" + item_.parentId.value_or("") + "|" +
      versionText(item_.updatedAt ? item_.updatedAt->secondsSince1970 : 0) + "|" +
      (item_.isDeleted() ? "true" : "false");
  return {bytesOf(content), bytesOf(metadata)};
}

std::optional<std::int64_t> FileProviderItem::documentSize() const {
  if (item_.isFolder) return std::nullopt;
  return item_.size;
}

std::optional<Date> FileProviderItem::creationDate() const { return item_.createdAt; }

std::optional<Date> FileProviderItem::contentModificationDate() const {
  if (item_.mtime) return item_.mtime;
  return item_.updatedAt;
}

}  // namespace tw
