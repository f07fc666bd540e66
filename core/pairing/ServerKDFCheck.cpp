/*
 * Decides whether the password hashing costs a server asks for may be used, by holding each
 * against a lower bound from the caller's `floor` and a fixed ceiling.
 */
#include "core/pairing/ServerKDFCheck.h"

#include <cstdint>

namespace tw {

namespace {

// Each ceiling is tested by itself, so all three maxima together still pass.
constexpr std::int64_t kMaxMemoryKib = 4194304;  // 4 GiB
constexpr std::int64_t kMaxIterations = 64;
constexpr std::int64_t kMaxParallelism = 64;

bool within(std::int64_t value, std::int64_t lowest, std::int64_t highest) {
  return value >= lowest && value <= highest;
}

}  // namespace

ServerKDFError::ServerKDFError(const std::string& supportAddress)
    : Error("The server asked for unsafe password settings, so nothing was sent. Please contact " +
            supportAddress + ".") {}

Argon2Params validateServerKDFParams(const AuthParams::Argon2& server,
                                     const std::string& supportAddress, const Argon2Params& floor) {
  // Zero and negative values fall below any positive floor, and since values are only compared,
  // extreme ones cannot overflow.
  const bool safe = within(server.memoryKib, floor.memoryKib, kMaxMemoryKib) &&
                    within(server.iterations, floor.iterations, kMaxIterations) &&
                    within(server.parallelism, floor.parallelism, kMaxParallelism) &&
                    server.outputLength == floor.outputLength;
  if (!safe) throw ServerKDFError(supportAddress);
  return Argon2Params{server.memoryKib, server.iterations, server.parallelism, server.outputLength};
}

}  // namespace tw
