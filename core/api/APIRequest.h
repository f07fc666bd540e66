#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/api/APIError.h"
#include "core/api/HTTPSession.h"
#include "core/api/URLEncoding.h"
#include "core/foundation/TWJSON.h"
#include "core/wire/WireCoding.h"

namespace tw {

// One request as the endpoints describe it to the pipeline.
struct APIRequest {
  std::string method = "GET";
  std::string path;  // below "v1", beginning with "/", segments already encoded
  std::vector<QueryItem> query = {};
  std::optional<JSON> body = {};  // the JSON body; absent sends none (and no Content-Type)
  std::vector<std::pair<std::string, std::string>> headers = {};  // replace fields set before
  bool authenticated = false;  // send the bearer token; renew and repeat once on a 401
  bool throwsInfo = false;     // server failures reach the caller as APIErrorInfo
  bool strict401 = false;      // renew on a 401 only when it is a refreshable one
};

// Decodes a 2xx body as the record T; a failure throws APIError::decoding whose text is the
// record's name, ": " and the decoding error.
template <WireRecord T>
T decodeAnswer(const HTTPResponse& response) {
  try {
    return decodeWire<T>(textOf(response.body));
  } catch (const WireDecodingError& error) {
    throw APIError::decoding(error.what());
  }
}

}  // namespace tw
