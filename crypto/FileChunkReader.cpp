#include "crypto/FileChunkReader.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "crypto/ChunkCrypto.h"
#include "crypto/ReadOnlyFile.h"
#include "crypto/TWCryptoError.h"

namespace tw {

FileChunkReader::FileChunkReader(std::filesystem::path path, std::int64_t chunkSize)
    : path_(std::move(path)), chunkSize_(chunkSize) {
  if (chunkSize <= 0) throw TWCryptoError::sizeMismatch();
  struct stat info {};
  if (::stat(path_.c_str(), &info) != 0) {
    const std::error_code error(errno, std::generic_category());
    throw std::filesystem::filesystem_error("stat", path_, error);
  }
  plainSize_ = static_cast<std::int64_t>(info.st_size);
  chunkCount_ = ChunkCrypto::chunkCount(plainSize_, chunkSize_);
}

ByteBuffer FileChunkReader::plainChunk(std::int64_t index) const {
  if (index < 0 || index >= chunkCount_) throw TWCryptoError::invalidChunkIndex();
  const std::int64_t offset = index * chunkSize_;
  const std::int64_t expected = std::min(chunkSize_, plainSize_ - offset);
  ReadOnlyFile file(path_);
  // Asking for one byte more than expected (within the chunk) is enough to see growth.
  const auto want =
      static_cast<std::size_t>(std::min(chunkSize_, std::max<std::int64_t>(expected, 0) + 1));
  ByteBuffer plain(want);
  const std::size_t got = file.readAt(offset, plain.data(), want);
  if (static_cast<std::int64_t>(got) != expected) throw TWCryptoError::fileChangedDuringRead();
  plain.resize(got);
  return plain;
}

ByteBuffer FileChunkReader::encryptedChunk(std::int64_t index, ByteView fk) const {
  const ByteBuffer plain = plainChunk(index);
  return ChunkCrypto::encryptChunk(fk, index, chunkCount_, plain);
}

}  // namespace tw
