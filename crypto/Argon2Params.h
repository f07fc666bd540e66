#pragma once

#include <cstdint>

#include "core/foundation/TWJSONForward.h"

namespace tw {

// The Argon2id cost parameters. As JSON an object with the required integer members
// "memoryKib", "iterations", "parallelism" and "outputLength". The library refuses values that
// libargon2 cannot take (outside 0...4294967295) with its own error codes; range checks beyond
// that belong to the service's parameter check for values from the server.
struct Argon2Params {
  std::int64_t memoryKib = 65536;  // memory cost in KiB
  std::int64_t iterations = 3;     // passes
  std::int64_t parallelism = 1;    // lanes, and also the number of threads
  std::int64_t outputLength = 32;  // bytes of output

  // 64 MiB, 3 passes, 1 lane, 32 bytes.
  static Argon2Params defaults() { return Argon2Params{}; }

  bool operator==(const Argon2Params&) const = default;

  static Argon2Params fromJSON(const JSONReader& reader);
  JSON toJSON() const;
};

}  // namespace tw
