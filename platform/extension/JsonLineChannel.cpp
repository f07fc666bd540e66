/*
 * Exchanges JSON objects as text lines over two descriptors. receive() takes lines from
 * nextLine(), which fill() feeds with raw chunks, and checks length, blankness, nesting, syntax,
 * object type and id in that order; a refused line is answered through sendError() and the loop
 * moves on. All output passes through sendLine(), where outputMutex_ covers both the test of
 * output_ and the whole write. The input state has no lock and belongs to the one reading thread.
 * The ChannelField readers work on a message already received and throw, leaving the answer to
 * their caller.
 */
#include "platform/extension/JsonLineChannel.h"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <ctime>
#include <nlohmann/json.hpp>

#include "core/foundation/TWJSON.h"

namespace tw::platform {

using nlohmann::json;

namespace {

// The field, or ChannelMessageError when it is missing or not of the type that `fits` accepts.
const json& field(const json& message, std::string_view key, bool (json::*fits)() const noexcept,
                  std::string_view typeName) {
  const auto found = message.find(key);
  if (found == message.end()) {
    throw ChannelMessageError("The field \"" + std::string(key) + "\" is missing.");
  }
  // `fits` is a pointer to one of json's type tests, called here on the value found; a null value
  // fails the tests used below.
  if (!((*found).*fits)()) {
    throw ChannelMessageError("The field \"" + std::string(key) + "\" is not " +
                              std::string(typeName) + ".");
  }
  return *found;
}

// An integer that a signed 64-bit number holds: the only kind of value a channel takes as an id.
bool isInt64(const json& value) {
  return value.is_number_integer() && !(value.is_number_unsigned() &&
                                        value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX));
}

// An explicit null counts as absent, so the optional readers give nullopt for it; a value of the
// wrong type still throws there.
bool present(const json& message, std::string_view key) {
  const auto found = message.find(key);
  return found != message.end() && !found->is_null();
}

// Writes all of `data`. SIGPIPE is blocked on this thread meanwhile, and the one a write to a
// vanished reader raises is taken back, so that a host or a program never dies of its peer.
bool writeAll(int fd, std::string_view data) {
  sigset_t pipeSignal;
  sigset_t previous;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  // The mask belongs to the calling thread, so other threads keep their own handling of SIGPIPE.
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
  bool written = true;
  bool broken = false;
  while (!data.empty()) {
    const ssize_t count = ::write(fd, data.data(), data.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      broken = errno == EPIPE;
      written = false;
      break;
    }
    data.remove_prefix(static_cast<std::size_t>(count));
  }
  // If the caller already had SIGPIPE blocked, a pending one is left for the caller to deal with.
  if (broken && !sigismember(&previous, SIGPIPE)) {
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE)) {
      const timespec none{};
      // The zero timeout makes this return at once. The signal has to be consumed before the old
      // mask comes back, or it would be delivered at that moment.
      while (sigtimedwait(&pipeSignal, nullptr, &none) < 0 && errno == EINTR) {
      }
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return written;
}

}  // namespace

namespace ChannelField {

std::string string(const json& message, std::string_view key) {
  return field(message, key, &json::is_string, "a string").get<std::string>();
}

std::optional<std::string> optionalString(const json& message, std::string_view key) {
  if (!present(message, key)) return std::nullopt;
  return string(message, key);
}

std::int64_t integer(const json& message, std::string_view key) {
  const auto& value = field(message, key, &json::is_number_integer, "an integer");
  // Without this check get() would wrap a large unsigned value into a negative number.
  if (!isInt64(value)) {
    throw ChannelMessageError("The field \"" + std::string(key) + "\" is out of range.");
  }
  return value.get<std::int64_t>();
}

std::optional<std::int64_t> optionalInteger(const json& message, std::string_view key) {
  if (!present(message, key)) return std::nullopt;
  return integer(message, key);
}

// Integers are accepted too; beyond 2^53 the conversion to double may round them.
double number(const json& message, std::string_view key) {
  return field(message, key, &json::is_number, "a number").get<double>();
}

bool boolean(const json& message, std::string_view key) {
  return field(message, key, &json::is_boolean, "a boolean").get<bool>();
}

// Returns a reference into `message`, which must outlive it; the same holds for array().
const json& object(const json& message, std::string_view key) {
  return field(message, key, &json::is_object, "an object");
}

const json& array(const json& message, std::string_view key) {
  return field(message, key, &json::is_array, "an array");
}

}  // namespace ChannelField

JsonLineChannel::JsonLineChannel(int input, int output, std::size_t maxLineBytes)
    : input_(input), maxLineBytes_(maxLineBytes), output_(output) {}

