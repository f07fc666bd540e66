#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/foundation/Naming.h"
#include "core/foundation/SharedDefaults.h"
#include "core/foundation/UUID.h"
#include "core/foundation/concurrency/Clock.h"
#include "core/foundation/concurrency/Mutex.h"
#include "core/foundation/testing/Eventually.h"
#include "core/index/LocalIndex.h"
#include "core/index/StatusDatabase.h"
#include "core/service/SyncSocket.h"
#include "core/service/TarnwellService.h"
#include "core/service/testing/RemoteFiles.h"
#include "core/service/testing/ServiceTestSupport.h"
#include "core/sharing/DropArrivals.h"
#include "core/sharing/DropManager.h"
#include "core/sharing/Quarantine.h"
#include "core/sync/LocalScan.h"
#include "core/sync/ReconcilePass.h"
#include "core/sync/SyncEngine.h"
#include "core/sync/SyncRootIdentity.h"
#include "core/transfer/TransferOrigin.h"
#include "core/transfer/TransferOutcome.h"
#include "core/transfer/TransferQueue.h"
#include "core/transfer/TransferQueueStats.h"
#include "platform/defaults/Defaults.h"
#include "platform/fsevents/InotifyDispatcher.h"
#include "platform/notify/DistributedNotificationCenter.h"
#include "platform/trash/Trash.h"
#include "platform/trash/testing/TrashEnvironments.h"

namespace tw::testing_support {
namespace {

namespace fs = std::filesystem;
using Phase = SyncEngineStatus::Phase;

constexpr double kSettle = 0.3;
constexpr auto kDeadline = std::chrono::seconds(30);

// Counts the reconcile passes of one engine, so that a test can wait for a pass that began
// after a change of its own.
class PassCounter {
 public:
  void begin() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    ++started_;
  }
  void end() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    ++finished_;
  }
  int started() const EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return started_;
  }
  int finished() const EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    return finished_;
  }

 private:
  mutable Mutex mutex_;  // guards everything below
  int started_ GUARDED_BY(mutex_) = 0;
  int finished_ GUARDED_BY(mutex_) = 0;
};

// The identities the engines see for their roots' folders: the real ones, except for folders
// a test declares the top of a mounted volume (tests cannot mount file systems).
class RootIdentities {
 public:
  void mount(const fs::path& folder) EXCLUDES(mutex_) {
    const auto real = SyncRootIdentity::of(folder.string());
    ASSERT_TRUE(real);
    MutexLock lock(mutex_);
    volumes_[folder.string()] = {real->dev + 1, real->ino, true, real->fsid};
  }
  // What stays at the mount point is the directory below it, as the real lookup finds it.
  void unmount(const fs::path& folder) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    volumes_.erase(folder.string());
  }
  std::optional<SyncRootIdentity> lookup(const std::string& path) const EXCLUDES(mutex_) {
    {
      MutexLock lock(mutex_);
      const auto it = volumes_.find(path);
      if (it != volumes_.end()) return it->second;
    }
    return SyncRootIdentity::of(path);
  }

 private:
  mutable Mutex mutex_;  // guards everything below
  std::map<std::string, SyncRootIdentity> volumes_ GUARDED_BY(mutex_);
};

// What a device's scans meet besides the disk: folders whose opening fails with a given error
// (an unreadable folder, for a test that runs as root), and an action run once right after the
// stat of a name (to swap the item behind the scan's back).
class ScanHooks {
 public:
  void failOpening(const std::string& name, int error) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    failing_[name] = error;
  }
  void openNormally() EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    failing_.clear();
  }
  void afterStat(const std::string& name, std::function<void()> action) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    afterStat_[name] = std::move(action);
  }

  ScanSystemCalls calls() {
    ScanSystemCalls calls;
    calls.openAt = [this](int directory, const char* name, int flags) {
      if (const int error = failure(name)) {
        errno = error;
        return -1;
      }
      return ::openat(directory, name, flags);
    };
    calls.statAt = [this](int directory, const char* name, struct stat* result, int flags) {
      const int answer = ::fstatat(directory, name, result, flags);
      if (const auto action = takeAction(name)) action();
      return answer;
    };
    return calls;
  }

 private:
  int failure(const std::string& name) const EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    const auto it = failing_.find(name);
    return it == failing_.end() ? 0 : it->second;
  }
  std::function<void()> takeAction(const std::string& name) EXCLUDES(mutex_) {
    MutexLock lock(mutex_);
    const auto it = afterStat_.find(name);
    if (it == afterStat_.end()) return {};
    auto action = std::move(it->second);
    afterStat_.erase(it);
    return action;
  }

  mutable Mutex mutex_;  // guards everything below
  std::map<std::string, int> failing_ GUARDED_BY(mutex_);
  std::map<std::string, std::function<void()>> afterStat_ GUARDED_BY(mutex_);
};

// One device of the account: its own index, status database, notification directory,
// keychain, settings, Trash, synced folder and engine.
struct Device {
  std::string name;
  fs::path home;
  fs::path folder;
  std::shared_ptr<TarnwellService> service;
  std::shared_ptr<StatusDatabase> status;
  std::shared_ptr<InotifyDispatcher> dispatcher = std::make_shared<InotifyDispatcher>();
  std::shared_ptr<DistributedNotificationCenter> center;
  SharedDefaultsStore defaults{std::make_shared<platform::MemoryDefaults>(), ""};
  std::shared_ptr<SyncEngine> engine;
  SyncRoot root;
  PassCounter passes;
  ScanHooks scans;

  fs::path dataHome() const { return home / "data"; }
  fs::path trashFiles() const { return dataHome() / "Trash" / "files"; }
  fs::path trashInfo() const { return dataHome() / "Trash" / "info"; }
  fs::path path(const std::string& rel) const { return folder / rel; }

  // The phase a series of passes publishes last reads scanning until the queue next changes,
  // so both count as idle once no pass runs.
  bool idle() const {
    const Phase phase = engine->currentStatus().phase;
    return (phase == Phase::idle || phase == Phase::scanning) && !engine->isReconciling() &&
           !engine->scheduledReconcile(root.id) && service->queue()->stats().isIdle();
  }
};

void writeFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::optional<std::string> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Everything below `folder`: files with their content, folders as "<dir>", links as "-> target".
std::map<std::string, std::string> treeOf(const fs::path& folder) {
  std::map<std::string, std::string> tree;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(folder, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    const std::string rel = it->path().lexically_relative(folder).generic_string();
    if (it->is_symlink()) {
      tree[rel] = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      tree[rel] = "<dir>";
    } else {
      tree[rel] = readFile(it->path()).value_or("<unreadable>");
    }
  }
  return tree;
}

std::string describe(const std::map<std::string, std::string>& tree) {
  std::string text;
  for (const auto& [rel, content] : tree) text += "  " + rel + ": " + content + "\n";
  return text;
}

