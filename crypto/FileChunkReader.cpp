/*
 * Reads a file one chunk at a time into a buffer and, on request, encrypts the chunk there. The
 * constructor fixes the size and chunk count; plain and encrypted reads both go through read(),
 * which compares the bytes it gets with that size. The encrypting path reserves room for the tag,
 * so sealing needs no second buffer.
 */
#include "crypto/FileChunkReader.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "crypto/ChunkCrypto.h"
#include "crypto/ReadOnlyFile.h"
#include "crypto/TWCrypto.h"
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

std::size_t FileChunkReader::read(std::int64_t index, ByteBuffer& buffer, std::size_t spare) const {
  if (index < 0 || index >= chunkCount_) throw TWCryptoError::invalidChunkIndex();
  const std::int64_t offset = index * chunkSize_;
  // The last chunk may be short: for 10 bytes in chunks of 4, index 2 starts at offset 8 and
  // expects 2.
  const std::int64_t expected = std::min(chunkSize_, plainSize_ - offset);
  ReadOnlyFile file(path_);
  // Asking for one byte more than expected (within the chunk) is enough to see growth.
  const auto want =
      static_cast<std::size_t>(std::min(chunkSize_, std::max<std::int64_t>(expected, 0) + 1));
  // In the same example index 2 asks for 3 bytes, and index 0 for 4, because the cap keeps a read
  // out of the next chunk.
  if (buffer.size() < want + spare) buffer.resize(want + spare);
  const std::size_t got = file.readAt(offset, buffer.data(), want);
  if (static_cast<std::int64_t>(got) != expected) throw TWCryptoError::fileChangedDuringRead();
  return got;
}

ByteBuffer FileChunkReader::plainChunk(std::int64_t index) const {
  ByteBuffer plain;
  // read() may leave the buffer one byte longer than a short last chunk, so it is cut to the count
  // returned.
  plain.resize(read(index, plain, 0));
  return plain;
}

ByteBuffer FileChunkReader::encryptedChunk(std::int64_t index, ByteView fk) const {
  ByteBuffer buffer;
  buffer.resize(encryptedChunk(index, fk, buffer).size());
  return buffer;
}

ByteView FileChunkReader::encryptedChunk(std::int64_t index, ByteView fk,
                                         ByteBuffer& buffer) const {
  const std::size_t plain = read(index, buffer, TWCrypto::gcmTagSize);
  return ChunkCrypto::encryptChunkInPlace(fk, index, chunkCount_, buffer, plain);
}

}  // namespace tw
