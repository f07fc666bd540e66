#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "core/foundation/Error.h"
#include "core/foundation/Log.h"

namespace tw {

// Runs `body` where its failure is ignored on purpose (clean-up, a progress row, releasing what a
// dropped job held): a failure is logged at debug level as "<what>: <error>" and never rethrown,
// and a cancellation, which is no failure, is not logged. Returns whether `body` completed.
// Work whose failure matters to the caller does not go through here.
template <class F>
bool bestEffort(const Logger& logger, std::string_view what, F&& body) noexcept {
  try {
    std::forward<F>(body)();
    return true;
  } catch (const CancellationError&) {
  } catch (const std::exception& e) {
    logger.debug(std::string(what).append(": ").append(e.what()));
  } catch (...) {
    logger.debug(std::string(what).append(": unknown error"));
  }
  return false;
}

}  // namespace tw
