// The trash, upload, pre-signed blob and change-feed endpoints of APIClient.
#include "core/api/APIClient.h"
#include "core/api/APIRequest.h"
#include "core/api/BlobTransfer.h"
#include "core/api/UploadBlobExists.h"
#include "core/wire/Changes.h"
#include "core/wire/Envelopes.h"
#include "core/wire/FolderFileBodies.h"
#include "core/wire/UploadBodies.h"
#include "crypto/ChunkCrypto.h"

namespace tw {
namespace {

std::string trashPath(const std::string& id) { return "/trash/" + encodePathSegment(id); }
std::string uploadPath(const std::string& id) { return "/uploads/" + encodePathSegment(id); }

}  // namespace

ChildrenPage APIClient::trash(const std::optional<std::string>& cursor, std::int64_t limit,
                              std::stop_token stop) {
  std::vector<QueryItem> query = {{"limit", std::to_string(limit)}};
  // Only one page is fetched. The caller passes its nextCursor back in to go on, as allChildren()
  // does for folder listings.
  if (cursor) query.push_back({"cursor", *cursor});
  return decodeAnswer<ChildrenPage>(send(
      {.method = "GET", .path = "/trash", .query = std::move(query), .authenticated = true}, stop));
}

TrashRestoreResponse APIClient::restoreFromTrash(const std::string& id, std::stop_token stop) {
  return decodeAnswer<TrashRestoreResponse>(
      send({.method = "POST", .path = trashPath(id) + "/restore", .authenticated = true}, stop));
}

void APIClient::deletePermanently(const std::string& id, std::stop_token stop) {
  send({.method = "DELETE", .path = trashPath(id), .authenticated = true}, stop);
}

void APIClient::emptyTrash(std::stop_token stop) {
  send({.method = "DELETE", .path = "/trash", .authenticated = true}, stop);
}

CreateUploadResponse APIClient::createUpload(const CreateUploadRequest& request,
                                             std::stop_token stop) {
  return decodeAnswer<CreateUploadResponse>(
      send({.method = "POST", .path = "/uploads", .body = request.toJSON(), .authenticated = true},
           stop));
}

UploadStatusResponse APIClient::uploadStatus(const std::string& uploadId, std::stop_token stop) {
  return decodeAnswer<UploadStatusResponse>(
      send({.method = "GET", .path = uploadPath(uploadId), .authenticated = true}, stop));
}

RemoteFile APIClient::completeUpload(const std::string& uploadId,
                                     const CompleteUploadRequest& request, std::stop_token stop) {
  // Kept whole because the body may be decoded as either of two types below.
  const HTTPResponse response = send({.method = "POST",
                                      .path = uploadPath(uploadId) + "/complete",
                                      .body = request.toJSON(),
                                      .authenticated = true},
                                     stop);
  // A server that already stores the blob answers as an open of it would.
  const auto body = JSON::parse(textOf(response.body), nullptr, false);
  // Parsing without exceptions turns malformed text into a discarded value, which is no object, so
  // it falls through to decodeAnswer() for the error. is_object() has to come first, since value()
  // throws on other JSON types. {"status":"exists"} is caught here; the same answer with a "file"
  // member is decoded as a finished upload.
  if (body.is_object() && !body.contains("file") && body.value("status", "") == "exists") {
    // Leaves by exception because a RemoteFile cannot express this outcome. The exception carries
    // the same type that createUpload() returns.
    throw UploadBlobExists(decodeAnswer<CreateUploadResponse>(response));
  }
  return decodeAnswer<FileEnvelope>(response).file;
}

void APIClient::abortUpload(const std::string& uploadId, std::stop_token stop) {
  send({.method = "POST", .path = uploadPath(uploadId) + "/abort", .authenticated = true}, stop);
}

ChangesPage APIClient::changes(std::int64_t since, std::int64_t limit, std::stop_token stop) {
  // One page per call; since and limit are both sent even when they are zero.
  return decodeAnswer<ChangesPage>(
      send({.method = "GET",
            .path = "/changes",
            .query = {{"since", std::to_string(since)}, {"limit", std::to_string(limit)}},
            .authenticated = true},
           stop));
}

PartUploadResponse APIClient::putPart(const std::string& url, ByteView data, std::stop_token stop) {
  // Goes straight to the session instead of through send(), so no access token is passed along and
  // no renewal happens here. data is a view, so its bytes must stay alive until the call returns.
  return BlobTransfer::partReceipt(
      BlobTransfer::send(*session_, BlobTransfer::partRequest(url, data), std::move(stop)));
}

Bytes APIClient::getRange(const std::string& url, ByteRange range, std::stop_token stop) {
  ByteBuffer bytes;
  // The overload below does the transfer; this form only adds a buffer of its own and converts the
  // result.
  getRange(url, range, bytes, std::move(stop));
  return toBytes(bytes);
}

void APIClient::getRange(const std::string& url, ByteRange range, ByteBuffer& into,
                         std::stop_token stop) {
  // The buffer moves into the body object, which the request shares while the answer arrives. Only
  // takeResult() fills into again, so after an exception its former content cannot be relied on.
  auto body = std::make_shared<BlobRangeBody>(range, std::move(into));
  const HTTPResponse response =
      BlobTransfer::send(*session_, BlobTransfer::rangeRequest(url, range, body), std::move(stop));
  // takeResult() gets the status because this function makes no success check of its own.
  into = body->takeResult(response.status);
}

}  // namespace tw
