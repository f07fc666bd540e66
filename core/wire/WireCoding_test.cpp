/*
 * Checks that a decoding failure carries the record's name, the key path and the kind, and that
 * the URL check draws its line where expected. QuickSendFileRequest, with its one optional member,
 * serves as the sample record for the decoding cases.
 */
#include "core/wire/WireCoding.h"

#include <gtest/gtest.h>

#include "core/wire/QuickSendFileRequest.h"
#include "core/wire/testing/WireTesting.h"

namespace tw {
namespace {

TEST(WireCodingTest, DecodingErrorsNameTheRecordAndThePath) {
  using namespace std::string_literals;
  try {
    decodeWire<QuickSendFileRequest>(R"({"toDeviceId":7})");
    FAIL() << "decoded";
  } catch (const WireDecodingError& e) {
    EXPECT_EQ(e.recordName(), "QuickSendFileRequest");
    EXPECT_EQ(e.path(), "toDeviceId");
    EXPECT_EQ(e.kind(), JSONDecodingError::Kind::typeMismatch);
    EXPECT_EQ(std::string(e.what()),
              "QuickSendFileRequest: The data couldn't be read: type mismatch at toDeviceId: "
              "Expected a string but found number.");
  }
  // The `s` suffix keeps the NUL inside the second string. The reader must see the text behind it
  // and refuse the body instead of stopping after "{}". Both failures concern the document as a
  // whole, so the path is empty.
  for (const auto& text : {"{"s, "{}\0{\"toDeviceId\":7}"s}) {
    try {
      decodeWire<QuickSendFileRequest>(text);
      FAIL() << "decoded";
    } catch (const WireDecodingError& e) {
      EXPECT_EQ(e.kind(), JSONDecodingError::Kind::dataCorrupted);
      EXPECT_EQ(e.path(), "");
    }
  }
}

TEST(WireCodingTest, QuickSendFileRequest) {
  testing::expectGolden(QuickSendFileRequest{"v1"}, R"({"toDeviceId":"v1"})");
  testing::expectGolden(QuickSendFileRequest{}, "{}");
  EXPECT_EQ(decodeWire<QuickSendFileRequest>(R"({"toDeviceId":null})"), QuickSendFileRequest{});
}

TEST(WireCodingTest, OnlyHttpURLsAreAccepted) {
  // Covers an upper-case scheme, a bracketed IPv6 host, user information and percent escapes.
  for (const char* text :
       {"https://blobs.example/b1", "http://127.0.0.1:8787/blob?part=1&sig=a%2Fb", "HTTPS://h",
        "https://[::1]:443/x#frag", "https://user@h/p;x=1,2", "https://h/~a-b_c.d!$'()*+"}) {
    EXPECT_TRUE(WireURL::isValid(text)) << text;
  }
  for (const char* text :
       {"", "blob", "/relative/path", "file:///etc/passwd", "ftp://h/x", "javascript:alert(1)",
        "https://", "https:///path", "https://:80/x", "https://h/a b", "https://h/\xc3\xa9",
        "https://h/%zz", "https://h/%4", "https://h/<x>", "https://h/a\\b", "https://h/\"x\"",
        "https://h/\n", "data:text/plain,x"}) {
    EXPECT_FALSE(WireURL::isValid(text)) << text;
  }
}

}  // namespace
}  // namespace tw
