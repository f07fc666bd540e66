/*
 * Finds out which folder a path names now, grades it against the identity recorded earlier, and
 * keeps that record in the index. The numbers come from stat and statfs, and travel to and from
 * the index as JSON text under one key per root. The two sides of the comparison are not
 * interchangeable: a recorded identity may lack the file-system id that the current one has, but
 * not the other way round.
 */
#include "core/sync/SyncRootIdentity.h"

#include <sys/stat.h>
#include <sys/statfs.h>

#include <cstring>

#include "core/foundation/TWJSON.h"
#include "core/index/LocalIndex.h"

namespace tw {

std::optional<SyncRootIdentity> SyncRootIdentity::of(const std::string& path) {
  struct stat own {};
  if (::stat(path.c_str(), &own) != 0) return std::nullopt;
  SyncRootIdentity identity{static_cast<std::uint64_t>(own.st_dev),
                            static_cast<std::uint64_t>(own.st_ino), false, std::nullopt};
  struct statfs volume {};
  // A failing statfs does not fail the lookup; the identity just carries no file-system id.
  if (::statfs(path.c_str(), &volume) == 0) {
    std::uint32_t halves[2] = {};
    static_assert(sizeof halves == sizeof volume.f_fsid);
    std::memcpy(halves, &volume.f_fsid, sizeof halves);
    // The first half fills the upper 32 bits: halves 1 and 2 give 4294967298. It is widened before
    // the shift, since shifting a 32-bit value by 32 is undefined.
    const std::uint64_t fsid = (std::uint64_t{halves[0]} << 32) | halves[1];
    if (fsid != 0) identity.fsid = fsid;
  }
  // ".." of the folder the path leads to, so a path through links asks about the real parent.
  // The file system's own root is its own parent and no mount point.
  struct stat parent {};
  if (S_ISDIR(own.st_mode) && ::stat((path + "/..").c_str(), &parent) == 0) {
    identity.mountPoint = parent.st_dev != own.st_dev;
  }
  return identity;
}

SyncRootIdentity::Match SyncRootIdentity::compare(const SyncRootIdentity& recorded,
                                                  const SyncRootIdentity& current) {
  if (recorded.ino != current.ino || recorded.mountPoint != current.mountPoint) {
    return Match::other;
  }
  // A recorded id has to be found again, so a current identity without any id is another folder
  // too. A record without an id skips this test.
  if (recorded.fsid && recorded.fsid != current.fsid) return Match::other;
  // Tested before the missing id, so an old record on a device with a new number gives
  // `renumbered`, not `completed`.
  if (recorded.dev != current.dev) return Match::renumbered;
  return recorded.fsid == current.fsid ? Match::same : Match::completed;
}

std::string SyncRootIdentity::key(std::string_view rootId) {
  return std::string(kKeyPrefix) + std::string(rootId);
}

std::string SyncRootIdentity::toJSONText() const {
  JSON json = JSON::object();
  json["dev"] = dev;
  json["ino"] = ino;
  json["mountPoint"] = mountPoint;
  if (fsid) json["fsid"] = *fsid;
  return json.dump();
}

std::optional<SyncRootIdentity> SyncRootIdentity::fromJSONText(std::string_view text) {
  // With exceptions turned off, a text that does not parse gives a discarded value, which is not
  // an object.
  const JSON json = JSON::parse(text, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  const auto dev = json.find("dev");
  const auto ino = json.find("ino");
  const auto mountPoint = json.find("mountPoint");
  if (dev == json.end() || ino == json.end() || mountPoint == json.end() ||
      !dev->is_number_unsigned() || !ino->is_number_unsigned() || !mountPoint->is_boolean()) {
    return std::nullopt;
  }
  std::optional<std::uint64_t> fsid;
  if (const auto stored = json.find("fsid"); stored != json.end()) {
    // An "fsid" of a wrong type voids the whole record; ignoring it would make the record pass for
    // one kept without an id.
    if (!stored->is_number_unsigned()) return std::nullopt;
    fsid = stored->get<std::uint64_t>();
  }
  return SyncRootIdentity{dev->get<std::uint64_t>(), ino->get<std::uint64_t>(),
                          mountPoint->get<bool>(), fsid};
}

std::optional<SyncRootIdentity> recordedRootIdentity(LocalIndex& index, std::string_view rootId) {
  const auto text = index.value(SyncRootIdentity::key(rootId));
  return text ? SyncRootIdentity::fromJSONText(*text) : std::nullopt;
}

void recordRootIdentity(LocalIndex& index, std::string_view rootId,
                        const SyncRootIdentity& identity) {
  index.setValue(identity.toJSONText(), SyncRootIdentity::key(rootId));
}

void forgetRootIdentity(LocalIndex& index, std::string_view rootId) {
  index.setValue(std::nullopt, SyncRootIdentity::key(rootId));
}

}  // namespace tw
