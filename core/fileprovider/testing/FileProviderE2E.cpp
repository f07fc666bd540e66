/*
 * Sets up end-to-end tests of the file provider extension against a local server, with the
 * extension either in this process or as a separate program. The suite setup starts the server and
 * writes a bundle information file pointing to it, which has to happen before the main bundle is
 * first read. Each test then starts a host with one of the two start functions, and the extension
 * is reached through that host. Files and folders are made on the server through the app's own
 * service, by default in the root folder that signing up stored.
 */
#include "core/fileprovider/testing/FileProviderE2E.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "core/foundation/SharedContainer.h"
#include "core/foundation/TWConfiguration.h"
#include "core/foundation/TWIdentifiers.h"
#include "core/foundation/UUID.h"
#include "core/keychain/KeychainStore.h"
#include "core/service/testing/RemoteFiles.h"
#include "platform/bundle/Bundle.h"
#include "platform/fileprovider/FileProviderError.h"
#include "platform/fsevents/InotifyDispatcher.h"

namespace tw::testing_support {

namespace fs = std::filesystem;

namespace {

// The bundle information file of the process, removed when the process ends. (Each test
// removes its keychain items itself: the main bundle may be gone by the time this goes.)
struct BundleInfoFile {
  fs::path path;
  std::string accessGroup;
  ~BundleInfoFile() {
    std::error_code ignored;
    fs::remove(path, ignored);
  }
};

// Created on first use and kept until the process exits, so the suites in one process share the
// same file and access group.
BundleInfoFile& bundleInfo() {
  static BundleInfoFile file;
  return file;
}

}  // namespace

// Gives 0 for no error, the error's own code for a file provider error, and -1 for any other
// exception.
int errorCode(const std::exception_ptr& error) {
  if (!error) return 0;
  try {
    std::rethrow_exception(error);
  } catch (const platform::FileProviderError& e) {
    return e.code();
  } catch (...) {
    return -1;
  }
}

void FileProviderE2E::SetUpTestSuite() {
  // A server that is already running is kept, along with the bundle file that holds its address.
  if (server_) return;
  server_ = std::make_unique<tw::testing::DevServerProcess>();
  auto& info = bundleInfo();
  // The random part keeps the keychain items of separate test processes apart.
  info.accessGroup = "group.test.fileprovider." + randomUUIDString();
  info.path = fs::temp_directory_path() /
              ("tw-fileprovider-bundle-" + std::to_string(::getpid()) + ".json");
  // The extension program's keys too, so that a program started by a test reads the same file.
  std::ofstream(info.path) << nlohmann::json{
      {"CFBundleIdentifier", "com.velkor.tarnwell.mac.fileprovider"},
      {"NSExtensionPrincipalClass", "TarnwellMacFileProvider.FileProviderExtension"},
      {"TWAPIBaseURL", server_->baseUrl()},
      {"TWKeychainAccessGroup",
       info.accessGroup}}.dump();
  ::setenv("TW_BUNDLE_INFO", info.path.c_str(), 1);
}

std::string FileProviderE2E::accessGroup() { return bundleInfo().accessGroup; }

void FileProviderE2E::SetUp() {
  ServiceE2E::SetUp();
  // Fails if the main bundle was loaded with another server address. The assertion leaves SetUp at
  // once, so the steps below are then skipped.
  ASSERT_EQ(TWConfiguration::fromBundle(platform::Bundle::main()).apiBaseURL,
            *URL::parse(baseUrl()))
      << "the main bundle was read before the fixture wrote it";
  // The access group is shared by the tests of this process, so items left by an earlier test are
  // removed before this one starts.
  KeychainStore(TWIdentifiers::keychainService(), accessGroup()).removeAll();
  notifications_ = std::make_shared<DistributedNotificationCenter>(
      std::make_shared<InotifyDispatcher>(), scratch() / "notify");
}

// The host goes before the notification centres it was given.
void FileProviderE2E::TearDown() {
  host_.reset();
  app_.reset();
  notifications_.reset();
  containerNotifications_.reset();
  KeychainStore(TWIdentifiers::keychainService(), accessGroup()).removeAll();
  ServiceE2E::TearDown();
}

std::shared_ptr<TarnwellService> FileProviderE2E::appService() {
  TarnwellService::Options options;
  options.argon2 = cheapArgon2();
  // Uses the database of the shared container, so the app side works on the same file as other
  // users of that location.
  return TarnwellService::create(TWConfiguration::fromBundle(platform::Bundle::main()), nullptr,
                                 SharedContainer::databaseURL(), nullptr, nullptr, options);
}

FileProviderTestHost& FileProviderE2E::startHost(TarnwellFileProviderExtension::Options options,
                                                 bool providesManager) {
  // The old host is destroyed before a new one is made over the same directory.
  host_.reset();
  FileProviderTestHost::Options hostOptions;
  hostOptions.directory = scratch() / "fileprovider";
  hostDirectory_ = hostOptions.directory;
  hostOptions.notifications = notifications_;
  hostOptions.domain = {"com.velkor.tarnwell.test", "Tarnwell", false, true};
  hostOptions.userVisibleRoot = scratch() / "Tarnwell";
  hostOptions.providesManager = providesManager;
  host_ = std::make_unique<FileProviderTestHost>(
      hostOptions, [options](const platform::FileProviderDomain& domain,
                             std::shared_ptr<platform::FileProviderDomainManager> domains) {
        return std::make_shared<TarnwellFileProviderExtension>(domain, std::move(domains), options);
      });
  return *host_;
}

FileProviderTestHost& FileProviderE2E::startProgramHost(const fs::path& program) {
  host_.reset();
  // Made once and reused when the program host is started again in the same test; TearDown
  // releases it.
  if (!containerNotifications_) {
    containerNotifications_ = std::make_shared<DistributedNotificationCenter>(
        std::make_shared<InotifyDispatcher>(),
        SharedContainer::directory("notify", TWIdentifiers::appGroup));
  }
  FileProviderTestHost::Options hostOptions;
  hostOptions.directory = SharedContainer::directory("fileprovider", TWIdentifiers::appGroup);
  hostDirectory_ = hostOptions.directory;
  hostOptions.notifications = containerNotifications_;
  hostOptions.domain = {"com.velkor.tarnwell.test", "Tarnwell", false, true};
  hostOptions.userVisibleRoot = scratch() / "Tarnwell";
  platform::FileProviderExtensionProcess::Options programOptions;
  programOptions.program = program;
  // The program is a process of its own, so it is told through its environment to use this
  // process's container and bundle file.
  programOptions.environment = {
      {"TW_APP_GROUP_DIR", SharedContainer::url(TWIdentifiers::appGroup).string()},
      {"TW_BUNDLE_INFO", platform::Bundle::mainInfoPath().string()}};
  host_ = std::make_unique<FileProviderTestHost>(
      hostOptions, FileProviderTestHost::programFactory(std::move(programOptions)));
  return *host_;
}

// The cast is unchecked: call this only after startProgramHost(), and extension() only after
// startHost(). Before either of them there is no host to ask.
platform::FileProviderExtensionProcess& FileProviderE2E::program() {
  return static_cast<platform::FileProviderExtensionProcess&>(*host_->extension());
}

TarnwellFileProviderExtension& FileProviderE2E::extension() {
  return static_cast<TarnwellFileProviderExtension&>(*host_->extension());
}

fs::path FileProviderE2E::domainTemporaryDirectory() const {
  // The middle part must equal the domain identifier set in both start functions, and
  // hostDirectory_ is that of the latest host.
  return hostDirectory_ / "com.velkor.tarnwell.test" / "tmp";
}

std::vector<fs::path> FileProviderE2E::requestDirectories(std::string_view prefix) const {
  std::vector<fs::path> found;
  std::error_code error;
  // A directory that does not exist gives an empty list instead of an exception. An error part way
  // ends the search with what was found so far.
  for (fs::directory_iterator it(domainTemporaryDirectory(), error), end; !error && it != end;
       it.increment(error)) {
    if (it->path().filename().string().starts_with(prefix)) found.push_back(it->path());
  }
  return found;
}

std::string FileProviderE2E::signUpApp(const std::string& prefix) {
  // The stored root is the default folder for putFile() and makeFolder(), so sign up before
  // calling them without a folder. app_ must be set by then.
  root_ = signUp(*app_, freshEmail(prefix)).session.rootFolderId;
  return root_;
}

RemoteFile FileProviderE2E::putFile(const std::string& name, const std::string& content,
                                    const std::optional<std::string>& folderId) {
  return uploadFile(*app_, scratch() / "uploads", folderId.value_or(root_), name, content);
}

IndexItem FileProviderE2E::makeFolder(const std::string& name,
                                      const std::optional<std::string>& parentId) {
  return app_->createFolder(name, parentId.value_or(root_), randomUUIDString());
}

}  // namespace tw::testing_support
