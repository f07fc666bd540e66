/*
 * Runs Trash on real files in a scratch directory and checks both the moved items and their info
 * files. The fixture lays out a data home and a separate "volume" directory, and keeps the items'
 * directory open as the parent that moveToTrash needs. homeEnvironment uses the system's calls, so
 * items reach the home trash; volumeEnvironment fakes only the devices and the top directory, so
 * the volume path runs without a second file system. The renames stay real except where a test
 * injects a failure.
 */
#include "platform/trash/Trash.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <system_error>

#include "core/foundation/Encoding.h"
#include "core/foundation/testing/FileContents.h"
#include "core/foundation/testing/FileSystemFaults.h"
#include "core/foundation/testing/ScratchDirectory.h"
#include "core/foundation/testing/Umask.h"
#include "platform/trash/testing/TrashEnvironments.h"

namespace tw::platform {
namespace {

namespace fs = std::filesystem;
using testing_support::contentsOf;
using testing_support::failRenameWithIOError;
using testing_support::modeOf;

// The keys of an info file, after checking its first line.
std::map<std::string, std::string> infoOf(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "[Trash Info]") << file;
  std::map<std::string, std::string> keys;
  while (std::getline(in, line)) {
    // Splitting at the first "=" keeps any later one in the value. A missing key shows up when a
    // test's at() throws.
    const auto equals = line.find('=');
    if (equals != std::string::npos) keys[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return keys;
}

std::size_t entriesIn(const fs::path& directory) {
  // A directory that cannot be opened counts as 0, so a count of zero does not prove that it
  // exists. Subdirectories count as one entry each.
  std::error_code ignored;
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator(directory, ignored), fs::directory_iterator()));
}

class TrashTest : public ::testing::Test {
 protected:
  TrashTest() {
    // Only the data home is made, not "Trash" in it, so the tests also cover its creation.
    fs::create_directories(home_);
    fs::create_directories(items_);
    parent_ = FileDescriptor(::open(items_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }

  // The environment of a user whose $XDG_DATA_HOME is in the scratch directory.
  TrashEnvironment homeEnvironment() const {
    return testing_support::trashEnvironmentWithDataHome(home_);
  }

  // The same, with the items on a volume of their own whose top directory is `volume_`.
  TrashEnvironment volumeEnvironment() const {
    auto environment = homeEnvironment();
    environment.deviceOf = [](int directory, const char*) -> std::optional<dev_t> {
      // moveToTrash asks about the home trash with AT_FDCWD and about the item with an open
      // directory, so home is on device 1 and the items on device 2.
      return directory == AT_FDCWD ? 1 : 2;
    };
    // Canonical because volumePlace compares it with a path whose links are resolved. The lambda
    // holds `this`, so the environment must not outlive the fixture.
    environment.topDirectoryOf = [this](int) { return fs::canonical(volume_); };
    return environment;
  }

  fs::path makeFile(const std::string& name, const std::string& contents) const {
    // The temporary stream closes at the end of the statement, so the contents are on file before
    // the item is moved.
    std::ofstream(items_ / name) << contents;
    return items_ / name;
  }

  // Declared first because the paths below are built from it; members are initialised in this
  // order and destroyed in reverse.
  testing_support::ScratchDirectory scratch_{"tw-trash"};
  const fs::path home_ = scratch_.path() / "data";
  const fs::path homeTrash_ = home_ / "Trash";
  const fs::path volume_ = scratch_.path() / "volume";
  const fs::path items_ = volume_ / "dir";
  FileDescriptor parent_;
  const std::string uid_ = std::to_string(::getuid());
};

TEST_F(TrashTest, FilesAndFoldersGoToTheHomeTrashWithTheirInfo) {
  // The name has a two-byte UTF-8 letter, spaces, "#" and a bare "%", which would confuse decoding
  // if it were stored as it is.
  const std::string fileName = "Caf\xC3\xA9 #1 100% done.txt";
  const fs::path file = makeFile(fileName, "contents");
  fs::create_directories(items_ / "Folder" / "inner");
  std::ofstream(items_ / "Folder" / "inner" / "x") << "x";
  // The target does not exist, so following the link instead of moving it would fail.
  fs::create_symlink("/nowhere", items_ / "link");

  const Trash trash(homeEnvironment());
  EXPECT_EQ(trash.moveToTrash(parent_.get(), fileName, file), homeTrash_ / "files" / fileName);
  EXPECT_EQ(trash.moveToTrash(parent_.get(), "Folder", items_ / "Folder"),
            homeTrash_ / "files" / "Folder");
  EXPECT_EQ(trash.moveToTrash(parent_.get(), "link", items_ / "link"),
            homeTrash_ / "files" / "link");

  EXPECT_EQ(entriesIn(items_), 0u);
  EXPECT_EQ(contentsOf(homeTrash_ / "files" / fileName), "contents");
  EXPECT_EQ(contentsOf(homeTrash_ / "files" / "Folder" / "inner" / "x"), "x");
  EXPECT_EQ(fs::read_symlink(homeTrash_ / "files" / "link"), "/nowhere");
  EXPECT_EQ(modeOf(homeTrash_ / "files"), 0700u);
  EXPECT_EQ(modeOf(homeTrash_ / "info"), 0700u);

  const auto info = infoOf(homeTrash_ / "info" / (fileName + ".trashinfo"));
  // "%" is missing from this set because the encoding itself writes it; decoding back to the full
  // path on the next line covers it.
  EXPECT_EQ(info.at("Path").find_first_of(" #\xC3"), std::string::npos) << info.at("Path");
  EXPECT_EQ(Percent::decode(info.at("Path")), file.string());
  // The real clock is in use, so only the shape of the date can be checked.
  EXPECT_TRUE(std::regex_match(info.at("DeletionDate"),
                               std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}")))
      << info.at("DeletionDate");
  EXPECT_EQ(Percent::decode(infoOf(homeTrash_ / "info" / "Folder.trashinfo").at("Path")),
            (items_ / "Folder").string());
}

TEST_F(TrashTest, ItemsOfOneNameGetNamesOfTheirOwn) {
  const Trash trash(homeEnvironment());
  // Each move takes the file away, so every round creates Report.pdf anew.
  for (const std::string contents : {"first", "second", "third"}) {
    trash.moveToTrash(parent_.get(), "Report.pdf", makeFile("Report.pdf", contents));
  }
  EXPECT_EQ(contentsOf(homeTrash_ / "files" / "Report.pdf"), "first");
  EXPECT_EQ(contentsOf(homeTrash_ / "files" / "Report (2).pdf"), "second");
  EXPECT_EQ(contentsOf(homeTrash_ / "files" / "Report (3).pdf"), "third");
  EXPECT_EQ(entriesIn(homeTrash_ / "info"), 3u);
  EXPECT_TRUE(fs::exists(homeTrash_ / "info" / "Report (3).pdf.trashinfo"));

  // A name taken only among the files (left there by another program) is passed over too.
  std::ofstream(homeTrash_ / "files" / "Notes") << "old";
  // "Notes" is free in "info", so its info file is created first; the move then finds the name
  // taken in "files".
  EXPECT_EQ(trash.moveToTrash(parent_.get(), "Notes", makeFile("Notes", "new")),
            homeTrash_ / "files" / "Notes (2)");
  // The info file of the first try must be gone, or it would describe the other program's file.
  EXPECT_FALSE(fs::exists(homeTrash_ / "info" / "Notes.trashinfo"));
  EXPECT_EQ(contentsOf(homeTrash_ / "files" / "Notes"), "old");
}

TEST_F(TrashTest, AFailedMoveLeavesNoInfoFile) {
  auto environment = homeEnvironment();
  // The failure comes at the rename, after the directories and the info file were made, so the
  // clean-up is what is tested.
  environment.renameNoReplace = failRenameWithIOError;
  const Trash trash(environment);
  makeFile("keep", "contents");
  try {
    trash.moveToTrash(parent_.get(), "keep", items_ / "keep");
    ADD_FAILURE() << "the move did not fail";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EIO);
  }
  EXPECT_EQ(contentsOf(items_ / "keep"), "contents");
  // Zero here means the info file was removed again.
  EXPECT_EQ(entriesIn(homeTrash_ / "info"), 0u);
  EXPECT_EQ(entriesIn(homeTrash_ / "files"), 0u);

  // A vanished item fails the same way.
  EXPECT_THROW(Trash(homeEnvironment()).moveToTrash(parent_.get(), "gone", items_ / "gone"),
               std::system_error);
  // The parent directory can still be read, but the lookup of "gone" fails before any info file is
  // created.
  EXPECT_EQ(entriesIn(homeTrash_ / "info"), 0u);
}

TEST_F(TrashTest, AnotherFileSystemUsesTheTrashAtItsTop) {
  // Sticky like a proper shared trash, so in the link case only the refusal to follow links can
  // rule it out.
  const fs::path elsewhere = scratch_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  ::chmod(elsewhere.c_str(), 01777);
  struct Case {
    const char* name;
    std::function<void()> prepare;
    fs::path expected;  // the trash directory used
  };
  const std::vector<Case> cases = {
      {"no shared trash", [] {}, volume_ / (".Trash-" + uid_)},
      {"shared trash with the sticky bit",
       [&] {
         fs::create_directory(volume_ / ".Trash");
         ::chmod((volume_ / ".Trash").c_str(), 01777);
       },
       volume_ / ".Trash" / uid_},
      {"shared trash without the sticky bit",
       [&] {
         fs::create_directory(volume_ / ".Trash");
         ::chmod((volume_ / ".Trash").c_str(), 0777);
       },
       volume_ / (".Trash-" + uid_)},
      {"shared trash as a link to a sticky directory",
       [&] { fs::create_directory_symlink(elsewhere, volume_ / ".Trash"); },
       volume_ / (".Trash-" + uid_)},
  };
  // One Trash serves all cases, since it looks at the volume anew on each move and keeps nothing
  // in between.
  const Trash trash(volumeEnvironment());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left. A link is removed as a link, so `elsewhere` survives.
    fs::remove_all(volume_ / ".Trash");
    fs::remove_all(volume_ / (".Trash-" + uid_));
    c.prepare();
    const fs::path file = makeFile("a b.txt", "contents");
    EXPECT_EQ(trash.moveToTrash(parent_.get(), "a b.txt", file), c.expected / "files" / "a b.txt");
    EXPECT_EQ(contentsOf(c.expected / "files" / "a b.txt"), "contents");
    // Relative to the volume's top: the item is in "dir", and the space becomes %20 while the
    // slash stays.
    EXPECT_EQ(infoOf(c.expected / "info" / "a b.txt.trashinfo").at("Path"), "dir/a%20b.txt");
    EXPECT_EQ(modeOf(c.expected), 0700u);
    EXPECT_EQ(modeOf(c.expected / "files"), 0700u);
    EXPECT_FALSE(fs::exists(homeTrash_));
    // Nothing may have been written through the link.
    EXPECT_EQ(entriesIn(elsewhere), 0u);
  }
}

TEST_F(TrashTest, AUsersVolumeTrashThatIsALinkIsRefused) {
  // The target is a directory of the same user, so the owner check would pass and only the ban on
  // links refuses it.
  fs::create_directory_symlink(scratch_.path(), volume_ / (".Trash-" + uid_));
  makeFile("keep", "contents");
  EXPECT_THROW(Trash(volumeEnvironment()).moveToTrash(parent_.get(), "keep", items_ / "keep"),
               std::system_error);
  EXPECT_EQ(contentsOf(items_ / "keep"), "contents");
  // Had the link been followed, "files" would have been created here.
  EXPECT_FALSE(fs::exists(scratch_.path() / "files"));
  EXPECT_FALSE(fs::exists(homeTrash_));
}

TEST_F(TrashTest, TheSystemFindsTheTopOfTheFileSystem) {
  const auto top = TrashEnvironment::system().topDirectoryOf(parent_.get());
  ASSERT_TRUE(top);
  const fs::path real = fs::canonical(items_);
  // A relative path that does not start with ".." shows that the top is the directory itself or
  // one of its ancestors.
  EXPECT_EQ(real.lexically_relative(*top).begin()->string().rfind("..", 0), std::string::npos)
      << *top;
  struct stat item {};
  struct stat atTop {};
  struct stat above {};
  ASSERT_EQ(::stat(real.c_str(), &item), 0);
  ASSERT_EQ(::stat(top->c_str(), &atTop), 0);
  EXPECT_EQ(atTop.st_dev, item.st_dev);
  // A top of "/" has no parent to compare; any other must have a parent on a different device.
  if (top->has_relative_path()) {
    ASSERT_EQ(::stat(top->parent_path().c_str(), &above), 0);
    EXPECT_NE(above.st_dev, item.st_dev);
  }
}

}  // namespace
}  // namespace tw::platform
