/*
 * Answers from the type table's entry for the extension; an entry with an empty MIME type counts
 * as none.
 */
#include "platform/uti/MimeTypes.h"

#include "platform/uti/TypeTable.h"

namespace tw::platform::MimeTypes {

std::optional<std::string_view> forExtension(std::string_view extension) {
  const TypeTable::Entry* entry = TypeTable::forExtension(extension);
  if (entry == nullptr || entry->mime.empty()) return std::nullopt;
  return entry->mime;
}

}  // namespace tw::platform::MimeTypes
