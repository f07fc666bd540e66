#pragma once

#include <filesystem>
#include <optional>

#include "platform/fileprovider/FileProviderDomain.h"

namespace tw {

// The drive's File Provider domain as the containing app manages it: register and remove it,
// ask whether it is registered and switched on, ask for the working set to be enumerated again,
// and find where the user sees its root. Holds no state: each call builds the domain anew with
// FileProviderSupport::makeDomain() and asks `domains`, blocking until the system answers.
// Call from any thread.
namespace FileProviderDomainController {

// Adds the domain; the system's error is thrown unchanged. (`register` is a reserved word.)
void registerDomain(platform::FileProviderDomainManager& domains);

// Removes the domain and everything of it; any error is ignored.
void remove(platform::FileProviderDomainManager& domains);

// Whether the system lists a domain with the drive's identifier; false when it cannot list.
bool isRegistered(platform::FileProviderDomainManager& domains);

// The user's switch of the first listed domain with the drive's identifier; absent when there is
// none or the list cannot be had.
std::optional<bool> isUserEnabled(platform::FileProviderDomainManager& domains);

// Signals the working set when the system has a manager for the domain; errors are ignored.
void signalWorkingSet(platform::FileProviderDomainManager& domains);

// Where the user sees the drive's root. Without a manager for the domain: providerNotFound
// (-2001); the system's error is thrown unchanged.
std::filesystem::path userVisibleRootURL(platform::FileProviderDomainManager& domains);

}  // namespace FileProviderDomainController
}  // namespace tw
