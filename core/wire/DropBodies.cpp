/*
 * Converts the drop link bodies between C++ records and JSON. Reading goes key by key: a missing
 * required key throws, so a partly filled record never reaches the caller, while an optional one
 * may be missing or null. Writing mirrors this, with put for required fields and putIfPresent for
 * optional ones, and take ends the chain by handing over the finished object. Envelopes and lists
 * build on the record conversions, so a key name or a field's optionality has to change in both
 * directions together.
 */
#include "core/wire/DropBodies.h"

#include "core/foundation/TWJSON.h"

namespace tw {

DropKeyRecord DropKeyRecord::fromJSON(const JSONReader& r) {
  DropKeyRecord k;
  k.publicKey = r.required<Bytes>("publicKey");
  k.wrappedPrivateKey = r.required<Bytes>("wrappedPrivateKey");
  return k;
}

JSON DropKeyRecord::toJSON() const {
  return JSONObjectWriter()
      .put("publicKey", publicKey)
      .put("wrappedPrivateKey", wrappedPrivateKey)
      .take();
}

DropKeyEnvelope DropKeyEnvelope::fromJSON(const JSONReader& r) {
  // An empty object is a valid envelope and gives an empty key, but a key object that is present
  // must hold both of its fields.
  return {r.optional<DropKeyRecord>("key")};
}

// Without a key pair this writes {}, not a null key.
JSON DropKeyEnvelope::toJSON() const { return JSONObjectWriter().putIfPresent("key", key).take(); }

DropLink DropLink::fromJSON(const JSONReader& r) {
  DropLink l;
  l.id = r.required<std::string>("id");
  l.linkEnc = r.required<Bytes>("linkEnc");
  l.hasPassword = r.required<bool>("hasPassword");
  // Expiry is required for a link, whereas an inbox item may come without one.
  l.expiresAt = r.required<Date>("expiresAt");
  l.maxTotalBytes = r.required<std::int64_t>("maxTotalBytes");
  l.maxFiles = r.required<std::int64_t>("maxFiles");
  l.usedBytes = r.required<std::int64_t>("usedBytes");
  l.usedFiles = r.required<std::int64_t>("usedFiles");
  l.pendingCount = r.required<std::int64_t>("pendingCount");
  // Both dates may be absent, so a link without revokedAt decodes normally.
  l.createdAt = r.optional<Date>("createdAt");
  l.revokedAt = r.optional<Date>("revokedAt");
  return l;
}

JSON DropLink::toJSON() const {
  return JSONObjectWriter()
      .put("id", id)
      .put("linkEnc", linkEnc)
      .put("hasPassword", hasPassword)
      .put("expiresAt", expiresAt)
      .put("maxTotalBytes", maxTotalBytes)
      .put("maxFiles", maxFiles)
      .put("usedBytes", usedBytes)
      .put("usedFiles", usedFiles)
      .put("pendingCount", pendingCount)
      .putIfPresent("createdAt", createdAt)
      .putIfPresent("revokedAt", revokedAt)
      .take();
}

CreateDropLinkRequest CreateDropLinkRequest::fromJSON(const JSONReader& r) {
  CreateDropLinkRequest q;
  q.tokenHash = r.required<std::string>("tokenHash");
  q.folderId = r.required<std::string>("folderId");
  q.linkEnc = r.required<Bytes>("linkEnc");
  q.expiresAt = r.required<Date>("expiresAt");
  // The limits may be left out when a link is created, although DropLink requires both when a link
  // is read back.
  q.maxTotalBytes = r.optional<std::int64_t>("maxTotalBytes");
  q.maxFiles = r.optional<std::int64_t>("maxFiles");
  // Salt and key are read independently of each other; keeping them paired is up to whoever fills
  // the request.
  q.passwordSalt = r.optional<Bytes>("passwordSalt");
  q.passwordKey = r.optional<Bytes>("passwordKey");
  return q;
}

JSON CreateDropLinkRequest::toJSON() const {
  return JSONObjectWriter()
      .put("tokenHash", tokenHash)
      .put("folderId", folderId)
      .put("linkEnc", linkEnc)
      .put("expiresAt", expiresAt)
      .putIfPresent("maxTotalBytes", maxTotalBytes)
      .putIfPresent("maxFiles", maxFiles)
      .putIfPresent("passwordSalt", passwordSalt)
      .putIfPresent("passwordKey", passwordKey)
      .take();
}

DropLinkEnvelope DropLinkEnvelope::fromJSON(const JSONReader& r) {
  // The braces fill the members by position, so a new member placed before link would shift this
  // value.
  return {r.required<DropLink>("link")};
}

JSON DropLinkEnvelope::toJSON() const { return JSONObjectWriter().put("link", link).take(); }

DropLinksResponse DropLinksResponse::fromJSON(const JSONReader& r) {
  // The list key is required even when there are no links, and one link that does not decode fails
  // the whole list.
  return {r.required<std::vector<DropLink>>("links")};
}

JSON DropLinksResponse::toJSON() const { return JSONObjectWriter().put("links", links).take(); }

DropItem DropItem::fromJSON(const JSONReader& r) {
  DropItem i;
  i.id = r.required<std::string>("id");
  i.linkId = r.required<std::string>("linkId");
  // Sizes and counts are taken as sent, with no range check at this level.
  i.encryptedSize = r.required<std::int64_t>("encryptedSize");
  i.chunkCount = r.required<std::int64_t>("chunkCount");
  i.ephemeralPublicKey = r.required<Bytes>("ephemeralPublicKey");
  i.wrappedKey = r.required<Bytes>("wrappedKey");
  i.metaEnc = r.required<Bytes>("metaEnc");
  i.createdAt = r.optional<Date>("createdAt");
  i.expiresAt = r.optional<Date>("expiresAt");
  return i;
}

JSON DropItem::toJSON() const {
  return JSONObjectWriter()
      .put("id", id)
      .put("linkId", linkId)
      .put("encryptedSize", encryptedSize)
      .put("chunkCount", chunkCount)
      .put("ephemeralPublicKey", ephemeralPublicKey)
      .put("wrappedKey", wrappedKey)
      .put("metaEnc", metaEnc)
      .putIfPresent("createdAt", createdAt)
      .putIfPresent("expiresAt", expiresAt)
      .take();
}

DropInboxResponse DropInboxResponse::fromJSON(const JSONReader& r) {
  DropInboxResponse p;
  p.items = r.required<std::vector<DropItem>>("items");
  // A last page may omit the cursor or send null; both read as no cursor. The items key has to be
  // there even then, as in {"items":[]}.
  p.nextCursor = r.optional<std::string>("nextCursor");
  return p;
}

JSON DropInboxResponse::toJSON() const {
  return JSONObjectWriter().put("items", items).putIfPresent("nextCursor", nextCursor).take();
}

// All four fields are required, so a claim without a name index or a wrapped key fails to decode.
ClaimDropItemRequest ClaimDropItemRequest::fromJSON(const JSONReader& r) {
  ClaimDropItemRequest q;
  q.folderId = r.required<std::string>("folderId");
  q.metaEnc = r.required<Bytes>("metaEnc");
  q.nameBlindIndex = r.required<std::string>("nameBlindIndex");
  q.wrappedFileKey = r.required<Bytes>("wrappedFileKey");
  return q;
}

JSON ClaimDropItemRequest::toJSON() const {
  return JSONObjectWriter()
      .put("folderId", folderId)
      .put("metaEnc", metaEnc)
      .put("nameBlindIndex", nameBlindIndex)
      .put("wrappedFileKey", wrappedFileKey)
      .take();
}

}  // namespace tw
