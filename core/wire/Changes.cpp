/*
 * Decodes pages of the change feed. A page reads its changes in order, and each change reads its
 * plain fields first, because entityType then decides which record type the entity is decoded as.
 */
#include "core/wire/Changes.h"

#include "core/foundation/TWJSON.h"

namespace tw {
namespace {

// Reads a record that the feed tolerates failing: a bad one becomes Other.
template <class T>
ChangeEntity tolerant(const JSONReader& reader) {
  try {
    return {reader.as<T>()};
  } catch (const JSONDecodingError&) {
    // Only decoding errors end up here; any other exception still leaves the function.
    return {ChangeEntity::Other{}};
  }
}

}  // namespace

Change Change::fromJSON(const JSONReader& r) {
  Change c;
  c.seq = r.required<std::int64_t>("seq");
  c.entityType = r.required<EntityType>("entityType");
  c.entityId = r.required<std::string>("entityId");
  c.op = r.required<ChangeOp>("op");
  c.deviceId = r.optional<std::string>("deviceId");
  c.createdAt = r.optional<Date>("createdAt");
  // Missing and null both leave entity empty. This has to come before the switch, or a null entity
  // of an account change would turn into Other.
  if (!r.contains("entity")) return c;
  const auto entity = r.member("entity");
  if (entity.isNull()) return c;
  switch (c.entityType) {
    case EntityType::file:
      c.entity = ChangeEntity{entity.as<RemoteFile>()};
      break;
    case EntityType::folder:
      c.entity = ChangeEntity{entity.as<RemoteFolder>()};
      break;
    case EntityType::share:
      c.entity = tolerant<Share>(entity);
      break;
    case EntityType::device:
      c.entity = tolerant<Device>(entity);
      break;
    case EntityType::account:
    case EntityType::unknown:
      c.entity = ChangeEntity{ChangeEntity::Other{}};
      break;
  }
  return c;
}

ChangesPage ChangesPage::fromJSON(const JSONReader& r) {
  ChangesPage p;
  p.changes = r.required<std::vector<Change>>("changes");
  p.latestSeq = r.required<std::int64_t>("latestSeq");
  p.hasMore = r.required<bool>("hasMore");
  return p;
}

}  // namespace tw
