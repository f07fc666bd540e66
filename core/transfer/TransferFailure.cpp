#include "core/transfer/TransferFailure.h"

#include <algorithm>
#include <cmath>

#include "core/api/APIError.h"
#include "core/foundation/Error.h"
#include "core/transfer/TransferQueueErrors.h"
#include "crypto/TWCryptoError.h"

namespace tw {

namespace {

TransferFailure make(TransferFailure::Kind kind, std::string description) {
  TransferFailure failure;
  failure.kind = kind;
  failure.description = std::move(description);
  return failure;
}

}  // namespace

TransferFailure TransferFailure::classify(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const CancellationError& e) {
    return make(Kind::cancelled, e.what());
  } catch (const TransferDropReason& e) {
    return make(Kind::drop, e.message());
  } catch (const TransferPermanentFailure& e) {
    return make(Kind::fail, e.message());
  } catch (const TransferRetryLater& e) {
    auto failure = make(Kind::retry, e.what());
    failure.exactDelay = e.delay();
    return failure;
  } catch (const TWCryptoError& e) {
    return make(
        e.errorCase() == TWCryptoError::Case::fileChangedDuringRead ? Kind::retry : Kind::fail,
        e.what());
  } catch (const std::exception& e) {
    // Everything else is judged by its API error: the error itself or the one an
    // APIErrorInfo carries, else the fold of any error (decoding failures are not retried,
    // file-system and other local failures are).
    const APIError api = apiErrorOf(e).value_or(APIError::from(e));
    if (api.kind() == APIError::Kind::cancelled) return make(Kind::cancelled, e.what());
    auto failure = make(api.isRetryable() ? Kind::retry : Kind::fail, e.what());
    if (api.kind() == APIError::Kind::rateLimited) failure.serverRetryAfter = api.retryAfter();
    return failure;
  } catch (...) {
    return make(Kind::retry, "Unknown error");
  }
}

double TransferFailure::retryDelay(std::int64_t attempts, RandomSource& random) const {
  const double base =
      std::min(2 * std::exp2(static_cast<double>(std::clamp<std::int64_t>(attempts, 0, 8))), 300.0);
  // uniform() excludes its upper end; the factor's range includes 1.0.
  const double factor = std::clamp(random.uniform(0.7, std::nextafter(1.0, 2.0)), 0.7, 1.0);
  double delay = base * factor;
  // Waits from outside are bounded, so that a row never waits for ever: a server's wait of
  // more than a day (or an infinite one) waits a day, a wait that is not a number is ignored.
  if (serverRetryAfter && !std::isnan(*serverRetryAfter) && *serverRetryAfter >= delay) {
    delay = std::min(*serverRetryAfter, kMaxDelay);
  }
  if (exactDelay && !std::isnan(*exactDelay)) delay = std::clamp(*exactDelay, 0.0, kMaxDelay);
  return delay;
}

}  // namespace tw
