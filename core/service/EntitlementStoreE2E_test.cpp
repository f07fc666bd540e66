/*
 * Runs the plan store through a real API client against a development server process, with faults
 * injected over the server's control endpoints and time held by a manual clock. Each test begins
 * with a server reset, a newly signed-up account and a scratch directory, then compares what a
 * call returned with what cached() gives and what the file decodes to. Further stores made on the
 * same file stand for a later start of the program. Several tests empty the request log midway, so
 * that their counts cover only the calls that follow.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

#include "core/api/APIClient.h"
#include "core/api/APIError.h"
#include "core/api/testing/DevServerControl.h"
#include "core/api/testing/TestAccounts.h"
#include "core/foundation/TWJSON.h"
#include "core/foundation/UUID.h"
#include "core/foundation/concurrency/Clock.h"
#include "core/foundation/testing/Eventually.h"
#include "core/foundation/testing/ScratchDirectory.h"
#include "core/foundation/testing/Umask.h"
#include "core/keychain/KeychainStore.h"
#include "core/service/EntitlementStore.h"
#include "core/wire/WireCoding.h"
#include "devserver/testing/DevServerProcess.h"

namespace tw {

// Failures show the snapshot as its file would hold it.
void PrintTo(const EntitlementSnapshot& snapshot, std::ostream* os) {
  *os << TWJSON::encode(snapshot);
}

namespace {

namespace fs = std::filesystem;
using testing_support::eventually;
using testing_support::modeOf;

// The plan store against the local test server: refreshes, the storage-figures fallback,
// failures, clears and the snapshot file.
class EntitlementStoreE2ETest : public ::testing::Test {
 protected:
  // One server process is shared by the suite, so whatever a test changes on it must be undone by
  // the reset in SetUp.
  static void SetUpTestSuite() { server_ = new testing::DevServerProcess(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    ASSERT_EQ(control("POST", "/__control/reset").status, 204);
    // The client gets an in-memory keychain and a lock directory inside the scratch directory, so
    // tests share neither credentials nor locks.
    api_ = std::make_shared<APIClient>(
        TWConfiguration(*URL::parse(server_->baseUrl()), std::nullopt, std::nullopt, "group.e2e"),
        KeychainStore::inMemory(), nullptr,
        APIClient::Environment{.lockDirectory = dir_ / "locks"});
    email_ = "plan-" + randomUUIDString() + "@example.com";
    testing::signUpTestAccount(*api_, email_);
    // The directory of the file does not exist yet: the first write makes it.
    file_ = dir_ / "db" / "entitlement.json";
    store_ = makeStore();
  }

  void TearDown() override {
    // The store's adapter shares ownership of the client, so both references have to go for the
    // client to be destroyed here.
    store_.reset();
    api_.reset();
  }

  // Each call gives a store with empty memory on the same file, client and clock. What it returns
  // from cached() can therefore only come from the file.
  std::unique_ptr<EntitlementStore> makeStore() {
    return std::make_unique<EntitlementStore>(std::make_shared<APIClientEntitlements>(api_), file_,
                                              clock_);
  }

  static HTTPResponse control(const std::string& method, const std::string& path,
                              const std::optional<JSON>& body = std::nullopt) {
    return testing::DevServerControl(server_->baseUrl()).call(method, path, body);
  }

  static void addFault(JSON rule) {
    // The rule is taken by value, so adding the method does not touch the caller's object. A
    // failed ASSERT here leaves only this helper; the calling test goes on.
    rule["method"] = "GET";
    ASSERT_EQ(control("POST", "/__control/faults", rule).status, 201) << rule.dump();
  }

  static int requestsTo(const std::string& path) {
    return testing::DevServerControl(server_->baseUrl()).countRequests(path);
  }

  void setQuota(std::int64_t quotaBytes) {
    // Integer division accepts every 2xx status: 200 / 100 and 204 / 100 are both 2, while 404 /
    // 100 is 4.
    ASSERT_EQ(
        control("PUT", "/__control/quota", JSON{{"email", email_}, {"quotaBytes", quotaBytes}})
                .status /
            100,
        2);
  }

  std::string fileText() const {
    std::ifstream in(file_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  void writeFile(const std::string& text) const {
    // A test may write the file before any store has made its directory.
    fs::create_directories(file_.parent_path());
    std::ofstream(file_, std::ios::binary | std::ios::trunc) << text;
  }

  static inline testing::DevServerProcess* server_ = nullptr;
  // Must stay declared before dir_, which is initialised from it; members are built in the order
  // of their declaration.
  testing_support::ScratchDirectory scratch_{"tw-plan-e2e"};
  const fs::path dir_ = scratch_.path();
  fs::path file_;
  std::string email_;
  std::shared_ptr<APIClient> api_;
  // Time moves only when a test calls advance(), so receivedAt can be compared for equality.
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>(Date{1'705'000'000});
  std::unique_ptr<EntitlementStore> store_;
};

TEST_F(EntitlementStoreE2ETest, RefreshStoresThePlanRecordInMemoryAndInTheFile) {
  setQuota(2'000'000'000);
  const auto snapshot = store_->refresh();
  EXPECT_EQ(snapshot.entitlement.plan, "free");
  EXPECT_EQ(snapshot.entitlement.knownStatus(), Entitlement::Status::active);
  EXPECT_EQ(snapshot.entitlement.quotaBytes, 2'000'000'000);
  // The units are decimal: 2'000'000'000 bytes shown as 2 GB means 10^9 bytes to the gigabyte.
  EXPECT_EQ(snapshot.entitlement.usageLine(), "0 KB of 2 GB used");
  EXPECT_TRUE(snapshot.entitlement.fetchedAt);
  // The age of a snapshot comes from the local clock; the record's own fetchedAt is separate and
  // is only checked for being there.
  EXPECT_EQ(snapshot.receivedAt, clock_->now());
  EXPECT_TRUE(snapshot.planKnown);
  EXPECT_EQ(store_->cached(), snapshot);

  EXPECT_EQ(modeOf(file_), 0600u);
  // SetUp left this directory missing, so its mode is the one the store's first write gave it.
  EXPECT_EQ(modeOf(file_.parent_path()), 0700u);
  EXPECT_EQ(decodeWire<EntitlementSnapshot>(fileText()), snapshot);
  const auto written = nlohmann::json::parse(fileText());
  EXPECT_EQ(written["receivedAt"], TWJSON::formatDate(clock_->now()));
  EXPECT_FALSE(written["entitlement"].contains("periodEnd"));  // absent fields are left out
  // Only the finished file is left: the temporary one was renamed over it.
  EXPECT_EQ(std::distance(fs::directory_iterator(file_.parent_path()), fs::directory_iterator()),
            1);

  // Another store on the same file finds the snapshot without asking the server.
  ASSERT_EQ(control("DELETE", "/__control/log").status / 100, 2);
  EXPECT_EQ(makeStore()->cached(), snapshot);
  EXPECT_EQ(requestsTo("/v1/"), 0);
}

TEST_F(EntitlementStoreE2ETest, RecordsFromThePlanEndpointAreReadLeniently) {
  struct Case {
    const char* name;
    std::string body;
    Entitlement entitlement;
    bool planKnown;
  };
  // The expected result of the first case: the text "1.5e9" reads as 1'500'000'000, and " 5" and
  // "+10" read as 5 and 10 in spite of the space and the sign.
  Entitlement pro;
  pro.plan = "pro";
  pro.status = "trialing";
  pro.quotaBytes = 2'000'000'000'000;
  pro.usedBytes = 1'500'000'000;
  pro.transferUsedBytes = 5;
  pro.transferQuotaBytes = 10;
  // Sets the quota alone, because a numeric status, a negative usedBytes and a worded addonBlocks
  // are expected to leave the defaults of those fields in place instead of failing the whole
  // record.
  Entitlement noPlan;
  noPlan.quotaBytes = 1000;
  const Case cases[] = {
      {"byte counts as texts",
       R"({"plan":"pro","status":"trialing","quotaBytes":"2000000000000","usedBytes":"1.5e9",)"
       R"("transferUsedBytes":" 5","transferQuotaBytes":"+10"})",
       pro, true},
      {"no plan", R"({"status":3,"quotaBytes":"1000","usedBytes":-1,"addonBlocks":"two"})", noPlan,
       false},
      {"an empty plan", R"({"plan":"","quotaBytes":1000})", noPlan, false},
  };
  for (const auto& c : cases) {
    // Every round adds its own rule, since a rule without a count is not expected to outlast one
    // request.
    addFault({{"action", "raw"},
              {"path", "/v1/entitlement"},
              {"status", 200},
              {"contentType", "application/json"},
              {"body", c.body}});
    const auto snapshot = store_->refresh();
    EXPECT_EQ(snapshot.entitlement, c.entitlement) << c.name;
    EXPECT_EQ(snapshot.planKnown, c.planKnown) << c.name;
    EXPECT_EQ(decodeWire<EntitlementSnapshot>(fileText()), snapshot) << c.name;
  }
  // A record that names no plan is still an answer. Only a notFound leads to the storage figures,
  // so none of the three cases may ask for them.
  EXPECT_EQ(requestsTo("/v1/account/usage"), 0);
}

TEST_F(EntitlementStoreE2ETest, WithoutAPlanRecordTheStorageFiguresStandIn) {
  addFault({{"action", "status"},
            {"path", "/v1/entitlement"},
            {"status", 404},
            {"code", "not_found"},
            {"message", "no plan"}});
  addFault({{"action", "raw"},
            {"path", "/v1/account/usage"},
            {"status", 200},
            {"contentType", "application/json"},
            {"body", R"({"usedBytes":5,"quotaBytes":10})"}});
  const auto snapshot = store_->refresh();
  // In this argument list the quota of 10 comes before the 5 used bytes, the reverse of their
  // order in the body above.
  EXPECT_EQ(snapshot.entitlement,
            Entitlement(std::nullopt, "none", 10, 5, std::nullopt, std::nullopt, false, 0,
                        std::nullopt, std::nullopt, std::nullopt, std::nullopt));
  EXPECT_EQ(snapshot.entitlement.transfer(), std::nullopt);
  EXPECT_FALSE(snapshot.planKnown);
  EXPECT_EQ(snapshot.receivedAt, clock_->now());
  EXPECT_EQ(decodeWire<EntitlementSnapshot>(fileText()), snapshot);
  EXPECT_EQ(requestsTo("/v1/account/usage"), 1);

  // A failure of the fallback is thrown as it is, and changes nothing.
  addFault(
      {{"action", "status"}, {"path", "/v1/entitlement"}, {"status", 404}, {"code", "not_found"}});
  addFault({{"action", "status"}, {"path", "/v1/account/usage"}, {"status", 503}});
  // Moves time on so that a snapshot stored by mistake would differ from the earlier one in
  // receivedAt.
  clock_->advance(60);
  try {
    store_->refresh();
    // Without this line a refresh that does not throw would pass the test, as the checks in the
    // catch block would simply be skipped.
    ADD_FAILURE() << "the refresh succeeded";
  } catch (const APIError& error) {
    EXPECT_EQ(error.kind(), APIError::Kind::server);
    EXPECT_EQ(error.status(), 503);
  }
  EXPECT_EQ(store_->cached(), snapshot);
  EXPECT_EQ(decodeWire<EntitlementSnapshot>(fileText()), snapshot);
}

TEST_F(EntitlementStoreE2ETest, AFailedRefreshLeavesThePreviousSnapshot) {
  const auto previous = store_->refresh();
  clock_->advance(3600);
  ASSERT_EQ(control("DELETE", "/__control/log").status / 100, 2);

  // Dropping the connection gives no HTTP status at all, hence the transport kind below. The count
  // of 100 keeps the rule in force for both refreshes, including any repeated attempts by the
  // client.
  addFault({{"action", "drop"}, {"path", "/v1/entitlement"}, {"count", 100}});
  try {
    store_->refresh();
    ADD_FAILURE() << "the refresh succeeded";
  } catch (const APIError& error) {
    EXPECT_EQ(error.kind(), APIError::Kind::transport) << error.what();
  }
  // How many attempts one refresh makes is left open. The test only needs the number to grow
  // afterwards, which proves that refreshOrCached asked the server before it returned the old
  // snapshot.
  const int asked = requestsTo("/v1/entitlement");
  EXPECT_GE(asked, 1);
  EXPECT_EQ(store_->refreshOrCached(), previous);
  EXPECT_GT(requestsTo("/v1/entitlement"), asked);
  EXPECT_EQ(requestsTo("/v1/account/usage"), 0);  // only notFound falls back
  EXPECT_EQ(decodeWire<EntitlementSnapshot>(fileText()), previous);

  // A store that has nothing, and finds no file, answers nothing.
  ASSERT_EQ(control("DELETE", "/__control/faults").status / 100, 2);
  // The drop rule is removed first so that the 500 decides the next refresh. The clear empties
  // memory and marks the store as loaded, so the fallback to cached() has nothing to return.
  store_->clear();
  addFault({{"action", "status"}, {"path", "/v1/entitlement"}, {"status", 500}});
  EXPECT_EQ(store_->refreshOrCached(), std::nullopt);
}

TEST_F(EntitlementStoreE2ETest, AClearOvertakesARefreshWaitingForTheServer) {
  store_->refresh();
  ASSERT_TRUE(fs::exists(file_));
  ASSERT_EQ(control("DELETE", "/__control/log").status / 100, 2);
  // The server holds the next answer long enough for the clear to come first.
  addFault({{"action", "delay"}, {"path", "/v1/entitlement"}, {"ms", 3000}});
  // The async policy forces a thread of its own. A deferred call would run the refresh only inside
  // get(), after the clear, and the race would never happen.
  auto refreshing = std::async(std::launch::async, [&] { return store_->refresh(); });
  // A request in the freshly emptied log shows that the refresh has already noted its generation
  // and is waiting for the answer. Clearing any earlier could let it start under the new
  // generation and succeed.
  ASSERT_TRUE(eventually([] { return requestsTo("/v1/entitlement") == 1; }));
  store_->clear();
  EXPECT_FALSE(fs::exists(file_));
  try {
    refreshing.get();
    ADD_FAILURE() << "the refresh succeeded";
  } catch (const APIError& error) {
    // The refresh noted generation 0, the clear made it 1, and the comparison after the answer
    // throws before anything is stored.
    EXPECT_EQ(error, APIError::cancelled());
  }
  EXPECT_EQ(store_->cached(), std::nullopt);
  EXPECT_FALSE(fs::exists(file_));

  // The cleared state answers, not the old file: with the server failing there is nothing.
  addFault({{"action", "status"}, {"path", "/v1/entitlement"}, {"status", 503}});
  EXPECT_EQ(store_->refreshOrCached(), std::nullopt);
  // The next refresh stores again.
  EXPECT_TRUE(store_->refresh().planKnown);
  EXPECT_TRUE(fs::exists(file_));
}

TEST_F(EntitlementStoreE2ETest, TheFileIsReadAtMostOnce) {
  // Written through another store, so that store_ has not yet looked at the file when the test
  // removes it.
  const auto snapshot = makeStore()->refresh();
  const std::string text = fileText();

  // A store that found no file does not look again.
  fs::remove(file_);
  EXPECT_EQ(store_->cached(), std::nullopt);
  writeFile(text);
  EXPECT_EQ(store_->cached(), std::nullopt);
  // applyUsage goes through the same one-time load, so it does not pick up the restored file
  // either and has no snapshot to change.
  EXPECT_EQ(store_->applyUsage(7, 9), std::nullopt);

  // A store that read the file keeps what it read.
  auto reader = makeStore();
  EXPECT_EQ(reader->cached(), snapshot);
  fs::remove(file_);
  EXPECT_EQ(reader->cached(), snapshot);
}

TEST_F(EntitlementStoreE2ETest, AFileThatDoesNotReadGivesNoSnapshotAndStays) {
  makeStore()->refresh();
  auto document = nlohmann::json::parse(fileText());
  std::vector<std::string> texts;
  // Each of these keys is required: leaving out any one of them must make the whole document
  // unreadable, not give a snapshot with a default in its place.
  for (const char* key : {"planKnown", "receivedAt", "entitlement"}) {
    auto without = document;
    without.erase(key);
    texts.push_back(without.dump());
  }
  auto badDate = document;
  badDate["receivedAt"] = "last week";
  texts.push_back(badDate.dump());
  // Next come valid JSON of the wrong shape and texts that are not complete JSON.
  texts.push_back("[]");
  texts.push_back("{\"entitlement\":");
  texts.push_back("");
  for (const auto& text : texts) {
    writeFile(text);
    // A new store for each text is needed because a store reads its file at most once. The second
    // check shows that a failed read neither deletes nor rewrites the file.
    EXPECT_EQ(makeStore()->cached(), std::nullopt) << text;
    EXPECT_EQ(fileText(), text);
  }
  // Fractional seconds are optional when reading.
  document["receivedAt"] = "2024-01-11T19:06:40Z";
  writeFile(document.dump());
  // 19:06:40 UTC on 11 January 2024 is 1'705'000'000 seconds after the start of 1970, the same
  // moment the manual clock starts at.
  EXPECT_EQ(makeStore()->cached()->receivedAt, Date{1'705'000'000});
}

TEST_F(EntitlementStoreE2ETest, ApplyUsageChangesOnlyTheStorageFigures) {
  // Without a snapshot the call returns before persistLocked, so not even the directory is made.
  EXPECT_EQ(store_->applyUsage(7, 9), std::nullopt);
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_FALSE(fs::exists(file_.parent_path()));

  const auto snapshot = store_->refresh();
  // A day passes, so a receivedAt renewed by applyUsage would show up in the comparisons below.
  clock_->advance(86400);
  const auto applied = store_->applyUsage(7, 9);
  auto expected = snapshot;
  expected.entitlement.usedBytes = 7;
  expected.entitlement.quotaBytes = 9;
  EXPECT_EQ(applied, expected);
  EXPECT_EQ(store_->cached(), expected);
  EXPECT_EQ(decodeWire<EntitlementSnapshot>(fileText()), expected);
  EXPECT_EQ(makeStore()->cached(), expected);
}

// Refreshes, clears, usage figures and reads from several threads at once: no sanitizer report,
// and a final clear leaves nothing in memory or on disk.
TEST_F(EntitlementStoreE2ETest, ConcurrentCallsKeepMemoryAndFileInStep) {
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 15; ++i) {
        // Adding the thread number shifts the sequence: in round 0 threads 0 to 3 take cases 0 to
        // 3, so different calls tend to meet. Over 15 rounds the four threads make 60 calls.
        switch ((t + i) % 4) {
          case 0:
            store_->refreshOrCached();
            break;
          case 1:
            store_->applyUsage(i, 100);
            break;
          case 2:
            store_->clear();
            break;
          default:
            store_->cached();
            break;
        }
      }
    });
  }
  // Destroying a jthread joins it, so all the calls have ended before the final state is checked.
  threads.clear();
  // The threads may have ended in any order, with or without a snapshot; this clear gives the
  // checks a known state.
  store_->clear();
  EXPECT_EQ(store_->cached(), std::nullopt);
  EXPECT_FALSE(fs::exists(file_));
  const auto snapshot = store_->refresh();
  EXPECT_EQ(makeStore()->cached(), snapshot);
  // A single entry means that the many overlapping writes left no temporary file beside the
  // finished one.
  EXPECT_EQ(std::distance(fs::directory_iterator(file_.parent_path()), fs::directory_iterator()),
            1);
}

}  // namespace
}  // namespace tw
