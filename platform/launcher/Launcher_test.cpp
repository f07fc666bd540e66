#include "platform/launcher/Launcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "core/foundation/testing/Eventually.h"
#include "core/foundation/testing/ScratchDirectory.h"

namespace tw::platform {
namespace {

using testing_support::eventually;
using testing_support::ScratchDirectory;

class LauncherTest : public ::testing::Test {
 protected:
  // A shell script in the scratch directory, made executable.
  std::string script(const std::string& name, const std::string& body) {
    const auto path = scratch_.path() / name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0700);
    return path.string();
  }
  std::optional<std::string> contents(const std::string& name) const {
    std::ifstream in(scratch_.path() / name);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::string path(const std::string& name) const { return (scratch_.path() / name).string(); }

  ScratchDirectory scratch_{"launcher"};
};

TEST_F(LauncherTest, PassesOneArgumentWithoutAShellAndNullStandardStreams) {
  // Records its argument count, its arguments and where the streams it was started with lead,
  // then publishes the record with a rename so the test never reads half of it.
  const std::string program = script(
      "record",
      "in=$(readlink /proc/$$/fd/0); out=$(readlink /proc/$$/fd/1); err=$(readlink /proc/$$/fd/2)\n"
      "{ echo \"$#\"; printf '%s\\n' \"$@\"; echo \"$in $out $err\"; } > " +
          path("out.tmp") + "\nmv " + path("out.tmp") + " " + path("out") + "\n");
  Launcher launcher;
  const std::string argument = "tarnwell://exclude?path=/a b;$(touch x)&c='d' -n";
  ASSERT_FALSE(launcher.launch(program, argument));
  ASSERT_TRUE(eventually([&] { return contents("out").has_value(); }));
  EXPECT_EQ(*contents("out"), "1\n" + argument + "\n/dev/null /dev/null /dev/null\n");
  EXPECT_TRUE(eventually([&] { return launcher.running() == 0; }));
  EXPECT_FALSE(std::filesystem::exists(scratch_.path() / "x"));
}

TEST_F(LauncherTest, AMissingProgramIsReportedAndLeavesNoChild) {
  Launcher launcher;
  EXPECT_EQ(launcher.launch(path("missing"), "x"), std::errc::no_such_file_or_directory);
  EXPECT_EQ(launcher.launch("tw-no-such-program-on-path", "x"),
            std::errc::no_such_file_or_directory);
  EXPECT_EQ(launcher.running(), 0u);
}

TEST_F(LauncherTest, ChildrenAreReapedWhenTheyEndWithoutHoldingUpTheCaller) {
  // Each child waits until the gate file exists: launching returns while they run.
  const std::string program = script("wait", "while [ ! -e \"$1\" ]; do sleep 0.01; done\n");
  Launcher launcher;
  constexpr int kChildren = 8;
  for (int i = 0; i < kChildren; ++i) ASSERT_FALSE(launcher.launch(program, path("gate")));
  EXPECT_EQ(launcher.running(), static_cast<std::size_t>(kChildren));
  std::ofstream(path("gate")) << "open";
  EXPECT_TRUE(eventually([&] { return launcher.running() == 0; }));
  // No zombie of ours is left.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

}  // namespace
}  // namespace tw::platform
