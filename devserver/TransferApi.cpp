/*
 * Serves multipart uploads and reads of stored blobs. An upload is opened with a layout, its parts
 * arrive through signed PUT URLs, and completion turns them into a blob of the account with a file
 * over it; signed GET URLs read a blob back, whole or as one byte range. The /v1 handlers
 * authenticate a caller, while the /storage handlers go by the signature in the URL. They share
 * State and take its mutex before touching its maps; a part is written to disk between two locked
 * sections, so its upload has to be looked up twice.
 */
#include "devserver/TransferApi.h"

#include <charconv>
#include <future>
#include <limits>
#include <string_view>
#include <vector>

#include "devserver/BodyReader.h"
#include "devserver/Crypto.h"
#include "devserver/WireFormat.h"

namespace tw::devserver {
namespace {

using nlohmann::json;

ApiError badLayout(const std::string& message) {
  return ApiError(400, "invalid_part_layout", message);
}

// The whole text must be one decimal number: "12x" fails because the scan stops before the end.
// Unlike parseDigits, this accepts a minus sign and refuses a value past 64 bits instead of
// saturating, so callers still have to check the range.
std::optional<std::int64_t> parseNumber(std::string_view text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return value;
}

// Both ends are included, so the length is last - first + 1: the range 0-15 is 16 bytes.
struct ByteRange {
  std::int64_t first;
  std::int64_t last;  // inclusive
};

enum class RangeKind { whole, range, unsatisfiable };

// RFC 9110's 1*DIGIT and nothing else (no sign, no blank, no "0x"). Values past 64 bits saturate:
// they lie past the end of any blob.
std::optional<std::int64_t> parseDigits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Tests before multiplying, because signed overflow is undefined. At 922337203685477580 a next
    // digit 7 still fits and gives exactly kMax, while 8 saturates. Once at kMax the value stays
    // there, yet the loop goes on, so a later non-digit is still refused.
    value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
  }
  return value;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The elements of an RFC 9110 list ("a, b ,c"): blanks are allowed around the commas only, and
// empty elements are skipped.
std::vector<std::string_view> listElements(std::string_view list) {
  std::vector<std::string_view> elements;
  for (std::size_t start = 0;;) {
    const std::size_t comma = list.find(',', start);
    const bool last = comma == std::string_view::npos;
    std::string_view element = list.substr(start, last ? std::string_view::npos : comma - start);
    // Leading blanks go only after a comma and trailing ones only before a comma. So "0-5 ,"
    // yields "0-5", while " 0-5" keeps its blank and later fails in parseDigits.
    if (start > 0) {
      while (!element.empty() && isBlank(element.front())) element.remove_prefix(1);
    }
    if (!last) {
      while (!element.empty() && isBlank(element.back())) element.remove_suffix(1);
    }
    if (!element.empty()) elements.push_back(element);
    if (last) return elements;
    start = comma + 1;
  }
}

// Reads a Range header as RFC 9110 (14.1, 14.2) writes it: a range unit compared without case,
// "=", and a set of "first-last", "first-" or "-suffix" ranges of digits. A header that does not
// parse, names another unit, or asks for several ranges is ignored, as HTTP allows, and the whole
// blob is served. A single range is unsatisfiable when it starts at or past the end, or is a
// suffix of length 0.
RangeKind parseRange(const std::optional<std::string>& header, std::int64_t size,
                     ByteRange& range) {
  // The output range is written only when RangeKind::range is returned; in the other cases the
  // caller's value stays as it was.
  if (!header) return RangeKind::whole;
  const std::string_view value = *header;
  const std::size_t equals = value.find('=');
  if (equals == std::string_view::npos || !equalsIgnoringCase(value.substr(0, equals), "bytes")) {
    return RangeKind::whole;
  }
  const auto elements = listElements(value.substr(equals + 1));
  if (elements.size() != 1) return RangeKind::whole;
  const std::string_view rangeText = elements.front();
  const std::size_t dash = rangeText.find('-');
  if (dash == std::string_view::npos) return RangeKind::whole;
  if (dash == 0) {
    const auto suffix = parseDigits(rangeText.substr(1));
    if (!suffix) return RangeKind::whole;
    if (*suffix == 0) return RangeKind::unsatisfiable;
    // For a blob of 100 bytes, "-5" gives 95 to 99, and "-500" is held at 0 and gives 0 to 99.
    range = {std::max<std::int64_t>(0, size - *suffix), size - 1};
    return RangeKind::range;
  }
  const auto first = parseDigits(rangeText.substr(0, dash));
  const std::string_view lastText = rangeText.substr(dash + 1);
  // An empty optional can mean an open end ("90-") or bad digits ("0-0x5"); lastText.empty() tells
  // the two apart below.
  const auto last = lastText.empty() ? std::optional<std::int64_t>() : parseDigits(lastText);
  // Syntax is judged before the size, so a reversed range such as "200-150" on a 100-byte blob is
  // ignored and not answered with 416.
  if (!first || (!lastText.empty() && (!last || *last < *first))) return RangeKind::whole;
  if (*first >= size) return RangeKind::unsatisfiable;
  // An end past the blob is cut to its last byte: "95-1000" of 100 bytes becomes 95 to 99.
  range = {*first, last ? std::min(*last, size - 1) : size - 1};
  return RangeKind::range;
}

}  // namespace