class FolderSyncE2ETest : public ServiceE2E {
 protected:
  void SetUp() override {
    ServiceE2E::SetUp();
    // Nothing of these tests may reach the user's own Trash, whatever path takes it there.
    if (const char* old = std::getenv("XDG_DATA_HOME")) oldDataHome_ = old;
    ::setenv("XDG_DATA_HOME", (scratch() / "xdg").c_str(), 1);

    email_ = freshEmail("twodev");
    a_.name = "Laptop";
    b_.name = "Desktop";
    prepare(a_, "a");
    prepare(b_, "b");
    if (firstDeviceOnVolume_) identities_.mount(a_.folder);
    if (firstDeviceOnRealVolume_) {
      if (const auto failure = mountVolume(a_.folder)) {
        GTEST_SKIP() << "no file system can be mounted here (" << *failure
                     << "); this needs root and tmpfs";
      }
      mounted_ = true;
    }

    a_.service->signUp(email_, kPassword, std::nullopt, a_.name);
    startEngine(a_);
    a_.root = a_.engine->addRoot(a_.folder, std::nullopt, std::nullopt);

    // The second device signs in as a new device: a remembered device id would take over the
    // first one's server session.
    SharedDefaults::store().removeObject(rememberedDeviceIdKey(email_));
    b_.service->signIn(email_, kPassword, b_.name);
    b_.service->syncChanges();
    startEngine(b_);
    b_.root = b_.engine->addRoot(b_.folder, std::nullopt, a_.root.remoteFolderId);
    ASSERT_TRUE(settled());
  }

  void TearDown() override {
    for (Device* device : {&a_, &b_}) {
      if (device->engine) device->engine->stop();
      device->engine.reset();
      if (device->service) {
        device->service->queue()->stop();
        device->service->socket()->stop();
      }
    }
    if (mounted_) ::umount2(a_.folder.c_str(), MNT_DETACH);
    if (oldDataHome_) {
      ::setenv("XDG_DATA_HOME", oldDataHome_->c_str(), 1);
    } else {
      ::unsetenv("XDG_DATA_HOME");
    }
    ServiceE2E::TearDown();
  }

  void prepare(Device& device, const std::string& tag) {
    device.home = fs::canonical(scratch()) / tag;
    device.folder = device.home / "Sync";
    fs::create_directories(device.folder);
    fs::create_directories(device.dataHome());
    TarnwellService::Options options;
    options.client.lockDirectory = device.home / "locks";
    device.service =
        placeService(place(), baseUrl(), tag + ".sqlite", options, KeychainStore::inMemory());
    device.status = std::make_shared<StatusDatabase>(device.home / "status.sqlite");
    device.center =
        std::make_shared<DistributedNotificationCenter>(device.dispatcher, device.home / "notify");
  }

  void startEngine(Device& device) {
    SyncEngine::Options options;
    options.dispatcher = device.dispatcher;
    options.notifications = device.center;
    options.defaults = device.defaults;
    options.trash =
        std::make_shared<const platform::Trash>(trashEnvironmentWithDataHome(device.dataHome()));
    options.rootIdentity = [this](const std::string& path) { return identities_.lookup(path); };
    options.scanCalls = device.scans.calls();
    options.pass = [&passes = device.passes](SyncEngine& engine, const SyncRoot& root,
                                             std::stop_token stop) {
      passes.begin();
      struct End {
        PassCounter& passes;
        ~End() { passes.end(); }
      } end{passes};
      return reconcile(engine, root, stop);
    };
    device.engine = SyncEngine::create(device.service, device.status, kSettle, options);
    device.engine->start();
  }

  // Waits until `wanted` holds and both devices are idle with empty queues.
  bool settled(const std::function<bool()>& wanted = [] { return true; }) {
    const bool done = eventually([&] { return wanted() && a_.idle() && b_.idle(); }, kDeadline);
    if (!done) {
      ADD_FAILURE() << "not settled; " << a_.name << " (" << rawPhase(a_) << "):\n"
                    << describe(treeOf(a_.folder)) << b_.name << " (" << rawPhase(b_) << "):\n"
                    << describe(treeOf(b_.folder));
    }
    return done;
  }
  static std::string rawPhase(const Device& device) {
    const SyncEngineStatus status = device.engine->currentStatus();
    const TransferQueueStats queue = device.service->queue()->stats();
    return "phase " + std::to_string(static_cast<int>(status.phase)) +
           ", reconciling: " + std::to_string(device.engine->isReconciling()) + ", scheduled: " +
           std::to_string(device.engine->scheduledReconcile(device.root.id).has_value()) +
           ", passes: " + std::to_string(device.passes.started()) + "/" +
           std::to_string(device.passes.finished()) + ", queue: " + std::to_string(queue.pending) +
           " pending, " + std::to_string(queue.running) + " running, " +
           std::to_string(queue.failed) +
           " failed, last error: " + status.lastError.value_or("none");
  }
  // Waits until both folders hold the same tree (and `wanted` holds), both devices idle.
  bool converged(const std::function<bool()>& wanted = [] { return true; }) {
    return settled([&] { return wanted() && treeOf(a_.folder) == treeOf(b_.folder); });
  }
  // Requests a pass of the device's root and waits until a pass that began after this call has
  // ended and both devices are idle.
  bool passAfterNow(Device& device) {
    const int before = device.passes.started();
    device.engine->scheduleReconcile(device.root.id, 0);
    return settled([&] { return device.passes.finished() > before; });
  }

  // Writes files on `device` and waits until the other device holds the same tree.
  bool seed(Device& device, const std::map<std::string, std::string>& files) {
    for (const auto& [rel, content] : files) writeFile(device.path(rel), content);
    return converged([&] {
      for (const auto& [rel, content] : files) {
        if (readFile(a_.path(rel)) != content || readFile(b_.path(rel)) != content) return false;
      }
      return true;
    });
  }

  // The cloud item at a path below the synced folder, as a device's index knows it.
  std::optional<IndexItem> cloudItem(const Device& device, const std::string& rel) {
    return device.service->index()->itemAtPath(rel, a_.root.remoteFolderId);
  }

  int blobUploads() {
    int count = 0;
    for (const auto& request : requests()) {
      if (request.is("POST", "/v1/uploads") || request.is("PUT", "/storage/uploads")) ++count;
    }
    return count;
  }
  int blobDownloads() { return control().countRequests("/storage/blobs"); }

  // The device's activity rows of `kind` whose detail is `detail` (error rows only with
  // `errorsOnly`).
  static int activityRows(const Device& device, const std::string& kind, const std::string& detail,
                          bool errorsOnly = true) {
    int count = 0;
    for (const auto& row : device.service->index()->recentActivity(1000)) {
      if (row.kind == kind && row.detail == detail && (row.isError || !errorsOnly)) ++count;
    }
    return count;
  }
  static std::string summary(const Device& device) {
    return device.engine->currentStatus().summary();
  }

  // After the first device's folder was replaced by an empty one: nothing left the cloud, and
  // the second device still holds every file.
  void expectCloudUntouched(const std::map<std::string, std::string>& files) {
    for (const auto& [rel, content] : files) {
      EXPECT_EQ(readFile(b_.path(rel)), content) << rel;
      EXPECT_TRUE(cloudItem(b_, rel)) << rel;
    }
    EXPECT_TRUE(a_.service->trashListing().empty());
    EXPECT_TRUE(treeOf(a_.folder).empty()) << describe(treeOf(a_.folder));
  }

  // Mounts a new, empty tmpfs at `folder`; the error when that cannot be done.
  static std::optional<std::string> mountVolume(const fs::path& folder) {
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=16m,mode=0755") == 0) {
      return std::nullopt;
    }
    return std::string(std::strerror(errno));
  }

  bool firstDeviceOnVolume_ = false;      // set before SetUp
  bool firstDeviceOnRealVolume_ = false;  // set before SetUp
  bool mounted_ = false;
  RootIdentities identities_;
  std::string email_;
  std::optional<std::string> oldDataHome_;
  Device a_;
  Device b_;
};

