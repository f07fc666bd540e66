#pragma once

#include <string_view>

namespace tw {

// The labels that bind every HKDF derivation, every sealed box and every labelled hash to one
// use. Each text is "tarnwell/v1/" followed by the member's name; they are part of every stored
// format and identical in every program and client, so none of them may ever change. Labels
// that other subsystems add for their own derivations follow the same scheme.
namespace CryptoContext {

inline constexpr std::string_view kek = "tarnwell/v1/kek";
inline constexpr std::string_view auth = "tarnwell/v1/auth";
inline constexpr std::string_view rk = "tarnwell/v1/rk";
inline constexpr std::string_view rkAuth = "tarnwell/v1/rkAuth";
inline constexpr std::string_view mkWrap = "tarnwell/v1/mkWrap";
inline constexpr std::string_view mkRecoveryWrap = "tarnwell/v1/mkRecoveryWrap";
inline constexpr std::string_view fkWrap = "tarnwell/v1/fkWrap";
inline constexpr std::string_view meta = "tarnwell/v1/meta";
inline constexpr std::string_view blind = "tarnwell/v1/blind";
inline constexpr std::string_view dedupe = "tarnwell/v1/dedupe";
inline constexpr std::string_view chunk = "tarnwell/v1/chunk";
inline constexpr std::string_view thumb = "tarnwell/v1/thumb";
inline constexpr std::string_view linkWrap = "tarnwell/v1/linkWrap";
inline constexpr std::string_view linkMeta = "tarnwell/v1/linkMeta";
inline constexpr std::string_view linkPassword = "tarnwell/v1/linkPassword";
inline constexpr std::string_view pair = "tarnwell/v1/pair";
inline constexpr std::string_view dropPrivate = "tarnwell/v1/dropPrivate";
inline constexpr std::string_view dropKey = "tarnwell/v1/dropKey";
inline constexpr std::string_view dropWrap = "tarnwell/v1/dropWrap";
inline constexpr std::string_view dropMeta = "tarnwell/v1/dropMeta";
inline constexpr std::string_view dropLink = "tarnwell/v1/dropLink";
inline constexpr std::string_view dropPassword = "tarnwell/v1/dropPassword";
inline constexpr std::string_view dropFingerprint = "tarnwell/v1/dropFingerprint";
inline constexpr std::string_view appData = "tarnwell/v1/appData";
inline constexpr std::string_view quickSend = "tarnwell/v1/quickSend";
inline constexpr std::string_view localShareKey = "tarnwell/v1/localShareKey";

}  // namespace CryptoContext
}  // namespace tw
