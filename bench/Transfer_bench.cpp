// Files up and back down through the transfer queue, the pipelines, the API client and the
// foreground blob transport to the local test server on loopback, against the same run's raw
// bound: SHA-256 and AES-256-GCM over the same bytes, read from the same page-cached files.
//
// Every transfer runs in a child process forked while this one is small, so its CPU seconds and
// peak resident memory are its own (the test server is a separate process and not counted).
// The machine is shared and noisy, so the raw bound is run again before and after every
// transfer and its median is taken; with --benchmark_repetitions=N each transfer figure is the
// median of N runs too (every upload then changes the files' first bytes, so that the server
// never finds their content already stored).
//
// The facade runs the same way: its `download` of the single big file (against the raw bound),
// and its `refreshFolder` of a folder of 10,000 children against the local index's batch apply
// of the same children in the same child process.
//
// Prints the Google Benchmark table, then per transfer two lines "ratio <name> <value>": the
// end-to-end ratio (raw wall time / transfer wall time) and the client-cost ratio (raw CPU
// seconds / the client process's CPU seconds); 1.0 means the transfer costs no more than its
// cryptography. Then the throughput, CPU and peak resident memory figures.
//
// The big files are 1024 MiB each unless TW_BENCH_TRANSFER_MIB says otherwise; this program is
// built and run only by scripts/bench.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/Median.h"
#include "core/api/APIClient.h"
#include "core/api/CurlHTTPSession.h"
#include "core/api/testing/DevServerControl.h"
#include "core/api/testing/TestAccounts.h"
#include "core/foundation/UUID.h"
#include "core/index/LocalIndex.h"
#include "core/keychain/KeychainStore.h"
#include "core/service/TarnwellService.h"
#include "core/transfer/ServerTransferPipeline.h"
#include "core/transfer/TransferQueue.h"
#include "crypto/EntryMeta.h"
#include "crypto/MasterKey.h"
#include "crypto/TWCrypto.h"
#include "devserver/testing/DevServerProcess.h"

namespace {

namespace fs = std::filesystem;
using namespace tw;
using tw::bench::median;

constexpr std::size_t kPiece = static_cast<std::size_t>(TWCrypto::effectiveChunkSize);
constexpr int kSmallFiles = 1000;
constexpr int kFolderChildren = 10000;
constexpr std::size_t kSmallSize = 4096;

std::int64_t bigSize() {
  const char* text = std::getenv("TW_BENCH_TRANSFER_MIB");
  const std::int64_t mib = text ? std::atoll(text) : 1024;
  return (mib > 0 ? mib : 1024) << 20;
}

struct Setup {
  fs::path dir;
  std::unique_ptr<tw::testing::DevServerProcess> server;
  std::string email;
  Bytes masterKey;
  std::vector<fs::path> big;    // one for the single job, three for the concurrent jobs
  std::vector<fs::path> small;  // kSmallFiles files of 4 KiB
  std::map<std::string, std::string> fileIds;  // source path -> uploaded file id
  std::string bigFolderId;                     // kFolderChildren child folders, made on first use
};

Setup& setup() {
  static Setup s;
  return s;
}

// What a child reports, and what the kernel says it used.
struct ChildRun {
  double wall = 0;  // seconds from the first enqueue to the last outcome
  double cpu = 0;   // user + system seconds of the whole child
  double peakMiB = 0;
  double requests = 0;
  double apply = 0;  // seconds of the index's batch apply (refreshFolder runs)
  std::vector<std::string> lines;
  bool ok = false;
};

ChildRun inChild(const std::function<void(FILE* out)>& body) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    ::close(fds[0]);
    FILE* out = fdopen(fds[1], "w");
    try {
      body(out);
    } catch (const std::exception& e) {
      std::fprintf(out, "error %s\n", e.what());
    }
    std::fflush(out);
    _exit(0);
  }
  ::close(fds[1]);
  ChildRun run;
  FILE* in = fdopen(fds[0], "r");
  char line[4096];
  while (std::fgets(line, sizeof line, in)) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    run.lines.push_back(text);
  }
  std::fclose(in);
  int status = 0;
  struct rusage usage {};
  wait4(child, &status, 0, &usage);
  run.cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  run.peakMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  for (const auto& text : run.lines) {
    if (text.rfind("error ", 0) == 0) {
      run.ok = false;
      std::fprintf(stderr, "%s\n", text.c_str());
    }
    if (text.rfind("wall ", 0) == 0) run.wall = std::stod(text.substr(5));
    if (text.rfind("requests ", 0) == 0) run.requests = std::stod(text.substr(9));
    if (text.rfind("apply ", 0) == 0) run.apply = std::stod(text.substr(6));
  }
  return run;
}

