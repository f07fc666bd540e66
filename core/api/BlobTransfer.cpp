/*
 * Builds the requests for uploading a blob part and for downloading a byte range, sends them
 * across permitted redirects and turns failures into APIError. A download collects its body piece
 * by piece while it arrives, and the result is taken once the request is done. It accepts a proper
 * partial answer (206) as well as a 200, whose body may be the whole blob or just the range, which
 * only its final length can tell.
 */
#include "core/api/BlobTransfer.h"

#include <algorithm>

#include "core/api/APIError.h"
#include "core/api/APIErrorInfo.h"
#include "core/api/URLEncoding.h"
#include "core/wire/WireCoding.h"
#include "platform/transfers/HTTPRedirects.h"

namespace tw {

BlobRangeBody::BlobRangeBody(ByteRange range, ByteBuffer buffer)
    : range_(range), head_(std::move(buffer)) {
  head_.clear();
}

// For the range [100, 150), a 206 may carry 50 bytes and fails beyond that. A 200 may be the whole
// blob, so its first 150 bytes are taken and the rest is cut off without an error.
platform::BodyLimit BlobRangeBody::limit(int status) const {
  if (status == 206)
    return {static_cast<std::uint64_t>(range_.upperBound - range_.lowerBound), true};
  if (status == 200) return {static_cast<std::uint64_t>(range_.upperBound), false};
  return {HTTPRequest::defaultMaximumBodySize, true};
}

ResponseBodySink::Verdict BlobRangeBody::receive(int status, std::span<const std::uint8_t> bytes) {
  // A redirect's body is never needed; reading on would only cost time.
  if (status >= 300 && status <= 399) return Verdict::enough;
  const platform::BodyLimit bound = limit(status);
  const std::int64_t start = received_;
  // Cannot wrap below zero: each piece is cut to the room left or rejected, so received_ stays
  // within the maximum.
  const auto room = bound.maximum - static_cast<std::uint64_t>(start);
  if (bytes.size() > room) {
    if (bound.failBeyond)
      throw HTTPTransportError(HTTPTransportError::Reason::other, "response body too large");
    bytes = bytes.first(static_cast<std::size_t>(room));
  }
  const auto count = static_cast<std::int64_t>(bytes.size());
  const std::int64_t length = range_.upperBound - range_.lowerBound;
  received_ += count;

  // Error bodies are collected here too, because takeResult() builds the error from them.
  if (status != 200) {
    if (status == 206) head_.reserve(static_cast<std::size_t>(length));
    head_.insert(head_.end(), bytes.begin(), bytes.end());
    return Verdict::more;
  }
  // Keeps the part of [start, start + count) that lies in [from, to) of the whole body.
  const auto keep = [&](ByteBuffer& into, std::int64_t from, std::int64_t to) {
    // With the range [100, 150) and 30 bytes arriving at offset 90, the overlap is [100, 120),
    // which is bytes 10 to 29 of this piece.
    const std::int64_t first = std::max(start, from);
    const std::int64_t last = std::min(start + count, to);
    if (first >= last) return;
    into.reserve(static_cast<std::size_t>(to - from));
    into.insert(into.end(), bytes.begin() + (first - start), bytes.begin() + (last - start));
  };
  if (range_.lowerBound == 0) {
    keep(head_, 0, length);  // the head is the range
  } else {
    // A body longer than the range can no longer be returned as it is.
    if (received_ > length) {
      head_.clear();
    } else {
      keep(head_, 0, length);
    }
    keep(slice_, range_.lowerBound, range_.upperBound);
  }
  // Nothing after the upper bound can change the outcome.
  return received_ >= range_.upperBound ? Verdict::enough : Verdict::more;
}

Bytes BlobRangeBody::result(int status) { return toBytes(takeResult(status)); }

// Moves the bytes out, so it is meant to be called once, after the last receive.
ByteBuffer BlobRangeBody::takeResult(int status) {
  if (status == 206) return std::move(head_);
  if (status == 200) {
    const std::int64_t length = range_.upperBound - range_.lowerBound;
    // For [100, 150), 50 bytes in all are taken as the range itself, 120 are an error, and 150
    // yield the slice.
    if (received_ == length) return std::move(head_);
    if (received_ < range_.upperBound) throw APIError::decoding("short blob body");
    if (range_.lowerBound == 0) return std::move(head_);
    // The caller's buffer carries the slice, so that its storage goes on being reused.
    head_.assign(slice_.begin(), slice_.end());
    return std::move(head_);
  }
  throw APIErrorInfo::fromResponse(status, toBytes(head_), std::nullopt).error();
}

namespace BlobTransfer {

// The range excludes its upper bound but the header includes it: [0, 100) becomes "bytes=0-99".
std::string rangeHeader(ByteRange range) {
  return "bytes=" + std::to_string(range.lowerBound) + "-" + std::to_string(range.upperBound - 1);
}

HTTPRequest partRequest(const std::string& url, ByteView data) {
  HTTPRequest request;
  request.method = "PUT";
  request.url = url;
  request.setHeader("Content-Type", "application/octet-stream");
  request.body = HTTPBody::borrowing(data);
  return request;
}

HTTPRequest rangeRequest(const std::string& url, ByteRange range,
                         std::shared_ptr<BlobRangeBody> body) {
  // An empty range has no form in the header: [5, 5) would read "bytes=5-4".
  if (range.lowerBound < 0 || range.upperBound <= range.lowerBound)
    throw APIError::badRequest("bad byte range");
  HTTPRequest request;
  request.url = url;
  request.setHeader("Range", rangeHeader(range));
  // The caller keeps its own pointer to the body, to take the result after sending.
  request.bodySink = std::move(body);
  return request;
}

HTTPResponse send(HTTPSession& session, HTTPRequest request, std::stop_token stop) {
  try {
    for (int hops = 0;; ++hops) {
      HTTPResponse response = session.perform(request, stop);
      if (!response.redirectURL ||
          !platform::HTTPRedirects::follows(request.method, response.status))
        return response;
      // hops counts the redirects already followed, so the limit allows one request more than
      // maximumHops.
      if (hops == platform::HTTPRedirects::maximumHops)
        throw APIError::transport("too many redirects", true);
      // Every new location is checked before it is contacted, not only the first URL.
      if (urlPermission(*response.redirectURL) != URLPermission::permitted)
        throw APIError::transport("redirected to a location that is not allowed", false);
      // The same body sink serves the next hop. It ignores redirect bodies without counting them,
      // so the offsets still start at zero there.
      request.url = std::move(*response.redirectURL);
    }
  } catch (const std::exception& error) {
    // Errors thrown inside the loop pass through here as well, so callers deal with one error
    // type.
    throw APIError::from(error);
  }
}

PartUploadResponse partReceipt(const HTTPResponse& response) {
  if (!response.isSuccess())
    throw APIErrorInfo::fromResponse(response.status, response.body, std::nullopt).error();
  try {
    return decodeWire<PartUploadResponse>(stringOf(response.body));
  } catch (const WireDecodingError&) {
    return {};  // storage answers need not carry a receipt
  }
}

}  // namespace BlobTransfer
}  // namespace tw
