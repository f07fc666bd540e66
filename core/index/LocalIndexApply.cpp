// Turning the server's folder and file records into index items: opening the sealed metadata
// with the master key, and the placeholder of a record whose metadata does not open.

#include "core/foundation/CheckedArithmetic.h"
#include "core/foundation/TWJSON.h"
#include "core/foundation/Text.h"
#include "core/index/IndexSupport.h"
#include "core/index/LocalIndex.h"
#include "crypto/MasterKey.h"
#include "crypto/TWCrypto.h"

namespace tw {

using namespace index_detail;

namespace {

// The name shown for a record whose metadata does not open, so that it still lists and can be
// moved or deleted: "(undecryptable " + the first 8 characters of the id + ")".
std::string placeholderName(const std::string& id) {
  std::string prefix;
  const auto characters = Text::graphemes(id);
  for (std::size_t i = 0; i < characters.size() && i < 8; ++i) prefix += characters[i];
  return "(undecryptable " + prefix + ")";
}

// The opened metadata, or nothing when it does not open: a wrong key, a damaged or foreign box
// and a plaintext that is no metadata all look the same here.
std::optional<EntryMeta> openedMeta(const MasterKey& mk, const Bytes& sealed) {
  try {
    return mk.openMeta(ByteView(sealed));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The plaintext size of a file whose metadata does not open, from its ciphertext size; never
// negative, and saturating where the server's numbers leave the 64-bit range.
std::int64_t placeholderSize(std::int64_t encryptedSize, std::int64_t chunkCount) {
  const std::int64_t size =
      saturatingSubtract(encryptedSize, saturatingMultiply(TWCrypto::gcmTagSize, chunkCount));
  return size > 0 ? size : 0;
}

}  // namespace

IndexItem LocalIndex::itemFor(const RemoteFolder& folder, const MasterKey& mk) {
  IndexItem item;
  item.id = folder.id;
  item.isFolder = true;
  item.parentId = folder.parentId;
  if (folder.parentId) {
    const auto meta = folder.metaEnc ? openedMeta(mk, *folder.metaEnc) : std::nullopt;
    item.name = meta ? meta->name() : placeholderName(folder.id);
  }
  item.metaEnc = folder.metaEnc.value_or(Bytes());
  item.nameBlindIndex = folder.nameBlindIndex;
  item.createdAt = folder.createdAt;
  item.updatedAt = folder.updatedAt;
  item.deletedAt = folder.deletedAt;
  item.seq = folder.seq.value_or(0);
  return item;
}

IndexItem LocalIndex::itemFor(const RemoteFile& file, const MasterKey& mk) {
  IndexItem item;
  item.id = file.id;
  item.isFolder = false;
  item.parentId = file.folderId;
  const auto meta = openedMeta(mk, file.metaEnc);
  if (meta && meta->isFile()) {
    const auto& fileMeta = std::get<FileMeta>(meta->value());
    item.name = fileMeta.name;
    item.mime = fileMeta.mime;
    item.size = fileMeta.size;
    item.sha256 = fileMeta.sha256;
    if (fileMeta.mtime) item.mtime = TWJSON::parseDate(*fileMeta.mtime);
  } else {
    item.name = placeholderName(file.id);
    item.size = placeholderSize(file.encryptedSize, file.chunkCount);
  }
  item.blobId = file.blobId;
  item.encryptedSize = file.encryptedSize;
  item.chunkCount = file.chunkCount;
  item.wrappedFileKey = file.wrappedFileKey;
  item.version = file.version;
  item.hasThumbnail = file.hasThumbnail.value_or(false);
  item.metaEnc = file.metaEnc;
  item.nameBlindIndex = file.nameBlindIndex;
  item.createdAt = file.createdAt;
  item.updatedAt = file.updatedAt;
  item.deletedAt = file.deletedAt;
  item.createdByDeviceId = file.createdByDeviceId;
  item.seq = file.seq.value_or(0);
  return item;
}

// The metadata is opened before the mutex is taken: it is pure computation and other callers
// of the index need not wait for it.

IndexItem LocalIndex::apply(const RemoteFolder& folder, const MasterKey& mk) {
  IndexItem item = itemFor(folder, mk);
  upsert(item);
  return item;
}

IndexItem LocalIndex::apply(const RemoteFile& file, const MasterKey& mk) {
  IndexItem item = itemFor(file, mk);
  upsert(item);
  return item;
}

IndexItem LocalIndex::Batch::apply(const RemoteFolder& folder, const MasterKey& mk) {
  IndexItem item = itemFor(folder, mk);
  upsert(item);
  return item;
}

IndexItem LocalIndex::Batch::apply(const RemoteFile& file, const MasterKey& mk) {
  IndexItem item = itemFor(file, mk);
  upsert(item);
  return item;
}

}  // namespace tw
