/*
 * Converts the account, device, folder and file records to and from JSON, field by field. Each
 * reader fills a fresh record from a JSONReader and each writer chains puts on a JSONObjectWriter,
 * so a new field has to be added to both or it is lost on a round trip. The readers differ in
 * strictness: required and optional reads can fail the body, while the lenient reads used for the
 * account turn an unusable value into an absent one. Two small helpers derive sign-in facts from
 * the account's raw identity texts.
 */
#include "core/wire/Entities.h"

#include "core/foundation/TWJSON.h"

namespace tw {

// The switch has no default, so compilers that check enum switches can point out a provider added
// without a name. A value outside the enumeration gives an empty view. The names are literals, so
// the view never dangles.
std::string_view displayName(SSOProvider provider) {
  switch (provider) {
    case SSOProvider::apple:
      return "Apple";
    case SSOProvider::google:
      return "Google";
  }
  return {};
}

// Texts must match a provider's raw text exactly: "google" is found, "Google" is skipped.
std::vector<SSOProvider> User::linkedProviders() const {
  std::vector<SSOProvider> out;
  if (!identities) return out;
  for (const auto& text : *identities) {
    if (const auto provider = fromRawText<SSOProvider>(text)) out.push_back(*provider);
  }
  return out;
}

// Counts raw texts, not known providers, so the result can exceed the size of linkedProviders().
// With identities ["google","myspace"] and a password it is 3, while linkedProviders() has one
// entry. An absent hasPassword adds nothing.
std::int64_t User::signInMethodCount() const {
  const auto identityCount = identities ? static_cast<std::int64_t>(identities->size()) : 0;
  return identityCount + (hasPassword.value_or(false) ? 1 : 0);
}

User User::fromJSON(const JSONReader& r) {
  User u;
  u.id = r.required<std::string>("id");
  u.email = r.required<std::string>("email");
  u.rootFolderId = r.required<std::string>("rootFolderId");
  u.plan = r.lenient<std::string>("plan");
  u.quotaBytes = r.lenient<std::int64_t>("quotaBytes");
  u.createdAt = r.lenient<Date>("createdAt");
  u.hasPassword = r.lenient<bool>("hasPassword");
  // Identities are read by hand because a single odd element must not cost the account its other
  // sign-in methods.
  if (r.contains("identities")) {
    const auto value = r.member("identities");
    // Null, a lone string or an object ends here and leaves identities absent.
    if (value.raw().is_array()) {
      std::vector<std::string> texts;
      for (const auto& element : value.elements()) {
        // The type is tested before the conversion, so numbers, nulls and nested arrays are passed
        // over instead of being converted.
        if (element.raw().is_string()) texts.push_back(element.as<std::string>());
      }
      // An array without strings still sets identities, to an empty list. That is a different
      // value from absent, both in comparisons and when written.
      u.identities = std::move(texts);
    }
  }
  return u;
}

// Values dropped by the lenient reader are not written back: a body with "plan":5 comes out
// without a plan.
JSON User::toJSON() const {
  return JSONObjectWriter()
      .put("id", id)
      .put("email", email)
      .put("rootFolderId", rootFolderId)
      .putIfPresent("plan", plan)
      .putIfPresent("quotaBytes", quotaBytes)
      .putIfPresent("createdAt", createdAt)
      .putIfPresent("hasPassword", hasPassword)
      .putIfPresent("identities", identities)
      .take();
}

// Unlike the account, a device fails on an optional field of the wrong type, for example
// "current":"true".
Device Device::fromJSON(const JSONReader& r) {
  Device d;
  d.id = r.required<std::string>("id");
  d.name = r.required<std::string>("name");
  d.platform = r.required<std::string>("platform");
  d.createdAt = r.optional<Date>("createdAt");
  d.lastSeenAt = r.optional<Date>("lastSeenAt");
  d.revokedAt = r.optional<Date>("revokedAt");
  d.current = r.optional<bool>("current");
  return d;
}

JSON Device::toJSON() const {
  return JSONObjectWriter()
      .put("id", id)
      .put("name", name)
      .put("platform", platform)
      .putIfPresent("createdAt", createdAt)
      .putIfPresent("lastSeenAt", lastSeenAt)
      .putIfPresent("revokedAt", revokedAt)
      .putIfPresent("current", current)
      .take();
}

// Only the id is required, so {"id":"r1"} is a complete folder.
RemoteFolder RemoteFolder::fromJSON(const JSONReader& r) {
  RemoteFolder f;
  f.id = r.required<std::string>("id");
  f.parentId = r.optional<std::string>("parentId");
  f.metaEnc = r.optional<Bytes>("metaEnc");
  f.nameBlindIndex = r.optional<std::string>("nameBlindIndex");
  f.createdAt = r.optional<Date>("createdAt");
  f.updatedAt = r.optional<Date>("updatedAt");
  f.deletedAt = r.optional<Date>("deletedAt");
  f.seq = r.optional<std::int64_t>("seq");
  return f;
}

JSON RemoteFolder::toJSON() const {
  return JSONObjectWriter()
      .put("id", id)
      .putIfPresent("parentId", parentId)
      .putIfPresent("metaEnc", metaEnc)
      .putIfPresent("nameBlindIndex", nameBlindIndex)
      .putIfPresent("createdAt", createdAt)
      .putIfPresent("updatedAt", updatedAt)
      .putIfPresent("deletedAt", deletedAt)
      .putIfPresent("seq", seq)
      .take();
}

// Reads run in the order written and the first failure ends the decode, so this order decides
// which fault is reported when a body has several.
RemoteFile RemoteFile::fromJSON(const JSONReader& r) {
  RemoteFile f;
  f.id = r.required<std::string>("id");
  f.folderId = r.required<std::string>("folderId");
  f.metaEnc = r.required<Bytes>("metaEnc");
  f.nameBlindIndex = r.optional<std::string>("nameBlindIndex");
  f.blobId = r.required<std::string>("blobId");
  f.encryptedSize = r.required<std::int64_t>("encryptedSize");
  f.chunkCount = r.required<std::int64_t>("chunkCount");
  f.wrappedFileKey = r.required<Bytes>("wrappedFileKey");
  f.version = r.required<std::int64_t>("version");
  // Stays optional instead of defaulting to false, so that a record read without the key is also
  // written without it.
  f.hasThumbnail = r.optional<bool>("hasThumbnail");
  f.createdAt = r.optional<Date>("createdAt");
  f.updatedAt = r.optional<Date>("updatedAt");
  f.deletedAt = r.optional<Date>("deletedAt");
  f.createdByDeviceId = r.optional<std::string>("createdByDeviceId");
  f.seq = r.optional<std::int64_t>("seq");
  return f;
}

JSON RemoteFile::toJSON() const {
  return JSONObjectWriter()
      .put("id", id)
      .put("folderId", folderId)
      .put("metaEnc", metaEnc)
      .putIfPresent("nameBlindIndex", nameBlindIndex)
      .put("blobId", blobId)
      .put("encryptedSize", encryptedSize)
      .put("chunkCount", chunkCount)
      .put("wrappedFileKey", wrappedFileKey)
      .put("version", version)
      .putIfPresent("hasThumbnail", hasThumbnail)
      .putIfPresent("createdAt", createdAt)
      .putIfPresent("updatedAt", updatedAt)
      .putIfPresent("deletedAt", deletedAt)
      .putIfPresent("createdByDeviceId", createdByDeviceId)
      .putIfPresent("seq", seq)
      .take();
}

}  // namespace tw