TEST_F(FolderSyncE2ETest, NewFilesAndFolderTreesTravelBothWays) {
  EXPECT_EQ(a_.root.displayName, "Sync");
  EXPECT_EQ(b_.root.remoteFolderId, a_.root.remoteFolderId);

  ASSERT_TRUE(seed(a_, {{"from-a.txt", "written on the laptop"},
                        {"tree/one.txt", "1"},
                        {"tree/deeper/two.txt", "22"},
                        {"tree/deeper/empty/.keep", ""}}));
  ASSERT_TRUE(seed(b_, {{"from-b.txt", "written on the desktop"},
                        {"other tree/three.txt", "333"},
                        {"other tree/sub/four.txt", "4444"}}));
  fs::create_directories(b_.path("empty folder"));
  ASSERT_TRUE(converged([&] { return fs::is_directory(a_.path("empty folder")); }));

  for (Device* device : {&a_, &b_}) {
    EXPECT_EQ(device->status->status(device->path("tree/deeper/two.txt").string()),
              PathStatus::synced)
        << device->name;
    EXPECT_EQ(device->status->status(device->path("other tree/sub").string()), PathStatus::synced)
        << device->name;
  }
  const auto item = cloudItem(b_, "tree/deeper/two.txt");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->size, 2);
}

TEST_F(FolderSyncE2ETest, EditsTravelBothWays) {
  ASSERT_TRUE(seed(a_, {{"notes.txt", "first"}, {"dir/todo.txt", "milk"}}));
  const auto original = cloudItem(a_, "notes.txt");
  ASSERT_TRUE(original);

  writeFile(a_.path("notes.txt"), "second, from the laptop");
  ASSERT_TRUE(
      converged([&] { return readFile(b_.path("notes.txt")) == "second, from the laptop"; }));
  writeFile(b_.path("dir/todo.txt"), "milk, eggs");
  ASSERT_TRUE(converged([&] { return readFile(a_.path("dir/todo.txt")) == "milk, eggs"; }));

  const auto notes = cloudItem(a_, "notes.txt");
  ASSERT_TRUE(notes);
  EXPECT_EQ(notes->id, original->id);
  EXPECT_GT(notes->version, original->version);
  for (Device* device : {&a_, &b_}) {
    EXPECT_EQ(device->status->status(device->path("dir/todo.txt").string()), PathStatus::synced)
        << device->name;
  }
}

TEST_F(FolderSyncE2ETest, EditsOnBothSidesKeepBothVersions) {
  ASSERT_TRUE(seed(a_, {{"plan.txt", "the plan"}}));
  a_.engine->setPaused(true);
  b_.engine->setPaused(true);
  writeFile(a_.path("plan.txt"), "the laptop's plan");
  writeFile(b_.path("plan.txt"), "the desktop's longer plan");

  const Date before = SystemClock::shared()->now();
  a_.engine->setPaused(false);
  ASSERT_TRUE(eventually(
      [&] {
        const auto item = cloudItem(b_, "plan.txt");
        return item && item->version == 2;
      },
      kDeadline));
  b_.engine->setPaused(false);
  const Date after = SystemClock::shared()->now();

  // The desktop's upload lost the race: it is kept under a conflict-copy name with its device.
  std::set<std::string> names;
  for (const Date date : {before, after}) {
    names.insert(Naming::conflictCopyName("plan.txt", b_.name, date));
  }
  std::string copy;
  ASSERT_TRUE(converged([&] {
    for (const std::string& name : names) {
      if (fs::exists(a_.path(name)) && fs::exists(b_.path(name))) copy = name;
    }
    return !copy.empty();
  }));
  EXPECT_NE(copy.find(" (conflicted copy, Desktop, "), std::string::npos) << copy;
  for (Device* device : {&a_, &b_}) {
    EXPECT_EQ(readFile(device->path("plan.txt")), "the laptop's plan") << device->name;
    EXPECT_EQ(readFile(device->path(copy)), "the desktop's longer plan") << device->name;
    EXPECT_EQ(treeOf(device->folder).size(), 2u) << describe(treeOf(device->folder));
  }
}

TEST_F(FolderSyncE2ETest, DeletionsReachTheCloudTrashAndTheOtherDevicesTrash) {
  ASSERT_TRUE(seed(a_, {{"gone.txt", "delete me"}, {"cloud-gone.txt", "trash me in the cloud"}}));

  // Deleted on the laptop: the cloud trash, then the desktop's Trash with its info file.
  fs::remove(a_.path("gone.txt"));
  ASSERT_TRUE(converged([&] { return !fs::exists(b_.path("gone.txt")); }));
  EXPECT_EQ(readFile(b_.trashFiles() / "gone.txt"), "delete me");
  const auto info = readFile(b_.trashInfo() / "gone.txt.trashinfo");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->rfind("[Trash Info]\nPath=", 0), 0u) << *info;
  EXPECT_NE(info->find("Path=" + b_.path("gone.txt").string() + "\n"), std::string::npos) << *info;
  EXPECT_NE(info->find("DeletionDate="), std::string::npos) << *info;
  bool inCloudTrash = false;
  for (const IndexItem& item : a_.service->trashListing()) {
    inCloudTrash = inCloudTrash || item.name == "gone.txt";
  }
  EXPECT_TRUE(inCloudTrash);
  EXPECT_FALSE(fs::exists(a_.trashFiles() / "gone.txt"));  // the laptop deleted it itself

  // Deleted in the cloud: both devices move their copies to their Trash.
  const auto item = cloudItem(a_, "cloud-gone.txt");
  ASSERT_TRUE(item);
  a_.service->trash(*item);
  ASSERT_TRUE(converged([&] {
    return !fs::exists(a_.path("cloud-gone.txt")) && !fs::exists(b_.path("cloud-gone.txt"));
  }));
  for (Device* device : {&a_, &b_}) {
    EXPECT_EQ(readFile(device->trashFiles() / "cloud-gone.txt"), "trash me in the cloud")
        << device->name;
    EXPECT_TRUE(fs::exists(device->trashInfo() / "cloud-gone.txt.trashinfo")) << device->name;
  }
}

TEST_F(FolderSyncE2ETest, ACloudDeletionOfAFileEditedLocallyRestoresItWithTheEdit) {
  ASSERT_TRUE(seed(a_, {{"draft.txt", "draft 1"}}));
  const auto item = cloudItem(a_, "draft.txt");
  ASSERT_TRUE(item);

  b_.engine->setPaused(true);
  a_.service->trash(*item);
  ASSERT_TRUE(eventually([&] { return !cloudItem(b_, "draft.txt"); }, kDeadline));
  writeFile(b_.path("draft.txt"), "draft 2, edited on the desktop");
  b_.engine->setPaused(false);

  ASSERT_TRUE(converged(
      [&] { return readFile(a_.path("draft.txt")) == "draft 2, edited on the desktop"; }));
  EXPECT_EQ(readFile(b_.path("draft.txt")), "draft 2, edited on the desktop");
  EXPECT_FALSE(fs::exists(b_.trashFiles() / "draft.txt"));
  const auto restored = cloudItem(a_, "draft.txt");
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->id, item->id);  // the same item, restored, with a new version
  EXPECT_GT(restored->version, item->version);
}

