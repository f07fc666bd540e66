#include "tools/tarnwell-run/SyncRun.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/foundation/Error.h"
#include "core/foundation/SharedDefaults.h"
#include "core/foundation/Text.h"
#include "core/foundation/UUID.h"
#include "core/index/LocalIndex.h"
#include "core/index/StatusDatabase.h"
#include "core/service/SyncSocket.h"
#include "core/service/TarnwellService.h"
#include "core/sync/IgnoredPath.h"
#include "core/sync/LocalScan.h"
#include "core/sync/SyncEngine.h"
#include "core/transfer/TransferQueue.h"
#include "crypto/TWCrypto.h"
#include "platform/defaults/Defaults.h"
#include "platform/fsevents/InotifyDispatcher.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "platform/trash/Trash.h"
#include "tools/tarnwell-run/RunSupport.h"
#include "tools/tarnwell-run/WorkDirectory.h"

namespace fs = std::filesystem;

namespace tw::run {
namespace {

using Phase = SyncEngineStatus::Phase;
using namespace std::chrono_literals;

// Seconds a file rests after its last write before it is synced: short, so the run follows
// edits quickly.
constexpr double kSettleInterval = 1;
// How long both devices may sit idle with folders that still differ before the run gives up.
constexpr auto kQuietLimit = 60s;
constexpr auto kTick = 250ms;

constexpr const char* kUsageLine = "usage: tarnwell-run sync [--api URL] [--watch] [FOLDER]\n";

constexpr const char* kHelp =
    "Keeps two folders in two-way sync through the Tarnwell client core and a running server:\n"
    "a new account is signed up with a random password on device A and signed in on device B\n"
    "(each with its own index, status database and keychain in memory), and each device syncs\n"
    "a folder with the account's cloud. Device A syncs FOLDER (default: a new folder holding a\n"
    "few sample files and a subfolder), device B a new empty folder whose path is printed. Each\n"
    "device's status and activity are printed as they change; the run ends once both devices\n"
    "are idle and the two folders hold the same tree, byte for byte.\n"
    "\n"
    "  FOLDER        the folder device A syncs, for real: what is deleted on device B's side is\n"
    "                moved to your Trash on A's side, and what B adds lands in FOLDER\n"
    "  --watch       keep both devices syncing until Ctrl-C or SIGTERM, so that you can add,\n"
    "                edit, rename or delete files on either side and watch them follow\n"
    "  --api URL     the server's API base, without /v1 (default http://127.0.0.1:8787)\n"
    "  --help        print this help\n"
    "\n"
    "Everything else (indexes, status databases, the app-group container, device B's folder\n"
    "and its Trash, the sample folder and its Trash) lives in a private directory\n"
    "tarnwell-run-* in $TMPDIR (else /tmp), removed when the run ends. To send one file on a\n"
    "round trip instead, run tarnwell-run FILE.\n"
    "Exit status: 0 the folders match (or --watch ended by Ctrl-C or SIGTERM), 1 the sync\n"
    "failed, 2 a bad command line, 130 or 143 stopped by SIGINT or SIGTERM before the folders\n"
    "matched.\n";

struct SyncOptions {
  std::string api = std::string(TWConfiguration::developmentServer);
  std::optional<std::string> folder;
  bool watch = false;
};

// Absent after --help.
std::optional<SyncOptions> parseArguments(int argc, char** argv) {
  SyncOptions options;
  bool onlyFolders = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (onlyFolders || arg.empty() || arg[0] != '-') {
      if (options.folder) throw Failure(kUsage, "one folder at a time");
      options.folder = arg;
    } else if (arg == "--") {
      onlyFolders = true;
    } else if (arg == "--help" || arg == "-h") {
      return std::nullopt;
    } else if (arg == "--watch") {
      options.watch = true;
    } else if (arg == "--api" && i + 1 < argc) {
      options.api = argv[++i];
    } else {
      throw Failure(kUsage, "unknown option or missing value: " + Console::escaped(arg));
    }
  }
  return options;
}

// The folder device A syncs: an existing directory whose path is UTF-8 (roots are stored as
// JSON text), without symbolic links.
fs::path checkedFolder(const std::string& argument) {
  const std::string shown = Console::escaped(argument);
  std::error_code error;
  const fs::path path = fs::canonical(argument, error);
  if (error) throw Failure(kUsage, shown + ": " + error.message());
  if (!fs::is_directory(path, error)) {
    throw Failure(kUsage, shown +
                              " is a file: sync keeps a folder in sync; to send a file on a round "
                              "trip, run tarnwell-run " +
                              shown + " (scripts/run --round-trip " + shown + ")");
  }
  if (!Text::isValidUTF8(path.string())) {
    throw Failure(kUsage, shown + ": the path is not valid UTF-8; rename the folder");
  }
  return path;
}

void writeFile(const fs::path& path, const Bytes& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) throw std::runtime_error("could not write " + path.string());
}

