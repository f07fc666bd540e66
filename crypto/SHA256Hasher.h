#pragma once

#include <memory>

#include "crypto/CryptoBytes.h"

struct evp_md_ctx_st;

namespace tw {

// A running SHA-256. A value: copies continue independently from the same state.
//
// Thread safety: one instance belongs to one caller at a time.
class SHA256Hasher {
 public:
  SHA256Hasher();
  SHA256Hasher(const SHA256Hasher& other);
  SHA256Hasher& operator=(const SHA256Hasher& other);
  SHA256Hasher(SHA256Hasher&&) noexcept = default;
  SHA256Hasher& operator=(SHA256Hasher&&) noexcept = default;
  ~SHA256Hasher();

  void update(ByteView bytes);
  // The 32-byte digest of everything added so far. The hasher starts over afterwards.
  Bytes finalize();

 private:
  struct Deleter {
    void operator()(evp_md_ctx_st* ctx) const;
  };
  std::unique_ptr<evp_md_ctx_st, Deleter> ctx_;
};

}  // namespace tw
