#include "core/sync/SyncRootIdentity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/foundation/testing/ScratchDirectory.h"
#include "core/index/LocalIndex.h"

namespace tw {
namespace {

namespace fs = std::filesystem;
using Match = SyncRootIdentity::Match;

TEST(SyncRootIdentityTest, LooksUpTheFolderThroughLinks) {
  testing_support::ScratchDirectory scratch("tw-rootidentity");
  const fs::path folder = scratch.path() / "Sync";
  fs::create_directory(folder);
  fs::create_directory_symlink(folder, scratch.path() / "Link");
  struct stat own {};
  ASSERT_EQ(::stat(folder.c_str(), &own), 0);

  const SyncRootIdentity expected{static_cast<std::uint64_t>(own.st_dev),
                                  static_cast<std::uint64_t>(own.st_ino), false};
  EXPECT_EQ(SyncRootIdentity::of(folder.string()), expected);
  EXPECT_EQ(SyncRootIdentity::of((scratch.path() / "Link").string()), expected);
  EXPECT_EQ(SyncRootIdentity::of((scratch.path() / "missing").string()), std::nullopt);
  // The top of the whole file system is its own parent.
  ASSERT_TRUE(SyncRootIdentity::of("/"));
  EXPECT_FALSE(SyncRootIdentity::of("/")->mountPoint);
}

TEST(SyncRootIdentityTest, ComparesInodeAndMountStateAndAcceptsANewDeviceNumber) {
  const SyncRootIdentity mounted{10, 2, true};
  struct Case {
    SyncRootIdentity current;
    Match match;
  };
  const std::vector<Case> cases = {
      {{10, 2, true}, Match::same},   {{11, 2, true}, Match::renumbered},
      {{9, 2, false}, Match::other},   // unmounted: the empty directory below it
      {{10, 3, true}, Match::other},   // another file system mounted there
      {{10, 2, false}, Match::other},  // same numbers, but no longer a mount point
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SyncRootIdentity::compare(mounted, c.current), c.match) << c.current.toJSONText();
  }
  EXPECT_EQ(SyncRootIdentity::compare({5, 7, false}, {5, 8, false}), Match::other);
  EXPECT_EQ(SyncRootIdentity::compare({5, 7, false}, {6, 7, false}), Match::renumbered);
}

TEST(SyncRootIdentityTest, KeptAsCompactJSONInTheIndex) {
  testing_support::ScratchDirectory scratch("tw-rootidentity");
  LocalIndex index(scratch.path() / "index.sqlite");
  const SyncRootIdentity identity{18446744073709551615ull, 42, true};

  EXPECT_EQ(recordedRootIdentity(index, "root-1"), std::nullopt);
  recordRootIdentity(index, "root-1", identity);
  EXPECT_EQ(index.value("syncRoot.identity.root-1"),
            "{\"dev\":18446744073709551615,\"ino\":42,\"mountPoint\":true}");
  EXPECT_EQ(recordedRootIdentity(index, "root-1"), identity);
  EXPECT_EQ(recordedRootIdentity(index, "root-2"), std::nullopt);
  forgetRootIdentity(index, "root-1");
  EXPECT_EQ(index.value("syncRoot.identity.root-1"), std::nullopt);

  for (const char* bad :
       {"", "[]", "{\"dev\":1,\"ino\":2}", "{\"dev\":-1,\"ino\":2,\"mountPoint\":false}",
        "{\"dev\":\"1\",\"ino\":2,\"mountPoint\":false}", "{\"dev\":1,\"ino\":2,\"mountPoint\":0}",
        "not json"}) {
    index.setValue(std::string(bad), SyncRootIdentity::key("root-1"));
    EXPECT_EQ(recordedRootIdentity(index, "root-1"), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace tw
