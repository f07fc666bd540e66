/*
 * Runs a keychain item store against the real kernel keyring, first in one process and then across
 * forked ones, and checks the textual key descriptions and status messages on their own. Each
 * fixture test works under a service name of its own and records the queries it uses, so that
 * teardown can remove what is left in the keyring. The keyring tests stop as skipped when adding
 * an item reports that the keyring is not available.
 */
#include "platform/keychain/KeychainItems.h"

#include <gtest/gtest.h>
#include <keyutils.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <random>

namespace tw::platform {
namespace {

namespace Status = KeychainStatus;

class KernelKeyringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    // Keys live in the kernel and can outlast this process, so the process id and a random number
    // keep parallel runs and leftovers of a crashed run from colliding.
    service_ = "test.tarnwell." + std::to_string(::getpid()) + "." + std::to_string(random());
    query_ = {service_, "master-key", "TEAM.group", true};
  }
  // Runs after skipped and failed tests too. The result is ignored, because an item may be gone
  // already or its query recorded twice, as a repeated add does.
  void TearDown() override {
    for (const auto& query : touched_) keyring_.remove(query);
  }
  // Records the query before adding, so that teardown also covers an add that fails or stops the
  // test.
  std::int32_t add(const KeychainQuery& query, const Bytes& data) {
    touched_.push_back(query);
    return keyring_.add(query, data, {});
  }

  KernelKeyring keyring_;
  std::string service_;
  KeychainQuery query_;
  std::vector<KeychainQuery> touched_;
};

TEST_F(KernelKeyringTest, AddCopyUpdateRemove) {
  const Bytes secret(32, 0xA5);
  Bytes read;
  EXPECT_EQ(keyring_.copy(query_, read), Status::itemNotFound);
  EXPECT_EQ(keyring_.update(query_, secret, {}), Status::itemNotFound);
  const auto added = add(query_, secret);
  if (added == Status::notAvailable) GTEST_SKIP() << "the kernel keyring is not available here";
  ASSERT_EQ(added, Status::success);
  // The refused second add must also leave the stored value alone, which the following copy
  // confirms.
  EXPECT_EQ(add(query_, secret), Status::duplicateItem);
  ASSERT_EQ(keyring_.copy(query_, read), Status::success);
  EXPECT_EQ(read, secret);

  // Three bytes replace 32, so the next read must return exactly three, with no tail of the old
  // value.
  EXPECT_EQ(keyring_.update(query_, Bytes{1, 2, 3}, {}), Status::success);
  ASSERT_EQ(keyring_.copy(query_, read), Status::success);
  EXPECT_EQ(read, (Bytes{1, 2, 3}));

  // The other forms and groups are other items.
  for (const KeychainQuery& other : {KeychainQuery{service_, "master-key", std::nullopt, true},
                                     KeychainQuery{service_, "master-key", std::nullopt, false},
                                     KeychainQuery{service_, "master-key", "OTHER.group", true},
                                     KeychainQuery{service_, "session", "TEAM.group", true}})
    EXPECT_EQ(keyring_.copy(other, read), Status::itemNotFound)
        << KernelKeyring::description(other);

  EXPECT_EQ(keyring_.remove(query_), Status::success);
  EXPECT_EQ(keyring_.copy(query_, read), Status::itemNotFound);
  EXPECT_EQ(keyring_.remove(query_), Status::itemNotFound);
}

