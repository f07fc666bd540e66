/*
 * Tests how a Bundle is read from a file and where the main bundle's file is looked for. Tests
 * that need a file create it with write() in a temporary directory of their own and pass the
 * returned path to Bundle::load().
 */
#include "platform/bundle/Bundle.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <fstream>

namespace tw::platform {
namespace {

class BundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() replaces the X characters in place, so the pattern must be a writable array, not a
    // pointer to a literal.
    char pattern[] = "/tmp/tw-bundle-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path write(const std::string& name, const std::string& text) {
    // The unnamed stream dies at the end of the statement, which flushes and closes the file
    // before load() opens it.
    std::ofstream(dir_ / name) << text;
    return dir_ / name;
  }
  std::filesystem::path dir_;
};

TEST_F(BundleTest, ReadsIdentifierAndStringValues) {
  const auto bundle = Bundle::load(write(
      "app.json", R"({"CFBundleIdentifier":"com.velkor.tarnwell.debug","TWAPIBaseURL":"https://a",
                      "TWNumber":3})"));
  EXPECT_FALSE(bundle.loadError());
  EXPECT_EQ(bundle.identifier(), "com.velkor.tarnwell.debug");
  EXPECT_EQ(bundle.string("TWAPIBaseURL"), "https://a");
  EXPECT_EQ(bundle.string("TWNumber"), std::nullopt);  // not text
  ASSERT_NE(bundle.object("TWNumber"), nullptr);
  EXPECT_EQ(*bundle.object("TWNumber"), 3);
  EXPECT_EQ(bundle.object("Missing"), nullptr);
}

TEST_F(BundleTest, MissingFileIsEmptyAndMalformedFileIsReported) {
  const auto missing = Bundle::load(dir_ / "absent.json");
  EXPECT_FALSE(missing.loadError());
  EXPECT_EQ(missing.identifier(), std::nullopt);

  // The first text does not parse; the second is valid JSON but an array. Both must set loadError.
  for (const std::string text : {"{not json", "[1,2]"}) {
    const auto bad = Bundle::load(write("bad.json", text));
    EXPECT_TRUE(bad.loadError()) << text;
    EXPECT_EQ(bad.identifier(), std::nullopt);
  }
}

TEST_F(BundleTest, MainInfoPathFollowsEnvironment) {
  ::setenv("TW_BUNDLE_INFO", "/some/where.json", 1);
  EXPECT_EQ(Bundle::mainInfoPath(), "/some/where.json");
  ::unsetenv("TW_BUNDLE_INFO");
  // Only the end is compared, because the directory depends on the build; the name is that of the
  // test executable.
  const auto path = Bundle::mainInfoPath().string();
  EXPECT_TRUE(path.ends_with("tw_platform_bundle_tests.json")) << path;
}

}  // namespace
}  // namespace tw::platform
