/*
 * Parses the request target into path segments and query values, and builds the answers that go
 * back to the client. Code that must refuse a request throws an ApiError made by one of the
 * factories, and Response::error turns it into the JSON envelope. A response body is either held
 * in `body` or supplied by `source`; bodySize and readBody hide which, so a writer can ask for the
 * size and then fetch pieces without caring.
 */
#include "devserver/Http.h"

#include <algorithm>
#include <cctype>

#include "devserver/WireFormat.h"

namespace tw::devserver {

ApiError::ApiError(int status, std::string code, const std::string& message, nlohmann::json details)
    : std::runtime_error(message),
      status(status),
      code(std::move(code)),
      details(std::move(details)) {}

ApiError ApiError::badRequest(const std::string& message) {
  return ApiError(400, "bad_request", message);
}

// An empty reason leaves the details null, and Response::error then omits them from the envelope.
ApiError ApiError::unauthorized(const std::string& message, const std::string& reason) {
  return ApiError(401, "unauthorized", message,
                  reason.empty() ? nlohmann::json() : nlohmann::json{{"reason", reason}});
}

ApiError ApiError::forbidden(const std::string& message) {
  return ApiError(403, "forbidden", message);
}

ApiError ApiError::notFound(const std::string& message) {
  return ApiError(404, "not_found", message);
}

ApiError ApiError::nameConflict() {
  return ApiError(409, "name_conflict", "an item with that name already exists");
}

// After false the fields may be stale or half filled, so they may be used only after true.
bool Request::setTarget(std::string rawTarget) {
  target = std::move(rawTarget);
  if (target.empty() || target[0] != '/') return false;
  const auto question = target.find('?');
  path = target.substr(0, question);
  segments.clear();
  query.clear();
  std::size_t start = 1;
  // With <= the text after the last slash counts even when empty: "/a/" gives "a" and "", and the
  // pop below removes the second, while "/" ends with no segments. An empty segment in the middle,
  // as in "/a//b", stays.
  while (start <= path.size()) {
    const auto slash = std::min(path.find('/', start), path.size());
    // Splitting comes before decoding, so an encoded slash (%2F) stays inside its segment instead
    // of starting a new one.
    auto segment = wire::percentDecode(std::string_view(path).substr(start, slash - start), false);
    if (!segment) return false;
    segments.push_back(std::move(*segment));
    start = slash + 1;
  }
  // A trailing slash names the same resource as the path without it.
  if (!segments.empty() && segments.back().empty()) segments.pop_back();
  if (question == std::string::npos) return true;
  std::string_view rest = std::string_view(target).substr(question + 1);
  // "a=1&&b" stores a as "1" and b as "": empty items are skipped, and a name without "=" gets an
  // empty value.
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view item = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (item.empty()) continue;
    const auto eq = item.find('=');
    auto name = wire::percentDecode(item.substr(0, eq), true);
    auto value = wire::percentDecode(
        eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1), true);
    if (!name || !value) return false;
    query[std::move(*name)] = std::move(*value);
  }
  return true;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  // The sizes must be compared first, because this form of std::equal reads as many characters
  // from b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalsIgnoringCase(key, name)) return value;
  }
  return std::nullopt;
}

Response Response::json(int status, const nlohmann::json& body) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  // Strings in the JSON must be valid UTF-8, otherwise dump() throws.
  r.body = body.dump();
  return r;
}

Response Response::noContent() {
  Response r;
  r.status = 204;
  return r;
}

Response Response::bytes(int status, std::string body, const std::string& contentType) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", contentType);
  r.body = std::move(body);
  return r;
}

Response Response::error(const ApiError& error) {
  nlohmann::json inner = {{"code", error.code}, {"message", error.what()}};
  if (!error.details.is_null()) inner["details"] = error.details;
  return json(error.status, {{"error", inner}});
}

std::int64_t Response::bodySize() const {
  return source ? source->size() : static_cast<std::int64_t>(body.size());
}

std::string Response::readBody(std::int64_t offset, std::int64_t length) const {
  if (source) return source->read(offset, length);
  // substr shortens a length that runs past the end, but throws std::out_of_range when the offset
  // itself lies beyond it.
  return body.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
}

}  // namespace tw::devserver