TEST_F(FolderSyncE2ETest, RenamesMoveItemsWithoutTransferringContent) {
  ASSERT_TRUE(seed(a_, {{"old name.txt", "renamed locally"},
                        {"folder/inner.txt", "moves with its folder"},
                        {"cloud.txt", "renamed in the cloud"}}));
  const auto cloudFile = cloudItem(a_, "cloud.txt");
  ASSERT_TRUE(cloudFile);

  // Local renames: the server renames the items, nothing is uploaded again, and the other
  // device moves its copies without downloading them.
  clearLog();
  fs::rename(a_.path("old name.txt"), a_.path("new name.txt"));
  fs::rename(a_.path("folder"), a_.path("renamed folder"));
  ASSERT_TRUE(converged([&] {
    return fs::exists(b_.path("new name.txt")) && fs::exists(b_.path("renamed folder/inner.txt"));
  }));
  EXPECT_EQ(blobUploads(), 0);
  EXPECT_EQ(blobDownloads(), 0);
  EXPECT_FALSE(fs::exists(b_.path("old name.txt")));
  EXPECT_FALSE(fs::exists(b_.path("folder")));

  // A rename in the cloud: both devices move their copies, nothing is downloaded.
  clearLog();
  a_.service->renameOrMove(*cloudFile, std::string("cloud renamed.txt"), std::nullopt);
  ASSERT_TRUE(converged([&] {
    return readFile(a_.path("cloud renamed.txt")) == "renamed in the cloud" &&
           readFile(b_.path("cloud renamed.txt")) == "renamed in the cloud";
  }));
  EXPECT_EQ(blobDownloads(), 0);
  EXPECT_EQ(blobUploads(), 0);
  EXPECT_FALSE(fs::exists(a_.path("cloud.txt")));
  EXPECT_FALSE(fs::exists(a_.trashFiles() / "cloud.txt"));
}

TEST_F(FolderSyncE2ETest, ExcludedFoldersStopSyncingAndComeBackWhenIncluded) {
  ASSERT_TRUE(seed(a_, {{"kept/a.txt", "stays on disk"}, {"removed/b.txt", "goes to the Trash"}}));

  // Excluded with local removal while no pass is under way (a running pass keeps the root it
  // began with): the folder goes to the laptop's Trash, the cloud keeps it.
  a_.engine->setExcluded(a_.root.id, "removed", true, true);
  ASSERT_TRUE(passAfterNow(a_));
  EXPECT_FALSE(fs::exists(a_.path("removed")));
  EXPECT_EQ(readFile(a_.trashFiles() / "removed" / "b.txt"), "goes to the Trash");
  EXPECT_EQ(readFile(b_.path("removed/b.txt")), "goes to the Trash");
  EXPECT_TRUE(cloudItem(a_, "removed/b.txt"));

  // Excluded, kept on disk: a later edit stays local.
  a_.engine->setExcluded(a_.root.id, "kept", true, false);
  ASSERT_TRUE(passAfterNow(a_));
  EXPECT_EQ(a_.status->status(a_.path("kept").string()), PathStatus::excluded);
  clearLog();
  writeFile(a_.path("kept/a.txt"), "a local edit of an excluded file");
  writeFile(a_.path("kept/new.txt"), "never uploaded");
  ASSERT_TRUE(passAfterNow(a_));
  EXPECT_EQ(blobUploads(), 0);
  EXPECT_EQ(readFile(b_.path("kept/a.txt")), "stays on disk");
  EXPECT_FALSE(fs::exists(b_.path("kept/new.txt")));

  // Included again: downloaded again.
  a_.engine->setExcluded(a_.root.id, "removed", false, false);
  ASSERT_TRUE(settled([&] { return readFile(a_.path("removed/b.txt")) == "goes to the Trash"; }));
}

TEST_F(FolderSyncE2ETest, APausedDeviceCatchesUpOnResume) {
  ASSERT_TRUE(seed(a_, {{"before.txt", "before the pause"}}));
  a_.engine->setPaused(true);
  EXPECT_EQ(a_.engine->currentStatus().phase, Phase::paused);

  clearLog();
  writeFile(a_.path("while paused.txt"), "written while paused");
  writeFile(b_.path("from b.txt"), "written on the desktop meanwhile");
  // The laptop's watcher asks for a pass, which the pause refuses.
  ASSERT_TRUE(
      eventually([&] { return a_.engine->scheduledReconcile(a_.root.id).has_value(); }, kDeadline));
  ASSERT_TRUE(eventually(
      [&] { return !a_.engine->scheduledReconcile(a_.root.id) && !a_.engine->isReconciling(); },
      kDeadline));
  ASSERT_TRUE(
      eventually([&] { return b_.idle() && cloudItem(a_, "from b.txt").has_value(); }, kDeadline));
  EXPECT_FALSE(fs::exists(a_.path("from b.txt")));
  EXPECT_FALSE(fs::exists(b_.path("while paused.txt")));
  EXPECT_EQ(blobDownloads(), 0);

  a_.engine->setPaused(false);
  ASSERT_TRUE(converged([&] {
    return fs::exists(a_.path("from b.txt")) && fs::exists(b_.path("while paused.txt"));
  }));
  EXPECT_FALSE(a_.engine->isPaused());
}

TEST_F(FolderSyncE2ETest, APushedChangeReachesTheOtherDeviceAtOnce) {
  // A file put into the synced cloud folder by another client: the push channel's "changes"
  // makes both devices pull and download it, long before the periodic pull.
  clearLog();
  const auto started = std::chrono::steady_clock::now();
  uploadFile(*a_.service, scratch(), a_.root.remoteFolderId, "pushed.txt", "from the web");
  ASSERT_TRUE(converged([&] {
    return readFile(a_.path("pushed.txt")) == "from the web" &&
           readFile(b_.path("pushed.txt")) == "from the web";
  }));
  EXPECT_LT(std::chrono::steady_clock::now() - started,
            std::chrono::duration<double>(SyncEngine::kPeriodicPullInterval));
  EXPECT_GE(control().countRequests("/v1/changes"), 1);
}

TEST_F(FolderSyncE2ETest, ASwappedRootFolderTrashesNothingInTheCloud) {
  const std::map<std::string, std::string> files = {{"one.txt", "1"}, {"sub/two.txt", "2"}};
  ASSERT_TRUE(seed(a_, files));

  // The synced folder is replaced by an empty one at the same path.
  fs::rename(a_.folder, a_.home / "Sync moved away");
  fs::create_directories(a_.folder);
  ASSERT_TRUE(passAfterNow(a_));
  ASSERT_TRUE(passAfterNow(a_));
  expectCloudUntouched(files);
}

class FolderSyncVolumeE2ETest : public FolderSyncE2ETest {
 protected:
  FolderSyncVolumeE2ETest() { firstDeviceOnVolume_ = true; }
};

TEST_F(FolderSyncVolumeE2ETest, AnUnmountedVolumeTrashesNothingInTheCloud) {
  const std::map<std::string, std::string> files = {{"one.txt", "1"}, {"sub/two.txt", "2"}};
  ASSERT_TRUE(seed(a_, files));

  // The volume goes: its mount point is an empty directory of the file system below.
  fs::rename(a_.folder, a_.home / "volume contents");
  fs::create_directories(a_.folder);
  identities_.unmount(a_.folder);
  ASSERT_TRUE(passAfterNow(a_));
  ASSERT_TRUE(passAfterNow(a_));
  expectCloudUntouched(files);
}

