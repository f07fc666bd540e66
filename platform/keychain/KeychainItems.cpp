/*
 * Stores secrets as keys in the Linux user keyring. A query is turned into a description string,
 * and that string is the only link between an item and its key: each operation searches for it
 * first, then acts on the serial number found. Failures come back as errno values and are mapped
 * to keychain statuses. Nothing is cached here, so another process can change or remove a key
 * between the search and the step after it.
 */
#include "platform/keychain/KeychainItems.h"

#include <keyutils.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tw::platform {
namespace {

constexpr const char* keyType = "user";
// The user bits matter because a process may reach the key without possessing it: each operation
// needs its own right, such as write for an update. Group and others get nothing.
constexpr key_perm_t ownerOnly =
    KEY_POS_ALL | KEY_USR_VIEW | KEY_USR_READ | KEY_USR_WRITE | KEY_USR_SEARCH | KEY_USR_SETATTR;

// The three "gone" errors share one status, so callers can treat an expired or revoked key as
// absent and add it anew.
std::int32_t statusOf(int error) {
  switch (error) {
    case ENOKEY:
    case EKEYEXPIRED:
    case EKEYREVOKED:
      return KeychainStatus::itemNotFound;
    case EDQUOT:
      return KeychainStatus::quotaExceeded;
    case EINVAL:
    case E2BIG:
      return KeychainStatus::badParameter;
    default:
      return KeychainStatus::notAvailable;
  }
}

// The key's serial number, or the status that says why there is none.
struct Found {
  std::int32_t status = KeychainStatus::success;
  key_serial_t key = 0;
};

Found find(const KeychainQuery& query) {
  const auto description = KernelKeyring::description(query);
  // The final 0 names no destination keyring, so a search does not link the key anywhere else.
  const long key = ::keyctl_search(KEY_SPEC_USER_KEYRING, keyType, description.c_str(), 0);
  if (key < 0) return {statusOf(errno)};
  return {KeychainStatus::success, static_cast<key_serial_t>(key)};
}

// Escaping % as well as ; keeps different texts apart: "a;b" becomes "a%3Bb", while a literal
// "a%3Bb" becomes "a%253Bb".
void escapeInto(std::string& out, const std::string& text) {
  for (const char c : text) {
    if (c == '%') {
      out.append("%25");
    } else if (c == ';') {
      out.append("%3B");
    } else {
      out.push_back(c);
    }
  }
}

}  // namespace

namespace KeychainStatus {
std::optional<std::string> message(std::int32_t status) {
  switch (status) {
    case success:
      return "No error.";
    case quotaExceeded:
      return "The key store of this user is full.";
    case badParameter:
      return "One or more parameters passed to the key store were not valid.";
    case notAvailable:
      return "No keychain is available.";
    case duplicateItem:
      return "The item already exists in the keychain.";
    case itemNotFound:
      return "The item could not be found in the keychain.";
    case missingEntitlement:
      return "A required entitlement is missing.";
    default:
      return std::nullopt;
  }
}
}  // namespace KeychainStatus

// Service "mail" and account "ann;x" without a group give "tarnwell-keychain;dp;-;mail;ann%3Bx".
// Any change to this format makes keys already stored impossible to find.
std::string KernelKeyring::description(const KeychainQuery& query) {
  std::string out = "tarnwell-keychain;";
  out.append(query.dataProtection ? "dp;" : "file;");
  // The "g=" prefix keeps an absent group, "-", distinct from an empty group, "g=", and from a
  // group named "-", "g=-".
  if (query.accessGroup) {
    out.append("g=");
    escapeInto(out, *query.accessGroup);
  } else {
    out.append("-");
  }
  out.append(";");
  escapeInto(out, query.service);
  out.append(";");
  escapeInto(out, query.account);
  return out;
}

std::int32_t KernelKeyring::update(const KeychainQuery& query, const Bytes& data,
                                   const KeychainWriteAttributes&) {
  const auto found = find(query);
  if (found.status != KeychainStatus::success) return found.status;
  // Replaces the payload in place; the key keeps its serial number and permissions.
  if (::keyctl_update(found.key, data.data(), data.size()) != 0) return statusOf(errno);
  return KeychainStatus::success;
}

std::int32_t KernelKeyring::add(const KeychainQuery& query, const Bytes& data,
                                const KeychainWriteAttributes&) {
  // The search is what detects a duplicate: add_key itself would update a key of the same type and
  // description and report success.
  const auto found = find(query);
  if (found.status == KeychainStatus::success) return KeychainStatus::duplicateItem;
  if (found.status != KeychainStatus::itemNotFound) return found.status;
  const auto description = KernelKeyring::description(query);
  const key_serial_t key =
      ::add_key(keyType, description.c_str(), data.data(), data.size(), KEY_SPEC_USER_KEYRING);
  if (key < 0) return statusOf(errno);
  // A new key starts with the kernel's default permissions. If they cannot be set, the key is
  // withdrawn so that a failed add leaves no item behind.
  if (::keyctl_setperm(key, ownerOnly) != 0) {
    // Saved first, as the clean-up call may overwrite errno.
    const int error = errno;
    ::keyctl_invalidate(key);
    return statusOf(error);
  }
  return KeychainStatus::success;
}

std::int32_t KernelKeyring::copy(const KeychainQuery& query, Bytes& data) {
  const auto found = find(query);
  if (found.status != KeychainStatus::success) return found.status;
  void* buffer = nullptr;
  // The library allocates the buffer and this function must free it. On failure `data` keeps its
  // old content.
  const int length = ::keyctl_read_alloc(found.key, &buffer);
  if (length < 0) return statusOf(errno);
  const auto* bytes = static_cast<const std::uint8_t*>(buffer);
  // The caller gets its own copy; the temporary one is wiped before its memory is released.
  data.assign(bytes, bytes + length);
  ::explicit_bzero(buffer, static_cast<std::size_t>(length));
  std::free(buffer);
  return KeychainStatus::success;
}

std::int32_t KernelKeyring::remove(const KeychainQuery& query) {
  const auto found = find(query);
  if (found.status != KeychainStatus::success) return found.status;
  const auto key = found.key;
  if (::keyctl_invalidate(key) == 0) return KeychainStatus::success;
  // Kernels without invalidation: unlinking from the keyring makes it unreachable.
  if (::keyctl_unlink(key, KEY_SPEC_USER_KEYRING) == 0) return KeychainStatus::success;
  // Reports the error of the unlink, the last attempt made.
  return statusOf(errno);
}

// The object holds no state, so separate instances work on the same items.
std::shared_ptr<KeychainItems> systemKeychain() { return std::make_shared<KernelKeyring>(); }

}  // namespace tw::platform
