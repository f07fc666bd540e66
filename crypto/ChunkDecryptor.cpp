#include "crypto/ChunkDecryptor.h"

#include <future>

#include "core/foundation/CheckedArithmetic.h"
#include "core/foundation/Text.h"
#include "crypto/B64.h"
#include "crypto/ChunkCrypto.h"
#include "crypto/TWCryptoError.h"

namespace tw {

ChunkDecryptor::ChunkDecryptor(ByteView fk, std::int64_t chunkCount)
    : fk_(toSecret(fk)), chunkCount_(chunkCount) {}

ByteBuffer ChunkDecryptor::decrypt(std::int64_t index, ByteView cipher) {
  if (index != nextIndex_) throw TWCryptoError::invalidChunkIndex();
  ByteBuffer plain = ChunkCrypto::decryptChunk(fk_, index, chunkCount_, cipher);
  hasher_.update(plain);
  advance(plain.size());
  return plain;
}

ByteView ChunkDecryptor::decryptInPlace(std::int64_t index, std::span<std::uint8_t> chunk,
                                        const std::function<void(ByteView plain)>& use) {
  if (index != nextIndex_) throw TWCryptoError::invalidChunkIndex();
  const ByteView plain = ChunkCrypto::decryptChunkInPlace(fk_, index, chunkCount_, chunk);
  // Hashing and writing out read the same bytes and take about as long: side by side, a chunk
  // costs the longer of the two. The hash goes on in a copy until both have succeeded.
  SHA256Hasher hasher = hasher_;
  auto hashed = std::async(std::launch::async, [&hasher, plain] { hasher.update(plain); });
  use(plain);
  hashed.get();
  hasher_ = std::move(hasher);
  advance(plain.size());
  return plain;
}

void ChunkDecryptor::advance(std::size_t plainSize) {
  plainBytes_ += static_cast<std::int64_t>(plainSize);
  nextIndex_ += 1;
}

void ChunkDecryptor::absorbVerifiedPlaintext(ByteView plain, std::int64_t chunks) {
  hasher_.update(plain);
  plainBytes_ += static_cast<std::int64_t>(plain.size());
  // A count that would overflow saturates; finish() then reports the mismatch.
  nextIndex_ = saturatingAdd(nextIndex_, chunks);
}

std::string ChunkDecryptor::finish(const std::optional<std::string>& expectedSHA256) const {
  if (nextIndex_ != chunkCount_) throw TWCryptoError::invalidChunkIndex();
  SHA256Hasher copy = hasher_;
  std::string actual = hexString(copy.finalize());
  if (expectedSHA256) {
    std::string expected = Text::lowercased(*expectedSHA256);
    if (expected != actual) throw TWCryptoError::hashMismatch(std::move(expected), actual);
  }
  return actual;
}

}  // namespace tw
