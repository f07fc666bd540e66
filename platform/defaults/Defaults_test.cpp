/*
 * Tests both suites, the file-backed one also across processes. The fixture gives each test a new
 * directory and the path of a suite file that does not exist yet. The two-process tests fork a
 * child that runs a lambda on its own FileDefaults and reports through its exit status, which the
 * parent collects with exitStatus(). The file and its lock are all that the two share.
 */
#include "platform/defaults/Defaults.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "core/foundation/testing/Eventually.h"

namespace tw::platform {
namespace {

using testing_support::eventually;

using JSON = nlohmann::ordered_json;

// Runs `body` in a child process; its result is the child's exit status.
pid_t runChild(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  // _exit() ends the child without running the exit handlers and stream flushes it inherited from
  // the test program.
  if (pid == 0) ::_exit(body());
  return pid;
}

// Waits for the child to end. The result is -1 when waiting fails or a signal killed the child,
// which no real exit status (0 to 255) can equal.
int exitStatus(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

class FileDefaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tw-defaults-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    file_ = dir_ / "suite.json";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
  std::filesystem::path file_;
};

TEST_F(FileDefaultsTest, StoresReplacesAndRemovesValues) {
  FileDefaults defaults(file_);
  EXPECT_EQ(defaults.object("a"), std::nullopt);
  EXPECT_FALSE(defaults.set("a", JSON("one")));
  EXPECT_FALSE(defaults.set("b", JSON::array({"x", "y"})));
  EXPECT_FALSE(defaults.set("a", JSON(true)));
  EXPECT_EQ(defaults.object("a"), JSON(true));
  // A second object on the same file must find the value, which shows that it was saved and not
  // merely remembered.
  EXPECT_EQ(FileDefaults(file_).object("b"), JSON::array({"x", "y"}));
  EXPECT_FALSE(defaults.set("a", std::nullopt));
  // Removing a key that was never stored counts as success.
  EXPECT_FALSE(defaults.set("never-set", std::nullopt));
  EXPECT_EQ(defaults.object("a"), std::nullopt);
  EXPECT_EQ(defaults.object("b"), JSON::array({"x", "y"}));

  struct stat info {};
  ASSERT_EQ(::stat(file_.c_str(), &info), 0);
  // The final file has the mode of the temporary file that was renamed onto it.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "suite.json.tmp"));
}

TEST_F(FileDefaultsTest, TwoProcessesWritingDifferentKeysLoseNothing) {
  constexpr int count = 60;
  const auto writeKeys = [this](const std::string& prefix) {
    FileDefaults defaults(file_);
    for (int i = 0; i < count; ++i) {
      // A set error code converts to true, so this returns 1 on the first failed write.
      if (defaults.set(prefix + std::to_string(i), JSON(i))) return 1;
    }
    return 0;
  };
  const pid_t child = runChild([&] { return writeKeys("child."); });
  // A failed fork() gives -1 and ends the test here; the child itself never returns from
  // runChild().
  ASSERT_GT(child, 0);
  // EXPECT rather than ASSERT, so that the child is still waited for when the parent's writes
  // fail.
  EXPECT_EQ(writeKeys("parent."), 0);
  ASSERT_EQ(exitStatus(child), 0);

  FileDefaults defaults(file_);
  // All 120 keys must be there: an update lost between one process's read and its rename would
  // show as a missing key.
  for (int i = 0; i < count; ++i) {
    EXPECT_EQ(defaults.object("child." + std::to_string(i)), JSON(i));
    EXPECT_EQ(defaults.object("parent." + std::to_string(i)), JSON(i));
  }
}

TEST_F(FileDefaultsTest, EachProcessSeesTheOthersWrites) {
  const pid_t child = runChild([this] {
    FileDefaults defaults(file_);
    if (defaults.set("ping", JSON("from child"))) return 1;
    // Status 1 means the child could not write, 2 that the parent's answer did not appear in time.
    return eventually([&] { return defaults.object("pong") == JSON("from parent"); }) ? 0 : 2;
  });
  ASSERT_GT(child, 0);
  FileDefaults defaults(file_);
  // Must come before the write of "pong": it proves that the child's value arrived while the child
  // was still running.
  EXPECT_TRUE(eventually([&] { return defaults.object("ping") == JSON("from child"); }));
  EXPECT_FALSE(defaults.set("pong", JSON("from parent")));
  EXPECT_EQ(exitStatus(child), 0);
}

TEST_F(FileDefaultsTest, MalformedFileIsSetAsideNotOverwritten) {
  std::ofstream(file_) << "{\"a\": 1,";
  FileDefaults defaults(file_);
  EXPECT_EQ(defaults.object("a"), std::nullopt);
  EXPECT_FALSE(defaults.set("b", JSON(2)));
  EXPECT_EQ(defaults.object("b"), JSON(2));
  std::ifstream corrupt(dir_ / "suite.json.corrupt");
  std::stringstream kept;
  kept << corrupt.rdbuf();
  // The broken text survives byte for byte because the file is renamed, not rewritten.
  EXPECT_EQ(kept.str(), "{\"a\": 1,");
}

TEST_F(FileDefaultsTest, DictionaryRepresentationTellsNothingStoredFromUnreadable) {
  FileDefaults defaults(file_);
  EXPECT_EQ(defaults.dictionaryRepresentation(), JSON::object());
  EXPECT_FALSE(defaults.set("b", JSON(2)));
  EXPECT_FALSE(defaults.set("a", JSON("one")));
  // ordered_json compares members in order, so this also checks that "b", stored first, stays
  // first.
  EXPECT_EQ(defaults.dictionaryRepresentation(), JSON({{"b", 2}, {"a", "one"}}));

  for (const std::string malformed : {"{\"a\": 1,", "[1, 2]", ""}) {
    std::ofstream(file_, std::ios::trunc) << malformed;
    EXPECT_EQ(defaults.dictionaryRepresentation(), std::nullopt) << malformed;
  }
  std::filesystem::remove(file_);
  // A directory can be opened for reading but not read, so the error is not "no such file" and the
  // result is nullopt instead of an empty object.
  std::filesystem::create_directory(file_);
  EXPECT_EQ(defaults.dictionaryRepresentation(), std::nullopt);
}

TEST_F(FileDefaultsTest, FailedWriteIsReported) {
  // The parent directory does not exist, so set() already fails at creating the lock file, while a
  // read just finds no file.
  FileDefaults defaults(dir_ / "missing" / "suite.json");
  EXPECT_TRUE(defaults.set("a", JSON(1)));
  EXPECT_EQ(defaults.object("a"), std::nullopt);
}

TEST(MemoryDefaultsTest, StoresAndRemoves) {
  MemoryDefaults defaults;
  EXPECT_FALSE(defaults.set("k", JSON("v")));
  EXPECT_EQ(defaults.object("k"), JSON("v"));
  EXPECT_FALSE(defaults.set("k", std::nullopt));
  EXPECT_EQ(defaults.object("k"), std::nullopt);
}

}  // namespace
}  // namespace tw::platform
