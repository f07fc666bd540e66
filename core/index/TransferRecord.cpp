/*
 * Turns a database row into a transfer record, replacing absent or unrecognised values with
 * defaults; only the last error stays optional.
 */
#include "core/index/TransferRecord.h"

namespace tw {

std::optional<TransferRecord::Kind> TransferRecord::kindFromRaw(std::int64_t raw) {
  if (raw == 0) return Kind::upload;
  if (raw == 1) return Kind::download;
  return std::nullopt;
}

std::optional<TransferRecord::State> TransferRecord::stateFromRaw(std::int64_t raw) {
  // The states run from 0 to 4 without a gap, so this range check alone makes the cast valid.
  if (raw < 0 || raw > 4) return std::nullopt;
  return static_cast<State>(raw);
}

TransferRecord TransferRecord::fromRow(const SQLRow& row, Date now) {
  TransferRecord record;
  record.id = row.string("id").value_or("");
  record.kind = row.integer("kind") == 1 ? Kind::download : Kind::upload;
  const auto state = row.integer("state");
  // The conditional avoids dereferencing an absent column; an absent state and an out-of-range one
  // such as 7 both end as pending.
  record.state = (state ? stateFromRaw(*state) : std::nullopt).value_or(State::pending);
  record.payload = row.data("payload").value_or(Bytes());
  record.attempts = row.integer("attempts").value_or(0);
  record.nextAttempt = row.date("next_attempt").value_or(now);
  record.lastError = row.string("last_error");
  record.progress = row.integer("progress").value_or(0);
  record.total = row.integer("total").value_or(0);
  record.createdAt = row.date("created_at").value_or(now);
  record.title = row.string("title").value_or("");
  return record;
}

}  // namespace tw
