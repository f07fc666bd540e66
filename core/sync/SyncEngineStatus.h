#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/foundation/Date.h"

namespace tw {

// What the sync engine reports to its host: a phase, the transfer queue's unfinished jobs, the
// end of the last completed pass, the last failure's message, whether the push channel is
// connected, what the passes hold back until the user acts, and a one-line English summary. A
// plain value, compared field by field.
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
  // One sentence per thing the passes leave undone until the user acts (files that are gone
  // from a folder, a folder that cannot be read, names that cannot both be synced), by root in
  // the order of the roots; empty when nothing waits.
  std::vector<std::string> notices;

  bool operator==(const SyncEngineStatus&) const = default;

  // "Up to date", "Checking for changes…", "Syncing 3 items…", "Offline — 1 change queued", …
  // When idle without failed jobs, the first notice stands for "Up to date", with the number of
  // the others after it: "<notice> (and 2 more)".
  std::string summary() const;
};

}  // namespace tw
