// The device-level operations of the service: upkeep of the container's plaintext, storage
// figures, revoking and renaming devices, and the push token.

#include <set>
#include <string>

#include "core/foundation/BestEffort.h"
#include "core/foundation/DeviceInfo.h"
#include "core/foundation/Encoding.h"
#include "core/foundation/Log.h"
#include "core/foundation/SharedContainer.h"
#include "core/foundation/TWJSON.h"
#include "core/foundation/Text.h"
#include "core/index/LocalIndex.h"
#include "core/keychain/KeychainStore.h"
#include "core/service/TarnwellService.h"
#include "core/transfer/UploadJob.h"
#include "core/wire/AccountManagementBodies.h"

namespace tw {

namespace {

// An upload's source stays this long without a row naming it, so that a source staged just
// before its job is stored is not taken away from under it.
constexpr double kUploadSourceGraceAge = 3600;
constexpr std::int64_t kEveryTransfer = 1'000'000;
constexpr std::size_t kMaxDeviceNameCharacters = 100;

const Logger& upkeepLog() {
  static const Logger log("TarnwellService.upkeep");
  return log;
}

}  // namespace

void TarnwellService::purgeTemporaryFiles(double previewAge) const {
  const Date now = clock_->now();
  SharedContainer::purgePlaintextTemp(previewAge, now);

  std::vector<TransferRecord> rows;
  // Without the rows every source would look unreferenced: better to keep them all this time.
  if (!bestEffort(upkeepLog(), "reading the transfer rows",
                  [&] { rows = index_->transfers(std::nullopt, kEveryTransfer); })) {
    return;
  }
  std::set<std::string> referenced;
  for (const TransferRecord& row : rows) {
    if (row.kind != TransferRecord::Kind::upload) continue;
    bestEffort(upkeepLog(), "reading an upload row", [&] {
      referenced.insert(TWJSON::decode<UploadJob>(stringOf(row.payload)).sourcePath);
    });
  }
  SharedContainer::purgeUnreferencedUploadSources(referenced, kUploadSourceGraceAge, now);
}

Usage TarnwellService::usage(std::stop_token stop) const { return api_->usage(std::move(stop)); }

void TarnwellService::revokeDevice(const std::string& id, std::stop_token stop) const {
  api_->revokeDevice(id, std::move(stop));
}

void TarnwellService::registerPushToken(const Bytes& token, std::stop_token stop) const {
  const auto stored = session();
  if (!stored) return;
  api_->updateDevice(stored->deviceId, std::nullopt, Hex::encode(token), std::move(stop));
}

void TarnwellService::renameThisDevice(const std::string& name, std::stop_token stop) const {
  auto stored = session();
  if (!stored) return;
  const std::string trimmed = Text::trimmingWhitespace(name);
  if (trimmed.empty()) return;
  std::string sent;
  const std::vector<std::string> characters = Text::graphemes(trimmed);
  for (std::size_t i = 0; i < characters.size() && i < kMaxDeviceNameCharacters; ++i) {
    sent += characters[i];
  }
  const Device device = api_->updateDevice(stored->deviceId, sent, std::nullopt, std::move(stop));
  DeviceInfo::setPreferredName(device.name);
  stored->deviceName = device.name;
  keychain_->saveSession(*stored);
}

}  // namespace tw
