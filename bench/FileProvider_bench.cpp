// Saves and opens through the File Provider extension, as the system drives it (the in-process
// test host), against the local test server on loopback; and the same bytes through the
// transfer queue alone and through the facade's download, in the same run, as their bounds.
//
// - fp_save/<MiB>: a modification with new contents of an uploaded file, from the request to its
//   completion (the staged copy, the upload on the extension's private queue, the index, the
//   working-set signal). Every run changes the file's first bytes, so the server never finds
//   its content stored already.
// - queue_upload/100: the same 100 MiB file uploaded as a new file by a transfer queue of its
//   own (no staging), waited for through an upload waiter.
// - fp_open/100: a fetch of the 100 MiB file's contents through the extension.
// - facade_download/100: the containing app's facade `download` of the same file.
//
// One run per repetition (--benchmark_repetitions, 3 unless given); the ratios compare medians.
// After the table it prints "ratio fp_save_100mib_vs_queue_upload <value>" (the save's
// throughput over the queue's) and "ratio fp_open_100mib_vs_facade_download <value>" (the
// open's throughput over the facade's): 1.0 means the extension costs nothing over its bound.
// Then "latency <benchmark> <seconds> s" for each.
//
// Built and run only by scripts/bench.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "bench/Median.h"
#include "core/api/BlobTransport.h"
#include "core/api/testing/DevServerControl.h"
#include "core/fileprovider/TarnwellFileProviderExtension.h"
#include "core/fileprovider/UploadWaiter.h"
#include "core/foundation/SharedContainer.h"
#include "core/foundation/TWConfiguration.h"
#include "core/foundation/TWIdentifiers.h"
#include "core/foundation/UUID.h"
#include "core/index/LocalIndex.h"
#include "core/keychain/KeychainStore.h"
#include "core/service/TarnwellService.h"
#include "core/transfer/ServerTransferPipeline.h"
#include "core/transfer/TransferQueue.h"
#include "crypto/TWCrypto.h"
#include "devserver/testing/DevServerProcess.h"
#include "platform/bundle/Bundle.h"
#include "platform/fileprovider/testing/FileProviderTestHost.h"
#include "platform/fsevents/InotifyDispatcher.h"
#include "platform/notify/DistributedNotificationCenter.h"

