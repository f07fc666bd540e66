/*
 * Keeps File Provider domains as records in a JSON registry, with a second JSON file for the place
 * where each domain is shown to the user. Adding a domain writes its record, and asking for a
 * manager succeeds only while that record can be decoded. The manager handed out reads the
 * registry again on every request before it touches the disk, posts a notification or looks up a
 * location. Removal takes away the record first, then the location, then the domain's directory.
 * Identifiers are validated before they become keys, directory names or parts of notification
 * names.
 */
#include "platform/fileprovider/LinuxFileProviderDomainManager.h"

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "core/foundation/FileSystem.h"
#include "core/foundation/SharedContainer.h"
#include "core/foundation/TWIdentifiers.h"
#include "platform/fileprovider/FileProviderError.h"
#include "platform/notify/DistributedNotificationCenter.h"

namespace tw::platform {
namespace {

using JSON = nlohmann::ordered_json;

// Plain ASCII ranges keep the answer independent of the locale, unlike std::isalnum, and refuse
// every byte of a multi-byte UTF-8 character.
bool isAlphanumeric(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

void requireValid(std::string_view identifier) {
  if (!LinuxFileProviderDomainManager::isValidDomainIdentifier(identifier)) {
    throw std::invalid_argument("not a File Provider domain identifier: " +
                                std::string(identifier));
  }
}

void throwIfFailed(std::error_code error, const std::string& what) {
  if (error) throw std::system_error(error, what);
}

// A registry value that does not read as a domain is left out rather than failing the list.
std::optional<FileProviderDomain> domainFromRecord(const std::string& identifier,
                                                   const JSON& record) {
  if (!record.is_object()) return std::nullopt;
  const auto name = record.find("displayName");
  const auto trash = record.find("supportsSyncingTrash");
  const auto enabled = record.find("userEnabled");
  // The types are checked before get<>(), which throws on a mismatch. A record holding only
  // "displayName" gives nullopt, since all three fields are required.
  if (name == record.end() || !name->is_string() || trash == record.end() || !trash->is_boolean() ||
      enabled == record.end() || !enabled->is_boolean()) {
    return std::nullopt;
  }
  return FileProviderDomain{identifier, name->get<std::string>(), trash->get<bool>(),
                            enabled->get<bool>()};
}

// A key whose value does not decode counts as unregistered, in line with domains(), which leaves
// such a record out.
bool isRegistered(const FileDefaults& registry, const std::string& identifier) {
  const auto record = registry.object(identifier);
  return record && domainFromRecord(identifier, *record).has_value();
}

// Looks at the entry itself, so a dangling symbolic link exists. When the status cannot be
// determined the type is `none`, not `not_found`, and the answer is true: the caller then goes on
// to the write instead of skipping it silently.
bool entryExists(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::symlink_status(path, error).type() !=
         std::filesystem::file_type::not_found;
}

}  // namespace

// Stands for one domain; every call first checks that the domain is still registered, so a
// manager kept past the domain's removal fails as the system's would.
class LinuxFileProviderDomainManager::Manager final : public FileProviderManager {
 public:
  // Copies what it needs instead of keeping a reference to the owner, so a manager may outlive it.
  // directory_ is declared before identifier_ and therefore reads the parameter before it is moved
  // from; swapping the two members would build the path from a moved-from string.
  Manager(const LinuxFileProviderDomainManager& owner, std::string identifier)
      : directory_(owner.directory_ / identifier),
        notifications_(owner.notifications_),
        registry_(owner.registry_),
        hosts_(owner.hosts_),
        identifier_(std::move(identifier)) {}

  std::filesystem::path temporaryDirectory() override {
    // Must come before the directory is created, or a manager kept after removal would bring the
    // removed domain's directory back.
    requireRegistered();
    auto directory = directory_ / "tmp";
    throwIfFailed(createDirectories(directory, 0700),
                  "cannot create the domain's temporary directory");
    return directory;
  }

  void signalEnumerator(const FileProviderItemIdentifier& container) override {
    requireRegistered();
    // The name is built first, so a container that cannot be part of a name throws noSuchItem and
    // nothing is posted.
    notifications_->post(signalNotificationName(identifier_, container));
  }

  std::filesystem::path userVisibleURL(const FileProviderItemIdentifier& item) override {
    requireRegistered();
    const auto root = hosts_.object(identifier_);
    if (!root || !root->is_string()) {
      // Checked before the item, so while no location is stored every item gives providerNotFound;
      // noSuchItem appears only once a location is known.
      throw FileProviderError::fileProvider(FileProviderError::providerNotFound);
    }
    if (item != FileProviderContainer::root) {
      throw FileProviderError::fileProvider(FileProviderError::noSuchItem);
    }
    return std::filesystem::path(root->get<std::string>());
  }

 private:
  void requireRegistered() const {
    if (!isRegistered(registry_, identifier_)) {
      throw FileProviderError::fileProvider(FileProviderError::providerNotFound);
    }
  }

