/*
 * Checks where the shared directories are placed and what the two purges delete, using real files
 * below a fresh directory in /tmp. The fixture points the process-wide override at "root" inside
 * it and clears the override afterwards, so that one test does not affect the next. A
 * status-change time cannot be set by a program, so most ages are arranged by moving `now_` thirty
 * days ahead of the clock and placing modification times in between. The purges take the time as
 * an argument, which makes this possible without waiting.
 */
#include "core/foundation/SharedContainer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "platform/appgroup/FileLocations.h"

namespace tw {
namespace {

namespace fs = std::filesystem;

class SharedContainerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X characters, so it needs an array it may change,
    // not a string literal.
    char pattern[] = "/tmp/tw-container-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // "root" is named but not created, which the tests of creation and of contains depend on.
    SharedContainer::setOverrideURL(dir_ / "root");
    started_ = static_cast<double>(::time(nullptr));
    // Ages below are measured from here; every time set in a test lies after the moment the
    // test created its files, so the set modification time is the later of the two times.
    now_ = Date{started_ + 30 * 86400};
  }
  void TearDown() override {
    SharedContainer::setOverrideURL(std::nullopt);
    fs::remove_all(dir_);
  }

  // Creates a file (or directory) whose modification time is `age` seconds before `now_`.
  void make(const fs::path& path, double age, bool directory = false) {
    fs::create_directories(path.parent_path());
    if (directory) {
      fs::create_directories(path);
    } else {
      std::ofstream(path) << "x";
    }
    // Set last, because creating or writing the file would move its modification time to the
    // present.
    setAge(path, age);
  }
  // `age` must stay below thirty days. A larger one would put the modification time before the
  // real status change, and the purge would then go by the latter and see a younger entry.
  void setAge(const fs::path& path, double age) {
    const timespec times[2] = {{static_cast<time_t>(now_.secondsSince1970 - age), 0},
                               {static_cast<time_t>(now_.secondsSince1970 - age), 0}};
    // Without AT_SYMLINK_NOFOLLOW the times of a link's target would change instead of the link's
    // own.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
  }

  fs::path dir_;
  double started_ = 0;
  Date now_;
};

TEST_F(SharedContainerTest, OverrideHoldsEveryLocation) {
  const auto root = dir_ / "root";
  EXPECT_EQ(SharedContainer::url("group.com.velkor.tarnwell"), root);
  EXPECT_EQ(SharedContainer::plaintextTemp(), root / "tmp-plain");
  EXPECT_EQ(SharedContainer::cipherStaging(), root / "tmp-cipher");
  EXPECT_EQ(SharedContainer::importStaging(), root / "tmp-import");
  EXPECT_EQ(SharedContainer::offline(), root / "Offline");
  EXPECT_EQ(SharedContainer::noteDrafts(), root / "NoteDrafts");
  EXPECT_EQ(SharedContainer::databaseURL(), root / "db" / "index.sqlite");
  EXPECT_EQ(SharedContainer::statusDatabaseURL(), root / "db" / "status.sqlite");
  EXPECT_EQ(SharedContainer::directory("locks", "group.com.velkor.tarnwell"), root / "locks");
  // databaseURL creates the directory and leaves the file to whoever opens the database.
  EXPECT_TRUE(fs::is_directory(root / "db"));
  EXPECT_FALSE(fs::exists(root / "db" / "index.sqlite"));
  struct stat info {};
  ASSERT_EQ(::stat((root / "tmp-plain").c_str(), &info), 0);
  // The mask drops the file-type bits, so just the permissions are compared.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(SharedContainerTest, ContainsComparesResolvedPathsAndCreatesNothing) {
  const auto root = dir_ / "root";
  const std::string group = "group.com.velkor.tarnwell";
  EXPECT_EQ(SharedContainer::location(group), root);
  EXPECT_TRUE(SharedContainer::contains(group, root));
  EXPECT_TRUE(SharedContainer::contains(group, root / "Offline" / "a.txt"));
  EXPECT_FALSE(fs::exists(root));  // neither call created it

  fs::create_directories(root / "Offline");
  fs::create_directories(dir_ / "rootless");
  // Two links that cross the border: "link-in" lies outside the root and leads into it, "link-out"
  // lies inside and leads out. Resolved paths count, so the first is contained and the second is
  // not.
  fs::create_directory_symlink(root / "Offline", dir_ / "link-in");
  fs::create_directory_symlink(dir_ / "rootless", root / "link-out");
  struct Case {
    fs::path path;
    bool inside;
  };
  // The last component "a" exists in none of these paths, so the part that is missing is covered
  // as well. "rootless" shares its first letters with the root and must still be outside, and
  // root/../a comes down to a sibling of the root.
  for (const Case& c :
       {Case{root / "Offline" / "a.txt", true}, Case{dir_ / "link-in" / "a", true},
        Case{dir_ / "rootless" / "a", false}, Case{root / ".." / "a", false},
        Case{root / "link-out" / "a", false}, Case{dir_, false}, Case{"/", false}}) {
    EXPECT_EQ(SharedContainer::contains(group, c.path), c.inside) << c.path;
  }
}