TEST_F(KernelKeyringTest, OnlyTheOwningUserMayUseAKey) {
  if (add(query_, Bytes{7}) == Status::notAvailable) GTEST_SKIP() << "no kernel keyring";
  // Looks the key up directly through keyutils, by type and description; the final 0 means that
  // the key found is not linked into another keyring.
  const long key =
      ::keyctl_search(KEY_SPEC_USER_KEYRING, "user", KernelKeyring::description(query_).c_str(), 0);
  ASSERT_GT(key, 0);
  char* description = nullptr;
  // The call allocates the text with malloc, so it is copied into a string and then freed here.
  ASSERT_GT(::keyctl_describe_alloc(static_cast<key_serial_t>(key), &description), 0);
  // "type;uid;gid;perm;description"
  std::string text(description);
  std::free(description);
  const auto fields = [&] {
    std::vector<std::string> out;
    std::size_t start = 0;
    // Stops after four fields because the description that follows contains semicolons itself:
    // "user;1000;1000;3f2f0000;a;b" gives user, 1000, 1000 and 3f2f0000.
    for (int i = 0; i < 4; ++i) {
      const auto end = text.find(';', start);
      out.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }();
  EXPECT_EQ(fields[0], "user");
  // One byte per class, from the left: 3f sets all six rights, 2f is the same without link (10),
  // and the two zero bytes give group and others nothing.
  EXPECT_EQ(fields[3], "3f2f0000");  // possessor: all; user: view, read, write, search, setattr
}

TEST_F(KernelKeyringTest, ItemWrittenByOneProcessIsReadByAnother) {
  // Zero and high bytes show that the value is treated as binary, not as a terminated string.
  const Bytes secret = {0, 1, 2, 253, 254, 255};
  // Recorded in the parent, since whatever the child adds to its own copy of the list is lost when
  // it exits.
  touched_.push_back(query_);
  const pid_t child = ::fork();
  // The child leaves through _exit, which skips the inherited fixture's teardown and the test
  // framework's exit work; its only report is the exit code.
  if (child == 0) {
    KernelKeyring keyring;
    ::_exit(keyring.add(query_, secret, {}) == Status::success ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // The exit code cannot say why the add failed, so the parent asks the keyring itself to tell an
  // absent keyring from a real failure.
  if (WEXITSTATUS(status) != 0) {
    Bytes ignored;
    if (keyring_.copy(query_, ignored) == Status::notAvailable) GTEST_SKIP() << "no kernel keyring";
    FAIL() << "the child could not add the item";
  }
  Bytes read;
  ASSERT_EQ(keyring_.copy(query_, read), Status::success);
  EXPECT_EQ(read, secret);

  // And a change made here is seen by a further process.
  ASSERT_EQ(keyring_.update(query_, Bytes{42}, {}), Status::success);
  const pid_t reader = ::fork();
  if (reader == 0) {
    KernelKeyring keyring;
    Bytes seen;
    ::_exit(keyring.copy(query_, seen) == Status::success && seen == Bytes{42} ? 0 : 1);
  }
  ASSERT_EQ(::waitpid(reader, &status, 0), reader);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(KernelKeyringDescriptionTest, SeparatorsCannotBeForged) {
  EXPECT_EQ(KernelKeyring::description({"com.velkor.tarnwell", "session", std::nullopt, true}),
            "tarnwell-keychain;dp;-;com.velkor.tarnwell;session");
  // The percent sign is escaped as well as the semicolon, so text that already looks like an
  // escape cannot be confused with one.
  EXPECT_EQ(KernelKeyring::description({"s;x", "a%b", "G;1", false}),
            "tarnwell-keychain;file;g=G%3B1;s%3Bx;a%25b");
  // Joined without escaping, both would read a;b;c.
  EXPECT_NE(KernelKeyring::description({"a;b", "c", std::nullopt, true}),
            KernelKeyring::description({"a", "b;c", std::nullopt, true}));
  // An empty group is still a group and must not share a key with an item that has none.
  EXPECT_NE(KernelKeyring::description({"a", "b", "", true}),
            KernelKeyring::description({"a", "b", std::nullopt, true}));
}

TEST(KeychainStatusTest, Messages) {
  EXPECT_TRUE(KeychainStatus::message(KeychainStatus::notAvailable));
  EXPECT_TRUE(KeychainStatus::message(KeychainStatus::missingEntitlement));
  EXPECT_FALSE(KeychainStatus::message(-99999));
}

}  // namespace
}  // namespace tw::platform
