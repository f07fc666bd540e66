/*
 * Tests ExtensionState on a scratch directory: which paths the end of an observation removes, and
 * that a database that fails to open does not stop the recording of paths.
 */
#include "findersync-extension/ExtensionState.h"

#include <gtest/gtest.h>

#include "core/foundation/testing/ScratchDirectory.h"

namespace tw {
namespace {

using testing_support::ScratchDirectory;

TEST(ExtensionStateTest, EndingObservationDropsEveryPathWithTheDirectorysText) {
  ScratchDirectory scratch("extension-state");
  ExtensionState state(scratch.path() / "status.sqlite");
  ASSERT_NE(state.status(), nullptr);
  // In sorted order "/a/Doc" lies just before the paths to be removed and "/a/Dp" just after them,
  // so a range one too wide at either end would show.
  for (const char* path : {"/a/Doc", "/a/Docs", "/a/Docs/x", "/a/Docs/y/z", "/a/Docs2/x",
                           "/a/Docs.txt", "/a/Dp", "/b"}) {
    state.observe(path);
  }
  // A second observation of the same path adds nothing; "/b" is expected once below.
  state.observe("/b");
  state.endObserving("/a/Docs");
  EXPECT_EQ(state.observed(), (std::vector<std::string>{"/a/Doc", "/a/Dp", "/b"}));
  state.endObserving("/nothing");
  EXPECT_EQ(state.observed().size(), 3u);
}

TEST(ExtensionStateTest, ADatabaseThatCannotBeOpenedLeavesTheStateWithout) {
  ScratchDirectory scratch("extension-state");
  // A directory where the database file should be.
  std::filesystem::create_directories(scratch.path() / "status.sqlite");
  ExtensionState state(scratch.path() / "status.sqlite");
  EXPECT_EQ(state.status(), nullptr);
  state.observe("/a");
  EXPECT_EQ(state.observed(), std::vector<std::string>{"/a"});
}

}  // namespace
}  // namespace tw
