#pragma once

// Files put on the local test server for a signed-up service's account the way other devices
// and strangers put them there: an ordinary upload, and a file sent through a drop link and
// claimed into the drive.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/api/testing/DevServerControl.h"
#include "core/foundation/Bytes.h"
#include "core/index/IndexItem.h"
#include "core/service/TarnwellService.h"
#include "core/wire/Entities.h"

namespace tw::testing_support {

// Uploads `content` as `name` into `folderId` through the transfer pipeline over the service's
// client, index and master key (chunks, sealed metadata, wrapped key), from a file it writes in
// `workDirectory`. The index learns the new file. With `newVersionOf`, the content becomes the
// next version of that file instead.
RemoteFile uploadFile(const TarnwellService& service, const std::filesystem::path& workDirectory,
                      const std::string& folderId, const std::string& name,
                      const std::string& content,
                      const std::optional<IndexItem>& newVersionOf = std::nullopt);

// What a stranger sends through a drop link. The sealed metadata says `declaredSize` when
// given (the server only checks the blob against its chunk count, so a sender can lie there),
// else the content's size.
struct DropSend {
  std::string name;
  std::string content;
  std::string mime = "application/pdf";
  std::optional<std::int64_t> declaredSize = std::nullopt;
};

// Sends a file through the drop link `linkId` the way a web uploader does: an ephemeral key
// pair, the drop key agreed with the owner's drop public key, the content in the chunk format
// under a fresh file key, the file key and the metadata sealed under the drop key, and the
// item placed in the owner's inbox through the server's control API. Returns the item's id.
std::string sendDropFile(const testing::DevServerControl& control, const std::string& linkId,
                         const Bytes& ownerPublicKey, const DropSend& send);

// A file that a stranger sent through a drop link of the account, claimed into `folderId` as
// the owner's device claims it: `content` is sealed with DropCrypto for the account's drop key
// (made and stored first when the account has none) and a fresh drop link, seeded through the
// server's control API, opened with the owner's key pair and claimed with the file key and
// metadata re-sealed under the master key. The claimed file's blob id carries the drop prefix
// and its content decrypts. At most 16 MiB.
RemoteFile receiveDropFile(const TarnwellService& service, const testing::DevServerControl& control,
                           const std::string& folderId, const std::string& name,
                           const std::string& content);

}  // namespace tw::testing_support
