// tarnwell-run: one round trip of a file through the client core against a running server.
// A fresh account is signed up; the file is hashed, encrypted and uploaded through a transfer
// queue; a second, fresh index (as on another device) pulls the tree from the change feed; the
// file is downloaded back through a queue over that index and compared byte for byte. Each step
// is printed as it starts, transfers show their progress, and every failed attempt is printed
// with its error and when the queue tries again.
//
//   tarnwell-run [--api URL] [--size MIB] [--attempts N] [[--] FILE]
//
// Exit status: 0 when the file came back identical; 1 when the round trip failed; 2 for a bad
// command line or a file that cannot be sent; 128 + the signal's number after SIGINT or SIGTERM.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/api/APIClient.h"
#include "core/api/BlobTransport.h"
#include "core/foundation/Bytes.h"
#include "core/foundation/Encoding.h"
#include "core/foundation/Naming.h"
#include "core/foundation/TWConfiguration.h"
#include "core/foundation/TWJSON.h"
#include "core/foundation/Text.h"
#include "core/foundation/UUID.h"
#include "core/foundation/concurrency/Clock.h"
#include "core/index/ChangeFeedClient.h"
#include "core/index/LocalIndex.h"
#include "core/keychain/KeychainStore.h"
#include "core/transfer/TransferQueue.h"
#include "crypto/CryptoBytes.h"
#include "crypto/KeyDerivation.h"
#include "crypto/MasterKey.h"
#include "crypto/TWCrypto.h"
#include "tools/tarnwell-run/Console.h"
#include "tools/tarnwell-run/Interruption.h"
#include "tools/tarnwell-run/TransferRun.h"
#include "tools/tarnwell-run/WorkDirectory.h"

namespace fs = std::filesystem;
using namespace tw;
using run::Console;

namespace {

constexpr int kSucceeded = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;

constexpr std::int64_t kMiB = 1024 * 1024;

constexpr const char* kUsageLine =
    "usage: tarnwell-run [--api URL] [--size MIB] [--attempts N] [[--] FILE]\n";

constexpr const char* kHelp =
    "Sends a file on a round trip through the Tarnwell client core and a running server: a new\n"
    "account, the file hashed, encrypted and uploaded through the transfer queue, the tree\n"
    "pulled from the change feed into a fresh index, the file downloaded and compared.\n"
    "\n"
    "  FILE          the file to send (default: a random file of --size MiB)\n"
    "  --api URL     the server's API base, without /v1 (default http://127.0.0.1:8787;\n"
    "                scripts/run --server-only starts a server there)\n"
    "  --size MIB    the size of the random file (default 25)\n"
    "  --attempts N  failed attempts of a transfer before the run gives up (default 5)\n"
    "  --help        print this help\n"
    "\n"
    "Its work directory (indexes, the random file, the downloaded copy) is a private directory\n"
    "tarnwell-run-* in $TMPDIR (else /tmp), removed when the run ends, also on Ctrl-C or\n"
    "SIGTERM; one that a killed run left behind is removed when the next run starts.\n"
    "Exit status: 0 the file came back identical, 1 the round trip failed, 2 a bad command line\n"
    "or a file that cannot be sent, 130 or 143 stopped by SIGINT or SIGTERM.\n";

// Ends the run: `message` goes to standard error, `status` is the exit status.
class Failure : public std::runtime_error {
 public:
  Failure(int status, const std::string& message) : std::runtime_error(message), status(status) {}
  int status;
};

struct Options {
  std::string api = std::string(TWConfiguration::developmentServer);
  std::optional<std::string> file;
  std::int64_t sizeMiB = 25;
  std::int64_t attempts = 5;
};

std::optional<std::int64_t> parseCount(const std::string& text, std::int64_t max) {
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const auto value = text.size() > 7 ? max + 1 : std::stoll(text);
  if (value < 1 || value > max) return std::nullopt;
  return value;
}

// Absent after --help.
std::optional<Options> parseArguments(int argc, char** argv) {
  Options options;
  bool onlyFiles = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (onlyFiles || arg.empty() || arg[0] != '-') {
      if (options.file) throw Failure(kUsage, "one file at a time");
      options.file = arg;
    } else if (arg == "--") {
      onlyFiles = true;
    } else if (arg == "--help" || arg == "-h") {
      return std::nullopt;
    } else if (arg == "--api" && hasValue) {
      options.api = argv[++i];
    } else if (arg == "--size" && hasValue) {
      const auto size = parseCount(argv[++i], 1 << 20);
      if (!size) throw Failure(kUsage, "--size takes a number of MiB from 1 to 1048576");
      options.sizeMiB = *size;
    } else if (arg == "--attempts" && hasValue) {
      const auto attempts = parseCount(argv[++i], 100);
      if (!attempts) throw Failure(kUsage, "--attempts takes a number from 1 to 100");
      options.attempts = *attempts;
    } else {
      throw Failure(kUsage, "unknown option or missing value: " + Console::escaped(arg));
    }
  }
  return options;
}

