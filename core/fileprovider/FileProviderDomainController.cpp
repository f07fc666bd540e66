/*
 * Turns each operation into calls on the domain manager passed in, with the domain rebuilt every
 * time. Listing, removal and the signal itself run under bestEffort, whereas registration and the
 * root lookup let errors reach the caller. Both status queries rest on one search through the
 * listed domains.
 */
#include "core/fileprovider/FileProviderDomainController.h"

#include <string>
#include <vector>

#include "core/fileprovider/FileProviderSupport.h"
#include "core/foundation/BestEffort.h"
#include "core/foundation/Log.h"
#include "platform/fileprovider/FileProviderError.h"

namespace tw::FileProviderDomainController {
namespace {

const Logger logger("FileProviderDomainController");

// The listed domains; a list that cannot be had counts as empty.
std::vector<platform::FileProviderDomain> listed(platform::FileProviderDomainManager& domains) {
  // Declared outside the lambda, so a listing that throws leaves it empty and the callers simply
  // find no domain.
  std::vector<platform::FileProviderDomain> list;
  bestEffort(logger, "list the File Provider domains", [&] { list = domains.domains(); });
  return list;
}

}  // namespace

void registerDomain(platform::FileProviderDomainManager& domains) {
  domains.addDomain(FileProviderSupport::makeDomain());
}

void remove(platform::FileProviderDomainManager& domains) {
  bestEffort(logger, "remove the File Provider domain", [&] {
    domains.removeDomain(FileProviderSupport::makeDomain(),
                         platform::FileProviderDomainRemovalMode::removeAll);
  });
}

bool isRegistered(platform::FileProviderDomainManager& domains) {
  // Tests whether a value is present, not what it is: a domain the user switched off gives an
  // optional holding false and still counts as registered.
  return isUserEnabled(domains).has_value();
}

std::optional<bool> isUserEnabled(platform::FileProviderDomainManager& domains) {
  for (const auto& domain : listed(domains)) {
    if (domain.identifier == FileProviderSupport::domainIdentifier) return domain.userEnabled;
  }
  return std::nullopt;
}

void signalWorkingSet(platform::FileProviderDomainManager& domains) {
  const auto manager = domains.manager(FileProviderSupport::makeDomain());
  // Without a manager there is nothing to signal, so this returns quietly, while
  // userVisibleRootURL() throws in the same case.
  if (!manager) return;
  bestEffort(logger, "signal the working set", [&] {
    manager->signalEnumerator(std::string(platform::FileProviderContainer::workingSet));
  });
}

std::filesystem::path userVisibleRootURL(platform::FileProviderDomainManager& domains) {
  const auto manager = domains.manager(FileProviderSupport::makeDomain());
  if (!manager) {
    throw platform::FileProviderError::fileProvider(platform::FileProviderError::providerNotFound);
  }
  return manager->userVisibleURL(std::string(platform::FileProviderContainer::root));
}

}  // namespace tw::FileProviderDomainController