std::shared_ptr<APIClient> newClient() {
  return std::make_shared<APIClient>(
      TWConfiguration(*URL::parse(setup().server->baseUrl()), std::nullopt, std::nullopt,
                      "group.bench"),
      KeychainStore::inMemory(), nullptr,
      APIClient::Environment{.lockDirectory = setup().dir / "locks"});
}

void signUp() {
  const ChildRun run =
      inChild([](FILE*) { testing::signUpTestAccount(*newClient(), setup().email, "Bench"); });
  if (!run.ok) std::fprintf(stderr, "sign-up failed\n");
}

// A new session of the bench account on `api`; returns the account's root folder id.
std::string logIn(APIClient& api) {
  LoginRequest login;
  login.email = setup().email;
  login.authKey = testing::testAuthKey();
  login.deviceName = "Bench";
  const AuthResponse auth = api.login(login);
  api.setTokens(TokenPair{auth.accessToken, auth.refreshToken});
  return auth.user.rootFolderId;
}

// The facade signed in as the bench account, on a fresh index, with its keys in memory.
std::shared_ptr<TarnwellService> newService() {
  auto keychain = KeychainStore::inMemory();
  keychain->saveMasterKey(MasterKey(setup().masterKey));
  TarnwellService::Options options;
  options.client.lockDirectory = setup().dir / "locks";
  auto service = TarnwellService::create(
      TWConfiguration(*URL::parse(setup().server->baseUrl()), std::nullopt, std::nullopt,
                      "group.bench"),
      nullptr, setup().dir / ("service-" + randomUUIDString()) / "index.sqlite", keychain, nullptr,
      std::move(options));
  logIn(*service->api());
  return service;
}

// Runs the jobs through one queue and reports the time they took; uploads report their file ids
// as "id <source> <file id>".
void transfers(FILE* out, bool upload, const std::vector<fs::path>& files, bool countRequests) {
  auto api = newClient();
  const std::string root = logIn(*api);

  auto index = std::make_shared<LocalIndex>(setup().dir / ("index-" + randomUUIDString()));
  const MasterKey mk(setup().masterKey);
  auto pipeline = std::make_shared<ServerTransferPipeline>(
      PipelineServices{.api = api,
                       .index = index,
                       .transport = std::make_shared<ForegroundBlobTransport>(api),
                       .masterKey = [mk] { return std::optional<MasterKey>(mk); },
                       .deviceName = [] { return std::string("Bench"); }});
  auto queue = TransferQueue::create(index, pipeline);

  std::mutex mutex;
  std::condition_variable done;
  std::vector<TransferOutcome> outcomes;
  queue->addOutcomeHandler([&](const TransferOutcome& outcome) {
    std::lock_guard lock(mutex);
    outcomes.push_back(outcome);
    done.notify_all();
  });
  const testing::DevServerControl control(setup().server->baseUrl());
  if (countRequests) control.call("DELETE", "/__control/log");

  const auto start = std::chrono::steady_clock::now();
  for (const auto& path : files) {
    if (upload) {
      queue->enqueueUpload(
          UploadJob(UploadRequest{.sourcePath = path.string(),
                                  .folderId = root,
                                  .name = path.filename().string() + "-" + randomUUIDString(),
                                  .clientFileId = randomUUIDString(),
                                  .origin = TransferOrigin::manual()}),
          randomUUIDString());
    } else {
      const fs::path destination = setup().dir / "down" / path.filename();
      queue->enqueueDownload(
          DownloadJob(setup().fileIds.at(path.string()), destination.string(),
                      TransferOrigin::manual(), std::nullopt, DownloadJob::Collision::overwrite),
          path.filename().string(), 0);
    }
  }
  queue->start();
  {
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return outcomes.size() >= files.size(); });
  }
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  queue->stop();

  for (const auto& outcome : outcomes) {
    if (const auto* up = std::get_if<TransferOutcome::Uploaded>(&outcome.value)) {
      std::fprintf(out, "id %s %s\n", up->job.sourcePath.c_str(), up->file.id.c_str());
    } else if (const auto* failed = std::get_if<TransferOutcome::Failed>(&outcome.value)) {
      std::fprintf(out, "error %s\n", failed->error.c_str());
    } else if (!std::holds_alternative<TransferOutcome::Downloaded>(outcome.value)) {
      std::fprintf(out, "error dropped\n");
    }
  }
  if (countRequests) {
    std::fprintf(out, "requests %zu\n", control.requests().size());
  }
  std::fprintf(out, "wall %.6f\n", wall);
}

