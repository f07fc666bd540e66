/*
 * Reads and writes the cost parameters as a JSON object of four required integers, so the struct's
 * defaults never fill in for a missing member.
 */
#include "crypto/Argon2Params.h"

#include "core/foundation/TWJSON.h"

namespace tw {

Argon2Params Argon2Params::fromJSON(const JSONReader& reader) {
  // The values are matched by position, so they must follow the order in which the struct declares
  // its fields.
  return Argon2Params{
      reader.required<std::int64_t>("memoryKib"), reader.required<std::int64_t>("iterations"),
      reader.required<std::int64_t>("parallelism"), reader.required<std::int64_t>("outputLength")};
}

JSON Argon2Params::toJSON() const {
  return JSONObjectWriter()
      .put("memoryKib", memoryKib)
      .put("iterations", iterations)
      .put("parallelism", parallelism)
      .put("outputLength", outputLength)
      .take();
}

}  // namespace tw
