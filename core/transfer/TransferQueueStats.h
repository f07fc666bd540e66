#pragma once

#include <cstdint>

namespace tw {

// Counts over the queue's rows that are not done.
struct TransferQueueStats {
  std::int64_t pending = 0;
  std::int64_t running = 0;
  std::int64_t failed = 0;
  std::int64_t paused = 0;
  std::int64_t bytesDone = 0;   // progress of the counted rows, failed rows excluded
  std::int64_t bytesTotal = 0;  // total of the same rows

  // Failed and paused rows do not keep the queue busy.
  bool isIdle() const { return pending == 0 && running == 0; }
  bool operator==(const TransferQueueStats&) const = default;
};

}  // namespace tw
