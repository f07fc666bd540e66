#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "core/foundation/concurrency/RandomSource.h"

namespace tw {

// How the transfer queue treats the error a job ended with.
//
// - cancelled: the job's task was stopped (stop, pause, cancel); the attempt does not count.
// - drop: a TransferDropReason; the row goes.
// - retry: worth another attempt after a delay: a TransferRetryLater (after exactly its
//   delay), a file that changed while it was read, and every error whose API error is
//   retryable (rate limits, server errors from 500, lost connections, and the local failures
//   of the file system, the database or the environment, which fold to a retryable transport
//   error).
// - fail: retrying cannot help as things stand: a TransferPermanentFailure, an API error that
//   is not retryable (not found, name conflict, quota, an undecodable payload or answer...),
//   and every integrity failure of the cryptography library (authentication, hash or size
//   mismatch, chunk index, key length, unsupported version, malformed box...), which would
//   otherwise fold to a retryable error and be retried for ever. Such rows stay failed until
//   the user retries them.
struct TransferFailure {
  enum class Kind { cancelled, drop, retry, fail };

  // Longest wait the queue accepts from outside (a server's Retry-After, a pipeline's
  // RetryLater): a day. Longer or non-finite values would leave the row waiting for ever.
  static constexpr double kMaxDelay = 86400;

  Kind kind = Kind::retry;
  // The error's own description: the row's error text, or the drop reason.
  std::string description;
  // retry only: the delay of a TransferRetryLater.
  std::optional<double> exactDelay;
  // retry only: how long the server asked to wait (its Retry-After).
  std::optional<double> serverRetryAfter;

  static TransferFailure classify(const std::exception_ptr& error);

  // Seconds to wait before the next attempt of a retry, `attempts` being the failures so far
  // including this one: 2 x 2^min(attempts, 8) capped at 300, times a random factor from 0.7
  // to 1.0; a longer server wait replaces it, and an exact delay replaces both. Waits from
  // outside are bounded to [0, kMaxDelay]; one that is not a number is ignored.
  double retryDelay(std::int64_t attempts, RandomSource& random) const;
};

}  // namespace tw
