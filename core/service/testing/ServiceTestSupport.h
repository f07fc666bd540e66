#pragma once

// The end-to-end fixture of the service facade: one local test server per suite, and for each
// test a fresh app-group container, shared defaults, keychain access group and keychain, so that
// services built by the test see nothing of another test's account. The keychain items live in
// files of the test's directory, which a child process given that directory shares.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/api/testing/DevServerControl.h"
#include "core/foundation/SharedContainer.h"
#include "core/foundation/SharedDefaults.h"
#include "core/foundation/TWConfiguration.h"
#include "core/foundation/testing/ScratchDirectory.h"
#include "core/foundation/testing/ThrownBy.h"
#include "core/keychain/KeychainStore.h"
#include "core/service/TarnwellService.h"
#include "crypto/Argon2Params.h"
#include "devserver/testing/DevServerProcess.h"
#include "platform/keychain/KeychainItems.h"

namespace tw::testing_support {

// Keychain items as files of one directory (one file per item, named by its query), shared by
// every process that opens the same directory. Writes replace the file atomically.
class DirectoryKeychainItems final : public platform::KeychainItems {
 public:
  explicit DirectoryKeychainItems(std::filesystem::path directory);

  std::int32_t update(const platform::KeychainQuery& query, const Bytes& data,
                      const platform::KeychainWriteAttributes& attributes) override;
  std::int32_t add(const platform::KeychainQuery& query, const Bytes& data,
                   const platform::KeychainWriteAttributes& attributes) override;
  std::int32_t copy(const platform::KeychainQuery& query, Bytes& data) override;
  std::int32_t remove(const platform::KeychainQuery& query) override;

  // How many items exist.
  std::size_t count() const;

 private:
  std::filesystem::path fileOf(const platform::KeychainQuery& query) const;

  const std::filesystem::path directory_;
};

// Where one test's account lives on the device: the container, the defaults file, the keychain
// directory and access group. A child process rebuilds the same place from `parameters()`.
class DevicePlace {
 public:
  // Fresh, under `root`.
  explicit DevicePlace(const std::filesystem::path& root);
  // The place a parent passed to this child process.
  static DevicePlace fromChildParameters();

  // Makes this the process's container and shared defaults.
  void activate() const;
  std::map<std::string, std::string> parameters() const;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path container() const { return root_ / "container"; }
  std::filesystem::path keychainDirectory() const { return root_ / "keychain"; }
  const std::string& accessGroup() const { return accessGroup_; }
  std::filesystem::path indexURL(const std::string& name = "index.sqlite") const;

  // A keychain store over this place's items (a new store object at each call).
  std::shared_ptr<KeychainStore> keychain() const;
  std::shared_ptr<DirectoryKeychainItems> keychainItems() const;

 private:
  DevicePlace(std::filesystem::path root, std::string accessGroup)
      : root_(std::move(root)), accessGroup_(std::move(accessGroup)) {}

  std::filesystem::path root_;
  std::string accessGroup_;
};

// The development configuration for the test server at `serverUrl`.
TWConfiguration serverConfiguration(const std::string& serverUrl);
// Argon2id costs that take little time, for the accounts of tests whose subject is not the
// derivation.
Argon2Params cheapArgon2();
// A service of `place` on its index file `indexName`, against the test server at `serverUrl`,
// over `keychain` (the place's own when null); its keys derive with `options.argon2`, else with
// the cheap costs above.
std::shared_ptr<TarnwellService> placeService(const DevicePlace& place,
                                              const std::string& serverUrl,
                                              const std::string& indexName = "index.sqlite",
                                              TarnwellService::Options options = {},
                                              std::shared_ptr<KeychainStore> keychain = nullptr);

class ServiceE2E : public ::testing::Test {
 protected:
  static constexpr const char* kPassword = "correct horse battery staple";

  static void SetUpTestSuite();
  static void TearDownTestSuite();
  // Gives the server `accountArgon2()` for new accounts.
  void SetUp() override;
  void TearDown() override;

  static std::string baseUrl();
  static TWConfiguration configuration();
  static testing::DevServerControl control();
  // Adds a fault rule; the test fails when the server refuses it.
  static void fault(const JSON& rule);
  static void clearLog();
  static std::vector<testing::LoggedRequest> requests();
  // A new address no account has.
  static std::string freshEmail(const std::string& prefix = "service");
  // The Argon2id costs of the suite's accounts, which every service the fixture makes derives
  // with: cheap ones; a suite about the derivation itself returns the library's defaults.
  virtual Argon2Params accountArgon2() const { return cheapArgon2(); }

  // A service on this test's place (or another), with its own index file, deriving with
  // `accountArgon2()` unless `options` says otherwise.
  std::shared_ptr<TarnwellService> makeService(const std::string& indexName = "index.sqlite",
                                               TarnwellService::Options options = {});
  std::shared_ptr<TarnwellService> makeService(const DevicePlace& place,
                                               const std::string& indexName,
                                               TarnwellService::Options options);
  // A new account signed up through `service` with kPassword; returns the sign-up's result.
  static SignupResult signUp(TarnwellService& service, const std::string& email);

  const DevicePlace& place() const { return *place_; }
  const std::filesystem::path& scratch() const { return scratch_->path(); }

  static std::unique_ptr<tw::testing::DevServerProcess> server_;

 private:
  std::unique_ptr<ScratchDirectory> scratch_;
  std::unique_ptr<DevicePlace> place_;
};

}  // namespace tw::testing_support
