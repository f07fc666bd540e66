/*
 * Copies an item into a record by calling its getters one after another, so the item must not
 * change meanwhile if the fields are to agree with each other.
 */
#include "platform/fileprovider/FileProviderItemRecord.h"

namespace tw::platform {

FileProviderItemRecord FileProviderItemRecord::of(const FileProviderItemProtocol& item) {
  FileProviderItemRecord record;
  record.identifier = item.itemIdentifier();
  record.parent = item.parentItemIdentifier();
  record.name = item.filename();
  record.type = item.contentType();
  record.itemCapabilities = item.capabilities();
  record.version = item.itemVersion();
  record.size = item.documentSize();
  record.created = item.creationDate();
  record.modified = item.contentModificationDate();
  return record;
}

}  // namespace tw::platform
