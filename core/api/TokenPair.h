/*
 * Holds an access token with its refresh token and maps the pair to and from a JSON object, using
 * the same two keys both ways.
 */
#pragma once

#include <string>

#include "TWJSON.h"

namespace tw {

struct TokenPair {
  std::string accessToken;
  std::string refreshToken;
  bool operator==(const TokenPair&) const = default;
  static TokenPair fromJSON(const JSONReader& r) {
    return {r.required<std::string>("accessToken"), r.required<std::string>("refreshToken")};
  }
  JSON toJSON() const {
    return JSONObjectWriter()
        .put("accessToken", accessToken)
        .put("refreshToken", refreshToken)
        .take();
  }
};

}  // namespace tw
