/*
 * Builds real trees in a scratch directory, walks them with scanLocal and compares the entries,
 * held back keys, withheld texts, problems and flags that come back. The fixture holds the root
 * and the options, which a test adjusts before it calls scan(). File ages are set relative to a
 * fixed kNow that is also the scan's clock, so what counts as settled does not depend on the real
 * time. Read errors and changes during the walk come from functions put into options_.calls, while
 * the permission test walks in an unprivileged child process.
 */
#include "core/sync/LocalScan.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "core/foundation/testing/ScratchDirectory.h"

namespace tw {
namespace {

namespace fs = std::filesystem;

// Whole seconds, and small enough that kNow minus a whole age is exact in a double.
constexpr double kNow = 1'800'000'000;

// The settle interval stays 0 unless a test sets it. A file of any age then counts as settled,
// since its distance from kNow is at least 0.
class LocalScanTest : public ::testing::Test {
 protected:
  LocalScanTest() : scratch_("local-scan") {
    root_.id = "5b0f3f46-3a47-4a0c-9a3e-0e6f0d7e2a11";
    root_.localPath = scratch_.path().string();
    options_.now = kNow;
  }

  fs::path at(const std::string& rel) const { return scratch_.path() / rel; }

  // A file of `size` bytes (and its missing parents) modified `age` seconds before kNow.
  void file(const std::string& rel, double age = 3600, std::size_t size = 3) {
    // Parents made here keep the real time as their modification time, which does no harm: a
    // folder is taken whatever its age.
    fs::create_directories(at(rel).parent_path());
    std::ofstream(at(rel), std::ios::binary) << std::string(size, 'x');
    // Must come after the write, which sets the modification time to the present.
    setAge(rel, age);
  }

  void folder(const std::string& rel, double age = 3600) {
    fs::create_directories(at(rel));
    setAge(rel, age);
  }

