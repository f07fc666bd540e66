#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/Date.h"
#include "core/index/TransferRecord.h"

namespace tw {

// What the transfer queue and its jobs keep in the local index: the rows of the `transfers`
// table and their lines in the activity log. LocalIndex implements it; the queue holds only
// this, so that it cannot reach the rest of the index.
//
// Errors and thread safety as LocalIndex states them: reads never throw for a database failure,
// writes throw SQLiteError, and every method may be called from any thread.
class TransferStore {
 public:
  virtual ~TransferStore() = default;

  // Returns the rows the insert superseded (pending, failed or paused twins of the dedupe key),
  // so that the caller can release what they held.
  virtual std::vector<TransferRecord> insertTransfer(
      const TransferRecord& record, const std::optional<std::string>& dedupeKey) = 0;
  virtual void updateTransfer(const TransferRecord& record) = 0;
  virtual void setTransferProgress(std::string_view id, std::int64_t progress,
                                   std::int64_t total) = 0;
  virtual std::optional<TransferRecord> transfer(std::string_view id) = 0;
  // Oldest first; every state when `states` is absent or empty.
  virtual std::vector<TransferRecord> transfers(
      const std::optional<std::vector<TransferRecord::State>>& states, std::int64_t limit) = 0;
  // Every row in those states, oldest first, with no limit; throws SQLiteError when the rows
  // cannot be read, so that a caller can tell a failed read from an empty table.
  virtual std::vector<TransferRecord> checkedTransfers(
      const std::optional<std::vector<TransferRecord::State>>& states) = 0;
  virtual std::vector<TransferRecord> runnableTransfers(std::int64_t limit, Date now) = 0;
  virtual std::optional<Date> nextTransferWakeup() = 0;
  virtual void deleteTransfer(std::string_view id) = 0;
  virtual void pruneDoneTransfers(double olderThanSeconds) = 0;
  virtual void resetRunningTransfers() = 0;
  virtual void setTransfersPaused(bool paused) = 0;
  // Makes failed rows pending again, keeping one per dedupe key; returns the rows it deleted.
  virtual std::vector<TransferRecord> retryFailedTransfers() = 0;
  // Sets `now` as the next attempt of the `limit` oldest pending rows that wait for a later
  // one; rows that are no longer pending when it runs are not touched.
  virtual void makePendingTransfersDue(Date now, std::int64_t limit) = 0;

  // Appends a line to the activity log.
  virtual void log(std::string_view kind, std::string_view title,
                   const std::optional<std::string>& detail, bool isError) = 0;
};

}  // namespace tw
