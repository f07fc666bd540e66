/*
 * These helpers report trouble by throwing: a Failure carries an exit status for bad input, and
 * CancellationError unwinds the work after a stop. RunDevice redirects process-wide state that
 * services read, so it has to outlive the services made by serviceIn().
 */
#include "tools/tarnwell-run/RunSupport.h"

#include <algorithm>
#include <fstream>
#include <utility>
#include <vector>

#include "core/foundation/Encoding.h"
#include "core/foundation/Error.h"
#include "core/foundation/SharedContainer.h"
#include "core/foundation/SharedDefaults.h"
#include "core/keychain/KeychainStore.h"
#include "crypto/CryptoBytes.h"
#include "crypto/TWCrypto.h"

namespace fs = std::filesystem;

namespace tw::run {

void throwIfStopped(std::stop_token stop) {
  if (stop.stop_requested()) throw CancellationError();
}

URL checkedBase(const std::string& text) {
  const auto url = URL::parse(text);
  const std::string example(TWConfiguration::developmentServer);
  if (!url || (url->scheme != "http" && url->scheme != "https") || !url->hasHost()) {
    throw Failure(kUsage, Console::escaped(text) + " is not an http or https URL (for example " +
                              example + ")");
  }
  std::string path = url->path;
  while (path.ends_with('/')) path.pop_back();
  if (path.ends_with("/v1")) {
    URL base = *url;
    base.path = path.substr(0, path.size() - 3);
    throw Failure(kUsage, "the API base has no /v1: the client adds it (--api " +
                              Console::escaped(base.string()) + ")");
  }
  return *url;
}

bool sameContent(const fs::path& a, const fs::path& b, std::stop_token stop) {
  constexpr std::size_t kBlock = 1024 * 1024;
  // Different sizes settle the answer without reading; a missing file makes file_size() throw.
  if (fs::file_size(a) != fs::file_size(b)) return false;
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  std::vector<char> bx(kBlock), by(kBlock);
  while (x && y) {
    throwIfStopped(stop);
    x.read(bx.data(), static_cast<std::streamsize>(bx.size()));
    y.read(by.data(), static_cast<std::streamsize>(by.size()));
    // Only the bytes actually read are compared, because the last block is usually short: for 2.5
    // MiB the third read yields 512 KiB and ends the loop.
    if (x.gcount() != y.gcount() || !std::equal(bx.begin(), bx.begin() + x.gcount(), by.begin())) {
      return false;
    }
  }
  // Both streams must have stopped at the end of their file. A read error or a file that would not
  // open gives false, while two empty files compare as equal.
  return x.eof() && y.eof();
}

Password::Password() {
  Bytes random = TWCrypto::randomBytes(24);
  text_ = Base64::encode(random);
  // The raw bytes are as sensitive as their encoded form, so they are wiped as soon as the text
  // exists. 24 bytes encode to 32 characters without padding.
  cleanse(random.data(), random.size());
}

Password::~Password() { cleanse(text_.data(), text_.size()); }

RunDevice::RunDevice(const fs::path& work, std::shared_ptr<platform::Defaults> defaults) {
  SharedContainer::setOverrideURL(work / "container");
  SharedDefaults::setTestOverride(std::move(defaults));
}

RunDevice::~RunDevice() {
  // Undone in reverse order. This clears the overrides; it does not bring back ones that were set
  // earlier.
  SharedDefaults::setTestOverride(nullptr);
  SharedContainer::setOverrideURL(std::nullopt);
}

std::shared_ptr<TarnwellService> serviceIn(const fs::path& work, const std::string& indexName,
                                           const URL& base, const std::string& lockDirectory) {
  TarnwellService::Options options;
  // Services created with the same directory name share their lock directory, although each has
  // its own in-memory keychain.
  options.client.lockDirectory = work / lockDirectory;
  return TarnwellService::create(
      TWConfiguration(base, std::nullopt, std::nullopt, "group.tarnwell-run"), nullptr,
      work / indexName, KeychainStore::inMemory(), nullptr, std::move(options));
}

}  // namespace tw::run