std::map<std::string, std::vector<ChildRun>>& runs() {
  static std::map<std::string, std::vector<ChildRun>> r;
  return r;
}

// One run of the raw bound: wall and CPU seconds.
struct RawRun {
  double wall = 0;
  double cpu = 0;
};
std::map<std::string, std::vector<RawRun>>& rawRuns() {
  static std::map<std::string, std::vector<RawRun>> r;
  return r;
}

template <class T>
double medianOf(const std::vector<T>& runs, double T::*field) {
  std::vector<double> values;
  for (const auto& run : runs) values.push_back(run.*field);
  return median(values);
}

double processCPUSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The raw bound: SHA-256 of each file and AES-256-GCM of each of its 10 MiB pieces, the files
// side by side on threads of their own.
RawRun rawOnce(const std::vector<fs::path>& files) {
  static const Bytes key = TWCrypto::randomBytes(32);
  static EVP_CIPHER* const gcm = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  const auto one = [&](const fs::path& path) {
    std::vector<unsigned char> piece(kPiece), sealed(kPiece + TWCrypto::gcmTagSize);
    unsigned char digest[32];
    unsigned char nonce[12] = {};
    EVP_MD_CTX* sha = EVP_MD_CTX_new();
    EVP_DigestInit_ex(sha, EVP_sha256(), nullptr);
    std::ifstream in(path, std::ios::binary);
    while (in) {
      in.read(reinterpret_cast<char*>(piece.data()), static_cast<std::streamsize>(piece.size()));
      const auto n = static_cast<int>(in.gcount());
      if (n <= 0) break;
      EVP_DigestUpdate(sha, piece.data(), static_cast<std::size_t>(n));
      EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
      int out = 0;
      EVP_EncryptInit_ex2(ctx, gcm, key.data(), nonce, nullptr);
      EVP_EncryptUpdate(ctx, sealed.data(), &out, piece.data(), n);
      EVP_EncryptFinal_ex(ctx, sealed.data() + out, &out);
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, TWCrypto::gcmTagSize, sealed.data() + n);
      EVP_CIPHER_CTX_free(ctx);
      benchmark::DoNotOptimize(sealed.data());
    }
    EVP_DigestFinal_ex(sha, digest, nullptr);
    EVP_MD_CTX_free(sha);
    benchmark::DoNotOptimize(digest);
  };
  const double cpu = processCPUSeconds();
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (const auto& f : files) threads.emplace_back(one, f);
  for (auto& t : threads) t.join();
  return RawRun{std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                processCPUSeconds() - cpu};
}

void recordIds(const ChildRun& run) {
  for (const auto& text : run.lines) {
    if (text.rfind("id ", 0) != 0) continue;
    std::istringstream fields(text.substr(3));
    std::string path, id;
    fields >> path >> id;
    setup().fileIds[path] = id;
  }
}

