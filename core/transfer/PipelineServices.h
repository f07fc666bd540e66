#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/api/APIClient.h"
#include "core/api/BlobTransport.h"
#include "core/foundation/concurrency/Clock.h"
#include "core/index/LocalIndex.h"
#include "core/keychain/KeyVault.h"

namespace tw {

// What the upload and download pipelines use of their surroundings. Constant after
// construction; the providers are called from job threads, possibly several at once.
//
// Built with designated initializers (`PipelineServices{.api = ..., .index = ...}`); every
// member without a default must be given (g++ warns about one left out).
struct PipelineServices {
  std::shared_ptr<APIClient> api;
  std::shared_ptr<LocalIndex> index;  // the queue's index: items, thumbnails flags, progress
  std::shared_ptr<BlobTransport> transport;
  MasterKeyProvider masterKey;
  std::function<std::string()> deviceName;  // for conflict-copy names
  std::shared_ptr<Clock> clock = nullptr;   // the system clock when null

  // The same services with the system clock filled in when none was given.
  PipelineServices withDefaults() && {
    if (!clock) clock = SystemClock::shared();
    return std::move(*this);
  }
};

}  // namespace tw
