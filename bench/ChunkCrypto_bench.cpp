// Chunk encryption against the raw primitives it is built on, in the same run. Prints one line
// "ratio <name> <value>" per comparison (baseline time / our time; 1.0 means no overhead) and
// the peak resident memory of a whole-file encryption.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "crypto/ChunkCrypto.h"
#include "crypto/TWCrypto.h"

namespace {

namespace fs = std::filesystem;
using tw::ByteBuffer;
using tw::ChunkCrypto::encryptChunk;

// Used as the buffer size for the single-chunk benchmarks and as the step of the in-memory
// whole-file baseline.
constexpr std::size_t kChunk = static_cast<std::size_t>(tw::TWCrypto::chunkSize);
// 256 MiB, which must stay a multiple of the 1 MiB piece in writeFile: that loop writes whole
// pieces, so any other size would make the file longer than the byte counts reported here.
constexpr std::size_t kFileSize = std::size_t{256} << 20;

// Made on first use and then shared, so both sides of a comparison run under the same key. The
// forked child in reportPeakMemory makes its own, which is harmless because its output is dropped.
const tw::Bytes& key() {
  static const tw::Bytes k = tw::TWCrypto::randomBytes(32);
  return k;
}

const ByteBuffer& chunk() {
  static const ByteBuffer c = [] {
    ByteBuffer b(kChunk);
    tw::TWCrypto::fillRandom(b);
    return b;
  }();
  return c;
}

// Fetched once and kept for the life of the process, so the provider lookup is not paid again on
// each rawSeal or rawOpen call.
const EVP_CIPHER* gcm() {
  static EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return c;
}

// Raw AES-256-GCM of `in` into a preallocated `out` (ciphertext then tag).
void rawSeal(const std::uint8_t* in, std::size_t size, std::uint8_t* out) {
  static const unsigned char nonce[12] = {};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex2(ctx, gcm(), key().data(), nonce, nullptr);
  // A null output pointer feeds the 3 bytes in as additional authenticated data. This has to come
  // before the payload, and rawOpen must pass the same bytes or its tag check fails.
  EVP_EncryptUpdate(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>("aad"), 3);
  EVP_EncryptUpdate(ctx, out, &n, in, static_cast<int>(size));
  EVP_EncryptFinal_ex(ctx, out + n, &n);
  // The tag exists only once the final call has run. It goes right behind the ciphertext, so `out`
  // needs size + 16 bytes.
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out + size);
  EVP_CIPHER_CTX_free(ctx);
}

// Reverses rawSeal. `size` counts the 16-byte tag, so it must be at least 16, and `out` receives
// size - 16 bytes.
bool rawOpen(const std::uint8_t* in, std::size_t size, std::uint8_t* out) {
  static const unsigned char nonce[12] = {};
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_DecryptInit_ex2(ctx, gcm(), key().data(), nonce, nullptr);
  EVP_DecryptUpdate(ctx, nullptr, &n, reinterpret_cast<const unsigned char*>("aad"), 3);
  EVP_DecryptUpdate(ctx, out, &n, in, static_cast<int>(size - 16));
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<std::uint8_t*>(in + size - 16));
  // The tag is compared here, after the plaintext has already been written to `out`, so the
  // contents count only if this returns true.
  const bool ok = EVP_DecryptFinal_ex(ctx, out + n, &n) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

// The name is fixed at the first call, which writeFile makes before the fork. The child therefore
// inherits the parent's path instead of building one from its own process id.
fs::path& filePath() {
  static fs::path p = fs::temp_directory_path() / ("tw-bench-" + std::to_string(::getpid()));
  return p;
}

// The file's bytes, for the in-memory baselines (the same bytes the file operations read).
const ByteBuffer& fileBytes() {
  // Needs writeFile to have run, since the file is read once and the bytes are then kept.
  static const ByteBuffer bytes = [] {
    ByteBuffer b(kFileSize);
    std::ifstream in(filePath(), std::ios::binary);
    in.read(reinterpret_cast<char*>(b.data()), static_cast<std::streamsize>(b.size()));
    return b;
  }();
  return bytes;
}