Bytes textBytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// A few files of different sizes, one of them in a subfolder.
void writeSamples(const fs::path& folder) {
  writeFile(folder / "Welcome.txt",
            textBytes("This folder is kept in sync by device A of a new Tarnwell account.\n"));
  writeFile(folder / "Notes" / "Ideas.md", textBytes("# Ideas\n\n- sync a folder between two "
                                                     "devices\n"));
  writeFile(folder / "Notes" / "random.bin", TWCrypto::randomBytes(300 * 1024));
  writeFile(folder / "Photos" / "empty.txt", Bytes());
}

struct Node {
  bool isDirectory = false;
  std::uintmax_t size = 0;
  bool operator==(const Node&) const = default;
};

// What of a folder the engines sync: files and directories below it, by relative path, without
// symbolic links, ignored names, and paths too long to open (which the engines leave out too).
std::map<std::string, Node> treeOf(const fs::path& root) {
  std::map<std::string, Node> tree;
  for (auto it = fs::recursive_directory_iterator(
           root, fs::directory_options::skip_permission_denied);
       it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).generic_string();
    if (isIgnoredPath(rel) || it->path().native().size() >= kMaxPathBytes) {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_symlink()) continue;
    if (it->is_directory()) {
      tree[rel] = Node{true, 0};
    } else if (it->is_regular_file()) {
      tree[rel] = Node{false, it->file_size()};
    }
  }
  return tree;
}

// Whether `rel` is a path an engine left out of sync, or lies below one.
bool isWithheld(const std::set<std::string>& withheld, const std::string& rel) {
  return std::any_of(withheld.begin(), withheld.end(), [&rel](const std::string& path) {
    return path.empty() || SyncRoot::isSameOrBelow(rel, path);
  });
}

// The first paths in which the two folders differ, or nothing when they hold the same tree.
// Paths the engines left out of sync (`withheld`, relative) are no difference.
std::vector<std::string> differences(const fs::path& a, const fs::path& b,
                                     const std::set<std::string>& withheld, std::stop_token stop) {
  constexpr std::size_t kShown = 5;
  auto left = treeOf(a);
  auto right = treeOf(b);
  for (auto* tree : {&left, &right}) {
    std::erase_if(*tree, [&](const auto& item) { return isWithheld(withheld, item.first); });
  }
  std::vector<std::string> found;
  for (const auto& [rel, node] : left) {
    const auto other = right.find(rel);
    if (other == right.end()) {
      found.push_back(rel + " is only on device A");
    } else if (other->second != node ||
               (!node.isDirectory && !sameContent(a / rel, b / rel, stop))) {
      found.push_back(rel + " differs");
    }
    if (found.size() == kShown) return found;
  }
  for (const auto& [rel, node] : right) {
    if (!left.contains(rel)) found.push_back(rel + " is only on device B");
    if (found.size() == kShown) return found;
  }
  return found;
}

// One device of the account: its service, engine and folder, and what of them was printed.
class Device {
 public:
  Device(std::string name, std::shared_ptr<TarnwellService> service)
      : name_(std::move(name)), service_(std::move(service)) {}
  ~Device() { stop(); }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  const std::string& name() const { return name_; }
  TarnwellService& service() { return *service_; }
  const fs::path& folder() const { return folder_; }