  // Splits the time into whole seconds and nanoseconds, as utimensat takes them. Rounding down
  // keeps the fraction from being negative: an age of 0.25 gives 1799999999.75, so 1799999999
  // seconds and 750000000 nanoseconds.
  void setAge(const std::string& rel, double age) {
    const double mtime = kNow - age;
    const double whole = std::floor(mtime);
    // The access time comes first, the modification time second; the scan's settling looks at the
    // second.
    const timespec times[2] = {
        {static_cast<time_t>(whole), 0},
        {static_cast<time_t>(whole), static_cast<long>((mtime - whole) * 1e9)}};
    // A failed assertion returns from this helper only: the calling test is marked as failed but
    // runs on.
    ASSERT_EQ(::utimensat(AT_FDCWD, at(rel).c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << rel;
  }

  // Walks the disk anew on each call, with the root and options as they stand at that moment.
  LocalScan scan() const { return scanLocal(root_, options_); }

  // Sorted, so that comparisons and failure messages do not depend on the hash order of the map.
  static std::set<std::string> keys(const LocalScan& scan) {
    std::set<std::string> out;
    for (const auto& [key, entry] : scan.entries) out.insert(key);
    return out;
  }

  static std::set<std::string> heldBack(const LocalScan& scan) {
    return {scan.heldBack.begin(), scan.heldBack.end()};
  }

  // The set also drops repeats: two losing twins of one key each add the same text to the scan's
  // vector.
  static std::set<std::string> withheld(const LocalScan& scan) {
    return {scan.withheld.begin(), scan.withheld.end()};
  }

  testing_support::ScratchDirectory scratch_;
  SyncRoot root_;
  ScanOptions options_;
};

TEST_F(LocalScanTest, TakesEveryItemWithItsStatAndSpelling) {
  file("Photos/Été 2024/IMG_1.JPG", 3600, 5);
  file("notes.txt", 3600, 0);
  folder("Empty");
  folder("Photos");
  // The variable hides the method of the same name already in its own initializer, hence this->.
  const LocalScan scan = this->scan();
  EXPECT_FALSE(scan.incomplete);
  EXPECT_TRUE(scan.heldBack.empty());
  EXPECT_TRUE(scan.problems.empty());
  EXPECT_TRUE(scan.withheld.empty());
  EXPECT_EQ(keys(scan), (std::set<std::string>{"photos", "photos/été 2024",
                                               "photos/été 2024/img_1.jpg", "notes.txt", "empty"}));
  // The key is in lower case, accented letters included, while rel keeps the spelling on disk.
  const LocalEntry& image = scan.entries.at("photos/été 2024/img_1.jpg");
  EXPECT_EQ(image.rel, "Photos/Été 2024/IMG_1.JPG");
  // The walk stats each item relative to its open folder; the result must equal a stat made by
  // full path.
  EXPECT_EQ(image.stat, LocalStat::of(at(image.rel)));
  EXPECT_EQ(image.stat.size, 5);
  EXPECT_DOUBLE_EQ(image.stat.mtime, kNow - 3600);
  EXPECT_FALSE(image.stat.isDirectory);
  EXPECT_EQ(scan.entries.at("photos").stat, LocalStat::of(at("Photos")));
  EXPECT_TRUE(scan.entries.at("empty").stat.isDirectory);
}

TEST_F(LocalScanTest, HoldsBackOnlyFilesModifiedWithinTheSettleInterval) {
  struct Case {
    std::string name;
    bool isFolder;
    double age;  // seconds before the scan; negative: in the future
    bool heldBack;
  };
  // Traced with the interval of 3 set below: distances of 1 and 2 seconds are less than 3 and hold
  // the file back, in the past as in the future, while exactly 3 is enough. The file a year ahead
  // is 31536000 seconds away and is taken, so a wrong clock does not hold a file back for a year.
  // The folder is exempt at any age.
  const std::vector<Case> cases = {
      {"one second old", false, 1, true},
      {"folder one second old", true, 1, false},
      {"a year ahead", false, -365.0 * 86400, false},
      {"two seconds ahead", false, -2, true},
      {"just settled", false, 3, false},
      {"an hour old", false, 3600, false},
  };
  for (const Case& c : cases) {
    if (c.isFolder) {
      folder(c.name, c.age);
    } else {
      file(c.name, c.age);
    }
  }
  options_.settleInterval = 3;
  const LocalScan scan = this->scan();
  EXPECT_FALSE(scan.incomplete);
  EXPECT_TRUE(scan.settling);
  for (const Case& c : cases) {
    // The names are in lower case already, so each one is also its key.
    EXPECT_EQ(scan.heldBack.count(c.name), c.heldBack ? 1u : 0u) << c.name;
    EXPECT_EQ(scan.entries.count(c.name), c.heldBack ? 0u : 1u) << c.name;
  }
}

TEST_F(LocalScanTest, IgnoredNamesAreNeitherTakenNorEntered) {
  // The same names once directly in the root and once in a subfolder, since the rule holds at
  // every level.
  for (const std::string& folder : {std::string(), std::string("Docs/")}) {
    file(folder + ".DS_Store");
    file(folder + "._x");
    file(folder + "~$x.docx");
    file(folder + ".Trash/inner/file");
    file(folder + ".Trash-1000/files/y");
  }
  file("Docs/kept");
  std::vector<std::string> opened;
  // Records what is opened, because missing entries alone would not show that the walk stayed out
  // of a folder.
  options_.calls.openAt = [&](int directory, const char* name, int flags) {
    opened.emplace_back(name);
    return ::openat(directory, name, flags);
  };
  const LocalScan scan = this->scan();
  EXPECT_EQ(keys(scan), (std::set<std::string>{"docs", "docs/kept"}));
  EXPECT_TRUE(scan.heldBack.empty());
  EXPECT_TRUE(scan.withheld.empty());
  EXPECT_FALSE(scan.incomplete);
  // The root is opened by its full path, a subfolder by its bare name relative to its parent's
  // descriptor.
  EXPECT_EQ(opened, (std::vector<std::string>{root_.localPath, "Docs"}));
}

TEST_F(LocalScanTest, ExcludedFoldersAreNotEnteredAndImplicitOnesAreWithheld) {
  file("Skip/a");
  file("Home/.local/share/Trash/files/old");
  file("Home/.local/share/kept");
  file("Home/app-group/db");
  // Exclusions are compared with keys, so they are written in key form although the folder on disk
  // is "Skip".
  root_.excluded = {"skip"};
  options_.implicitExclusions = {"home/.local/share/trash", "home/app-group"};
  std::vector<std::string> opened;
  options_.calls.openAt = [&](int directory, const char* name, int flags) {
    opened.emplace_back(name);
    return ::openat(directory, name, flags);
  };
  const LocalScan scan = this->scan();
  EXPECT_EQ(keys(scan), (std::set<std::string>{"home", "home/.local", "home/.local/share",
                                               "home/.local/share/kept"}));
  // "skip" is absent: an exclusion of the root leaves no trace in the scan, whereas an implicit
  // one is reported so that the folders above it are not deleted. Both texts are plain keys
  // because the items lie below a folder; directly in the root they would start with "/".
  EXPECT_EQ(withheld(scan), (std::set<std::string>{"home/.local/share/trash", "home/app-group"}));
  EXPECT_FALSE(scan.incomplete);
  for (const char* name : {"Skip", "Trash", "app-group"}) {
    EXPECT_EQ(std::count(opened.begin(), opened.end(), name), 0) << name;
  }
}

TEST_F(LocalScanTest, SymbolicLinksAreNeitherEntriesNorHeldBackNorFollowed) {
  file("target");
  file("Folder/inside");
  fs::create_symlink("target", at("link"));
  fs::create_symlink("Folder", at("folder link"));
  // If this link were followed, the walk would leave the root and run through the whole file
  // system.
  fs::create_symlink("/", at("to the top"));
  fs::create_symlink("missing", at("dangling"));
  // No file is this far from kNow, so a link mistaken for a file would show up among the held back
  // keys, and a followed one through extra keys below it. Folders need not settle, which is why
  // "folder" is still an entry.
  options_.settleInterval = 1e12;  // everything settled would be held back
  const LocalScan scan = this->scan();
  EXPECT_TRUE(scan.entries.count("folder"));
  EXPECT_EQ(heldBack(scan), (std::set<std::string>{"target", "folder/inside"}));
  EXPECT_EQ(keys(scan), (std::set<std::string>{"folder"}));
  EXPECT_FALSE(scan.incomplete);
}

// Runs the scan in a child process that has dropped to the unprivileged user `nobody` (tests run
// as root, whom permissions do not stop) and returns "key" lines and then "incomplete <0|1>".
std::vector<std::string> scanAsNobody(const SyncRoot& root, const ScanOptions& options) {
  // Carries the report from the child, whose memory the parent does not share after the fork.
  int pipe[2];
  if (::pipe(pipe) != 0) return {"pipe failed"};
  const pid_t child = ::fork();
  // The child leaves through _exit on each of its paths, so it runs neither the destructors of the
  // fixture it was copied with nor the rest of the tests.
  if (child == 0) {
    ::close(pipe[0]);
    // Only a privileged process can change its user; any other scans as the user it already is.
    if (::geteuid() == 0) {
      const passwd* nobody = ::getpwnam("nobody");
      // The groups go before the user: once setuid has given up root, the process may no longer
      // change them.
      if (nobody == nullptr || ::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 ||
          ::setuid(nobody->pw_uid) != 0) {
        ::_exit(2);
      }
    }
    const LocalScan scan = scanLocal(root, options);
    // The map has no fixed order, and the caller compares the lines as a list.
    std::set<std::string> keys;
    for (const auto& [key, entry] : scan.entries) keys.insert(key);
    std::string out;
    for (const std::string& key : keys) out += key + "\n";
    out += scan.incomplete ? "incomplete 1\n" : "incomplete 0\n";
    // A partial write counts as a failure, so a cut-off report is not compared as if it were
    // whole.
    const bool written =
        ::write(pipe[1], out.data(), out.size()) == static_cast<ssize_t>(out.size());
    ::_exit(written ? 0 : 3);
  }
  ::close(pipe[1]);
  std::string text;
  char buffer[4096];
  // Reads until end of file, which arrives because the parent has closed its own copy of the write
  // end. Reading comes before waitpid: a child with more to say than the pipe holds would
  // otherwise block in write while the parent waits for it.
  for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // The text shows the raw wait status, not the exit code: _exit(2), a failed change of user,
  // appears as 512, and _exit(3), a failed write, as 768.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return {"child failed with " + std::to_string(status)};
  }
  std::vector<std::string> lines;
  // The report ends in a newline, so the last step puts start at text.size() and ends the loop
  // without an empty line.
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

TEST_F(LocalScanTest, AnUnreadableFolderMakesTheScanIncomplete) {
  file("Open/a");
  file("Closed/b");
  // The other user must be able to pass through the root and "Open", so that "Closed" is the one
  // folder that stops it.
  fs::permissions(scratch_.path(), static_cast<fs::perms>(0755));
  fs::permissions(at("Open"), static_cast<fs::perms>(0755));
  fs::permissions(at("Closed"), static_cast<fs::perms>(0700));
  // "closed" is an entry itself, since a stat needs access to its parent only. What is missing is
  // its content, and the incomplete flag keeps "closed/b" from counting as deleted.
  EXPECT_EQ(scanAsNobody(root_, options_),
            (std::vector<std::string>{"closed", "open", "open/a", "incomplete 1"}));
  fs::permissions(at("Closed"), static_cast<fs::perms>(0755));
  EXPECT_EQ(scanAsNobody(root_, options_),
            (std::vector<std::string>{"closed", "closed/b", "open", "open/a", "incomplete 0"}));
}

TEST_F(LocalScanTest, AFolderRemovedDuringTheWalkMakesTheScanIncomplete) {
  file("Gone/a");
  file("Stays/b");
  options_.calls.openAt = [&](int directory, const char* name, int flags) {
    // Removes the folder after its parent was listed and before it is opened, so the real call
    // fails with ENOENT. Its entry was made during the listing and stays.
    if (std::string_view(name) == "Gone") fs::remove_all(at("Gone"));
    return ::openat(directory, name, flags);
  };
  const LocalScan scan = this->scan();
  EXPECT_TRUE(scan.incomplete);
  EXPECT_EQ(keys(scan), (std::set<std::string>{"gone", "stays", "stays/b"}));
}

TEST_F(LocalScanTest, InjectedReadErrorsMakeTheScanIncomplete) {
  struct Case {
    std::string name;
    ScanSystemCalls calls;
    std::set<std::string> keys;
    std::set<std::string> heldBack;
  };
  // The returned function owns a copy of the name, as it is kept in the options after this call
  // has ended.
  const auto failingOn = [](std::string failing) {
    return [failing](int directory, const char* name, int flags) {
      if (name == failing) {
        errno = EIO;
        return -1;
      }
      return ::openat(directory, name, flags);
    };
  };
  ScanSystemCalls failedOpen;
  failedOpen.openAt = failingOn("Sub");
  ScanSystemCalls failedRootOpen;
  // The root is the one folder opened by its full path, so that path is the name to fail on.
  failedRootOpen.openAt = failingOn(root_.localPath);
  ScanSystemCalls failedStat;
  failedStat.statAt = [](int directory, const char* name, struct stat* result, int flags) {
    if (std::string_view(name) == "b") {
      errno = EIO;
      return -1;
    }
    return ::fstatat(directory, name, result, flags);
  };
  ScanSystemCalls failedRead;
  // Fails on the first read of the root, which did open: no name is seen, so there are no entries
  // at all.
  failedRead.readDir = [](DIR*) -> dirent* {
    errno = EIO;
    return nullptr;
  };
  // A folder that cannot be opened is still an entry, taken from its parent's listing. A file
  // without a stat is held back instead, and the walk goes on with its siblings.
  const std::vector<Case> cases = {
      {"open", failedOpen, {"a", "b", "sub"}, {}},
      {"open root", failedRootOpen, {}, {}},
      {"stat", failedStat, {"a", "sub", "sub/c"}, {"b"}},
      {"read", failedRead, {}, {}},
  };
  file("a");
  file("b");
  file("Sub/c");
  for (const Case& c : cases) {
    options_.calls = c.calls;
    const LocalScan scan = this->scan();
    EXPECT_TRUE(scan.incomplete) << c.name;
    EXPECT_EQ(keys(scan), c.keys) << c.name;
    EXPECT_EQ(heldBack(scan), c.heldBack) << c.name;
  }
}

TEST_F(LocalScanTest, AMissingRootGivesNothingAndIncomplete) {
  // The first pass finds nothing at the path, the second a regular file, which O_DIRECTORY refuses
  // to open. Either way an empty result must not read as an emptied root.
  for (const bool isFile : {false, true}) {
    root_.localPath = (scratch_.path() / "missing").string();
    if (isFile) std::ofstream(root_.localPath) << "x";
    const LocalScan scan = this->scan();
    EXPECT_TRUE(scan.incomplete) << isFile;
    EXPECT_TRUE(scan.entries.empty()) << isFile;
    EXPECT_TRUE(scan.heldBack.empty()) << isFile;
  }
}

TEST_F(LocalScanTest, StopsFiveHundredTwelveLevelsBelowTheRoot) {
  std::string rel = "d";
  // Gives 513 nested folders, one more than the limit, with the file one level lower still.
  for (int level = 2; level <= 513; ++level) rel += "/d";
  file(rel + "/deepest");
  std::string key512 = "d";
  for (int level = 2; level <= 512; ++level) key512 += "/d";
  const LocalScan scan = this->scan();
  EXPECT_FALSE(scan.incomplete);
  // The folders at levels 1 to 512 are entries. The last of them is taken but not entered, so
  // level 513 is not seen.
  EXPECT_EQ(scan.entries.size(), 512u);
  EXPECT_TRUE(scan.entries.at(key512).stat.isDirectory);
  EXPECT_FALSE(scan.entries.count(key512 + "/d"));
  // The trailing "/" marks the content of the last folder rather than the folder itself, which is
  // synced. Reaching the limit is no read error, so the scan above counts as complete.
  EXPECT_EQ(scan.withheld, std::vector<std::string>{key512 + "/"});
}

TEST_F(LocalScanTest, TheLaterOfTwoNamesOfOneKeyIsTakenOnEveryScan) {
  // In byte order upper case comes before lower case, so the order is AB, Ab, ab and the last one
  // wins.
  file("x/AB", 3600, 1);
  file("x/Ab", 3600, 2);
  file("x/ab", 3600, 3);
  file("Caf\xC3\xA9", 3600, 4);   // composed
  file("Cafe\xCC\x81", 3600, 5);  // decomposed, earlier in byte order
  // Two folders of one key: the loser "D" is not entered, so "upper only" appears nowhere in the
  // result.
  file("D/upper only");
  file("d/lower only");
  // Repeated because the choice must not vary between passes, or the two files would replace each
  // other in sync.
  for (int run = 0; run < 5; ++run) {
    const LocalScan scan = this->scan();
    EXPECT_EQ(keys(scan), (std::set<std::string>{"x", "x/ab", "caf\xC3\xA9", "d", "d/lower only"}));
    EXPECT_EQ(scan.entries.at("x/ab").rel, "x/ab");
    EXPECT_EQ(scan.entries.at("caf\xC3\xA9").rel, "Caf\xC3\xA9");
    EXPECT_EQ(scan.entries.at("d").rel, "d");
    // The root's problems come before those of "x", as a folder is listed before its subfolders.
    // Within a folder they are in byte order, although the twins are decided from the last name
    // back.
    const std::vector<ScanProblem> expected = {
        {"Cafe\xCC\x81",
         "Cafe\xCC\x81 has the same name as Caf\xC3\xA9 apart from letter case or "
         "accents"},
        {"D", "D has the same name as d apart from letter case or accents"},
        {"x/AB", "x/AB has the same name as x/ab apart from letter case or accents"},
        {"x/Ab", "x/Ab has the same name as x/ab apart from letter case or accents"},
    };
    EXPECT_EQ(scan.problems, expected);
    // Each loser is withheld under the key it shares with the winner, with a leading "/" directly
    // in the root. "x/ab" is added twice, for "x/AB" and "x/Ab".
    EXPECT_EQ(withheld(scan), (std::set<std::string>{"/caf\xC3\xA9", "/d", "x/ab"}));
    EXPECT_FALSE(scan.incomplete);
  }
}

TEST_F(LocalScanTest, TheLaterOfTwoNamesOfOneKeyIsTakenWhetherHeldBackOrNot) {
  // In "y" the later name is still settling and in "z" the earlier one. The settled "y/Q" must not
  // step in for "y/q", or the key would change files as soon as "y/q" settles.
  file("y/Q", 3600);
  file("y/q", 1);
  file("z/R", 1);
  file("z/r", 3600);
  options_.settleInterval = 3;
  const LocalScan scan = this->scan();
  EXPECT_EQ(keys(scan), (std::set<std::string>{"y", "z", "z/r"}));
  EXPECT_EQ(heldBack(scan), std::set<std::string>{"y/q"});
  EXPECT_EQ(scan.problems,
            (std::vector<ScanProblem>{
                {"y/Q", "y/Q has the same name as y/q apart from letter case or accents"},
                {"z/R", "z/R has the same name as z/r apart from letter case or accents"}}));
  EXPECT_EQ(withheld(scan), (std::set<std::string>{"y/q", "z/r"}));
}

TEST_F(LocalScanTest, NamesThatAreNotUTF8AreProblemsAndNotEntered) {
  // The bytes FF and FE occur nowhere in valid UTF-8, so these names fail the check whatever
  // surrounds them.
  file("bad\xFF");
  file("Sub/dir\xFE/inside");
  file("Sub/good");
  const LocalScan scan = this->scan();
  EXPECT_EQ(keys(scan), (std::set<std::string>{"sub", "sub/good"}));
  EXPECT_EQ(scan.problems, (std::vector<ScanProblem>{
                               {"bad\xFF", "The name of bad\xFF is not valid UTF-8"},
                               {"Sub/dir\xFE", "The name of Sub/dir\xFE is not valid UTF-8"},
                           }));
  // Such a name gets no key, so the text is its folder's key and "/", which for the root leaves
  // "/" alone.
  EXPECT_EQ(withheld(scan), (std::set<std::string>{"/", "sub/"}));
  EXPECT_FALSE(scan.incomplete);
}

// Binds a listening Unix socket at `path`; false when the path is too long for one.
bool makeSocket(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // An equal size is refused too, because the terminating NUL needs the last byte. The address
  // starts zeroed, so copying the path alone leaves it terminated.
  if (path.native().size() >= sizeof address.sun_path) return false;
  std::copy(path.native().begin(), path.native().end(), address.sun_path);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  const bool bound =
      fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  // Closing the descriptor does not remove the socket's name from the disk, and that name is what
  // the scan is to find.
  if (fd >= 0) ::close(fd);
  return bound;
}

TEST_F(LocalScanTest, FIFOsSocketsAndDevicesAreHeldBackWithAProblem) {
  folder("Sub");
  file("Sub/kept.txt");
  ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0600), 0) << errno;
  ASSERT_EQ(::mkfifo(at("Sub/Twin").c_str(), 0600), 0) << errno;
  file("Sub/twin");  // a regular file of the FIFO's key is still taken
  // A path short enough for a socket's address: the scratch folder's may be too long.
  const fs::path socketPath = fs::path("/tmp") / ("tw-scan-" + std::to_string(::getpid()));
  // Clears a leftover of an earlier process with the same id, as bind fails on a name that exists.
  fs::remove(socketPath);
  ASSERT_TRUE(makeSocket(socketPath));
  // Renaming moves the socket itself but works only within one file system, so the scratch
  // directory has to share one with /tmp.
  fs::rename(socketPath, at("socket"));
  // Making a device needs privileges, so the expectations below include it only if the call
  // succeeded.
  const bool device = ::mknod(at("null").c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0;
  options_.settleInterval = 3;
  const LocalScan scan = this->scan();
  EXPECT_EQ(keys(scan), (std::set<std::string>{"sub", "sub/kept.txt", "sub/twin"}));
  std::set<std::string> heldBackKeys = {"pipe", "socket"};
  std::vector<ScanProblem> problems = {
      {"Sub/Twin", "Sub/Twin is not a regular file and is not synced"},
      {"pipe", "pipe is not a regular file and is not synced"},
      {"socket", "socket is not a regular file and is not synced"},
  };
  if (device) {
    heldBackKeys.insert("null");
    // The second place keeps the list sorted by rel: "Sub/Twin", "null", "pipe", "socket", with
    // upper case first.
    problems.insert(problems.begin() + 1, {"null", "null is not a regular file and is not synced"});
  }
  EXPECT_EQ(heldBack(scan), heldBackKeys);
  std::vector<ScanProblem> found = scan.problems;
  // The scan reports the root's problems before those of "Sub", so they are sorted to match the
  // expected list.
  std::sort(found.begin(), found.end(),
            [](const ScanProblem& x, const ScanProblem& y) { return x.rel < y.rel; });
  EXPECT_EQ(found, problems);
  // Only the FIFO whose key a regular file has taken is withheld; holding that key back would
  // block the file as well.
  EXPECT_EQ(withheld(scan), std::set<std::string>{"sub/twin"});
  // Nothing of it settles: no other pass is asked for.
  EXPECT_FALSE(scan.settling);
  EXPECT_FALSE(scan.incomplete);
}

TEST_F(LocalScanTest, APathTooLongIsHeldBackWithOneProblemAndWhatIsBelowItToo) {
  // Levels of 200-byte names down to a folder whose path passes the limit, a file inside it
  // and a file whose own path is the first to pass it.
  const std::string name(200, 'n');
  std::string rel = "Deep";
  // Adds levels while the next one still fits. With a root path of 30 bytes, "Deep" brings it to
  // 35 and twenty levels of 201 bytes to 4055; one more would make 4256, past the limit of 4096.
  while (root_.localPath.size() + 1 + rel.size() + 1 + name.size() < kMaxPathBytes) {
    rel += "/" + name;
  }
  const std::string lastShort = rel;
  const std::string tooLong = rel + "/" + name;
  file("short.txt");
  // The tree is made below the limit and moved into place, as a path this long cannot be made
  // by name.
  const std::string fileName(kMaxPathBytes - (root_.localPath.size() + 1 + lastShort.size() + 1),
                             'f');
  fs::create_directories(at(lastShort));
  // The path of this folder still fits. From its descriptor on, each call passes a single short
  // name, which the limit on whole paths does not touch.
  const int parent = ::open(at(lastShort).c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(parent, 0) << errno;
  ASSERT_EQ(::mkdirat(parent, name.c_str(), 0755), 0) << errno;
  const int inner = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(inner, 0) << errno;
  for (const auto& [directory, created] : {std::pair{inner, "bottom.txt"},
                                           std::pair{parent, fileName.c_str()}}) {
    const int fd = ::openat(directory, created, O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0) << errno;
    ::close(fd);
  }
  ::close(inner);
  ::close(parent);

  const LocalScan scan = this->scan();
  const std::string key = SyncRoot::key(lastShort);
  EXPECT_TRUE(scan.entries.contains(key));
  EXPECT_TRUE(scan.entries.contains("short.txt"));
  EXPECT_FALSE(scan.entries.contains(SyncRoot::key(tooLong)));
  // "bottom.txt" proves that the folder was entered through its parent's descriptor although its
  // path cannot be opened by name.
  EXPECT_EQ(heldBack(scan), (std::set<std::string>{key + "/" + fileName, key + "/" + name,
                                                   key + "/" + name + "/bottom.txt"}));
  // The file's name is sized to bring the path to exactly kMaxPathBytes, the smallest length
  // refused: in the example above 4055 + 1 + 40 = 4096.
  const std::string fileRel = lastShort + "/" + fileName;
  // One problem for each branch: "bottom.txt" has none, as its folder is reported already. The
  // name of "f" letters sorts before the one of "n" letters.
  EXPECT_EQ(scan.problems,
            (std::vector<ScanProblem>{
                {fileRel, "The path of " + fileRel + " is too long to sync"},
                {tooLong, "The path of " + tooLong + " is too long to sync"},
            }));
  // These items are held back for good, so no further pass is asked for on their account.
  EXPECT_FALSE(scan.settling);
  EXPECT_FALSE(scan.incomplete);
}

TEST_F(LocalScanTest, AFolderThatCannotBeReadIsAProblemAndOneThatWentIsNot) {
  file("a");
  file("Sub/c");
  file("Gone/d");
  root_.displayName = "Documents";
  options_.calls.openAt = [&](int directory, const char* name, int flags) {
    if (std::string_view(name) == "Sub") {
      errno = EACCES;
      return -1;
    }
    // The real open then fails with ENOENT, which makes the scan incomplete but gives no problem,
    // unlike the EACCES for "Sub".
    if (std::string_view(name) == "Gone") fs::remove_all(at("Gone"));
    return ::openat(directory, name, flags);
  };
  LocalScan scan = this->scan();
  EXPECT_TRUE(scan.incomplete);
  EXPECT_EQ(scan.problems,
            (std::vector<ScanProblem>{
                {"Sub", "Deletions and moves in Documents wait until Sub can be read"}}));
  options_.calls.openAt = [](int, const char*, int) {
    errno = EACCES;
    return -1;
  };
  scan = this->scan();
  // For the root itself the message names its path and not the display name, and rel is empty.
  EXPECT_EQ(scan.problems,
            (std::vector<ScanProblem>{
                {"", "Deletions and moves wait until " + root_.localPath + " can be read"}}));
}

TEST_F(LocalScanTest, AFileFoundUnreadableIsHeldBackUntilItChanges) {
  file("locked.txt", 3600, 4);
  file("other.txt");
  // Records the file exactly as it stands, so the next scan finds the same size and time and holds
  // it back.
  options_.unreadable["locked.txt"] = {"locked.txt", *LocalStat::of(at("locked.txt")),
                                       "Source file cannot be read: Permission denied"};
  LocalScan scan = this->scan();
  EXPECT_EQ(keys(scan), std::set<std::string>{"other.txt"});
  EXPECT_EQ(heldBack(scan), std::set<std::string>{"locked.txt"});
  EXPECT_EQ(scan.problems, (std::vector<ScanProblem>{
                               {"locked.txt",
                                "locked.txt is not synced until it changes: Source file cannot "
                                "be read: Permission denied"}}));
  EXPECT_FALSE(scan.settling);
  // The size stays at 4 bytes, so the new time alone must be enough to release the file. The
  // record is still in the options but no longer matches.
  file("locked.txt", 3000, 4);  // another modification time
  scan = this->scan();
  EXPECT_EQ(keys(scan), (std::set<std::string>{"locked.txt", "other.txt"}));
  EXPECT_TRUE(scan.problems.empty());
}

}  // namespace
}  // namespace tw
