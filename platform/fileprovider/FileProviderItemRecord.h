#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/fileprovider/FileProviderTypes.h"

namespace tw::platform {

// An item as plain fields: what the system keeps of an answered item, and what crosses the
// channel to an extension program. Immutable once handed out as a FileProviderItemRef.
struct FileProviderItemRecord final : FileProviderItemProtocol {
  FileProviderItemIdentifier identifier;
  FileProviderItemIdentifier parent;
  std::string name;
  UTType type = UTType::data();
  FileProviderItemCapabilities itemCapabilities = 0;
  FileProviderItemVersion version;
  std::optional<std::int64_t> size;
  std::optional<Date> created;
  std::optional<Date> modified;

  FileProviderItemIdentifier itemIdentifier() const override { return identifier; }
  FileProviderItemIdentifier parentItemIdentifier() const override { return parent; }
  std::string filename() const override { return name; }
  UTType contentType() const override { return type; }
  FileProviderItemCapabilities capabilities() const override { return itemCapabilities; }
  FileProviderItemVersion itemVersion() const override { return version; }
  std::optional<std::int64_t> documentSize() const override { return size; }
  std::optional<Date> creationDate() const override { return created; }
  std::optional<Date> contentModificationDate() const override { return modified; }

  // The fields of any item.
  static FileProviderItemRecord of(const FileProviderItemProtocol& item);
};

}  // namespace tw::platform
