#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/defaults/Defaults.h"
#include "platform/fileprovider/FileProviderDomain.h"

namespace tw {
class DistributedNotificationCenter;
}

namespace tw::platform {

// The domain registry and per-domain managers on Linux, kept in a directory that every process
// of the application group shares ("<app group>/fileprovider"):
//  - "domains.json": the registered domains, one key per identifier (a FileDefaults file, so
//    processes that add and remove domains at once lose no update);
//  - "hosts.json": per domain, the directory where the process that serves the domain shows its
//    root to the user, registered by that process;
//  - "<domain id>/tmp": the domain's temporary directory (0700), removed with the domain.
// A signal is a notification on the shared DistributedNotificationCenter named by
// `signalNotificationName(domain, container)`; notifications carry no payload, so the name holds
// both, and the serving process observes the names of its domain.
//
// Domain identifiers are letters, digits, "." and "-", beginning with a letter or digit (they
// name a directory and a part of a notification name); others are refused with
// std::invalid_argument. A registry that cannot be read (not a JSON object, a directory in its
// place) fails `domains()` and counts as holding no domain elsewhere.
//
// Thread safety: no state of its own besides constants; every method may be called from any
// thread and from several processes.
class LinuxFileProviderDomainManager final : public FileProviderDomainManager {
 public:
  LinuxFileProviderDomainManager(std::filesystem::path directory,
                                 std::shared_ptr<DistributedNotificationCenter> notifications);

  // Over "<app group>/fileprovider" of the fixed application group.
  static std::shared_ptr<LinuxFileProviderDomainManager> forAppGroup(
      std::shared_ptr<DistributedNotificationCenter> notifications);

  void addDomain(const FileProviderDomain& domain) override;
  std::optional<std::filesystem::path> removeDomain(const FileProviderDomain& domain,
                                                    FileProviderDomainRemovalMode mode) override;
  std::vector<FileProviderDomain> domains() override;
  std::shared_ptr<FileProviderManager> manager(const FileProviderDomain& domain) override;

  // For the process that serves a domain: where it shows the domain's root to the user; nullopt
  // takes the registration back. Throws std::system_error when it cannot be stored.
  void setUserVisibleRoot(const std::string& domainIdentifier,
                          const std::optional<std::filesystem::path>& root);

  // The notification that signals `container` of the domain. Throws FileProviderError
  // noSuchItem for a container identifier that a notification name cannot hold.
  static std::string signalNotificationName(std::string_view domainIdentifier,
                                            std::string_view container);

  static bool isValidDomainIdentifier(std::string_view identifier);

 private:
  class Manager;

  // Constant after construction (the files' state lives on disk, under their own locks).
  const std::filesystem::path directory_;
  const std::shared_ptr<DistributedNotificationCenter> notifications_;
  FileDefaults registry_;
  FileDefaults hosts_;
};

}  // namespace tw::platform
