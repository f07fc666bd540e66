/*
 * Checks the chunked file encryption against known sizes, frozen ciphertexts and deliberately
 * damaged input. The helpers write a patterned file to a scratch directory, run encryptFile into a
 * vector of chunks and feed that vector back through decryptChunks, so a test can reorder, drop or
 * alter chunks in between. Refusals are compared through cryptoErrorOf as exact TWCryptoError
 * values, while file errors and cancellation are expected as their own exception types. Most file
 * tests use 16-byte chunks, which puts the chunk boundaries within a few dozen bytes.
 */
#include "crypto/ChunkCrypto.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <numeric>

#include "core/foundation/Error.h"
#include "core/foundation/testing/ScratchDirectory.h"
#include "crypto/B64.h"
#include "crypto/ChunkDecryptor.h"
#include "crypto/FileChunkReader.h"
#include "crypto/TWCrypto.h"
#include "crypto/TWCryptoError.h"
#include "crypto/testing/CryptoTestSupport.h"

namespace tw {
namespace {

namespace fs = std::filesystem;

// The term i / 251 breaks the 256-byte period that i * 7 alone would have in a byte: index 0 gives
// 0, while index 256 gives 1792 + 1, which is 1 modulo 256. Without it, 16-byte or 10 MiB chunks
// of one file would hold equal plaintext, and a swapped chunk would be harder to notice in a round
// trip.
Bytes pattern(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return bytes;
}

// Gives the bytes 00 to 1f. The golden ciphertexts hold for this key alone, so changing it
// invalidates them.
SecretBytes fixedKey() {
  SecretBytes key(32);
  std::iota(key.begin(), key.end(), 0);
  return key;
}

class ChunkFileTest : public ::testing::Test {
 protected:
  fs::path write(const std::string& name, const Bytes& content) {
    const fs::path path = dir_ / name;
    // The stream is local, so its destructor flushes and closes the file before the caller gets
    // the path. Truncation means that a name used twice holds just the newer content.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(content.data()),
              static_cast<std::streamsize>(content.size()));
    return path;
  }

