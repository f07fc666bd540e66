#pragma once

// The end-to-end fixture of the File Provider extension. The extension reads its configuration
// from the main bundle, so the process gets one bundle information file (TW_BUNDLE_INFO) before
// anything reads it: the API base of one local test server that lives as long as the process,
// and a keychain access group of its own in the system keychain. Each test gets a fresh
// container (ServiceE2E) and starts with no keychain item of that group; its "containing app" is
// a service on the same container and keychain, and the test host builds the extension.

#include <gtest/gtest.h>

#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fileprovider/TarnwellFileProviderExtension.h"
#include "core/service/TarnwellService.h"
#include "core/service/testing/ServiceTestSupport.h"
#include "platform/fileprovider/testing/FileProviderTestHost.h"
#include "platform/notify/DistributedNotificationCenter.h"

namespace tw::testing_support {

// The code of a FileProviderError (of either domain); 0 for no error, -1 for another error.
int errorCode(const std::exception_ptr& error);
// The same, for the error the call throws.
template <typename F>
int thrownCode(F&& call) {
  try {
    std::forward<F>(call)();
  } catch (...) {
    return errorCode(std::current_exception());
  }
  return 0;
}

class FileProviderE2E : public ServiceE2E {
 protected:
  static void SetUpTestSuite();
  // The server stays for the next suite of the process: the bundle names its port.
  static void TearDownTestSuite() {}
  void SetUp() override;
  void TearDown() override;

  // The keychain access group of the process's bundle.
  static std::string accessGroup();
  // A service as the containing app builds it: the bundle's configuration, the container's
  // index and the system keychain of the bundle's group; its keys derive with the cheap costs of
  // the fixture's accounts.
  static std::shared_ptr<TarnwellService> appService();

  // Builds the extension through a new test host (replacing one that runs).
  FileProviderTestHost& startHost(TarnwellFileProviderExtension::Options options = {},
                                  bool providesManager = true);
  // A new test host (replacing one that runs) that starts the extension program at `program`
  // for its domain, through the host side of the channel: the program serves this test's
  // container (its registry, notifications and databases) with the process's bundle
  // information, so it works with the containing app's keychain and server. The host's
  // `restart` starts the program again.
  FileProviderTestHost& startProgramHost(const std::filesystem::path& program);
  FileProviderTestHost& host() { return *host_; }
  // The extension built in this process; only for a host that `startHost` made.
  TarnwellFileProviderExtension& extension();
  // The running program's side of the channel; only for a host that `startProgramHost` made.
  platform::FileProviderExtensionProcess& program();
  // The domain's temporary directory of the running host's registry (the test's own in process,
  // the container's for a program): the staging and fetch root while the host provides the
  // domain's manager.
  std::filesystem::path domainTemporaryDirectory() const;
  // The entries there whose names begin with `prefix` (the per-request directories).
  std::vector<std::filesystem::path> requestDirectories(std::string_view prefix) const;

  // Signs up a new account through the containing app; returns its root folder id.
  std::string signUpApp(const std::string& prefix = "fp");
  // Puts a file on the server through the containing app (the shared index learns it).
  RemoteFile putFile(const std::string& name, const std::string& content,
                     const std::optional<std::string>& folderId = std::nullopt);
  IndexItem makeFolder(const std::string& name,
                       const std::optional<std::string>& parentId = std::nullopt);

  std::shared_ptr<TarnwellService> app_;
  std::string root_;

 private:
  std::shared_ptr<DistributedNotificationCenter> notifications_;
  // The container's own, which a program shares.
  std::shared_ptr<DistributedNotificationCenter> containerNotifications_;
  std::unique_ptr<FileProviderTestHost> host_;
  // The registry directory of the running host.
  std::filesystem::path hostDirectory_;
};

}  // namespace tw::testing_support
