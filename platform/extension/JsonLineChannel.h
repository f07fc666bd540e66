#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/foundation/Error.h"
#include "core/foundation/concurrency/Mutex.h"

namespace tw::platform {

// What is wrong with one message that came over a channel: a line that is not JSON or not an
// object, a missing or ill-typed field, an unknown request or id. The peer gets it back as an
// error answer; it never ends the channel.
class ChannelMessageError : public Error {
 public:
  using Error::Error;
};

// Checked readers of a message's fields; each throws ChannelMessageError naming the field.
namespace ChannelField {
std::string string(const nlohmann::json& message, std::string_view key);
std::optional<std::string> optionalString(const nlohmann::json& message, std::string_view key);
std::int64_t integer(const nlohmann::json& message, std::string_view key);
std::optional<std::int64_t> optionalInteger(const nlohmann::json& message, std::string_view key);
double number(const nlohmann::json& message, std::string_view key);
bool boolean(const nlohmann::json& message, std::string_view key);
const nlohmann::json& object(const nlohmann::json& message, std::string_view key);
const nlohmann::json& array(const nlohmann::json& message, std::string_view key);
}  // namespace ChannelField

// One end of a channel between an extension program and the host that started it: JSON
// objects, one per line, over a pair of file descriptors (the program's standard input and
// output, the host's ends of two pipes). The channel owns both descriptors and closes them when
// it goes.
//
// `receive` skips what is not a JSON object, a line longer than `maxLineBytes` and a line whose
// arrays and objects nest deeper than `maxNestingDepth` (checked before anything is parsed),
// and answers each with an error answer without an id, so a peer's mistake never ends the
// channel and no line costs more than a bounded amount of memory or stack. A message's "id" is
// kept only when it is an integer; any other value becomes null before the message is handed
// on, so that no one copies, echoes or prints what a peer put there. Error answers have the
// shape {"id": <id>, "error": {"message": <text>}}, "id" left out when the message had none and
// null when it had one that was not an integer; a layer above may add fields of its own to
// "error".
//
// Thread safety: `receive` is for one reading thread; `send`, `sendError` and `closeOutput`
// may be called from any thread (each line is written whole, never interleaved). Writing to
// a peer that has gone fails quietly (false), without SIGPIPE ending the process.
class JsonLineChannel {
 public:
  // Requests are small: a program's channel refuses longer lines.
  static constexpr std::size_t defaultMaxLineBytes = std::size_t{1} << 20;
  // What a host allows the answers of its program, which may carry whole pages of items.
  static constexpr std::size_t answerMaxLineBytes = std::size_t{64} << 20;
  static constexpr int maxNestingDepth = 64;

  JsonLineChannel(int input, int output, std::size_t maxLineBytes = defaultMaxLineBytes);
  ~JsonLineChannel();
  JsonLineChannel(const JsonLineChannel&) = delete;
  JsonLineChannel& operator=(const JsonLineChannel&) = delete;

  // The next object; nullopt once the input has ended (or cannot be read).
  std::optional<nlohmann::json> receive();

  // Writes `message` (an object) as one line; false when the peer no longer reads, or after
  // `closeOutput`.
  bool send(const nlohmann::json& message) EXCLUDES(outputMutex_);
  // Writes `line` as it stands, with a line feed, as one whole line; false as `send`, and for
  // a text that holds a line feed.
  bool sendLine(std::string_view line) EXCLUDES(outputMutex_);
  // Sends {"id": id, "error": {"message": text}}; "id" is left out when absent and null when it
  // is not an integer.
  bool sendError(const std::optional<nlohmann::json>& id, std::string_view text)
      EXCLUDES(outputMutex_);
  // Closes the output: the peer's input ends. Later sends fail.
  void closeOutput() EXCLUDES(outputMutex_);

  // The error answer `sendError` writes.
  static nlohmann::json errorAnswer(const std::optional<nlohmann::json>& id, std::string_view text);

 private:
  // The next line without its line feed; nullopt at the end of the input. A line longer than
  // the limit is read to its end and given back as `tooLong`.
  std::optional<std::string> nextLine(bool& tooLong);
  bool fill();

  // Constant after construction.
  const int input_;
  const std::size_t maxLineBytes_;

  // Used by the reading thread only.
  std::string buffer_;
  std::size_t scanned_ = 0;
  bool inputEnded_ = false;

  Mutex outputMutex_;  // guards everything below
  int output_ GUARDED_BY(outputMutex_);
};

}  // namespace tw::platform
