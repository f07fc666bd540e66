#pragma once

#include <compare>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/foundation/TWJSONForward.h"

namespace tw {

// Where a transfer job came from. It never changes how bytes move; it decides the job's
// deduplication key, the wording and presence of its activity rows and some failure rules.
// Equal (and ordered, so it can key a std::map) by case and payload strings.
//
// JSON: an object with exactly one member named after the case, whose value is an object
// holding the payload ({"sync":{"rootId":"r","relPath":"a/b"}}, {"manual":{}}).
struct TransferOrigin {
  struct Sync {
    std::string rootId;
    std::string relPath;  // below the sync root
    auto operator<=>(const Sync&) const = default;
  };
  struct Manual {
    auto operator<=>(const Manual&) const = default;
  };
  struct Camera {
    std::string assetId;  // local identifier of the photo-library asset
    auto operator<=>(const Camera&) const = default;
  };
  struct ShareExtension {
    auto operator<=>(const ShareExtension&) const = default;
  };
  struct Pinned {
    auto operator<=>(const Pinned&) const = default;
  };
  struct Preview {
    auto operator<=>(const Preview&) const = default;
  };
  struct FileProvider {
    auto operator<=>(const FileProvider&) const = default;
  };
  struct Note {
    std::string draftId;
    auto operator<=>(const Note&) const = default;
  };
  using Value =
      std::variant<Sync, Manual, Camera, ShareExtension, Pinned, Preview, FileProvider, Note>;

  Value value = Manual{};

  static TransferOrigin sync(std::string rootId, std::string relPath) {
    return {Sync{std::move(rootId), std::move(relPath)}};
  }
  static TransferOrigin manual() { return {Manual{}}; }
  static TransferOrigin camera(std::string assetId) { return {Camera{std::move(assetId)}}; }
  static TransferOrigin shareExtension() { return {ShareExtension{}}; }
  static TransferOrigin pinned() { return {Pinned{}}; }
  static TransferOrigin preview() { return {Preview{}}; }
  static TransferOrigin fileProvider() { return {FileProvider{}}; }
  static TransferOrigin note(std::string draftId) { return {Note{std::move(draftId)}}; }

  template <class Case>
  bool is() const {
    return std::holds_alternative<Case>(value);
  }

  // "sync:<rootId>:<relPath>" or "camera:<assetId>"; absent for the other cases. Uploads store
  // it as their dedupe key; downloads put "dl:" in front of it.
  std::optional<std::string> dedupeKey() const;

  auto operator<=>(const TransferOrigin&) const = default;
  bool operator==(const TransferOrigin&) const = default;

  static TransferOrigin fromJSON(const JSONReader& reader);
  JSON toJSON() const;
};

}  // namespace tw

template <>
struct std::hash<tw::TransferOrigin> {
  std::size_t operator()(const tw::TransferOrigin& origin) const noexcept;
};