// New leading bytes, so that the server does not already store the file's content.
void changeFirstBytes(const fs::path& path) {
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  const Bytes fresh = TWCrypto::randomBytes(16);
  file.write(reinterpret_cast<const char*>(fresh.data()),
             static_cast<std::streamsize>(fresh.size()));
}

// One measured run of `body` in a child, between two runs of the raw bound over `files` (none
// when `raw` is empty); recorded under `name`. False when the child failed.
bool measuredRun(benchmark::State& state, const std::string& name, const std::string& raw,
                 const std::vector<fs::path>& files, const std::function<void(FILE*)>& body,
                 ChildRun* result = nullptr) {
  if (!raw.empty()) rawRuns()[raw].push_back(rawOnce(files));
  const ChildRun run = inChild(body);
  if (!raw.empty()) rawRuns()[raw].push_back(rawOnce(files));
  if (!run.ok) {
    state.SkipWithError("transfer failed");
    return false;
  }
  runs()[name].push_back(run);
  state.SetIterationTime(run.wall);
  state.counters["cpu_s"] = run.cpu;
  state.counters["peak_MiB"] = run.peakMiB;
  if (result) *result = run;
  return true;
}

std::int64_t bytesOfFiles(const std::vector<fs::path>& files) {
  std::int64_t bytes = 0;
  for (const auto& f : files) bytes += static_cast<std::int64_t>(fs::file_size(f));
  return bytes;
}

void transferBenchmark(benchmark::State& state, const std::string& name, const std::string& raw,
                       bool upload, std::vector<fs::path> files, bool countRequests) {
  for (auto _ : state) {
    if (upload) {
      for (const auto& f : files) {
        if (setup().fileIds.contains(f.string())) changeFirstBytes(f);
      }
    }
    ChildRun run;
    if (!measuredRun(
            state, name, raw, files,
            [&](FILE* out) { transfers(out, upload, files, countRequests); }, &run)) {
      return;
    }
    if (upload) recordIds(run);
  }
  state.SetBytesProcessed(bytesOfFiles(files));
}

