// Event storm: 100,000 files created in a watched tree of 1,000 directories, consumed once by a
// raw inotify read loop and once by FSEventWatcher on a dispatcher, alternately in the same run.
// Prints per consumer the events per second (from the first file until the consumer has seen a
// directory made after the last one), the CPU seconds of the consuming thread and, for the
// watcher, its batches; then the ratio of the rates. Finally a burst past the kernel's queue limit
// while the dispatcher does not read must give exactly one batch with the rescan flag.

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/foundation/concurrency/Clock.h"
#include "core/foundation/concurrency/Mutex.h"
#include "platform/fsevents/FSEventWatcher.h"

namespace {

namespace fs = std::filesystem;

constexpr int kGroups = 10;
constexpr int kDirectoriesPerGroup = 100;  // 1,000 directories
constexpr int kFiles = 100'000;
constexpr int kRounds = 3;
constexpr const char* kSentinel = "zz-end";

double threadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::vector<fs::path> makeTree(const fs::path& root) {
  std::vector<fs::path> directories;
  for (int g = 0; g < kGroups; ++g) {
    for (int d = 0; d < kDirectoriesPerGroup; ++d) {
      directories.push_back(root / ("g" + std::to_string(g)) / ("d" + std::to_string(d)));
      fs::create_directories(directories.back());
    }
  }
  return directories;
}

// Two events per file: IN_CREATE and IN_CLOSE_WRITE.
void createFiles(const std::vector<fs::path>& directories, int count, const std::string& prefix) {
  for (int i = 0; i < count; ++i) {
    const auto path = directories[static_cast<std::size_t>(i) % directories.size()] /
                      (prefix + std::to_string(i));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    ::close(fd);
  }
}

struct Result {
  double eventsPerSecond = 0;
  double cpuSeconds = 0;
  int batches = 0;
  bool rescan = false;
};

// The baseline: one instance, a watch per directory, a thread that reads and counts until the
// sentinel's creation comes by.
Result rawRound(const fs::path& root) {
  const auto directories = makeTree(root);
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) std::abort();
  constexpr std::uint32_t mask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB |
                                 IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                 IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;
  const int rootWatch = ::inotify_add_watch(fd, root.c_str(), mask);
  for (const auto& group : fs::directory_iterator(root)) {
    ::inotify_add_watch(fd, group.path().c_str(), mask);
  }
  for (const auto& directory : directories) ::inotify_add_watch(fd, directory.c_str(), mask);

  Result result;
  std::atomic<bool> ready{false};
  long events = 0;
  std::jthread reader([&] {
    const double cpuStart = threadCpuSeconds();
    ready = true;
    std::vector<char> buffer(256 * 1024);
    for (bool done = false; !done;) {
      pollfd pfd{fd, POLLIN, 0};
      ::poll(&pfd, 1, -1);
      for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n <= 0) break;
        for (ssize_t offset = 0; offset < n;) {
          const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + offset);
          ++events;
          if (event->mask & IN_Q_OVERFLOW) result.rescan = true;
          if (event->wd == rootWatch && event->len > 0 &&
              std::string_view(event->name) == kSentinel)
            done = true;
          offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
      }
    }
    result.cpuSeconds = threadCpuSeconds() - cpuStart;
  });
  while (!ready) std::this_thread::yield();
  const auto start = std::chrono::steady_clock::now();
  createFiles(directories, kFiles, "f");
  fs::create_directory(root / kSentinel);
  reader.join();
  result.eventsPerSecond = static_cast<double>(events) / since(start);
  ::close(fd);
  return result;
}

// Counts batches and notes the delivery thread's CPU time at each; done at the sentinel.
class Consumer {
 public:
  explicit Consumer(fs::path sentinel) : sentinel_(std::move(sentinel).string()) {}

  tw::FSEventWatcher::Handler handler() {
    return [this](std::vector<std::string> paths, bool rescan) {
      const double cpu = threadCpuSeconds();
      const bool sentinel = std::find(paths.begin(), paths.end(), sentinel_) != paths.end();
      {
        tw::MutexLock lock(mutex_);
        ++batches_;
        if (rescan) ++rescans_;
        events_ += static_cast<long>(paths.size());
        cpu_ = cpu;
        if (sentinel) sentinelSeen_ = true;
      }
      changed_.notifyAll();
    };
  }
  void waitForSentinel() {
    tw::MutexLock lock(mutex_);
    while (!sentinelSeen_) changed_.wait(mutex_);
  }
  void waitForBatches(int count) {
    tw::MutexLock lock(mutex_);
    while (batches_ < count) changed_.wait(mutex_);
  }
  void waitForRescans(int count) {
    tw::MutexLock lock(mutex_);
    while (rescans_ < count) changed_.wait(mutex_);
  }
  int batches() {
    tw::MutexLock lock(mutex_);
    return batches_;
  }
  int rescans() {
    tw::MutexLock lock(mutex_);
    return rescans_;
  }
  double cpu() {
    tw::MutexLock lock(mutex_);
    return cpu_;
  }

