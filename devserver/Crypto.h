#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The few primitives the server needs (OpenSSL underneath): fresh randomness for secrets, ids
// and tokens; SHA-256 for stored verifiers; HMAC-SHA256 for token and URL signatures. Bytes are
// carried in std::string. Callable from any thread; randomness failures throw std::runtime_error.
namespace tw::devserver::crypto {

std::string randomBytes(std::size_t count);
std::string sha256(std::string_view data);
std::string hmacSha256(std::string_view key, std::string_view data);
// Compares without an early exit, so a signature check does not leak how much of it matched.
bool equalConstantTime(std::string_view a, std::string_view b);
// A random (version 4) UUID in lower case: the form of every id this server hands out.
std::string newId();

}  // namespace tw::devserver::crypto
