#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "crypto/CryptoBytes.h"
#include "crypto/SHA256Hasher.h"

namespace tw {

// The state of an in-order decryption of one encrypted file with a running SHA-256 of its
// plaintext, checked against the file's digest at the end. A value owned by one caller and
// changed in place; its copy of the file key is wiped when it dies.
class ChunkDecryptor {
 public:
  ChunkDecryptor(ByteView fk, std::int64_t chunkCount);

  // Decrypts chunk `index`, which must be nextIndex() (else invalidChunkIndex); any failure
  // leaves the state unchanged.
  ByteBuffer decrypt(std::int64_t index, ByteView cipher);
  // The same without a second buffer: the plaintext replaces the ciphertext at the start of
  // `chunk` and is returned as a view of it (after a failure `chunk` holds no usable bytes).
  // `use` is given the plaintext (to write it out) while a second thread hashes it; a failure
  // of `use` is thrown and, like any other, leaves the state unchanged.
  ByteView decryptInPlace(std::int64_t index, std::span<std::uint8_t> chunk,
                          const std::function<void(ByteView plain)>& use);

  // Adds plaintext that was decrypted and verified earlier (the part of an interrupted download
  // already on disk) covering `chunks` chunks, without checking anything.
  void absorbVerifiedPlaintext(ByteView plain, std::int64_t chunks);

  // The lower-case hex digest of all plaintext. invalidChunkIndex unless every chunk was taken;
  // hashMismatch when `expectedSHA256` (compared lower-cased) is given and differs.
  std::string finish(const std::optional<std::string>& expectedSHA256) const;

  std::int64_t chunkCount() const { return chunkCount_; }
  std::int64_t nextIndex() const { return nextIndex_; }
  std::int64_t plainBytes() const { return plainBytes_; }

 private:
  // Counts in one decrypted and hashed chunk.
  void advance(std::size_t plainSize);

  SecretBytes fk_;
  std::int64_t chunkCount_;
  std::int64_t nextIndex_ = 0;
  std::int64_t plainBytes_ = 0;
  SHA256Hasher hasher_;
};

}  // namespace tw