 private:
  const std::string sentinel_;
  tw::Mutex mutex_;  // guards everything below
  tw::CondVar changed_;
  int batches_ GUARDED_BY(mutex_) = 0;
  int rescans_ GUARDED_BY(mutex_) = 0;
  long events_ GUARDED_BY(mutex_) = 0;
  double cpu_ GUARDED_BY(mutex_) = 0;
  bool sentinelSeen_ GUARDED_BY(mutex_) = false;
};

Result watcherRound(const fs::path& root) {
  const auto directories = makeTree(root);
  Consumer consumer(root / kSentinel);
  const auto dispatcher = std::make_shared<tw::InotifyDispatcher>();
  tw::FSEventWatcher watcher(dispatcher, tw::SystemClock::shared(), {root.string()},
                             consumer.handler());
  watcher.start();
  // One batch first, for the delivery thread's CPU time before the storm.
  fs::create_directory(root / "warm-up");
  consumer.waitForBatches(1);
  const double cpuStart = consumer.cpu();
  const int batchesBefore = consumer.batches();

  const auto start = std::chrono::steady_clock::now();
  createFiles(directories, kFiles, "f");
  fs::create_directory(root / kSentinel);
  consumer.waitForSentinel();
  Result result;
  result.eventsPerSecond = static_cast<double>(2L * kFiles + 1) / since(start);
  result.cpuSeconds = consumer.cpu() - cpuStart;
  result.batches = consumer.batches() - batchesBefore;
  result.rescan = consumer.rescans() > 0;
  return result;
}

// A burst past the kernel's queue while the dispatcher does not read.
int overflowRescanBatches(const fs::path& root) {
  const auto directories = makeTree(root);
  int limit = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
  Consumer consumer(root / kSentinel);
  const auto dispatcher = std::make_shared<tw::InotifyDispatcher>();
  tw::FSEventWatcher watcher(dispatcher, tw::SystemClock::shared(), {root.string()},
                             consumer.handler());
  watcher.start();
  dispatcher->pauseReading();
  createFiles(directories, limit, "o");  // twice as many events as the queue holds
  dispatcher->resumeReading();
  consumer.waitForRescans(1);
  // Queued after the overflow was read, so the queue has room again.
  fs::create_directory(root / kSentinel);
  consumer.waitForSentinel();
  return consumer.rescans();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main() {
  const auto base = fs::temp_directory_path() / ("tw-bench-fsevents-" + std::to_string(::getpid()) +
                                                 "-" + std::to_string(std::random_device{}()));
  std::vector<double> rawRates, watcherRates, rawCpu, watcherCpu, batches;
  bool rescan = false;
  for (int round = 0; round < kRounds; ++round) {
    const auto raw = rawRound(base / ("raw" + std::to_string(round)));
    fs::remove_all(base / ("raw" + std::to_string(round)));
    const auto watched = watcherRound(base / ("watched" + std::to_string(round)));
    fs::remove_all(base / ("watched" + std::to_string(round)));
    std::printf(
        "round %d: raw %.0f events/s (%.3f cpu s), watcher %.0f events/s (%.3f cpu s, "
        "%d batches)\n",
        round + 1, raw.eventsPerSecond, raw.cpuSeconds, watched.eventsPerSecond, watched.cpuSeconds,
        watched.batches);
    rawRates.push_back(raw.eventsPerSecond);
    watcherRates.push_back(watched.eventsPerSecond);
    rawCpu.push_back(raw.cpuSeconds);
    watcherCpu.push_back(watched.cpuSeconds);
    batches.push_back(watched.batches);
    rescan = rescan || raw.rescan || watched.rescan;
  }
  const int overflowRescans = overflowRescanBatches(base / "overflow");
  fs::remove_all(base);

  std::printf("\n");
  std::printf("events_per_second fsevents_storm_raw_read_loop %.0f\n", median(rawRates));
  std::printf("events_per_second fsevents_storm_watcher %.0f\n", median(watcherRates));
  std::printf("cpu_seconds fsevents_storm_raw_read_loop %.3f\n", median(rawCpu));
  std::printf("cpu_seconds fsevents_storm_delivery_thread %.3f\n", median(watcherCpu));
  std::printf("batches fsevents_storm_watcher %.0f\n", median(batches));
  std::printf("storm_overflowed %s\n", rescan ? "yes" : "no");
  std::printf("overflow_rescan_batches %d\n", overflowRescans);
  std::printf("ratio fsevents_storm_watcher_vs_raw_read_loop %.4f\n",
              median(watcherRates) / median(rawRates));
  return overflowRescans == 1 ? 0 : 1;
}
