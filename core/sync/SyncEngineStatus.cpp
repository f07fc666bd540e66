/*
 * Turns a status value into one line of English, chosen by phase first; the counts and notices
 * only refine the text within a phase.
 */
#include "core/sync/SyncEngineStatus.h"

#include "core/foundation/CheckedArithmetic.h"

namespace tw {
namespace {

// "1 item" or "n items" (0 and negatives included).
std::string counted(std::int64_t n, const char* singular, const char* plural) {
  return std::to_string(n) + " " + (n == 1 ? singular : plural);
}

}  // namespace

std::string SyncEngineStatus::summary() const {
  switch (phase) {
    case Phase::idle:
      // Failures outrank notices: with errors at 2 and a notice waiting, the result is "2 items
      // failed" and the notice stays out of the line.
      if (errors > 0) return counted(errors, "item", "items") + " failed";
      if (notices.empty()) return "Up to date";
      return notices.size() == 1
                 ? notices.front()
                 : notices.front() + " (and " + std::to_string(notices.size() - 1) + " more)";
    case Phase::scanning:
      return "Checking for changes\u2026";
    case Phase::syncing:
      // Queued and running jobs count together; a plain + could overflow, which is undefined for
      // signed integers.
      return "Syncing " + counted(saturatingAdd(pending, running), "item", "items") + "\u2026";
    case Phase::paused:
      return "Paused";
    case Phase::offline:
      // Unlike syncing, this leaves running out of the count.
      return pending <= 0 ? "Offline"
                          : "Offline \u2014 " + counted(pending, "change", "changes") + " queued";
    case Phase::signedOut:
      return "Signed out";
  }
  // Reached only when phase holds a value outside the enumerators, since each case returns.
  return "Up to date";
}

}  // namespace tw
