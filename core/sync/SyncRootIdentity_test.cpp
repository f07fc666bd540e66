/*
 * Checks how a folder's identity is read, compared and stored. The lookup runs against real
 * folders in a scratch directory. The comparison uses invented numbers instead, since a test
 * cannot mount and unmount volumes, and the storage test writes to a real index file, both through
 * the record functions and with raw texts put directly under the root's key.
 */
#include "core/sync/SyncRootIdentity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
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

  // The expected id depends on the file system that holds the scratch directory, so it is worked
  // out here from statfs with the same packing as in `of`. An id of zero has to come back as none.
  struct statfs volume {};
  ASSERT_EQ(::statfs(folder.c_str(), &volume), 0);
  std::uint32_t halves[2] = {};
  std::memcpy(halves, &volume.f_fsid, sizeof halves);
  const std::uint64_t fsid = (std::uint64_t{halves[0]} << 32) | halves[1];

  // The new folder shares its parent's device, so it is no mount point. The link must give this
  // same identity, because stat follows it to the folder.
  const SyncRootIdentity expected{static_cast<std::uint64_t>(own.st_dev),
                                  static_cast<std::uint64_t>(own.st_ino), false,
                                  fsid != 0 ? std::optional(fsid) : std::nullopt};
  EXPECT_EQ(SyncRootIdentity::of(folder.string()), expected);
  EXPECT_EQ(SyncRootIdentity::of((scratch.path() / "Link").string()), expected);
  EXPECT_EQ(SyncRootIdentity::of((scratch.path() / "missing").string()), std::nullopt);
  // The top of the whole file system is its own parent.
  ASSERT_TRUE(SyncRootIdentity::of("/"));
  EXPECT_FALSE(SyncRootIdentity::of("/")->mountPoint);
}

TEST(SyncRootIdentityTest, ComparesInodeMountStateAndFileSystemAndAcceptsANewDeviceNumber) {
  // The fields are device, inode, mount point and file-system id. Most rows change one of them
  // against this record, so a wrong result points at the rule that failed.
  const SyncRootIdentity mounted{10, 2, true, 77};
  const SyncRootIdentity unrecorded{10, 2, true, std::nullopt};  // recorded before the id was
  struct Case {
    SyncRootIdentity recorded;
    SyncRootIdentity current;
    Match match;
  };
  // Device 11 against `unrecorded` expects `renumbered`: a changed device number is reported
  // before the missing id. When both sides lack the id, equal numbers are enough for `same`, as
  // there is nothing to add to the record.
  const std::vector<Case> cases = {
      {mounted, {10, 2, true, 77}, Match::same},
      {mounted, {11, 2, true, 77}, Match::renumbered},
      {mounted, {9, 2, false, 5}, Match::other},   // unmounted: the empty directory below it
      {mounted, {10, 3, true, 77}, Match::other},  // another file system mounted there
      {mounted, {10, 2, false, 77}, Match::other},  // same numbers, but no longer a mount point
      // Another volume on the same loop device: same device and root inode, another id.
      {mounted, {10, 2, true, 78}, Match::other},
      {mounted, {10, 2, true, std::nullopt}, Match::other},
      {unrecorded, {10, 2, true, 77}, Match::completed},
      {unrecorded, {11, 2, true, 77}, Match::renumbered},
      {unrecorded, {10, 2, true, std::nullopt}, Match::same},
      {unrecorded, {10, 3, true, 77}, Match::other},
      {{5, 7, false, std::nullopt}, {5, 8, false, std::nullopt}, Match::other},
      {{5, 7, false, std::nullopt}, {6, 7, false, std::nullopt}, Match::renumbered},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SyncRootIdentity::compare(c.recorded, c.current), c.match)
        << c.recorded.toJSONText() << " now " << c.current.toJSONText();
  }
}

TEST(SyncRootIdentityTest, KeptAsCompactJSONInTheIndex) {
  testing_support::ScratchDirectory scratch("tw-rootidentity");
  LocalIndex index(scratch.path() / "index.sqlite");
  // Numbers at the top of the 64-bit range would lose digits as doubles and turn negative as
  // signed integers, so they show that the values are kept as unsigned integers.
  const SyncRootIdentity identity{18446744073709551615ull, 42, true, 18446744073709551614ull};

  EXPECT_EQ(recordedRootIdentity(index, "root-1"), std::nullopt);
  recordRootIdentity(index, "root-1", identity);
  // Compared as exact text, which fixes the key names, their order and the absence of white space.
  EXPECT_EQ(index.value("syncRoot.identity.root-1"),
            "{\"dev\":18446744073709551615,\"ino\":42,\"mountPoint\":true,"
            "\"fsid\":18446744073709551614}");
  EXPECT_EQ(recordedRootIdentity(index, "root-1"), identity);
  // Recorded before the file system's id was kept.
  index.setValue(std::string("{\"dev\":1,\"ino\":2,\"mountPoint\":false}"),
                 SyncRootIdentity::key("root-1"));
  EXPECT_EQ(recordedRootIdentity(index, "root-1"), (SyncRootIdentity{1, 2, false, std::nullopt}));
  // The record belongs to one root; another root's id finds nothing.
  EXPECT_EQ(recordedRootIdentity(index, "root-2"), std::nullopt);
  forgetRootIdentity(index, "root-1");
  EXPECT_EQ(index.value("syncRoot.identity.root-1"), std::nullopt);

  // The texts cover a missing key, a negative number, a string in place of a number and a number
  // in place of a boolean. The two with a bad "fsid" are valid otherwise, so they show that the
  // record is refused whole and not read as one without an id.
  for (const char* bad :
       {"", "[]", "{\"dev\":1,\"ino\":2}", "{\"dev\":-1,\"ino\":2,\"mountPoint\":false}",
        "{\"dev\":\"1\",\"ino\":2,\"mountPoint\":false}", "{\"dev\":1,\"ino\":2,\"mountPoint\":0}",
        "{\"dev\":1,\"ino\":2,\"mountPoint\":false,\"fsid\":-3}",
        "{\"dev\":1,\"ino\":2,\"mountPoint\":false,\"fsid\":\"3\"}",
        "not json"}) {
    index.setValue(std::string(bad), SyncRootIdentity::key("root-1"));
    EXPECT_EQ(recordedRootIdentity(index, "root-1"), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace tw