class FolderSyncRealVolumeE2ETest : public FolderSyncE2ETest {
 protected:
  FolderSyncRealVolumeE2ETest() { firstDeviceOnRealVolume_ = true; }
};

// Another volume mounted in place of the synced one: with tmpfs, as with a reused loop device,
// the device number and the root inode can be the same; the file system's id is not.
TEST_F(FolderSyncRealVolumeE2ETest, AnotherVolumeMountedInPlaceTrashesNothingInTheCloud) {
  const std::map<std::string, std::string> files = {{"one.txt", "1"}, {"sub/two.txt", "2"}};
  ASSERT_TRUE(seed(a_, files));

  ASSERT_EQ(::umount2(a_.folder.c_str(), MNT_DETACH), 0) << std::strerror(errno);
  mounted_ = false;
  const auto failure = mountVolume(a_.folder);
  ASSERT_FALSE(failure) << *failure;
  mounted_ = true;
  ASSERT_TRUE(passAfterNow(a_));
  ASSERT_TRUE(passAfterNow(a_));
  expectCloudUntouched(files);
  // Told apart by its identity, before any decision.
  EXPECT_EQ(a_.engine->currentStatus().lastError,
            "Sync folder " + a_.folder.string() + " is missing");
}

// Every file gone from the folder at once, with the folder itself still in place: nothing
// leaves the cloud until the user confirms, and then everything that was deleted does.
TEST_F(FolderSyncE2ETest, AnEmptiedFolderDeletesNothingInTheCloudUntilConfirmed) {
  const std::map<std::string, std::string> files = {{"one.txt", "1"}, {"sub/two.txt", "2"}};
  ASSERT_TRUE(seed(a_, files));

  for (const auto& entry : fs::directory_iterator(a_.folder)) fs::remove_all(entry.path());
  ASSERT_TRUE(passAfterNow(a_));
  ASSERT_TRUE(passAfterNow(a_));
  expectCloudUntouched(files);
  const std::string notice = "2 files of " + a_.folder.string() +
                             " are no longer on this computer; nothing was deleted in the cloud";
  EXPECT_EQ(a_.engine->currentStatus().notices, std::vector<std::string>{notice});
  EXPECT_EQ(a_.engine->currentStatus().summary(), notice);
  EXPECT_EQ(a_.status->status(a_.folder.string()), PathStatus::error);

  a_.engine->confirmDeletions(a_.root.id);
  ASSERT_TRUE(converged([&] { return treeOf(b_.folder).empty(); }));
  EXPECT_TRUE(a_.engine->currentStatus().notices.empty());
  EXPECT_EQ(readFile(b_.trashFiles() / "one.txt"), "1");
  EXPECT_EQ(readFile(b_.trashFiles() / "sub" / "two.txt"), "2");
  std::set<std::string> inCloudTrash;
  for (const IndexItem& item : a_.service->trashListing()) inCloudTrash.insert(item.name);
  EXPECT_TRUE(inCloudTrash.contains("one.txt"));
  EXPECT_TRUE(inCloudTrash.contains("sub"));
}

// A device whose change feed lags (its pulls answer late) deletes what another device has just
// changed: the lagging device pulls before it trashes anything in the cloud, sees the change and
// takes it instead, so the edit survives on both devices.
TEST_F(FolderSyncE2ETest, ADeletionFromALaggingDeviceNeverTrashesANewerEdit) {
  ASSERT_TRUE(seed(a_, {{"u1.txt", "version 1"}, {"f/old.txt", "old"}, {"other.txt", "o"}}));
  const auto original = cloudItem(a_, "u1.txt");
  ASSERT_TRUE(original);
  fault({{"action", "delay"},
         {"method", "GET"},
         {"path", "/v1/changes"},
         {"ms", 2500},
         {"count", 1000}});

  // An edited file, deleted on the other device.
  writeFile(a_.path("u1.txt"), "version 2, from the laptop");
  ASSERT_TRUE(settled([&] {
    const auto item = cloudItem(a_, "u1.txt");
    return item && item->version > original->version;
  }));
  fs::remove(b_.path("u1.txt"));
  ASSERT_TRUE(converged([&] {
    return readFile(b_.path("u1.txt")) == "version 2, from the laptop" &&
           readFile(a_.path("u1.txt")) == "version 2, from the laptop";
  }));

  // A folder that got a new file, deleted on the other device: the new file stays, what the
  // other device deleted goes.
  writeFile(a_.path("f/new.txt"), "new in the folder");
  ASSERT_TRUE(settled([&] { return cloudItem(a_, "f/new.txt").has_value(); }));
  fs::remove_all(b_.path("f"));
  ASSERT_TRUE(converged([&] {
    return readFile(b_.path("f/new.txt")) == "new in the folder" &&
           readFile(a_.path("f/new.txt")) == "new in the folder" &&
           !fs::exists(a_.path("f/old.txt"));
  }));
  ASSERT_EQ(control().call("DELETE", "/__control/faults").status / 100, 2);

  std::set<std::string> inCloudTrash;
  for (const IndexItem& item : a_.service->trashListing()) inCloudTrash.insert(item.name);
  EXPECT_EQ(inCloudTrash, std::set<std::string>{"old.txt"});
  EXPECT_FALSE(fs::exists(a_.trashFiles() / "u1.txt"));
  EXPECT_FALSE(fs::exists(a_.trashFiles() / "new.txt"));
  EXPECT_EQ(readFile(a_.trashFiles() / "old.txt"), "old");
  EXPECT_EQ(treeOf(b_.folder).size(), 4u) << describe(treeOf(b_.folder));
}

TEST_F(FolderSyncE2ETest, ALinkOutOfTheRootIsNeverWrittenThrough) {
  const fs::path outside = a_.home / "outside";
  writeFile(outside / "secret.txt", "never leaves this folder");
  fs::create_symlink(outside, a_.path("link"));
  // The desktop makes a folder of the link's name with a file in it.
  writeFile(b_.path("link/dropped.txt"), "must not land outside");
  writeFile(b_.path("plain.txt"), "p");
  ASSERT_TRUE(settled(
      [&] { return cloudItem(a_, "link/dropped.txt") && readFile(a_.path("plain.txt")) == "p"; }));
  ASSERT_TRUE(passAfterNow(a_));

  EXPECT_FALSE(fs::exists(outside / "dropped.txt"));
  EXPECT_EQ(treeOf(outside).size(), 1u) << describe(treeOf(outside));
  EXPECT_TRUE(fs::is_symlink(a_.path("link")));
  EXPECT_EQ(fs::read_symlink(a_.path("link")), outside);
  EXPECT_FALSE(cloudItem(a_, "link/secret.txt"));
  EXPECT_FALSE(fs::exists(b_.path("link/secret.txt")));
}

