#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "devserver/Http.h"

// The server's storage of opaque bytes under its data directory: the parts of open uploads,
// finished blobs and sealed thumbnails. A blob is kept as the parts it was uploaded in (one
// encrypted chunk each, `kPartSize` bytes but the last), so completing an upload is a rename and
// a byte range is read from the parts it touches. File names come only from ids that the caller
// has validated (UUIDs, lower-case hex), so no name from a request can leave the directory.
//
// The directory must be empty or one this server used before (it carries a marker file); what an
// earlier run left there is removed, since the state that described it lived in memory. A write
// that fails (a full disk) leaves no file behind.
//
// Thread safety: every method may be called from any thread. The store keeps no index of its
// own; the caller's state decides which blobs exist and serialises changes to one upload or blob.
// `stage` writes without any lock so that a large part is written while other requests run.
namespace tw::devserver {

class BlobStore {
 public:
  static constexpr std::int64_t kChunkSize = 10485760;
  static constexpr std::int64_t kTagSize = 16;  // the GCM tag after each encrypted chunk
  static constexpr std::int64_t kPartSize = kChunkSize + kTagSize;
  // The file that marks a directory this server has used.
  static constexpr const char* kMarkerName = ".tarnwell-devserver";

  // Throws std::runtime_error when `root` is a non-empty directory without the marker.
  explicit BlobStore(std::filesystem::path root);

  // Writes `bytes` to a fresh file in the staging area and returns its path. The caller places
  // or discards it; a failed write leaves nothing behind.
  std::filesystem::path stage(std::string_view bytes) const;
  void discard(const std::filesystem::path& staged) const noexcept;

  void placePart(const std::filesystem::path& staged, const std::string& uploadId,
                 std::int64_t partNumber) const;
  void removeUpload(const std::string& uploadId) const noexcept;
  // Moves the upload's parts into place as the account's blob (a blob already there is kept).
  void commitUpload(const std::string& uploadId, const std::string& accountId,
                    const std::string& blobId) const;
  // Stores `bytes` as a blob, cut into parts.
  void storeBlob(const std::string& accountId, const std::string& blobId,
                 std::string_view bytes) const;
  // A body that reads `length` bytes of the blob from `offset` when it is sent.
  std::shared_ptr<const BodySource> blobRange(const std::string& accountId,
                                              const std::string& blobId, std::int64_t offset,
                                              std::int64_t length) const;
  void removeBlob(const std::string& accountId, const std::string& blobId) const noexcept;

  void placeThumbnail(const std::filesystem::path& staged, const std::string& accountId,
                      const std::string& fileId) const;
  std::optional<std::string> thumbnail(const std::string& accountId,
                                       const std::string& fileId) const;
  void removeThumbnail(const std::string& accountId, const std::string& fileId) const noexcept;

  void removeAccount(const std::string& accountId) const noexcept;
  void clear() const;

 private:
  std::filesystem::path blobDir(const std::string& accountId, const std::string& blobId) const;

  const std::filesystem::path root_;  // constant after construction
};

}  // namespace tw::devserver
