// tarnwell-run: the client core's main jobs against a running server. `tarnwell-run sync`
// keeps two devices' folders in sync (tools/tarnwell-run/SyncRun.h); without it, a file makes
// one round trip through the client core. A service signs a fresh account up; the file is hashed,
// encrypted and uploaded through its transfer queue; its plan store shows the account's storage
// figures; it signs out. A second service on a fresh index signs in to the account (the device id
// remembered at sign-up brings back the same device), waits for the push channel's announcement of
// the feed's sequence number and pulls the tree from the change feed when it is ahead; the file is
// downloaded back through the service's download and compared byte for byte. A third service on a
// fresh index and keychain then joins the account by pairing (the signed-in service approves its
// typed code) and downloads and compares the file too. Each step is printed as it starts, transfers
// show their progress, and every failed upload attempt is printed with its error and when the
// queue tries again.
//
// Last, the File Provider extension program serves the account's drive: the domain registered in
// the run's container, the program started for it, the root listed and the file fetched and
// compared through it.
//
//   tarnwell-run [--api URL] [--size MIB] [--attempts N] [--extension PROGRAM] [[--] FILE]
//   tarnwell-run sync [--api URL] [--watch] [FOLDER]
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
#include <string_view>
#include <vector>

#include "core/api/APIError.h"
#include "core/foundation/Bytes.h"
#include "core/foundation/Naming.h"
#include "core/foundation/TWConfiguration.h"
#include "core/foundation/TWJSON.h"
#include "core/foundation/Text.h"
#include "core/foundation/UUID.h"
#include "core/foundation/concurrency/Clock.h"
#include "core/index/ChangeFeedClient.h"
#include "core/index/LocalIndex.h"
#include "core/pairing/PairingInvite.h"
#include "core/pairing/PairingService.h"
#include "core/service/EntitlementStore.h"
#include "core/service/SyncSocket.h"
#include "core/service/TarnwellService.h"
#include "core/transfer/TransferQueue.h"
#include "crypto/TWCrypto.h"
#include "platform/defaults/Defaults.h"
#include "tools/tarnwell-run/Console.h"
#include "tools/tarnwell-run/ExtensionRun.h"
#include "tools/tarnwell-run/Interruption.h"
#include "tools/tarnwell-run/RunSupport.h"
#include "tools/tarnwell-run/SyncRun.h"
#include "tools/tarnwell-run/TransferRun.h"
#include "tools/tarnwell-run/WorkDirectory.h"

namespace fs = std::filesystem;
using namespace tw;
using namespace tw::run;

