/*
 * Checks that the vault caches the master key, rereads it after a lock and settles races between
 * reads and writes. The fixture puts a vault on a real KeychainStore over an in-memory item map,
 * so a test can change the stored bytes behind the vault's back. To stage a race, a test calls
 * `hold`, starts a reader on another thread, waits for it to arrive, changes the vault and then
 * calls `release`.
 */
#include "core/keychain/KeyVault.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <numeric>

namespace tw {
namespace {

namespace Status = platform::KeychainStatus;
using namespace std::chrono_literals;

// Counts up from `first`: rawKey(1) holds the bytes 1 to 32, so different starts give different
// keys of the valid length.
Bytes rawKey(std::uint8_t first) {
  Bytes bytes(32);
  std::iota(bytes.begin(), bytes.end(), first);
  return bytes;
}

MasterKey keyOf(std::uint8_t first) { return MasterKey(rawKey(first)); }

// Items in memory; while `hold` is set, every read waits until the test opens the gate.
class GatedKeychain : public platform::KeychainItems {
 public:
  std::int32_t update(const platform::KeychainQuery& q, const Bytes& data,
                      const platform::KeychainWriteAttributes&) override {
    std::lock_guard lock(mutex_);
    const auto found = items_.find(q.account);
    if (found == items_.end() || !q.dataProtection) return Status::itemNotFound;
    found->second = data;
    return Status::success;
  }
  std::int32_t add(const platform::KeychainQuery& q, const Bytes& data,
                   const platform::KeychainWriteAttributes&) override {
    std::lock_guard lock(mutex_);
    items_[q.account] = data;
    return Status::success;
  }
  std::int32_t copy(const platform::KeychainQuery& q, Bytes& data) override {
    std::unique_lock lock(mutex_);
    // Counted before the wait, so `waitForReader` can return while this read is still blocked. The
    // wait gives up the mutex, which lets writes and removals run meanwhile.
    ++readers_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !hold_; });
    // The lookup follows the wait, so a blocked read returns what is stored when the gate opens,
    // not when it arrived.
    const auto found = items_.find(q.account);
    if (found == items_.end() || !q.dataProtection) return Status::itemNotFound;
    data = found->second;
    return Status::success;
  }
  std::int32_t remove(const platform::KeychainQuery& q) override {
    std::lock_guard lock(mutex_);
    return items_.erase(q.account) ? Status::success : Status::itemNotFound;
  }

  void hold() {
    std::lock_guard lock(mutex_);
    hold_ = true;
    // Forgets earlier reads, so that `waitForReader` reports only one that began after this call.
    readers_ = 0;
  }
  bool waitForReader() {
    std::unique_lock lock(mutex_);
    // Gives false when no read arrives within 20 seconds, so that the caller's assertion can fail.
    return changed_.wait_for(lock, 20s, [&] { return readers_ > 0; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    hold_ = false;
    changed_.notify_all();
  }
  void put(const std::string& account, Bytes data) {
    std::lock_guard lock(mutex_);
    items_[account] = std::move(data);
  }
  bool contains(const std::string& account) {
    std::lock_guard lock(mutex_);
    return items_.contains(account);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Bytes> items_;
  bool hold_ = false;
  int readers_ = 0;
};

class KeyVaultTest : public ::testing::Test {
 protected:
  // The order of these members matters: each is built from the one above it.
  std::shared_ptr<GatedKeychain> items_ = std::make_shared<GatedKeychain>();
  std::shared_ptr<KeychainStore> keychain_ =
      std::make_shared<KeychainStore>("com.velkor.tarnwell", std::nullopt, items_);
  KeyVault vault_{keychain_};
};

TEST_F(KeyVaultTest, ReadsTheKeychainOnceAndCaches) {
  EXPECT_EQ(vault_.masterKey(), std::nullopt);
  items_->put("master-key", rawKey(1));
  EXPECT_EQ(vault_.masterKey(), keyOf(1));  // an absent result was not remembered
  items_->put("master-key", rawKey(2));
  EXPECT_EQ(vault_.masterKey(), keyOf(1));  // cached
  vault_.lock();
  EXPECT_EQ(vault_.masterKey(), keyOf(2));  // read again after lock
}

TEST_F(KeyVaultTest, BytesOfTheWrongLengthAreNoKeyAndAreReadAgain) {
  items_->put("master-key", Bytes(31, 1));
  EXPECT_EQ(vault_.masterKey(), std::nullopt);
  // Asking the store directly shows that the bytes are already rejected there, before the vault
  // sees them.
  EXPECT_EQ(keychain_->masterKey(), std::nullopt);
  items_->put("master-key", Bytes(33, 1));
  EXPECT_EQ(vault_.masterKey(), std::nullopt);
  items_->put("master-key", Bytes(32, 1));
  EXPECT_EQ(vault_.masterKey(), MasterKey(Bytes(32, 1)));
}

TEST_F(KeyVaultTest, SetWritesAndAbsentKeyRemovesTheItem) {
  vault_.set(keyOf(3));
  EXPECT_EQ(keychain_->masterKey(), keyOf(3));
  EXPECT_EQ(vault_.masterKey(), keyOf(3));
  vault_.set(std::nullopt);
  EXPECT_FALSE(items_->contains("master-key"));
  EXPECT_EQ(vault_.masterKey(), std::nullopt);
}

TEST(KeyVaultFailureTest, FailedWriteThrowsAndKeepsTheKeyInThisProcess) {
  const auto keychain = KeychainStore::failingWrites();
  KeyVault vault(keychain);
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(vault.set(keyOf(4)), KeychainError);
  const auto log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Keychain write master-key FAILED (OSStatus -25291"), std::string::npos);
  EXPECT_EQ(vault.masterKey(), keyOf(4));
  EXPECT_TRUE(keychain->hasVolatileValues());
  // Empties the vault's cache, so the next answer has to come from the store.
  vault.lock();
  EXPECT_EQ(vault.masterKey(), keyOf(4));  // from the volatile store
}

TEST_F(KeyVaultTest, ReadRacingWithRemovalDoesNotBringTheKeyBack) {
  vault_.set(keyOf(5));
  // Without this lock the reader would be answered from the cache and would never reach the gate.
  vault_.lock();
  items_->hold();
  auto reader = std::async(std::launch::async, [&] { return vault_.masterKey(); });
  ASSERT_TRUE(items_->waitForReader());
  // While the read waits inside the keychain, sign-out removes the key...
  std::thread remover([&] { vault_.set(std::nullopt); });
  // Joining before the release makes `set` finish while the reader is inside the keychain. The
  // reader then finds `setGeneration_` changed and returns the emptied cache.
  remover.join();  // removal takes no read of the keychain
  items_->release();
  EXPECT_EQ(reader.get(), std::nullopt);  // the removal decides the answer
  // ...and the key the reader saw is not cached.
  EXPECT_EQ(vault_.masterKey(), std::nullopt);
}

TEST_F(KeyVaultTest, ConcurrentCallersAgree) {
  vault_.set(keyOf(6));
  std::vector<std::future<std::optional<MasterKey>>> readers;
  for (int i = 0; i < 8; ++i) {
    readers.push_back(std::async(std::launch::async, [&, i] {
      // Callers 0, 3 and 6 drop the cache first, so reads of the cache and of the keychain mix. A
      // lock leaves the stored item alone, so the answer stays the same.
      if (i % 3 == 0) vault_.lock();
      return vault_.masterKey();
    }));
  }
  for (auto& reader : readers) EXPECT_EQ(reader.get(), keyOf(6));
}

}  // namespace
}  // namespace tw
