/*
 * Turns the text of one push message into a SyncMessage without ever throwing. SyncMessage::parse
 * checks that the text is a JSON object with a string type, then interpret picks the factory for
 * that type and numberMember reads the numeric payload leniently. Each factory starts from a
 * default message and sets only the kind and its own payload, which is what keeps equality
 * meaningful.
 */
#include "core/wire/SyncMessage.h"

#include <limits>

#include "core/foundation/CheckedArithmetic.h"
#include "core/foundation/TWJSON.h"

namespace tw {
namespace {

// A number member as a 64-bit integer: cut toward zero, saturated, 0 when missing or not a
// number (truth values count as 1 and 0).
std::int64_t numberMember(const JSON& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return 0;
  const JSON& value = *it;
  // Truth values are tested before the numeric cases because they are not numbers to the JSON
  // library and would otherwise fall through to 0.
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  // This test must come before is_number_integer, which is also true for unsigned values. Without
  // it 18446744073709551615 would be converted straight to a signed integer and come out as -1
  // instead of the maximum.
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return u > kMax ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  if (value.is_number_float()) return saturatingFromDouble(value.get<double>());
  return 0;
}

SyncMessage interpret(const std::string& type, const JSON& object) {
  if (type == "hello") return SyncMessage::hello(numberMember(object, "latestSeq"));
  if (type == "changes") {
    return SyncMessage::changes(numberMember(object, "fromSeq"), numberMember(object, "toSeq"));
  }
  if (type == "device-revoked") return SyncMessage::deviceRevoked();
  if (type == "quota") {
    return SyncMessage::quota(numberMember(object, "usedBytes"),
                              numberMember(object, "quotaBytes"));
  }
  if (type == "quick-send") {
    const auto op = object.find("op");
    const auto id = object.find("id");
    // Unlike numbers, op and id have no fallback value: both must be present and be strings, so an
    // id of 7 makes the whole message unknown. The comparisons with end() come first because the
    // iterators may not be dereferenced otherwise.
    if (op != object.end() && op->is_string() && id != object.end() && id->is_string()) {
      return SyncMessage::quickSend(op->get<std::string>(), id->get<std::string>());
    }
    return SyncMessage::unknown(type);
  }
  if (type == "pong") return SyncMessage::pong();
  return SyncMessage::unknown(type);
}

}  // namespace

SyncMessage SyncMessage::hello(std::int64_t latestSeq) {
  SyncMessage m;
  m.kind = Kind::hello;
  m.latestSeq = latestSeq;
  return m;
}

SyncMessage SyncMessage::changes(std::int64_t fromSeq, std::int64_t toSeq) {
  SyncMessage m;
  m.kind = Kind::changes;
  m.fromSeq = fromSeq;
  m.toSeq = toSeq;
  return m;
}

SyncMessage SyncMessage::quota(std::int64_t usedBytes, std::int64_t quotaBytes) {
  SyncMessage m;
  m.kind = Kind::quota;
  m.usedBytes = usedBytes;
  m.quotaBytes = quotaBytes;
  return m;
}

SyncMessage SyncMessage::quickSend(std::string op, std::string id) {
  SyncMessage m;
  m.kind = Kind::quickSend;
  m.op = std::move(op);
  m.id = std::move(id);
  return m;
}

SyncMessage SyncMessage::deviceRevoked() {
  SyncMessage m;
  m.kind = Kind::deviceRevoked;
  return m;
}

SyncMessage SyncMessage::pong() {
  SyncMessage m;
  m.kind = Kind::pong;
  return m;
}

SyncMessage SyncMessage::unknown(std::string text) {
  SyncMessage m;
  m.kind = Kind::unknown;
  m.text = std::move(text);
  return m;
}

// The inner handler turns malformed JSON into an unknown message that keeps the raw text; the
// outer one is needed because an exception leaving a noexcept function ends the program.
SyncMessage SyncMessage::parse(std::string_view text) noexcept {
  try {
    JSON document;
    try {
      document = TWJSON::parse(text);
    } catch (const JSONDecodingError&) {
      return unknown(std::string(text));
    }
    if (!document.is_object()) return unknown(std::string(text));
    const auto type = document.find("type");
    if (type == document.end() || !type->is_string()) return unknown(std::string(text));
    return interpret(type->get<std::string>(), document);
  } catch (...) {
    // Only running out of memory can get here; a message that cannot even be copied is
    // reported as an empty unknown one.
    return SyncMessage{};
  }
}

}  // namespace tw
