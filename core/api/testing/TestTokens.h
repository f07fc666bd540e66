#pragma once

#include <string>

#include "core/foundation/Encoding.h"
#include "core/foundation/TWJSON.h"

namespace tw::testing {

// An unsigned JSON Web Token with these claims (the client never checks signatures).
inline std::string makeJWT(const JSON& claims) {
  auto segment = [](const std::string& json) {
    std::string text = Base64::encode(bytesOf(json));
    for (char& c : text) {
      if (c == '+') c = '-';
      if (c == '/') c = '_';
    }
    while (!text.empty() && text.back() == '=') text.pop_back();
    return text;
  };
  return segment(R"({"alg":"none","typ":"JWT"})") + "." + segment(claims.dump()) + ".sig";
}

// A token named `subject` that expires at `expiry` (seconds since 1970).
inline std::string makeAccessToken(const std::string& subject, double expiry) {
  return makeJWT(JSON{{"sub", subject}, {"exp", expiry}});
}

}  // namespace tw::testing
