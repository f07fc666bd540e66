/*
 * Encrypts and decrypts files as a row of AES-GCM chunks, each sealed under one file key with a
 * nonce made from its index and associated data that names its index and the chunk count. The
 * count must therefore be known before the first chunk is sealed. The size functions compute the
 * encrypted layout, the chunk functions check their arguments and seal or open one chunk, and the
 * file functions run them in index order between a source and a sink. Cancellation is polled
 * between chunks, not within one.
 */
#include "crypto/ChunkCrypto.h"

#include <algorithm>
#include <array>
#include <limits>

#include "core/foundation/CheckedArithmetic.h"
#include "core/foundation/Error.h"
#include "crypto/B64.h"
#include "crypto/ChunkDecryptor.h"
#include "crypto/CryptoContext.h"
#include "crypto/OpenSSLSupport.h"
#include "crypto/ReadOnlyFile.h"
#include "crypto/SHA256Hasher.h"
#include "crypto/TWCrypto.h"
#include "crypto/TWCryptoError.h"

namespace tw::ChunkCrypto {
namespace {

// Index and count are each stored in four bytes; a larger count would be cut off there and no
// longer be unique.
constexpr std::int64_t kMaxCount = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t kTag = openssl::gcmTagSize;

void requireKey(ByteView fk) {
  if (fk.size() != 32) throw TWCryptoError::invalidKeyLength(static_cast<std::int64_t>(fk.size()));
}

void requirePosition(std::int64_t index, std::int64_t count) {
  // A count of 0 or less is refused as well, since no index from 0 up lies below it.
  if (index < 0 || index >= count || count > kMaxCount) throw TWCryptoError::invalidChunkIndex();
}

void requireChunkSize(std::int64_t chunkSize) {
  if (chunkSize <= 0) throw TWCryptoError::sizeMismatch();
}

void putBigEndian32(std::uint8_t* out, std::int64_t value) {
  // The cast drops higher bits, so callers run requirePosition first. 258 is written as 00 00 01
  // 02.
  const auto v = static_cast<std::uint32_t>(value);
  out[0] = static_cast<std::uint8_t>(v >> 24);
  out[1] = static_cast<std::uint8_t>(v >> 16);
  out[2] = static_cast<std::uint8_t>(v >> 8);
  out[3] = static_cast<std::uint8_t>(v);
}

// The first eight bytes stay zero and the index fills bytes 8 to 11. The nonce depends on the
// index alone, so a key must not seal different contents at the same index: GCM loses its
// protection when a nonce repeats under a key.
std::array<std::uint8_t, openssl::gcmNonceSize> nonceOf(std::int64_t index) {
  std::array<std::uint8_t, openssl::gcmNonceSize> nonce{};
  putBigEndian32(nonce.data() + 8, index);
  return nonce;
}

// The label followed by index and count, each big-endian. A chunk moved to another position, or
// presented with another count after a file was shortened, fails authentication.
struct ChunkAAD {
  static constexpr std::size_t kLabel = CryptoContext::chunk.size();
  std::array<std::uint8_t, kLabel + 8> bytes{};
  ChunkAAD(std::int64_t index, std::int64_t count) {
    std::copy(CryptoContext::chunk.begin(), CryptoContext::chunk.end(), bytes.begin());
    putBigEndian32(bytes.data() + kLabel, index);
    putBigEndian32(bytes.data() + kLabel + 4, count);
  }
};

void checkCancelled(const std::stop_token& stop) {
  if (stop.stop_requested()) throw CancellationError();
}

}  // namespace

SecretBytes generateFileKey() {
  SecretBytes key(32);
  TWCrypto::fillRandom(key);
  return key;
}

std::int64_t chunkCount(std::int64_t plainSize, std::int64_t chunkSize) {
  requireChunkSize(chunkSize);
  // An empty file still has one chunk, which holds no plaintext but does carry a tag.
  if (plainSize <= 0) return 1;
  // Rounds up without adding to plainSize first, which could overflow. 25 bytes in chunks of 10
  // give 2 + 1 = 3.
  return plainSize / chunkSize + (plainSize % chunkSize != 0 ? 1 : 0);
}

std::int64_t encryptedSize(std::int64_t plainSize, std::int64_t chunkSize) {
  // Each chunk adds a 16-byte tag: 25 bytes in chunks of 10 become 25 + 3 * 16 = 73.
  const auto tags = checkedMultiply(chunkCount(plainSize, chunkSize), TWCrypto::gcmTagSize);
  const auto total = tags ? checkedAdd(plainSize, *tags) : std::nullopt;
  if (!total) throw TWCryptoError::sizeMismatch();
  return *total;
}

ByteRange encryptedRange(std::int64_t index, std::int64_t /*chunkCount*/,
                         std::int64_t encryptedSize, std::int64_t chunkSize) {
  requireChunkSize(chunkSize);
  // A sealed chunk is one tag longer than its plaintext. With chunks of 10 the stride is 26, so in
  // 73 encrypted bytes index 2 covers 52 up to 73, and index 3 would start at 78 and is refused.
  // Saturation is enough for the end, because it is capped at encryptedSize anyway.
  const std::int64_t stride = saturatingAdd(chunkSize, TWCrypto::gcmTagSize);
  const auto start = index < 0 ? std::nullopt : checkedMultiply(index, stride);
  if (!start || *start >= encryptedSize) throw TWCryptoError::invalidChunkIndex();
  return ByteRange{*start, std::min(saturatingAdd(*start, stride), encryptedSize)};
}

namespace {

// Seals `plain` into `out` (plain.size() + 16 bytes), which may be where `plain` lies.
void seal(ByteView fk, std::int64_t index, std::int64_t chunkCount, ByteView plain,
          std::uint8_t* out) {
  requireKey(fk);
  requirePosition(index, chunkCount);
  // The limit is the fixed TWCrypto::chunkSize, whatever size the caller divides by, so
  // encryptFile fails at the first chunk that exceeds it.
  if (plain.size() > static_cast<std::size_t>(TWCrypto::chunkSize))
    throw TWCryptoError::sizeMismatch();
  const auto nonce = nonceOf(index);
  const ChunkAAD aad(index, chunkCount);
  openssl::gcmSeal(fk, nonce, aad.bytes, plain, out);
}

// Opens `cipher` into `out` (cipher.size() - 16 bytes), which may be where `cipher` lies.
void open(ByteView fk, std::int64_t index, std::int64_t chunkCount, ByteView cipher,
          std::uint8_t* out) {
  requireKey(fk);
  requirePosition(index, chunkCount);
  if (cipher.size() > static_cast<std::size_t>(TWCrypto::encChunkSize))
    throw TWCryptoError::sizeMismatch();
  // Must come before the subtraction below, which would wrap around. Exactly one tag is allowed:
  // that is an empty chunk.
  if (cipher.size() < kTag) throw TWCryptoError::malformedSealed();
  const auto nonce = nonceOf(index);
  const ChunkAAD aad(index, chunkCount);
  // A wrong key, altered bytes and a wrong index or count all end in the same error.
  if (!openssl::gcmOpen(fk, nonce, aad.bytes, cipher.first(cipher.size() - kTag), cipher.last(kTag),
                        out))
    throw TWCryptoError::authenticationFailed();
}

}  // namespace

ByteBuffer encryptChunk(ByteView fk, std::int64_t index, std::int64_t chunkCount, ByteView plain) {
  // A plaintext over the limit is refused before anything is written.
  ByteBuffer out(std::min(plain.size(), static_cast<std::size_t>(TWCrypto::chunkSize)) + kTag);
  seal(fk, index, chunkCount, plain, out.data());
  return out;
}

ByteView encryptChunkInPlace(ByteView fk, std::int64_t index, std::int64_t chunkCount,
                             std::span<std::uint8_t> buffer, std::size_t plainSize) {
  // The first comparison protects the unsigned subtraction in the second. A plaintext of 100 bytes
  // needs a buffer of at least 116.
  if (plainSize > buffer.size() || buffer.size() - plainSize < kTag)
    throw TWCryptoError::sizeMismatch();
  seal(fk, index, chunkCount, ByteView(buffer.data(), plainSize), buffer.data());
  return ByteView(buffer.data(), plainSize + kTag);
}

ByteBuffer decryptChunk(ByteView fk, std::int64_t index, std::int64_t chunkCount, ByteView cipher) {
  // Clamping keeps the size valid for input that open is about to refuse: a text shorter than a
  // tag gives an empty buffer, and an oversized one does not lead to an oversized allocation.
  ByteBuffer out(std::clamp(cipher.size(), kTag, static_cast<std::size_t>(TWCrypto::encChunkSize)) -
                 kTag);
  open(fk, index, chunkCount, cipher, out.data());
  return out;
}

ByteView decryptChunkInPlace(ByteView fk, std::int64_t index, std::int64_t chunkCount,
                             std::span<std::uint8_t> chunk) {
  open(fk, index, chunkCount, chunk, chunk.data());
  // The plaintext lies at the front of the caller's buffer; the view leaves out the last 16 bytes
  // and lives no longer than that buffer.
  return ByteView(chunk.data(), chunk.size() - kTag);
}

EncryptSummary encryptFile(const std::filesystem::path& path, ByteView fk, std::int64_t chunkSize,
                           const EncryptedChunkSink& sink, std::stop_token stop) {
  requireChunkSize(chunkSize);
  ReadOnlyFile file(path);
  // The size is fixed here because the count derived from it goes into every chunk. The reads
  // below then have to match it exactly.
  const std::int64_t size = file.sizeBySeeking();
  const std::int64_t count = chunkCount(size, chunkSize);
  SHA256Hasher hasher;
  std::int64_t bytesRead = 0;
  // One plaintext buffer for the whole file. For the last chunk one byte more than expected is
  // asked for, which is all it takes to see that the file grew.
  ByteBuffer plain(static_cast<std::size_t>(std::min(chunkSize, size + 1)));
  for (std::int64_t i = 0; i < count; ++i) {
    checkCancelled(stop);
    // For 25 bytes in chunks of 10 the last chunk expects 25 - 20 = 5 and asks for 6, so a sixth
    // byte shows growth. An empty file expects 0 and asks for 1.
    const std::int64_t expected = i + 1 < count ? chunkSize : size - (count - 1) * chunkSize;
    const auto want = static_cast<std::size_t>(std::min(chunkSize, expected + 1));
    if (plain.size() < want) plain.resize(want);
    const std::size_t got = file.read(plain.data(), want);
    if (static_cast<std::int64_t>(got) != expected) throw TWCryptoError::fileChangedDuringRead();
    const ByteView chunk(plain.data(), got);
    hasher.update(chunk);
    bytesRead += static_cast<std::int64_t>(got);
    // Chunks reach the sink before the file has been read to its end, so what it collected counts
    // only once this function returns without throwing.
    sink(i, encryptChunk(fk, i, count, chunk));
  }
  // When the last chunk is full, no extra byte could be asked for in the loop, so growth shows up
  // here.
  std::uint8_t extra = 0;
  if (file.read(&extra, 1) != 0) throw TWCryptoError::fileChangedDuringRead();
  return EncryptSummary{hexString(hasher.finalize()), bytesRead, count,
                        bytesRead + static_cast<std::int64_t>(kTag) * count};
}

void decryptChunks(ByteView fk, std::int64_t chunkCount,
                   const std::optional<std::string>& expectedSHA256,
                   const EncryptedChunkSource& source, const PlainChunkSink& sink,
                   std::stop_token stop) {
  ChunkDecryptor decryptor(fk, chunkCount);
  // The last chunk is held back until finish has returned, so a failure there keeps the sink from
  // receiving a complete file. Earlier chunks have been delivered by then, and the receiver must
  // discard them if this throws.
  std::optional<ByteBuffer> held;
  for (std::int64_t i = 0; i < chunkCount; ++i) {
    checkCancelled(stop);
    const ByteBuffer cipher = source(i);
    ByteBuffer plain = decryptor.decrypt(i, cipher);
    if (i + 1 < chunkCount) {
      sink(std::move(plain));
    } else {
      held = std::move(plain);
    }
  }
  decryptor.finish(expectedSHA256);
  if (held) sink(std::move(*held));
}

FileDigest sha256OfFile(const std::filesystem::path& path, std::int64_t bufferSize,
                        std::stop_token stop) {
  // With an empty buffer a read would return 0, which the loop takes for the end of the file.
  if (bufferSize <= 0) throw TWCryptoError::sizeMismatch();
  ReadOnlyFile file(path);
  checkCancelled(stop);
  SHA256Hasher hasher;
  ByteBuffer buffer(static_cast<std::size_t>(bufferSize));
  std::int64_t total = 0;
  while (true) {
    const std::size_t got = file.read(buffer.data(), buffer.size());
    if (got == 0) break;
    // Hashes just the bytes this read delivered; the rest of the buffer may hold data from the
    // round before.
    hasher.update(ByteView(buffer.data(), got));
    total += static_cast<std::int64_t>(got);
    checkCancelled(stop);
  }
  return FileDigest{hasher.finalize(), total};
}

Bytes sealThumbnail(ByteView fk, ByteView bytes) {
  // Opening must name the same context as sealing, and it differs from the label used for file
  // chunks.
  return TWCrypto::seal(fk, bytes, CryptoContext::thumb);
}

Bytes openThumbnail(ByteView fk, ByteView sealed) {
  return toBytes(TWCrypto::open(fk, sealed, CryptoContext::thumb));
}

}  // namespace tw::ChunkCrypto
