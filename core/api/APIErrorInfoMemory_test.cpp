// A hostile error answer: a message of many megabytes. Reading it must cost about what the
// answer itself costs, and what is kept and shown is bounded. The peak of the memory it holds is
// measured by a replacement of the global operator new and delete, only while a test asks.

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "core/api/APIErrorInfo.h"
#include "core/foundation/TWJSON.h"
#include "core/wire/Envelopes.h"
#include "core/wire/WireCoding.h"

namespace {

thread_local bool counting = false;
thread_local std::size_t live = 0;
thread_local std::size_t peak = 0;

void release(void* p) noexcept {
  if (counting && p) {
    const std::size_t size = malloc_usable_size(p);
    live = live > size ? live - size : 0;
  }
  std::free(p);
}

}  // namespace

void* operator new(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (!p) throw std::bad_alloc();
  if (counting) {
    live += malloc_usable_size(p);
    if (live > peak) peak = live;
  }
  return p;
}
void operator delete(void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }

namespace tw {
namespace {

TEST(APIErrorInfoMemoryTest, AHugeServerMessageIsCutWhereItEntersAndCostsLittle) {
  const std::size_t kMessage = 10 * 1000 * 1000;
  const std::string message(kMessage, 'x');
  const Bytes body =
      bytesOf(JSON{{"error", {{"code", "bad_request"}, {"message", message}}}}.dump());

  live = peak = 0;
  counting = true;
  const auto info = APIErrorInfo::fromResponse(400, body, std::nullopt);
  const std::string shown = info.errorDescription();
  const auto sentence = info.serverSentence();
  counting = false;

  // The body is parsed once: its text, the parser's buffer and the document's copy of the
  // message are held at the same time at most. Splitting the whole message into characters, as
  // once happened, held hundreds of megabytes.
  EXPECT_LT(peak, 5 * kMessage);
  ASSERT_TRUE(info.serverMessage().has_value());
  EXPECT_LE(info.serverMessage()->size(), ErrorEnvelope::kMaxTextBytes);
  EXPECT_LE(shown.size(), ErrorEnvelope::kMaxTextBytes + 1);  // the sentence's closing "."
  EXPECT_EQ(shown.substr(0, 3), "Xxx");
  EXPECT_EQ(shown.substr(shown.size() - 4), "\xE2\x80\xA6.");
  EXPECT_LE(info.error().text().size(), ErrorEnvelope::kMaxTextBytes);
  EXPECT_EQ(sentence, shown);

  const auto envelope = decodeWire<ErrorEnvelope>(stringOf(body));
  EXPECT_LE(envelope.error.message->size(), ErrorEnvelope::kMaxTextBytes);
}

}  // namespace
}  // namespace tw
