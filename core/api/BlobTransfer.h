#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <string>

#include "core/api/HTTPSession.h"
#include "core/foundation/Bytes.h"
#include "core/wire/UploadBodies.h"
#include "crypto/ChunkCrypto.h"
#include "platform/transfers/BackgroundTransferSession.h"

namespace tw {

// The body of one ranged read of a stored blob, kept within bounds as it arrives so that a broken
// or hostile storage peer cannot exhaust memory, and judged once the answer has ended:
//
//  - 206: the body as it is, also when shorter than the range (the chunk check downstream
//    catches that); a byte beyond the range's length fails the read as a retryable transport
//    error.
//  - 200 (storage that ignored the range): a body of exactly the range's length is returned as
//    it is; one that ends before the range's upper bound fails with decoding("short blob
//    body"); any other is cut to the range. Reading stops at the upper bound, since nothing
//    after it can change the outcome, and only the bytes that may be returned are kept (the
//    first range-length bytes and the range itself), so memory stays within twice the range.
//  - any other status: the mapped APIError of status and body, without a Retry-After value;
//    such bodies are kept up to HTTPRequest::defaultMaximumBodySize, beyond which the read
//    fails as a retryable transport error.
//
// The bytes are collected in a buffer handed in by the caller and handed back by `result`, with
// room for the whole range made at the first byte: a job that reads one chunk after another
// keeps a single buffer and never lets it grow piece by piece.
//
// Thread safety: one thread at a time (the transfer feeding it, then the caller judging it).
class BlobRangeBody final : public ResponseBodySink {
 public:
  // `buffer` is emptied; its storage is reused.
  explicit BlobRangeBody(ByteRange range, ByteBuffer buffer = {});

  // The body of a redirect (3xx) is not read at all, so one body serves every hop of a read.
  Verdict receive(int status, std::span<const std::uint8_t> bytes) override;
  // The bounds above for an answer of `status`, for a transfer that applies them itself.
  platform::BodyLimit limit(int status) const;

  // The bytes of the range from the answer of `status` received so far; throws APIError.
  Bytes result(int status);
  // The same in the buffer given to the constructor, whose storage goes back to the caller.
  ByteBuffer takeResult(int status);

 private:
  const ByteRange range_;
  std::int64_t received_ = 0;
  ByteBuffer head_;   // 200: the first range-length bytes; 206 and others: the whole body
  ByteBuffer slice_;  // 200 with a range not starting at 0: the bytes of the range
};

// The two requests that carry encrypted bytes to and from pre-signed storage URLs, shared by the
// API client and the blob transports. The URL is the credential: no bearer token and no Accept
// header are sent, and the URL never reaches a log or an error text (its query is a signature).
// Only https URLs (and http on loopback) are contacted, for the request and for every redirect.
namespace BlobTransfer {

// "bytes=<lower>-<upper - 1>".
std::string rangeHeader(ByteRange range);

// PUT of one part from memory with "Content-Type: application/octet-stream" (and its
// Content-Length). The request refers to `data`, which must outlive every send of it.
HTTPRequest partRequest(const std::string& url, ByteView data);
// GET with the range's "Range" field. A range that is empty or starts below 0 throws
// APIError::badRequest before anything is sent.
HTTPRequest rangeRequest(const std::string& url, ByteRange range,
                         std::shared_ptr<BlobRangeBody> body);

// Sends the request, following redirects the way platform::HTTPRedirects says: a target that
// is not a permitted URL fails as a transport error that is not retried, and so does a
// request that never becomes permitted; one redirect too many fails as a retryable transport
// error. Every failure is an APIError (folded by APIError::from).
HTTPResponse send(HTTPSession& session, HTTPRequest request, std::stop_token stop);

// The receipt of a part put answered 2xx (a body that does not decode gives an empty one);
// any other status throws the mapped APIError without a Retry-After value.
PartUploadResponse partReceipt(const HTTPResponse& response);

}  // namespace BlobTransfer
}  // namespace tw
