#pragma once

#include <string>
#include <string_view>

#include "core/foundation/Error.h"
#include "core/foundation/TWJSON.h"

namespace tw {

// Shared rules of the server's JSON bodies, on top of the TWJSON coders: every record of this
// directory names itself in `kRecordName`, so that a body that fails to decode says which
// record it was meant to be and where it went wrong.
//
// Everything here is a pure function of its arguments and may be called from any thread.

// A body that did not decode as the record the caller expected. `what()` reads
// "<record name>: <description of the JSON decoding error>", which is the text the API client
// reports for an unreadable answer.
class WireDecodingError : public Error {
 public:
  WireDecodingError(std::string recordName, JSONDecodingError cause);
  const std::string& recordName() const { return recordName_; }
  const JSONDecodingError& cause() const { return cause_; }
  JSONDecodingError::Kind kind() const { return cause_.kind(); }
  const std::string& path() const { return cause_.path(); }

 private:
  std::string recordName_;
  JSONDecodingError cause_;
};

template <class T>
concept WireRecord = JSONDecodableRecord<T> && requires {
  { T::kRecordName } -> std::convertible_to<std::string_view>;
};

// Reads a whole body as the record T; any failure throws WireDecodingError naming T.
template <WireRecord T>
T decodeWire(std::string_view text) {
  try {
    return TWJSON::decode<T>(text);
  } catch (const JSONDecodingError& e) {
    throw WireDecodingError(std::string(T::kRecordName), e);
  }
}

// Writes a record as a request body (compact JSON, "/" escaped as "\/").
template <JSONEncodableRecord T>
std::string encodeWire(const T& value) {
  return TWJSON::encode(value);
}

namespace WireURL {

// True for an absolute "http" or "https" URL with a host, written only in the characters a URL
// may hold (RFC 3986; "%" followed by two hex digits). Servers hand out pre-signed URLs that the
// client fetches and writes to; no other scheme (such as "file") may reach the transfer layer.
bool isValid(std::string_view text);

// Reads a string member holding a URL as above; anything else fails as data corrupted.
std::string decode(const JSONReader& reader);

}  // namespace WireURL

}  // namespace tw