void BM_RawGCMEncrypt(benchmark::State& state) {
  // Allocated outside the loop, so the baseline time holds no allocation, whereas encryptChunk
  // returns a buffer on each call.
  ByteBuffer out(kChunk + 16);
  for (auto _ : state) {
    rawSeal(chunk().data(), kChunk, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
}

void BM_EncryptChunk(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(encryptChunk(key(), 0, 1, chunk()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
}

void BM_RawGCMDecrypt(benchmark::State& state) {
  ByteBuffer sealed(kChunk + 16), out(kChunk);
  rawSeal(chunk().data(), kChunk, sealed.data());
  for (auto _ : state) {
    // A failed tag marks the run as an error, and ReportRuns then leaves it out of the ratios.
    if (!rawOpen(sealed.data(), sealed.size(), out.data())) state.SkipWithError("tag");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
}

void BM_DecryptChunk(benchmark::State& state) {
  // Sealed once before timing starts, with the same key and the same 0 and 1 that decryptChunk is
  // given below.
  const ByteBuffer sealed = encryptChunk(key(), 0, 1, chunk());
  for (auto _ : state) benchmark::DoNotOptimize(tw::ChunkCrypto::decryptChunk(key(), 0, 1, sealed));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
}

// The bound for whole-file encryption: SHA-256 of all bytes, then AES-GCM of each chunk.
void BM_RawSHA256ThenGCM(benchmark::State& state) {
  const ByteBuffer& bytes = fileBytes();
  ByteBuffer out(kChunk + 16);
  unsigned char digest[32];
  for (auto _ : state) {
    EVP_Digest(bytes.data(), bytes.size(), digest, nullptr, EVP_sha256(), nullptr);
    for (std::size_t offset = 0; offset < bytes.size(); offset += kChunk) {
      // The last chunk may be short: with 10 MiB chunks, 256 MiB gives 25 full ones and one of 6
      // MiB.
      rawSeal(bytes.data() + offset, std::min(kChunk, bytes.size() - offset), out.data());
      benchmark::DoNotOptimize(out.data());
    }
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

// Unlike its baseline, which works on bytes already in memory, this time includes reading the
// file. The callback drops each encrypted chunk, so no output is written or collected.
void BM_EncryptFile(benchmark::State& state) {
  for (auto _ : state) {
    const auto summary = tw::ChunkCrypto::encryptFile(
        filePath(), key(), tw::TWCrypto::effectiveChunkSize,
        [](std::int64_t, ByteBuffer encrypted) { benchmark::DoNotOptimize(encrypted.data()); });
    benchmark::DoNotOptimize(summary);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

void BM_RawSHA256(benchmark::State& state) {
  const ByteBuffer& bytes = fileBytes();
  unsigned char digest[32];
  for (auto _ : state) {
    EVP_Digest(bytes.data(), bytes.size(), digest, nullptr, EVP_sha256(), nullptr);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

void BM_SHA256OfFile(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tw::ChunkCrypto::sha256OfFile(filePath(), 4194304));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

// Each comparison takes the fastest of several repetitions on both sides, so that load from
// other processes on the machine does not decide the ratio.
BENCHMARK(BM_RawGCMEncrypt)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_EncryptChunk)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_RawGCMDecrypt)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_DecryptChunk)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
// One iteration covers the whole 256 MiB, so the minimum time of one second lets a repetition
// average several passes on a fast machine.
BENCHMARK(BM_RawSHA256ThenGCM)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0)
    ->Repetitions(3);
BENCHMARK(BM_EncryptFile)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0)
    ->Repetitions(3);
BENCHMARK(BM_RawSHA256)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0)->Repetitions(3);
BENCHMARK(BM_SHA256OfFile)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(1.0)
    ->Repetitions(3);

// Remembers the fastest repetition of every benchmark while printing as usual.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  // Without colour codes, so that the ratio lines after the table start at the line's start.
  RecordingReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      // Aggregate rows (mean, median, standard deviation) carry the same function name. A standard
      // deviation is usually far below any real time and would win the minimum below.
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      const double time = run.GetAdjustedRealTime();
      // The key is the bare function name, without suffixes such as the repetition count, so main
      // can look it up as "BM_EncryptChunk". Repetitions of 5.0, 4.8 and 5.1 ms leave 4.8.
      auto [it, inserted] = times.emplace(run.run_name.function_name, time);
      if (!inserted) it->second = std::min(it->second, time);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

void writeFile() {
  std::ofstream out(filePath(), std::ios::binary | std::ios::trunc);
  ByteBuffer piece(std::size_t{1} << 20);
  for (std::size_t done = 0; done < kFileSize; done += piece.size()) {
    tw::TWCrypto::fillRandom(piece);
    out.write(reinterpret_cast<const char*>(piece.data()),
              static_cast<std::streamsize>(piece.size()));
  }
}

// Peak resident memory of one encryptFile in a child forked while this process is still
// small, so the number is the operation's own.
void reportPeakMemory() {
  struct rusage self {};
  getrusage(RUSAGE_SELF, &self);
  const pid_t child = fork();
  if (child == 0) {
    tw::ChunkCrypto::encryptFile(filePath(), key(), tw::TWCrypto::effectiveChunkSize,
                                 [](std::int64_t, ByteBuffer) {});
    // Leaves without running exit handlers or flushing stdio buffers copied from the parent, which
    // would otherwise print pending output twice.
    _exit(0);
  }
  int status = 0;
  struct rusage usage {};
  // Reaps the child and returns the resource usage of that process alone.
  wait4(child, &status, 0, &usage);
  // Linux reports ru_maxrss in KiB, so dividing by 1024 gives MiB: 20480 prints as 20.0.
  std::printf("peak-rss encryptFile %.1f MiB (process before: %.1f MiB; one chunk: 10 MiB)\n",
              static_cast<double>(usage.ru_maxrss) / 1024.0,
              static_cast<double>(self.ru_maxrss) / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  writeFile();
  // Must come after writeFile, whose file the child reads, and before fileBytes, whose 256 MiB
  // would otherwise be resident in the parent and blur the child's figure.
  reportPeakMemory();
  (void)fileBytes();
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  fs::remove(filePath());

  // Baseline first, ours second. The strings must match the registered function names exactly, or
  // the lookup below finds nothing and the ratio is silently dropped.
  const std::pair<const char*, std::pair<const char*, const char*>> ratios[] = {
      {"encryptChunk_vs_raw_gcm", {"BM_RawGCMEncrypt", "BM_EncryptChunk"}},
      {"decryptChunk_vs_raw_gcm", {"BM_RawGCMDecrypt", "BM_DecryptChunk"}},
      {"encryptFile_vs_raw_sha256_then_gcm", {"BM_RawSHA256ThenGCM", "BM_EncryptFile"}},
      {"sha256OfFile_vs_raw_sha256", {"BM_RawSHA256", "BM_SHA256OfFile"}},
  };
  for (const auto& [name, pair] : ratios) {
    const auto base = reporter.times.find(pair.first);
    const auto ours = reporter.times.find(pair.second);
    // Either side can be absent, for example when a benchmark filter on the command line left it
    // out.
    if (base == reporter.times.end() || ours == reporter.times.end()) continue;
    // A baseline of 4.0 ms against our 5.0 ms prints 0.800, so higher is better. Both sides are
    // registered in milliseconds, so the units cancel.
    std::printf("ratio %s %.3f\n", name, base->second / ours->second);
  }
  return 0;
}