// The API base: an http or https URL with a host and without the API's own "/v1".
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

// The file to send, checked before anything is sent: it must be a readable regular file whose
// path is UTF-8 (the queue stores paths as JSON text).
fs::path checkedSource(const std::string& argument) {
  const std::string shown = Console::escaped(argument);
  const fs::path path = fs::absolute(argument);
  if (!Text::isValidUTF8(path.string())) {
    throw Failure(kUsage, shown +
                              ": the path is not valid UTF-8; rename the file, or link to it "
                              "under a UTF-8 name");
  }
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) throw Failure(kUsage, shown + ": " + std::strerror(errno));
  if (S_ISDIR(info.st_mode)) throw Failure(kUsage, shown + " is a directory");
  if (!S_ISREG(info.st_mode)) throw Failure(kUsage, shown + " is not a regular file");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Failure(kUsage, shown + " cannot be read: " + std::strerror(errno));
  ::close(fd);
  return path;
}

void throwIfStopped(std::stop_token stop) {
  if (stop.stop_requested()) throw CancellationError();
}

void writeRandomFile(const fs::path& path, std::int64_t size, std::stop_token stop) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (std::int64_t left = size; left > 0; left -= kMiB) {
    throwIfStopped(stop);
    const Bytes block =
        TWCrypto::randomBytes(static_cast<std::size_t>(std::min<std::int64_t>(left, kMiB)));
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(block.size()));
  }
  out.close();
  if (!out) throw std::runtime_error("could not write " + path.string());
}

bool sameContent(const fs::path& a, const fs::path& b, std::stop_token stop) {
  if (fs::file_size(a) != fs::file_size(b)) return false;
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  std::vector<char> bx(kMiB), by(kMiB);
  while (x && y) {
    throwIfStopped(stop);
    x.read(bx.data(), static_cast<std::streamsize>(bx.size()));
    y.read(by.data(), static_cast<std::streamsize>(by.size()));
    if (x.gcount() != y.gcount() || !std::equal(bx.begin(), bx.begin() + x.gcount(), by.begin())) {
      return false;
    }
  }
  return x.eof() && y.eof();
}