// A FIFO, a socket, and a file that became a FIFO between the scan and the upload's open: none
// blocks a thread, each gets one error row and a notice for as long as it is there, and every
// other file syncs.
TEST_F(FolderSyncE2ETest, FIFOsAndSocketsAreLeftOutWithOneErrorRowEach) {
  ASSERT_EQ(::mkfifo(a_.path("pipe").c_str(), 0600), 0) << errno;
  const fs::path socketPath = fs::path("/tmp") / ("tw-sync-" + randomUUIDString().substr(0, 8));
  {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::copy(socketPath.native().begin(), socketPath.native().end(), address.sun_path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0) << errno;
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << errno;
    ::close(fd);
  }
  fs::rename(socketPath, a_.path("socket"));
  // Settled long ago, so that the first scan takes it and queues its upload; right after its
  // stat it becomes a FIFO.
  const fs::path outside = scratch() / "swapped.txt";
  writeFile(outside, "read by the scan, then a FIFO");
  fs::last_write_time(outside, fs::file_time_type::clock::now() - std::chrono::hours(1));
  a_.scans.afterStat("swapped.txt", [this] {
    fs::remove(a_.path("swapped.txt"));
    ::mkfifo(a_.path("swapped.txt").c_str(), 0600);
  });
  fs::rename(outside, a_.path("swapped.txt"));
  writeFile(a_.path("kept/one.txt"), "1");
  writeFile(a_.path("two.txt"), "2");

  const std::vector<std::string> special = {"pipe", "socket", "swapped.txt"};
  const auto message = [](const std::string& rel) {
    return rel + " is not a regular file and is not synced";
  };
  const auto allShown = [&] {
    return std::all_of(special.begin(), special.end(), [&](const std::string& rel) {
      return activityRows(a_, "sync", message(rel)) == 1 &&
             a_.status->status(a_.path(rel).string()) == PathStatus::error;
    });
  };
  ASSERT_TRUE(settled([&] {
    return allShown() && readFile(b_.path("kept/one.txt")) == "1" &&
           readFile(b_.path("two.txt")) == "2";
  }));
  // The swapped file's upload met the FIFO and was dropped without reading it.
  EXPECT_EQ(activityRows(a_, "upload", "Source file is not a regular file", false), 1);
  EXPECT_NE(summary(a_), "Up to date");
  // Later passes add no row.
  ASSERT_TRUE(passAfterNow(a_));
  ASSERT_TRUE(passAfterNow(a_));
  EXPECT_TRUE(allShown());
  for (const std::string& rel : special) {
    EXPECT_FALSE(fs::exists(b_.path(rel))) << rel;
    EXPECT_FALSE(cloudItem(a_, rel)) << rel;
  }

  // Gone, they are shown no more.
  for (const std::string& rel : special) fs::remove(a_.path(rel));
  ASSERT_TRUE(settled([&] {
    return summary(a_) == "Up to date" &&
           std::none_of(special.begin(), special.end(), [&](const std::string& rel) {
             return a_.status->status(a_.path(rel).string()).has_value();
           });
  }));
}

// A deep tree whose path passes the system's limit: what fits syncs, the first item that does
// not gets one error row and a notice, and no pass queues it again.
TEST_F(FolderSyncE2ETest, APathTooLongIsShownOnceAndNeverQueued) {
  // Made below a short path and moved in under a long name, as a path this long cannot be
  // made by name.
  const std::string top(250, 't');
  const std::string level(200, 'l');
  const std::size_t rootBytes = a_.folder.native().size() + 1;
  std::string chain;
  while (rootBytes + top.size() + chain.size() + std::string("/bottom.txt").size() <
         kMaxPathBytes) {
    chain += "/" + level;
  }
  const fs::path staging = scratch() / "t";
  writeFile(staging.string() + chain + "/bottom.txt", "too deep");
  writeFile(staging / "near.txt", "near the top");
  fs::rename(staging, a_.path(top));
  writeFile(a_.path("top.txt"), "top");
  // The first item on the way down whose path is too long.
  std::string tooLong = top;
  for (std::size_t at = 0; rootBytes + tooLong.size() < kMaxPathBytes;) {
    const std::size_t next = (chain + "/bottom.txt").find('/', at + 1);
    tooLong = top + (chain + "/bottom.txt").substr(0, next);
    at = next;
  }
  const std::string message = "The path of " + tooLong + " is too long to sync";

  ASSERT_TRUE(settled([&] {
    return readFile(b_.path("top.txt")) == "top" &&
           readFile(b_.path(top + "/near.txt")) == "near the top" && summary(a_) == message;
  }));
  EXPECT_EQ(a_.status->status(a_.path(tooLong).string()), PathStatus::error);
  // Each pass settles: none leaves another scheduled, none queues the file (whose upload would
  // be dropped).
  for (int pass = 0; pass < 3; ++pass) ASSERT_TRUE(passAfterNow(a_));
  EXPECT_EQ(activityRows(a_, "sync", message), 1);
  for (const auto& row : a_.service->index()->recentActivity(1000)) {
    EXPECT_FALSE(row.kind == "upload" && row.detail && row.detail->starts_with("Source file"))
        << row.title << ": " << *row.detail;
  }
  EXPECT_FALSE(cloudItem(a_, tooLong));
}

// A file whose upload found it unreadable is not queued again until its size or modification
// time changes; meanwhile it has one error row and a notice.
TEST_F(FolderSyncE2ETest, AFileThatCouldNotBeReadWaitsUntilItChanges) {
  a_.engine->setPaused(true);
  writeFile(a_.path("locked.txt"), "first");
  fs::last_write_time(a_.path("locked.txt"),
                      fs::file_time_type::clock::now() - std::chrono::hours(1));
  // What the queue reports when the upload cannot read its source (root reads every file).
  a_.engine->handleOutcome(TransferOutcome{
      TransferOutcome::Dropped{"dropped", TransferOrigin::sync(a_.root.id, "locked.txt"),
                               "Source file cannot be read: Permission denied"}});
  a_.engine->setPaused(false);
  const std::string message =
      "locked.txt is not synced until it changes: Source file cannot be read: Permission denied";
  ASSERT_TRUE(settled([&] { return summary(a_) == message; }));
  ASSERT_TRUE(passAfterNow(a_));
  EXPECT_FALSE(cloudItem(a_, "locked.txt"));
  EXPECT_EQ(activityRows(a_, "sync", message), 1);
  EXPECT_EQ(a_.status->status(a_.path("locked.txt").string()), PathStatus::error);

  writeFile(a_.path("locked.txt"), "second, readable");
  ASSERT_TRUE(converged([&] {
    return readFile(b_.path("locked.txt")) == "second, readable" && summary(a_) == "Up to date";
  }));
  EXPECT_EQ(a_.status->status(a_.path("locked.txt").string()), PathStatus::synced);
}

// While a subfolder cannot be read, deletions and moves of the root wait, and say so.
TEST_F(FolderSyncE2ETest, AnUnreadableFolderHoldsDeletionsBackAndSaysSo) {
  ASSERT_TRUE(seed(a_, {{"private/secret.txt", "s"}, {"gone.txt", "g"}}));
  a_.scans.failOpening("private", EACCES);
  fs::remove(a_.path("gone.txt"));
  const std::string message = "Deletions and moves in Sync wait until private can be read";
  ASSERT_TRUE(settled([&] {
    return summary(a_) == message &&
           a_.status->status(a_.path("private").string()) == PathStatus::error;
  }));
  ASSERT_TRUE(passAfterNow(a_));
  EXPECT_EQ(readFile(b_.path("gone.txt")), "g");
  EXPECT_TRUE(cloudItem(a_, "gone.txt"));
  EXPECT_EQ(activityRows(a_, "sync", message), 1);

  a_.scans.openNormally();
  a_.engine->scheduleReconcile(a_.root.id, 0);
  ASSERT_TRUE(settled([&] {
    return !fs::exists(b_.path("gone.txt")) && summary(a_) == "Up to date" &&
           a_.status->status(a_.path("private").string()) == PathStatus::synced;
  }));
  EXPECT_EQ(readFile(b_.path("private/secret.txt")), "s");
}

