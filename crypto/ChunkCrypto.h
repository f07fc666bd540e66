#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "crypto/CryptoBytes.h"

namespace tw {

// The chunked file format. A file of `size` bytes is cut into n chunks of `chunkSize` bytes
// (the last one shorter; an empty file is one empty chunk), each encrypted on its own with
// AES-256-GCM under the file key:
//
//   encrypted chunk i = ciphertext | 16-byte tag
//   nonce          = 8 zero bytes | i (uint32 big-endian)                 (not stored)
//   associated data = UTF-8 of CryptoContext::chunk | i (uint32 BE) | n (uint32 BE)
//
// and the uploaded object is the encrypted chunks back to back, so chunk i starts at
// i * (chunkSize + 16). Because index and count are authenticated, a chunk that is moved,
// comes from another file, or an object cut short or lengthened by whole chunks fails to
// verify. A plaintext chunk holds at most TWCrypto::chunkSize bytes whatever `chunkSize` says.
//
// Thread safety: every function is stateless and may run on any thread at the same time; each
// file operation opens and closes its own descriptor. A chunk size of 0 or less is refused with
// sizeMismatch; file errors are std::filesystem::filesystem_error; a stop request throws
// CancellationError.

// The result of whole-file encryption.
struct EncryptSummary {
  std::string sha256;              // lower-case hex SHA-256 of the plaintext as read
  std::int64_t plainSize = 0;      // bytes read
  std::int64_t chunkCount = 0;     // chunks written
  std::int64_t encryptedSize = 0;  // plainSize + 16 * chunkCount
  bool operator==(const EncryptSummary&) const = default;
};

// A half-open byte range [lowerBound, upperBound).
struct ByteRange {
  std::int64_t lowerBound = 0;
  std::int64_t upperBound = 0;
  bool operator==(const ByteRange&) const = default;
};

// The digest of a file and the number of bytes it covers.
struct FileDigest {
  Bytes hash;  // 32 raw bytes
  std::int64_t size = 0;
  bool operator==(const FileDigest&) const = default;
};

namespace ChunkCrypto {

// 32 random bytes.
SecretBytes generateFileKey();

// 1 for a size of 0 or less, else ceil(size / chunkSize).
std::int64_t chunkCount(std::int64_t plainSize, std::int64_t chunkSize);
// size + 16 * chunkCount; sizeMismatch when that does not fit 64 bits.
std::int64_t encryptedSize(std::int64_t plainSize, std::int64_t chunkSize);
// Where encrypted chunk `index` lies in an object of `encryptedSize` bytes. An index that names
// no chunk of the object throws invalidChunkIndex. `chunkCount` is not used.
ByteRange encryptedRange(std::int64_t index, std::int64_t chunkCount, std::int64_t encryptedSize,
                         std::int64_t chunkSize);

// Checks in this order: key length (invalidKeyLength), index and count (invalidChunkIndex),
// plaintext over 10485760 bytes (sizeMismatch).
ByteBuffer encryptChunk(ByteView fk, std::int64_t index, std::int64_t chunkCount, ByteView plain);
// encryptChunk without a second buffer: the plaintext in the first `plainSize` bytes of `buffer`
// becomes the ciphertext and the tag is written after it. Returns the encrypted chunk, the first
// plainSize + 16 bytes of `buffer`. Besides encryptChunk's checks, a buffer shorter than that
// throws sizeMismatch.
ByteView encryptChunkInPlace(ByteView fk, std::int64_t index, std::int64_t chunkCount,
                             std::span<std::uint8_t> buffer, std::size_t plainSize);
// Checks in this order: key length, index and count, over 10485776 bytes (sizeMismatch), under
// 16 bytes (malformedSealed), authentication (authenticationFailed).
ByteBuffer decryptChunk(ByteView fk, std::int64_t index, std::int64_t chunkCount, ByteView cipher);
// decryptChunk without a second buffer: the plaintext replaces the ciphertext at the start of
// `chunk` and is returned as a view of it. After a failure `chunk` holds no usable bytes.
ByteView decryptChunkInPlace(ByteView fk, std::int64_t index, std::int64_t chunkCount,
                             std::span<std::uint8_t> chunk);

// Reads the file one chunk at a time, hashes it and hands each encrypted chunk to the sink in
// order. The size is taken once at the start; a file that then grows or shrinks throws
// fileChangedDuringRead (only byte counts are compared). Memory stays at one plaintext chunk
// plus the encrypted chunk the sink holds.
using EncryptedChunkSink = std::function<void(std::int64_t index, ByteBuffer encrypted)>;
EncryptSummary encryptFile(const std::filesystem::path& path, ByteView fk, std::int64_t chunkSize,
                           const EncryptedChunkSink& sink, std::stop_token stop = {});

// Fetches chunks 0..n-1 from the source, decrypts them in order and hands every plaintext
// chunk but the last to the sink at once. The last is handed over only after the whole file's
// digest matched `expectedSHA256` (when given), so a consumer never receives the end of a file
// that fails its check (hashMismatch).
using EncryptedChunkSource = std::function<ByteBuffer(std::int64_t index)>;
using PlainChunkSink = std::function<void(ByteBuffer plain)>;
void decryptChunks(ByteView fk, std::int64_t chunkCount,
                   const std::optional<std::string>& expectedSHA256,
                   const EncryptedChunkSource& source, const PlainChunkSink& sink,
                   std::stop_token stop = {});

// SHA-256 of a file read `bufferSize` bytes at a time (callers use 4 MiB). A buffer size of 0
// or less throws sizeMismatch.
FileDigest sha256OfFile(const std::filesystem::path& path, std::int64_t bufferSize,
                        std::stop_token stop = {});

// A thumbnail sealed under its file key with CryptoContext::thumb.
Bytes sealThumbnail(ByteView fk, ByteView bytes);
Bytes openThumbnail(ByteView fk, ByteView sealed);

}  // namespace ChunkCrypto
}  // namespace tw
