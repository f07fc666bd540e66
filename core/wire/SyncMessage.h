#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tw {

// One text message of the push channel. The server writes {"type": ..., payload keys}; the
// client only reads them, and no message, however malformed, is an error: what cannot be
// understood becomes `unknown`.
//
// Equality is over the kind and its payload; the factories leave every other field zero or
// empty, so two messages of one kind compare by their payload alone.
struct SyncMessage {
  enum class Kind { hello, changes, quota, quickSend, deviceRevoked, pong, unknown };

  Kind kind = Kind::unknown;
  std::int64_t latestSeq = 0;   // hello
  std::int64_t fromSeq = 0;     // changes
  std::int64_t toSeq = 0;       // changes
  std::int64_t usedBytes = 0;   // quota
  std::int64_t quotaBytes = 0;  // quota
  std::string op;               // quickSend
  std::string id;               // quickSend
  std::string text;             // unknown

  static SyncMessage hello(std::int64_t latestSeq);
  static SyncMessage changes(std::int64_t fromSeq, std::int64_t toSeq);
  static SyncMessage quota(std::int64_t usedBytes, std::int64_t quotaBytes);
  static SyncMessage quickSend(std::string op, std::string id);
  static SyncMessage deviceRevoked();
  static SyncMessage pong();
  static SyncMessage unknown(std::string text);

  // Reads one message. A text that is not a JSON object with a string "type" gives
  // unknown(the whole text); an unrecognised type (compared exactly) gives unknown(the type);
  // a "quick-send" without string "op" and "id" gives unknown("quick-send"). Numbers missing or
  // of another type read as 0, fractions are cut toward zero, true and false read as 1 and 0,
  // and numbers beyond 64 bits saturate. Never throws.
  static SyncMessage parse(std::string_view text) noexcept;

  bool operator==(const SyncMessage&) const = default;
};

}  // namespace tw
