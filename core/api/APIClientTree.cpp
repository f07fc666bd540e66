// The device, folder and file endpoints of APIClient.
#include <iterator>
#include <set>

#include "core/api/APIClient.h"
#include "core/api/APIErrorInfo.h"
#include "core/api/APIRequest.h"
#include "core/wire/Envelopes.h"
#include "core/wire/FolderFileBodies.h"

namespace tw {
namespace {

std::string folderPath(const std::string& id) { return "/folders/" + encodePathSegment(id); }
std::string filePath(const std::string& id) { return "/files/" + encodePathSegment(id); }

}  // namespace

std::vector<Device> APIClient::devices(std::stop_token stop) {
  return decodeAnswer<DevicesResponse>(
             send({.method = "GET", .path = "/devices", .authenticated = true}, stop))
      .devices;
}

void APIClient::revokeDevice(const std::string& id, std::stop_token stop) {
  send({.method = "DELETE", .path = "/devices/" + encodePathSegment(id), .authenticated = true},
       stop);
}

Device APIClient::updateDevice(const std::string& id, const std::optional<std::string>& name,
                               const std::optional<std::string>& pushToken, std::stop_token stop) {
  // Name and push token have the same type and are passed by position, so their order matters.
  // Either may be absent; the request is sent in any case.
  const DevicePatchRequest patch{name, pushToken};
  return decodeAnswer<DeviceEnvelope>(send({.method = "PATCH",
                                            .path = "/devices/" + encodePathSegment(id),
                                            .body = patch.toJSON(),
                                            .authenticated = true},
                                           stop))
      .device;
}

RemoteFolder APIClient::folder(const std::string& id, std::stop_token stop) {
  return decodeAnswer<FolderEnvelope>(
             send({.method = "GET", .path = folderPath(id), .authenticated = true}, stop))
      .folder;
}

ChildrenPage APIClient::children(const std::string& folderId,
                                 const std::optional<std::string>& cursor, std::int64_t limit,
                                 std::stop_token stop) {
  std::vector<QueryItem> query = {{"limit", std::to_string(limit)}};
  if (cursor) query.push_back({"cursor", *cursor});
  return decodeAnswer<ChildrenPage>(send({.method = "GET",
                                          .path = folderPath(folderId) + "/children",
                                          .query = std::move(query),
                                          .authenticated = true},
                                         stop));
}

// Follows nextCursor from page to page and joins folders and files in the order received. An empty
// folder costs one request and gives two empty lists; 2500 entries cost at least three if the
// server keeps to the limit of 1000 a page.
FolderChildren APIClient::allChildren(const std::string& folderId, std::stop_token stop) {
  FolderChildren all;
  std::optional<std::string> cursor;
  // Holds the cursors received so far, not just the last one, so that longer cycles are caught
  // too: after "a", "b", "a" the third page raises the decoding error.
  std::set<std::string> seen;
  while (true) {
    // Checked before each page, so a stop between requests ends in CancellationError. One that
    // hits during a request surfaces as APIError::cancelled() from send(), so callers must expect
    // both.
    if (stop.stop_requested()) throw CancellationError();
    ChildrenPage page = children(folderId, cursor, 1000, stop);
    // Moves only the two lists out of the page; page.nextCursor stays intact for the checks below.
    std::move(page.folders.begin(), page.folders.end(), std::back_inserter(all.folders));
    std::move(page.files.begin(), page.files.end(), std::back_inserter(all.files));
    // Tested after the appending, or the entries of the last page would be lost.
    if (!page.nextCursor) return all;
    // A server that hands out a cursor twice would keep this loop going for ever.
    if (!seen.insert(*page.nextCursor).second)
      throw APIError::decoding("ChildrenPage: the listing repeated a page cursor");
    // The move does not disturb the set: insert() was given an lvalue and stored its own copy.
    cursor = std::move(page.nextCursor);
  }
}

RemoteFolder APIClient::createFolder(const CreateFolderRequest& request, std::stop_token stop) {
  return decodeAnswer<FolderEnvelope>(send({.method = "POST",
                                            .path = "/folders",
                                            .body = request.toJSON(),
                                            .authenticated = true},
                                           stop))
      .folder;
}

RemoteFolder APIClient::updateFolder(const std::string& id, const UpdateFolderRequest& request,
                                     std::stop_token stop) {
  return decodeAnswer<FolderEnvelope>(send({.method = "PATCH",
                                            .path = folderPath(id),
                                            .body = request.toJSON(),
                                            .authenticated = true},
                                           stop))
      .folder;
}

RemoteFolder APIClient::deleteFolder(const std::string& id, std::stop_token stop) {
  // The DELETE is answered with the folder, which is returned so that the caller can take over the
  // state the server reports.
  return decodeAnswer<FolderEnvelope>(
             send({.method = "DELETE", .path = folderPath(id), .authenticated = true}, stop))
      .folder;
}

RemoteFolder APIClient::restoreFolder(const std::string& id, std::stop_token stop) {
  // Addresses the folder by its own path and returns a RemoteFolder; restoreFromTrash() goes
  // through "/trash/" and returns a different type.
  return decodeAnswer<FolderEnvelope>(
             send({.method = "POST", .path = folderPath(id) + "/restore", .authenticated = true},
                  stop))
      .folder;
}

RemoteFile APIClient::file(const std::string& id, std::stop_token stop) {
  return decodeAnswer<FileEnvelope>(
             send({.method = "GET", .path = filePath(id), .authenticated = true}, stop))
      .file;
}

RemoteFile APIClient::createFile(const CreateFileRequest& request, std::stop_token stop) {
  return decodeAnswer<FileEnvelope>(send({.method = "POST",
                                          .path = "/files",
                                          .body = request.toJSON(),
                                          .authenticated = true},
                                         stop))
      .file;
}

RemoteFile APIClient::updateFile(const std::string& id, const UpdateFileRequest& request,
                                 std::stop_token stop) {
  return decodeAnswer<FileEnvelope>(send({.method = "PATCH",
                                          .path = filePath(id),
                                          .body = request.toJSON(),
                                          .authenticated = true},
                                         stop))
      .file;
}

RemoteFile APIClient::deleteFile(const std::string& id, std::stop_token stop) {
  return decodeAnswer<FileEnvelope>(
             send({.method = "DELETE", .path = filePath(id), .authenticated = true}, stop))
      .file;
}

RemoteFile APIClient::restoreFile(const std::string& id, std::stop_token stop) {
  return decodeAnswer<FileEnvelope>(
             send({.method = "POST", .path = filePath(id) + "/restore", .authenticated = true},
                  stop))
      .file;
}

std::vector<FileVersion> APIClient::versions(const std::string& fileId, std::stop_token stop) {
  return decodeAnswer<VersionsResponse>(
             send({.method = "GET", .path = filePath(fileId) + "/versions", .authenticated = true},
                  stop))
      .versions;
}

RemoteFile APIClient::restoreVersion(const std::string& fileId, std::int64_t version,
                                     std::stop_token stop) {
  // Version 3 of file "f1" becomes "/files/f1/versions/3/restore". The number needs no encoding,
  // as std::to_string yields only digits and perhaps a minus sign.
  return decodeAnswer<FileEnvelope>(
             send({.method = "POST",
                   .path = filePath(fileId) + "/versions/" + std::to_string(version) + "/restore",
                   .authenticated = true},
                  stop))
      .file;
}

DownloadInfo APIClient::downloadInfo(const std::string& fileId, std::stop_token stop) {
  return decodeAnswer<DownloadInfo>(
      send({.method = "GET", .path = filePath(fileId) + "/download", .authenticated = true}, stop));
}

// Shared by upload and download, which exchange raw bytes where send() takes a JSON body. It
// builds the request by hand and returns the response with its status, so each caller judges
// success itself, and a 401 is not followed by a renewal and a repetition here.
HTTPResponse APIClient::thumbnailRequest(const std::string& method, const std::string& fileId,
                                         std::optional<Bytes> body, const std::string& accept,
                                         std::stop_token stop) {
  // Fetched first, so a failure to get a token ends the call before a request is built.
  const std::string token = currentAccessToken(stop);
  // No URL comes back for a path that cannot be used. An empty fileId, for instance, gives
  // "/files//thumbnail", with the sort of empty segment that is refused.
  auto url = apiRequestURL(apiBaseURL_, filePath(fileId) + "/thumbnail");
  if (!url) throw APIError::badRequest("bad url");
  HTTPRequest request;
  request.method = method;
  request.url = std::move(*url);
  request.setHeader("Accept", accept);
  request.setHeader("Authorization", "Bearer " + token);
  // Presence decides, not length: a zero-length body still gets a Content-Type, while a GET
  // without a body gets neither.
  if (body) {
    request.body = std::move(body);
    request.setHeader("Content-Type", "application/octet-stream");
  }
  return perform(request, stop);
}

void APIClient::uploadThumbnail(const std::string& fileId, const Bytes& sealed,
                                std::stop_token stop) {
  // Accepts JSON although it sends bytes, since the response body matters here only for describing
  // an error.
  const HTTPResponse response =
      thumbnailRequest("PUT", fileId, sealed, "application/json", std::move(stop));
  // error() takes the plain APIError out of the info, so callers need not catch APIErrorInfo as
  // well.
  if (!response.isSuccess())
    throw APIErrorInfo::fromResponse(response.status, response.body, std::nullopt).error();
}

std::optional<Bytes> APIClient::thumbnail(const std::string& fileId, std::stop_token stop) {
  HTTPResponse response =
      thumbnailRequest("GET", fileId, std::nullopt, "application/octet-stream", std::move(stop));
  // Has to precede the success check, or a file without a thumbnail would throw rather than give
  // an empty result.
  if (response.status == 404) return std::nullopt;
  if (!response.isSuccess())
    throw APIErrorInfo::fromResponse(response.status, response.body, std::nullopt).error();
  // The explicit move matters: a member of a local variable is not moved implicitly on return, so
  // the body would be copied. It also relies on response not being const.
  return std::move(response.body);
}

}  // namespace tw
