#include "core/foundation/FileSystem.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <vector>

#include "core/foundation/testing/FileContents.h"
#include "core/foundation/testing/FileSystemFaults.h"
#include "core/foundation/testing/ScratchDirectory.h"
#include "core/foundation/testing/Umask.h"

namespace tw {
namespace {

namespace fs = std::filesystem;
using testing_support::contentsOf;
using testing_support::failRenameWithIOError;
using testing_support::modeOf;
using testing_support::refuseRenameNoReplace;
using testing_support::ScopedUmask;

class FileSystemTest : public ::testing::Test {
 protected:
  testing_support::ScratchDirectory scratch_{"tw-fs"};
  // Declared after `scratch_`, because members are initialised in that order and this one reads
  // its path.
  const fs::path dir_ = scratch_.path();
};

TEST_F(FileSystemTest, CreatedDirectoriesGetExactlyTheirModeWhateverTheUmask) {
  struct Case {
    mode_t umask;
    unsigned mode;
  };
  // Umask 077 would cut 0750 to 0700 without the chmod. Umask 0277 would cut 0700 to 0500, a
  // parent in which an ordinary user could not create the next directory.
  for (const Case c :
       {Case{022, 0700}, Case{077, 0700}, Case{022, 0750}, Case{077, 0750}, Case{0277, 0700}}) {
    SCOPED_TRACE(testing::Message() << "umask " << std::oct << c.umask << " mode " << c.mode);
    const fs::path top = dir_ / "a";
    {
      // The block limits the mask to the call under test, so the checks and the removal run
      // outside it.
      const ScopedUmask mask(c.umask);
      ASSERT_FALSE(createDirectories(top / "b" / "c", c.mode));
    }
    for (const fs::path& created : {top, top / "b", top / "b" / "c"}) {
      EXPECT_EQ(modeOf(created), c.mode) << created;
    }
    // Removed for the next case, since a directory that exists already would keep its old mode.
    fs::remove_all(top);
  }
}

TEST_F(FileSystemTest, ExistingDirectoriesKeepTheirModeAndAFileInTheWayFails) {
  const fs::path existing = dir_ / "existing";
  fs::create_directories(existing);
  ::chmod(existing.c_str(), 0755);
  // The default mode is 0700, so an unwanted chmod would show as a change from 0755.
  EXPECT_FALSE(createDirectories(existing));
  // The recursion stops at the existing parent, and just the new directory gets 0700.
  EXPECT_FALSE(createDirectories(existing / "new"));
  EXPECT_EQ(modeOf(existing), 0755u);
  EXPECT_EQ(modeOf(existing / "new"), 0700u);

  const fs::path file = dir_ / "file";
  { std::ofstream(file) << "x"; }
  // A regular file cannot hold a directory, so creating one below it must report an error.
  EXPECT_TRUE(createDirectories(file / "below"));
}

// Only a regular file opens, at once whatever it is; a link is followed unless O_NOFOLLOW is
// asked for; the descriptor reads, and copies, the whole file.
TEST_F(FileSystemTest, RegularFilesOpenAndNothingElseBlocksOrOpens) {
  std::ofstream(dir_ / "file") << "contents";
  fs::create_symlink("file", dir_ / "link");
  // A FIFO without a writer: an ordinary blocking open for reading would hang the test here.
  ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0) << errno;
  fs::create_directory(dir_ / "folder");
  // A folder and /dev/null can be opened for reading, so their EINVAL comes from the fstat check
  // and not from the open. The link appears twice, followed with flags 0 and refused with
  // O_NOFOLLOW.
  const struct {
    fs::path path;
    int flags;
    std::error_code error;
  } cases[] = {
      {dir_ / "file", 0, {}},
      {dir_ / "link", 0, {}},
      {dir_ / "link", O_NOFOLLOW, std::error_code(ELOOP, std::generic_category())},
      {dir_ / "pipe", 0, std::make_error_code(std::errc::invalid_argument)},
      {dir_ / "folder", 0, std::make_error_code(std::errc::invalid_argument)},
      {"/dev/null", 0, std::make_error_code(std::errc::invalid_argument)},
      {dir_ / "missing", 0, std::error_code(ENOENT, std::generic_category())},
  };
  for (const auto& c : cases) {
    std::error_code error;
    const FileDescriptor file = openRegularFile(c.path, c.flags, error);
    EXPECT_EQ(error, c.error) << c.path;
    EXPECT_EQ(file.valid(), !c.error) << c.path;
    if (!file.valid()) continue;
    // The flag that kept the open from waiting must be gone from the descriptor handed out.
    EXPECT_EQ(::fcntl(file.get(), F_GETFL) & O_NONBLOCK, 0) << c.path;
    const fs::path copy = dir_ / "copy";
    // O_TRUNC empties the copy left by the case before, so old contents cannot pass for new ones.
    const FileDescriptor to(::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    EXPECT_FALSE(copyContents(file.get(), to.get())) << c.path;
    EXPECT_EQ(contentsOf(copy), "contents") << c.path;
  }
}

TEST_F(FileSystemTest, UmaskIsReadWithoutChangingIt) {
  // The three masks give new files the modes 0644, 0600 and 0666.
  for (const mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}}) {
    const ScopedUmask scoped(mask);
    EXPECT_EQ(currentUmask(), mask);
    EXPECT_EQ(currentUmask(), mask);  // reading left it as it was
    EXPECT_EQ(userFileMode(), 0666u & ~mask);
  }
}

