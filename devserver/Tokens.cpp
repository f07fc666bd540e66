/*
 * Signs and checks two kinds of credential with HMAC-SHA256 under one secret per `Tokens` object:
 * JWT-shaped tokens and expiring URL queries. Access claims go through `sign`, and come back
 * through `verified`, which proves the signature before `checkAccess` looks at the claims. URLs
 * carry only an expiry and a signature, so `checkUrl` recomputes the signature from the request
 * itself. Nothing issued is stored here.
 */
#include "devserver/Tokens.h"

#include <nlohmann/json.hpp>

#include "devserver/Crypto.h"
#include "devserver/WireFormat.h"

namespace tw::devserver {
namespace {

const std::string kHeader = wire::base64UrlEncode(R"({"alg":"HS256","typ":"JWT"})");

// Binds method, path and expiry into one text, such as "GET /a 1000", so a signature made for one
// method or path fails for another. Hex needs no escaping in a query.
std::string urlSignature(const std::string& secret, const std::string& method,
                         const std::string& path, std::int64_t expiresAt) {
  return wire::hexEncode(
      crypto::hmacSha256(secret, method + " " + path + " " + std::to_string(expiresAt)));
}

}  // namespace

// The secret is drawn anew for each object, so a token or URL signed by one instance does not
// verify with another.
Tokens::Tokens() : secret_(crypto::randomBytes(32)) {}

std::string Tokens::sign(const nlohmann::json& payload) const {
  const std::string signingInput = kHeader + "." + wire::base64UrlEncode(payload.dump());
  return signingInput + "." + wire::base64UrlEncode(crypto::hmacSha256(secret_, signingInput));
}

std::optional<nlohmann::json> Tokens::verified(const std::string& token) const {
  const auto firstDot = token.find('.');
  const auto lastDot = token.rfind('.');
  // Rejects text with no dot or just one. In "aa.bb.cc" the dots are at 2 and 5, so the payload
  // below is the 2 characters from 3.
  if (firstDot == std::string::npos || lastDot == firstDot) return std::nullopt;
  // The MAC covers the text as received, so the JSON need not serialize identically again. The
  // header's algorithm is never consulted.
  const std::string signingInput = token.substr(0, lastDot);
  const auto signature = wire::base64UrlDecode(std::string_view(token).substr(lastDot + 1));
  if (!signature ||
      !crypto::equalConstantTime(*signature, crypto::hmacSha256(secret_, signingInput))) {
    return std::nullopt;
  }
  const auto payloadText =
      wire::base64UrlDecode(std::string_view(token).substr(firstDot + 1, lastDot - firstDot - 1));
  if (!payloadText) return std::nullopt;
  // With exceptions off, bad JSON yields a discarded value, which the object check also turns
  // away.
  auto payload = nlohmann::json::parse(*payloadText, nullptr, false);
  if (!payload.is_object()) return std::nullopt;
  return payload;
}

std::string Tokens::issueAccess(const AccessClaims& claims, std::int64_t issuedAt) const {
  return sign({{"sub", claims.userId},
               {"did", claims.deviceId},
               {"sid", claims.sessionId},
               {"iat", issuedAt},
               {"exp", claims.expiresAt},
               {"typ", "access"}});
}

Tokens::Check Tokens::checkAccess(const std::string& token, std::int64_t now,
                                  AccessClaims& out) const {
  const auto verifiedPayload = verified(token);
  if (!verifiedPayload) return Check::malformed;
  const nlohmann::json& payload = *verifiedPayload;
  // The "typ" claim keeps out other payloads signed with the same secret.
  if (payload.value("typ", "") != "access" || !payload.contains("exp") ||
      !payload["exp"].is_number_integer() || !payload.contains("sub") ||
      !payload["sub"].is_string() || !payload.contains("did") || !payload["did"].is_string() ||
      !payload.contains("sid") || !payload["sid"].is_string()) {
    return Check::malformed;
  }
  out.userId = payload["sub"].get<std::string>();
  out.deviceId = payload["did"].get<std::string>();
  out.sessionId = payload["sid"].get<std::string>();
  out.expiresAt = payload["exp"].get<std::int64_t>();
  // `out` is filled even for an expired token, but left untouched for a malformed one. The expiry
  // itself is already too late: with 1000, 999 is valid and 1000 is expired.
  return now >= out.expiresAt ? Check::expired : Check::valid;
}

std::string Tokens::signUrl(const std::string& method, const std::string& path,
                            std::int64_t expiresAt) const {
  return "expires=" + std::to_string(expiresAt) +
         "&signature=" + urlSignature(secret_, method, path, expiresAt);
}

Tokens::Check Tokens::checkUrl(const std::string& method, const std::string& path,
                               const std::map<std::string, std::string>& query,
                               std::int64_t now) const {
  const auto expires = query.find("expires");
  const auto signature = query.find("signature");
  if (expires == query.end() || signature == query.end()) return Check::malformed;
  std::int64_t expiresAt = 0;
  try {
    std::size_t used = 0;
    expiresAt = std::stoll(expires->second, &used);
    // `stoll` stops at the first non-digit, so "12x" uses 2 of 3 characters and is refused. Empty
    // or overflowing numbers throw instead.
    if (used != expires->second.size()) return Check::malformed;
  } catch (const std::exception&) {
    return Check::malformed;
  }
  // The signature is checked before the expiry, so only a genuine URL learns that it expired.
  if (!crypto::equalConstantTime(signature->second,
                                 urlSignature(secret_, method, path, expiresAt))) {
    return Check::malformed;
  }
  return now >= expiresAt ? Check::expired : Check::valid;
}

}  // namespace tw::devserver
