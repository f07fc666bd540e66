/*
 * Converts a transfer's origin to and from JSON and derives its deduplication key and hash. The
 * variant's index ties these together: it picks the member name when writing, and the search for a
 * name in fromJSON yields the same index when reading. A name's position in the table therefore
 * has to match the position of its alternative, and the switch in fromJSON repeats those positions
 * as numbers.
 */
#include "core/transfer/TransferOrigin.h"

#include <array>
#include <utility>

#include "core/foundation/TWJSON.h"

namespace tw {

namespace {

// Member names in the order of the variant's alternatives.
constexpr std::array<std::string_view, 8> kCaseNames{
    "sync", "manual", "camera", "shareExtension", "pinned", "preview", "fileProvider", "note"};
// Catches an alternative added without a name, but not two names in the wrong order.
static_assert(kCaseNames.size() == std::variant_size_v<TransferOrigin::Value>);

}  // namespace

std::optional<std::string> TransferOrigin::dedupeKey() const {
  if (const auto* s = std::get_if<Sync>(&value)) return "sync:" + s->rootId + ":" + s->relPath;
  if (const auto* c = std::get_if<Camera>(&value)) return "camera:" + c->assetId;
  return std::nullopt;
}

TransferOrigin TransferOrigin::fromJSON(const JSONReader& reader) {
  reader.expectType(reader.raw().is_object(), "object");
  std::optional<std::pair<std::size_t, JSONReader>> found;
  int count = 0;
  for (const auto& [key, member] : reader.members()) {
    for (std::size_t i = 0; i < kCaseNames.size(); ++i) {
      if (key != kCaseNames[i]) continue;
      // Names outside the table are not counted, so {"manual":{},"x":1} still reads as manual,
      // while {} counts 0 and {"sync":{},"note":{}} counts 2.
      ++count;
      found.emplace(i, member);
    }
  }
  if (count != 1) {
    reader.fail(JSONDecodingError::Kind::typeMismatch,
                "Invalid number of keys found, expected one.");
  }
  // Relies on fail not returning: with a count of 0, found would be empty here.
  const auto& [index, payload] = *found;
  payload.expectType(payload.raw().is_object(), "object");
  switch (index) {
    case 0:
      return sync(payload.required<std::string>("rootId"),
                  payload.required<std::string>("relPath"));
    case 2:
      return camera(payload.required<std::string>("assetId"));
    case 3:
      return shareExtension();
    case 4:
      return pinned();
    case 5:
      return preview();
    case 6:
      return fileProvider();
    case 7:
      return note(payload.required<std::string>("draftId"));
    // Index 1, manual, is the one position without a case of its own.
    default:
      return manual();
  }
}

JSON TransferOrigin::toJSON() const {
  JSONObjectWriter payload;
  if (const auto* s = std::get_if<Sync>(&value)) {
    payload.put("rootId", s->rootId).put("relPath", s->relPath);
  } else if (const auto* c = std::get_if<Camera>(&value)) {
    payload.put("assetId", c->assetId);
  } else if (const auto* n = std::get_if<Note>(&value)) {
    payload.put("draftId", n->draftId);
  }
  JSON object = JSON::object();
  object[std::string(kCaseNames[value.index()])] = payload.take();
  return object;
}

}  // namespace tw

std::size_t std::hash<tw::TransferOrigin>::operator()(
    const tw::TransferOrigin& origin) const noexcept {
  // A case without payload hashes to its index alone: manual gives 1, pinned gives 4. Mixing the
  // same strings that equality compares keeps equal origins at equal hashes.
  std::size_t seed = origin.value.index();
  const auto mix = [&seed](const std::string& text) {
    seed ^= std::hash<std::string>{}(text) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  };
  if (const auto* s = std::get_if<tw::TransferOrigin::Sync>(&origin.value)) {
    mix(s->rootId);
    mix(s->relPath);
  } else if (const auto* c = std::get_if<tw::TransferOrigin::Camera>(&origin.value)) {
    mix(c->assetId);
  } else if (const auto* n = std::get_if<tw::TransferOrigin::Note>(&origin.value)) {
    mix(n->draftId);
  }
  return seed;
}
