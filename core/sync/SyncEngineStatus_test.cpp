/*
 * Checks the summary line that a status derives from its phase, counts and notices, and that
 * equality takes in the fields changed here. The first test assigns each row of a table to a fresh
 * status, so no row inherits values from the one before it. The second starts from a default
 * status and changes one field per copy.
 */
#include "core/sync/SyncEngineStatus.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tw {
namespace {

using Phase = SyncEngineStatus::Phase;

TEST(SyncEngineStatusTest, SummaryByPhaseAndCount) {
  struct Case {
    Phase phase;
    std::int64_t pending;
    std::int64_t running;
    std::int64_t errors;
    std::string summary;
    std::vector<std::string> notices{};
  };
  // While idle, failed items win over notices, and notices win over "Up to date"; an error count
  // of -1 reads as none. Pending and running are added while syncing, so 2 and 1 give "Syncing 3
  // items". INT64_MAX and 1 must stay at INT64_MAX, because a signed sum would overflow. Offline
  // counts pending changes alone and takes -2 as nothing queued.
  const std::vector<Case> cases = {
      {Phase::idle, 0, 0, 0, "Up to date"},
      {Phase::idle, 4, 1, -1, "Up to date"},
      {Phase::idle, 0, 0, 1, "1 item failed"},
      {Phase::idle, 0, 0, 2, "2 items failed"},
      {Phase::idle, 0, 0, 0, "Folder a cannot be read", {"Folder a cannot be read"}},
      {Phase::idle, 0, 0, 0, "A (and 2 more)", {"A", "B", "C"}},
      {Phase::idle, 0, 0, 1, "1 item failed", {"A"}},
      {Phase::syncing, 1, 0, 0, "Syncing 1 item\u2026", {"A"}},
      {Phase::scanning, 0, 0, 0, "Checking for changes\u2026"},
      {Phase::scanning, 3, 1, 2, "Checking for changes\u2026"},
      {Phase::syncing, 0, 0, 0, "Syncing 0 items\u2026"},
      {Phase::syncing, 1, 0, 0, "Syncing 1 item\u2026"},
      {Phase::syncing, 0, 1, 5, "Syncing 1 item\u2026"},
      {Phase::syncing, 2, 1, 0, "Syncing 3 items\u2026"},
      {Phase::syncing, INT64_MAX, 1, 0, "Syncing 9223372036854775807 items\u2026"},
      {Phase::paused, 0, 0, 0, "Paused"},
      {Phase::paused, 7, 2, 1, "Paused"},
      {Phase::offline, 0, 3, 0, "Offline"},
      {Phase::offline, -2, 0, 0, "Offline"},
      {Phase::offline, 1, 0, 0, "Offline \u2014 1 change queued"},
      {Phase::offline, 3, 0, 0, "Offline \u2014 3 changes queued"},
      {Phase::signedOut, 0, 0, 0, "Signed out"},
      {Phase::signedOut, 2, 2, 2, "Signed out"},
  };
  for (const Case& c : cases) {
    SyncEngineStatus status;
    status.phase = c.phase;
    status.pending = c.pending;
    status.running = c.running;
    status.errors = c.errors;
    status.notices = c.notices;
    EXPECT_EQ(status.summary(), c.summary) << static_cast<int>(c.phase) << " " << c.pending;
  }
}

TEST(SyncEngineStatusTest, DefaultsAndEqualityOverEveryField) {
  const SyncEngineStatus base;
  EXPECT_EQ(base.phase, Phase::idle);
  EXPECT_EQ(base.summary(), "Up to date");
  EXPECT_EQ(base, SyncEngineStatus{});
  // One copy per changed field. A field added to the status needs its own copy here, or a
  // comparison that leaves it out goes unnoticed.
  std::vector<SyncEngineStatus> changed(9, base);
  changed[0].phase = Phase::paused;
  changed[1].pending = 1;
  changed[2].running = 1;
  changed[3].errors = 1;
  changed[4].conflicts = 1;
  changed[5].lastSync = Date{1};
  changed[6].lastError = "x";
  changed[7].connected = true;
  changed[8].notices = {"x"};
  for (const SyncEngineStatus& other : changed) EXPECT_NE(other, base);
}

}  // namespace
}  // namespace tw
