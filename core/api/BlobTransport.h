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
// Thread safety: implementations may be called from many threads at once.
class BlobTransport {
 public:
  virtual ~BlobTransport() = default;
  // Returns only when the storage answered 2xx.
  virtual void put(const std::string& url, Bytes data, std::stop_token stop) = 0;
  // The bytes of `range` (lower bound included, upper excluded), under BlobRangeBody's rules.
  virtual Bytes get(const std::string& url, ByteRange range, std::stop_token stop) = 0;
};

// The in-process transport: the API client's pre-signed calls, for as long as the process runs.
class ForegroundBlobTransport final : public BlobTransport {
 public:
  explicit ForegroundBlobTransport(std::shared_ptr<APIClient> api);

  void put(const std::string& url, Bytes data, std::stop_token stop) override;
  Bytes get(const std::string& url, ByteRange range, std::stop_token stop) override;

 private:
  const std::shared_ptr<APIClient> api_;  // constant after construction
};

}  // namespace tw