TEST_F(FileSystemTest, ReplacedFileGetsItsModeAndLeavesNoTemporaryFile) {
  // With no umask bits set, 0600 below can come just from the mode passed to the function, not
  // from the mask.
  const ScopedUmask umask(0);
  const fs::path file = dir_ / "state.json";
  ASSERT_FALSE(replaceFile(file, "first"));
  EXPECT_EQ(contentsOf(file), "first");
  EXPECT_EQ(modeOf(file), 0600u);
  ASSERT_FALSE(replaceFile(file, std::string(100'000, 'x'), 0640));
  EXPECT_EQ(contentsOf(file), std::string(100'000, 'x'));
  EXPECT_EQ(modeOf(file), 0640u);
  // Empty contents skip the write loop altogether, yet the old file must still be replaced by an
  // empty one.
  ASSERT_FALSE(replaceFile(file, ""));
  EXPECT_EQ(contentsOf(file), "");
  // One entry, state.json itself: three replacements left no temporary file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(FileSystemTest, FailedReplacementKeepsWhatWasThere) {
  // A directory in the file's place cannot be replaced by a file.
  const fs::path occupied = dir_ / "occupied";
  fs::create_directory(occupied);
  // The temporary file is written in full before the rename fails, so this also covers its
  // removal.
  EXPECT_EQ(replaceFile(occupied, "new"), std::errc::is_a_directory);
  EXPECT_TRUE(fs::is_directory(occupied));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);

  // Here the temporary file itself cannot be created, and the missing directory must not be made
  // for it.
  EXPECT_EQ(replaceFile(dir_ / "missing" / "state.json", "new"),
            std::errc::no_such_file_or_directory);
  EXPECT_FALSE(fs::exists(dir_ / "missing"));
}

TEST_F(FileSystemTest, MovesNeverReplaceWithTheFlagOrWithoutIt) {
  enum class Kind { file, directory, link };
  // Directories get a file inside, so they are not empty and can be told apart. Links point to
  // names that do not exist, so a check that followed them would take an occupied name for a free
  // one.
  const auto make = [](const fs::path& path, Kind kind, const std::string& marker) {
    switch (kind) {
      case Kind::file:
        std::ofstream(path) << marker;
        break;
      case Kind::directory:
        fs::create_directory(path);
        std::ofstream(path / "inside") << marker;
        break;
      case Kind::link:
        fs::create_symlink("target-" + marker, path);
        break;
    }
  };
  const auto marker = [](const fs::path& path) {
    // Links are asked about first, because is_directory and reading the contents would follow
    // them.
    if (fs::is_symlink(path)) return fs::read_symlink(path).string();
    return contentsOf(fs::is_directory(path) ? path / "inside" : path);
  };
  // Two calls, three kinds of item and three kinds of occupant make 18 rounds. With the flag
  // refused, files and links go through link and unlink, directories through look and rename.
  for (const auto call :
       {RenameNoReplaceCall{renameNoReplace}, RenameNoReplaceCall{refuseRenameNoReplace}}) {
    for (const Kind kind : {Kind::file, Kind::directory, Kind::link}) {
      for (const Kind occupant : {Kind::file, Kind::directory, Kind::link}) {
        SCOPED_TRACE(testing::Message()
                     << "flag refused " << (call == refuseRenameNoReplace) << " kind "
                     << static_cast<int>(kind) << " occupant " << static_cast<int>(occupant));
        const fs::path from = dir_ / "from";
        const fs::path to = dir_ / "to";
        make(from, kind, "from");
        make(to, occupant, "to");
        // False is the answer for a taken name; the two checks after it make sure neither side
        // changed.
        EXPECT_FALSE(moveWithoutReplacing(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), call));
        EXPECT_EQ(marker(from), kind == Kind::link ? "target-from" : "from");
        EXPECT_EQ(marker(to), occupant == Kind::link ? "target-to" : "to");

        // With the occupant gone, the same item must now move.
        fs::remove_all(to);
        struct stat before {};
        ASSERT_EQ(::lstat(from.c_str(), &before), 0);
        EXPECT_TRUE(moveWithoutReplacing(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), call));
        // symlink_status looks at the link itself; a plain exists would report a dangling link as
        // gone even if it were still there.
        EXPECT_FALSE(fs::exists(fs::symlink_status(from)));
        EXPECT_EQ(marker(to), kind == Kind::link ? "target-from" : "from");
        struct stat after {};
        ASSERT_EQ(::lstat(to.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);  // moved, not copied
        // The link fall-back raises a file's count from 1 to 2 and the unlink brings it back to 1;
        // a leftover second name would show here.
        EXPECT_EQ(after.st_nlink, before.st_nlink);
        fs::remove_all(to);
      }
    }
  }
}

TEST_F(FileSystemTest, MovesRelativeToDirectoryDescriptorsAndReportFailures) {
  fs::create_directory(dir_ / "a");
  fs::create_directory(dir_ / "b");
  std::ofstream(dir_ / "a" / "file") << "x";
  const int a = ::open((dir_ / "a").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const int b = ::open((dir_ / "b").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  // Both names are relative to their own descriptor, so the file goes from a/file to b/moved.
  EXPECT_TRUE(moveWithoutReplacing(a, "file", b, "moved"));
  EXPECT_EQ(contentsOf(dir_ / "b" / "moved"), "x");

  // With the flag the rename itself reports the missing source; with the flag refused, the look at
  // the source before the fall-backs does. The caller sees ENOENT either way.
  for (const auto call :
       {RenameNoReplaceCall{renameNoReplace}, RenameNoReplaceCall{refuseRenameNoReplace}}) {
    try {
      moveWithoutReplacing(a, "missing", b, "other", call);
      ADD_FAILURE() << "a missing source moved";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    }
  }
  try {
    // EIO does not say the flag is unsupported, so no fall-back may run, and the file must stay
    // where it was.
    moveWithoutReplacing(b, "moved", a, "back", failRenameWithIOError);
    ADD_FAILURE() << "an I/O error went unnoticed";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EIO);
  }
  EXPECT_EQ(contentsOf(dir_ / "b" / "moved"), "x");
  ::close(a);
  ::close(b);
}

TEST_F(FileSystemTest, DirectoriesBelowABaseAreOpenedWithoutFollowingLinks) {
  // base/real/sub, base/file, base/link -> outside, base/real/inner -> outside
  const fs::path base = dir_ / "base";
  const fs::path outside = dir_ / "outside";
  fs::create_directories(base / "real" / "sub");
  fs::create_directories(outside / "sub");
  std::ofstream(base / "file") << "file";
  fs::create_directory_symlink(outside, base / "link");
  fs::create_directory_symlink(outside, base / "real" / "inner");
  const FileDescriptor baseDirectory(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(baseDirectory.valid());

  // A negative marker cannot clash with a real errno value, which is positive.
  constexpr int kLink = -1;
  struct Case {
    std::vector<std::string> names;
    bool create;
    int error;                 // 0: opened; kLink: ELOOP or ENOTDIR, as the kernel reports a link
    std::string createdBelow;  // what then exists below the base
  };
  // The order matters: real/new/deeper is first asked for without `create`, while it is missing,
  // and then made. The link cases with `create` set check that the walk stops at the link, whether
  // it comes first or after a real directory, before anything is created behind it.
  const std::vector<Case> cases = {
      {{}, false, 0, ""},
      {{"real", "sub"}, false, 0, "real/sub"},
      {{"real", "new", "deeper"}, false, ENOENT, ""},
      {{"real", "new", "deeper"}, true, 0, "real/new/deeper"},
      {{"link"}, false, kLink, ""},
      {{"link", "sub"}, true, kLink, ""},
      {{"real", "inner", "made"}, true, kLink, ""},
      {{"file", "below"}, true, ENOTDIR, ""},
      {{"file"}, false, ENOTDIR, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "names " << c.names.size() << " create " << c.create
                                    << " expected errno " << c.error);
    std::error_code error;
    const FileDescriptor opened = openDirectoryBelow(baseDirectory.get(), c.names, c.create, error);
    EXPECT_EQ(opened.valid(), c.error == 0);
    // Opening a link with both O_DIRECTORY and O_NOFOLLOW may be reported either way, so both
    // values pass.
    if (c.error == kLink) {
      EXPECT_TRUE(error.value() == ELOOP || error.value() == ENOTDIR) << error.message();
    } else {
      EXPECT_EQ(error.value(), c.error);
    }
    if (opened.valid()) {
      struct stat reached {};
      struct stat expected {};
      ASSERT_EQ(::fstat(opened.get(), &reached), 0);
      ASSERT_EQ(::stat((base / c.createdBelow).c_str(), &expected), 0);
      // The same inode shows that the walk ended in the directory meant; for no names that is the
      // base itself.
      EXPECT_EQ(reached.st_ino, expected.st_ino);
    }
  }
  // Nothing was made through the links.
  EXPECT_FALSE(fs::exists(outside / "made"));
  // The one entry is "sub", made during the setup.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
}

// A taken directory that a fall-back rename found non-empty: the name "taken" is refused so.
int refuseTakenAsNotEmpty(int fromDirectory, const char* fromName, int toDirectory,
                          const char* toName) {
  // Sets errno and returns -1 as the system call would. ENOTEMPTY is not EEXIST, so
  // moveWithoutReplacing throws it instead of returning false, and moveToFreeName has to catch it
  // and go on to the next name.
  if (std::string_view(toName) == "taken") {
    errno = ENOTEMPTY;
    return -1;
  }
  return renameNoReplace(fromDirectory, fromName, toDirectory, toName);
}

TEST_F(FileSystemTest, MovesToTheFirstFreeNameAndReplaceNothing) {
  const auto nth = [](std::int64_t n) { return "taken " + std::to_string(n); };
  const int dir = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  // The first two calls find "taken" occupied through a false result, the third through the
  // exception.
  for (const auto call :
       {RenameNoReplaceCall{renameNoReplace}, RenameNoReplaceCall{refuseRenameNoReplace},
        RenameNoReplaceCall{refuseTakenAsNotEmpty}}) {
    for (const bool directory : {false, true}) {
      SCOPED_TRACE(testing::Message() << "directory " << directory);
      if (directory) {
        fs::create_directory(dir_ / "item");
        std::ofstream(dir_ / "item" / "inside") << "item";
      } else {
        std::ofstream(dir_ / "item") << "item";
      }
      std::ofstream(dir_ / "taken") << "first";
      fs::create_directory(dir_ / "taken 2");
      std::ofstream(dir_ / "taken 2" / "inside") << "second";
      // n = 1 tries "taken", n = 2 tries "taken 2", and n = 3, the last number allowed, succeeds.
      EXPECT_EQ(moveToFreeName(dir, "item", dir, "taken", nth, 3, call), "taken 3");
      EXPECT_EQ(contentsOf(dir_ / (directory ? "taken 3/inside" : "taken 3")), "item");
      EXPECT_EQ(contentsOf(dir_ / "taken"), "first");
      EXPECT_EQ(contentsOf(dir_ / "taken 2" / "inside"), "second");

      // Every name taken: nothing moves.
      try {
        // With a limit of 2 both candidates are occupied, so the search runs out and throws
        // EEXIST.
        moveToFreeName(dir, "taken 3", dir, "taken", nth, 2, call);
        ADD_FAILURE() << "moved with every name taken";
      } catch (const std::system_error& e) {
        EXPECT_EQ(e.code(), std::errc::file_exists);
      }
      EXPECT_EQ(contentsOf(dir_ / (directory ? "taken 3/inside" : "taken 3")), "item");
      // A limit of 1 tries just the first name, and `nth` is not called.
      EXPECT_EQ(moveToFreeName(dir, "taken 3", dir, "free", nth, 1, call), "free");
      fs::remove_all(dir_ / "free");
      fs::remove_all(dir_ / "taken");
      fs::remove_all(dir_ / "taken 2");
    }
  }

  // Other failures end the search at once.
  std::ofstream(dir_ / "item") << "item";
  // Neither ENOENT nor EIO means a taken name, so the first attempt must throw, although the limit
  // would allow ten.
  for (const auto& [from, call, error] :
       {std::tuple{"missing", RenameNoReplaceCall{renameNoReplace}, ENOENT},
        std::tuple{"item", RenameNoReplaceCall{failRenameWithIOError}, EIO}}) {
    try {
      moveToFreeName(dir, from, dir, "target", nth, 10, call);
      ADD_FAILURE() << "a failure went unnoticed";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), error);
    }
  }
  EXPECT_EQ(contentsOf(dir_ / "item"), "item");
  ::close(dir);
}

TEST_F(FileSystemTest, MovesBetweenFileSystemsFailAndCopyNothing) {
  const fs::path other = "/dev/shm";
  struct stat here {};
  struct stat there {};
  // Equal device numbers mean one file system, where the move would simply succeed and prove
  // nothing.
  if (::stat(dir_.c_str(), &here) != 0 || ::stat(other.c_str(), &there) != 0 ||
      here.st_dev == there.st_dev) {
    GTEST_SKIP() << "no second file system at " << other;
  }
  std::ofstream(dir_ / "file") << "x";
  // The process id keeps test runs going on at the same time from using one name in the shared
  // directory.
  const fs::path to = other / ("tw-fs-" + std::to_string(::getpid()));
  // With the flag, the rename reports EXDEV; with it refused, linkat does, and that error does not
  // count as missing hard-link support, so no plain rename follows.
  for (const auto call :
       {RenameNoReplaceCall{renameNoReplace}, RenameNoReplaceCall{refuseRenameNoReplace}}) {
    try {
      moveWithoutReplacing(AT_FDCWD, (dir_ / "file").c_str(), AT_FDCWD, to.c_str(), call);
      ADD_FAILURE() << "moved across file systems";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), EXDEV);
    }
    // Nothing at the destination and the source intact: the failed move left no partial copy
    // behind.
    EXPECT_FALSE(fs::exists(to));
    EXPECT_EQ(contentsOf(dir_ / "file"), "x");
  }
}

}  // namespace
}  // namespace tw
