/*
 * Checks the tracker against real files in a scratch directory and a clock that moves only when
 * told to. One table covers the decisions for writes and removals, and two further tests cover
 * spellings that are canonically equivalent and the moment at which records leave. Fixture members
 * are shared by all cases of the table, so each round first clears the disk and lets the old
 * records expire.
 */
#include "core/sync/OwnWriteTracker.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/foundation/testing/ScratchDirectory.h"

namespace tw {
namespace {

namespace fs = std::filesystem;

class OwnWriteTrackerTest : public ::testing::Test {
 protected:
  // Opening the stream truncates the file, so a second call replaces the contents. The temporary
  // stream closes at the end of the statement, and a stat taken afterwards sees the full size.
  void write(const fs::path& file, const std::string& contents) {
    std::ofstream(file, std::ios::binary) << contents;
  }
  // Sets the item's modification time to `seconds` since 1970.
  void touch(const fs::path& path, double seconds) {
    const auto whole = static_cast<std::time_t>(seconds);
    // The first element is the access time, the second the modification time; both lose their
    // fraction so that file systems with coarse times store them exactly.
    const timespec times[2] = {{whole, 0}, {whole, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
  // Throws when nothing is there, so a mistake in a test's setup shows at once instead of
  // recording an empty state.
  LocalStat statOf(const fs::path& path) { return LocalStat::of(path).value(); }

  // Members are initialised in this order: the paths need the scratch directory and the tracker
  // needs the clock.
  testing_support::ScratchDirectory scratch_{"tw-ownwrites"};
  const fs::path file_ = scratch_.path() / "file.txt";
  const fs::path folder_ = scratch_.path() / "folder";
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  OwnWriteTracker tracker_{clock_};
};

TEST_F(OwnWriteTrackerTest, DecidesByTheRecordAndWhatIsOnDisk) {
  struct Case {
    const char* name;
    std::function<void()> act;  // records and changes, then the decision below
    const fs::path* path;
    bool own;
  };
  const std::vector<Case> cases = {
      {"a written file as it was left",
       [&] {
         write(file_, "abc");
         tracker_.registerWrite(file_.string(), statOf(file_));
       },
       &file_, true},
      {"a written file whose size changed",
       [&] {
         write(file_, "abc");
         tracker_.registerWrite(file_.string(), statOf(file_));
         write(file_, "abcd");
       },
       &file_, false},
      {"a written file whose time changed",
       [&] {
         write(file_, "abc");
         // Times are set by hand because two quick writes could get the same one. The size stays
         // 3, so the second of difference alone decides.
         touch(file_, 1'600'000'000);
         tracker_.registerWrite(file_.string(), statOf(file_));
         touch(file_, 1'600'000'001);
       },
       &file_, false},
      {"a written file that is gone",
       [&] {
         write(file_, "abc");
         tracker_.registerWrite(file_.string(), statOf(file_));
         fs::remove(file_);
       },
       &file_, false},
      {"a written folder with a new modification time",
       [&] {
         fs::create_directory(folder_);
         touch(folder_, 1'600'000'000);
         tracker_.registerWrite(folder_.string(), statOf(folder_));
         // Adding a child and moving the time by 100 s makes the folder differ from its record; it
         // still counts as own because it was a directory then and is one now.
         write(folder_ / "new", "x");
         touch(folder_, 1'600'000'100);
       },
       &folder_, true},
      {"a written file 6 s later",
       [&] {
         write(file_, "abc");
         tracker_.registerWrite(file_.string(), statOf(file_));
         clock_->advance(6);
       },
       &file_, false},
      {"a written file just within the window",
       [&] {
         write(file_, "abc");
         tracker_.registerWrite(file_.string(), statOf(file_));
         // The record expires at 5 after its registration, so at 4.999 it is still found.
         clock_->advance(4.999);
       },
       &file_, true},
      {"a removal while nothing is there", [&] { tracker_.registerRemoval(file_.string()); },
       &file_, true},
      {"a removal after something reappeared",
       [&] {
         tracker_.registerRemoval(file_.string());
         write(file_, "back");
       },
       &file_, false},
      {"a removal 6 s later",
       [&] {
         tracker_.registerRemoval(file_.string());
         clock_->advance(6);
       },
       &file_, false},
      {"an entry wins over a removal",
       [&] {
         tracker_.registerRemoval(file_.string());
         write(file_, "abc");
         tracker_.registerWrite(file_.string(), statOf(file_));
       },
       &file_, true},
      {"an entry wins over a removal also when it no longer matches",
       [&] {
         // With the file gone, the removal record alone would answer true. The written record is
         // looked up first and finds nothing on disk, which gives false.
         write(file_, "abc");
         tracker_.registerWrite(file_.string(), statOf(file_));
         tracker_.registerRemoval(file_.string());
         fs::remove(file_);
       },
       &file_, false},
      {"a path never recorded", [] {}, &file_, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all accepts a path that does not exist, so the first round needs no special case.
    fs::remove_all(file_);
    fs::remove_all(folder_);
    clock_->advance(10);  // the previous case's records expire
    c.act();
    EXPECT_EQ(tracker_.isOwnWrite(c.path->string()), c.own);
    // A match does not consume the record.
    EXPECT_EQ(tracker_.isOwnWrite(c.path->string()), c.own);
  }
}

TEST_F(OwnWriteTrackerTest, CanonicallyEquivalentSpellingsAreOneKey) {
  const std::string composed = (scratch_.path() / "Caf\xC3\xA9").string();     // U+00E9
  const std::string decomposed = (scratch_.path() / "Cafe\xCC\x81").string();  // e U+0301
  write(composed, "x");
  // Only the composed spelling is created and read from disk, so the test also holds on file
  // systems that keep the two spellings apart.
  tracker_.registerWrite(decomposed, statOf(composed));
  EXPECT_TRUE(tracker_.isOwnWrite(composed));
  tracker_.registerWrite(composed, statOf(composed));
  EXPECT_EQ(tracker_.recordCount(), 1u);

  // Nothing exists under either spelling, so only the shared key can make the answer true.
  tracker_.registerRemoval(decomposed + "-gone");
  EXPECT_TRUE(tracker_.isOwnWrite(composed + "-gone"));
}

TEST_F(OwnWriteTrackerTest, RecordsLeaveAtTheFirstOperationAfterTheirExpiry) {
  EXPECT_EQ(tracker_.window(), 5.0);
  // Times below count from here. This record would expire at 5, and the renewal at 3 moves it to
  // 8, the same expiry as that of the other path.
  tracker_.registerRemoval("/a");
  clock_->advance(3);
  tracker_.registerRemoval("/b");
  tracker_.registerRemoval("/a");  // renewed: lives until 8
  EXPECT_EQ(tracker_.recordCount(), 2u);
  clock_->advance(5);  // 8: both expire now
  // Counting does not prune, so the expired records still show.
  EXPECT_EQ(tracker_.recordCount(), 2u);
  // The call prunes every expired record before its lookup, not just the one asked about, and the
  // count drops to 0.
  EXPECT_FALSE(tracker_.isOwnWrite("/b"));
  EXPECT_EQ(tracker_.recordCount(), 0u);

  OwnWriteTracker shortWindow(clock_, 0.5);
  shortWindow.registerRemoval("/c");
  clock_->advance(0.4);
  EXPECT_TRUE(shortWindow.isOwnWrite("/c"));
  // The two steps add up to the whole window, where the record no longer counts.
  clock_->advance(0.1);
  EXPECT_FALSE(shortWindow.isOwnWrite("/c"));
}

}  // namespace
}  // namespace tw