JsonLineChannel::~JsonLineChannel() {
  closeOutput();
  if (input_ >= 0) ::close(input_);
}

// Appends one chunk to buffer_. End of input and any read error other than EINTR both set
// inputEnded_ for good and give false.
bool JsonLineChannel::fill() {
  char chunk[65536];
  for (;;) {
    const ssize_t count = ::read(input_, chunk, sizeof chunk);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      inputEnded_ = true;
      return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(count));
    return true;
  }
}

std::optional<std::string> JsonLineChannel::nextLine(bool& tooLong) {
  tooLong = false;
  for (;;) {
    // Starts where the last search stopped, so a long line that arrives in many chunks is not
    // searched from its beginning each time.
    const auto end = buffer_.find('\n', scanned_);
    if (end != std::string::npos) {
      // `end` is the line's length without the line feed: with a limit of 10, a line of 10 bytes
      // passes and one of 11 is too long. This catches a long line that arrived complete; the
      // check below catches one still arriving.
      if (end > maxLineBytes_) tooLong = true;
      std::string line = tooLong ? std::string() : buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      scanned_ = 0;
      return line;
    }
    scanned_ = buffer_.size();
    if (buffer_.size() > maxLineBytes_) {
      // Keeps reading to the line's end without holding what it had.
      tooLong = true;
      // tooLong stays true while the rest is read, so the tail is dropped as well and not taken
      // for a new line. The buffer thus holds at most the limit plus one chunk.
      buffer_.clear();
      scanned_ = 0;
    }
    if (inputEnded_ || !fill()) {
      // A last line without a line feed still counts.
      if (buffer_.empty() && !tooLong) return std::nullopt;
      std::string line = tooLong ? std::string() : std::move(buffer_);
      buffer_.clear();
      scanned_ = 0;
      return line;
    }
  }
}

std::optional<json> JsonLineChannel::receive() {
  for (;;) {
    bool tooLong = false;
    auto line = nextLine(tooLong);
    if (!line) return std::nullopt;
    if (tooLong) {
      sendError(std::nullopt,
                "The line is longer than " + std::to_string(maxLineBytes_) + " bytes.");
      continue;
    }
    // Blank lines are skipped without an answer, including the lone carriage return of an empty
    // CRLF line.
    if (line->find_first_not_of(" \t\r") == std::string::npos) continue;
    // Has to precede parse(), since it is there to keep deeply nested text away from the parser
    // and from later work on the value.
    if (TWJSON::nestingDepth(*line, maxNestingDepth) > maxNestingDepth) {
      sendError(std::nullopt, "The line nests arrays and objects deeper than " +
                                  std::to_string(maxNestingDepth) + " levels.");
      continue;
    }
    auto message = json::parse(*line, nullptr, false);
    if (message.is_discarded()) {
      sendError(std::nullopt, "The line is not JSON.");
      continue;
    }
    if (!message.is_object()) {
      sendError(std::nullopt, "The line is not a JSON object.");
      continue;
    }
    if (const auto id = message.find("id"); id != message.end() && !isInt64(*id)) {
      *id = nullptr;
    }
    return message;
  }
}

bool JsonLineChannel::send(const json& message) {
  // Invalid UTF-8 in a text is replaced rather than thrown: the answer still goes out.
  return sendLine(message.dump(-1, ' ', false, json::error_handler_t::replace));
}

bool JsonLineChannel::sendLine(std::string_view line) {
  if (line.find('\n') != std::string_view::npos) return false;
  std::string whole(line);
  // The line feed joins the text before the lock is taken, so that one writeAll() call covers both
  // and no other thread's line can come between them.
  whole += '\n';
  MutexLock lock(outputMutex_);
  if (output_ < 0) return false;
  return writeAll(output_, whole);
}

json JsonLineChannel::errorAnswer(const std::optional<json>& id, std::string_view text) {
  json answer = json::object();
  // No id leaves the member out, 7 gives 7, and "x" gives null.
  if (id) answer["id"] = isInt64(*id) ? *id : json(nullptr);
  answer["error"] = {{"message", std::string(text)}};
  return answer;
}

bool JsonLineChannel::sendError(const std::optional<json>& id, std::string_view text) {
  return send(errorAnswer(id, text));
}

void JsonLineChannel::closeOutput() {
  MutexLock lock(outputMutex_);
  if (output_ >= 0) ::close(output_);
  // Marks the output as closed, so that later sends return false and the destructor's own call
  // does not close a number that may have been reused.
  output_ = -1;
}

}  // namespace tw::platform