  // Constant after construction.
  const std::filesystem::path directory_;
  const std::shared_ptr<DistributedNotificationCenter> notifications_;
  const FileDefaults registry_;
  const FileDefaults hosts_;
  const std::string identifier_;
};

// registry_ and hosts_ are built from the member directory_, which must stay declared ahead of
// them.
LinuxFileProviderDomainManager::LinuxFileProviderDomainManager(
    std::filesystem::path directory, std::shared_ptr<DistributedNotificationCenter> notifications)
    : directory_(std::move(directory)),
      notifications_(std::move(notifications)),
      registry_(directory_ / "domains.json"),
      hosts_(directory_ / "hosts.json") {}

std::shared_ptr<LinuxFileProviderDomainManager> LinuxFileProviderDomainManager::forAppGroup(
    std::shared_ptr<DistributedNotificationCenter> notifications) {
  return std::make_shared<LinuxFileProviderDomainManager>(
      SharedContainer::directory("fileprovider", TWIdentifiers::appGroup),
      std::move(notifications));
}

void LinuxFileProviderDomainManager::addDomain(const FileProviderDomain& domain) {
  requireValid(domain.identifier);
  throwIfFailed(createDirectories(directory_, 0700), "cannot create the domain registry");
  // The caller's userEnabled is ignored. A stored false survives a later add that passes true,
  // while a new domain, or one whose record does not decode, starts as true.
  bool userEnabled = true;
  if (const auto existing = registry_.object(domain.identifier)) {
    if (const auto known = domainFromRecord(domain.identifier, *existing)) {
      userEnabled = known->userEnabled;
    }
  }
  const JSON record = {{"displayName", domain.displayName},
                       {"supportsSyncingTrash", domain.supportsSyncingTrash},
                       {"userEnabled", userEnabled}};
  throwIfFailed(registry_.set(domain.identifier, record), "cannot register the domain");
}

std::optional<std::filesystem::path> LinuxFileProviderDomainManager::removeDomain(
    const FileProviderDomain& domain, FileProviderDomainRemovalMode) {
  requireValid(domain.identifier);
  // Nothing of the user's lives in the domain's directory, so every mode removes it whole and
  // there is nothing to preserve.
  if (entryExists(registry_.file())) {
    // Goes first so that existing managers refuse requests while the rest is taken down. If a
    // later step fails, calling again repeats the remaining steps.
    throwIfFailed(registry_.set(domain.identifier, std::nullopt), "cannot unregister the domain");
  }
  // A location left behind would be picked up by a domain added later under the same identifier.
  if (entryExists(hosts_.file())) {
    throwIfFailed(hosts_.set(domain.identifier, std::nullopt),
                  "cannot remove the domain's visible location");
  }
  std::error_code error;
  // A missing directory is not an error here. The validated identifier cannot be empty, "." or
  // "..", so the path names one entry below directory_.
  std::filesystem::remove_all(directory_ / domain.identifier, error);
  throwIfFailed(error, "cannot remove the domain's directory");
  return std::nullopt;
}

std::vector<FileProviderDomain> LinuxFileProviderDomainManager::domains() {
  const auto all = registry_.dictionaryRepresentation();
  // Failing here lets the caller tell an unreadable registry from an empty one.
  if (!all) {
    throw FileProviderError::cocoa(FileProviderError::fileReadUnknown,
                                   "The registered File Provider domains cannot be read.");
  }
  std::vector<FileProviderDomain> domains;
  for (const auto& [identifier, record] : all->items()) {
    if (auto domain = domainFromRecord(identifier, record)) domains.push_back(std::move(*domain));
  }
  return domains;
}

std::shared_ptr<FileProviderManager> LinuxFileProviderDomainManager::manager(
    const FileProviderDomain& domain) {
  // Unlike addDomain, an invalid identifier gives null instead of an exception. Only the
  // identifier matters; the other fields of `domain` are not compared with the record.
  if (!isValidDomainIdentifier(domain.identifier) || !isRegistered(registry_, domain.identifier)) {
    return nullptr;
  }
  return std::make_shared<Manager>(*this, domain.identifier);
}

// Does not ask for the domain to be registered. An entry stored early has no effect until then,
// because userVisibleURL checks the registry first.
void LinuxFileProviderDomainManager::setUserVisibleRoot(
    const std::string& domainIdentifier, const std::optional<std::filesystem::path>& root) {
  requireValid(domainIdentifier);
  throwIfFailed(createDirectories(directory_, 0700), "cannot create the domain registry");
  throwIfFailed(
      hosts_.set(domainIdentifier, root ? std::optional<JSON>(root->string()) : std::nullopt),
      "cannot store the domain's visible location");
}

std::string LinuxFileProviderDomainManager::signalNotificationName(
    std::string_view domainIdentifier, std::string_view container) {
  requireValid(domainIdentifier);
  // Domain identifiers hold no "_", so the first one ends the domain's part.
  for (const char c : container) {
    if (!isAlphanumeric(c) && c != '.' && c != '-' && c != '_') {
      throw FileProviderError::fileProvider(FileProviderError::noSuchItem);
    }
  }
  if (container.empty()) throw FileProviderError::fileProvider(FileProviderError::noSuchItem);
  // Domain "d" and container "container.root" give "fileprovider.signal.d_container.root". A "_"
  // inside the container does no harm, as the split is at the first one.
  return "fileprovider.signal." + std::string(domainIdentifier) + "_" + std::string(container);
}

bool LinuxFileProviderDomainManager::isValidDomainIdentifier(std::string_view identifier) {
  // The stricter rule for the first character is what refuses ".", ".." and hidden names, since
  // the loop below accepts dots.
  if (identifier.empty() || !isAlphanumeric(identifier.front())) return false;
  for (const char c : identifier) {
    if (!isAlphanumeric(c) && c != '.' && c != '-') return false;
  }
  return true;
}

}  // namespace tw::platform
