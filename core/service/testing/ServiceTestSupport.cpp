/*
 * Gives each end-to-end test a simulated device and builds services on it against a server shared
 * by the suite. Set-up makes a scratch directory, lays out a place in it and points the
 * process-wide container and defaults there; tear-down undoes those overrides before the directory
 * goes. Keychain items are files whose names derive from the query, so separate stores, even in
 * separate processes, meet at the same item when they use the same directory and access group.
 * Services are built through one function that fills in the lock directory, Argon2 costs and
 * keychain a caller left out.
 */
#include "core/service/testing/ServiceTestSupport.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "core/api/testing/ChildProcess.h"
#include "core/foundation/Encoding.h"
#include "core/foundation/FileSystem.h"
#include "core/foundation/TWIdentifiers.h"
#include "core/foundation/UUID.h"
#include "platform/defaults/Defaults.h"

namespace tw::testing_support {

namespace fs = std::filesystem;
using platform::KeychainStatus::duplicateItem;
using platform::KeychainStatus::itemNotFound;
using platform::KeychainStatus::notAvailable;
using platform::KeychainStatus::success;

// --- DirectoryKeychainItems -----------------------------------------------------------------

DirectoryKeychainItems::DirectoryKeychainItems(fs::path directory)
    : directory_(std::move(directory)) {
  createDirectories(directory_);
}

// The four parts that identify an item are joined by newlines and hex-encoded, so slashes in a
// service or account cannot form a path. Data protection, no group, service "s" and account "a"
// give the bytes 64 70 0a 0a 73 0a 61. An absent access group and an empty one name the same file.
fs::path DirectoryKeychainItems::fileOf(const platform::KeychainQuery& query) const {
  const std::string name = std::string(query.dataProtection ? "dp" : "file") + "\n" +
                           query.accessGroup.value_or("") + "\n" + query.service + "\n" +
                           query.account;
  return directory_ / Hex::encode(bytesOf(name));
}

std::int32_t DirectoryKeychainItems::update(const platform::KeychainQuery& query, const Bytes& data,
                                            const platform::KeychainWriteAttributes&) {
  const fs::path file = fileOf(query);
  // An update never creates an item; a caller that gets this status has to use `add`.
  if (!fs::exists(file)) return itemNotFound;
  return replaceFile(file, stringOf(data)) ? notAvailable : success;
}

std::int32_t DirectoryKeychainItems::add(const platform::KeychainQuery& query, const Bytes& data,
                                         const platform::KeychainWriteAttributes&) {
  const fs::path file = fileOf(query);
  // O_EXCL makes the existence test and the creation one step, so when two processes add the same
  // item, only one succeeds and the other gets `duplicateItem`. The empty file just claims the
  // name; the data follows by replacement.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return errno == EEXIST ? duplicateItem : notAvailable;
  ::close(fd);
  return replaceFile(file, stringOf(data)) ? notAvailable : success;
}

// A file that cannot be opened for whatever reason reads as not found, and `data` is then left as
// it was.
std::int32_t DirectoryKeychainItems::copy(const platform::KeychainQuery& query, Bytes& data) {
  std::ifstream in(fileOf(query), std::ios::binary);
  if (!in) return itemNotFound;
  data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return success;
}

// The filesystem call returns false both for an absent file and for an error, so both come back as
// `itemNotFound`.
std::int32_t DirectoryKeychainItems::remove(const platform::KeychainQuery& query) {
  std::error_code error;
  return fs::remove(fileOf(query), error) ? success : itemNotFound;
}

// Errors do not throw: a directory that cannot be opened counts as 0, and a failure midway ends
// the count at what was reached.
std::size_t DirectoryKeychainItems::count() const {
  std::error_code error;
  std::size_t n = 0;
  for (auto it = fs::directory_iterator(directory_, error);
       !error && it != fs::directory_iterator(); it.increment(error)) {
    ++n;
  }
  return n;
}

// --- DevicePlace ----------------------------------------------------------------------------

DevicePlace::DevicePlace(const fs::path& root)
    : DevicePlace(root, "group.test." + randomUUIDString()) {
  // Made here and not in the private constructor, which also serves a child process whose parent
  // has already laid out the place.
  createDirectories(container());
  createDirectories(keychainDirectory());
}

// The keys must match those `parameters` writes. The access group has to be handed over because it
// is random and part of each keychain file name; a child with its own would find none of the
// parent's items. A missing parameter becomes an empty string.
DevicePlace DevicePlace::fromChildParameters() {
  return DevicePlace(fs::path(testing::childParameter("place").value_or("")),
                     testing::childParameter("accessGroup").value_or(""));
}

void DevicePlace::activate() const {
  SharedContainer::setOverrideURL(container());
  SharedDefaults::setTestOverride(
      std::make_shared<platform::FileDefaults>(root_ / "defaults.json"));
}

std::map<std::string, std::string> DevicePlace::parameters() const {
  return {{"place", root_.string()}, {"accessGroup", accessGroup_}};
}

fs::path DevicePlace::indexURL(const std::string& name) const { return container() / "db" / name; }

std::shared_ptr<DirectoryKeychainItems> DevicePlace::keychainItems() const {
  return std::make_shared<DirectoryKeychainItems>(keychainDirectory());
}

std::shared_ptr<KeychainStore> DevicePlace::keychain() const {
  return std::make_shared<KeychainStore>(TWIdentifiers::keychainService(), accessGroup_,
                                         keychainItems());
}

// `serverUrl` must be a valid URL, since the parse result is dereferenced without a test.
TWConfiguration serverConfiguration(const std::string& serverUrl) {
  return TWConfiguration(*URL::parse(serverUrl), std::nullopt, std::nullopt,
                         std::string(TWIdentifiers::appGroup));
}

Argon2Params cheapArgon2() {
  return Argon2Params{.memoryKib = 64, .iterations = 1, .parallelism = 1, .outputLength = 32};
}

std::shared_ptr<TarnwellService> placeService(const DevicePlace& place,
                                              const std::string& serverUrl,
                                              const std::string& indexName,
                                              TarnwellService::Options options,
                                              std::shared_ptr<KeychainStore> keychain) {
  // Locks sit inside the place, so services on one place share a lock directory while different
  // places stay apart. A directory chosen by the caller is kept.
  if (!options.client.lockDirectory) options.client.lockDirectory = place.container() / "locks";
  if (!options.argon2) options.argon2 = cheapArgon2();
  return TarnwellService::create(serverConfiguration(serverUrl), nullptr, place.indexURL(indexName),
                                 keychain ? std::move(keychain) : place.keychain(), nullptr,
                                 std::move(options));
}

// --- ServiceE2E -----------------------------------------------------------------------------

std::unique_ptr<tw::testing::DevServerProcess> ServiceE2E::server_;

void ServiceE2E::SetUpTestSuite() { server_ = std::make_unique<tw::testing::DevServerProcess>(); }

void ServiceE2E::TearDownTestSuite() { server_.reset(); }

void ServiceE2E::SetUp() {
  scratch_ = std::make_unique<ScratchDirectory>("service");
  place_ = std::make_unique<DevicePlace>(scratch_->path() / "device");
  place_->activate();
  // The server outlives each test, so fault rules left by an earlier one are removed first.
  // Dividing by 100 accepts any 2xx status, such as 204. A failed assertion here makes the
  // framework skip the test body.
  ASSERT_EQ(control().call("DELETE", "/__control/faults").status / 100, 2);
  // Sent for every test because the setting lives on the shared server. It comes from the same
  // method `makeService` uses, so accounts and services agree on the costs.
  const JSON newAccounts = {{"argon2", accountArgon2().toJSON()}};
  ASSERT_EQ(control().call("PATCH", "/__control/settings", newAccounts).status / 100, 2);
}

void ServiceE2E::TearDown() {
  // The overrides are lifted while the directories still exist, so the process is not left
  // pointing at deleted paths.
  SharedDefaults::setTestOverride(nullptr);
  SharedContainer::setOverrideURL(std::nullopt);
  place_.reset();
  scratch_.reset();
}

std::string ServiceE2E::baseUrl() { return server_->baseUrl(); }

TWConfiguration ServiceE2E::configuration() { return serverConfiguration(baseUrl()); }

testing::DevServerControl ServiceE2E::control() { return testing::DevServerControl(baseUrl()); }

// A fatal assertion leaves only this function: the test is marked as failed, but its body carries
// on after the call.
void ServiceE2E::fault(const JSON& rule) {
  ASSERT_EQ(control().call("POST", "/__control/faults", rule).status, 201) << rule.dump();
}

void ServiceE2E::clearLog() { control().call("DELETE", "/__control/log"); }

std::vector<testing::LoggedRequest> ServiceE2E::requests() { return control().requests(); }

// Tests of a suite share one server, so a fixed address could meet an account made by an earlier
// test.
std::string ServiceE2E::freshEmail(const std::string& prefix) {
  return prefix + "+" + randomUUIDString() + "@example.com";
}

std::shared_ptr<TarnwellService> ServiceE2E::makeService(const std::string& indexName,
                                                         TarnwellService::Options options) {
  return makeService(*place_, indexName, std::move(options));
}

std::shared_ptr<TarnwellService> ServiceE2E::makeService(const DevicePlace& place,
                                                         const std::string& indexName,
                                                         TarnwellService::Options options) {
  // Has to be filled in before `placeService` sees the options; otherwise that function would
  // choose the cheap costs even for a suite that overrides `accountArgon2`.
  if (!options.argon2) options.argon2 = accountArgon2();
  return placeService(place, baseUrl(), indexName, std::move(options));
}

SignupResult ServiceE2E::signUp(TarnwellService& service, const std::string& email) {
  return service.signUp(email, kPassword, std::nullopt, "Test Mac");
}

}  // namespace tw::testing_support