TransferApi::TransferApi(State& state) : state_(state) {}

// The handlers capture this, so the TransferApi must outlive every request the router dispatches.
// Path parameters are taken by position, in the order of the braces in the pattern.
void TransferApi::addRoutes(Router& router) {
  using P = const Params&;
  using R = const Request&;
  router.add("POST", "/v1/uploads", [this](R r, P) { return createUpload(r); });
  router.add("GET", "/v1/uploads/{id}", [this](R r, P p) { return uploadStatus(r, p[0]); });
  router.add("POST", "/v1/uploads/{id}/complete",
             [this](R r, P p) { return completeUpload(r, p[0]); });
  router.add("POST", "/v1/uploads/{id}/abort", [this](R r, P p) { return abortUpload(r, p[0]); });
  router.add("PUT", "/storage/uploads/{id}/{part}",
             [this](R r, P p) { return putPart(r, p[0], p[1]); });
  router.add("GET", "/storage/blobs/{account}/{blob}",
             [this](R r, P p) { return getBlob(r, p[0], p[1]); });
}

// Another account's upload gets the same 404 as an unknown id, so a caller cannot learn that it
// exists. An expired upload is removed here, parts first, before the 410 is thrown. The returned
// reference points into state_.uploads and is good only while the mutex is held and the entry is
// not erased.
Upload& TransferApi::ownedUpload(const Caller& caller, const std::string& id) {
  const auto it = state_.uploads.find(id);
  if (it == state_.uploads.end() || it->second.accountId != caller.account->id) {
    throw ApiError::notFound("upload not found");
  }
  if (state_.nowMs() >= it->second.expiresAt) {
    state_.blobs.removeUpload(id);
    state_.uploads.erase(it);
    throw ApiError(410, "expired", "the upload has expired");
  }
  return it->second;
}

// Signs a URL for each part at every call, including parts already received, so a client that
// resumes can ask for the status and go on with newly signed URLs.
json TransferApi::partsJson(const Upload& upload) const {
  json parts = json::array();
  for (std::int64_t n = 1; n <= upload.chunkCount; ++n) {
    parts.push_back({{"partNumber", n},
                     {"url", state_.signedUrl(
                                 "PUT", "/storage/uploads/" + upload.id + "/" + std::to_string(n))},
                     {"uploaded", upload.received.contains(n)}});
  }
  return parts;
}

