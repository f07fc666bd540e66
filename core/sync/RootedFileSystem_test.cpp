/*
 * Runs RootedFileSystem against real folders in a scratch directory: a root, a folder outside it
 * that links in the root point to, and a data folder that holds the Trash. Most tests build a
 * small tree, attempt operations and then compare listings and file contents, so that a refused or
 * failed call is also shown to have changed nothing. The rename call is swapped to reach the paths
 * for a missing flag and for I/O errors.
 */
#include "core/sync/RootedFileSystem.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "core/foundation/testing/FileContents.h"
#include "core/foundation/testing/FileSystemFaults.h"
#include "core/foundation/testing/ScratchDirectory.h"
#include "core/foundation/testing/Umask.h"
#include "platform/trash/testing/TrashEnvironments.h"

namespace tw {
namespace {

namespace fs = std::filesystem;
using testing_support::contentsOf;
using testing_support::failRenameWithIOError;
using testing_support::refuseRenameNoReplace;

// The paths are built from `scratch_`, so it has to stay declared before them; the constructor's
// body then finds all of them ready.
class RootedFileSystemTest : public ::testing::Test {
 protected:
  RootedFileSystemTest() {
    fs::create_directories(root_);
    fs::create_directories(outside_);
    // A known file outside the root, which the tests try to reach through links and then check for
    // changes.
    std::ofstream(outside_ / "secret") << "outside";
  }

  std::shared_ptr<const platform::Trash> trash() const {
    // The data home lies in the scratch directory, so trashed items land below `homeTrash_` and
    // not in the Trash of whoever runs the tests.
    return std::make_shared<platform::Trash>(
        testing_support::trashEnvironmentWithDataHome(scratch_.path() / "data"));
  }
  RootedFileSystem rooted(RenameNoReplaceCall call = renameNoReplace) const {
    return RootedFileSystem(root_, trash(), call);
  }
  // Replaces the contents of an existing file. The parent folder must exist: a stream that fails
  // to open reports nothing here.
  void write(const std::string& relative, const std::string& contents) const {
    std::ofstream(root_ / relative) << contents;
  }
  // Everything below a directory, as relative paths with a "/" after directories.
  static std::vector<std::string> tree(const fs::path& directory) {
    std::vector<std::string> out;
    // The iterator does not descend into linked directories by default, so what lies outside is
    // not listed under a link in the root.
    for (auto it = fs::recursive_directory_iterator(directory); it != fs::end(it); ++it) {
      // is_directory() follows links, so the second test is what keeps a link to a directory from
      // being listed with a "/".
      out.push_back(it->path().lexically_relative(directory).string() +
                    (it->is_directory() && !it->is_symlink() ? "/" : ""));
    }
    // Directory iteration has no fixed order, and the tests compare whole lists.
    std::sort(out.begin(), out.end());
    return out;
  }

