#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/foundation/Date.h"
#include "core/foundation/TWJSONForward.h"
#include "core/wire/Entities.h"
#include "core/wire/ShareBodies.h"

namespace tw {

// The records of the account's change feed, read in pages from GET "/changes". The feed is read
// tolerantly, so that a server that learns new entity types or operations does not stop older
// clients: unknown texts read as `unknown`, and a share or device record that does not decode
// becomes `ChangeEntity::Other`. A bad file or folder record still fails the whole page, since
// the local tree must not silently miss it. These records are read only, never written.

// The kind of entity a change is about. Any unknown string reads as `unknown`.
enum class EntityType { file, folder, share, device, account, unknown };

// What happened to the entity. Any unknown string reads as `unknown`.
enum class ChangeOp { create, update, move, delete_, restore, purge, version, unknown };

template <>
struct JSONRawTexts<EntityType> {
  static constexpr std::string_view typeName = "EntityType";
  static constexpr std::array cases{std::pair{EntityType::file, std::string_view("file")},
                                    std::pair{EntityType::folder, std::string_view("folder")},
                                    std::pair{EntityType::share, std::string_view("share")},
                                    std::pair{EntityType::device, std::string_view("device")},
                                    std::pair{EntityType::account, std::string_view("account")},
                                    std::pair{EntityType::unknown, std::string_view("unknown")}};
  static constexpr EntityType unknownCase = EntityType::unknown;
};

template <>
struct JSONRawTexts<ChangeOp> {
  static constexpr std::string_view typeName = "ChangeOp";
  static constexpr std::array cases{std::pair{ChangeOp::create, std::string_view("create")},
                                    std::pair{ChangeOp::update, std::string_view("update")},
                                    std::pair{ChangeOp::move, std::string_view("move")},
                                    std::pair{ChangeOp::delete_, std::string_view("delete")},
                                    std::pair{ChangeOp::restore, std::string_view("restore")},
                                    std::pair{ChangeOp::purge, std::string_view("purge")},
                                    std::pair{ChangeOp::version, std::string_view("version")},
                                    std::pair{ChangeOp::unknown, std::string_view("unknown")}};
  static constexpr ChangeOp unknownCase = ChangeOp::unknown;
};

// The entity record attached to a change, interpreted by the change's entity type.
struct ChangeEntity {
  // An entity the client does not model, or a share or device record that did not decode.
  struct Other {
    bool operator==(const Other&) const = default;
  };

  std::variant<RemoteFile, RemoteFolder, Share, Device, Other> value;

  const RemoteFile* file() const { return std::get_if<RemoteFile>(&value); }
  const RemoteFolder* folder() const { return std::get_if<RemoteFolder>(&value); }
  const Share* share() const { return std::get_if<Share>(&value); }
  const Device* device() const { return std::get_if<Device>(&value); }
  bool isOther() const { return std::holds_alternative<Other>(value); }

  bool operator==(const ChangeEntity&) const = default;
};

// One entry of the feed.
struct Change {
  static constexpr std::string_view kRecordName = "Change";

  std::int64_t seq = 0;
  EntityType entityType = EntityType::unknown;
  std::string entityId;
  ChangeOp op = ChangeOp::unknown;
  std::optional<std::string> deviceId;
  std::optional<Date> createdAt;
  std::optional<ChangeEntity> entity;  // absent when the key is missing or null

  bool operator==(const Change&) const = default;
  static Change fromJSON(const JSONReader& reader);
};

// One page of the feed; the reader keeps asking while `hasMore`.
struct ChangesPage {
  static constexpr std::string_view kRecordName = "ChangesPage";

  std::vector<Change> changes;
  std::int64_t latestSeq = 0;
  bool hasMore = false;

  bool operator==(const ChangesPage&) const = default;
  static ChangesPage fromJSON(const JSONReader& reader);
};

}  // namespace tw
