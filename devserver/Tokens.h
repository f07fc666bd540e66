#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

// Signs and checks what the server hands out as proof: JWT-shaped access tokens
// (base64url(header).base64url(payload).base64url(HMAC-SHA256)) and pre-signed storage URLs
// (an HMAC over method, path and expiry, carried in the query). The secret is random per
// instance and never leaves the process; refresh tokens are plain random texts that the state
// keeps as hashes, so they need nothing here.
//
// Thread safety: immutable after construction; every method may be called from any thread.
namespace tw::devserver {

struct AccessClaims {
  std::string userId;
  std::string deviceId;
  std::string sessionId;
  std::int64_t expiresAt = 0;  // seconds since 1970
};

class Tokens {
 public:
  enum class Check { valid, malformed, expired };

  Tokens();  // draws a fresh 32-byte secret

  // A JWT of `payload` (an object) signed with this instance's secret.
  std::string sign(const nlohmann::json& payload) const;
  // The payload of a token this instance signed, when it is an object; nullopt for anything
  // else (a bad signature, a broken token).
  std::optional<nlohmann::json> verified(const std::string& token) const;

  std::string issueAccess(const AccessClaims& claims, std::int64_t issuedAt) const;
  // `malformed` covers a bad signature as well: a token this server did not sign says nothing.
  Check checkAccess(const std::string& token, std::int64_t now, AccessClaims& out) const;

  // The query ("expires=...&signature=...") that makes `method path` valid until `expiresAt`.
  std::string signUrl(const std::string& method, const std::string& path,
                      std::int64_t expiresAt) const;
  Check checkUrl(const std::string& method, const std::string& path,
                 const std::map<std::string, std::string>& query, std::int64_t now) const;

 private:
  const std::string secret_;
};

}  // namespace tw::devserver
