// The facade's changes to the cloud tree on behalf of one item.

#include <string>

#include "core/foundation/Naming.h"
#include "core/foundation/Text.h"
#include "core/wire/FolderFileBodies.h"
#include "core/service/TarnwellService.h"
#include "crypto/EntryMeta.h"
#include "crypto/MasterKey.h"

namespace tw {

namespace {

constexpr std::int64_t kFolderNameAttempts = 50;

}  // namespace

IndexItem TarnwellService::createFolder(const std::string& named, const std::string& parentId,
                                        const std::string& id, std::stop_token stop) const {
  const MasterKey mk = requireMasterKey();
  const std::string safe = Naming::sanitized(named);
  for (std::int64_t attempt = 1;; ++attempt) {
    const std::string name = attempt == 1 ? safe : Naming::numbered(safe, attempt);
    try {
      CreateFolderRequest request;
      request.id = id;
      request.parentId = parentId;
      request.metaEnc = mk.sealMeta(FolderMeta(Text::nfc(name)));
      request.nameBlindIndex = mk.nameBlindIndex(name);
      return index_->apply(api_->createFolder(request, stop), mk);
    } catch (const APIError& error) {
      if (error.kind() != APIError::Kind::nameConflict || attempt >= kFolderNameAttempts) throw;
    }
  }
}

}  // namespace tw