  testing_support::ScratchDirectory scratch_{"tw-chunk"};
  // Initialised from scratch_, so it must stay declared after it: members are constructed in
  // declaration order.
  const fs::path dir_ = scratch_.path();
};

struct Encrypted {
  EncryptSummary summary;
  // The position in the vector is the chunk index, which encrypt checks as the chunks arrive.
  std::vector<ByteBuffer> chunks;
};

Encrypted encrypt(const fs::path& path, ByteView fk, std::int64_t chunkSize) {
  Encrypted out;
  out.summary = ChunkCrypto::encryptFile(path, fk, chunkSize, [&](std::int64_t i, ByteBuffer c) {
    // The vector's length before the push is the index expected next, so a skipped, repeated or
    // out-of-order chunk shows up here.
    EXPECT_EQ(i, static_cast<std::int64_t>(out.chunks.size()));
    out.chunks.push_back(std::move(c));
  });
  return out;
}

// The chunk count passed on is the vector's length, not the count used for encryption. A caller
// that drops or adds a chunk thereby changes n in the associated data, which is what the tampering
// tests rely on. Without an expected digest, only the per-chunk authentication can fail.
Bytes decryptAll(ByteView fk, const std::vector<ByteBuffer>& chunks,
                 const std::optional<std::string>& expected) {
  Bytes plain;
  ChunkCrypto::decryptChunks(
      fk, static_cast<std::int64_t>(chunks.size()), expected,
      [&](std::int64_t i) { return chunks.at(static_cast<std::size_t>(i)); },
      [&](ByteBuffer p) { plain.insert(plain.end(), p.begin(), p.end()); });
  return plain;
}

TEST(ChunkCryptoTest, ChunkArithmetic) {
  const std::int64_t cs = TWCrypto::chunkSize;
  // Each row is plain size, chunk count, encrypted size. One byte over a full chunk costs a second
  // tag: 10485761 + 2 * 16 = 10485793. A negative size still counts as one chunk but is not
  // clamped in the sum, so -5 gives -5 + 16 = 11.
  const std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>> sizes = {
      {0, 1, 16},  {1, 1, 17}, {cs, 1, cs + 16}, {cs + 1, 2, 10485793}, {2 * cs, 2, 2 * cs + 32},
      {-5, 1, 11},
  };
  for (const auto& [size, count, encrypted] : sizes) {
    EXPECT_EQ(ChunkCrypto::chunkCount(size, cs), count) << size;
    EXPECT_EQ(ChunkCrypto::encryptedSize(size, cs), encrypted) << size;
  }
  // Chunk 1 starts at 1 * (10485760 + 16) and stops at the end of the object rather than after a
  // full chunk, which leaves 17 bytes: one of ciphertext and the tag.
  EXPECT_EQ(ChunkCrypto::encryptedRange(1, 2, 10485793, cs), (ByteRange{10485776, 10485793}));
  EXPECT_EQ(ChunkCrypto::encryptedRange(0, 2, 10485793, cs), (ByteRange{0, 10485776}));
  EXPECT_EQ(ChunkCrypto::encryptedRange(0, 1, 16, cs), (ByteRange{0, 16}));

  // Sizes and indexes that would crash or overflow are refused.
  for (std::int64_t bad : {std::int64_t{0}, std::int64_t{-1}}) {
    EXPECT_EQ(cryptoErrorOf([&] { ChunkCrypto::chunkCount(10, bad); }),
              TWCryptoError::sizeMismatch());
    EXPECT_EQ(cryptoErrorOf([&] { ChunkCrypto::encryptedRange(0, 1, 16, bad); }),
              TWCryptoError::sizeMismatch());
  }
  // The plaintext size itself fits 64 bits, but only 3 below the limit, so even a single 16-byte
  // tag pushes the sum over it.
  EXPECT_EQ(cryptoErrorOf([&] { ChunkCrypto::encryptedSize(INT64_MAX - 3, 1024); }),
            TWCryptoError::sizeMismatch());
  // A chunk size at the 64-bit edge: the one chunk is the whole object, no other index exists
  // (chunk size + tag once overflowed here).
  for (std::int64_t huge : {INT64_MAX, INT64_MAX - 16, INT64_MAX - 15}) {
    EXPECT_EQ(ChunkCrypto::encryptedRange(0, 1, 100, huge), (ByteRange{0, 100})) << huge;
    // With a chunk size of INT64_MAX - 16, chunk plus tag is exactly INT64_MAX, so chunk 1 would
    // begin where the largest possible object ends. One more byte of chunk size and that sum no
    // longer fits, yet the answer must be the same error.
    EXPECT_EQ(cryptoErrorOf([&] { ChunkCrypto::encryptedRange(1, 2, INT64_MAX, huge); }),
              TWCryptoError::invalidChunkIndex())
        << huge;
  }
  // Index 2 is the first one past the end, as 2 * 10485776 exceeds 10485793. INT64_MAX / 2 would
  // overflow when multiplied by the chunk length, so it has to be refused without relying on that
  // product.
  for (std::int64_t index : {std::int64_t{-1}, std::int64_t{2}, INT64_MAX / 2}) {
    EXPECT_EQ(cryptoErrorOf([&] { ChunkCrypto::encryptedRange(index, 2, 10485793, cs); }),
              TWCryptoError::invalidChunkIndex())
        << index;
  }
}

// Frozen bytes, computed independently: key 00..1f, nonce 0^8 | i, AAD label | i | n.
TEST(ChunkCryptoTest, GoldenChunks) {
  const SecretBytes key = fixedKey();
  EXPECT_EQ(hexString(ChunkCrypto::encryptChunk(key, 1, 3, bytesOf("hello"))),
            "7db3d3902bbfc44d9a55ff2604f57e138ad7b1b436");
  // An empty plaintext yields no ciphertext, so the result is the 16-byte tag alone, which still
  // covers the index and the count.
  EXPECT_EQ(hexString(ChunkCrypto::encryptChunk(key, 0, 1, {})),
            "2cf5185efbf52012237457c3dd8b081c");
  const Bytes golden = bytesFromHex("7db3d3902bbfc44d9a55ff2604f57e138ad7b1b436");
  EXPECT_EQ(toBytes(ChunkCrypto::decryptChunk(key, 1, 3, golden)), bytesOf("hello"));
}

// The index enters both the nonce and the associated data, whereas the count enters the associated
// data alone. Encrypting under another count therefore leaves the ciphertext bytes equal and
// changes just the tag, which is enough to make the chunks differ and decryption fail.
TEST(ChunkCryptoTest, PositionIsAuthenticated) {
  const SecretBytes key = ChunkCrypto::generateFileKey();
  const Bytes plain = pattern(100);
  const ByteBuffer at0of2 = ChunkCrypto::encryptChunk(key, 0, 2, plain);
  EXPECT_NE(at0of2, ChunkCrypto::encryptChunk(key, 1, 2, plain));
  EXPECT_NE(at0of2, ChunkCrypto::encryptChunk(key, 0, 3, plain));
  EXPECT_EQ(toBytes(ChunkCrypto::decryptChunk(key, 0, 2, at0of2)), plain);
  struct Case {
    std::int64_t index, count;
  };
  for (const auto& c : {Case{1, 2}, Case{0, 1}, Case{0, 3}}) {
    EXPECT_EQ(cryptoErrorOf([&] { ChunkCrypto::decryptChunk(key, c.index, c.count, at0of2); }),
              TWCryptoError::authenticationFailed());
  }
  EXPECT_EQ(cryptoErrorOf(
                [&] { ChunkCrypto::decryptChunk(ChunkCrypto::generateFileKey(), 0, 2, at0of2); }),
            TWCryptoError::authenticationFailed());
  // The chunk is 116 bytes long, so steps of 7 flip a bit in the ciphertext at 0 to 98 and in the
  // tag at 105 and 112.
  for (std::size_t i = 0; i < at0of2.size(); i += 7) {
    ByteBuffer changed = at0of2;
    changed[i] ^= 0x80;
    EXPECT_EQ(cryptoErrorOf([&] { ChunkCrypto::decryptChunk(key, 0, 2, changed); }),
              TWCryptoError::authenticationFailed());
  }
}

// Several calls break more than one rule at once, and the reported error tells which check ran
// first. The first case has a 16-byte key, index 5 of 1 and an oversized plaintext, and must name
// the key.
TEST(ChunkCryptoTest, CheckOrder) {
  const SecretBytes key = fixedKey();
  const Bytes tooLarge(TWCrypto::chunkSize + 1);
  const Bytes tooLargeCipher(TWCrypto::encChunkSize + 1);
  // The largest value of a uint32, the width in which index and count are authenticated. A larger
  // count could not be written into the associated data without losing bits.
  const std::int64_t maxCount = 4294967295;
  struct Case {
    std::function<void()> call;
    TWCryptoError error;
  };
  const std::vector<Case> cases = {
      {[&] { ChunkCrypto::encryptChunk(Bytes(16), 5, 1, tooLarge); },
       TWCryptoError::invalidKeyLength(16)},
      {[&] { ChunkCrypto::encryptChunk(key, 1, 1, tooLarge); }, TWCryptoError::invalidChunkIndex()},
      {[&] { ChunkCrypto::encryptChunk(key, -1, 1, {}); }, TWCryptoError::invalidChunkIndex()},
      {[&] { ChunkCrypto::encryptChunk(key, 0, maxCount + 1, {}); },
       TWCryptoError::invalidChunkIndex()},
      {[&] { ChunkCrypto::encryptChunk(key, 0, 1, tooLarge); }, TWCryptoError::sizeMismatch()},
      {[&] { ChunkCrypto::decryptChunk(Bytes(33), 0, 1, {}); },
       TWCryptoError::invalidKeyLength(33)},
      {[&] { ChunkCrypto::decryptChunk(key, 2, 2, tooLargeCipher); },
       TWCryptoError::invalidChunkIndex()},
      {[&] { ChunkCrypto::decryptChunk(key, 0, maxCount + 1, Bytes(16)); },
       TWCryptoError::invalidChunkIndex()},
      {[&] { ChunkCrypto::decryptChunk(key, 0, 1, tooLargeCipher); },
       TWCryptoError::sizeMismatch()},
      {[&] { ChunkCrypto::decryptChunk(key, 0, 1, Bytes(15)); }, TWCryptoError::malformedSealed()},
  };
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(cryptoErrorOf(cases[i].call), cases[i].error) << i;
  // The largest counts and indexes of the format still work.
  const ByteBuffer last = ChunkCrypto::encryptChunk(key, maxCount - 1, maxCount, bytesOf("x"));
  // The highest index is one below the count, here 4294967294, so both numbers still fit their
  // four bytes.
  EXPECT_EQ(toBytes(ChunkCrypto::decryptChunk(key, maxCount - 1, maxCount, last)), bytesOf("x"));
}

TEST_F(ChunkFileTest, RoundTripAtChunkBoundaries) {
  const SecretBytes key = ChunkCrypto::generateFileKey();
  const std::int64_t cs = 16;
  // The sizes sit on either side of the 16-byte boundary and give 1, 1, 1, 2 and 2 chunks. An
  // exact multiple gets no extra empty chunk: 32 bytes make two chunks and 32 + 2 * 16 = 64
  // encrypted bytes.
  for (std::size_t size : {0, 1, 16, 17, 32}) {
    const Bytes content = pattern(size);
    const auto path = write(std::to_string(size) + ".bin", content);
    const Encrypted e = encrypt(path, key, cs);
    const std::int64_t count = ChunkCrypto::chunkCount(static_cast<std::int64_t>(size), cs);
    const std::string digest = hexString(TWCrypto::sha256(content));
    EXPECT_EQ(e.summary, (EncryptSummary{digest, static_cast<std::int64_t>(size), count,
                                         static_cast<std::int64_t>(size) + 16 * count}));
    ASSERT_EQ(static_cast<std::int64_t>(e.chunks.size()), count);
    std::int64_t total = 0;
    for (std::size_t i = 0; i < e.chunks.size(); ++i) {
      // Compares the computed ranges with the lengths actually produced. Each range must start
      // where the previous one ended, so there is neither gap nor overlap; for 17 bytes they are
      // [0, 32) and [32, 49).
      const auto range = ChunkCrypto::encryptedRange(static_cast<std::int64_t>(i), count,
                                                     e.summary.encryptedSize, cs);
      EXPECT_EQ(range.lowerBound, total);
      total += static_cast<std::int64_t>(e.chunks[i].size());
      EXPECT_EQ(range.upperBound, total);
    }
    EXPECT_EQ(total, e.summary.encryptedSize);
    EXPECT_EQ(decryptAll(key, e.chunks, digest), content) << size;

    // The reader must give the same bytes as encryptFile for any chunk asked for singly. This
    // holds because the nonce comes from the index and is not random: equal key, position, count
    // and plaintext give an equal chunk.
    const FileChunkReader reader(path, cs);
    EXPECT_EQ(reader.chunkCount(), count);
    for (std::int64_t i = 0; i < count; ++i) {
      EXPECT_EQ(reader.encryptedChunk(i, key), e.chunks[static_cast<std::size_t>(i)]);
    }
  }
}

TEST_F(ChunkFileTest, EmptyFileIsOneTagOnlyChunk) {
  const SecretBytes key = ChunkCrypto::generateFileKey();
  const Encrypted e = encrypt(write("empty", {}), key, TWCrypto::chunkSize);
  // The digest is SHA-256 of empty input. The file still produces one chunk, so that there is a
  // tag to verify.
  EXPECT_EQ(e.summary,
            (EncryptSummary{"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855", 0,
                            1, 16}));
  ASSERT_EQ(e.chunks.size(), 1u);
  EXPECT_EQ(e.chunks[0].size(), 16u);
  EXPECT_TRUE(decryptAll(key, e.chunks, e.summary.sha256).empty());
}

// Runs the format at its real chunk size, where one byte past the boundary becomes a 17-byte
// second chunk. It also ties effectiveChunkSize to encChunkSize, since the first chunk must come
// out at exactly that length.
TEST_F(ChunkFileTest, RealChunkSizeTenMiBPlusOne) {
  const SecretBytes key = ChunkCrypto::generateFileKey();
  const Bytes content = pattern(TWCrypto::chunkSize + 1);
  const Encrypted e = encrypt(write("big", content), key, TWCrypto::effectiveChunkSize);
  ASSERT_EQ(e.chunks.size(), 2u);
  EXPECT_EQ(e.chunks[0].size(), static_cast<std::size_t>(TWCrypto::encChunkSize));
  EXPECT_EQ(e.chunks[1].size(), 17u);
  EXPECT_EQ(e.summary.encryptedSize, 10485793);
  EXPECT_EQ(decryptAll(key, e.chunks, hexString(TWCrypto::sha256(content))), content);
}

TEST_F(ChunkFileTest, WholeObjectTampering) {
  const SecretBytes key = ChunkCrypto::generateFileKey();
  // 40 bytes make chunks of 16, 16 and 8 plaintext bytes, encrypted under a count of 3.
  const Encrypted e = encrypt(write("f", pattern(40)), key, 16);
  ASSERT_EQ(e.chunks.size(), 3u);
  const auto fails = [&](const SecretBytes& k, std::vector<ByteBuffer> chunks) {
    // No digest is given, so every failure here has to come from a chunk's tag and not from the
    // whole-file hash. The truncated and appended lists fail at chunk 0 already, because the count
    // becomes 2 or 4; the moved one passes chunk 0 and fails at index 1.
    return cryptoErrorOf([&] { decryptAll(k, chunks, std::nullopt); });
  };
  const auto auth = TWCryptoError::authenticationFailed();
  EXPECT_EQ(fails(key, {e.chunks[1], e.chunks[0], e.chunks[2]}), auth);               // reordered
  EXPECT_EQ(fails(key, {e.chunks[0], e.chunks[1]}), auth);                            // truncated
  EXPECT_EQ(fails(key, {e.chunks[0], e.chunks[1], e.chunks[2], e.chunks[2]}), auth);  // appended
  EXPECT_EQ(fails(key, {e.chunks[0], e.chunks[2], e.chunks[2]}), auth);               // moved
  EXPECT_EQ(fails(ChunkCrypto::generateFileKey(), e.chunks), auth);
  auto flipped = e.chunks;
  // Byte 3 lies in the 8 ciphertext bytes of the last chunk, so the two chunks before it decrypt
  // normally first.
  flipped[2][3] ^= 1;
  EXPECT_EQ(fails(key, flipped), auth);
}

TEST(ChunkDecryptorTest, OrderAndFinish) {
  const SecretBytes key = ChunkCrypto::generateFileKey();
  const Bytes a = pattern(16), b = bytesOf("tail");
  const ByteBuffer c0 = ChunkCrypto::encryptChunk(key, 0, 2, a);
  const ByteBuffer c1 = ChunkCrypto::encryptChunk(key, 1, 2, b);
  Bytes all = a;
  all.insert(all.end(), b.begin(), b.end());
  const std::string digest = hexString(TWCrypto::sha256(all));

  ChunkDecryptor d(key, 2);
  // c1 is valid at index 1, yet it is refused because the running hash needs the plaintext in file
  // order, starting at 0.
  EXPECT_EQ(cryptoErrorOf([&] { d.decrypt(1, c1); }), TWCryptoError::invalidChunkIndex());
  // A chunk that fails to verify must not advance the decryptor: the next index stays 0 and the
  // right chunk is accepted afterwards, so a caller can fetch it again and retry.
  EXPECT_EQ(cryptoErrorOf([&] { d.decrypt(0, c1); }), TWCryptoError::authenticationFailed());
  EXPECT_EQ(d.nextIndex(), 0);
  EXPECT_EQ(toBytes(d.decrypt(0, c0)), a);
  // Finishing after one of two chunks is refused and leaves the state usable, as the next decrypt
  // shows.
  EXPECT_EQ(cryptoErrorOf([&] { d.finish(std::nullopt); }), TWCryptoError::invalidChunkIndex());
  EXPECT_EQ(toBytes(d.decrypt(1, c1)), b);
  EXPECT_EQ(d.plainBytes(), 20);
  EXPECT_EQ(d.finish(std::nullopt), digest);
  std::string upper = digest;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Calling finish again yields the same digest, and the expected value is matched without regard
  // to letter case. The returned digest stays lower-case.
  EXPECT_EQ(d.finish(upper), digest);
  // Upper-case in its first six letters, to show that the error carries the expected digest in
  // lower-case form.
  const std::string wrong = "ABCDEF" + digest.substr(6);
  EXPECT_EQ(cryptoErrorOf([&] { d.finish(wrong); }),
            TWCryptoError::hashMismatch("abcdef" + digest.substr(6), digest));

  // Resuming: the first chunk is already on disk and verified.
  ChunkDecryptor resumed(key, 2);
  // Feeds the plaintext of chunk 0 into the running hash without decrypting it and moves on to
  // index 1. The final digest then still covers the whole file; skipping the chunk without its
  // plaintext would make finish report a mismatch.
  resumed.absorbVerifiedPlaintext(a, 1);
  EXPECT_EQ(resumed.nextIndex(), 1);
  EXPECT_EQ(toBytes(resumed.decrypt(1, c1)), b);
  EXPECT_EQ(resumed.finish(digest), digest);
}

TEST(ChunkDecryptorTest, DecryptChunksWithholdsTheLastChunkOnMismatch) {
  const SecretBytes key = ChunkCrypto::generateFileKey();
  std::vector<ByteBuffer> chunks;
  for (std::int64_t i = 0; i < 3; ++i)
    chunks.push_back(ChunkCrypto::encryptChunk(key, i, 3, pattern(8)));
  std::vector<ByteBuffer> delivered;
  const auto error = cryptoErrorOf([&] {
    ChunkCrypto::decryptChunks(
        key, 3, std::string(64, '0'),
        [&](std::int64_t i) { return chunks[static_cast<std::size_t>(i)]; },
        [&](ByteBuffer p) { delivered.push_back(std::move(p)); });
  });
  // Only the case is compared, because the error value also carries both digests.
  EXPECT_EQ(error.errorCase(), TWCryptoError::Case::hashMismatch);
  // All three chunks authenticate, so chunks 0 and 1 are handed over; the third is held back
  // because the digest does not match.
  EXPECT_EQ(delivered.size(), 2u);

  // No chunks: nothing is fetched, only the empty digest is compared.
  int fetched = 0;
  ChunkCrypto::decryptChunks(
      key, 0, "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855",
      [&](std::int64_t) {
        ++fetched;
        return ByteBuffer{};
      },
      [&](ByteBuffer) { ++fetched; });
  EXPECT_EQ(fetched, 0);

  std::stop_source stop;
  stop.request_stop();
  // The stop was requested before the call, so cancellation must be noticed without help from the
  // source or the sink.
  EXPECT_THROW(
      ChunkCrypto::decryptChunks(
          key, 3, std::nullopt, [&](std::int64_t i) { return chunks[static_cast<std::size_t>(i)]; },
          [](ByteBuffer) {}, stop.get_token()),
      CancellationError);
}

// Each change happens inside the sink call for chunk 0, after encryptFile has taken the size. The
// sink can already have received chunks when the error comes, so what it collected counts as a
// complete file only once encryptFile returns.
TEST_F(ChunkFileTest, FileThatChangesWhileEncrypting) {
  const SecretBytes key = ChunkCrypto::generateFileKey();
  struct Case {
    std::size_t size;
    std::function<void(const fs::path&)> change;
    std::size_t chunksBeforeFailure;
  };
  const auto append = [](const fs::path& p) {
    std::ofstream(p, std::ios::binary | std::ios::app) << "more";
  };
  // In the second row both chunks have the expected 16 bytes and are delivered, and just a read
  // past the end reveals the 4 new ones. In the third row chunk 1 finds 20 - 16 = 4 bytes instead
  // of 16, so chunk 0 alone gets through.
  const std::vector<Case> cases = {
      {40, append, 2},                                             // grows: seen at the last chunk
      {32, append, 2},                                             // multiple of 16: the extra read
      {40, [](const fs::path& p) { fs::resize_file(p, 20); }, 1},  // shrinks: short chunk 1
      {40, [](const fs::path& p) { fs::resize_file(p, 36); }, 2},  // shrinks within the last
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto path = write(std::to_string(i) + ".bin", pattern(cases[i].size));
    std::size_t delivered = 0;
    const auto error = cryptoErrorOf([&] {
      ChunkCrypto::encryptFile(path, key, 16, [&](std::int64_t index, ByteBuffer) {
        ++delivered;
        if (index == 0) cases[i].change(path);
      });
    });
    EXPECT_EQ(error, TWCryptoError::fileChangedDuringRead()) << i;
    EXPECT_EQ(delivered, cases[i].chunksBeforeFailure) << i;
  }
}

// The reader fixes size and chunk count when it is built and then compares them with what it finds
// at each read, so a change to the file surfaces at the chunk it affects.
TEST_F(ChunkFileTest, ReaderSeesTruncationAndGrowth) {
  const SecretBytes key = ChunkCrypto::generateFileKey();
  const Bytes content = pattern(40);
  const auto path = write("f", content);
  const FileChunkReader reader(path, 16);
  EXPECT_EQ(reader.plainSize(), 40);
  EXPECT_EQ(reader.chunkCount(), 3);
  EXPECT_EQ(toBytes(reader.plainChunk(2)), Bytes(content.begin() + 32, content.end()));
  for (std::int64_t bad : {std::int64_t{-1}, std::int64_t{3}}) {
    EXPECT_EQ(cryptoErrorOf([&] { reader.plainChunk(bad); }), TWCryptoError::invalidChunkIndex());
  }
  fs::resize_file(path, 36);
  EXPECT_EQ(cryptoErrorOf([&] { reader.plainChunk(2); }), TWCryptoError::fileChangedDuringRead());
  // The file is now 36 bytes, but chunk 0 still has its full 16 and stays readable. A successful
  // read of one chunk therefore does not show that the rest of the file is unchanged.
  EXPECT_EQ(reader.plainChunk(0).size(), 16u);
  fs::resize_file(path, 44);
  // At 44 bytes the last chunk would have 12 bytes where 8 are expected. Growth must be an error
  // and not silently cut off at the old size.
  EXPECT_EQ(cryptoErrorOf([&] { reader.encryptedChunk(2, key); }),
            TWCryptoError::fileChangedDuringRead());

  const auto empty = write("empty", {});
  const FileChunkReader emptyReader(empty, 16);
  EXPECT_EQ(emptyReader.chunkCount(), 1);
  EXPECT_EQ(emptyReader.encryptedChunk(0, key).size(), 16u);
  std::ofstream(empty, std::ios::binary | std::ios::app) << "x";
  // The single chunk of an empty file expects 0 bytes, so the reader has to look for data beyond
  // them to notice the one that was added.
  EXPECT_EQ(cryptoErrorOf([&] { emptyReader.plainChunk(0); }),
            TWCryptoError::fileChangedDuringRead());

  EXPECT_THROW(FileChunkReader(dir_ / "missing", 16), fs::filesystem_error);
  EXPECT_EQ(cryptoErrorOf([&] { FileChunkReader(path, 0); }), TWCryptoError::sizeMismatch());
}

TEST_F(ChunkFileTest, FileDigest) {
  const Bytes content = pattern(1000);
  const auto path = write("f", content);
  // The digest must not depend on how reads are split: single bytes, 142 reads of 7 with 6 bytes
  // left over, one exact fill, and a buffer larger than the file.
  for (std::int64_t buffer : {1, 7, 1000, 4194304}) {
    EXPECT_EQ(ChunkCrypto::sha256OfFile(path, buffer),
              (FileDigest{TWCrypto::sha256(content), 1000}));
  }
  EXPECT_EQ(ChunkCrypto::sha256OfFile(write("empty", {}), 4194304),
            (FileDigest{TWCrypto::sha256({}), 0}));
  EXPECT_EQ(cryptoErrorOf([&] { ChunkCrypto::sha256OfFile(path, 0); }),
            TWCryptoError::sizeMismatch());
  EXPECT_THROW(ChunkCrypto::sha256OfFile(dir_ / "missing", 16), fs::filesystem_error);
  EXPECT_THROW(ChunkCrypto::encryptFile(dir_ / "missing", fixedKey(), 16, [](auto, auto) {}),
               fs::filesystem_error);
  std::stop_source stop;
  stop.request_stop();
  // A stopped read throws and gives no digest of the part read so far.
  EXPECT_THROW(ChunkCrypto::sha256OfFile(path, 16, stop.get_token()), CancellationError);
  EXPECT_THROW(ChunkCrypto::encryptFile(
                   path, fixedKey(), 16, [](auto, auto) {}, stop.get_token()),
               CancellationError);
}

// A FIFO, a socket or a device put where a file was expected is refused at once: no read of it
// waits for a writer that never comes.
TEST_F(ChunkFileTest, OnlyRegularFilesAreOpened) {
  const fs::path pipe = dir_ / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0) << errno;
  fs::create_directory(dir_ / "folder");
  const fs::path linked = dir_ / "linked";
  fs::create_symlink(write("target", pattern(10)), linked);
  // The three ways by which a path gets opened, each run against the same set of paths. The reader
  // is built and read within one call, so it does not matter which of the two steps refuses.
  const std::function<void(const fs::path&)> reads[] = {
      [](const fs::path& path) { ChunkCrypto::sha256OfFile(path, 16); },
      [](const fs::path& path) {
        ChunkCrypto::encryptFile(path, fixedKey(), 16, [](auto, auto) {});
      },
      [](const fs::path& path) { FileChunkReader(path, 16).plainChunk(0); },
  };
  for (std::size_t i = 0; i < std::size(reads); ++i) {
    // /dev/null would read as an empty file, so without the check on the file type it would yield
    // a valid-looking result instead of an error.
    for (const fs::path& path : {pipe, dir_ / "folder", fs::path("/dev/null")}) {
      try {
        reads[i](path);
        // Reached only when the read did not throw.
        ADD_FAILURE() << i << " " << path;
      } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code(), std::errc::invalid_argument) << i << " " << path;
        EXPECT_NE(std::string(e.what()).find("not a regular file"), std::string::npos) << e.what();
      }
    }
    // A link is followed to its file, as before.
    EXPECT_NO_THROW(reads[i](linked)) << i;
  }
}

TEST(ChunkCryptoTest, Thumbnails) {
  const SecretBytes key = ChunkCrypto::generateFileKey();
  const Bytes sealed = ChunkCrypto::sealThumbnail(key, bytesOf("jpeg"));
  // Sealing adds 29 bytes to the 4 of plaintext, not the 16 of a chunk: a thumbnail uses the
  // general sealed form of TWCrypto, which is why TWCrypto::open with the thumb context also opens
  // it.
  EXPECT_EQ(sealed.size(), 4u + 29u);
  EXPECT_EQ(ChunkCrypto::openThumbnail(key, sealed), bytesOf("jpeg"));
  EXPECT_EQ(toBytes(TWCrypto::open(key, sealed, CryptoContext::thumb)), bytesOf("jpeg"));
  EXPECT_EQ(
      cryptoErrorOf([&] { ChunkCrypto::openThumbnail(ChunkCrypto::generateFileKey(), sealed); }),
      TWCryptoError::authenticationFailed());
}

}  // namespace
}  // namespace tw
