#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/foundation/Bytes.h"

namespace tw::platform {

// Results of keychain calls, with the platform's status numbers that callers act on.
namespace KeychainStatus {
inline constexpr std::int32_t success = 0;
inline constexpr std::int32_t quotaExceeded = -34;
inline constexpr std::int32_t badParameter = -50;
inline constexpr std::int32_t notAvailable = -25291;
inline constexpr std::int32_t duplicateItem = -25299;
inline constexpr std::int32_t itemNotFound = -25300;
inline constexpr std::int32_t missingEntitlement = -34018;

// A sentence for the status, or nullopt for a status this layer does not know.
std::optional<std::string> message(std::int32_t status);
}  // namespace KeychainStatus

// Which generic-password item a call is about. `dataProtection` false is the fall-back form
// (the user's file-based keychain, which has no access groups).
struct KeychainQuery {
  std::string service;
  std::string account;
  std::optional<std::string> accessGroup;  // absent: the process's default group
  bool dataProtection = true;

  bool operator==(const KeychainQuery&) const = default;
};

// Attributes a write sets besides the data.
struct KeychainWriteAttributes {
  bool accessibleAfterFirstUnlockThisDeviceOnly = false;
  bool notSynchronizable = false;

  bool operator==(const KeychainWriteAttributes&) const = default;
};

// A store of secret generic-password items keyed by service, account, access group and form.
// Every call answers with a status of `KeychainStatus`.
//
// Thread safety: implementations may be called from any thread at once.
class KeychainItems {
 public:
  virtual ~KeychainItems() = default;

  // Replaces the data of the matching item; itemNotFound when there is none.
  virtual std::int32_t update(const KeychainQuery& query, const Bytes& data,
                              const KeychainWriteAttributes& attributes) = 0;
  // Adds a new item; duplicateItem when it exists.
  virtual std::int32_t add(const KeychainQuery& query, const Bytes& data,
                           const KeychainWriteAttributes& attributes) = 0;
  // Reads the data of the matching item into `data`; itemNotFound when there is none.
  virtual std::int32_t copy(const KeychainQuery& query, Bytes& data) = 0;
  // Deletes the matching item; itemNotFound when there is none.
  virtual std::int32_t remove(const KeychainQuery& query) = 0;
};

// Items in the kernel key retention service: "user" keys in the user keyring, which every
// process of the user shares and which the kernel never writes to disk. Each item is one key
// whose description encodes form, access group, service and account; its permissions give
// the owning user (and no one else) view, read, write and search. Both forms live in the same
// keyring under different descriptions. Accessibility and synchronisation attributes need no
// storage: the keys exist only on this machine, while the user is logged in. When two
// processes add the same new item at once, the later add replaces the earlier one.
//
// Errors: a missing, expired or revoked key is itemNotFound; an exhausted key quota
// quotaExceeded; data over the kernel's limit badParameter; anything else (keyrings disabled
// or filtered) notAvailable.
class KernelKeyring final : public KeychainItems {
 public:
  std::int32_t update(const KeychainQuery& query, const Bytes& data,
                      const KeychainWriteAttributes& attributes) override;
  std::int32_t add(const KeychainQuery& query, const Bytes& data,
                   const KeychainWriteAttributes& attributes) override;
  std::int32_t copy(const KeychainQuery& query, Bytes& data) override;
  std::int32_t remove(const KeychainQuery& query) override;

  // The key description of an item.
  static std::string description(const KeychainQuery& query);
};

// The item store of this platform.
std::shared_ptr<KeychainItems> systemKeychain();

}  // namespace tw::platform
