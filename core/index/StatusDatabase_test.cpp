/*
 * Exercises the state texts and the status database against real SQLite files in a temporary
 * directory. Many tests write through StatusDatabase and read back through it; others open a
 * second, raw connection to inspect stored columns or plant rows the class would not write. The
 * path tests pair each folder with siblings whose names share its prefix, and the last test forks
 * a writer to check that batches appear whole to another process.
 */
#include "core/index/StatusDatabase.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "core/foundation/testing/Umask.h"
#include "core/index/LocalIndex.h"

namespace tw {
namespace {

namespace fs = std::filesystem;

class StatusDatabaseTest : public ::testing::Test {
 protected:
  // Only picks a name; opening a database creates the directory. The process id and random number
  // keep parallel runs apart.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tw-status-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(std::random_device{}()));
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The extra "db" level does not exist yet either, so opening has to create more than one
  // directory.
  fs::path url() const { return dir_ / "db" / "status.sqlite"; }
  fs::path dir_;
};

TEST(PathStatusTest, RawValuesAreExact) {
  // Running over kAllPathStatuses makes every listed state survive the round trip.
  for (auto status : kAllPathStatuses) EXPECT_EQ(pathStatusFromRaw(rawValue(status)), status);
  EXPECT_EQ(rawValue(PathStatus::conflict), "conflict");
  EXPECT_EQ(badgeIdentifier(PathStatus::excluded), "excluded");
  EXPECT_EQ(pathStatusFromRaw("Synced"), std::nullopt);
  EXPECT_EQ(pathStatusFromRaw(""), std::nullopt);
}

TEST_F(StatusDatabaseTest, IndexAndStatusDatabasesArePrivateWhateverTheUmask) {
  // Under 022, a file created with the usual 0666 would end up 0644, so the 0600 check fails
  // unless the mode is restricted explicitly.
  for (const mode_t umask : {mode_t{022}, mode_t{077}}) {
    SCOPED_TRACE(testing::Message() << "umask " << std::oct << umask);
    const fs::path db = dir_ / ("db-" + std::to_string(umask));
    // Must be in force before the databases open, since a umask acts when files are created.
    const testing_support::ScopedUmask mask(umask);
    {
      LocalIndex index(db / "index.sqlite");
      TransferRecord record;
      record.id = "t1";
      record.payload = bytesOf("{\"sourcePath\":\"/home/a/secret.pdf\"}");
      index.insertTransfer(record, std::nullopt);
      StatusDatabase status(db / "status.sqlite");
      status.set(PathStatus::synced, "/home/a/secret.pdf");
      // Both databases are still open here, so any side files SQLite keeps next to them are
      // checked as well.
      for (const auto& entry : fs::directory_iterator(db)) {
        EXPECT_EQ(testing_support::modeOf(entry.path()), 0600u) << entry.path();
      }
    }
    EXPECT_EQ(testing_support::modeOf(db), 0700u);
  }
}

TEST_F(StatusDatabaseTest, OpeningCreatesTheDirectoryAndBothTables) {
  StatusDatabase db(url());
  SQLiteDatabase raw(url());
  // The ordered subquery and group_concat fold the table names into one string, so an unexpected
  // extra table would also fail the comparison.
  const auto tables = raw.query(
      "SELECT group_concat(name) AS names FROM "
      "(SELECT name FROM sqlite_master WHERE type='table' ORDER BY name)");
  EXPECT_EQ(tables.at(0).string("names"), "roots,status");
}

TEST_F(StatusDatabaseTest, SetKeepsTheItemIdWhenNoneIsGiven) {
  auto clock = std::make_shared<ManualClock>(Date{1000});
  StatusDatabase db(url(), clock);
  db.set(PathStatus::queued, "/r/a.txt", "item-1");
  // The second write happens at 1000 + 5, which shows below that updated_at moves even though the
  // item id is kept.
  clock->advance(5);
  db.set(PathStatus::synced, "/r/a.txt");
  EXPECT_EQ(db.status("/r/a.txt"), PathStatus::synced);
  EXPECT_EQ(db.itemId("/r/a.txt"), "item-1");
  SQLiteDatabase raw(url());
  EXPECT_EQ(raw.query("SELECT updated_at FROM status").at(0).date("updated_at"), Date{1005});
  EXPECT_EQ(db.status("/r/missing"), std::nullopt);
  EXPECT_EQ(db.itemId("/r/missing"), std::nullopt);
}

TEST_F(StatusDatabaseTest, AggregatePrecedenceAndPrefixRules) {
  StatusDatabase db(url());
  db.setMany({{"/r/a", PathStatus::synced, std::nullopt},
              {"/r/a/b", PathStatus::error, std::nullopt},
              {"/r/ab", PathStatus::conflict, std::nullopt}});
  EXPECT_EQ(db.aggregateStatus("/r/a"), PathStatus::error);
  db.remove("/r/a/b", false);
  // With the error row gone, a wrongly included "/r/ab" would turn this into conflict; the check
  // before it could not tell, since error outranks conflict.
  EXPECT_EQ(db.aggregateStatus("/r/a"), PathStatus::synced);
  // "/r" has no row of its own, so the answer comes entirely from the rows below it.
  EXPECT_EQ(db.aggregateStatus("/r"), PathStatus::conflict);
  EXPECT_EQ(db.aggregateStatus("/nothing"), std::nullopt);

  // The precedence, one state at a time added below a folder.
  const std::vector<PathStatus> order = {PathStatus::synced,   PathStatus::excluded,
                                         PathStatus::queued,   PathStatus::syncing,
                                         PathStatus::conflict, PathStatus::error};
  // Earlier rows stay, so each step adds a state that must outrank all before it: at i = 2,
  // synced, excluded and queued are present and queued wins.
  for (std::size_t i = 0; i < order.size(); ++i) {
    db.set(order[i], "/p/" + std::to_string(i));
    EXPECT_EQ(db.aggregateStatus("/p"), order[i]) << i;
  }
}

TEST_F(StatusDatabaseTest, UnknownStateTextsAreAbsent) {
  StatusDatabase db(url());
  {
    SQLiteDatabase raw(url());
    // Written through a raw connection because set stores only the texts of rawValue. "Synced"
    // differs from a known state by case alone.
    raw.run("INSERT INTO status VALUES ('/x/1', 'Synced', NULL, 0), ('/x/2', 'bogus', NULL, 0)");
  }
  EXPECT_EQ(db.status("/x/1"), std::nullopt);
  EXPECT_EQ(db.aggregateStatus("/x"), std::nullopt);
}

TEST_F(StatusDatabaseTest, RecursiveRemovalStopsAtTheSeparator) {
  StatusDatabase db(url());
  const std::string accented = "/r/cafe\xCC\x81";  // "café" with a combining accent
  // Names that are not valid UTF-8 (as a Linux file system allows): a lone continuation byte,
  // a lead byte without its continuation, a cut sequence.
  const std::vector<std::string> bases = {"/r/a", accented, "/r/x\x80y", "/r/\xC3z", "/r/\xE2\x82"};
  // SQLite's default collation compares text byte by byte, so names that are not valid UTF-8 still
  // have a definite place in the range.
  for (const std::string& base : bases) {
    db.set(PathStatus::synced, base);
    db.set(PathStatus::synced, base + "/b/c");
    // Shares the prefix but has no separator after it, so it must survive the recursive removal.
    db.set(PathStatus::synced, base + "b");
    // The strongest state sits only below the folder, so the aggregate is error only if
    // descendants are read.
    db.set(PathStatus::error, base + "/e");
    EXPECT_EQ(db.aggregateStatus(base), PathStatus::error) << base;
    db.remove(base, true);
    EXPECT_EQ(db.status(base), std::nullopt) << base;
    EXPECT_EQ(db.status(base + "/b/c"), std::nullopt) << base;
    EXPECT_EQ(db.status(base + "b"), PathStatus::synced) << base;
  }
  db.set(PathStatus::synced, "/q/x");
  db.clearRoot("/q");
  EXPECT_EQ(db.status("/q/x"), std::nullopt);
}

TEST_F(StatusDatabaseTest, SiblingsThatSortNextToTheSeparatorStayOutside) {
  StatusDatabase db(url());
  // "-", "." sort just before "/" and "0" just after it.
  const std::vector<std::string> siblings = {"/r/a-b", "/r/a.txt", "/r/a0", "/r/a0/x",
                                             "/r/a"
                                             "\xC3\xA9"};
  // The siblings carry error, the strongest state, so a single one leaking into the range would
  // change the aggregate of "/r/a".
  for (const auto& sibling : siblings) db.set(PathStatus::error, sibling);
  db.setMany({{"/r/a", PathStatus::synced, std::nullopt},
              {"/r/a/x", PathStatus::queued, std::nullopt},
              {"/r/a/\xC3\xA9/y", PathStatus::syncing, std::nullopt}});
  EXPECT_EQ(db.aggregateStatus("/r/a"), PathStatus::syncing);
  db.remove("/r/a", true);
  EXPECT_EQ(db.aggregateStatus("/r/a"), std::nullopt);
  for (const auto& sibling : siblings) EXPECT_EQ(db.status(sibling), PathStatus::error) << sibling;
}

TEST_F(StatusDatabaseTest, RootsAreReplacedAndClearAllEmptiesEverything) {
  StatusDatabase db(url());
  db.setRoots({{"/home/u/Docs", "f1"}, {"/home/u/Pics", std::nullopt}});
  auto roots = db.roots();
  // roots() promises no order, so the list is sorted before comparing.
  std::sort(roots.begin(), roots.end());
  EXPECT_EQ(roots, (std::vector<std::string>{"/home/u/Docs", "/home/u/Pics"}));
  // An empty list is a valid replacement and leaves no roots.
  db.setRoots({});
  EXPECT_TRUE(db.roots().empty());
  db.setRoots({{"/a", "x"}});
  db.set(PathStatus::error, "/a/f");
  db.clearAll();
  EXPECT_TRUE(db.roots().empty());
  EXPECT_EQ(db.status("/a/f"), std::nullopt);
}

// The database is created and closed before the fork, because an SQLite connection must not be
// carried into a child process, and the read-only reader needs an existing file.
TEST_F(StatusDatabaseTest, AReaderInAnotherProcessSeesWholeBatches) {
  { StatusDatabase create(url()); }
  // The child writes batches of 50 rows; the parent reads while it writes and must only ever
  // see whole batches.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit on every path, so it never returns into the test runner, where
  // TearDown would delete the directory the parent is still reading.
  if (child == 0) {
    int status = 0;
    try {
      StatusDatabase writer(url());
      for (int batch = 0; batch < 20; ++batch) {
        std::vector<StatusDatabase::Entry> entries;
        for (int i = 0; i < 50; ++i) {
          entries.push_back({"/w/" + std::to_string(batch) + "/" + std::to_string(i),
                             PathStatus::syncing, std::nullopt});
        }
        writer.setMany(entries);
      }
    } catch (...) {
      status = 1;
    }
    ::_exit(status);
  }
  SQLiteDatabase reader(url(), /*readOnly=*/true);
  int finished = 0;
  int status = 0;
  while (finished == 0) {
    // WNOHANG makes waitpid return 0 while the child runs, so the parent keeps counting, and the
    // last pass counts after the child has ended.
    finished = ::waitpid(child, &status, WNOHANG);
    const auto count = reader.query("SELECT count(*) AS n FROM status").at(0).integer("n");
    ASSERT_TRUE(count);
    // A remainder would mean that part of a batch was visible before its commit.
    EXPECT_EQ(*count % 50, 0);
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // 20 batches of 50 distinct paths give 1000 rows. setMany drops SQLite errors, so the exit code
  // alone would not reveal a lost batch.
  EXPECT_EQ(reader.query("SELECT count(*) AS n FROM status").at(0).integer("n"), 1000);
}

}  // namespace
}  // namespace tw