// Two names of one key: the one synced is named in the other's error row and in a notice until
// the user renames it.
TEST_F(FolderSyncE2ETest, CaseTwinsAreShownUntilOneIsRenamed) {
  writeFile(a_.path("Note.txt"), "upper");
  writeFile(a_.path("note.txt"), "lower");
  const std::string message =
      "Note.txt has the same name as note.txt apart from letter case or accents";
  ASSERT_TRUE(settled([&] {
    return readFile(b_.path("note.txt")) == "lower" && summary(a_) == message &&
           a_.status->status(a_.path("Note.txt").string()) == PathStatus::error;
  }));
  EXPECT_FALSE(fs::exists(b_.path("Note.txt")));
  EXPECT_EQ(activityRows(a_, "sync", message), 1);

  fs::rename(a_.path("Note.txt"), a_.path("Note (2).txt"));
  ASSERT_TRUE(converged(
      [&] { return readFile(b_.path("Note (2).txt")) == "upper" && summary(a_) == "Up to date"; }));
  EXPECT_FALSE(a_.status->status(a_.path("Note.txt").string()));
  EXPECT_EQ(activityRows(a_, "sync", message), 1);
}

TEST_F(FolderSyncE2ETest, AFileDroppedIntoASyncedFolderArrivesQuarantined) {
  ASSERT_TRUE(seed(a_, {{"Inbox/.keep", ""}}));
  const auto inbox = cloudItem(a_, "Inbox");
  ASSERT_TRUE(inbox);
  ASSERT_TRUE(inbox->isFolder);
  const auto& arrivals = a_.service->arrivals();
  EXPECT_TRUE(arrivals->takeNew(SystemClock::shared()->now()).empty());  // the first look

  const auto link = a_.service->drops()->create("Inbox", inbox->id, 7, DropManager::defaultMaxBytes,
                                                10, std::nullopt);
  const Bytes ownerKey = a_.service->api()->dropKey()->publicKey;
  const std::string content = "%PDF-1.4 a stranger's invoice";
  const std::int64_t before =
      static_cast<std::int64_t>(SystemClock::shared()->now().secondsSince1970);
  sendDropFile(control(), link.link.id, ownerKey, {.name = "invoice.pdf", .content = content});
  EXPECT_EQ(a_.service->drops()->processInbox().claimed, 1);

  ASSERT_TRUE(converged([&] {
    return readFile(a_.path("Inbox/invoice.pdf")) == content &&
           readFile(b_.path("Inbox/invoice.pdf")) == content;
  }));
  const std::int64_t after =
      static_cast<std::int64_t>(SystemClock::shared()->now().secondsSince1970);
  for (Device* device : {&a_, &b_}) {
    const fs::path file = device->path("Inbox/invoice.pdf");
    char value[64] = {};
    const ssize_t size = ::getxattr(file.c_str(), std::string(Quarantine::attributeName).c_str(),
                                    value, sizeof value);
    ASSERT_GT(size, 0) << device->name;
    const std::string text(value, static_cast<std::size_t>(size));
    bool expected = false;
    for (std::int64_t t = before; t <= after; ++t) {
      expected = expected || text == Quarantine::value(Date{static_cast<double>(t)});
    }
    EXPECT_TRUE(expected) << device->name << ": " << text;
    EXPECT_EQ(fs::status(file).permissions() &
                  (fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec),
              fs::perms::none)
        << device->name;
    EXPECT_EQ(device->status->status(file.string()), PathStatus::synced) << device->name;
  }

  const Date now = SystemClock::shared()->now();
  const auto listed = arrivals->list(now);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].name, "invoice.pdf");
  const auto announced = arrivals->takeNew(now);
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0].id, listed[0].id);
  EXPECT_TRUE(arrivals->takeNew(now).empty());
}

// A burst bigger than one series of passes (a pass carries one move over)
// reaches the other device in full, at once, not at the next unrelated event or pull. With a
// folder of 500 files it was the series that ran out, not the scan, so a smaller folder keeps
// the test quick (with 500 the burst arrives in about 14 s in a sanitizer build).
TEST_F(FolderSyncE2ETest, ABurstOfRewritesAndRenamesReachesTheOtherDeviceInFull) {
  constexpr int kFiles = 100;
  constexpr int kRewritten = 20;
  constexpr int kRenamed = 20;
  const auto name = [](int i) { return "file " + std::to_string(i) + ".txt"; };
  const auto renamed = [](int i) { return "renamed " + std::to_string(i) + ".txt"; };
  for (int i = 0; i < kFiles; ++i) writeFile(a_.path(name(i)), "content of " + std::to_string(i));
  ASSERT_TRUE(
      eventually([&] { return a_.idle() && b_.idle() && treeOf(a_.folder) == treeOf(b_.folder); },
                 std::chrono::seconds(180)))
      << rawPhase(a_) << "\n"
      << rawPhase(b_);

  clearLog();
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < kRewritten; ++i)
    writeFile(a_.path(name(i)), "rewritten " + std::to_string(i));
  for (int i = kRewritten; i < kRewritten + kRenamed; ++i) {
    fs::rename(a_.path(name(i)), a_.path(renamed(i)));
  }
  const auto arrived = [&] {
    for (int i = 0; i < kRewritten; ++i) {
      if (readFile(b_.path(name(i))) != "rewritten " + std::to_string(i)) return false;
    }
    for (int i = kRewritten; i < kRewritten + kRenamed; ++i) {
      if (!fs::exists(b_.path(renamed(i))) || fs::exists(b_.path(name(i)))) return false;
    }
    return true;
  };
  ASSERT_TRUE(converged(arrived)) << rawPhase(a_) << "\n" << rawPhase(b_);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("the burst reached the other device in %.1f s\n", seconds);
  EXPECT_EQ(treeOf(b_.folder).size(), static_cast<std::size_t>(kFiles));

  // The renames were moves; only the rewrites were uploaded.
  int uploads = 0;
  for (const auto& request : requests()) {
    uploads += request.method == "POST" && request.path == "/v1/uploads" ? 1 : 0;
  }
  EXPECT_EQ(uploads, kRewritten);
  const auto rows = [](Device& device, const std::string& prefix) {
    int count = 0;
    for (const auto& row : device.service->index()->recentActivity(1000)) {
      if (row.kind == "sync" && row.title.starts_with(prefix)) ++count;
    }
    return count;
  };
  EXPECT_EQ(rows(a_, "Moved file "), kRenamed);
  EXPECT_EQ(rows(b_, "Moved locally"), kRenamed);
  EXPECT_TRUE(a_.service->trashListing().empty());
  EXPECT_FALSE(fs::exists(b_.trashFiles()));
}

// The activity rows of a device that report an error.
std::vector<LocalIndex::Activity> errorRows(Device& device) {
  std::vector<LocalIndex::Activity> rows;
  for (auto& row : device.service->index()->recentActivity(1000)) {
    if (row.isError) rows.push_back(std::move(row));
  }
  return rows;
}

std::string describe(const std::vector<LocalIndex::Activity>& rows) {
  std::string text;
  for (const auto& row : rows) {
    text += "  " + row.kind + ": " + row.title + " (" + row.detail.value_or("") + ")\n";
  }
  return text;
}