Response TransferApi::createUpload(const Request& request) {
  const auto body = BodyReader::parse(request.body);
  const std::string blobId = body.hex("blobId");
  const std::int64_t encryptedSize = body.integer("encryptedSize");
  const std::int64_t chunkCount = body.integer("chunkCount");
  if (!isValidLayout(encryptedSize, chunkCount)) {
    throw badLayout("encryptedSize and chunkCount do not describe a chunked file");
  }

  MutexLock lock(state_.mutex);
  const Caller caller = state_.authenticate(request);
  Account& account = *caller.account;
  const std::int64_t now = state_.nowMs();
  // Runs before the count of open uploads below, so that uploads dropped here do not use up the
  // account's limit.
  state_.forgetExpiredUploads();
  // Comes before the quota check: content that is already stored needs no more room, so even a
  // full account gets its "exists" answer.
  if (account.blobs.contains(blobId)) return blobExists(account, blobId);
  // With a quota of 150 and 100 bytes used, 60 more are refused. completeUpload checks again,
  // since usage can grow while the upload is open.
  if (state_.usedBytes(account) + encryptedSize > account.quotaBytes) {
    throw ApiError(507, "quota_exceeded", "the storage quota is used up");
  }
  const auto open = std::count_if(state_.uploads.begin(), state_.uploads.end(),
                                  [&](const auto& e) { return e.second.accountId == account.id; });
  if (open >= kMaxOpenUploads) {
    throw ApiError(429, "rate_limited", "too many open uploads");
  }
  Upload upload;
  upload.id = crypto::newId();
  upload.accountId = account.id;
  upload.blobId = blobId;
  upload.encryptedSize = encryptedSize;
  upload.chunkCount = chunkCount;
  upload.createdAt = now;
  // Times in the record are milliseconds and the ttl settings are seconds, hence the factor: a ttl
  // of 86400 adds 86400000.
  upload.expiresAt = now + state_.settings.uploadTtl * 1000;
  // The key is copied from upload.id before the assignment moves the record out, so upload must
  // not be read after this line; the answer uses stored.
  const Upload& stored = state_.uploads[upload.id] = std::move(upload);
  // The answer carries two expiries: expiresAt is for the signed URLs, uploadExpiresAt for the
  // upload itself. A client can outlive the first and fetch new URLs while the second still holds.
  return Response::json(
      201, {{"status", "created"},
            {"blobId", blobId},
            {"uploadId", stored.id},
            {"parts", partsJson(stored)},
            {"expiresAt", wire::formatDate((state_.nowSeconds() + state_.settings.urlTtl) * 1000)},
            {"uploadExpiresAt", wire::formatDate(stored.expiresAt)}});
}

// The answer about a blob the account already stores: a key of a file over it, when one has
// one, and a read URL, so that the client can check a key against the stored bytes.
Response TransferApi::blobExists(const Account& account, const std::string& blobId) const {
  json out = {
      {"status", "exists"},
      {"blobId", blobId},
      {"url", state_.signedUrl("GET", "/storage/blobs/" + account.id + "/" + blobId)},
      {"expiresAt", wire::formatDate((state_.nowSeconds() + state_.settings.urlTtl) * 1000)}};
  if (const auto key = state_.wrappedKeyForBlob(account, blobId)) {
    out["wrappedFileKey"] = wire::base64Encode(*key);
  }
  return Response::json(200, out);
}

// The state can be a constant because ownedUpload throws for an expired upload, and completed or
// aborted ones are erased and give 404.
Response TransferApi::uploadStatus(const Request& request, const std::string& id) {
  MutexLock lock(state_.mutex);
  const Caller caller = state_.authenticate(request);
  const Upload& upload = ownedUpload(caller, id);
  return Response::json(
      200, {{"uploadId", upload.id},
            {"parts", partsJson(upload)},
            {"expiresAt", wire::formatDate((state_.nowSeconds() + state_.settings.urlTtl) * 1000)},
            {"uploadExpiresAt", wire::formatDate(upload.expiresAt)},
            {"state", "open"}});
}