TEST_F(SharedContainerTest, RootWithoutOverride) {
  SharedContainer::setOverrideURL(std::nullopt);
  // Builds FileLocations over a fixed set of variables in place of the real environment. The inner
  // lambda holds a copy of the map, because the parameter is gone once this one returns.
  const auto environment = [](std::map<std::string, std::string> variables) {
    return platform::FileLocations(
        [variables](std::string_view name) -> std::optional<std::string> {
          const auto found = variables.find(std::string(name));
          if (found == variables.end()) return std::nullopt;
          return found->second;
        });
  };
  const auto group = environment({{"TW_APP_GROUP_DIR", (dir_ / "group").string()}});
  EXPECT_EQ(SharedContainer::url("g", group, std::nullopt), dir_ / "group");
  // The flavour becomes a subdirectory only below a group container; the two fallbacks further
  // down are given "staging" and ignore it.
  EXPECT_EQ(SharedContainer::url("g", group, "debug"), dir_ / "group" / "debug");
  EXPECT_TRUE(fs::is_directory(dir_ / "group" / "debug"));

  // No app-group container: "Tarnwell" in application support, else in the temporary directory,
  // never with a flavour subdirectory.
  const auto supportOnly =
      environment({{"XDG_DATA_HOME", (dir_ / "support").string()}, {"TW_APP_GROUP_DIR", ""}});
  // An empty TW_APP_GROUP_DIR counts as not set, and with this group name no container is found,
  // so the root falls back to application support below XDG_DATA_HOME.
  EXPECT_EQ(SharedContainer::url("g/..", supportOnly, "staging"), dir_ / "support" / "Tarnwell");
  // With TMPDIR alone there is no application-support directory either, which leaves the last
  // fallback.
  const auto bare = environment({{"TMPDIR", (dir_ / "tmp").string()}});
  EXPECT_EQ(SharedContainer::url("g", bare, "staging"), dir_ / "tmp" / "Tarnwell");
  EXPECT_TRUE(fs::is_directory(dir_ / "tmp" / "Tarnwell"));
}

TEST_F(SharedContainerTest, PurgePlaintextTemp) {
  const auto plain = SharedContainer::plaintextTemp();
  constexpr double hour = 3600, day = 86400;
  // The limit is one hour, but seven days for "fp-" names: two days is kept and eight is not. All
  // times are whole seconds, so "exactly-the-limit" is precisely 3600 old and stays, as only
  // greater ages are deleted.
  const std::map<std::string, std::pair<double, bool>> entries = {
      // name: age, kept
      {"fp-2days", {2 * day, true}},          {"fp-8days", {8 * day, false}},
      {"download-2h", {2 * hour, false}},     {".hidden-2h", {2 * hour, false}},
      {"download-30min", {0.5 * hour, true}}, {"exactly-the-limit", {hour, true}},
      {"uploads", {20 * day, true}},          {"camera", {20 * day, true}},
      {"share-inbox", {20 * day, true}},
  };
  // Only "uploads" is made a directory; "camera" and "share-inbox" are plain files here, so it is
  // the name that protects them.
  for (const auto& [name, entry] : entries) make(plain / name, entry.first, name == "uploads");
  make(plain / "folder-2h" / "inner", 0);
  // Set after the file inside was made, since adding an entry renews the directory's modification
  // time. The fresh inner file does not save the folder.
  setAge(plain / "folder-2h", 2 * hour);
  // A link is deleted as a link; what it points to is left alone.
  make(dir_ / "outside", 20 * day);
  fs::create_symlink(dir_ / "outside", plain / "link");
  setAge(plain / "link", 2 * hour);

  SharedContainer::purgePlaintextTemp(hour, now_);
  // symlink_status looks at the entry itself, so a link would count as present even if its target
  // were gone.
  for (const auto& [name, entry] : entries)
    EXPECT_EQ(fs::exists(fs::symlink_status(plain / name)), entry.second) << name;
  EXPECT_FALSE(fs::exists(plain / "folder-2h"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(plain / "link")));
  EXPECT_TRUE(fs::exists(dir_ / "outside"));

  // A limit above seven days applies to "fp-" entries as well.
  make(plain / "fp-9days", 9 * day);
  make(plain / "fp-11days", 11 * day);
  SharedContainer::purgePlaintextTemp(10 * day, now_);
  EXPECT_TRUE(fs::exists(plain / "fp-9days"));
  EXPECT_FALSE(fs::exists(plain / "fp-11days"));
}

