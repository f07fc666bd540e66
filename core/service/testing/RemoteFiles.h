#pragma once

// Files put on the local test server for a signed-up service's account the way other devices
// and strangers put them there: an ordinary upload, and a file sent through a drop link and
// claimed into the drive.

#include <filesystem>
#include <string>

#include "core/api/testing/DevServerControl.h"
#include "core/service/TarnwellService.h"
#include "core/wire/Entities.h"

namespace tw::testing_support {

// Uploads `content` as `name` into `folderId` through the transfer pipeline over the service's
// client, index and master key (chunks, sealed metadata, wrapped key), from a file it writes in
// `workDirectory`. The index learns the new file.
RemoteFile uploadFile(const TarnwellService& service, const std::filesystem::path& workDirectory,
                      const std::string& folderId, const std::string& name,
                      const std::string& content);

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
