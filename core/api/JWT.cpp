/*
 * Splits a token at its dots, turns the second piece back into standard base64 and parses it as a
 * JSON object. Both claim readers go through that one step on each call and keep nothing in
 * between. A malformed token, a missing claim and a claim of the wrong type therefore all give the
 * same empty result.
 */
#include "core/api/JWT.h"

#include <vector>

#include "core/foundation/Encoding.h"
#include "core/foundation/TWJSON.h"

namespace tw::JWT {

std::optional<JSON> payload(std::string_view token) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  // With `<=` a trailing dot gets one more round: for "a." start is 2, no dot is found, the empty
  // piece is dropped and the loop ends.
  while (start <= token.size()) {
    const std::size_t dot = token.find('.', start);
    const std::size_t end = dot == std::string_view::npos ? token.size() : dot;
    if (end > start) pieces.push_back(token.substr(start, end - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (pieces.size() < 2) return std::nullopt;

  std::string segment(pieces[1]);
  for (char& c : segment) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (segment.size() % 4 != 0) segment += '=';
  const auto bytes = Base64::decodeStrict(segment);
  if (!bytes) return std::nullopt;

  try {
    JSON document = TWJSON::parse(stringOf(*bytes));
    if (!document.is_object()) return std::nullopt;
    return document;
  } catch (const JSONDecodingError&) {
    return std::nullopt;
  }
}

std::optional<std::string> stringClaim(std::string_view name, std::string_view token) {
  const auto claims = payload(token);
  if (!claims) return std::nullopt;
  const auto it = claims->find(name);
  if (it == claims->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<Date> expirationDate(std::string_view token) {
  const auto claims = payload(token);
  if (!claims) return std::nullopt;
  const auto it = claims->find("exp");
  if (it == claims->end() || !it->is_number()) return std::nullopt;
  return Date{it->get<double>()};
}

}  // namespace tw::JWT
