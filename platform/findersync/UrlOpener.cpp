/*
 * Checks that text parses as a URL with a scheme, then launches the configured program with the
 * original string; failures go to the log, not to the caller.
 */
#include "platform/findersync/UrlOpener.h"

#include "core/foundation/Log.h"
#include "core/foundation/URL.h"

namespace tw::platform {
namespace {

const Logger logger("UrlOpener");

}  // namespace

XdgUrlOpener::XdgUrlOpener(std::string program) : program_(std::move(program)) {}

void XdgUrlOpener::open(const std::string& url) {
  const auto parsed = URL::parse(url);
  if (!parsed || parsed->scheme.empty()) {
    logger.debug("not opening text that is not a URL with a scheme");
    return;
  }
  const std::error_code error = launcher_.launch(program_, url);
  if (!error) return;
  if (error == std::errc::no_such_file_or_directory) {
    // exchange returns the previous value, so when several threads fail at once just one logs.
    if (!reportedMissing_.exchange(true)) {
      logger.error("cannot open links: " + program_ + " is not installed");
    }
    return;
  }
  logger.debug("starting " + program_ + " failed: " + error.message());
}

}  // namespace tw::platform
