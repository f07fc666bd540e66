/*
 * Turns a failed server answer into one immutable value. The body is parsed once; code, message
 * and details are taken from its "error" object where they have the expected type, and
 * APIError::fromResponse picks the case from them and the status. A body that cannot be read
 * leaves these fields empty instead of failing. The user-facing text is settled during
 * construction, either from the server's message made into a sentence or from the mapped error.
 */
#include "core/api/APIErrorInfo.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "core/foundation/TWJSON.h"
#include "core/foundation/Text.h"
#include "core/wire/Envelopes.h"

namespace tw {
namespace {

// The root locale keeps the result independent of the user's language: "i" becomes "I" even under
// Turkish rules. The result may be longer than the input, as "ß" becomes "SS".
std::string upperCased(const std::string& text) {
  icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(text);
  unicode.toUpper(icu::Locale::getRoot());
  std::string out;
  unicode.toUTF8String(out);
  return out;
}

}  // namespace

// The base class is initialised before the members, so `describe` reads `error` and
// `serverMessage` before they are moved from.
APIErrorInfo::APIErrorInfo(APIError error, int status, std::string code,
                           std::optional<std::string> serverMessage, std::optional<Details> details)
    : Error(describe(error, status, serverMessage)),
      error_(std::move(error)),
      status_(status),
      code_(std::move(code)),
      serverMessage_(std::move(serverMessage)),
      details_(std::move(details)) {}

APIErrorInfo APIErrorInfo::fromResponse(int status, const Bytes& body,
                                        const std::optional<std::string>& retryAfter) {
  std::string code;
  std::optional<std::string> message;
  const JSON* rawDetails = nullptr;

  // Must outlive `rawDetails`, which points into it. After a failed parse it stays null, so the
  // envelope is skipped.
  JSON document;
  try {
    document = TWJSON::parse(textOf(body));
  } catch (const JSONDecodingError&) {
    // Not JSON (or nested beyond reason): the status alone decides.
  }
  if (document.is_object()) {
    const auto envelope = document.find("error");
    if (envelope != document.end() && envelope->is_object()) {
      // Bounded where they enter, as ErrorEnvelope reads them.
      const auto c = envelope->find("code");
      // A code of another type, such as 42, counts as none.
      if (c != envelope->end() && c->is_string()) {
        code = Text::truncated(c->get_ref<const std::string&>(), ErrorEnvelope::kMaxTextBytes);
      }
      const auto m = envelope->find("message");
      if (m != envelope->end() && m->is_string()) {
        message = Text::truncated(m->get_ref<const std::string&>(), ErrorEnvelope::kMaxTextBytes);
      }
      const auto d = envelope->find("details");
      if (d != envelope->end() && d->is_object()) rawDetails = &*d;
    }
  }

  APIError error = APIError::fromResponse(status, code, message, rawDetails, retryAfter);

  std::optional<Details> details;
  if (rawDetails != nullptr) {
    try {
      details = JSONReader(*rawDetails).as<Details>();
    } catch (const std::exception&) {
      // A member the untyped reader cannot hold only loses the details, not the answer.
    }
  }
  return APIErrorInfo(std::move(error), status, std::move(code), std::move(message),
                      std::move(details));
}

std::optional<std::string> APIErrorInfo::reason() const {
  if (!details_) return std::nullopt;
  const auto it = details_->find("reason");
  if (it == details_->end()) return std::nullopt;
  return it->second.stringValue();
}

std::optional<std::string> APIErrorInfo::serverSentence() const {
  return sentenceOf(serverMessage_);
}

// Works on the first grapheme, so a combining accent stays with its letter. Checking the last byte
// is enough, because no byte of a multi-byte UTF-8 character equals an ASCII mark.
std::optional<std::string> APIErrorInfo::sentenceOf(const std::optional<std::string>& message) {
  if (!message) return std::nullopt;
  std::string text = Text::trimmingWhitespace(*message);
  if (text.empty()) return std::nullopt;
  const auto characters = Text::graphemes(text);
  std::string sentence = upperCased(characters.front());
  sentence += text.substr(characters.front().size());
  const char last = sentence.back();
  if (last != '.' && last != '!' && last != '?') sentence += '.';
  return sentence;
}

// Does not check the status; the caller must know it is a 401. The reason is tried before the
// message, and both are compared exactly.
bool APIErrorInfo::isRefreshableUnauthorized() const {
  const auto why = reason();
  if (why == "token_expired" || why == "invalid_token") return true;
  if (!serverMessage_) return true;
  const std::string& m = *serverMessage_;
  return m == "authentication required" || m == "unknown device" || m == "access token expired" ||
         m == "invalid access token";
}

std::string APIErrorInfo::describe(const APIError& error, int status,
                                   const std::optional<std::string>& serverMessage) {
  const bool allowanceCase = error.kind() == APIError::Kind::quotaExceeded ||
                             error.kind() == APIError::Kind::transferLimitReached;
  // Other statuses, such as 507, keep the mapped error's text, as do the allowance cases whatever
  // the server wrote.
  if (!allowanceCase && (status == 400 || status == 409 || status == 413)) {
    if (auto sentence = sentenceOf(serverMessage)) return *sentence;
  }
  return error.errorDescription();
}

bool APIErrorInfo::operator==(const APIErrorInfo& other) const {
  return error_ == other.error_ && status_ == other.status_ && code_ == other.code_ &&
         serverMessage_ == other.serverMessage_ && details_ == other.details_;
}

}  // namespace tw
