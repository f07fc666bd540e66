/*
 * Checks the parameter validation at and just beyond its limits, using the default floor. One
 * table must come back unchanged, the other must be refused with an identical message.
 */
#include "core/pairing/ServerKDFCheck.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "core/foundation/TWJSON.h"

namespace tw {
namespace {

constexpr char kSupport[] = "http://127.0.0.1:8787/support";

// Takes signed 64-bit values so that the tables can include negative and extreme numbers.
AuthParams::Argon2 params(std::int64_t memoryKib, std::int64_t iterations, std::int64_t parallelism,
                          std::int64_t outputLength) {
  return AuthParams::Argon2{memoryKib, iterations, parallelism, outputLength};
}

TEST(ServerKDFCheckTest, BoundsAreInclusiveAndAcceptedValuesComeBackUnchanged) {
  // Covers both ends of each range, including all three maxima at once; the last row lies strictly
  // inside the ranges.
  const std::vector<AuthParams::Argon2> accepted = {
      params(65536, 3, 1, 32),  // the library's defaults
      params(4194304, 64, 64, 32), params(65536, 64, 1, 32),
      params(4194304, 3, 64, 32),  params(1048576, 4, 2, 32),
  };
  for (const auto& server : accepted) {
    const Argon2Params checked = validateServerKDFParams(server, kSupport);
    EXPECT_EQ(checked, (Argon2Params{server.memoryKib, server.iterations, server.parallelism,
                                     server.outputLength}))
        << server.toJSON().dump();
  }
}

TEST(ServerKDFCheckTest, AnythingOutsideTheBoundsIsRefusedWithOneMessage) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  // Most rows break a single bound, so one missing comparison shows up as an accepted row: 65535
  // is one KiB under the floor, 4194305 one over the ceiling. The output length is refused on
  // either side of 32.
  const std::vector<AuthParams::Argon2> refused = {
      params(4194305, 3, 1, 32), params(65535, 3, 1, 32),  params(32768, 3, 1, 32),
      params(65536, 65, 1, 32),  params(65536, 2, 1, 32),  params(65536, 3, 65, 32),
      params(65536, 3, 0, 32),   params(65536, 3, 1, 16),  params(65536, 3, 1, 31),
      params(65536, 3, 1, 33),   params(65536, 3, 1, 64),  params(-65536, 3, 1, 32),
      params(65536, -3, 1, 32),  params(65536, 3, -1, 32), params(65536, 3, 1, -32),
      params(kMin, 3, 1, 32),    params(kMax, 3, 1, 32),   params(0, 0, 0, 0),
  };
  for (const auto& server : refused) {
    try {
      validateServerKDFParams(server, kSupport);
      // Records the failure without leaving the loop, so the remaining rows are still tried.
      ADD_FAILURE() << "accepted " << server.toJSON().dump();
    } catch (const ServerKDFError& error) {
      // The full text is compared for each row, so a message that revealed which bound failed
      // would break the test.
      EXPECT_STREQ(error.what(),
                   "The server asked for unsafe password settings, so nothing was sent. Please "
                   "contact http://127.0.0.1:8787/support.");
    }
  }
}

}  // namespace
}  // namespace tw