// Everything that can refuse the request comes before commitUpload, so after a missing part, a bad
// target or a full quota the upload is still open and completion can be tried again.
Response TransferApi::completeUpload(const Request& request, const std::string& id) {
  const auto body = BodyReader::parse(request.body);
  FileContentRequest content;
  content.folderId = body.id("folderId");
  content.id = body.optionalId("id");
  content.fileId = body.optionalId("fileId");
  content.baseVersion = body.optionalInteger("baseVersion");
  content.metaEnc = body.bytes("metaEnc");
  content.nameBlindIndex = body.hex("nameBlindIndex");
  content.wrappedFileKey = body.bytes("wrappedFileKey", 1024);
  if (content.metaEnc.empty()) body.fail("metaEnc", "must not be empty");
  if (content.wrappedFileKey.empty()) body.fail("wrappedFileKey", "must not be empty");
  if (content.id && content.fileId) throw ApiError::badRequest("id and fileId exclude each other");

  MutexLock lock(state_.mutex);
  const Caller caller = state_.authenticate(request);
  Account& account = *caller.account;
  Upload& upload = ownedUpload(caller, id);
  // Collects all the gaps instead of stopping at the first, so the client can send exactly the
  // missing parts.
  json missing = json::array();
  for (std::int64_t n = 1; n <= upload.chunkCount; ++n) {
    if (!upload.received.contains(n)) missing.push_back(n);
  }
  if (!missing.empty()) {
    throw ApiError(400, "parts_missing", "some parts were not uploaded", {{"missing", missing}});
  }
  if (account.blobs.contains(upload.blobId)) {
    // Another upload of the same content completed first. Its blob stays, and a record over
    // it must carry its key, not this upload's: the client is answered as if it had asked to
    // open an upload for this blob now, and goes through key recovery.
    const std::string blobId = upload.blobId;
    // Erasing the record leaves the reference upload dangling, which is why blobId was copied out
    // first.
    state_.blobs.removeUpload(upload.id);
    state_.uploads.erase(id);
    return blobExists(account, blobId);
  }
  // Blob id and layout come from the upload record and not from this request, so the file
  // describes the sizes that putPart enforced.
  content.blobId = upload.blobId;
  content.encryptedSize = upload.encryptedSize;
  content.chunkCount = upload.chunkCount;
  state_.checkFileContent(caller, content);
  if (state_.usedBytes(account) + upload.encryptedSize > account.quotaBytes) {
    throw ApiError(507, "quota_exceeded", "the storage quota is used up");
  }
  // The parts are moved first: if that throws, the account does not list a blob that has no bytes.
  // The record is erased only after its last use, and the file is applied once its blob is known
  // to the account.
  state_.blobs.commitUpload(upload.id, account.id, upload.blobId);
  account.blobs[upload.blobId] = upload.encryptedSize;
  state_.uploads.erase(id);
  const auto [file, created] = state_.applyFileContent(caller, content);
  state_.usageChanged(account);
  return Response::json(created ? 201 : 200, {{"file", state_.fileJson(*file)}});
}

Response TransferApi::abortUpload(const Request& request, const std::string& id) {
  MutexLock lock(state_.mutex);
  const Caller caller = state_.authenticate(request);
  // Called for its checks alone: it throws 404 or 410 before anything is removed.
  ownedUpload(caller, id);
  state_.blobs.removeUpload(id);
  state_.uploads.erase(id);
  return Response::noContent();
}

// Both storage handlers call this before any lookup, so a URL without a good signature gets 403
// whether or not its target exists.
void TransferApi::checkSignature(const Request& request) const {
  switch (
      state_.tokens.checkUrl(request.method, request.path, request.query, state_.nowSeconds())) {
    case Tokens::Check::valid:
      return;
    case Tokens::Check::expired:
      throw ApiError(403, "expired", "the URL has expired");
    case Tokens::Check::malformed:
      throw ApiError::forbidden("invalid signature");
  }
}

