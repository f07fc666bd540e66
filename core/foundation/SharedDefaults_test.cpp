/*
 * Checks the typed store on in-memory suites, then the choice of suite on real files and across
 * processes. The file tests point environment variables at a fresh temporary directory, fork a
 * child that writes through its own store, and compare what the parent reads afterwards. Since the
 * environment and the test override belong to the whole process, each test that changes them
 * clears them again before the next one runs.
 */
#include "core/foundation/SharedDefaults.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/foundation/TWJSON.h"
#include "core/foundation/testing/Eventually.h"
#include "platform/appgroup/FileLocations.h"
#include "platform/bundle/Bundle.h"

namespace tw {
namespace {

using testing_support::eventually;

TEST(SharedDefaultsStoreTest, TypedReadsAndRemoval) {
  const auto defaults = std::make_shared<platform::MemoryDefaults>();
  const SharedDefaultsStore store{defaults, "staging."};

  store.setString("Mac Studio", "deviceDisplayName");
  store.setStringArray(std::vector<std::string>{"/a", "/b"}, "syncRootPaths");
  store.setData(Bytes{0, 1, 0xFF}, "syncRoots.v1");
  store.setBool(true, "syncPaused");
  // Looks into the suite directly, past the store, to prove that the prefix is part of the stored
  // key.
  EXPECT_EQ(defaults->object("staging.deviceDisplayName"), JSON("Mac Studio"));

  EXPECT_EQ(store.string("deviceDisplayName"), "Mac Studio");
  EXPECT_EQ(store.stringArray("syncRootPaths"), (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(store.data("syncRoots.v1"), (Bytes{0, 1, 0xFF}));
  EXPECT_TRUE(store.boolValue("syncPaused"));
  // The same key read through object() gives a binary value, which shows that setData and object()
  // agree on the stored form.
  EXPECT_EQ(store.object("syncRoots.v1"), JSON::binary({0, 1, 0xFF}));

  // A read of another type is absent.
  EXPECT_EQ(store.string("syncRoots.v1"), std::nullopt);
  EXPECT_EQ(store.data("deviceDisplayName"), std::nullopt);
  EXPECT_EQ(store.stringArray("deviceDisplayName"), std::nullopt);
  // The number 1 among the texts must make the whole list absent, not just drop that element.
  store.setObject(JSON::array({"a", 1}), "mixed");
  EXPECT_EQ(store.stringArray("mixed"), std::nullopt);

  // An absent value removes the key; a missing truth value is false.
  store.setString(std::nullopt, "deviceDisplayName");
  EXPECT_EQ(defaults->object("staging.deviceDisplayName"), std::nullopt);
  store.setData(std::nullopt, "syncRoots.v1");
  EXPECT_EQ(store.object("syncRoots.v1"), std::nullopt);
  store.removeObject("syncPaused");
  EXPECT_FALSE(store.boolValue("syncPaused"));
  EXPECT_FALSE(store.boolValue("never-written"));
}

TEST(SharedDefaultsStoreTest, TruthValues) {
  const SharedDefaultsStore store{std::make_shared<platform::MemoryDefaults>(), ""};
  // The numbers include 0.5 because comparing as a whole number would make it 0 and so false. "1x"
  // checks that a numeric start is not enough, and the empty text that a failed parse counts as
  // false.
  const std::vector<std::pair<JSON, bool>> cases = {
      {true, true},
      {false, false},
      {1, true},
      {0, false},
      {0.5, true},
      {"YES", true},
      {"true", true},
      {"1", true},
      {"0", false},
      {"no", false},
      {"", false},
      {"1x", false},
      {JSON::array(), false},
  };
  for (const auto& [value, expected] : cases) {
    store.setObject(value, "k");
    EXPECT_EQ(store.boolValue("k"), expected) << value.dump();
  }
}

TEST(SharedDefaultsStoreTest, StructuresNeverPassForBytes) {
  const SharedDefaultsStore store{std::make_shared<platform::MemoryDefaults>(), ""};
  // A braced list whose elements are all pairs starting with text becomes a JSON object, here with
  // three members. It covers a key equal to the tag, a key that already has two "$", and real
  // bytes nested in a list; all must come back unchanged.
  const JSON structure = {
      {"$data", "AAE="}, {"$$x", 1}, {"list", JSON::array({JSON::binary({7})})}};
  store.setObject(structure, "k");
  EXPECT_EQ(store.data("k"), std::nullopt);
  EXPECT_EQ(store.object("k"), structure);
}

class AppGroupSuiteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char pattern[] = "/tmp/tw-suite-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    ::setenv("TW_APP_GROUP_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("TW_APP_GROUP_DIR");
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
};

TEST_F(AppGroupSuiteTest, TwoProcessesShareTheSuiteAndLoseNoUpdate) {
  constexpr int count = 40;
  // Each write uses a key of its own, "child.0" to "child.39" or "parent.0" to "parent.39". If one
  // process overwrote the file from an outdated copy, a key of the other would be missing at the
  // end.
  const auto writeKeys = [](const std::string& prefix) {
    const auto store = SharedDefaults::store(platform::Bundle());
    for (int i = 0; i < count; ++i)
      store.setString("v" + std::to_string(i), prefix + std::to_string(i));
  };
  const pid_t child = ::fork();
  // The child leaves through _exit, so it never runs the fixture's TearDown, which would delete
  // the directory the parent is still using. Its exit status tells whether it saw the parent's
  // flag, which proves sharing in the other direction.
  if (child == 0) {
    writeKeys("child.");
    const auto store = SharedDefaults::store(platform::Bundle());
    ::_exit(eventually([&] { return store.boolValue("parentDone"); }) ? 0 : 1);
  }
  ASSERT_GT(child, 0);
  writeKeys("parent.");
  const auto store = SharedDefaults::store(platform::Bundle());
  // The child writes its keys in order, so once "child.39" is visible its earlier writes are done
  // as well.
  EXPECT_TRUE(
      eventually([&] { return store.string("child." + std::to_string(count - 1)).has_value(); }));
  // Must come before waitpid: the child does not exit successfully until it reads this flag.
  store.setBool(true, "parentDone");
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  for (int i = 0; i < count; ++i) {
    EXPECT_EQ(store.string("child." + std::to_string(i)), "v" + std::to_string(i));
    EXPECT_EQ(store.string("parent." + std::to_string(i)), "v" + std::to_string(i));
  }
  EXPECT_TRUE(std::filesystem::exists(dir_ / "Preferences" / "group.com.velkor.tarnwell.json"));
}

// No container can be made (its parent is a file); the configuration directory is fresh.
class StandardSuiteTest : public AppGroupSuiteTest {
 protected:
  // The base SetUp must run first because it creates dir_. The group path is then redirected below
  // a regular file, where no directory can be made, which forces the step to the standard suite.
  void SetUp() override {
    AppGroupSuiteTest::SetUp();
    std::ofstream(dir_ / "file") << "not a directory";
    ::setenv("TW_APP_GROUP_DIR", (dir_ / "file" / "group").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
  }
  // Clears its own variable, then leaves the group variable and the directory to the base class.
  void TearDown() override {
    ::unsetenv("XDG_CONFIG_HOME");
    AppGroupSuiteTest::TearDown();
  }
};

TEST_F(StandardSuiteTest, WithoutAContainerValuesOutliveTheProcessThatWroteThem) {
  const pid_t child = ::fork();
  if (child == 0) {
    // Written in a child on purpose: values held only in memory would vanish with it, so the
    // parent's later read can succeed only through the file.
    SharedDefaults::store(platform::Bundle()).setString("Mac Studio", "deviceDisplayName");
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  EXPECT_EQ(SharedDefaults::store(platform::Bundle()).string("deviceDisplayName"), "Mac Studio");
  const auto permissions = [](const std::filesystem::path& path) {
    // perms::all covers just the read, write and execute bits, so set-id and sticky bits do not
    // disturb the comparison.
    return std::filesystem::status(path).permissions() & std::filesystem::perms::all;
  };
  using std::filesystem::perms;
  // "config" did not exist before either, so this checks that missing parents get owner-only
  // access too, not just the last directory.
  EXPECT_EQ(permissions(dir_ / "config"), perms::owner_all);
  EXPECT_EQ(permissions(dir_ / "config" / "tarnwell"), perms::owner_all);
  EXPECT_EQ(permissions(dir_ / "config" / "tarnwell" / "defaults.json"),
            perms::owner_read | perms::owner_write);
}

TEST(SharedDefaultsTest, TestOverrideAndProcessFallback) {
  const auto override = std::make_shared<platform::MemoryDefaults>();
  SharedDefaults::setTestOverride(override);
  // Compares pointers, so it proves that the very same object is handed out and not an equal one.
  EXPECT_EQ(SharedDefaults::store().defaults, override);
  SharedDefaults::setTestOverride(nullptr);

  // A lookup that finds nothing under any name leaves neither a container nor a configuration
  // directory. Both functions must then return nullptr, the sign on which store() moves to its
  // next choice.
  const platform::FileLocations nowhere([](std::string_view) { return std::nullopt; });
  EXPECT_EQ(SharedDefaults::appGroupSuite(nowhere), nullptr);
  EXPECT_EQ(SharedDefaults::standardSuite(nowhere), nullptr);
}

}  // namespace
}  // namespace tw