namespace {

constexpr std::int64_t kMiB = 1024 * 1024;

constexpr const char* kUsageLine =
    "usage: tarnwell-run [--api URL] [--size MIB] [--attempts N] [--extension PROGRAM] "
    "[[--] FILE]\n"
    "       tarnwell-run sync [--api URL] [--watch] [FOLDER]\n";

constexpr const char* kHelp =
    "Sends a file on a round trip through the Tarnwell client core and a running server: a new\n"
    "account signed up with a random password, the file hashed, encrypted and uploaded through\n"
    "the transfer queue, the account's storage figures shown, a sign-out, a sign-in to the same\n"
    "account on a fresh index (the same device comes back), the tree pulled from the change\n"
    "feed, the file downloaded through the service (verified before it is placed) and\n"
    "compared; then a third device on a fresh index joins by pairing (the signed-in device\n"
    "approves its typed code, the master key never reaches the server) and downloads and\n"
    "compares the file too. Last, the File Provider extension program serves the drive: the\n"
    "domain registered in the run's container, the program started for it, the root listed and\n"
    "the file fetched through it and compared.\n"
    "\n"
    "  FILE          the file to send (default: a random file of --size MiB)\n"
    "  --api URL     the server's API base, without /v1 (default http://127.0.0.1:8787;\n"
    "                scripts/run --server-only starts a server there)\n"
    "  --size MIB    the size of the random file (default 25)\n"
    "  --attempts N  failed attempts of the upload before the run gives up (default 5)\n"
    "  --extension PROGRAM\n"
    "                the File Provider extension program (default: TarnwellMacFileProvider\n"
    "                of the build tree this program belongs to)\n"
    "  --help        print this help\n"
    "\n"
    "tarnwell-run sync keeps two devices' folders in sync instead (tarnwell-run sync --help).\n"
    "\n"
    "Its work directory (indexes, the plan snapshot, the app-group container, the shared\n"
    "defaults, the random file, the downloaded copies; the keychain stays in memory) is a\n"
    "private directory tarnwell-run-* in $TMPDIR (else /tmp), removed when the run ends, also\n"
    "on Ctrl-C or SIGTERM; one that a killed run left behind is removed when the next run\n"
    "starts. For the extension program's step only, the session is copied to the user's\n"
    "keyring under an access group of the run's own, removed when the step ends.\n"
    "Exit status: 0 the file came back identical, 1 the round trip failed, 2 a bad command line\n"
    "or a file that cannot be sent, 130 or 143 stopped by SIGINT or SIGTERM.\n";

struct Options {
  std::string api = std::string(TWConfiguration::developmentServer);
  std::optional<std::string> file;
  std::int64_t sizeMiB = 25;
  std::int64_t attempts = 5;
  std::optional<std::string> extension;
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
    } else if (arg == "--extension" && hasValue) {
      options.extension = argv[++i];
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

// Starts the push channel and waits for its "connected": the sequence number of the server's
// change feed. Gives up after `attempts` connection attempts that ended without it.
std::int64_t announcedSeq(SyncSocket& socket, std::int64_t attempts, std::stop_token stop) {
  const auto events = socket.events();
  socket.start();
  std::int64_t failed = 0;
  while (const auto event = events->next(stop)) {
    if (event->kind == SyncSocketEvent::Kind::connected) {
      socket.stop();
      return event->latestSeq;
    }
    if (event->kind == SyncSocketEvent::Kind::disconnected && ++failed >= attempts) break;
  }
  socket.stop();
  throwIfStopped(stop);
  throw Failure(kFailed, "the push channel did not connect");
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

// TarnwellMacFileProvider of the build tree that holds this program
// (<build>/tools/tarnwell-run/tarnwell-run beside <build>/fileprovider-extension/).
fs::path defaultExtensionProgram() {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  return self.parent_path().parent_path().parent_path() / "fileprovider-extension" /
         "TarnwellMacFileProvider";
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
  const run::RunDevice device(
      work.path(), std::make_shared<platform::FileDefaults>(work.path() / "defaults.json"));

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

  // The account's device: signs up, uploads, signs out.
  console.step("sign-up", "a new account");
  const std::string email = "run+" + randomUUIDString() + "@example.com";
  const Password password;
  auto first = serviceIn(work.path(), "upload-index.sqlite", base);
  const SessionInfo signedUp = accountFlow("sign-up", base, stop, [&] {
    return first->signUp(email, password.text(), std::nullopt, "tarnwell-run", stop).session;
  });
  console.note("device " + Console::escaped(signedUp.deviceId));

  console.step("hashing", shown);
  RemoteFile file;
  {
    run::TransferRun up(first->queue(), first->index());
    AttemptWatch attempts(console, "upload", options.attempts);
    std::optional<std::chrono::steady_clock::time_point> started;
    const auto startUpload = [&] {
      console.step("upload", shown);
      started = std::chrono::steady_clock::now();
    };
    const std::string id =
        up.queue().enqueueUpload(UploadJob(UploadRequest{.sourcePath = source.string(),
                                                         .folderId = signedUp.rootFolderId,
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

  // The account's storage figures as the plan store reads them, the new file counted.
  console.step("plan", "storage figures");
  try {
    console.note(first->entitlements()->refresh(stop).entitlement.usageLine());
  } catch (const std::exception& error) {
    throwIfStopped(stop);
    // The figures are for show: the round trip goes on without them.
    console.error(EntitlementStore::refreshErrorMessage(error));
  }

  console.step("sign-out", "ending the session, on the server and on this device");
  first->signOut(true);
  first.reset();

  // The same device again, on a fresh index: signs in, pulls the tree, downloads.
  console.step("sign-in", "the same account, on a fresh index");
  const auto second = serviceIn(work.path(), "download-index.sqlite", base);
  const SessionInfo signedIn = accountFlow("sign-in", base, stop, [&] {
    return second->signIn(email, password.text(), "tarnwell-run", stop);
  });
  const std::string deviceId = Console::escaped(signedIn.deviceId);
  console.note(signedIn.deviceId == signedUp.deviceId
                   ? "device " + deviceId + ": the same device came back"
                   : "device " + deviceId + ": a new device, not the sign-up's");

  // The tree, pulled from the change feed into the fresh index once the push channel announces
  // changes beyond what the index holds.
  const auto& index = second->index();
  console.step("push", "waiting for the push channel");
  const std::int64_t latestSeq = announcedSeq(*second->socket(), options.attempts, stop);
  console.note("connected; the server's feed is at " + std::to_string(latestSeq));
  console.step("feed", "pulling the tree into the fresh index");
  const std::size_t changes =
      latestSeq > index->lastSeq() ? second->feed()->sync(stop).size() : std::size_t{0};
  const auto item = index->child(signedIn.rootFolderId, name);
  if (!item || item->id != file.id || item->size != size) {
    throw Failure(kFailed, "the change feed did not bring the uploaded file");
  }
  console.note(std::to_string(changes) + " changes pulled");

  // Down, through the service's own download: one chunk at a time, verified before it is placed.
  console.step("download", Console::escaped(item->name));
  const fs::path destination = work.path() / "download" / Naming::sanitized(item->name);
  {
    const auto started = std::chrono::steady_clock::now();
    try {
      second->download(
          item->id, destination,
          [&](std::int64_t written, std::int64_t total) {
            console.progress(written, total, secondsSince(started));
          },
          stop);
    } catch (const std::exception& error) {
      throwIfStopped(stop);
      throw Failure(kFailed, "download failed: " + Console::escaped(error.what()));
    }
    console.progress(size, size, secondsSince(started));
  }

  console.step("compare", "byte for byte");
  if (!sameContent(source, destination, stop)) {
    throw Failure(kFailed, "round trip FAILED: the downloaded file differs from " + shown);
  }

  // A third device joins by pairing: a fresh index and keychain, the master key handed over by
  // the signed-in device, sealed to the new device's key, so the server never sees it.
  console.step("pairing", "a new device asks to join");
  const auto third = serviceIn(work.path(), "paired-index.sqlite", base);
  const PairingSession pairing =
      accountFlow("pairing", base, stop, [&] { return third->startPairing("tarnwell-run", stop); });
  console.note("code " + pairing.formattedCode());
  console.step("approve", "the signed-in device approves the typed code");
  accountFlow("approval", base, stop, [&] {
    const auto invite = parseTyped(pairing.formattedCode());
    if (!invite) throw std::runtime_error("the code does not read back as 16 digits");
    second->approvePairing(*invite, stop);
  });
  console.step("join", "the new device receives the key");
  const SessionInfo joined =
      accountFlow("joining", base, stop, [&] { return third->completePairing(pairing, stop); });
  console.note("device " + Console::escaped(joined.deviceId));
  console.step("download", Console::escaped(item->name) + " on the new device");
  const fs::path pairedCopy = work.path() / "paired" / Naming::sanitized(item->name);
  try {
    third->download(item->id, pairedCopy, nullptr, stop);
  } catch (const std::exception& error) {
    throwIfStopped(stop);
    throw Failure(kFailed, "download on the new device failed: " + Console::escaped(error.what()));
  }
  console.step("compare", "byte for byte");
  if (!sameContent(source, pairedCopy, stop)) {
    throw Failure(kFailed, "round trip FAILED: the new device's copy differs from " + shown);
  }

  // The File Provider extension program serves the drive of the signed-in device's session.
  accountFlow("the extension program's check", base, stop, [&] {
    run::checkThroughExtension(
        {options.extension ? fs::absolute(*options.extension) : defaultExtensionProgram(),
         work.path(), base, item->id, source,
         [&](const fs::path& a, const fs::path& b) { return sameContent(a, b, stop); }},
        *second->keychain(),
        [&](const std::string& name, const std::string& what) {
          console.step(name, Console::escaped(what));
        },
        stop);
  });
  std::printf("round trip OK\n");
  return kSucceeded;
}

}  // namespace

int main(int argc, char** argv) {
  // First, before any thread exists: every thread started later blocks SIGINT and SIGTERM.
  const run::Interruption interruption;
  Console console;
  if (argc > 1 && std::string_view(argv[1]) == "sync") {
    return syncMain(argc - 1, argv + 1, console, interruption);
  }
  return runCommand(
      Command<Options>{kUsageLine, kHelp, "round trip FAILED", parseArguments, roundTrip}, argc,
      argv, console, interruption);
}