// A file and a folder of one name made on two devices at once, whose conflict copy would pass
// the 255 bytes a folder entry takes: the copy's name is shortened, and both items reach both
// devices, whichever of them went aside.
TEST_F(FolderSyncE2ETest, AFileAndAFolderOfOneLongNameAreBothKept) {
  const std::string name = std::string(236, 'L') + ".txt";  // 240 bytes
  a_.engine->setPaused(true);
  b_.engine->setPaused(true);
  writeFile(a_.path(name), "the laptop's file");
  writeFile(b_.path(name + "/inner.txt"), "inside the desktop's folder");
  a_.engine->setPaused(false);
  b_.engine->setPaused(false);

  const auto conflictCopy = [](Device& device) {
    std::optional<std::string> found;
    for (const auto& [rel, content] : treeOf(device.folder)) {
      if (rel.find('/') == std::string::npos && Naming::isConflictCopy(rel)) found = rel;
    }
    return found;
  };
  ASSERT_TRUE(converged([&] { return conflictCopy(a_) && treeOf(a_.folder).size() == 3; }));
  const std::string copy = *conflictCopy(a_);
  EXPECT_LE(copy.size(), Naming::kMaxNameBytes);
  EXPECT_EQ(copy.rfind(std::string(200, 'L'), 0), 0u) << copy;
  EXPECT_TRUE(copy.ends_with(".txt")) << copy;
  // The file kept one of the two names and the folder, with its file, the other.
  const bool fileAside = fs::is_regular_file(a_.path(copy));
  const std::string file = fileAside ? copy : name;
  const std::string folder = fileAside ? name : copy;
  for (Device* device : {&a_, &b_}) {
    EXPECT_EQ(treeOf(device->folder), (std::map<std::string, std::string>{
                                          {file, "the laptop's file"},
                                          {folder, "<dir>"},
                                          {folder + "/inner.txt", "inside the desktop's folder"},
                                      }))
        << device->name;
    EXPECT_EQ(device->status->status(device->path(folder + "/inner.txt").string()),
              PathStatus::synced)
        << device->name;
    EXPECT_TRUE(errorRows(*device).empty()) << device->name << "\n" << describe(errorRows(*device));
  }
  EXPECT_TRUE(cloudItem(a_, folder + "/inner.txt"));
  EXPECT_TRUE(cloudItem(a_, file));
}

// A cloud name longer than a folder entry takes (another device's file system may hold it) fails
// its download once on each device, leaves no partial file and names the item; the rest syncs.
TEST_F(FolderSyncE2ETest, ACloudNameTooLongForTheDiskFailsOnceWithoutAPartialFile) {
  const std::string name = std::string(296, 'x') + ".txt";  // 300 bytes
  uploadFile(*a_.service, scratch() / "uploads", a_.root.remoteFolderId, name, "too long a name");
  uploadFile(*a_.service, scratch() / "uploads", a_.root.remoteFolderId, "z after.txt", "arrives");

  const auto failedOnce = [](Device& device) {
    return device.service->queue()->stats().failed == 1;
  };
  ASSERT_TRUE(settled([&] {
    return failedOnce(a_) && failedOnce(b_) && readFile(a_.path("z after.txt")) == "arrives" &&
           readFile(b_.path("z after.txt")) == "arrives";
  }));
  // Later passes leave the row failed instead of trying again.
  ASSERT_TRUE(passAfterNow(a_));
  ASSERT_TRUE(passAfterNow(b_));
  for (Device* device : {&a_, &b_}) {
    EXPECT_EQ(
        device->service->queue()->stats(),
        (TransferQueueStats{
            .pending = 0, .running = 0, .failed = 1, .paused = 0, .bytesDone = 0, .bytesTotal = 0}))
        << device->name;
    // Nothing but the file that fits: no partial file of the other.
    EXPECT_EQ(treeOf(device->folder),
              (std::map<std::string, std::string>{{"z after.txt", "arrives"}}))
        << describe(treeOf(device->folder));
    EXPECT_EQ(device->status->status(device->path(name).string()), PathStatus::error)
        << device->name;
    const auto rows = errorRows(*device);
    ASSERT_EQ(rows.size(), 1u) << device->name << "\n" << describe(rows);
    EXPECT_EQ(rows[0].kind, "download");
    EXPECT_EQ(rows[0].title, name);
    EXPECT_EQ(rows[0].detail.value_or("").rfind("File name too long", 0), 0u)
        << rows[0].detail.value_or("");
  }
}

// An edit uploaded by a device that has not yet heard of another device's rename keeps the new
// name: the upload does not carry the name it last knew back to the cloud.
TEST_F(FolderSyncE2ETest, AnEditMadeBeforeARenameArrivedKeepsTheNewName) {
  ASSERT_TRUE(seed(a_, {{"draft.txt", "first draft"}}));
  const auto original = cloudItem(a_, "draft.txt");
  ASSERT_TRUE(original);

  // Without its push channel the desktop does not hear of the laptop's rename.
  b_.service->socket()->stop();
  fs::rename(a_.path("draft.txt"), a_.path("final.txt"));
  ASSERT_TRUE(settled([&] { return cloudItem(a_, "final.txt").has_value(); }));
  ASSERT_TRUE(cloudItem(b_, "draft.txt"));
  writeFile(b_.path("draft.txt"), "second draft, edited on the desktop");

  ASSERT_TRUE(converged([&] {
    return readFile(a_.path("final.txt")) == "second draft, edited on the desktop" &&
           readFile(b_.path("final.txt")) == "second draft, edited on the desktop";
  }));
  for (Device* device : {&a_, &b_}) {
    EXPECT_EQ(treeOf(device->folder).size(), 1u) << describe(treeOf(device->folder));
  }
  const auto item = cloudItem(b_, "final.txt");
  ASSERT_TRUE(item);
  EXPECT_EQ(item->id, original->id);
  EXPECT_GT(item->version, original->version);
  EXPECT_FALSE(cloudItem(a_, "draft.txt"));
}

// Names cannot begin or end with white space in the cloud: the local file takes the cloud's
// spelling, and the activity says why it was renamed.
TEST_F(FolderSyncE2ETest, ANameWithSpacesAroundItTakesTheCloudsSpelling) {
  writeFile(a_.path(" spaced.txt "), "spaces around the name");
  writeFile(a_.path("folder/ inner.txt"), "in a folder");
  ASSERT_TRUE(converged([&] {
    return readFile(b_.path("spaced.txt")) == "spaces around the name" &&
           readFile(b_.path("folder/inner.txt")) == "in a folder";
  }));
  EXPECT_EQ(treeOf(a_.folder).size(), 3u) << describe(treeOf(a_.folder));
  EXPECT_EQ(a_.status->status(a_.path("spaced.txt").string()), PathStatus::synced);
  std::map<std::string, std::optional<std::string>> renamed;
  for (const auto& row : a_.service->index()->recentActivity(1000)) {
    if (row.kind == "sync" && row.title.starts_with("Renamed ")) renamed[row.title] = row.detail;
  }
  EXPECT_EQ(
      renamed,
      (std::map<std::string, std::optional<std::string>>{
          {"Renamed \" spaced.txt \" to \"spaced.txt\": names cannot begin or end with a space",
           "spaced.txt"},
          {"Renamed \" inner.txt\" to \"inner.txt\": names cannot begin or end with a space",
           "folder/inner.txt"},
      }));
  for (Device* device : {&a_, &b_}) {
    EXPECT_TRUE(errorRows(*device).empty()) << device->name;
  }
}

}  // namespace
}  // namespace tw::testing_support