namespace {

namespace fs = std::filesystem;
using namespace tw;
using testing_support::FileProviderItemRecord;
using testing_support::FileProviderTestHost;
using tw::bench::median;

constexpr std::int64_t kMiB = std::int64_t{1} << 20;

struct Setup {
  fs::path dir;
  std::unique_ptr<tw::testing::DevServerProcess> server;
  std::string accessGroup;
  std::shared_ptr<TarnwellService> app;  // the containing app, signed in
  std::string rootId;
  std::unique_ptr<FileProviderTestHost> host;
  std::map<std::int64_t, fs::path> sources;   // by size in MiB
  std::map<std::int64_t, std::string> files;  // server file id, by size in MiB
};

Setup& setup() {
  static Setup s;
  return s;
}

// Wall seconds of each run, by benchmark name.
std::map<std::string, std::vector<double>>& walls() {
  static std::map<std::string, std::vector<double>> w;
  return w;
}

void writeRandomFile(const fs::path& path, std::int64_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  ByteBuffer piece(static_cast<std::size_t>(kMiB));
  for (std::int64_t done = 0; done < size; done += kMiB) {
    TWCrypto::fillRandom(piece);
    out.write(reinterpret_cast<const char*>(piece.data()),
              static_cast<std::streamsize>(std::min(kMiB, size - done)));
  }
}

// New leading bytes, so that the server does not already store the file's content.
void changeFirstBytes(const fs::path& path) {
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  const Bytes fresh = TWCrypto::randomBytes(16);
  file.write(reinterpret_cast<const char*>(fresh.data()),
             static_cast<std::streamsize>(fresh.size()));
}

template <typename Body>
double timed(Body&& body) {
  const auto start = std::chrono::steady_clock::now();
  std::forward<Body>(body)();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One measured run: its wall time goes to the table and to `name`'s list.
void record(benchmark::State& state, const std::string& name, double wall) {
  state.SetIterationTime(wall);
  walls()[name].push_back(wall);
}

// The extension's view of the file of `mib`, as the system would hold it.
std::shared_ptr<FileProviderItemRecord> itemOf(std::int64_t mib) {
  const auto answer = setup().host->item(setup().files.at(mib))->wait();
  if (!answer || !answer->item) return nullptr;
  return std::make_shared<FileProviderItemRecord>(FileProviderItemRecord::of(*answer->item));
}

void fpSave(benchmark::State& state) {
  const std::int64_t mib = state.range(0);
  const std::string name = "fp_save/" + std::to_string(mib);
  for (auto _ : state) {
    const auto item = itemOf(mib);
    if (!item) return state.SkipWithError("the file is not known to the extension");
    changeFirstBytes(setup().sources.at(mib));
    testing_support::ChangeAnswer answer;
    const double wall = timed([&] {
      answer = *setup()
                    .host
                    ->modifyItem(item, item->version, platform::FileProviderItemField::contents,
                                 setup().sources.at(mib))
                    ->wait();
    });
    if (!answer.item) return state.SkipWithError("the save failed");
    record(state, name, wall);
  }
  state.SetBytesProcessed(state.iterations() * mib * kMiB);
}

void queueUpload(benchmark::State& state) {
  const std::int64_t mib = state.range(0);
  const std::string name = "queue_upload/" + std::to_string(mib);
  const auto& app = *setup().app;
  auto index = std::make_shared<LocalIndex>(setup().dir / ("queue-" + randomUUIDString()));
  auto queue = TransferQueue::create(
      index, std::make_shared<ServerTransferPipeline>(
                 PipelineServices{.api = app.api(),
                                  .index = index,
                                  .transport = std::make_shared<ForegroundBlobTransport>(app.api()),
                                  .masterKey = [vault = app.vault()] { return vault->masterKey(); },
                                  .deviceName = [] { return std::string("Bench"); }}));
  const auto waiter = UploadWaiter::create(queue);
  for (auto _ : state) {
    changeFirstBytes(setup().sources.at(mib));
    const UploadJob job(UploadRequest{.sourcePath = setup().sources.at(mib).string(),
                                      .folderId = setup().rootId,
                                      .name = "queue-" + randomUUIDString() + ".bin",
                                      .clientFileId = randomUUIDString(),
                                      .origin = TransferOrigin::manual()});
    UploadWaiter::Result result;
    const double wall = timed([&] { result = waiter->upload(job); });
    if (!std::holds_alternative<UploadWaiter::Result::Uploaded>(result.value)) {
      return state.SkipWithError("the upload failed");
    }
    record(state, name, wall);
  }
  queue->stop();
  state.SetBytesProcessed(state.iterations() * mib * kMiB);
}

void fpOpen(benchmark::State& state) {
  const std::int64_t mib = state.range(0);
  const std::string name = "fp_open/" + std::to_string(mib);
  for (auto _ : state) {
    testing_support::ContentsAnswer answer;
    const double wall =
        timed([&] { answer = *setup().host->fetchContents(setup().files.at(mib))->wait(); });
    if (!answer.contents) return state.SkipWithError("the fetch failed");
    record(state, name, wall);
    // The system takes the file away.
    fs::remove_all(answer.contents->parent_path());
  }
  state.SetBytesProcessed(state.iterations() * mib * kMiB);
}

void facadeDownload(benchmark::State& state) {
  const std::int64_t mib = state.range(0);
  const std::string name = "facade_download/" + std::to_string(mib);
  const fs::path destination = setup().dir / "facade.bin";
  for (auto _ : state) {
    const double wall = timed([&] { setup().app->download(setup().files.at(mib), destination); });
    record(state, name, wall);
    fs::remove(destination);
  }
  state.SetBytesProcessed(state.iterations() * mib * kMiB);
}

void prepare() {
  Setup& s = setup();
  s.dir = fs::temp_directory_path() / ("tw-bench-fileprovider-" + std::to_string(::getpid()));
  fs::remove_all(s.dir);
  fs::create_directories(s.dir / "files");
  s.server = std::make_unique<tw::testing::DevServerProcess>(tw::testing::DevServerProcess::Options{
      {"--data", (s.dir / "server").string()}, std::chrono::milliseconds(30000)});
  tw::testing::DevServerControl(s.server->baseUrl())
      .call("PATCH", "/__control/settings", JSON{{"defaultQuotaBytes", std::int64_t{1} << 50}});

  // The extension reads its configuration from the main bundle and shares the container and
  // the keychain access group with the app.
  s.accessGroup = "group.bench.fileprovider." + randomUUIDString();
  const fs::path bundle = s.dir / "bundle.json";
  std::ofstream(bundle) << JSON{
      {"TWAPIBaseURL", s.server->baseUrl()},
      {"TWKeychainAccessGroup",
       s.accessGroup}}.dump();
  ::setenv("TW_BUNDLE_INFO", bundle.c_str(), 1);
  SharedContainer::setOverrideURL(s.dir / "container");

  s.app = TarnwellService::create(TWConfiguration::fromBundle(platform::Bundle::main()), nullptr,
                                  SharedContainer::databaseURL(), nullptr, nullptr);
  s.rootId = s.app
                 ->signUp("bench+" + randomUUIDString() + "@example.com",
                          "correct horse battery staple", std::nullopt, "Bench")
                 .session.rootFolderId;

  FileProviderTestHost::Options options;
  options.directory = s.dir / "fileprovider";
  options.notifications = std::make_shared<DistributedNotificationCenter>(
      std::make_shared<InotifyDispatcher>(), s.dir / "notify");
  options.domain = {std::string(TWIdentifiers::fileProviderDomain), "Tarnwell", false, true};
  options.userVisibleRoot = s.dir / "Tarnwell";
  options.deadline = std::chrono::minutes(10);
  options.reporter = [](const std::string& failure) {
    std::fprintf(stderr, "host: %s\n", failure.c_str());
  };
  s.host = std::make_unique<FileProviderTestHost>(
      options, [](const platform::FileProviderDomain& domain,
                  std::shared_ptr<platform::FileProviderDomainManager> domains) {
        return std::make_shared<TarnwellFileProviderExtension>(domain, std::move(domains));
      });

  // Each file is created through the extension, as a file saved into the drive the first time.
  for (const std::int64_t mib : {std::int64_t{1}, std::int64_t{100}}) {
    const fs::path source = s.dir / "files" / (std::to_string(mib) + "MiB.bin");
    writeRandomFile(source, mib * kMiB);
    s.sources[mib] = source;
    const auto created =
        s.host
            ->createItem({source.filename().string(),
                          std::string(platform::FileProviderContainer::root), std::nullopt},
                         0, source)
            ->wait();
    if (!created || !created->item) throw std::runtime_error("the file could not be created");
    s.files[mib] = created->item->itemIdentifier();
  }
}

void finish() {
  Setup& s = setup();
  s.host.reset();
  s.app.reset();
  KeychainStore(TWIdentifiers::keychainService(), s.accessGroup).removeAll();
  s.server.reset();
  std::error_code ignored;
  fs::remove_all(s.dir, ignored);
}

void printRatio(const std::string& name, const std::string& measured, const std::string& bound) {
  const double measuredWall = median(walls()[measured]);
  const double boundWall = median(walls()[bound]);
  if (measuredWall <= 0 || boundWall <= 0) {
    std::printf("ratio %s unavailable\n", name.c_str());
    return;
  }
  // Same bytes: the throughput ratio is the inverse ratio of the times.
  std::printf("ratio %s %.3f\n", name.c_str(), boundWall / measuredWall);
}

}  // namespace

BENCHMARK(fpSave)->Name("fp_save")->Arg(1)->Arg(100)->Iterations(1)->UseManualTime()->Unit(
    benchmark::kMillisecond);
BENCHMARK(queueUpload)
    ->Name("queue_upload")
    ->Arg(100)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(fpOpen)->Name("fp_open")->Arg(100)->Iterations(1)->UseManualTime()->Unit(
    benchmark::kMillisecond);
BENCHMARK(facadeDownload)
    ->Name("facade_download")
    ->Arg(100)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  std::string repetitions = "--benchmark_repetitions=3";
  if (std::none_of(args.begin(), args.end(), [](const char* a) {
        return std::string(a).starts_with("--benchmark_repetitions");
      })) {
    args.push_back(repetitions.data());
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  try {
    prepare();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "set-up failed: %s\n", e.what());
    finish();
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  printRatio("fp_save_100mib_vs_queue_upload", "fp_save/100", "queue_upload/100");
  printRatio("fp_open_100mib_vs_facade_download", "fp_open/100", "facade_download/100");
  for (const auto& [name, runs] : walls()) {
    std::printf("latency %s %.3f s (median of %zu)\n", name.c_str(), median(runs), runs.size());
  }
  finish();
  return 0;
}
