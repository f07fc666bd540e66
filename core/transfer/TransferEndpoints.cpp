/*
 * Turns the transfer pipelines' server calls into HTTP requests and their answers into typed
 * values. The JSON calls build a path, a query or a body, go out authenticated through send and,
 * except for an abort, have their answer decoded. The blob methods use perform instead and judge
 * the status themselves, turning a refusal into a thrown error.
 */
#include "TransferEndpoints.h"

#include "APIErrorInfo.h"
#include "Envelopes.h"
#include "URLEncoding.h"

namespace tw {

namespace TransferEndpoints {

namespace {

// The id is encoded so that a character such as a slash cannot split the segment to which callers
// append "/complete" or "/abort".
std::string uploadPath(const std::string& uploadId) {
  return "/uploads/" + encodePathSegment(uploadId);
}

}  // namespace

ChildrenPage trash(APIClient& api, const std::optional<std::string>& cursor, std::int64_t limit,
                   std::stop_token stop) {
  std::vector<QueryItem> query{{"limit", std::to_string(limit)}};
  // Without a cursor the parameter is left out altogether, not sent empty.
  if (cursor) query.push_back({"cursor", *cursor});
  return decodeAnswer<ChildrenPage>(
      api.send({.method = "GET", .path = "/trash", .query = query, .authenticated = true}, stop));
}

CreateUploadResponse createUpload(APIClient& api, const CreateUploadRequest& request,
                                  std::stop_token stop) {
  return decodeAnswer<CreateUploadResponse>(api.send(
      {.method = "POST", .path = "/uploads", .body = request.toJSON(), .authenticated = true},
      stop));
}

UploadStatusResponse uploadStatus(APIClient& api, const std::string& uploadId,
                                  std::stop_token stop) {
  return decodeAnswer<UploadStatusResponse>(
      api.send({.method = "GET", .path = uploadPath(uploadId), .authenticated = true}, stop));
}

RemoteFile completeUpload(APIClient& api, const std::string& uploadId,
                          const CompleteUploadRequest& request, std::stop_token stop) {
  return decodeAnswer<FileEnvelope>(api.send({.method = "POST",
                                              .path = uploadPath(uploadId) + "/complete",
                                              .body = request.toJSON(),
                                              .authenticated = true},
                                             stop))
      .file;
}

void abortUpload(APIClient& api, const std::string& uploadId, std::stop_token stop) {
  api.send({.method = "POST", .path = uploadPath(uploadId) + "/abort", .authenticated = true},
           stop);
}

}  // namespace TransferEndpoints

void ForegroundBlobTransport::put(const std::string& url, const Bytes& data, std::stop_token stop) {
  HTTPRequest request;
  request.method = "PUT";
  request.url = url;
  request.setHeader("Content-Type", "application/octet-stream");
  request.body = data;
  const HTTPResponse response = api_->perform(request, stop);
  if (!response.isSuccess()) {
    throw APIErrorInfo::fromResponse(response.status, response.body, std::nullopt).error();
  }
}

Bytes ForegroundBlobTransport::get(const std::string& url, ByteRange range, std::stop_token stop) {
  HTTPRequest request;
  request.url = url;
  // ByteRange excludes its upper bound while the header includes both ends: [100, 200) becomes
  // "bytes=100-199". The range must therefore hold at least one byte.
  request.setHeader("Range", "bytes=" + std::to_string(range.lowerBound) + "-" +
                                 std::to_string(range.upperBound - 1));
  HTTPResponse response = api_->perform(request, stop);
  if (response.status == 206) return std::move(response.body);
  if (response.status == 200) {
    const auto length = static_cast<std::int64_t>(response.body.size());
    // This test has to come first: for [100, 200) a 100-byte body is taken as the range itself,
    // while the next line would call it short.
    if (length == range.upperBound - range.lowerBound) return std::move(response.body);
    // Cutting [100, 200) out of a longer body needs at least 200 bytes; the iterators below would
    // otherwise run past the end.
    if (length < range.upperBound) throw APIError::decoding("short blob body");
    return Bytes(response.body.begin() + range.lowerBound,
                 response.body.begin() + range.upperBound);
  }
  throw APIErrorInfo::fromResponse(response.status, response.body, std::nullopt).error();
}

}  // namespace tw