  testing_support::ScratchDirectory scratch_{"tw-rooted"};
  const fs::path root_ = scratch_.path() / "root";
  const fs::path outside_ = scratch_.path() / "outside";
  const fs::path homeTrash_ = scratch_.path() / "data" / "Trash";
};

// Passes only if the operation throws a RootedPathError of this kind. Another exception type is
// not caught here and fails the calling test.
template <class F>
void expectRefusal(F&& operation, RootedPathError::Kind kind) {
  try {
    operation();
    ADD_FAILURE() << "not refused";
  } catch (const RootedPathError& e) {
    EXPECT_EQ(e.kind(), kind) << e.what();
  }
}

TEST_F(RootedFileSystemTest, PathsThatNameNothingBelowTheRootAreRefused) {
  // "a" and "d" exist, so the refusals below come from the spelling of the bad path and not from a
  // missing item.
  write("a", "a");
  fs::create_directory(root_ / "d");
  const auto files = rooted();
  // Lists the whole scratch directory, so a change outside the root or in the Trash would show as
  // well.
  const auto before = tree(scratch_.path());
  // The last string is given its length, since it would otherwise end at the NUL and be the valid
  // path "a".
  for (const std::string& bad : {std::string(""), std::string("."), std::string(".."),
                                 std::string("a/../b"), std::string("a//b"), std::string("a/"),
                                 std::string("/a"), std::string("d/."), std::string("a\0b", 3)}) {
    SCOPED_TRACE(bad);
    const auto invalid = RootedPathError::Kind::invalidPath;
    expectRefusal([&] { RootedFileSystem::components(bad); }, invalid);
    expectRefusal([&] { files.createDirectories(bad); }, invalid);
    expectRefusal([&] { files.moveWithoutReplacing("a", bad); }, invalid);
    expectRefusal([&] { files.moveWithoutReplacing(bad, "c"); }, invalid);
    expectRefusal([&] { files.moveToTrash(bad); }, invalid);
  }
  EXPECT_EQ(tree(scratch_.path()), before);
  EXPECT_EQ(RootedFileSystem::components("a/b c/d"), (std::vector<std::string>{"a", "b c", "d"}));
}

// Tries each operation through a link in the root, through a plain file and through a link one
// folder further down.
TEST_F(RootedFileSystemTest, LinksAndFilesOnTheWayAreRefusedAndNothingIsWrittenOutside) {
  fs::create_directory_symlink(outside_, root_ / "link");
  write("file", "file");
  fs::create_directory(root_ / "d");
  fs::create_directory_symlink(outside_, root_ / "d" / "deeper");
  const auto files = rooted();
  const auto outsideBefore = tree(outside_);
  const auto notDirectory = RootedPathError::Kind::notDirectory;
  const auto numbered = [](std::int64_t n) { return "stolen " + std::to_string(n); };
  for (const std::string through : {"link", "file", "d/deeper"}) {
    SCOPED_TRACE(through);
    expectRefusal([&] { files.createDirectories(through + "/new"); }, notDirectory);
    // Two missing levels check that creation does not begin beyond the link either.
    expectRefusal([&] { files.createDirectories(through + "/new/newer"); }, notDirectory);
    expectRefusal([&] { files.moveWithoutReplacing("file", through + "/moved"); }, notDirectory);
    // Here the source passes through the link, while the target "stolen" is valid and free, so
    // only the walk to the source can refuse.
    expectRefusal([&] { files.moveWithoutReplacing(through + "/secret", "stolen"); }, notDirectory);
    expectRefusal([&] { files.moveToTrash(through + "/secret"); }, notDirectory);
    expectRefusal([&] { files.moveToFreeName(through + "/secret", "stolen", numbered, 3); },
                  notDirectory);
  }
  // The link itself is the last component here, so it is refused as a directory to create in.
  expectRefusal([&] { files.createDirectories("link"); }, notDirectory);
  EXPECT_EQ(tree(outside_), outsideBefore);
  EXPECT_EQ(contentsOf(outside_ / "secret"), "outside");
  EXPECT_EQ(contentsOf(root_ / "file"), "file");
  EXPECT_FALSE(fs::exists(root_ / "stolen"));
  // No "files" folder was made, so nothing reached the Trash.
  EXPECT_FALSE(fs::exists(homeTrash_ / "files"));
}

TEST_F(RootedFileSystemTest, ALinkAsTheLastComponentIsMovedAndTrashedAsTheLink) {
  fs::create_directory_symlink(outside_, root_ / "link");
  fs::create_directory_symlink(outside_, root_ / "other");
  const auto files = rooted();
  EXPECT_TRUE(files.moveWithoutReplacing("link", "renamed"));
  // The link still names its target, so the link itself was renamed.
  EXPECT_EQ(fs::read_symlink(root_ / "renamed"), outside_);
  EXPECT_EQ(files.moveToTrash("renamed"), homeTrash_ / "files" / "renamed");
  EXPECT_EQ(fs::read_symlink(homeTrash_ / "files" / "renamed"), outside_);
  // Neither the move nor the trashing touched the folder that the link points to.
  EXPECT_EQ(tree(outside_), (std::vector<std::string>{"secret"}));
  EXPECT_EQ(tree(root_), (std::vector<std::string>{"other"}));
}

TEST_F(RootedFileSystemTest, DirectoriesAreCreatedBelowTheRootEvenWhenTheRootIsALink) {
  const fs::path linkedRoot = scratch_.path() / "chosen";
  fs::create_directory_symlink(root_, linkedRoot);
  // Fixes the umask so that the mode can be checked below: 0777 less 022 is 0755.
  const testing_support::ScopedUmask umask(022);
  const RootedFileSystem files(linkedRoot, trash());
  files.createDirectories("a/b/c");
  files.createDirectories("a/b/c");  // existing ones are fine
  files.createDirectories("a/x");
  // Listed through the real folder, which shows that the directories were made behind the link.
  EXPECT_EQ(tree(root_), (std::vector<std::string>{"a/", "a/b/", "a/b/c/", "a/x/"}));
  EXPECT_EQ(testing_support::modeOf(root_ / "a" / "b" / "c"), 0755u);

  std::ofstream(root_ / "a" / "b" / "c" / "f") << "f";
  EXPECT_TRUE(files.moveWithoutReplacing("a/b/c/f", "a/x/f"));
  EXPECT_EQ(contentsOf(root_ / "a" / "x" / "f"), "f");
  EXPECT_EQ(files.moveToTrash("a/b"), homeTrash_ / "files" / "b");
  EXPECT_TRUE(fs::is_directory(homeTrash_ / "files" / "b" / "c"));
}

// Runs the same checks with the system's call and with one that refuses the flag, where the move
// has to keep its promise by other means.
TEST_F(RootedFileSystemTest, MovesNeverReplaceWithTheFlagOrWithoutIt) {
  for (const auto call :
       {RenameNoReplaceCall{renameNoReplace}, RenameNoReplaceCall{refuseRenameNoReplace}}) {
    SCOPED_TRACE(call == refuseRenameNoReplace ? "flag refused" : "flag");
    // Each round starts from a fresh tree, since the successful moves at the end of the previous
    // one changed it.
    fs::remove_all(root_);
    fs::create_directories(root_ / "dir" / "sub");
    write("dir/sub/inside", "inside");
    write("file", "file");
    write("other", "other");
    fs::create_directory(root_ / "empty");
    const auto files = rooted(call);
    const auto before = tree(root_);
    EXPECT_FALSE(files.moveWithoutReplacing("file", "other"));
    EXPECT_FALSE(files.moveWithoutReplacing("file", "dir"));
    EXPECT_FALSE(files.moveWithoutReplacing("dir", "other"));
    // A plain rename() would replace an empty directory with another directory, so this case needs
    // the refusal even though nothing would be lost.
    EXPECT_FALSE(files.moveWithoutReplacing("dir", "empty"));
    EXPECT_EQ(tree(root_), before);
    EXPECT_EQ(contentsOf(root_ / "file"), "file");
    EXPECT_EQ(contentsOf(root_ / "other"), "other");

    EXPECT_TRUE(files.moveWithoutReplacing("file", "dir/sub/file"));
    // Takes along the file moved in just before, so "moved" ends up with both "file" and "inside".
    EXPECT_TRUE(files.moveWithoutReplacing("dir/sub", "moved"));
    EXPECT_EQ(tree(root_), (std::vector<std::string>{"dir/", "empty/", "moved/", "moved/file",
                                                     "moved/inside", "other"}));
    EXPECT_EQ(contentsOf(root_ / "moved" / "file"), "file");
    // A missing parent is a failure of the system, not an occupied target, so it throws instead of
    // returning false.
    EXPECT_THROW(files.moveWithoutReplacing("missing/x", "y"), std::system_error);
  }
}

TEST_F(RootedFileSystemTest, MovesToTheFirstFreeNameBesideTheItem) {
  fs::create_directory(root_ / "d");
  // Each file holds its own name, so the contents tell later which one was moved.
  for (const char* name : {"d/f", "d/f copy", "d/f copy 2"}) write(name, name);
  const auto files = rooted();
  const auto nth = [](std::int64_t n) { return "f copy " + std::to_string(n); };
  // "f copy" and "f copy 2" are taken, so n = 3 gives the first free name, which is also the last
  // one allowed.
  EXPECT_EQ(files.moveToFreeName("d/f", "f copy", nth, 3), "f copy 3");
  EXPECT_EQ(contentsOf(root_ / "d/f copy 3"), "d/f");
  write("d/f", "again");
  // Now all names up to the limit are taken, so the call throws and "d/f" stays where it is.
  EXPECT_THROW(files.moveToFreeName("d/f", "f copy", nth, 3), std::system_error);
  EXPECT_EQ(tree(root_ / "d"), (std::vector<std::string>{"f", "f copy", "f copy 2", "f copy 3"}));
  EXPECT_EQ(contentsOf(root_ / "d/f"), "again");
}

// An I/O error must arrive with its code, and not as the false that means an occupied target.
TEST_F(RootedFileSystemTest, IOErrorsAreThrownAndLeaveEverythingInPlace) {
  write("file", "file");
  const auto files = rooted(failRenameWithIOError);
  try {
    files.moveWithoutReplacing("file", "moved");
    ADD_FAILURE() << "the move did not fail";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EIO);
  }
  EXPECT_EQ(tree(root_), (std::vector<std::string>{"file"}));
}

TEST_F(RootedFileSystemTest, ContainsPathsAtAndBelowTheRootByTheirText) {
  // This root need not exist, since contains() works on the text alone.
  const RootedFileSystem files("/home/u/Sync", trash());
  // "/home/u/Sync/../Other" becomes "/home/u/Other" and is outside, while
  // "/home/u/Sync/a/../../Sync/b" becomes "/home/u/Sync/b" and is inside.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/home/u/Sync", true},
      {"/home/u/Sync/", true},
      {"/home/u/Sync/a/b", true},
      {"/home/u/Sync/./a", true},
      {"/home/u/Sync2", false},
      {"/home/u/Syn", false},
      {"/home/u", false},
      {"/home/u/Sync/../Other", false},
      {"/home/u/Sync/a/../../Sync/b", true},
      {"Sync/a", false},
      {"/", false},
  };
  for (const auto& [path, inside] : cases) EXPECT_EQ(files.contains(path), inside) << path;
  // A root spelled with a trailing "/" ends in an empty component, which must not be compared with
  // "a".
  EXPECT_TRUE(RootedFileSystem("/home/u/Sync/", trash()).contains("/home/u/Sync/a"));
}

}  // namespace
}  // namespace tw
