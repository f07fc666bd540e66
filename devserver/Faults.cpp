/*
 * Reads fault rules from control requests, keeps them in the order they were added and hands them
 * out to matching requests. fromJson checks a rule completely before add stores it under a new id,
 * and take returns a copy of the first rule due, counting down its skips and uses as it goes. The
 * list is shared between threads, and a mutex guards each access to it.
 */
#include "devserver/Faults.h"

#include <algorithm>

#include "devserver/Crypto.h"
#include "devserver/Http.h"

namespace tw::devserver {
namespace {

// Used in both directions: fromJson looks an action up by name, toJson a name by action. toJson
// uses its match without checking it, so every Action value needs a row.
constexpr std::pair<FaultRule::Action, const char*> kActions[] = {
    {FaultRule::Action::status, "status"},     {FaultRule::Action::raw, "raw"},
    {FaultRule::Action::delay, "delay"},       {FaultRule::Action::drop, "drop"},
    {FaultRule::Action::truncate, "truncate"}, {FaultRule::Action::ignoreRange, "ignoreRange"},
    {FaultRule::Action::flipByte, "flipByte"}, {FaultRule::Action::stall, "stall"},
};

constexpr std::int64_t kLongestWaitMs = 600000;

}  // namespace

FaultRule FaultRule::fromJson(const BodyReader& body) {
  FaultRule rule;
  const std::string action = body.string("action", 32);
  const auto known = std::find_if(std::begin(kActions), std::end(kActions),
                                  [&](const auto& entry) { return action == entry.second; });
  if (known == std::end(kActions)) body.fail("action", "unknown action");
  rule.action = known->first;
  rule.method = body.optionalString("method", 16).value_or("");
  // "*" and a missing method are both kept as an empty string, which take reads as every method;
  // toJson turns it back into "*".
  if (rule.method == "*") rule.method.clear();
  rule.pathPattern = body.string("path", 1024);
  if (rule.pathPattern.empty()) body.fail("path", "must not be empty");
  rule.skip = body.optionalInteger("skip").value_or(0);
  if (rule.skip < 0) body.fail("skip", "must not be negative");
  rule.remaining = body.optionalInteger("count").value_or(1);
  if (rule.remaining < 1) body.fail("count", "must be at least 1");
  if (const auto status = body.optionalInteger("status")) {
    if (*status < 200 || *status > 599) body.fail("status", "must be an HTTP status");
    rule.status = static_cast<int>(*status);
  }
  // Passing the rule's present value as the fallback keeps the default that FaultRule declares.
  rule.code = body.optionalString("code", 128).value_or(rule.code);
  rule.message = body.optionalString("message", 1024).value_or(rule.message);
  rule.details = body.value("details");
  rule.body = body.optionalString("body", 1 << 20).value_or("");
  rule.contentType = body.optionalString("contentType", 256).value_or(rule.contentType);
  rule.retryAfter = body.optionalString("retryAfter", 64);
  // Both become header values: a line break would let a rule write headers of its own.
  const auto oneLine = [](const std::string& text) {
    return text.find_first_of("\r\n") == std::string::npos;
  };
  if (!oneLine(rule.contentType)) body.fail("contentType", "must be one line");
  if (rule.retryAfter && !oneLine(*rule.retryAfter)) body.fail("retryAfter", "must be one line");
  rule.ms = body.optionalInteger("ms").value_or(0);
  if (rule.ms < 0 || rule.ms > kLongestWaitMs) body.fail("ms", "out of range");
  rule.offset = body.optionalInteger("offset");
  if (rule.offset && *rule.offset < 0) body.fail("offset", "must not be negative");
  return rule;
}

nlohmann::json FaultRule::toJson() const {
  const auto known = std::find_if(std::begin(kActions), std::end(kActions),
                                  [&](const auto& entry) { return action == entry.first; });
  nlohmann::json out = {{"id", id},
                        {"action", known->second},
                        {"method", method.empty() ? "*" : method},
                        {"path", pathPattern},
                        {"skip", skip},
                        {"remaining", remaining}};
  return out;
}

std::string Faults::add(FaultRule rule) {
  rule.id = crypto::newId();
  MutexLock lock(mutex_);
  rules_.push_back(rule);
  return rule.id;
}

void Faults::clear() {
  MutexLock lock(mutex_);
  rules_.clear();
}

nlohmann::json Faults::list() const {
  MutexLock lock(mutex_);
  nlohmann::json out = nlohmann::json::array();
  for (const auto& rule : rules_) out.push_back(rule.toJson());
  return out;
}

std::optional<FaultRule> Faults::take(const std::string& method, const std::string& path) {
  MutexLock lock(mutex_);
  for (auto it = rules_.begin(); it != rules_.end(); ++it) {
    if ((!it->method.empty() && it->method != method) || !globMatch(it->pathPattern, path)) {
      continue;
    }
    // A skipping rule lets the request go on to the rules after it, so a later rule can still
    // answer it. Only requests that match the method and path count as skips.
    if (it->skip > 0) {
      --it->skip;
      continue;
    }
    // Copied first, because erase destroys the element. With a count of 2 the first take leaves 1
    // and the second removes the rule; the return right after means the erased iterator is not
    // used again.
    FaultRule taken = *it;
    if (--it->remaining == 0) rules_.erase(it);
    return taken;
  }
  return std::nullopt;
}

bool Faults::globMatch(std::string_view pattern, std::string_view text) {
  // Iterative wildcard match with backtracking to the last "*".
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      // The star first stands for nothing; star and mark remember where to come back to when the
      // rest does not fit.
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // Lets the last star take one more character and tries again. With "*ab" and "aab", the "b"
      // fails against the second "a", so the star takes the first "a" and "ab" then fits.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Stars left at the end match nothing and were passed over; anything else left means the text
  // was too short.
  return p == pattern.size();
}

}  // namespace tw::devserver
