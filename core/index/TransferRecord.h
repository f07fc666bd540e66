#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/foundation/Bytes.h"
#include "core/foundation/Date.h"
#include "core/foundation/SQLiteDatabase.h"

namespace tw {

// One row of the local index's `transfers` table: a queued upload or download. A plain value;
// the transfer queue owns what it means, the local index stores and reads it.
struct TransferRecord {
  // Stored in `kind`; the numbers are on disk.
  enum class Kind : std::int64_t { upload = 0, download = 1 };
  // Stored in `state`; the numbers are on disk and appear in the index's SQL.
  enum class State : std::int64_t { pending = 0, running = 1, failed = 2, done = 3, paused = 4 };

  static std::optional<Kind> kindFromRaw(std::int64_t raw);
  static std::optional<State> stateFromRaw(std::int64_t raw);

  std::string id;
  Kind kind = Kind::upload;
  State state = State::pending;
  Bytes payload;  // the job's JSON
  std::int64_t attempts = 0;
  Date nextAttempt;
  std::optional<std::string> lastError;
  std::int64_t progress = 0;
  std::int64_t total = 0;
  Date createdAt;
  std::string title;

  // Reads the columns of a `transfers` row. Never fails: an unknown kind reads as upload, an
  // unknown state as pending, a missing date as `now`.
  static TransferRecord fromRow(const SQLRow& row, Date now);

  bool operator==(const TransferRecord&) const = default;
};

}  // namespace tw
