/*
 * Keeps track of the open push connections and lets the rest of the server send to them, close
 * them or cut them off by account and device. It also records upgrades and received messages in
 * two bounded logs, and holds the switches for withholding hellos and pongs. One mutex guards this
 * state. Calls that act on sockets copy the shared pointers under the lock and use them after
 * letting go, so a socket may call back into the channel and stays alive even if its registration
 * is removed meanwhile.
 */
#include "devserver/PushChannel.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "devserver/WireFormat.h"

namespace tw::devserver {

std::int64_t PushChannel::add(const std::string& accountId, const std::string& deviceId,
                              std::int64_t tokenExpiresAt, std::shared_ptr<PushSocket> socket) {
  MutexLock lock(mutex_);
  // Numbers are never reused, not even after reset(), so a late remove() for an old connection
  // can't hit a newer one.
  const std::int64_t registration = ++lastRegistration_;
  sockets_.emplace(registration,
                   Registration{accountId, deviceId, tokenExpiresAt, std::move(socket)});
  return registration;
}

// A number that is no longer registered is ignored, as happens when a connection ends after
// release() or reset().
void PushChannel::remove(std::int64_t registration) {
  // Declared before the lock because locals are destroyed in reverse order: the mutex is freed
  // first, then the socket.
  std::shared_ptr<PushSocket> released;  // destroyed outside the lock
  MutexLock lock(mutex_);
  if (const auto it = sockets_.find(registration); it != sockets_.end()) {
    released = std::move(it->second.socket);
    sockets_.erase(it);
  }
}

// Without a deviceId the target covers every connection of the account. One device may have
// several, and each is returned.
std::vector<std::shared_ptr<PushSocket>> PushChannel::socketsOf(const PushTarget& target) const {
  std::vector<std::shared_ptr<PushSocket>> found;
  MutexLock lock(mutex_);
  for (const auto& [id, entry] : sockets_) {
    if (entry.accountId != target.accountId) continue;
    if (target.deviceId && entry.deviceId != *target.deviceId) continue;
    found.push_back(entry.socket);
  }
  return found;
}

// Returns how many sockets matched and were called, which doesn't prove that anything was
// delivered.
std::size_t PushChannel::each(const PushTarget& target,
                              const std::function<void(PushSocket&)>& act) {
  const auto sockets = socketsOf(target);
  for (const auto& socket : sockets) act(*socket);
  return sockets.size();
}

std::size_t PushChannel::sendText(const PushTarget& target, const std::string& text) {
  return each(target, [&](PushSocket& socket) { socket.sendText(text); });
}

std::size_t PushChannel::sendBinary(const PushTarget& target, const std::string& bytes) {
  return each(target, [&](PushSocket& socket) { socket.sendBinary(bytes); });
}

std::size_t PushChannel::close(const PushTarget& target, std::uint16_t code) {
  return each(target, [&](PushSocket& socket) { socket.close(code); });
}

std::size_t PushChannel::drop(const PushTarget& target) {
  return each(target, [](PushSocket& socket) { socket.drop(); });
}

// Touches only this device's connections; those of the account's other devices stay open.
void PushChannel::revokeDevice(const std::string& accountId, const std::string& deviceId) {
  // Both are queued on each socket's strand in this order, so the message goes out first.
  const PushTarget target{accountId, deviceId};
  sendText(target, nlohmann::json{{"type", "device-revoked"}}.dump());
  close(target, kRevoked);
}

void PushChannel::expireTokens(std::int64_t nowSeconds) {
  std::vector<std::shared_ptr<PushSocket>> expired;
  {
    MutexLock lock(mutex_);
    for (auto& [id, entry] : sockets_) {
      // A token expires in the very second it names: with nowSeconds 100, an expiry of 100 is
      // closed and 101 is kept.
      if (entry.tokenExpiresAt > nowSeconds) continue;
      expired.push_back(entry.socket);
      // Closed once; the registration goes when the connection has ended.
      entry.tokenExpiresAt = INT64_MAX;
    }
  }
  for (const auto& socket : expired) socket->close(kTokenExpired);
}

bool PushChannel::withholdsHello() const {
  MutexLock lock(mutex_);
  return withholdHello_;
}

void PushChannel::setWithholdHello(bool withhold) {
  MutexLock lock(mutex_);
  withholdHello_ = withhold;
}

bool PushChannel::withholdsPongs() const {
  MutexLock lock(mutex_);
  return withholdPongs_;
}

void PushChannel::setWithholdPongs(bool withhold) {
  MutexLock lock(mutex_);
  withholdPongs_ = withhold;
}

// Refused upgrades are logged too, but only status 101 counts as open. The returned number is what
// logClosed and logServerClose expect later.
std::int64_t PushChannel::logUpgrade(std::int64_t timeMs, int status,
                                     const std::optional<std::string>& deviceId) {
  MutexLock lock(mutex_);
  upgrades_.push_back({++lastUpgrade_, timeMs, status, deviceId, status == 101, {}, {}});
  if (upgrades_.size() > kLogCapacity) upgrades_.pop_front();
  return lastUpgrade_;
}

// The binary search needs rising seq values, which holds because entries are added at the back
// with a growing number and leave from the front or all at once. If 5 to 9 are left, looking for 3
// lands on 5 and gives null. The pointer is good only while the caller holds the mutex.
PushChannel::Upgrade* PushChannel::upgradeLocked(std::int64_t seq) {
  const auto it = std::lower_bound(upgrades_.begin(), upgrades_.end(), seq,
                                   [](const Upgrade& u, std::int64_t s) { return u.seq < s; });
  return it != upgrades_.end() && it->seq == seq ? &*it : nullptr;
}

// The entry may have been pushed out or cleared by now, in which case nothing is recorded. Without
// a client code, log() leaves closeCode out.
void PushChannel::logClosed(std::int64_t entry, std::optional<std::uint16_t> clientCode) {
  MutexLock lock(mutex_);
  if (Upgrade* upgrade = upgradeLocked(entry)) {
    upgrade->open = false;
    upgrade->closeCode = clientCode;
  }
}

void PushChannel::logServerClose(std::int64_t entry, std::uint16_t serverCode) {
  MutexLock lock(mutex_);
  // The first server code wins; later closes of the same connection don't overwrite it.
  if (Upgrade* upgrade = upgradeLocked(entry); upgrade && !upgrade->serverCloseCode) {
    upgrade->serverCloseCode = serverCode;
  }
}

void PushChannel::logMessage(std::int64_t timeMs, const std::string& deviceId, bool binary,
                             const std::string& text) {
  MutexLock lock(mutex_);
  messages_.push_back({timeMs, deviceId, binary, text});
  if (messages_.size() > kLogCapacity) messages_.pop_front();
}

// Lists both logs oldest first and leaves out optional fields that were never set.
nlohmann::json PushChannel::log() const {
  MutexLock lock(mutex_);
  nlohmann::json upgrades = nlohmann::json::array();
  for (const Upgrade& u : upgrades_) {
    nlohmann::json entry = {{"seq", u.seq},
                            {"time", wire::formatDate(u.timeMs)},
                            {"status", u.status},
                            {"open", u.open}};
    if (u.deviceId) entry["deviceId"] = *u.deviceId;
    if (u.closeCode) entry["closeCode"] = *u.closeCode;
    if (u.serverCloseCode) entry["serverCloseCode"] = *u.serverCloseCode;
    upgrades.push_back(std::move(entry));
  }
  nlohmann::json messages = nlohmann::json::array();
  for (const Message& m : messages_) {
    messages.push_back({{"time", wire::formatDate(m.timeMs)},
                        {"deviceId", m.deviceId},
                        {"binary", m.binary},
                        {"text", m.text}});
  }
  return {{"upgrades", std::move(upgrades)}, {"messages", std::move(messages)}};
}

// The numbering carries on, so a connection opened before the clearing can't write its close into
// a newer entry.
void PushChannel::clearLog() {
  MutexLock lock(mutex_);
  upgrades_.clear();
  messages_.clear();
}

// Lets go of the sockets without dropping them, and leaves logs and switches alone. The swap moves
// their destruction outside the lock.
void PushChannel::release() {
  std::map<std::int64_t, Registration> released;
  {
    MutexLock lock(mutex_);
    released.swap(sockets_);
  }
}

// Besides dropping the connections it turns both switches off and empties the logs. The drops come
// after the lock is released, when the map is already empty.
void PushChannel::reset() {
  std::map<std::int64_t, Registration> dropped;
  {
    MutexLock lock(mutex_);
    dropped.swap(sockets_);
    withholdHello_ = false;
    withholdPongs_ = false;
    upgrades_.clear();
    messages_.clear();
  }
  for (const auto& [id, entry] : dropped) entry.socket->drop();
}

}  // namespace tw::devserver
