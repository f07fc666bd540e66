#pragma once

#include <fcntl.h>

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/foundation/Date.h"
#include "crypto/ChunkDecryptor.h"
#include "crypto/CryptoBytes.h"

namespace tw {

// The plaintext of a download while it grows: a hidden file beside the destination holding the
// decrypted chunks 0, 1, 2 … back to back, so that a later attempt carries on after the last
// whole chunk. The name begins with ".tarnwell-", which the file-name rules ignore.
//
// The file is created 0600 (it holds plaintext) and opened for writing for the object's life;
// the destructor closes it and ignores errors, so every way out of a download closes it.
// File-system failures throw std::system_error.
//
// Thread safety: one object belongs to one job thread.
class PartialDownloadFile {
 public:
  // "<destination's directory>/.tarnwell-<transferId>.partial".
  static std::filesystem::path pathFor(const std::filesystem::path& destination,
                                       std::string_view transferId);

  // Opens the file, creating an empty one when none exists. With an open `directory` (which
  // must stay open for the object's life) the file is `path`'s name in it, so that nothing on
  // the way to that directory is looked up again.
  explicit PartialDownloadFile(std::filesystem::path path, int directory = AT_FDCWD);
  ~PartialDownloadFile();
  PartialDownloadFile(const PartialDownloadFile&) = delete;
  PartialDownloadFile& operator=(const PartialDownloadFile&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Where the download carries on: k = min(whole chunks in the file, chunkCount - 1), so the
  // last chunk is always fetched again. The first k chunks are read back into `decryptor`'s
  // running digest (they are not authenticated again; the whole-file check covers them), the
  // file is cut to k chunks and writing goes on at its end. Returns k.
  std::int64_t resume(ChunkDecryptor& decryptor, std::int64_t chunkSize);

  // Appends one decrypted chunk and starts writing it back to the disk.
  void append(ByteView plain);

  // Flushes the file to stable storage and closes it.
  void finish();

  // Sets the file's modification date (after finish). False when that fails.
  bool setModificationDate(Date date) const;

 private:
  std::filesystem::path path_;
  int directory_ = AT_FDCWD;
  std::filesystem::path name_;  // relative to directory_
  int fd_ = -1;
  std::int64_t end_ = 0;  // where the next chunk is written
};

}  // namespace tw
