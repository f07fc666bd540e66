#pragma once

#include <string_view>

#include "core/foundation/Date.h"
#include "core/foundation/TWJSONForward.h"
#include "core/wire/Entitlement.h"

namespace tw {

// A plan record as the plan store caches it: the record, when this client received (or derived)
// it by its own clock, and whether the record came from the plan endpoint and names a plan
// (false for one derived from the storage figures alone).
//
// JSON with the shared date rules (ISO-8601 text, read with or without fractional seconds); all
// three keys are required, and the entitlement inside is read leniently as always. A plain
// value; may be used from any thread.
struct EntitlementSnapshot {
  static constexpr std::string_view kRecordName = "EntitlementSnapshot";

  // How long a snapshot counts as fresh, and how far a date may lie ahead of this clock before
  // the clocks are taken to disagree.
  static constexpr double validity = 604'800;
  static constexpr double clockTolerance = 600;

  Entitlement entitlement;
  Date receivedAt;
  bool planKnown = false;

  bool operator==(const EntitlementSnapshot&) const = default;
  static EntitlementSnapshot fromJSON(const JSONReader& reader);
  JSON toJSON() const;

  // Stale at `now` (the host's clock): received more than `validity` ago, or received or
  // produced by the server more than `clockTolerance` ahead of `now`. All bounds are strict.
  // Nothing in the core acts on it.
  bool isStale(Date now) const;
};

}  // namespace tw
