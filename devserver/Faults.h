#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/foundation/concurrency/Mutex.h"
#include "devserver/BodyReader.h"

// Fault injection: rules that make the next N requests matching a method and a path pattern
// misbehave the way a real network or server can, after letting the first `skip` of them pass
// untouched (so that the second of several calls can be made to fail). A pattern is matched
// against the raw path (no query); "*" stands for any run of characters, "/" included.
//
// What each action does (the request is logged either way):
// - status: answers `status` with an error envelope (`code`, `message`, `details`) and, when
//   given, a Retry-After header; the request is not handled.
// - raw: answers `status` with `body` as is (empty, HTML, broken JSON) and `contentType`, plus
//   Retry-After when given; the request is not handled.
// - delay: waits `ms` milliseconds, then handles the request normally.
// - drop: closes the connection without an answer; the request is not handled.
// - truncate: handles the request, then sends only the first half of the body and closes.
// - ignoreRange: a blob read answers 200 with the whole blob whatever its Range header.
// - flipByte: handles the request and flips every bit of one body byte (`offset`, default the
//   middle of the body).
// - stall: handles the request, sends the head and half the body, waits `ms` milliseconds and
//   closes the connection.
//
// Thread safety: `Faults` may be used from any thread; `take` consumes matches atomically, so
// concurrent requests never share one use of a rule.
namespace tw::devserver {

struct FaultRule {
  enum class Action { status, raw, delay, drop, truncate, ignoreRange, flipByte, stall };

  std::string id;
  std::string method;       // empty: any method
  std::string pathPattern;  // "*" wildcard
  std::int64_t skip = 0;    // matching requests still to let through before the first use
  std::int64_t remaining = 1;
  Action action = Action::status;
  int status = 503;
  std::string code = "injected_fault";
  std::string message = "injected fault";
  nlohmann::json details;
  std::string body;
  std::string contentType = "text/plain";
  std::optional<std::string> retryAfter;
  std::int64_t ms = 0;
  std::optional<std::int64_t> offset;

  // Reads a rule from a control request body; throws the 400 ApiError on bad input.
  static FaultRule fromJson(const BodyReader& body);
  nlohmann::json toJson() const;
};

class Faults {
 public:
  std::string add(FaultRule rule);  // returns the rule's new id
  void clear();
  nlohmann::json list() const;
  // The first rule that matches and has uses left, with one use consumed.
  std::optional<FaultRule> take(const std::string& method, const std::string& path);

  static bool globMatch(std::string_view pattern, std::string_view text);

 private:
  mutable Mutex mutex_;  // guards everything below
  std::vector<FaultRule> rules_ GUARDED_BY(mutex_);
};

}  // namespace tw::devserver