// The facade's download of the file uploaded from `source` (by an upload benchmark before).
void facadeDownloadBenchmark(benchmark::State& state, const std::string& name,
                             const std::string& raw, fs::path source) {
  const auto id = setup().fileIds.find(source.string());
  if (id == setup().fileIds.end()) {
    state.SkipWithError("the file was not uploaded");
    return;
  }
  for (auto _ : state) {
    const bool ok = measuredRun(state, name, raw, {source}, [&](FILE* out) {
      const auto service = newService();
      const auto start = std::chrono::steady_clock::now();
      service->download(id->second, setup().dir / "down" / "facade.bin");
      std::fprintf(out, "wall %.6f\n",
                   std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    });
    if (!ok) return;
  }
  state.SetBytesProcessed(bytesOfFiles({source}));
}

// A folder of kFolderChildren child folders, made once in a child process.
const std::string& bigFolder() {
  Setup& s = setup();
  if (!s.bigFolderId.empty()) return s.bigFolderId;
  const ChildRun run = inChild([](FILE* out) {
    auto api = newClient();
    const std::string root = logIn(*api);
    const MasterKey mk(setup().masterKey);
    const auto create = [&](const std::string& parent, const std::string& name) {
      CreateFolderRequest request;
      request.id = randomUUIDString();
      request.parentId = parent;
      request.metaEnc = mk.sealMeta(FolderMeta(name));
      request.nameBlindIndex = mk.nameBlindIndex(name);
      return api->createFolder(request).id;
    };
    const std::string folder = create(root, "Many");
    for (int i = 0; i < kFolderChildren; ++i) create(folder, "Child " + std::to_string(i));
    std::fprintf(out, "folder %s\n", folder.c_str());
  });
  for (const auto& text : run.lines) {
    if (text.rfind("folder ", 0) == 0) s.bigFolderId = text.substr(7);
  }
  return s.bigFolderId;
}

// The facade's refreshFolder of the big folder into a fresh index, then the same children
// applied to another fresh index in one batch: the bound for the refresh's writes.
void refreshFolderBenchmark(benchmark::State& state, const std::string& name) {
  const std::string folder = bigFolder();
  if (folder.empty()) {
    state.SkipWithError("the folder could not be made");
    return;
  }
  for (auto _ : state) {
    const bool ok = measuredRun(state, name, "", {}, [&](FILE* out) {
      const auto service = newService();
      auto start = std::chrono::steady_clock::now();
      const auto children = service->refreshFolder(folder);
      std::fprintf(out, "wall %.6f\n",
                   std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      if (children.size() != static_cast<std::size_t>(kFolderChildren)) {
        std::fprintf(out, "error %zu children\n", children.size());
      }

      const FolderChildren listed = service->api()->allChildren(folder);
      LocalIndex index(setup().dir / ("apply-" + randomUUIDString()));
      const MasterKey mk(setup().masterKey);
      start = std::chrono::steady_clock::now();
      index.writeBatch([&](LocalIndex::Batch& batch) {
        for (const auto& child : listed.folders) batch.apply(child, mk);
        for (const auto& child : listed.files) batch.apply(child, mk);
      });
      std::fprintf(out, "apply %.6f\n",
                   std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    });
    if (!ok) return;
  }
  state.counters["children"] = kFolderChildren;
}

void rawBound(benchmark::State& state, const std::string& name, std::vector<fs::path> files) {
  for (auto _ : state) {
    const RawRun run = rawOnce(files);
    rawRuns()[name].push_back(run);
    state.SetIterationTime(run.wall);
  }
  std::int64_t bytes = 0;
  for (const auto& f : files) bytes += static_cast<std::int64_t>(fs::file_size(f));
  state.SetBytesProcessed(state.iterations() * bytes);
}

void writeRandomFile(const fs::path& path, std::int64_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  ByteBuffer piece(std::size_t{1} << 20);
  for (std::int64_t done = 0; done < size; done += static_cast<std::int64_t>(piece.size())) {
    TWCrypto::fillRandom(piece);
    const auto n = std::min<std::int64_t>(static_cast<std::int64_t>(piece.size()), size - done);
    out.write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(n));
  }
}

void prepare() {
  Setup& s = setup();
  s.dir = fs::temp_directory_path() / ("tw-bench-transfer-" + std::to_string(::getpid()));
  fs::remove_all(s.dir);
  fs::create_directories(s.dir / "files");
  fs::create_directories(s.dir / "down");
  s.server = std::make_unique<tw::testing::DevServerProcess>(tw::testing::DevServerProcess::Options{
      {"--data", (s.dir / "server").string()}, std::chrono::milliseconds(30000)});
  // Every repetition uploads the files anew.
  testing::DevServerControl(s.server->baseUrl())
      .call("PATCH", "/__control/settings", JSON{{"defaultQuotaBytes", std::int64_t{1} << 50}});
  s.email = "bench+" + randomUUIDString() + "@example.com";
  s.masterKey = TWCrypto::randomBytes(32);
  for (int i = 0; i < 4; ++i) {
    s.big.push_back(s.dir / "files" / ("big-" + std::to_string(i) + ".bin"));
    writeRandomFile(s.big.back(), bigSize());
  }
  for (int i = 0; i < kSmallFiles; ++i) {
    s.small.push_back(s.dir / "files" / ("small-" + std::to_string(i) + ".bin"));
    writeRandomFile(s.small.back(), kSmallSize);
  }
  signUp();
}

void registerBenchmarks() {
  const Setup& s = setup();
  const std::vector<fs::path> one{s.big[0]};
  const std::vector<fs::path> three{s.big[1], s.big[2], s.big[3]};
  const auto timed = [](benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
  };
  timed(benchmark::RegisterBenchmark("BM_RawBound/1", rawBound, "one", one)->Iterations(3));
  timed(benchmark::RegisterBenchmark("BM_Upload/1", transferBenchmark, "upload-1", "one", true, one,
                                     false));
  timed(benchmark::RegisterBenchmark("BM_Download/1", transferBenchmark, "download-1", "one", false,
                                     one, false));
  timed(benchmark::RegisterBenchmark("BM_FacadeDownload/1", facadeDownloadBenchmark,
                                     "facade-download", "one", s.big[0]));
  timed(benchmark::RegisterBenchmark("BM_RefreshFolder/10000", refreshFolderBenchmark,
                                     "refresh-folder"));
  timed(benchmark::RegisterBenchmark("BM_RawBound/3", rawBound, "three", three)->Iterations(3));
  timed(benchmark::RegisterBenchmark("BM_Upload/3", transferBenchmark, "upload-3", "three", true,
                                     three, false));
  timed(benchmark::RegisterBenchmark("BM_Download/3", transferBenchmark, "download-3", "three",
                                     false, three, false));
  timed(benchmark::RegisterBenchmark("BM_UploadSmall/1000", transferBenchmark, "small", "", true,
                                     s.small, true));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  prepare();
  registerBenchmarks();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  const double mib = static_cast<double>(bigSize()) / (1 << 20);
  const struct {
    const char* name;
    const char* run;
    const char* raw;
    double mebibytes;
  } comparisons[] = {
      {"upload_1_job", "upload-1", "one", mib},
      {"download_1_job", "download-1", "one", mib},
      {"facade_download", "facade-download", "one", mib},
      {"upload_3_jobs", "upload-3", "three", 3 * mib},
      {"download_3_jobs", "download-3", "three", 3 * mib},
  };
  for (const auto& c : comparisons) {
    const auto run = runs().find(c.run);
    const auto raw = rawRuns().find(c.raw);
    if (run == runs().end() || raw == rawRuns().end()) continue;
    const double wall = medianOf(run->second, &ChildRun::wall);
    const double cpu = medianOf(run->second, &ChildRun::cpu);
    const double rawWall = medianOf(raw->second, &RawRun::wall);
    const double rawCPU = medianOf(raw->second, &RawRun::cpu);
    if (wall <= 0 || cpu <= 0) continue;
    std::printf("ratio %s_vs_raw_sha256_gcm %.3f\n", c.name, rawWall / wall);
    std::printf("ratio %s_client_cpu_vs_raw %.3f\n", c.name, rawCPU / cpu);
    std::printf(
        "%s: %.0f MiB in %.2f s, %.1f MiB/s (raw bound %.1f MiB/s, %.2f CPU s), %.2f CPU s, "
        "peak RSS %.1f MiB (medians of %zu runs; raw bound of %zu)\n",
        c.run, c.mebibytes, wall, c.mebibytes / wall, c.mebibytes / rawWall, rawCPU, cpu,
        medianOf(run->second, &ChildRun::peakMiB), run->second.size(), raw->second.size());
  }
  if (const auto small = runs().find("small"); small != runs().end()) {
    const double wall = medianOf(small->second, &ChildRun::wall);
    const double requests = medianOf(small->second, &ChildRun::requests);
    if (wall > 0) {
      std::printf("small: %d files of 4 KiB in %.2f s, %.1f jobs/s, %.2f requests/job\n",
                  kSmallFiles, wall, kSmallFiles / wall, requests / kSmallFiles);
    }
  }
  if (const auto refresh = runs().find("refresh-folder"); refresh != runs().end()) {
    const double wall = medianOf(refresh->second, &ChildRun::wall);
    const double apply = medianOf(refresh->second, &ChildRun::apply);
    if (wall > 0 && apply > 0) {
      std::printf("ratio refresh_folder_vs_index_apply %.3f\n", apply / wall);
      std::printf(
          "refresh-folder: %d children in %.3f s, %.0f children/s (index batch apply %.0f "
          "children/s), peak RSS %.1f MiB (medians of %zu runs)\n",
          kFolderChildren, wall, kFolderChildren / wall, kFolderChildren / apply,
          medianOf(refresh->second, &ChildRun::peakMiB), refresh->second.size());
    }
  }
  setup().server.reset();
  fs::remove_all(setup().dir);
  return 0;
}
