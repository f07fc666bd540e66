/*
 * Maps shares, their entries and the requests that create or change them to and from JSON. Share
 * and ShareEntry are the building blocks, and the envelope, list, detail and request bodies nest
 * them through the same reader and writer calls. Unset values are not treated alike: Share and
 * CreateShareRequest leave them out, while ShareEntry and UpdateShareRequest keep the key. Pick
 * the writer call with that in mind when adding a field.
 */
#include "core/wire/ShareBodies.h"

#include "core/foundation/TWJSON.h"

namespace tw {

Share Share::fromJSON(const JSONReader& r) {
  Share s;
  s.id = r.required<std::string>("id");
  s.token = r.optional<std::string>("token");
  // Read as plain text, so an unknown type is not refused here.
  s.entityType = r.required<std::string>("entityType");
  s.entityId = r.required<std::string>("entityId");
  s.passwordSalt = r.optional<Bytes>("passwordSalt");
  s.expiresAt = r.optional<Date>("expiresAt");
  // The counters stay unset when the answer lacks them, so "not told" can be distinguished from 0.
  s.downloads = r.optional<std::int64_t>("downloads");
  s.views = r.optional<std::int64_t>("views");
  s.createdAt = r.optional<Date>("createdAt");
  s.revokedAt = r.optional<Date>("revokedAt");
  s.entryCount = r.optional<std::int64_t>("entryCount");
  return s;
}

JSON Share::toJSON() const {
  return JSONObjectWriter()
      .put("id", id)
      .putIfPresent("token", token)
      .put("entityType", entityType)
      .put("entityId", entityId)
      .putIfPresent("passwordSalt", passwordSalt)
      .putIfPresent("expiresAt", expiresAt)
      .putIfPresent("downloads", downloads)
      .putIfPresent("views", views)
      .putIfPresent("createdAt", createdAt)
      .putIfPresent("revokedAt", revokedAt)
      .putIfPresent("entryCount", entryCount)
      .take();
}

ShareEntry ShareEntry::fromJSON(const JSONReader& r) {
  ShareEntry e;
  e.entryId = r.required<std::string>("entryId");
  e.entityType = r.required<std::string>("entityType");
  e.entityId = r.required<std::string>("entityId");
  e.parentEntryId = r.optional<std::string>("parentEntryId");
  e.metaEnc = r.required<Bytes>("metaEnc");
  e.wrappedKey = r.optional<Bytes>("wrappedKey");
  e.blobId = r.optional<std::string>("blobId");
  e.encryptedSize = r.optional<std::int64_t>("encryptedSize");
  e.chunkCount = r.optional<std::int64_t>("chunkCount");
  return e;
}

JSON ShareEntry::toJSON() const {
  // Writes all nine keys even for unset values: null for the parent, the key and the blob, 0 for
  // the size and the chunk count. The nulls read back as unset but the zeros do not, so an entry
  // with no size returns from a round trip with size 0.
  return JSONObjectWriter()
      .put("entryId", entryId)
      .put("entityType", entityType)
      .put("entityId", entityId)
      .putOrNull("parentEntryId", parentEntryId)
      .put("metaEnc", metaEnc)
      .putOrNull("wrappedKey", wrappedKey)
      .putOrNull("blobId", blobId)
      .put("encryptedSize", encryptedSize.value_or(0))
      .put("chunkCount", chunkCount.value_or(0))
      .take();
}

CreateShareRequest CreateShareRequest::fromJSON(const JSONReader& r) {
  CreateShareRequest q;
  q.entityType = r.required<std::string>("entityType");
  q.entityId = r.required<std::string>("entityId");
  q.passwordSalt = r.optional<Bytes>("passwordSalt");
  q.expiresAt = r.optional<Date>("expiresAt");
  // Required even when there is nothing to list: send [] and not a missing key. One malformed
  // entry fails the whole request.
  q.entries = r.required<std::vector<ShareEntry>>("entries");
  return q;
}

JSON CreateShareRequest::toJSON() const {
  return JSONObjectWriter()
      .put("entityType", entityType)
      .put("entityId", entityId)
      .putIfPresent("passwordSalt", passwordSalt)
      .putIfPresent("expiresAt", expiresAt)
      .put("entries", entries)
      .take();
}

ShareEnvelope ShareEnvelope::fromJSON(const JSONReader& r) { return {r.required<Share>("share")}; }

JSON ShareEnvelope::toJSON() const { return JSONObjectWriter().put("share", share).take(); }

SharesResponse SharesResponse::fromJSON(const JSONReader& r) {
  return {r.required<std::vector<Share>>("shares")};
}

JSON SharesResponse::toJSON() const { return JSONObjectWriter().put("shares", shares).take(); }

ShareDetail ShareDetail::fromJSON(const JSONReader& r) {
  ShareDetail d;
  // The share and its entries have to arrive together; if either is missing, the detail is
  // refused.
  d.share = r.required<Share>("share");
  d.entries = r.required<std::vector<ShareEntry>>("entries");
  return d;
}

JSON ShareDetail::toJSON() const {
  return JSONObjectWriter().put("share", share).put("entries", entries).take();
}

UpdateShareEntriesRequest UpdateShareEntriesRequest::fromJSON(const JSONReader& r) {
  UpdateShareEntriesRequest q;
  q.upsert = r.required<std::vector<ShareEntry>>("upsert");
  // The JSON key is "delete", a reserved word in C++, hence the different member name. Both lists
  // are needed, so a change that only removes entries still carries "upsert":[].
  q.deleteEntryIds = r.required<std::vector<std::string>>("delete");
  return q;
}

JSON UpdateShareEntriesRequest::toJSON() const {
  return JSONObjectWriter().put("upsert", upsert).put("delete", deleteEntryIds).take();
}

UpdateShareRequest UpdateShareRequest::fromJSON(const JSONReader& r) {
  return {r.optional<Date>("expiresAt")};
}

JSON UpdateShareRequest::toJSON() const {
  // Unlike the folder and file updates, an unset date is not left out but written as
  // {"expiresAt":null}. Using putIfPresent here would send {} and lose the explicit null.
  return JSONObjectWriter().putOrNull("expiresAt", expiresAt).take();
}

}  // namespace tw
