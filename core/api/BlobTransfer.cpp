#include "BlobTransfer.h"

#include <algorithm>

#include "APIError.h"
#include "APIErrorInfo.h"
#include "HTTPRedirects.h"
#include "URLEncoding.h"
#include "WireCoding.h"

namespace tw {

BlobRangeBody::BlobRangeBody(ByteRange range) : range_(range) {}

ResponseBodySink::Verdict BlobRangeBody::receive(int status, std::span<const std::uint8_t> bytes) {
  // A redirect's body is never needed; reading on would only cost time.
  if (status >= 300 && status <= 399) return Verdict::enough;
  const std::int64_t length = range_.upperBound - range_.lowerBound;
  const auto count = static_cast<std::int64_t>(bytes.size());
  const std::int64_t start = received_;
  received_ += count;

  if (status == 206) {
    if (received_ > length)
      throw HTTPTransportError(HTTPTransportError::Reason::other,
                               "the storage sent more than the requested range");
    head_.insert(head_.end(), bytes.begin(), bytes.end());
    return Verdict::more;
  }
  if (status != 200) {
    if (received_ > static_cast<std::int64_t>(HTTPRequest::defaultMaximumBodySize))
      throw HTTPTransportError(HTTPTransportError::Reason::other, "response body too large");
    head_.insert(head_.end(), bytes.begin(), bytes.end());
    return Verdict::more;
  }

  // Keeps the part of [start, start + count) that lies in [from, to) of the whole body.
  const auto keep = [&](Bytes& into, std::int64_t from, std::int64_t to) {
    const std::int64_t first = std::max(start, from);
    const std::int64_t last = std::min(start + count, to);
    if (first < last)
      into.insert(into.end(), bytes.begin() + (first - start), bytes.begin() + (last - start));
  };
  if (range_.lowerBound == 0) {
    keep(head_, 0, length);  // the head is the range
  } else {
    // A body longer than the range can no longer be returned as it is.
    if (received_ > length) {
      Bytes().swap(head_);
    } else {
      keep(head_, 0, length);
    }
    keep(slice_, range_.lowerBound, range_.upperBound);
  }
  return received_ >= range_.upperBound ? Verdict::enough : Verdict::more;
}

Bytes BlobRangeBody::result(int status) {
  if (status == 206) return std::move(head_);
  if (status == 200) {
    const std::int64_t length = range_.upperBound - range_.lowerBound;
    if (received_ == length) return std::move(head_);
    if (received_ < range_.upperBound) throw APIError::decoding("short blob body");
    return range_.lowerBound > 0 ? std::move(slice_) : std::move(head_);
  }
  throw APIErrorInfo::fromResponse(status, head_, std::nullopt).error();
}

namespace BlobTransfer {

std::string rangeHeader(ByteRange range) {
  return "bytes=" + std::to_string(range.lowerBound) + "-" + std::to_string(range.upperBound - 1);
}

HTTPRequest partRequest(const std::string& url, const Bytes& data) {
  HTTPRequest request;
  request.method = "PUT";
  request.url = url;
  request.setHeader("Content-Type", "application/octet-stream");
  request.body = data;
  return request;
}

HTTPRequest rangeRequest(const std::string& url, ByteRange range,
                         std::shared_ptr<BlobRangeBody> body) {
  if (range.lowerBound < 0 || range.upperBound <= range.lowerBound)
    throw APIError::badRequest("bad byte range");
  HTTPRequest request;
  request.url = url;
  request.setHeader("Range", rangeHeader(range));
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
      if (hops == platform::HTTPRedirects::maximumHops)
        throw APIError::transport("too many redirects", true);
      if (urlPermission(*response.redirectURL) != URLPermission::permitted)
        throw APIError::transport("redirected to a location that is not allowed", false);
      request.url = std::move(*response.redirectURL);
    }
  } catch (const std::exception& error) {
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
