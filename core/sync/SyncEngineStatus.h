#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/foundation/Date.h"

namespace tw {

// What the sync engine reports to its host: a phase, the transfer queue's unfinished jobs, the
// end of the last completed pass, the last failure's message, whether the push channel is
// connected, and a one-line English summary. A plain value, compared field by field.
struct SyncEngineStatus {
  enum class Phase { idle, scanning, syncing, paused, offline, signedOut };

  Phase phase = Phase::idle;
  std::int64_t pending = 0;  // pending and paused jobs
  std::int64_t running = 0;
  std::int64_t errors = 0;     // failed jobs
  std::int64_t conflicts = 0;  // the engine leaves it at 0
  std::optional<Date> lastSync;
  std::optional<std::string> lastError;  // never cleared
  bool connected = false;

  bool operator==(const SyncEngineStatus&) const = default;

  // "Up to date", "Checking for changes…", "Syncing 3 items…", "Offline — 1 change queued", …
  std::string summary() const;
};

}  // namespace tw