// Works in three steps: check signature, part number and size under the mutex, write the body to a
// staging file without it, then lock again to put the file in place. A large body therefore does
// not hold up other requests while it is written.
Response TransferApi::putPart(const Request& request, const std::string& uploadId,
                              const std::string& partText) {
  {
    MutexLock lock(state_.mutex);
    checkSignature(request);
    const auto it = state_.uploads.find(uploadId);
    if (it == state_.uploads.end()) throw ApiError::notFound("upload not found");
    const Upload& upload = it->second;
    const auto part = parseNumber(partText);
    if (!part || *part < 1 || *part > upload.chunkCount) throw badLayout("no such part");
    // A file of 10486776 bytes in 2 chunks expects 10485776 bytes for part 1 and 1000 for part 2.
    const std::int64_t expected = partSize(upload.encryptedSize, upload.chunkCount, *part);
    if (static_cast<std::int64_t>(request.body.size()) != expected) {
      throw badLayout("part " + partText + " must be " + std::to_string(expected) + " bytes");
    }
  }
  // The receipt's digest is taken while the part is written, not after it.
  auto digest = std::async(std::launch::async, [&] { return crypto::sha256(request.body); });
  const auto staged = state_.blobs.stage(request.body);
  // The text was parsed and range-checked in the first block and cannot have changed, so the
  // optional holds a value.
  const std::int64_t part = *parseNumber(partText);
  MutexLock lock(state_.mutex);
  try {
    // The upload may have been completed, aborted or dropped while the mutex was free, so the
    // earlier iterator cannot be reused.
    const auto it = state_.uploads.find(uploadId);
    if (it == state_.uploads.end()) throw ApiError::notFound("upload not found");
    // The part is recorded only once its file is in place, so received never names a part whose
    // placing failed. On a throw the staged file is discarded.
    state_.blobs.placePart(staged, uploadId, part);
    it->second.received.insert(part);
  } catch (...) {
    state_.blobs.discard(staged);
    throw;
  }
  return Response::json(
      200, {{"partNumber", part}, {"etag", wire::hexEncode(digest.get()).substr(0, 32)}});
}

Response TransferApi::getBlob(const Request& request, const std::string& accountId,
                              const std::string& blobId) {
  std::int64_t size = 0;
  {
    MutexLock lock(state_.mutex);
    checkSignature(request);
    const auto account = state_.accounts.find(accountId);
    if (account == state_.accounts.end()) throw ApiError::notFound("blob not found");
    const auto blob = account->second.blobs.find(blobId);
    if (blob == account->second.blobs.end()) throw ApiError::notFound("blob not found");
    // The size is copied out so that the range can be worked out after the mutex is released.
    size = blob->second;
  }
  ByteRange range{0, size - 1};
  const RangeKind kind =
      request.ignoreRange ? RangeKind::whole : parseRange(request.header("Range"), size, range);
  if (kind == RangeKind::unsatisfiable) {
    Response response =
        Response::error(ApiError(416, "range_not_satisfiable", "the range lies past the end"));
    response.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
    return response;
  }
  Response response;
  response.headers.emplace_back("Content-Type", "application/octet-stream");
  response.headers.emplace_back("Accept-Ranges", "bytes");
  if (kind == RangeKind::range) {
    response.status = 206;
    response.headers.emplace_back("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                                       std::to_string(range.last) + "/" +
                                                       std::to_string(size));
  }
  // With no usable range, first and last still span 0 to size - 1, so the same call serves the
  // whole blob.
  response.source =
      state_.blobs.blobRange(accountId, blobId, range.first, range.last - range.first + 1);
  return response;
}

}  // namespace tw::devserver
