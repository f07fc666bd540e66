#pragma once

#include <string>

#include "devserver/Router.h"
#include "devserver/State.h"

// Multipart uploads under /v1/uploads (open, status, complete, abort) and the pre-signed storage
// URLs under /storage that carry the bytes: PUT of one part of an open upload, and GET of a
// stored blob with an optional byte range (206 with Content-Range; 200 with the whole blob when
// there is no usable Range header; 416 past the end).
//
// Opening an upload for a blob id the account already stores answers "exists" (with a wrapped
// key of that blob when a file refers to it) and sends nothing. Every part must have exactly
// the size the chunked layout gives it (one encrypted chunk, at most 10 MiB + 16 bytes);
// completing checks that every part arrived ("parts_missing" otherwise), the target folder, the
// name, the base version and the quota, then moves the parts into place as the blob and creates
// the file or its new version. Storage URLs carry an HMAC of method, path and expiry instead of
// a bearer token: a bad signature is 403 "forbidden", an expired one 403 "expired".
//
// Thread safety: handlers may run on any thread; a part's bytes are staged to disk without the
// state's mutex, everything else holds it.
namespace tw::devserver {

class TransferApi {
 public:
  static constexpr std::int64_t kMaxOpenUploads = 100;  // per account

  explicit TransferApi(State& state);
  void addRoutes(Router& router);

 private:
  Response createUpload(const Request& request);
  Response uploadStatus(const Request& request, const std::string& id);
  Response completeUpload(const Request& request, const std::string& id);
  Response abortUpload(const Request& request, const std::string& id);
  Response putPart(const Request& request, const std::string& uploadId,
                   const std::string& partNumber);
  Response getBlob(const Request& request, const std::string& accountId, const std::string& blobId);

  Response blobExists(const Account& account, const std::string& blobId) const
      REQUIRES(state_.mutex);
  Upload& ownedUpload(const Caller& caller, const std::string& id) REQUIRES(state_.mutex);
  nlohmann::json partsJson(const Upload& upload) const REQUIRES(state_.mutex);
  void checkSignature(const Request& request) const REQUIRES(state_.mutex);

  State& state_;
};

}  // namespace tw::devserver
