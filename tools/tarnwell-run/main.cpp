// tarnwell-run: one round trip of a file through the client core against a running server.
// A fresh account is signed up; the file is encrypted and uploaded through a transfer queue;
// a second, fresh index (as on another device) pulls the tree from the change feed; the file
// is downloaded back through a queue over that index and compared byte for byte.
//
//   tarnwell-run [--api URL] [FILE]
//
// Without FILE, a 25 MiB random file is made in the working directory, which is removed at
// the end. Exits 0 when the file came back identical.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/api/APIClient.h"
#include "core/api/BlobTransport.h"
#include "core/foundation/Encoding.h"
#include "core/foundation/TWConfiguration.h"
#include "core/foundation/UUID.h"
#include "core/foundation/concurrency/Mutex.h"
#include "core/index/ChangeFeedClient.h"
#include "core/index/LocalIndex.h"
#include "core/keychain/KeychainStore.h"
#include "core/transfer/ServerTransferPipeline.h"
#include "core/transfer/TransferQueue.h"
#include "crypto/CryptoBytes.h"
#include "crypto/KeyDerivation.h"
#include "crypto/MasterKey.h"
#include "crypto/TWCrypto.h"

namespace fs = std::filesystem;
using namespace tw;

namespace {

constexpr std::int64_t kDefaultFileSize = 25 * 1024 * 1024;
constexpr auto kJobDeadline = std::chrono::minutes(10);

struct Options {
  std::string api = std::string(TWConfiguration::developmentServer);
  std::optional<fs::path> file;
};

std::optional<Options> parseArguments(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--api" && i + 1 < argc) {
      options.api = argv[++i];
    } else if (!arg.empty() && arg[0] != '-' && !options.file) {
      options.file = arg;
    } else {
      return std::nullopt;
    }
  }
  return options;
}

// Removes the working directory on every way out.
struct WorkDirectory {
  fs::path path;
  explicit WorkDirectory(fs::path p) : path(std::move(p)) { fs::create_directories(path); }
  ~WorkDirectory() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

// A queue over `index` whose outcomes can be waited for one at a time.
class QueueRun {
 public:
  QueueRun(std::shared_ptr<LocalIndex> index, PipelineServices services)
      : queue_(TransferQueue::create(
            index, std::make_shared<ServerTransferPipeline>(std::move(services)))) {
    queue_->addOutcomeHandler([this](const TransferOutcome& outcome) {
      MutexLock lock(mutex_);
      outcome_ = outcome;
      changed_.notifyAll();
    });
    queue_->start();
  }
  ~QueueRun() { queue_->stop(); }

  TransferQueue& queue() { return *queue_; }

  // The first outcome, or absent when none came before the deadline.
  std::optional<TransferOutcome> wait() {
    const auto deadline = std::chrono::steady_clock::now() + kJobDeadline;
    MutexLock lock(mutex_);
    while (!outcome_ && changed_.waitUntil(mutex_, deadline)) {
    }
    return outcome_;
  }

 private:
  std::shared_ptr<TransferQueue> queue_;
  Mutex mutex_;  // guards everything below
  CondVar changed_;
  std::optional<TransferOutcome> outcome_ GUARDED_BY(mutex_);
};

std::string describe(const std::optional<TransferOutcome>& outcome) {
  if (!outcome) return "no outcome within the deadline";
  if (const auto* failed = std::get_if<TransferOutcome::Failed>(&outcome->value)) {
    return "failed: " + failed->error;
  }
  if (const auto* dropped = std::get_if<TransferOutcome::Dropped>(&outcome->value)) {
    return "dropped: " + dropped->reason;
  }
  return "unexpected outcome";
}

void writeRandomFile(const fs::path& path, std::int64_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  constexpr std::size_t kBlock = 1 << 20;
  for (std::int64_t left = size; left > 0; left -= static_cast<std::int64_t>(kBlock)) {
    const Bytes block =
        TWCrypto::randomBytes(static_cast<std::size_t>(std::min<std::int64_t>(left, kBlock)));
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(block.size()));
  }
  if (!out) throw std::runtime_error("could not write " + path.string());
}

bool sameContent(const fs::path& a, const fs::path& b) {
  if (fs::file_size(a) != fs::file_size(b)) return false;
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  std::vector<char> bx(1 << 20), by(1 << 20);
  while (x && y) {
    x.read(bx.data(), static_cast<std::streamsize>(bx.size()));
    y.read(by.data(), static_cast<std::streamsize>(by.size()));
    if (x.gcount() != y.gcount() || !std::equal(bx.begin(), bx.begin() + x.gcount(), by.begin())) {
      return false;
    }
  }
  return x.eof() && y.eof();
}

// Signs a new account up the way a client does: the master key sealed under keys from a random
// password and a random recovery secret, neither of which leaves this process.
std::string signUp(APIClient& api, const MasterKey& mk) {
  const std::string email = "run+" + randomUUIDString() + "@example.com";
  const AuthParams params = api.authParams(email);
  const Argon2Params argon2{params.argon2.memoryKib, params.argon2.iterations,
                            params.argon2.parallelism, params.argon2.outputLength};
  const std::string password = Base64::encode(TWCrypto::randomBytes(24));
  const PasswordKeys keys = deriveFromPassword(password, params.kdfSalt, argon2);
  const RecoveryKeys recovery = deriveRecoveryKeys(TWCrypto::randomBytes(32));

  SignupRequest request;
  request.email = email;
  request.authKey = toBytes(keys.authKey);
  request.kdfSalt = params.kdfSalt;
  request.wrappedMasterKey = mk.wrapWithKek(keys.kek);
  request.wrappedMasterKeyRecovery = mk.wrapWithRecovery(recovery.rk);
  request.recoveryAuthKey = toBytes(recovery.rkAuth);
  request.deviceName = "tarnwell-run";
  const AuthResponse session = api.signup(request);
  api.setTokens(TokenPair{session.accessToken, session.refreshToken});
  return session.user.rootFolderId;
}