TEST_F(SharedContainerTest, FileCopiedInWithAnOldModificationTimeIsNotPurgedAtOnce) {
  const auto plain = SharedContainer::plaintextTemp();
  std::ofstream(plain / "copied") << "x";
  // Ninety days before the real start, so unlike in the other tests the status-change time is the
  // later of the two and decides the age.
  const timespec old[2] = {{static_cast<time_t>(started_ - 90 * 86400), 0},
                           {static_cast<time_t>(started_ - 90 * 86400), 0}};
  // This very call renews the status-change time, just as copying a file and restoring its old
  // time would.
  ASSERT_EQ(::utimensat(AT_FDCWD, (plain / "copied").c_str(), old, 0), 0);
  // Its status changed just now, so it is a minute old a minute from now.
  SharedContainer::purgePlaintextTemp(3600, Date{started_ + 60});
  EXPECT_TRUE(fs::exists(plain / "copied"));
  // Two hours after the start the age is about 7200 seconds, above the limit of 3600; the first
  // call saw about 60.
  SharedContainer::purgePlaintextTemp(3600, Date{started_ + 7200});
  EXPECT_FALSE(fs::exists(plain / "copied"));
}

TEST_F(SharedContainerTest, PurgeUnreferencedUploadSources) {
  const auto plain = SharedContainer::plaintextTemp();
  const auto import = SharedContainer::importStaging();
  constexpr double grace = 3600;
  make(plain / "uploads" / "referenced.bin", 5 * grace);
  make(plain / "uploads" / "old.bin", 5 * grace);
  make(plain / "uploads" / "young.bin", grace / 2);
  // Exactly at the grace period, which is not yet older than it.
  make(plain / "uploads" / "exact.bin", grace);
  // Two levels, both left empty once the file goes: "nested" has to be removed before "emptied"
  // can be.
  make(plain / "uploads" / "emptied" / "nested" / "old.bin", 5 * grace);
  make(plain / "uploads" / "still-used" / "young.bin", grace / 2);
  make(plain / "share-inbox" / ".hidden-old", 5 * grace);
  make(import / "job" / "old.bin", 5 * grace);
  make(import / "job" / "referenced.bin", 5 * grace);
  make(dir_ / "outside" / "old.bin", 5 * grace);
  // No age is set on the link: its real creation time already lies thirty days before `now_`, far
  // beyond the grace period.
  fs::create_symlink(dir_ / "outside", plain / "uploads" / "escape");

  // Written on purpose in forms that differ from the paths the walk produces: one goes through
  // "..", the other ends in "/". Compared as plain strings neither would match, and both files
  // would be deleted as old.
  const std::set<std::string> referenced = {
      (plain / "uploads" / "emptied" / ".." / "referenced.bin").string(),
      (import / "job" / "referenced.bin").string() + "/",
  };
  SharedContainer::purgeUnreferencedUploadSources(referenced, grace, now_);

  EXPECT_TRUE(fs::exists(plain / "uploads" / "referenced.bin"));
  EXPECT_FALSE(fs::exists(plain / "uploads" / "old.bin"));
  EXPECT_TRUE(fs::exists(plain / "uploads" / "young.bin"));
  EXPECT_TRUE(fs::exists(plain / "uploads" / "exact.bin"));
  EXPECT_FALSE(fs::exists(plain / "uploads" / "emptied"));
  EXPECT_TRUE(fs::exists(plain / "uploads" / "still-used" / "young.bin"));
  EXPECT_FALSE(fs::exists(plain / "share-inbox" / ".hidden-old"));
  EXPECT_TRUE(fs::is_directory(plain / "share-inbox"));  // a root is never deleted
  EXPECT_FALSE(fs::exists(plain / "camera"));            // missing roots are not created
  EXPECT_FALSE(fs::exists(import / "job" / "old.bin"));
  // The referenced file also keeps its directory "job", which is not empty after the pass.
  EXPECT_TRUE(fs::exists(import / "job" / "referenced.bin"));
  // The link was old and unreferenced: it goes, the directory it pointed to stays whole.
  EXPECT_FALSE(fs::exists(fs::symlink_status(plain / "uploads" / "escape")));
  // Had the walk followed the link, this file would have been deleted: it is five hours old and
  // not referenced.
  EXPECT_TRUE(fs::exists(dir_ / "outside" / "old.bin"));
}

}  // namespace
}  // namespace tw