  // The engine, with settings, a status database and a notification directory of its own in
  // `work`, started on `folder`.
  // `cloudFolder` is the cloud folder to pair with; none pairs with (or makes) the account's
  // top-level folder of the local folder's name. `trash` takes the folder's local deletions; the
  // user's Trash when null.
  void startSyncing(const fs::path& work, const std::string& tag,
                    const std::shared_ptr<InotifyDispatcher>& dispatcher, const fs::path& folder,
                    const std::optional<std::string>& cloudFolder,
                    std::shared_ptr<const platform::Trash> trash) {
    SyncEngine::Options options;
    options.dispatcher = dispatcher;
    options.trash = std::move(trash);
    options.notifications =
        std::make_shared<DistributedNotificationCenter>(dispatcher, work / ("notify-" + tag));
    options.defaults = SharedDefaultsStore{std::make_shared<platform::MemoryDefaults>(), ""};
    engine_ = SyncEngine::create(
        service_, std::make_shared<StatusDatabase>(work / ("status-" + tag + ".sqlite")),
        kSettleInterval, std::move(options));
    engine_->start();
    folder_ = folder;
    const SyncRoot root = engine_->addRoot(folder, std::nullopt, cloudFolder);
    rootId_ = root.id;
    cloudFolder_ = root.remoteFolderId;
  }
  const std::string& cloudFolder() const { return cloudFolder_; }

  // Prints the engine's summary when it changed and the activity rows not printed yet.
  void report(Console& console) {
    const std::string summary = engine_->currentStatus().summary();
    if (summary != summary_) {
      summary_ = summary;
      console.note(name_ + ": " + Console::escaped(summary));
    }
    auto rows = service_->index()->recentActivity(100);
    std::sort(rows.begin(), rows.end(), [](const auto& x, const auto& y) { return x.id < y.id; });
    for (const auto& row : rows) {
      if (row.id <= lastActivity_) continue;
      lastActivity_ = row.id;
      std::string line = name_ + ": " + (row.isError ? "error: " : "") + row.title;
      if (row.detail) line += " (" + *row.detail + ")";
      console.note(Console::escaped(line));
    }
  }

  // Prints each item the engine reports left out of sync, once, and adds its path to `withheld`.
  void reportWithheld(Console& console, std::set<std::string>& withheld) {
    for (const ScanProblem& problem : engine_->rootProblems(rootId_)) {
      if (!printedProblems_.insert(problem.message).second) continue;
      console.note(Console::escaped(name_ + ": not synced: " + problem.message));
      withheld.insert(problem.rel);
    }
  }

  // No pass running or waiting, and nothing queued or running.
  bool idle() const {
    return engine_->currentStatus().phase == Phase::idle && !engine_->isReconciling() &&
           !engine_->scheduledReconcile(rootId_) && service_->queue()->stats().isIdle();
  }

  void stop() {
    if (engine_) engine_->stop();
    service_->queue()->stop();
    service_->socket()->stop();
  }

 private:
  const std::string name_;
  const std::shared_ptr<TarnwellService> service_;
  std::shared_ptr<SyncEngine> engine_;
  fs::path folder_;
  std::string rootId_;
  std::string cloudFolder_;
  std::string summary_;
  std::int64_t lastActivity_ = 0;
  std::set<std::string> printedProblems_;
};

// A Trash of the run's own, in the layout of the user's, below `dataHome` in the work directory:
// for the folders the run made, whose deletions must not reach the user's Trash (where they would
// point into a work directory that is gone once the run ends).
std::shared_ptr<const platform::Trash> trashIn(const fs::path& dataHome) {
  return std::make_shared<const platform::Trash>(platform::TrashEnvironment::system(
      platform::FileLocations([dataHome](std::string_view name) -> std::optional<std::string> {
        if (name == "XDG_DATA_HOME") return dataHome.string();
        return std::nullopt;
      })));
}

// Waits one tick; false once `stop` is requested.
bool tick(std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  return !woken.wait_for(lock, stop, kTick, [] { return false; }) && !stop.stop_requested();
}

