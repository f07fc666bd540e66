/*
 * Turns the cached plan record into JSON and back, and judges its age against a time the caller
 * passes in.
 */
#include "core/wire/EntitlementSnapshot.h"

#include "core/foundation/TWJSON.h"

namespace tw {

EntitlementSnapshot EntitlementSnapshot::fromJSON(const JSONReader& r) {
  return {r.required<Entitlement>("entitlement"), r.required<Date>("receivedAt"),
          r.required<bool>("planKnown")};
}

JSON EntitlementSnapshot::toJSON() const {
  return JSONObjectWriter()
      .put("entitlement", entitlement)
      .put("receivedAt", receivedAt)
      .put("planKnown", planKnown)
      .take();
}

bool EntitlementSnapshot::isStale(Date now) const {
  const double limit = now.secondsSince1970 + clockTolerance;
  if (receivedAt.secondsSince1970 > limit) return true;
  // An old `fetchedAt` does not make the snapshot stale: age is counted from `receivedAt` alone,
  // and without `fetchedAt` this check is skipped.
  if (entitlement.fetchedAt && entitlement.fetchedAt->secondsSince1970 > limit) return true;
  return now.secondsSince1970 - receivedAt.secondsSince1970 > validity;
}

}  // namespace tw
