#pragma once

#include <cstdint>
#include <filesystem>

#include "crypto/CryptoBytes.h"

namespace tw {

// Random access to the plaintext chunks of a local file, for uploads that put parts in any
// order and resume. The size is taken once, when the reader is made; each read opens the file
// anew and notices a change only through byte counts (fileChangedDuringRead).
//
// Thread safety: a value; its const methods may run on several threads at once.
class FileChunkReader {
 public:
  // Reads the file's size (a filesystem_error when its attributes cannot be read). A chunk
  // size of 0 or less throws sizeMismatch.
  FileChunkReader(std::filesystem::path path, std::int64_t chunkSize);

  // The plaintext of chunk `index`, read now. invalidChunkIndex outside 0..<chunkCount.
  ByteBuffer plainChunk(std::int64_t index) const;
  // encryptChunk of plainChunk(index) with this reader's chunk count.
  ByteBuffer encryptedChunk(std::int64_t index, ByteView fk) const;
  // The same, read into `buffer` and sealed there in place; the result is a view of `buffer`.
  // The buffer only grows (to one chunk and its tag at most), so a caller that keeps it for
  // every part allocates once.
  ByteView encryptedChunk(std::int64_t index, ByteView fk, ByteBuffer& buffer) const;

  const std::filesystem::path& path() const { return path_; }
  std::int64_t plainSize() const { return plainSize_; }
  std::int64_t chunkCount() const { return chunkCount_; }
  std::int64_t chunkSize() const { return chunkSize_; }

 private:
  // Reads chunk `index` to the start of `buffer`, leaving at least `spare` bytes after it;
  // returns the plaintext's size.
  std::size_t read(std::int64_t index, ByteBuffer& buffer, std::size_t spare) const;

  std::filesystem::path path_;
  std::int64_t plainSize_ = 0;
  std::int64_t chunkCount_ = 0;
  std::int64_t chunkSize_ = 0;
};

}  // namespace tw
