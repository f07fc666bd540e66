/*
 * Derives the keychain service from a bundle's flavour: "com.velkor.tarnwell.debug.fileprovider"
 * gives "com.velkor.tarnwell.debug", while an identifier without flavour gives
 * "com.velkor.tarnwell".
 */
#include "core/foundation/TWIdentifiers.h"

#include "core/foundation/TWConfiguration.h"
#include "platform/bundle/Bundle.h"

namespace tw::TWIdentifiers {

std::string keychainService(const platform::Bundle& mainBundle) {
  std::string service = "com.velkor.tarnwell";
  if (const auto flavour = TWConfiguration::bundleFlavour(mainBundle.identifier()))
    service.append(".").append(*flavour);
  return service;
}

std::string keychainService() { return keychainService(platform::Bundle::main()); }

}  // namespace tw::TWIdentifiers