// Signs a new account up the way a client does: the master key sealed under keys from a random
// password and a random recovery secret, neither of which leaves this process. The password keys
// come from the built-in Argon2 parameters: a server must not be able to make them cheap to guess.
std::string signUp(APIClient& api, const MasterKey& mk, std::stop_token stop) {
  const std::string email = "run+" + randomUUIDString() + "@example.com";
  const Bytes kdfSalt = TWCrypto::randomBytes(16);
  const std::string password = Base64::encode(TWCrypto::randomBytes(24));
  const PasswordKeys keys = deriveFromPassword(password, kdfSalt, Argon2Params::defaults());
  const RecoveryKeys recovery = deriveRecoveryKeys(TWCrypto::randomBytes(32));

  SignupRequest request;
  request.email = email;
  request.authKey = toBytes(keys.authKey);
  request.kdfSalt = kdfSalt;
  request.wrappedMasterKey = mk.wrapWithKek(keys.kek);
  request.wrappedMasterKeyRecovery = mk.wrapWithRecovery(recovery.rk);
  request.recoveryAuthKey = toBytes(recovery.rkAuth);
  request.deviceName = "tarnwell-run";
  const AuthResponse session = api.signup(request, stop);
  api.setTokens(TokenPair{session.accessToken, session.refreshToken});
  return session.user.rootFolderId;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Follows one transfer's row: prints each failed attempt once, with its error and when the
// queue tries again, and gives up after the allowed number of failed attempts.
class AttemptWatch {
 public:
  AttemptWatch(Console& console, std::string what, std::int64_t limit)
      : console_(console), what_(std::move(what)), limit_(limit) {}

  // False once the job has failed `limit` times. A row that failed for good is left to the
  // outcome, which follows.
  bool observe(const TransferRecord& row) {
    if (row.state == TransferRecord::State::failed) return true;
    if (row.attempts <= reported_ || !row.lastError) return true;
    reported_ = row.attempts;
    lastError_ = Console::escaped(*row.lastError);
    if (row.attempts >= limit_) return false;
    const double wait =
        row.nextAttempt.secondsSince1970 - SystemClock::shared()->now().secondsSince1970;
    char retry[64];
    std::snprintf(retry, sizeof retry, "; the queue tries again in %.0f s", std::max(0.0, wait));
    console_.error(what_ + " attempt " + std::to_string(row.attempts) + " of " +
                   std::to_string(limit_) + " failed: " + lastError_ + retry);
    return true;
  }

  // Why the wait ended without an outcome.
  Failure gaveUp() const {
    return Failure(kFailed, what_ + " failed " + std::to_string(reported_) +
                                " times; giving up: " + lastError_);
  }

 private:
  Console& console_;
  const std::string what_;
  const std::int64_t limit_;
  std::int64_t reported_ = 0;
  std::string lastError_;
};

// The outcome of a wait that ended, or the failure that ends the run.
template <class Case>
Case expect(const std::optional<TransferOutcome>& outcome, const AttemptWatch& attempts,
            const std::string& what, std::stop_token stop) {
  throwIfStopped(stop);
  if (!outcome) throw attempts.gaveUp();
  if (const auto* done = std::get_if<Case>(&outcome->value)) return *done;
  if (const auto* failed = std::get_if<TransferOutcome::Failed>(&outcome->value)) {
    throw Failure(kFailed, what + " failed: " + Console::escaped(failed->error));
  }
  if (const auto* dropped = std::get_if<TransferOutcome::Dropped>(&outcome->value)) {
    throw Failure(kFailed, what + " was dropped: " + Console::escaped(dropped->reason));
  }
  throw Failure(kFailed, what + " ended unexpectedly");
}

bool hashed(const TransferRecord& row) {
  try {
    return TWJSON::decode<UploadJob>(stringOf(row.payload)).sha256.has_value();
  } catch (const std::exception&) {
    return false;
  }
}

int roundTrip(const Options& options, Console& console, std::stop_token stop) {
  const URL base = checkedBase(options.api);
  const std::optional<fs::path> given =
      options.file ? std::optional(checkedSource(*options.file)) : std::nullopt;
  const run::WorkDirectory work;

  fs::path source;
  if (given) {
    source = *given;
  } else {
    source = work.path() / "random.bin";
    writeRandomFile(source, options.sizeMiB * kMiB, stop);
  }
  const auto size = static_cast<std::int64_t>(fs::file_size(source));
  const std::string name = source.filename().string();
  const std::string shown = Console::escaped(name);
  std::printf("round trip of %s (%s) through %s\n", shown.c_str(), Console::mebibytes(size).c_str(),
              base.string().c_str());

  console.step("sign-up", "a new account");
  auto api = std::make_shared<APIClient>(
      TWConfiguration(base, std::nullopt, std::nullopt, "group.tarnwell-run"),
      KeychainStore::inMemory(), nullptr,
      APIClient::Environment{.lockDirectory = work.path() / "locks"});
  const MasterKey mk = MasterKey::generate();
  std::string root;
  try {
    root = signUp(*api, mk, stop);
  } catch (const APIError& error) {
    throwIfStopped(stop);
    if (error.kind() != APIError::Kind::transport) {
      throw Failure(kFailed, "sign-up failed: " + Console::escaped(error.description()));
    }
    throw Failure(kFailed, "cannot reach the server at " + base.string() + ": " +
                               Console::escaped(error.description()) +
                               "\nstart one with scripts/run --server-only (it listens on " +
                               std::string(TWConfiguration::developmentServer) +
                               "), or name another with --api URL");
  }

  auto servicesFor = [&](std::shared_ptr<LocalIndex> index) {
    return PipelineServices{.api = api,
                            .index = std::move(index),
                            .transport = std::make_shared<ForegroundBlobTransport>(api),
                            .masterKey = [&mk] { return std::optional<MasterKey>(mk); },
                            .deviceName = [] { return std::string("tarnwell-run"); }};
  };

  // Up, from one index.
  console.step("hashing", shown);
  RemoteFile file;
  {
    auto index = std::make_shared<LocalIndex>(work.path() / "upload-index.sqlite");
    run::TransferRun up(index, servicesFor(index));
    AttemptWatch attempts(console, "upload", options.attempts);
    std::optional<std::chrono::steady_clock::time_point> started;
    const auto startUpload = [&] {
      console.step("upload", shown);
      started = std::chrono::steady_clock::now();
    };
    const std::string id =
        up.queue().enqueueUpload(UploadJob(UploadRequest{.sourcePath = source.string(),
                                                         .folderId = root,
                                                         .name = name,
                                                         .clientFileId = randomUUIDString(),
                                                         .origin = TransferOrigin::manual()}),
                                 randomUUIDString());
    const auto outcome = up.wait(
        id,
        [&](const TransferRecord& row) {
          if (!attempts.observe(row)) return false;
          if (!started && hashed(row)) startUpload();
          if (started && row.state == TransferRecord::State::running) {
            console.progress(row.progress, size, secondsSince(*started));
          }
          return true;
        },
        stop);
    file = expect<TransferOutcome::Uploaded>(outcome, attempts, "upload", stop).file;
    if (!started) startUpload();
    console.progress(size, size, secondsSince(*started));
    console.note(std::to_string(file.encryptedSize) + " bytes of ciphertext in " +
                 std::to_string(file.chunkCount) + " parts on the server");
  }

  // The tree, pulled from the change feed into a fresh index.
  console.step("feed", "pulling the tree into a fresh index");
  auto downloadIndex = std::make_shared<LocalIndex>(work.path() / "download-index.sqlite");
  ChangeFeedClient feed(
      std::make_shared<APIClientChangeFeed>(api), downloadIndex,
      [&mk] { return std::optional<MasterKey>(mk); }, [] { return std::optional<std::string>(); });
  const std::size_t changes = feed.sync(stop).size();
  const auto item = downloadIndex->child(root, name);
  if (!item || item->id != file.id || item->size != size) {
    throw Failure(kFailed, "the change feed did not bring the uploaded file");
  }
  console.note(std::to_string(changes) + " changes pulled");

  // Down, through a queue over the pulled index, into the work directory.
  console.step("download", Console::escaped(item->name));
  const fs::path destination = work.path() / "download" / Naming::sanitized(item->name);
  {
    run::TransferRun down(downloadIndex, servicesFor(downloadIndex));
    AttemptWatch attempts(console, "download", options.attempts);
    const auto started = std::chrono::steady_clock::now();
    const std::string id = down.queue().enqueueDownload(
        DownloadJob(item->id, destination.string(), TransferOrigin::manual(), std::nullopt,
                    DownloadJob::Collision::overwrite),
        item->name, item->size);
    const auto outcome = down.wait(
        id,
        [&](const TransferRecord& row) {
          if (!attempts.observe(row)) return false;
          if (row.state == TransferRecord::State::running) {
            console.progress(row.progress, size, secondsSince(started));
          }
          return true;
        },
        stop);
    expect<TransferOutcome::Downloaded>(outcome, attempts, "download", stop);
    console.progress(size, size, secondsSince(started));
  }

  console.step("compare", "byte for byte");
  if (!sameContent(source, destination, stop)) {
    throw Failure(kFailed, "round trip FAILED: the downloaded file differs from " + shown);
  }
  std::printf("round trip OK\n");
  return kSucceeded;
}

}  // namespace

int main(int argc, char** argv) {
  // First, before any thread exists: every thread started later blocks SIGINT and SIGTERM.
  const run::Interruption interruption;
  Console console;
  std::optional<Options> options;
  try {
    options = parseArguments(argc, argv);
  } catch (const Failure& failure) {
    console.error(failure.what());
    std::fputs(kUsageLine, stderr);
    return failure.status;
  }
  if (!options) {
    std::fputs(kUsageLine, stdout);
    std::fputs(kHelp, stdout);
    return kSucceeded;
  }

  int status = kFailed;
  std::string failure;
  try {
    status = roundTrip(*options, console, interruption.token());
  } catch (const Failure& error) {
    failure = error.what();
    status = error.status;
  } catch (const std::exception& error) {
    failure = "round trip FAILED: " + Console::escaped(error.what());
  }
  // The queue has stopped and the work directory is gone by now. A transfer's progress line
  // shows how far it got.
  console.endProgress();
  if (const int signal = interruption.signal()) {
    console.error(std::string("stopped by ") + (signal == SIGINT ? "SIGINT" : "SIGTERM") +
                  "; the work directory was removed");
    return 128 + signal;
  }
  if (!failure.empty()) console.error(failure);
  return status;
}
