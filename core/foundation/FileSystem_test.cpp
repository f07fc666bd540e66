#include "core/foundation/FileSystem.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "core/foundation/testing/ScratchDirectory.h"
#include "core/foundation/testing/Umask.h"

namespace tw {
namespace {

namespace fs = std::filesystem;
using testing_support::modeOf;
using testing_support::ScopedUmask;

class FileSystemTest : public ::testing::Test {
 protected:
  testing_support::ScratchDirectory scratch_{"tw-fs"};
  const fs::path dir_ = scratch_.path();
};

TEST_F(FileSystemTest, CreatedDirectoriesGetExactlyTheirModeWhateverTheUmask) {
  struct Case {
    mode_t umask;
    unsigned mode;
  };
  for (const Case c :
       {Case{022, 0700}, Case{077, 0700}, Case{022, 0750}, Case{077, 0750}, Case{0277, 0700}}) {
    SCOPED_TRACE(testing::Message() << "umask " << std::oct << c.umask << " mode " << c.mode);
    const fs::path top = dir_ / "a";
    {
      const ScopedUmask mask(c.umask);
      ASSERT_FALSE(createDirectories(top / "b" / "c", c.mode));
    }
    for (const fs::path& created : {top, top / "b", top / "b" / "c"}) {
      EXPECT_EQ(modeOf(created), c.mode) << created;
    }
    fs::remove_all(top);
  }
}

TEST_F(FileSystemTest, ExistingDirectoriesKeepTheirModeAndAFileInTheWayFails) {
  const fs::path existing = dir_ / "existing";
  fs::create_directories(existing);
  ::chmod(existing.c_str(), 0755);
  EXPECT_FALSE(createDirectories(existing));
  EXPECT_FALSE(createDirectories(existing / "new"));
  EXPECT_EQ(modeOf(existing), 0755u);
  EXPECT_EQ(modeOf(existing / "new"), 0700u);

  const fs::path file = dir_ / "file";
  { std::ofstream(file) << "x"; }
  EXPECT_TRUE(createDirectories(file / "below"));
}

TEST_F(FileSystemTest, UmaskIsReadWithoutChangingIt) {
  for (const mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}}) {
    const ScopedUmask scoped(mask);
    EXPECT_EQ(currentUmask(), mask);
    EXPECT_EQ(currentUmask(), mask);  // reading left it as it was
    EXPECT_EQ(userFileMode(), 0666u & ~mask);
  }
}

}  // namespace
}  // namespace tw
