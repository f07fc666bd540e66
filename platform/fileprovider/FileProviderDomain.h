#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/fileprovider/FileProviderTypes.h"

namespace tw::platform {

// A File Provider domain: one tree that the system shows and one extension instance serves.
struct FileProviderDomain {
  std::string identifier;
  std::string displayName;
  bool supportsSyncingTrash = true;
  // Whether the user has switched the domain on; the system's answer, ignored when adding.
  bool userEnabled = true;

  bool operator==(const FileProviderDomain&) const = default;
};

enum class FileProviderDomainRemovalMode {
  removeAll = 0,
  preserveDirtyUserData = 1,
  preserveDownloadedUserData = 2,
};

// What the system offers for one registered domain. Obtained from the domain manager; it stands
// for the domain only while the domain is registered.
//
// Thread safety: every method may be called from any thread; each blocks until the system
// answers and throws the system's error.
class FileProviderManager {
 public:
  virtual ~FileProviderManager() = default;

  // A directory private to the domain for files the extension stages or fetches.
  virtual std::filesystem::path temporaryDirectory() = 0;

  // Asks whoever serves the domain to enumerate the changes of `container` again.
  virtual void signalEnumerator(const FileProviderItemIdentifier& container) = 0;

  // Where the user sees the item on disk.
  virtual std::filesystem::path userVisibleURL(const FileProviderItemIdentifier& item) = 0;
};

// The system's registry of this application's domains.
//
// Thread safety: every method may be called from any thread; each blocks until the system
// answers and throws the system's error.
class FileProviderDomainManager {
 public:
  virtual ~FileProviderDomainManager() = default;

  // Registers the domain, or updates the registered domain with the same identifier.
  virtual void addDomain(const FileProviderDomain& domain) = 0;

  // Unregisters the domain and drops its data; returns where preserved files were put, if
  // anywhere. Removing a domain that is not registered is not an error.
  virtual std::optional<std::filesystem::path> removeDomain(const FileProviderDomain& domain,
                                                            FileProviderDomainRemovalMode mode) = 0;

  // The registered domains of this application.
  virtual std::vector<FileProviderDomain> domains() = 0;

  // The manager of a registered domain; null when the domain is not registered.
  virtual std::shared_ptr<FileProviderManager> manager(const FileProviderDomain& domain) = 0;
};

}  // namespace tw::platform
