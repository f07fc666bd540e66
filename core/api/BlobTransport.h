#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "core/api/APIError.h"
#include "core/foundation/Bytes.h"
#include "crypto/ChunkCrypto.h"

namespace tw {

class APIClient;

// Moves encrypted bytes to and from pre-signed URLs: one part up, one byte range of a stored
// blob down. Both report every failure as APIError, so the transfer queue decides retries the
// same way whichever transport it holds. A stop request ends a transfer with
// APIError::cancelled().
//
// Both directions work on the caller's memory: a part is sent from the bytes it is given, and a
// range is read into a buffer the caller keeps from one chunk to the next, so a job holds one
// chunk buffer however many chunks it moves.
//
// Thread safety: implementations may be called from many threads at once.
class BlobTransport {
 public:
  virtual ~BlobTransport() = default;
  // Returns only when the storage answered 2xx. `data` is read until the call returns.
  virtual void put(const std::string& url, ByteView data, std::stop_token stop) = 0;
  // Replaces the contents of `into` with the bytes of `range` (lower bound included, upper
  // excluded), under BlobRangeBody's rules, reusing its storage. After a failure `into` holds
  // nothing usable.
  virtual void get(const std::string& url, ByteRange range, ByteBuffer& into,
                   std::stop_token stop) = 0;
  // The same into new memory.
  Bytes get(const std::string& url, ByteRange range, std::stop_token stop);
};

// The in-process transport: the API client's pre-signed calls, for as long as the process runs.
class ForegroundBlobTransport final : public BlobTransport {
 public:
  explicit ForegroundBlobTransport(std::shared_ptr<APIClient> api);

  using BlobTransport::get;
  void put(const std::string& url, ByteView data, std::stop_token stop) override;
  void get(const std::string& url, ByteRange range, ByteBuffer& into,
           std::stop_token stop) override;

 private:
  const std::shared_ptr<APIClient> api_;  // constant after construction
};

}  // namespace tw
