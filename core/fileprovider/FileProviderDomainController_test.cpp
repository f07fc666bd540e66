/*
 * Drives the controller's functions against a Linux domain manager whose registry and notification
 * files lie in a scratch directory made anew for each test. The fixture's manager and the test
 * host share one directory and one notification center, which is how a call through `domains_`
 * reaches a host started by `serve`. The first two tests work on the registry alone, sound or
 * damaged; the last two start a host and switch its manager off, to show which calls depend on
 * one.
 */
#include "core/fileprovider/FileProviderDomainController.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/fileprovider/FileProviderSupport.h"
#include "core/foundation/TWJSON.h"
#include "core/foundation/testing/ScratchDirectory.h"
#include "platform/defaults/Defaults.h"
#include "platform/fileprovider/FileProviderError.h"
#include "platform/fileprovider/LinuxFileProviderDomainManager.h"
#include "platform/fileprovider/testing/FileProviderTestHost.h"
#include "platform/notify/DistributedNotificationCenter.h"

namespace tw {
namespace {

namespace Controller = FileProviderDomainController;
using platform::FileProviderError;
using platform::LinuxFileProviderDomainManager;

class FileProviderDomainControllerTest : public ::testing::Test {
 protected:
  // A host that serves the drive's domain; only the system's side is needed here.
  std::unique_ptr<testing_support::FileProviderTestHost> serve() {
    testing_support::FileProviderTestHost::Options options;
    options.directory = directory_;
    options.notifications = center_;
    options.domain = FileProviderSupport::makeDomain();
    options.userVisibleRoot = scratch_.path() / "Tarnwell";
    return std::make_unique<testing_support::FileProviderTestHost>(
        options, [](const auto&, const auto&) { return nullptr; });
  }

  // The file a posted working set signal would leave in the center's directory. A test checks that
  // it is absent to prove that nothing was posted.
  std::filesystem::path signalFile() const {
    return scratch_.path() / "notify" /
           LinuxFileProviderDomainManager::signalNotificationName(
               FileProviderSupport::domainIdentifier, platform::FileProviderContainer::workingSet);
  }

  // Declaration order matters: the directory and the center take their paths from `scratch_`, and
  // `domains_` takes both. Destruction runs in reverse, so the scratch directory outlives what
  // uses it.
  testing_support::ScratchDirectory scratch_{"tw-fpcontroller"};
  std::filesystem::path directory_ = scratch_.path() / "fileprovider";
  std::shared_ptr<DistributedNotificationCenter> center_ =
      std::make_shared<DistributedNotificationCenter>(std::make_shared<InotifyDispatcher>(),
                                                      scratch_.path() / "notify");
  LinuxFileProviderDomainManager domains_{directory_, center_};
};

TEST_F(FileProviderDomainControllerTest, RegistersReportsAndRemovesTheDomain) {
  EXPECT_FALSE(Controller::isRegistered(domains_));
  // The answer has three states: nullopt without a registration, otherwise true or false for the
  // user's switch.
  EXPECT_EQ(Controller::isUserEnabled(domains_), std::nullopt);

  Controller::registerDomain(domains_);
  EXPECT_TRUE(Controller::isRegistered(domains_));
  EXPECT_EQ(Controller::isUserEnabled(domains_), true);
  const auto listed = domains_.domains();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].displayName, FileProviderSupport::domainDisplayName());
  EXPECT_FALSE(listed[0].supportsSyncingTrash);

  // The user switches the domain off in the system's settings.
  ASSERT_FALSE(platform::FileDefaults(directory_ / "domains.json")
                   .set(std::string(FileProviderSupport::domainIdentifier),
                        nlohmann::ordered_json{{"displayName", "Tarnwell"},
                                               {"supportsSyncingTrash", false},
                                               {"userEnabled", false}}));
  // A domain that is switched off is still registered; the flag changes and nothing else.
  EXPECT_TRUE(Controller::isRegistered(domains_));
  EXPECT_EQ(Controller::isUserEnabled(domains_), false);

  Controller::remove(domains_);
  EXPECT_FALSE(Controller::isRegistered(domains_));
  EXPECT_EQ(Controller::isUserEnabled(domains_), std::nullopt);
  Controller::remove(domains_);  // not registered: no error
  EXPECT_FALSE(Controller::isRegistered(domains_));
}

TEST_F(FileProviderDomainControllerTest, UnreadableRegistryCountsAsNoDomain) {
  Controller::registerDomain(domains_);
  const auto registry = directory_ / "domains.json";
  for (const bool asDirectory : {false, true}) {
    // Clears the path in both rounds, so the second can create a directory where the first had put
    // a file.
    std::filesystem::remove_all(registry);
    if (asDirectory) {
      // An entry that exists but cannot be read as a file.
      std::filesystem::create_directory(registry);
    } else {
      // The array is never closed, so the text does not parse as JSON.
      std::ofstream(registry) << "[\"com.velkor.tarnwell.fileprovider.domain\"";
    }
    EXPECT_FALSE(Controller::isRegistered(domains_)) << asDirectory;
    EXPECT_EQ(Controller::isUserEnabled(domains_), std::nullopt) << asDirectory;
    EXPECT_NO_THROW(Controller::remove(domains_)) << asDirectory;
  }
}

TEST_F(FileProviderDomainControllerTest, UserVisibleRootComesFromTheServingHost) {
  // Caught by hand instead of with EXPECT_THROW, because the error's code matters here and not
  // just its type.
  try {
    Controller::userVisibleRootURL(domains_);
    ADD_FAILURE() << "a location without a manager";
  } catch (const FileProviderError& error) {
    EXPECT_EQ(error, FileProviderError::fileProvider(FileProviderError::providerNotFound));
  }
  const auto host = serve();
  // The path is the one `serve` put into the host's options. No registerDomain call came before:
  // starting the host was enough.
  EXPECT_EQ(Controller::userVisibleRootURL(domains_), scratch_.path() / "Tarnwell");

  host->setProvidesManager(false);
  EXPECT_THROW(Controller::userVisibleRootURL(*host->domainManager()), FileProviderError);
}

TEST_F(FileProviderDomainControllerTest, SignalWorkingSetReachesTheHostOnlyWithAManager) {
  // Not registered: there is no manager, and nothing is posted.
  Controller::signalWorkingSet(domains_);
  const auto host = serve();
  host->setProvidesManager(false);
  Controller::signalWorkingSet(*host->domainManager());
  // One check covers both calls above, the one before a host existed and the one whose manager was
  // withheld.
  EXPECT_FALSE(std::filesystem::exists(signalFile()));
  EXPECT_EQ(host->workingSetSignals(), 0);

  host->setProvidesManager(true);
  Controller::signalWorkingSet(*host->domainManager());
  EXPECT_TRUE(host->waitForWorkingSetSignals(1));
  Controller::signalWorkingSet(domains_);
  // The count is a running total: one signal through the host's own manager, the second through
  // the fixture's.
  EXPECT_TRUE(host->waitForWorkingSetSignals(2));
}

}  // namespace
}  // namespace tw
