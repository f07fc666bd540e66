/*
 * Converts the bodies of the upload endpoints between JSON and their structs. Each fromJSON reads
 * its keys through a JSONReader, with required or optional stating whether a key may be missing,
 * and the matching toJSON writes the same keys back. The two sides must change together: a key
 * read as optional is written with putIfPresent, and a required one with put. Values are not
 * checked against each other here.
 */
#include "core/wire/UploadBodies.h"

#include "core/foundation/TWJSON.h"
#include "core/wire/WireCoding.h"

namespace tw {

CreateUploadRequest CreateUploadRequest::fromJSON(const JSONReader& r) {
  CreateUploadRequest q;
  q.blobId = r.required<std::string>("blobId");
  q.encryptedSize = r.required<std::int64_t>("encryptedSize");
  q.chunkCount = r.required<std::int64_t>("chunkCount");
  return q;
}

JSON CreateUploadRequest::toJSON() const {
  return JSONObjectWriter()
      .put("blobId", blobId)
      .put("encryptedSize", encryptedSize)
      .put("chunkCount", chunkCount)
      .take();
}

UploadPart UploadPart::fromJSON(const JSONReader& r) {
  UploadPart p;
  p.partNumber = r.required<std::int64_t>("partNumber");
  // The url goes through WireURL and not through a plain string read; it is mandatory for a part,
  // so no presence test guards it as in CreateUploadResponse.
  p.url = WireURL::decode(r.member("url"));
  p.uploaded = r.optional<bool>("uploaded");
  return p;
}

JSON UploadPart::toJSON() const {
  return JSONObjectWriter()
      .put("partNumber", partNumber)
      .put("url", url)
      .putIfPresent("uploaded", uploaded)
      .take();
}

CreateUploadResponse CreateUploadResponse::fromJSON(const JSONReader& r) {
  CreateUploadResponse c;
  // Only the status is mandatory. It is kept as plain text and does not influence which other
  // fields are read, so code using the result must test each optional before use.
  c.status = r.required<std::string>("status");
  c.blobId = r.optional<std::string>("blobId");
  c.uploadId = r.optional<std::string>("uploadId");
  // A missing list stays distinct from an empty one: "parts":[] gives a present vector with no
  // elements.
  c.parts = r.optional<std::vector<UploadPart>>("parts");
  c.expiresAt = r.optional<Date>("expiresAt");
  c.wrappedFileKey = r.optional<Bytes>("wrappedFileKey");
  c.uploadExpiresAt = r.optional<Date>("uploadExpiresAt");
  // WireURL::decode takes the member itself, so the optional case is spelled out here: a missing
  // or null url leaves the field empty. The contains test comes first so that member is only asked
  // for a key that exists.
  if (r.contains("url") && !r.member("url").isNull()) c.url = WireURL::decode(r.member("url"));
  return c;
}

JSON CreateUploadResponse::toJSON() const {
  return JSONObjectWriter()
      .put("status", status)
      .putIfPresent("blobId", blobId)
      .putIfPresent("uploadId", uploadId)
      .putIfPresent("parts", parts)
      .putIfPresent("expiresAt", expiresAt)
      .putIfPresent("wrappedFileKey", wrappedFileKey)
      .putIfPresent("uploadExpiresAt", uploadExpiresAt)
      .putIfPresent("url", url)
      .take();
}

UploadStatusResponse UploadStatusResponse::fromJSON(const JSONReader& r) {
  UploadStatusResponse s;
  s.uploadId = r.required<std::string>("uploadId");
  // Here the list is mandatory, unlike in CreateUploadResponse, so a status reply without parts
  // fails to decode.
  s.parts = r.required<std::vector<UploadPart>>("parts");
  s.expiresAt = r.optional<Date>("expiresAt");
  s.uploadExpiresAt = r.optional<Date>("uploadExpiresAt");
  s.state = r.optional<std::string>("state");
  return s;
}

JSON UploadStatusResponse::toJSON() const {
  return JSONObjectWriter()
      .put("uploadId", uploadId)
      .put("parts", parts)
      .putIfPresent("expiresAt", expiresAt)
      .putIfPresent("uploadExpiresAt", uploadExpiresAt)
      .putIfPresent("state", state)
      .take();
}

PartUploadResponse PartUploadResponse::fromJSON(const JSONReader& r) {
  // Both fields are optional, so an empty object decodes to a value with neither set.
  PartUploadResponse p;
  p.partNumber = r.optional<std::int64_t>("partNumber");
  p.etag = r.optional<std::string>("etag");
  return p;
}

JSON PartUploadResponse::toJSON() const {
  return JSONObjectWriter()
      .putIfPresent("partNumber", partNumber)
      .putIfPresent("etag", etag)
      .take();
}

CompleteUploadRequest CompleteUploadRequest::fromJSON(const JSONReader& r) {
  CompleteUploadRequest q;
  q.folderId = r.required<std::string>("folderId");
  // The three optional fields are read independently; a baseVersion without a fileId, for
  // instance, is accepted at this level.
  q.id = r.optional<std::string>("id");
  q.fileId = r.optional<std::string>("fileId");
  q.baseVersion = r.optional<std::int64_t>("baseVersion");
  q.metaEnc = r.required<Bytes>("metaEnc");
  q.nameBlindIndex = r.required<std::string>("nameBlindIndex");
  q.wrappedFileKey = r.required<Bytes>("wrappedFileKey");
  return q;
}

JSON CompleteUploadRequest::toJSON() const {
  // Presence decides what is written, not the value: a baseVersion of 0 is still sent, and an
  // absent one leaves no key.
  return JSONObjectWriter()
      .put("folderId", folderId)
      .putIfPresent("id", id)
      .putIfPresent("fileId", fileId)
      .putIfPresent("baseVersion", baseVersion)
      .put("metaEnc", metaEnc)
      .put("nameBlindIndex", nameBlindIndex)
      .put("wrappedFileKey", wrappedFileKey)
      .take();
}

}  // namespace tw
