/*
 * Runs DropArrivals over a real LocalIndex in a scratch directory, with every date derived from
 * one fixed instant, so expected lists and stored texts can be worked out by hand. Received files
 * go in through the fixture; a test then either calls the component and reads the raw text it
 * stored, or plants raw text under a key and checks how it is understood. Both sides share one
 * index, which makes the stored format part of what is checked. The last test overlaps dismissals
 * from several threads to check that no update overwrites another.
 */
#include "core/sharing/DropArrivals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>

#include "core/foundation/TWJSON.h"
#include "core/foundation/concurrency/Clock.h"
#include "core/foundation/testing/ScratchDirectory.h"
#include "core/index/LocalIndex.h"

namespace tw {
namespace {

constexpr double kDay = 86'400;
const Date kNow{1'750'000'000};

class DropArrivalsTest : public ::testing::Test {
 protected:
  // The component gets the same index object the tests hold, so a value written through one is
  // visible through the other at once.
  void SetUp() override {
    index_ = std::make_shared<LocalIndex>(scratch_.path() / "index.sqlite",
                                          std::make_shared<ManualClock>(kNow));
    arrivals_ = std::make_unique<DropArrivals>(std::make_shared<LocalIndexArrivals>(index_));
  }

  // A received file that arrived `ageSeconds` before kNow; none without an age.
  IndexItem receive(const std::string& id, std::optional<double> ageSeconds) {
    IndexItem item;
    item.id = id;
    item.parentId = "root";
    item.name = id + ".bin";
    item.sha256 = "00";
    // receivedFiles() selects by blob id prefix, so an item without this one would not count as an
    // arrival; the appended id keeps the blob ids distinct.
    item.blobId = "d40bb10b" + id;
    // A negative age gives a date after kNow: -1800 arrives half an hour later.
    if (ageSeconds) item.createdAt = Date{kNow.secondsSince1970 - *ageSeconds};
    index_->upsert(item);
    return item;
  }

  // Keeps the order of the items, so comparing the result also checks the sorting.
  static std::vector<std::string> ids(const std::vector<IndexItem>& items) {
    std::vector<std::string> out;
    for (const auto& item : items) out.push_back(item.id);
    return out;
  }

  // Declared first and so destroyed last: the index lets go of its database before the directory
  // goes.
  testing_support::ScratchDirectory scratch_{"tw-arrivals"};
  std::shared_ptr<LocalIndex> index_;
  std::unique_ptr<DropArrivals> arrivals_;
};

TEST_F(DropArrivalsTest, RetentionReadsSignedDecimalsElseSeven) {
  receive("hour", 3600);
  receive("twoDays", 2 * kDay);
  receive("tenDays", 10 * kDay);
  struct Case {
    std::optional<std::string> stored;
    std::int64_t days;
    std::vector<std::string> listed;
  };
  // A leading blank and a number beyond 64 bits fall back to 7. The two 64-bit limits check that
  // the cutoff arithmetic copes with extremes: the lowest puts it far in the future and lists
  // nothing, the highest far in the past and lists everything. With -3 the cutoff is three days
  // after kNow.
  const std::vector<Case> cases = {
      {std::nullopt, 7, {"hour", "twoDays"}},
      {"abc", 7, {"hour", "twoDays"}},
      {"", 7, {"hour", "twoDays"}},
      {" 14", 7, {"hour", "twoDays"}},
      {"+14", 14, {"hour", "twoDays", "tenDays"}},
      {"99999999999999999999", 7, {"hour", "twoDays"}},
      {"-9223372036854775808", INT64_MIN, {}},
      {"9223372036854775807", INT64_MAX, {"hour", "twoDays", "tenDays"}},
      {"0", 0, {}},
      {"-3", -3, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("(missing)"));
    index_->setValue(c.stored, DropArrivals::daysKey);
    EXPECT_EQ(arrivals_->retentionDays(), c.days);
    EXPECT_EQ(ids(arrivals_->list(kNow)), c.listed);
  }

  // With 0 days only what arrived at or after now is listed.
  index_->setValue("0", DropArrivals::daysKey);
  receive("justNow", 0);
  EXPECT_EQ(ids(arrivals_->list(kNow)), std::vector<std::string>{"justNow"});

  // The setter checks no range; the number is stored as given.
  arrivals_->setRetentionDays(-12);
  EXPECT_EQ(index_->value(DropArrivals::daysKey), "-12");
}

TEST_F(DropArrivalsTest, OnlyExactlyOffTurnsAnnouncementsOff) {
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {std::nullopt, true}, {"off", false}, {"OFF", true}, {"Off", true},
      {"off ", true},       {"on", true},   {"", true}};
  for (const auto& [stored, enabled] : cases) {
    index_->setValue(stored, DropArrivals::notifyKey);
    EXPECT_EQ(arrivals_->notificationsEnabled(), enabled) << stored.value_or("(missing)");
  }
  arrivals_->setNotificationsEnabled(false);
  EXPECT_EQ(index_->value(DropArrivals::notifyKey), "off");
  // Switching on removes the key instead of writing "on", since a missing value already means
  // enabled.
  arrivals_->setNotificationsEnabled(true);
  EXPECT_EQ(index_->value(DropArrivals::notifyKey), std::nullopt);
}

TEST_F(DropArrivalsTest, ListIsNewestFirstAndEqualDatesKeepTheIndexOrder) {
  receive("old", 3 * kDay);
  receive("b", 60);
  receive("new", 1);
  receive("a", 60);
  receive("c", 60);
  // The order of equal dates is taken from the index instead of being assumed; the one-letter ids
  // are the three files that are 60 seconds old.
  std::vector<std::string> tied;
  for (const auto& item : index_->receivedFiles()) {
    if (item.id.size() == 1) tied.push_back(item.id);
  }
  std::vector<std::string> expected = {"new"};
  expected.insert(expected.end(), tied.begin(), tied.end());
  expected.push_back("old");
  EXPECT_EQ(ids(arrivals_->list(kNow)), expected);
}

TEST_F(DropArrivalsTest, AnItemWithoutCreationDateIsNeverListedCountedOrAnnounced) {
  receive("undated", std::nullopt);
  // Uses up the quiet first call, so the empty result at the end can only come from the missing
  // date.
  arrivals_->takeNew(kNow);
  receive("undated2", std::nullopt);
  for (const std::int64_t days : DropArrivals::retentionChoices) {
    arrivals_->setRetentionDays(days);
    EXPECT_TRUE(arrivals_->list(kNow).empty()) << days;
  }
  EXPECT_EQ(arrivals_->unviewedCount(kNow), 0);
  EXPECT_TRUE(arrivals_->takeNew(kNow).empty());
}

TEST_F(DropArrivalsTest, FirstTakeNewAnnouncesNothingThenOnlyFreshUnseenArrivals) {
  receive("before", 60);
  EXPECT_EQ(arrivals_->unviewedCount(kNow), 1);  // nothing viewed yet: everything counts

  EXPECT_TRUE(arrivals_->takeNew(kNow).empty());
  EXPECT_EQ(index_->value(DropArrivals::seenKey), R"(["before"])");
  EXPECT_EQ(index_->value(DropArrivals::viewedAtKey), "1750000000");
  EXPECT_EQ(arrivals_->unviewedCount(kNow), 0);

  // Arrivals after the first call: a fresh one is announced once; one already 25 hours old is
  // never announced but is seen afterwards.
  const Date later{kNow.secondsSince1970 + 3600};
  receive("fresh", -1800);
  receive("stale", 25 * 3600);
  // The viewed time is still kNow: "fresh" came 1800 seconds after it, "stale" 25 hours before it.
  EXPECT_EQ(arrivals_->unviewedCount(later), 1);
  // At `later` "fresh" is half an hour old and "stale" 26 hours, past the one-day limit for
  // announcing but within the seven days of the list, so it is still marked as seen.
  EXPECT_EQ(ids(arrivals_->takeNew(later)), std::vector<std::string>{"fresh"});
  EXPECT_EQ(index_->value(DropArrivals::seenKey), R"(["before","fresh","stale"])");
  EXPECT_TRUE(arrivals_->takeNew(later).empty());

  // A file that is no longer received leaves the seen set.
  index_->remove("before");
  EXPECT_TRUE(arrivals_->takeNew(later).empty());
  EXPECT_EQ(index_->value(DropArrivals::seenKey), R"(["fresh","stale"])");

  // A quarter of a second has an exact binary form, so the stored text is predictable to the last
  // digit.
  arrivals_->markViewed(Date{later.secondsSince1970 + 0.25});
  EXPECT_EQ(index_->value(DropArrivals::viewedAtKey), "1750003600.25");
  EXPECT_EQ(arrivals_->unviewedCount(later), 0);
}

TEST_F(DropArrivalsTest, DismissalsAreStoredSortedAndOnlyGrow) {
  receive("c", 60);
  receive("b", 120);
  receive("a", 180);
  arrivals_->dismiss("zz-not-an-arrival");
  arrivals_->dismiss("c");
  EXPECT_EQ(index_->value(DropArrivals::dismissedKey), R"(["c","zz-not-an-arrival"])");
  EXPECT_EQ(ids(arrivals_->list(kNow)), (std::vector<std::string>{"b", "a"}));

  // With one day kept, "old" is not listed when dismissAll runs, so its id stays out of the stored
  // set.
  arrivals_->setRetentionDays(1);
  receive("old", 2 * kDay);
  arrivals_->dismissAll(kNow);
  EXPECT_EQ(index_->value(DropArrivals::dismissedKey), R"(["a","b","c","zz-not-an-arrival"])");
  EXPECT_TRUE(arrivals_->list(kNow).empty());
  // A longer period brings back only what was not dismissed.
  arrivals_->setRetentionDays(30);
  EXPECT_EQ(ids(arrivals_->list(kNow)), std::vector<std::string>{"old"});
  receive("new", 1);
  EXPECT_EQ(ids(arrivals_->list(kNow)), (std::vector<std::string>{"new", "old"}));

  // Unreadable stored sets count as empty.
  for (const std::string text : {"not json", R"({"a":1})", R"([1,2])", "[]"}) {
    // Each text replaces the whole stored set, so the three dismissed files return beside "old"
    // and "new": five in all, each within the 30 days.
    index_->setValue(text, DropArrivals::dismissedKey);
    EXPECT_EQ(arrivals_->list(kNow).size(), 5u) << text;
  }
}

TEST_F(DropArrivalsTest, ConcurrentDismissalsLoseNoId) {
  constexpr int kThreads = 6;
  constexpr int kEach = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is copied because the loop goes on changing it while the threads run; the rest is
    // captured by reference and outlives them through the joins.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        arrivals_->dismiss("id-" + std::to_string(t) + "-" + std::to_string(i));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const auto stored = TWJSON::decode<std::vector<std::string>>(
      index_->value(DropArrivals::dismissedKey).value_or("[]"));
  // All 6 × 20 = 120 ids differ, so a smaller count would mean that one write had overwritten
  // another.
  EXPECT_EQ(stored.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_TRUE(std::is_sorted(stored.begin(), stored.end()));
}

}  // namespace
}  // namespace tw
