/*
 * Runs the Linux domain manager against real files in a scratch directory and a real notification
 * centre. Most tests register one shared sample domain, act through the manager and then look at
 * the results through the API, the disk or both. Where another process matters, a second manager
 * object over the same directory plays its part, so the two share state only through the files.
 * Together the tests follow a domain from registration through its temporary directory, visible
 * location and signals to removal, including what a manager kept too long answers.
 */
#include "platform/fileprovider/LinuxFileProviderDomainManager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "core/foundation/testing/EventCounter.h"
#include "core/foundation/testing/ScratchDirectory.h"
#include "platform/fileprovider/FileProviderError.h"
#include "platform/notify/DistributedNotificationCenter.h"

namespace tw::platform {
namespace {

const FileProviderDomain drive{"com.example.drive", "Drive", false, true};

// The members depend on each other in declaration order: the scratch directory supplies the paths,
// and the manager needs both the directory and the centre. Destruction runs in reverse, so the
// scratch directory goes last.
class LinuxFileProviderDomainManagerTest : public ::testing::Test {
 protected:
  testing_support::ScratchDirectory scratch_{"tw-fpdomains"};
  std::filesystem::path directory_ = scratch_.path() / "fileprovider";
  std::shared_ptr<DistributedNotificationCenter> center_ =
      std::make_shared<DistributedNotificationCenter>(std::make_shared<InotifyDispatcher>(),
                                                      scratch_.path() / "notify");
  LinuxFileProviderDomainManager manager_{directory_, center_};
};

// Passes only for a FileProviderError with this code in the File Provider error domain; the domain
// is compared too because a code alone does not say which domain it belongs to. An exception of
// another type is not caught here and fails the test.
template <typename Body>
void expectFileProviderError(Body body, int code) {
  try {
    body();
    ADD_FAILURE() << "no error, expected " << code;
  } catch (const FileProviderError& error) {
    EXPECT_EQ(error.domain(), FileProviderError::fileProviderDomain);
    EXPECT_EQ(error.code(), code);
  }
}

TEST_F(LinuxFileProviderDomainManagerTest, AddsListsUpdatesAndRemovesDomains) {
  EXPECT_TRUE(manager_.domains().empty());
  EXPECT_EQ(manager_.manager(drive), nullptr);

  manager_.addDomain(drive);
  manager_.addDomain({"other-domain", "Other", true, false});
  // userEnabled is the system's answer: adding registers the domain enabled.
  EXPECT_EQ(manager_.domains(),
            (std::vector<FileProviderDomain>{drive, {"other-domain", "Other", true, true}}));
  struct stat info {};
  ASSERT_EQ(::stat(directory_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // Another process sees the registry; re-adding keeps the user's switch and updates the rest.
  LinuxFileProviderDomainManager other(directory_, center_);
  // Writes the record directly to play the user switching the domain off. addDomain cannot do
  // that, since it keeps the stored switch or starts with true.
  FileDefaults(directory_ / "domains.json")
      .set(drive.identifier,
           nlohmann::ordered_json{
               {"displayName", "Drive"}, {"supportsSyncingTrash", false}, {"userEnabled", false}});
  // Passes true for the switch, yet the stored false must win, while the name and the trash
  // setting take the new values.
  other.addDomain({drive.identifier, "Drive 2", true, true});
  EXPECT_EQ(manager_.domains().front(),
            (FileProviderDomain{drive.identifier, "Drive 2", true, false}));

  EXPECT_EQ(manager_.removeDomain(drive, FileProviderDomainRemovalMode::removeAll), std::nullopt);
  EXPECT_EQ(manager_.domains(),
            (std::vector<FileProviderDomain>{{"other-domain", "Other", true, true}}));
  // Removing what is not registered, or from a registry that was never written, is no error.
  manager_.removeDomain(drive, FileProviderDomainRemovalMode::removeAll);
  LinuxFileProviderDomainManager fresh(scratch_.path() / "never", center_);
  fresh.removeDomain(drive, FileProviderDomainRemovalMode::preserveDirtyUserData);
  // Removal checks that the files exist before writing, so it must not create the directory as a
  // side effect.
  EXPECT_FALSE(std::filesystem::exists(scratch_.path() / "never"));
}

TEST_F(LinuxFileProviderDomainManagerTest, RefusesIdentifiersThatCannotNameFilesAndNotifications) {
  // Each entry breaks one rule: ".." would name the parent directory, "a/b" would add a path
  // level, "a_b" holds the separator of signal names, and "ü" consists of bytes outside ASCII.
  for (const std::string bad : {"", ".", "..", ".hidden", "a/b", "a_b", "a b", "-x", "ü"}) {
    EXPECT_FALSE(LinuxFileProviderDomainManager::isValidDomainIdentifier(bad)) << bad;
    EXPECT_THROW(manager_.addDomain({bad, "Bad", false, true}), std::invalid_argument) << bad;
    // The same identifier that makes addDomain throw only yields a null manager here.
    EXPECT_EQ(manager_.manager({bad, "Bad", false, true}), nullptr) << bad;
  }
  // "9-x.Y" covers a leading digit, both punctuation characters and an upper-case letter.
  for (const std::string good : {"a", "com.velkor.tarnwell.fileprovider.domain", "9-x.Y"}) {
    EXPECT_TRUE(LinuxFileProviderDomainManager::isValidDomainIdentifier(good)) << good;
  }
}

TEST_F(LinuxFileProviderDomainManagerTest, UnreadableRegistryListsNothingAndGivesNoManager) {
  manager_.addDomain(drive);
  // The first round leaves a JSON text cut off after the colon, the second a directory where the
  // file should be. remove_all clears either kind of entry.
  for (const bool asDirectory : {false, true}) {
    std::filesystem::remove_all(directory_ / "domains.json");
    if (asDirectory) {
      std::filesystem::create_directory(directory_ / "domains.json");
    } else {
      // The temporary stream is destroyed at the end of the statement, which flushes and closes
      // the file before domains() reads it.
      std::ofstream(directory_ / "domains.json") << "{\"com.example.drive\": ";
    }
    try {
      manager_.domains();
      ADD_FAILURE() << "listed an unreadable registry";
    } catch (const FileProviderError& error) {
      EXPECT_EQ(error.domain(), FileProviderError::cocoaDomain);
    }
    // The same damage that makes domains() throw counts as "not registered" here, so the result is
    // null, not an exception.
    EXPECT_EQ(manager_.manager(drive), nullptr);
  }
}

TEST_F(LinuxFileProviderDomainManagerTest, ManagerExistsOnlyWhileTheDomainIsRegistered) {
  manager_.addDomain(drive);
  const auto domainManager = manager_.manager(drive);
  ASSERT_NE(domainManager, nullptr);

  const auto tmp = domainManager->temporaryDirectory();
  EXPECT_EQ(tmp, directory_ / "com.example.drive" / "tmp");
  struct stat info {};
  ASSERT_EQ(::stat(tmp.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // A file inside makes the later check prove that removal is recursive and not limited to empty
  // directories.
  std::ofstream(tmp / "staged") << "x";

  manager_.removeDomain(drive, FileProviderDomainRemovalMode::removeAll);
  EXPECT_FALSE(std::filesystem::exists(directory_ / "com.example.drive"));
  EXPECT_EQ(manager_.manager(drive), nullptr);
  // The manager obtained before the removal is still a valid object, but it reads the registry
  // again and finds no record.
  expectFileProviderError([&] { domainManager->temporaryDirectory(); },
                          FileProviderError::providerNotFound);
  // The container is a valid one, so the error can only come from the missing registration.
  expectFileProviderError([&] { domainManager->signalEnumerator("container.working-set"); },
                          FileProviderError::providerNotFound);
  expectFileProviderError([&] { domainManager->userVisibleURL("container.root"); },
                          FileProviderError::providerNotFound);
  // Checked again after the failed calls: temporaryDirectory() must refuse before it creates
  // anything.
  EXPECT_FALSE(std::filesystem::exists(tmp));
}

TEST_F(LinuxFileProviderDomainManagerTest, UserVisibleLocationIsTheOneTheServingHostRegistered) {
  manager_.addDomain(drive);
  const auto domainManager = manager_.manager(drive);
  // The domain is registered, so providerNotFound here means that no host has stored a location
  // yet.
  expectFileProviderError([&] { domainManager->userVisibleURL("container.root"); },
                          FileProviderError::providerNotFound);

  LinuxFileProviderDomainManager host(directory_, center_);
  host.setUserVisibleRoot(drive.identifier, scratch_.path() / "Drive");
  EXPECT_EQ(domainManager->userVisibleURL(std::string(FileProviderContainer::root)),
            scratch_.path() / "Drive");
  // Has to run while a location is stored; without one the answer would be providerNotFound for
  // this item too.
  expectFileProviderError(
      [&] { domainManager->userVisibleURL("0b4f6d5e-1c2d-4e5f-8a9b-0c1d2e3f4a5b"); },
      FileProviderError::noSuchItem);

  host.setUserVisibleRoot(drive.identifier, std::nullopt);
  expectFileProviderError([&] { domainManager->userVisibleURL("container.root"); },
                          FileProviderError::providerNotFound);

  // A removed domain forgets its location: registering it again needs the host again.
  host.setUserVisibleRoot(drive.identifier, scratch_.path() / "Drive");
  manager_.removeDomain(drive, FileProviderDomainRemovalMode::removeAll);
  manager_.addDomain(drive);
  // The registration is back, so the error shows that the location went away with the earlier
  // removal.
  expectFileProviderError([&] { manager_.manager(drive)->userVisibleURL("container.root"); },
                          FileProviderError::providerNotFound);
}

TEST_F(LinuxFileProviderDomainManagerTest, SignalReachesTheObserverOfDomainAndContainer) {
  manager_.addDomain(drive);
  manager_.addDomain({"other-domain", "Other", false, true});
  // Declared before the observations, so the counters are destroyed after them; the handlers hold
  // references to the counters.
  EventCounter workingSet;
  EventCounter otherContainer;
  EventCounter otherDomain;
  const auto workingSetObservation =
      center_->observe(LinuxFileProviderDomainManager::signalNotificationName(
                           drive.identifier, FileProviderContainer::workingSet),
                       [&] { workingSet.count(); });
  // Differs from the signalled name in the container only, while the observer below differs in the
  // domain only. Either one firing for the first signal would show that half of the name is
  // ignored.
  const auto rootObservation =
      center_->observe(LinuxFileProviderDomainManager::signalNotificationName(
                           drive.identifier, FileProviderContainer::root),
                       [&] { otherContainer.count(); });
  const auto otherDomainObservation =
      center_->observe(LinuxFileProviderDomainManager::signalNotificationName(
                           "other-domain", FileProviderContainer::workingSet),
                       [&] { otherDomain.count(); });
  manager_.manager(drive)->signalEnumerator(std::string(FileProviderContainer::workingSet));
  EXPECT_TRUE(workingSet.waitFor(1));
  // A signal for the other domain proves by its arrival that the first one was not misrouted.
  manager_.manager({"other-domain", "", false, true})
      ->signalEnumerator(std::string(FileProviderContainer::workingSet));
  EXPECT_TRUE(otherDomain.waitFor(1));
  // Read only after the second signal has arrived, which gives a misdirected first one time to
  // show up. No sleep is needed.
  EXPECT_EQ(otherContainer.value(), 0);
  EXPECT_EQ(workingSet.value(), 1);

  // The domain is registered, so the refusal comes from building the notification name: "/" is not
  // allowed in it, and an empty container is refused separately.
  expectFileProviderError([&] { manager_.manager(drive)->signalEnumerator("a/b"); },
                          FileProviderError::noSuchItem);
  expectFileProviderError([&] { manager_.manager(drive)->signalEnumerator(""); },
                          FileProviderError::noSuchItem);
}

TEST(FileProviderContainerTest, FixedIdentifiersAreNotificationNamesAndNeverUUIDs) {
  const std::vector<std::string_view> containers = {
      FileProviderContainer::root, FileProviderContainer::workingSet, FileProviderContainer::trash};
  for (const auto container : containers) {
    EXPECT_NO_THROW(LinuxFileProviderDomainManager::signalNotificationName("d", container));
    // A lower-case UUID is 36 characters of 0-9, a-f and "-": each of these has a letter past f.
    EXPECT_NE(container.find_first_not_of("0123456789abcdef-"), std::string_view::npos);
  }
  // Two equal identifiers would share one notification name, and a signal for one container would
  // wake the observers of the other.
  EXPECT_NE(containers[0], containers[1]);
  EXPECT_NE(containers[1], containers[2]);
  EXPECT_NE(containers[0], containers[2]);
}

}  // namespace
}  // namespace tw::platform
