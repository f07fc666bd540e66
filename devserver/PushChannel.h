#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/foundation/concurrency/Mutex.h"

// The open connections of the push channel (/v1/sync) and what tests read back about them: a
// log of upgrade attempts (time, status, the close codes each side sent) and of the messages
// clients sent. Messages go to every open socket of an account or of one device; the state
// sends "changes", "quota" and "device-revoked" through it, the control API anything else.
//
// Thread safety: every method may be called from any thread, also with the state's mutex held
// (this mutex is always taken after it). Sockets are called with no lock held.
namespace tw::devserver {

// One open push connection as the channel drives it; every call only queues work on the
// connection's own strand, so none of them blocks.
class PushSocket {
 public:
  virtual ~PushSocket() = default;
  virtual void sendText(std::string text) = 0;
  virtual void sendBinary(std::string bytes) = 0;
  virtual void close(std::uint16_t code) = 0;
  // Ends the TCP connection without a closing handshake.
  virtual void drop() = 0;
};

// The sockets of one account, or of one device when `deviceId` is set.
struct PushTarget {
  std::string accountId;
  std::optional<std::string> deviceId;
};

class PushChannel {
 public:
  // Close codes of the channel: the token expired; the device is revoked (or gone).
  static constexpr std::uint16_t kTokenExpired = 4003;
  static constexpr std::uint16_t kRevoked = 4001;
  static constexpr std::size_t kLogCapacity = 10000;

  // --- registry ---
  // Returns the registration's number, which `remove` takes.
  std::int64_t add(const std::string& accountId, const std::string& deviceId,
                   std::int64_t tokenExpiresAt, std::shared_ptr<PushSocket> socket);
  void remove(std::int64_t registration);

  // --- deliveries; each returns how many sockets it reached ---
  std::size_t sendText(const PushTarget& target, const std::string& text);
  std::size_t sendBinary(const PushTarget& target, const std::string& bytes);
  std::size_t close(const PushTarget& target, std::uint16_t code);
  std::size_t drop(const PushTarget& target);
  // Sends "device-revoked" to the device's sockets, then closes them with kRevoked.
  void revokeDevice(const std::string& accountId, const std::string& deviceId);
  // Closes with kTokenExpired every socket whose access token expired by `nowSeconds`.
  void expireTokens(std::int64_t nowSeconds);

  // Whether a new connection gets its "hello" (tests withhold it to see a client wait).
  bool withholdsHello() const;
  void setWithholdHello(bool withhold);
  // Whether pings get their "pong" (tests withhold it to play a peer that stopped answering).
  bool withholdsPongs() const;
  void setWithholdPongs(bool withhold);

  // --- log ---
  // An upgrade attempt answered with `status` (101 when the connection opened, -1 when it was
  // dropped on purpose); returns the entry's number for the calls below.
  std::int64_t logUpgrade(std::int64_t timeMs, int status,
                          const std::optional<std::string>& deviceId);
  // The connection ended; `clientCode` is the code of the client's close frame when the client
  // closed first, `serverCode` the code the server closed with.
  void logClosed(std::int64_t entry, std::optional<std::uint16_t> clientCode);
  void logServerClose(std::int64_t entry, std::uint16_t serverCode);
  void logMessage(std::int64_t timeMs, const std::string& deviceId, bool binary,
                  const std::string& text);
  // {"upgrades": [{"seq", "time", "status", "deviceId"?, "open", "closeCode"?,
  //  "serverCloseCode"?}], "messages": [{"time", "deviceId", "binary", "text"}]}, where a
  // binary message's "text" is its bytes in base64
  nlohmann::json log() const;
  void clearLog();

  // Drops every connection and forgets the log and the settings.
  void reset();
  // Lets go of every connection without a word on the wire: the server calls it once its I/O has
  // stopped, so that no connection outlives the I/O context its stream belongs to.
  void release();

 private:
  struct Registration {
    std::string accountId;
    std::string deviceId;
    std::int64_t tokenExpiresAt;
    std::shared_ptr<PushSocket> socket;
  };
  struct Upgrade {
    std::int64_t seq;
    std::int64_t timeMs;
    int status;
    std::optional<std::string> deviceId;
    bool open;
    std::optional<std::uint16_t> closeCode;
    std::optional<std::uint16_t> serverCloseCode;
  };
  struct Message {
    std::int64_t timeMs;
    std::string deviceId;
    bool binary;
    std::string text;
  };

  std::vector<std::shared_ptr<PushSocket>> socketsOf(const PushTarget& target) const
      EXCLUDES(mutex_);
  // Calls `act` on each socket of the target, with no lock held; returns how many there were.
  std::size_t each(const PushTarget& target, const std::function<void(PushSocket&)>& act)
      EXCLUDES(mutex_);
  Upgrade* upgradeLocked(std::int64_t seq) REQUIRES(mutex_);

  mutable Mutex mutex_;  // guards everything below
  std::map<std::int64_t, Registration> sockets_ GUARDED_BY(mutex_);
  std::int64_t lastRegistration_ GUARDED_BY(mutex_) = 0;
  bool withholdHello_ GUARDED_BY(mutex_) = false;
  bool withholdPongs_ GUARDED_BY(mutex_) = false;
  std::deque<Upgrade> upgrades_ GUARDED_BY(mutex_);
  std::int64_t lastUpgrade_ GUARDED_BY(mutex_) = 0;
  std::deque<Message> messages_ GUARDED_BY(mutex_);
};

}  // namespace tw::devserver
