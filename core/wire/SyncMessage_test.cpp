/*
 * Checks SyncMessage::parse against a table of texts and expected messages, then checks that
 * equality tells kinds and payloads apart. The table relies on that equality, since each row
 * compares a whole parsed message with one built by a factory.
 */
#include "core/wire/SyncMessage.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace tw {
namespace {

TEST(SyncMessageTest, ParseTable) {
  using namespace std::string_literals;
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // Unknown rows show which text is kept: the raw input when no string type could be read, but the
  // decoded type otherwise, so "hello\/x" comes back as "hello/x". The unsigned maximum
  // 18446744073709551615 saturates to kMax, while one more is refused by the parser and keeps the
  // raw text. The row with an embedded NUL needs the s suffix on both literals: a plain literal
  // would be cut at the NUL, leaving a valid pong. The 600 nested brackets must come back
  // unchanged as well, without a crash or an exception.
  const std::vector<std::pair<std::string, SyncMessage>> cases = {
      {R"({"type":"hello","latestSeq":42})", SyncMessage::hello(42)},
      {R"({"type":"hello"})", SyncMessage::hello(0)},
      {R"({"type":"hello","latestSeq":"42"})", SyncMessage::hello(0)},
      {R"({"type":"hello","latestSeq":41.9})", SyncMessage::hello(41)},
      {R"({"type":"hello","latestSeq":-41.9})", SyncMessage::hello(-41)},
      {R"({"type":"hello","latestSeq":true})", SyncMessage::hello(1)},
      {R"({"type":"hello","latestSeq":false})", SyncMessage::hello(0)},
      {R"({"type":"hello","latestSeq":null})", SyncMessage::hello(0)},
      {R"({"type":"hello","latestSeq":[42]})", SyncMessage::hello(0)},
      {R"({"type":"hello","latestSeq":18446744073709551615})", SyncMessage::hello(kMax)},
      {R"({"type":"hello","latestSeq":1e300})", SyncMessage::hello(kMax)},
      {R"({"type":"hello","latestSeq":-1e300})", SyncMessage::hello(kMin)},
      // An integer beyond 64 bits is not JSON that any reader takes.
      {R"({"type":"hello","latestSeq":-9223372036854775809})",
       SyncMessage::unknown(R"({"type":"hello","latestSeq":-9223372036854775809})")},
      {R"({"type":"hello","latestSeq":18446744073709551616})",
       SyncMessage::unknown(R"({"type":"hello","latestSeq":18446744073709551616})")},
      {R"({"type":"changes","fromSeq":10,"toSeq":12})", SyncMessage::changes(10, 12)},
      {R"({"type":"changes","toSeq":12})", SyncMessage::changes(0, 12)},
      {R"({"type":"quota","usedBytes":5,"quotaBytes":1099511627776})",
       SyncMessage::quota(5, 1099511627776)},
      {R"({"type":"quick-send","op":"new","id":"q1"})", SyncMessage::quickSend("new", "q1")},
      {R"({"type":"quick-send","op":"new"})", SyncMessage::unknown("quick-send")},
      {R"({"type":"quick-send","op":"new","id":7})", SyncMessage::unknown("quick-send")},
      {R"({"type":"quick-send","id":"q1","op":null})", SyncMessage::unknown("quick-send")},
      {R"({"type":"device-revoked"})", SyncMessage::deviceRevoked()},
      {R"({"type":"pong"})", SyncMessage::pong()},
      {R"({"type":"pong","at":"2024-01-02T03:04:05Z","n":[1]})", SyncMessage::pong()},
      {R"({"type":"Pong"})", SyncMessage::unknown("Pong")},
      {R"({"type":"ping"})", SyncMessage::unknown("ping")},
      {R"({"type":""})", SyncMessage::unknown("")},
      {R"({"type":"hello\/x"})", SyncMessage::unknown("hello/x")},
      {"pong", SyncMessage::unknown("pong")},
      {"[1,2]", SyncMessage::unknown("[1,2]")},
      {R"({"kind":"hello"})", SyncMessage::unknown(R"({"kind":"hello"})")},
      {R"({"type":7})", SyncMessage::unknown(R"({"type":7})")},
      {R"({"type":null})", SyncMessage::unknown(R"({"type":null})")},
      {R"("hello")", SyncMessage::unknown(R"("hello")")},
      {"", SyncMessage::unknown("")},
      {R"({"type":"hello","latestSeq":42)",
       SyncMessage::unknown(R"({"type":"hello","latestSeq":42)")},
      {"{\"type\":\"pong\"}\xff", SyncMessage::unknown("{\"type\":\"pong\"}\xff")},
      {"{\"type\":\"pong\"}\0junk"s, SyncMessage::unknown("{\"type\":\"pong\"}\0junk"s)},
      // A number beyond the range of a double is not JSON the parser accepts.
      {R"({"type":"hello","latestSeq":1e400})",
       SyncMessage::unknown(R"({"type":"hello","latestSeq":1e400})")},
      {std::string(600, '[') + std::string(600, ']'),
       SyncMessage::unknown(std::string(600, '[') + std::string(600, ']'))},
  };
  for (const auto& [text, expected] : cases) {
    // Streaming the text names the failing row, as all rows share this one assertion.
    EXPECT_EQ(SyncMessage::parse(text), expected) << text;
  }
}

TEST(SyncMessageTest, EqualityIsOverKindAndPayload) {
  EXPECT_NE(SyncMessage::hello(1), SyncMessage::hello(2));
  // hello(0) and pong() hold the same zeros and empty strings, so only the kind can tell them
  // apart.
  EXPECT_NE(SyncMessage::hello(0), SyncMessage::pong());
  EXPECT_NE(SyncMessage::unknown("a"), SyncMessage::unknown("b"));
  // The same two strings swapped between op and id must not compare equal, which would fail if the
  // factory or the comparison mixed the fields up.
  EXPECT_NE(SyncMessage::quickSend("a", "b"), SyncMessage::quickSend("b", "a"));
  EXPECT_EQ(SyncMessage::changes(1, 2), SyncMessage::changes(1, 2));
}

}  // namespace
}  // namespace tw