double megabytesPerSecond(std::int64_t bytes, std::chrono::steady_clock::duration elapsed) {
  const double seconds = std::chrono::duration<double>(elapsed).count();
  return seconds > 0 ? static_cast<double>(bytes) / (1024.0 * 1024.0) / seconds : 0;
}

int run(const Options& options) {
  const auto base = URL::parse(options.api);
  if (!base) throw std::runtime_error("not a URL: " + options.api);
  const WorkDirectory work(
      fs::temp_directory_path() /
      ("tarnwell-run-" + std::to_string(::getpid()) + "-" + randomUUIDString()));

  fs::path source;
  if (options.file) {
    source = *options.file;
    if (!fs::is_regular_file(source)) throw std::runtime_error("no such file: " + source.string());
  } else {
    source = work.path / "random.bin";
    writeRandomFile(source, kDefaultFileSize);
  }
  const std::int64_t size = static_cast<std::int64_t>(fs::file_size(source));
  const std::string name = source.filename().string();

  auto api = std::make_shared<APIClient>(
      TWConfiguration(*base, std::nullopt, std::nullopt, "group.tarnwell-run"),
      KeychainStore::inMemory(), nullptr,
      APIClient::Environment{.lockDirectory = work.path / "locks"});
  const MasterKey mk = MasterKey::generate();
  const std::string root = signUp(*api, mk);

  auto servicesFor = [&](std::shared_ptr<LocalIndex> index) {
    return PipelineServices{.api = api,
                            .index = std::move(index),
                            .transport = std::make_shared<ForegroundBlobTransport>(api),
                            .masterKey = [&mk] { return std::optional<MasterKey>(mk); },
                            .deviceName = [] { return std::string("tarnwell-run"); }};
  };

  // Up, from one index.
  auto uploadIndex = std::make_shared<LocalIndex>(work.path / "upload-index.sqlite");
  std::optional<TransferOutcome> upOutcome;
  const auto upStart = std::chrono::steady_clock::now();
  {
    QueueRun up(uploadIndex, servicesFor(uploadIndex));
    up.queue().enqueueUpload(UploadJob(UploadRequest{.sourcePath = source.string(),
                                                     .folderId = root,
                                                     .name = name,
                                                     .clientFileId = randomUUIDString(),
                                                     .origin = TransferOrigin::manual()}),
                             randomUUIDString());
    upOutcome = up.wait();
  }
  const auto upElapsed = std::chrono::steady_clock::now() - upStart;
  const auto* uploaded =
      upOutcome ? std::get_if<TransferOutcome::Uploaded>(&upOutcome->value) : nullptr;
  if (!uploaded) {
    std::cout << "upload " << describe(upOutcome) << "\n";
    return 1;
  }
  const RemoteFile& file = uploaded->file;

  // The tree, pulled from the change feed into a fresh index.
  auto downloadIndex = std::make_shared<LocalIndex>(work.path / "download-index.sqlite");
  ChangeFeedClient feed(
      std::make_shared<APIClientChangeFeed>(api), downloadIndex,
      [&mk] { return std::optional<MasterKey>(mk); }, [] { return std::optional<std::string>(); });
  const std::size_t changes = feed.sync().size();
  const auto item = downloadIndex->child(root, uploaded->job.name);
  if (!item || item->id != file.id || item->size != size) {
    std::cout << "the change feed did not bring the uploaded file\n";
    return 1;
  }

  // Down, through a queue over the pulled index.
  const fs::path destination = work.path / "download" / item->name;
  std::optional<TransferOutcome> downOutcome;
  const auto downStart = std::chrono::steady_clock::now();
  {
    QueueRun down(downloadIndex, servicesFor(downloadIndex));
    down.queue().enqueueDownload(
        DownloadJob(item->id, destination.string(), TransferOrigin::manual(), std::nullopt,
                    DownloadJob::Collision::overwrite),
        item->name, item->size);
    downOutcome = down.wait();
  }
  const auto downElapsed = std::chrono::steady_clock::now() - downStart;
  if (!downOutcome || !std::holds_alternative<TransferOutcome::Downloaded>(downOutcome->value)) {
    std::cout << "download " << describe(downOutcome) << "\n";
    return 1;
  }

  std::printf("file        %s, %lld bytes\n", name.c_str(), static_cast<long long>(size));
  std::printf("on server   %lld bytes of ciphertext in %lld parts\n",
              static_cast<long long>(file.encryptedSize), static_cast<long long>(file.chunkCount));
  std::printf("upload      %.1f MB/s\n", megabytesPerSecond(size, upElapsed));
  std::printf("feed        %zu changes pulled into a fresh index\n", changes);
  std::printf("download    %.1f MB/s\n", megabytesPerSecond(size, downElapsed));
  if (!sameContent(source, destination)) {
    std::printf("round trip FAILED: the downloaded file differs\n");
    return 1;
  }
  std::printf("round trip OK\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const auto options = parseArguments(argc, argv);
  if (!options) {
    std::fprintf(stderr, "usage: tarnwell-run [--api URL] [FILE]\n");
    return 2;
  }
  try {
    return run(*options);
  } catch (const std::exception& error) {
    std::printf("round trip FAILED: %s\n", error.what());
    return 1;
  }
}
