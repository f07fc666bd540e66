/*
 * Lets a test inspect and alter the running server through plain HTTP calls. addRoutes binds each
 * path to a short lambda or a handler; those that take a JSON body read it with BodyReader, and a
 * bad value or unknown name leaves as a thrown ApiError. Accounts, devices, settings and the clock
 * are touched under state_.mutex, whereas the fault rules, the request log and the push channel
 * are called without it. Handlers that take the lock themselves must not be called while it is
 * held.
 */
#include "devserver/ControlApi.h"

#include "devserver/WireFormat.h"

namespace tw::devserver {

using nlohmann::json;

namespace {
// Ten years of 365 days in seconds, 315,360,000. It caps the lifetimes and the Argon2 values
// alike.
constexpr std::int64_t kLargestSetting = 10LL * 365 * 86400;

// The body {"withhold": true|false} of the push channel's switches.
bool withholdFlag(const Request& request) {
  const auto body = BodyReader::parse(request.body);
  const auto withhold = body.value("withhold");
  // A missing key reads as null, so it fails here just as 1 or "true" does; there is no default.
  if (!withhold.is_boolean()) body.fail("withhold", "expected true or false");
  return withhold.get<bool>();
}
}  // namespace

ControlApi::ControlApi(State& state, Faults& faults, RequestLog& log, SharingApi& sharing)
    : state_(state), faults_(faults), log_(log), sharing_(sharing) {}

// The lambdas capture this, so the object must outlive the router's use of them.
void ControlApi::addRoutes(Router& router) {
  using P = const Params&;
  using R = const Request&;
  router.add("GET", "/__control/faults", [this](R, P) {
    return Response::json(200, {{"faults", faults_.list()}});
  });
  router.add("POST", "/__control/faults", [this](R r, P) { return addFault(r); });
  router.add("DELETE", "/__control/faults", [this](R, P) {
    faults_.clear();
    return Response::noContent();
  });
  router.add("GET", "/__control/log", [this](R r, P) {
    // Without the parameter the count starts from 0.
    std::int64_t since = 0;
    if (const auto it = r.query.find("since"); it != r.query.end()) {
      try {
        // Throws both for text that does not begin with a number and for one too large for 64
        // bits; either becomes a 400.
        since = std::stoll(it->second);
      } catch (const std::exception&) {
        throw ApiError::badRequest("since: expected a sequence number");
      }
    }
    return Response::json(200, log_.since(since));
  });
  router.add("DELETE", "/__control/log", [this](R, P) {
    log_.clear();
    return Response::noContent();
  });
  router.add("POST", "/__control/reset", [this](R, P) { return reset(); });
  router.add("GET", "/__control/settings", [this](R, P) { return settings(); });
  router.add("PATCH", "/__control/settings", [this](R r, P) { return updateSettings(r); });
  router.add("POST", "/__control/clock", [this](R r, P) { return advanceClock(r); });
  router.add("PUT", "/__control/quota", [this](R r, P) { return setQuota(r); });
  // The body is handed on unparsed; reading it is left to seedDropItem.
  router.add("POST", "/__control/drops/items",
             [this](R r, P) { return Response::json(201, sharing_.seedDropItem(r.body)); });
  router.add("POST", "/__control/push/send", [this](R r, P) { return pushSend(r); });
  router.add("POST", "/__control/push/close", [this](R r, P) { return pushClose(r); });
  router.add("POST", "/__control/push/drop", [this](R r, P) { return pushDrop(r); });
  router.add("PUT", "/__control/push/hello", [this](R r, P) {
    state_.push.setWithholdHello(withholdFlag(r));
    return Response::noContent();
  });
  router.add("PUT", "/__control/push/pong", [this](R r, P) {
    state_.push.setWithholdPongs(withholdFlag(r));
    return Response::noContent();
  });
  router.add("GET", "/__control/push/log",
             [this](R, P) { return Response::json(200, state_.push.log()); });
  router.add("DELETE", "/__control/push/log", [this](R, P) {
    state_.push.clearLog();
    return Response::noContent();
  });
}

PushTarget ControlApi::pushTarget(const BodyReader& body) {
  const auto email = body.optionalString("email", 254);
  const auto deviceId = body.optionalId("deviceId");
  // Equal means both or neither were given, and both cases are refused.
  if (email.has_value() == deviceId.has_value()) {
    body.fail("email", "name either an account's email or a device id");
  }
  MutexLock lock(state_.mutex);
  if (email) {
    const Account* account = state_.accountWithEmail(*email);
    if (!account) throw ApiError::notFound("no such account");
    // Ids are returned by value, so the caller can use the target after the lock is released. An
    // email leaves the device empty, which addresses the whole account; a device id fills in both.
    return {account->id, std::nullopt};
  }
  const auto device = state_.devices.find(*deviceId);
  if (device == state_.devices.end()) throw ApiError::notFound("no such device");
  return {device->second.accountId, *deviceId};
}

Response ControlApi::pushSend(const Request& request) {
  const auto body = BodyReader::parse(request.body);
  // The target is resolved first, so an unknown account answers 404 even if the payload is also
  // wrong.
  const PushTarget target = pushTarget(body);
  // Both forms may reach 4 MiB, far above the reader's defaults; for binary the limit counts
  // decoded bytes.
  const auto text = body.optionalString("text", 4 << 20);
  const auto binary = body.optionalBytes("binary", 4 << 20);
  if (text.has_value() == binary.has_value()) body.fail("text", "send either text or binary");
  const std::size_t sockets =
      text ? state_.push.sendText(target, *text) : state_.push.sendBinary(target, *binary);
  return Response::json(200, {{"sockets", sockets}});
}

Response ControlApi::pushClose(const Request& request) {
  const auto body = BodyReader::parse(request.body);
  const PushTarget target = pushTarget(body);
  const std::int64_t code = body.integer("code");
  // Codes a close frame may carry (RFC 6455 7.4): 1000-1014 less the reserved ones, 3000-4999.
  const bool valid =
      (code >= 1000 && code <= 1014 && code != 1004 && code != 1005 && code != 1006) ||
      (code >= 3000 && code <= 4999);
  if (!valid) body.fail("code", "not a close code a frame may carry");
  // The check above keeps the code at 4999 or less, so narrowing it to 16 bits loses nothing. By
  // that check 1000 and 3000 pass, while 1005, 1015 and 2999 are refused.
  const std::size_t sockets = state_.push.close(target, static_cast<std::uint16_t>(code));
  return Response::json(200, {{"sockets", sockets}});
}

Response ControlApi::pushDrop(const Request& request) {
  const auto body = BodyReader::parse(request.body);
  return Response::json(200, {{"sockets", state_.push.drop(pushTarget(body))}});
}

Response ControlApi::addFault(const Request& request) {
  // The rule is built completely before add is called, so a body that fails to parse leaves the
  // active rules as they were.
  FaultRule rule = FaultRule::fromJson(BodyReader::parse(request.body));
  return Response::json(201, {{"id", faults_.add(std::move(rule))}});
}

Response ControlApi::reset() {
  faults_.clear();
  log_.clear();
  // Taken after the rules and the log are cleared; it covers the state's own reset.
  MutexLock lock(state_.mutex);
  state_.reset();
  return Response::noContent();
}

Response ControlApi::settings() {
  MutexLock lock(state_.mutex);
  const Settings s = state_.settings;
  return Response::json(200, {{"accessTokenTtl", s.accessTokenTtl},
                              {"refreshTokenTtl", s.refreshTokenTtl},
                              {"urlTtl", s.urlTtl},
                              {"uploadTtl", s.uploadTtl},
                              {"defaultQuotaBytes", s.defaultQuotaBytes},
                              {"signupMode", s.signupMode},
                              {"inviteCodes", s.inviteCodes},
                              {"argon2",
                               {{"memoryKib", s.argon2.memoryKib},
                                {"iterations", s.argon2.iterations},
                                {"parallelism", s.argon2.parallelism},
                                {"outputLength", s.argon2.outputLength}}}});
}

Response ControlApi::updateSettings(const Request& request) {
  const auto body = BodyReader::parse(request.body);
  // Lifetimes and costs: positive, and small enough that adding them to a date cannot overflow.
  const auto positive = [&](const BodyReader& reader, const std::string& key,
                            std::int64_t& target) {
    // An absent or null key leaves the target as it is, which is what makes the PATCH partial.
    if (const auto value = reader.optionalInteger(key)) {
      if (*value < 1 || *value > kLargestSetting) reader.fail(key, "out of range");
      target = *value;
    }
  };
  {
    // The inner block releases the lock before settings() is called below, because that method
    // takes the same mutex.
    MutexLock lock(state_.mutex);
    // Changes are made to a copy and stored at the end, so a patch applies whole or not at all.
    // With {"urlTtl": 60, "signupMode": "x"} the second key throws and the old urlTtl stays in
    // force.
    Settings s = state_.settings;
    positive(body, "accessTokenTtl", s.accessTokenTtl);
    positive(body, "refreshTokenTtl", s.refreshTokenTtl);
    positive(body, "urlTtl", s.urlTtl);
    positive(body, "uploadTtl", s.uploadTtl);
    if (const auto quota = body.optionalInteger("defaultQuotaBytes")) {
      // Zero is allowed here, unlike for the lifetimes, and there is no upper bound.
      if (*quota < 0) body.fail("defaultQuotaBytes", "must not be negative");
      s.defaultQuotaBytes = *quota;
    }
    if (const auto mode = body.optionalString("signupMode", 16)) {
      if (*mode != "open" && *mode != "invite" && *mode != "closed") {
        body.fail("signupMode", "must be open, invite or closed");
      }
      s.signupMode = *mode;
    }
    // A null or missing list keeps the present codes, while an empty array removes them all. A
    // given list replaces the old one rather than adding to it.
    if (body.has("inviteCodes")) {
      const auto& codes = body.array("inviteCodes", 1000);
      s.inviteCodes.clear();
      for (const auto& code : codes) {
        if (!code.is_string()) body.fail("inviteCodes", "expected strings");
        s.inviteCodes.push_back(code.get<std::string>());
      }
    }
    if (body.has("argon2")) {
      // The prefix makes an error name the nested key, such as "argon2.memoryKib". Parameters left
      // out keep their values.
      const BodyReader argon2(body.value("argon2"), "argon2.");
      positive(argon2, "memoryKib", s.argon2.memoryKib);
      positive(argon2, "iterations", s.argon2.iterations);
      positive(argon2, "parallelism", s.argon2.parallelism);
      positive(argon2, "outputLength", s.argon2.outputLength);
    }
    state_.settings = std::move(s);
  }
  return settings();
}

Response ControlApi::advanceClock(const Request& request) {
  const auto body = BodyReader::parse(request.body);
  const std::int64_t seconds = body.integer("advanceSeconds");
  // The bound holds for each call and keeps the product with 1000 far inside 64 bits:
  // 3,153,600,000 seconds give about 3.2e12 milliseconds. Zero is accepted and just reports the
  // time.
  if (seconds < 0 || seconds > 100LL * 365 * 86400) {
    body.fail("advanceSeconds", "must lie between 0 and 100 years");
  }
  MutexLock lock(state_.mutex);
  // Steps add up: two calls with 3600 answer an offsetSeconds of 3600 and then 7200, starting from
  // no offset. The clock cannot be moved back here, as negative steps are refused.
  state_.clockOffsetMs += seconds * 1000;
  return Response::json(200, {{"now", wire::formatDate(state_.nowMs())},
                              {"offsetSeconds", state_.clockOffsetMs / 1000}});
}

Response ControlApi::setQuota(const Request& request) {
  const auto body = BodyReader::parse(request.body);
  const std::string email = body.string("email", 254);
  const std::int64_t quota = body.integer("quotaBytes");
  if (quota < 0) body.fail("quotaBytes", "must not be negative");
  // Held to the end because account points into the shared state.
  MutexLock lock(state_.mutex);
  Account* account = state_.accountWithEmail(email);
  if (!account) throw ApiError::notFound("no such account");
  account->quotaBytes = quota;
  // Called after the new quota is stored and under the same lock, so it works with the new value.
  // A quota of zero is accepted, and the new figure is not compared with the space already used.
  state_.usageChanged(*account);
  return Response::noContent();
}

}  // namespace tw::devserver