int sync(const SyncOptions& options, Console& console, std::stop_token stop) {
  const URL base = checkedBase(options.api);
  const std::optional<fs::path> given =
      options.folder ? std::optional(checkedFolder(*options.folder)) : std::nullopt;
  const WorkDirectory work;
  const RunDevice runDevice(work.path(), std::make_shared<platform::MemoryDefaults>());
  std::printf("folder sync between two devices through %s\n", base.string().c_str());

  console.step("sign-up", "a new account on device A");
  const std::string email = "sync+" + randomUUIDString() + "@example.com";
  const Password password;
  Device a("device A", serviceIn(work.path(), "index-a.sqlite", base, "locks-a"));
  accountFlow("sign-up", base, stop, [&] {
    return a.service().signUp(email, password.text(), std::nullopt, "tarnwell-run", stop);
  });
  // Device B is a device of its own: the device id that the sign-up remembered for this
  // account would bring back device A's session.
  SharedDefaults::store().removeObject(rememberedDeviceIdKey(email));
  console.step("sign-in", "the same account on device B");
  Device b("device B", serviceIn(work.path(), "index-b.sqlite", base, "locks-b"));
  accountFlow("sign-in", base, stop,
              [&] { return b.service().signIn(email, password.text(), "tarnwell-run", stop); });
  // Conflict copies carry the device's name.
  for (Device* device : {&a, &b}) {
    accountFlow("renaming " + device->name(), base, stop, [&] {
      device->service().renameThisDevice(device->name() == "device A" ? "Device A" : "Device B",
                                         stop);
    });
  }

  fs::path folderA;
  if (given) {
    folderA = *given;
  } else {
    folderA = work.path() / "Device A";
    writeSamples(folderA);
  }
  const fs::path folderB = work.path() / "Device B";
  fs::create_directories(folderB);
  console.step("folders", "device A syncs " + Console::escaped(folderA.string()));
  console.note("device B syncs " + Console::escaped(folderB.string()));

  const auto dispatcher = std::make_shared<InotifyDispatcher>();
  // Only the user's own folder uses the user's Trash.
  accountFlow("starting device A", base, stop, [&] {
    a.startSyncing(work.path(), "a", dispatcher, folderA, std::nullopt,
                   given ? nullptr : trashIn(work.path() / "data-a"));
  });
  // Device B's folder pairs with the cloud folder of device A's.
  accountFlow("starting device B", base, stop, [&] {
    b.startSyncing(work.path(), "b", dispatcher, folderB, a.cloudFolder(),
                   trashIn(work.path() / "data-b"));
  });
  console.step("sync", options.watch ? "until Ctrl-C" : "until both folders match");

  auto quietSince = std::chrono::steady_clock::now();
  // What either engine left out of sync: found at once, and no difference of the folders.
  std::set<std::string> withheld;
  while (tick(stop)) {
    a.report(console);
    b.report(console);
    a.reportWithheld(console, withheld);
    b.reportWithheld(console, withheld);
    if (options.watch) continue;
    if (!a.idle() || !b.idle()) {
      quietSince = std::chrono::steady_clock::now();
      continue;
    }
    const auto found = differences(folderA, folderB, withheld, stop);
    if (found.empty()) {
      console.step("compare", withheld.empty()
                                  ? "both folders hold the same tree"
                                  : "both folders hold the same tree but for " +
                                        std::to_string(withheld.size()) +
                                        " item(s) not synced (see above)");
      std::printf("folder sync OK\n");
      return kSucceeded;
    }
    if (std::chrono::steady_clock::now() - quietSince > kQuietLimit) {
      std::string message = "folder sync FAILED: both devices are idle and the folders differ:";
      for (const auto& difference : found) message += "\n  " + Console::escaped(difference);
      throw Failure(kFailed, message);
    }
  }
  a.stop();
  b.stop();
  if (options.watch) {
    console.step("stopped", "both devices stopped syncing");
    return kSucceeded;
  }
  throw CancellationError();
}

}  // namespace

int syncMain(int argc, char** argv, Console& console, const Interruption& interruption) {
  return runCommand(
      Command<SyncOptions>{kUsageLine, kHelp, "folder sync FAILED", parseArguments, sync}, argc,
      argv, console, interruption);
}

}  // namespace tw::run
