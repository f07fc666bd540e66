// The facade's remote reads, download and copies end to end against the local test server.

#include <gtest/gtest.h>
#include <sys/fsuid.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <functional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "core/foundation/FileSystem.h"
#include "core/foundation/SharedContainer.h"
#include "core/foundation/Text.h"
#include "core/foundation/UUID.h"
#include "core/foundation/testing/Umask.h"
#include "core/index/LocalIndex.h"
#include "core/keychain/KeyVault.h"
#include "core/service/testing/RemoteFiles.h"
#include "core/service/testing/ServiceTestSupport.h"
#include "core/sharing/Quarantine.h"
#include "core/transfer/testing/RolledBackAnswers.h"
#include "core/wire/Changes.h"
#include "core/wire/FolderFileBodies.h"
#include "crypto/DropCrypto.h"
#include "crypto/MasterKey.h"
#include "crypto/TWCrypto.h"
#include "crypto/TWCryptoError.h"

namespace tw {
namespace {

namespace fs = std::filesystem;
using Kind = APIError::Kind;

// Plain and encrypted chunk sizes. Encryption adds 16 bytes to a chunk: the ranges expected below
// give 10485776 bytes for a full one and 17 for a chunk holding a single byte.
constexpr std::int64_t kChunk = TWCrypto::effectiveChunkSize;
constexpr std::int64_t kEncChunk = TWCrypto::effectiveEncChunkSize;

// The same seed gives the same bytes on each run, so a failure can be repeated; each character is
// the low byte of one generated number.
std::string randomContent(std::size_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  std::mt19937 random(seed);
  for (auto& c : out) c = static_cast<char>(random());
  return out;
}

// A file that cannot be opened reads as an empty string, so a comparison with real contents fails
// instead of throwing.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates the parent directories too; for several tests this is what first makes `out_`.
void writeFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Names in `directory` of the download's temporary files.
std::vector<std::string> partialFiles(const fs::path& directory) {
  std::vector<std::string> out;
  // With an error code a missing directory gives an empty list instead of an exception, so "no
  // temporary files" also holds where the directory was not made.
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(directory, error)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(".tarnwell-", 0) == 0) out.push_back(name);
  }
  return out;
}

// The order of a directory listing is unspecified, so callers compare a count or a single name.
std::vector<std::string> entriesOf(const fs::path& directory) {
  std::vector<std::string> out;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(directory, error)) {
    out.push_back(entry.path().filename().string());
  }
  return out;
}

// Returns a copy of the exception so that a test can examine its details. An exception of another
// type passes through and fails the test; if nothing is thrown there is no `E` to return, so the
// failure is recorded and the test is left by a `logic_error`.
template <class E, class F>
E thrown(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e;
  }
  ADD_FAILURE() << "nothing thrown";
  throw std::logic_error("nothing thrown");
}

std::optional<std::string> quarantineOf(const fs::path& file) {
  char buffer[256];
  const ssize_t n = ::getxattr(file.c_str(), std::string(Quarantine::attributeName).c_str(), buffer,
                               sizeof buffer);
  // A missing attribute and a value longer than the buffer both end up here as "none". The
  // attribute value carries no terminating null, so the string below is built from the returned
  // length.
  if (n < 0) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

// Each test gets a service signed up with a new account, so listings and versions start from a
// known state and tests do not meet in a shared root folder.
class TarnwellServiceDownloadE2ETest : public testing_support::ServiceE2E {
 protected:
  void SetUp() override {
    ServiceE2E::SetUp();
    service_ = makeService();
    signUp(*service_, freshEmail("download"));
    root_ = *service_->rootFolderId();
    out_ = scratch() / "out";
  }

  // Sources lie in a directory of their own, so that listings of `out_` show only what the
  // downloads put there.
  RemoteFile upload(const std::string& name, const std::string& content,
                    const std::optional<std::string>& folderId = std::nullopt) {
    return testing_support::uploadFile(*service_, scratch() / "sources", folderId.value_or(root_),
                                       name, content);
  }

  MasterKey masterKey() const { return *service_->vault()->masterKey(); }

  // Seals changed metadata for the file on the server.
  void changeMeta(const std::string& fileId, const std::function<void(FileMeta&)>& change) {
    const MasterKey mk = masterKey();
    // The record is read first because its version is the base that the update names and its
    // metadata the starting point for `change`. The content is left alone, so metadata and content
    // can be made to disagree.
    const RemoteFile file = service_->api()->file(fileId);
    FileMeta meta = *mk.openMeta(file.metaEnc).fileMeta();
    change(meta);
    UpdateFileRequest update;
    update.metaEnc = mk.sealMeta(meta);
    // Derived from the changed metadata, so a new name and its index stay in step.
    update.nameBlindIndex = mk.nameBlindIndex(meta.name);
    update.baseVersion = file.version;
    service_->api()->updateFile(fileId, update);
  }

  // The next download information of the file is `info` as the server would never send it.
  void fakeDownloadInfo(const std::string& fileId, const DownloadInfo& info) {
    // The rule names one file's path, so rules for several files can wait side by side.
    fault({{"action", "raw"},
           {"method", "GET"},
           {"path", "/v1/files/" + fileId + "/download"},
           {"status", 200},
           {"contentType", "application/json"},
           {"body", info.toJSON().dump()}});
  }

  // The wildcard matches the blob of any file, so the rule strikes the next blob read, whichever
  // file it is for. Set it right before the read it is meant for.
  static void blobFault(JSON rule) {
    rule["method"] = "GET";
    rule["path"] = "/storage/blobs/*";
    fault(rule);
  }

  static std::vector<testing::LoggedRequest> blobReads() {
    std::vector<testing::LoggedRequest> out;
    for (auto& r : requests()) {
      if (r.is("GET", "/storage/blobs/")) out.push_back(std::move(r));
    }
    return out;
  }

  static std::vector<std::string> ranges() {
    std::vector<std::string> out;
    // A read without a range header shows up as an empty string, so fetching the whole blob would
    // be noticed in a comparison.
    for (const auto& r : blobReads()) out.push_back(r.header("range").value_or(""));
    return out;
  }

  // The last byte of a range is inclusive, hence the -1. For an encrypted size of 10485793, chunk
  // 1 starts at 10485776 and its end is the smaller of 10485793 and 20971552, less one:
  // "bytes=10485776-10485792".
  static std::string range(std::int64_t chunk, std::int64_t encryptedSize) {
    const std::int64_t start = chunk * kEncChunk;
    return "bytes=" + std::to_string(start) + "-" +
           std::to_string(std::min(encryptedSize, start + kEncChunk) - 1);
  }

  // Requests to exactly `path`; with `status`, only those answered so.
  static int countRequests(const std::string& method, const std::string& path,
                           std::optional<int> status = std::nullopt) {
    const auto all = requests();
    return static_cast<int>(std::count_if(all.begin(), all.end(), [&](const auto& r) {
      return r.method == method && r.path == path && (!status || r.status == *status);
    }));
  }

  std::shared_ptr<TarnwellService> service_;
  std::string root_;
  // Left uncreated by `SetUp`: the download makes its destination's folder itself, and tests that
  // need the directory earlier create it.
  fs::path out_;
};

// --- download ----------------------------------------------------------------------------------

TEST_F(TarnwellServiceDownloadE2ETest, NoChunksGiveAnEmptyFileWithoutReadingTheBlob) {
  const RemoteFile empty = upload("empty.txt", "");
  const RemoteFile full = upload("one.txt", "x");
  // Both files are announced with no chunks, which is true of the empty one only.
  for (const RemoteFile* file : {&empty, &full}) {
    DownloadInfo info = service_->api()->downloadInfo(file->id);
    info.chunkCount = 0;
    fakeDownloadInfo(file->id, info);
  }
  clearLog();
  int calls = 0;
  const auto progress = [&](std::int64_t, std::int64_t) { ++calls; };
  const IndexItem item = service_->download(empty.id, out_ / "empty.txt", progress);
  EXPECT_EQ(item.id, empty.id);
  EXPECT_EQ(item.name, "empty.txt");
  EXPECT_TRUE(fs::is_regular_file(out_ / "empty.txt"));
  EXPECT_EQ(fs::file_size(out_ / "empty.txt"), 0u);

  // Empty content must still be what the metadata describes.
  const auto error =
      thrown<TWCryptoError>([&] { service_->download(full.id, out_ / "one.txt", progress); });
  // Zero bytes do not have the digest of "x". The check comes after the temporary file was made,
  // so this case also covers its removal.
  EXPECT_EQ(error.errorCase(), TWCryptoError::Case::hashMismatch);
  EXPECT_FALSE(fs::exists(out_ / "one.txt"));
  EXPECT_TRUE(partialFiles(out_).empty());
  EXPECT_TRUE(blobReads().empty());
  // Progress is reported once per written chunk, so without chunks it is not reported at all.
  EXPECT_EQ(calls, 0);
}

// The two sizes sit on either side of the chunk boundary: exactly one full chunk must not lead to
// a second, empty read, and one byte more must.
TEST_F(TarnwellServiceDownloadE2ETest, ChunksAreReadByTheirExactRanges) {
  const struct {
    std::int64_t size;
    std::vector<std::string> ranges;
  } cases[] = {
      {kChunk, {"bytes=0-10485775"}},
      {kChunk + 1, {"bytes=0-10485775", "bytes=10485776-10485792"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string content = randomContent(static_cast<std::size_t>(c.size), 7);
    const RemoteFile file = upload("big.bin", content);
    const fs::path destination = out_ / "big.bin";
    writeFile(destination, "the previous contents");
    clearLog();
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    const IndexItem item = service_->download(
        file.id, destination,
        [&](std::int64_t written, std::int64_t total) { progress.emplace_back(written, total); });
    EXPECT_EQ(ranges(), c.ranges);
    EXPECT_EQ(readFile(destination), content);
    EXPECT_TRUE(partialFiles(out_).empty());
    // The total is the plain size from the metadata, not the encrypted size. One full chunk gives
    // a single call with both numbers equal; one byte more gives (kChunk, kChunk + 1) and then
    // (kChunk + 1, kChunk + 1).
    std::vector<std::pair<std::int64_t, std::int64_t>> expected = {
        {std::min(c.size, kChunk), c.size}};
    if (c.size > kChunk) expected.emplace_back(c.size, c.size);
    EXPECT_EQ(progress, expected);
    EXPECT_EQ(item.id, file.id);
    EXPECT_EQ(service_->index()->item(file.id)->blobId, file.blobId);
    // Outside the container the file gets the mode of any new file there.
    EXPECT_EQ(testing_support::modeOf(destination), userFileMode());
  }
}

TEST_F(TarnwellServiceDownloadE2ETest, RefusedURLIsRefreshedOncePerChunk) {
  // Three chunks, so that the refused one in the middle has a chunk before it and one after it.
  const std::string content = randomContent(2 * kChunk + 9, 8);
  const RemoteFile file = upload("r.bin", content);
  const std::string infoPath = "/v1/files/" + file.id + "/download";

  // A status rule after the first chunk: that chunk's URL is replaced once.
  for (const int status : {403, 410}) {
    SCOPED_TRACE(status);
    clearLog();
    const fs::path destination = out_ / ("r" + std::to_string(status));
    // The progress callback runs after a chunk is written and before the next is requested. A rule
    // set when `written` equals one chunk therefore strikes the first request for chunk 1.
    service_->download(file.id, destination, [&](std::int64_t written, std::int64_t) {
      if (written == kChunk) blobFault({{"action", "status"}, {"status", status}});
    });
    EXPECT_EQ(readFile(destination), content);
    // One request at the start and one for the replacement URL.
    EXPECT_EQ(countRequests("GET", infoPath), 2);
    EXPECT_EQ(ranges(), (std::vector<std::string>{
                            range(0, file.encryptedSize), range(1, file.encryptedSize),
                            range(1, file.encryptedSize), range(2, file.encryptedSize)}));
  }

  // The server's clock passes the URL's lifetime: the refreshed URL serves the later chunks.
  clearLog();
  service_->download(file.id, out_ / "late", [&](std::int64_t written, std::int64_t) {
    if (written == kChunk) {
      ASSERT_EQ(control().call("POST", "/__control/clock", JSON{{"advanceSeconds", 3601}}).status,
                200);
    }
  });
  EXPECT_EQ(readFile(out_ / "late"), content);
  // (The access token expired too: one refused request is repeated after a renewal.)
  EXPECT_EQ(countRequests("GET", infoPath, 200), 2);
  // Read 1 is chunk 1 on the old URL and is refused; read 2 repeats it on the new URL; read 3 is
  // chunk 2, still on that new URL, with no further refresh.
  const auto reads = blobReads();
  ASSERT_EQ(reads.size(), 4u);
  EXPECT_EQ(reads[1].status, 403);
  EXPECT_EQ(reads[1].target, reads[0].target);
  EXPECT_NE(reads[2].target, reads[0].target);
  EXPECT_EQ(reads[3].target, reads[2].target);
  EXPECT_EQ(reads[3].status, 206);

  // A second refusal of the same chunk ends the download.
  for (const auto& refusal : {std::pair{403, Kind::forbidden}, std::pair{410, Kind::expired}}) {
    const fs::path destination = out_ / "twice";
    writeFile(destination, "kept");
    const auto error = thrown<APIError>([&] {
      service_->download(file.id, destination, [&](std::int64_t written, std::int64_t) {
        if (written == kChunk) {
          // A count of two covers the first attempt and its repetition. The repetition runs inside
          // the handler of the first refusal, so its own error is not caught there and ends the
          // download.
          blobFault({{"action", "status"}, {"status", refusal.first}, {"count", 2}});
        }
      });
    });
    EXPECT_EQ(error.kind(), refusal.second);
    EXPECT_EQ(readFile(destination), "kept");
    EXPECT_TRUE(partialFiles(out_).empty());
  }
}

TEST_F(TarnwellServiceDownloadE2ETest, ContentThatFailsItsCheckLeavesTheOldDestination) {
  // Two different checks fail here: a flipped byte is caught when its chunk is decrypted, while
  // the second file decrypts well and fails only against the hash in its metadata.
  const RemoteFile flipped = upload("f.bin", randomContent(5000, 9));
  const RemoteFile misdescribed = upload("m.bin", randomContent(5000, 10));
  // Of the right length for a SHA-256 digest in hex, but not the digest of this content.
  changeMeta(misdescribed.id, [](FileMeta& meta) { meta.sha256 = std::string(64, 'a'); });

  const struct {
    const RemoteFile* file;
    bool flip;
  } cases[] = {{&flipped, true}, {&misdescribed, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file->id);
    const fs::path destination = out_ / "doc.bin";
    writeFile(destination, "previous");
    if (c.flip) blobFault({{"action", "flipByte"}});
    EXPECT_THROW(service_->download(c.file->id, destination), TWCryptoError);
    EXPECT_EQ(readFile(destination), "previous");
    EXPECT_TRUE(partialFiles(out_).empty());
  }
}

TEST_F(TarnwellServiceDownloadE2ETest, CancellingBetweenChunksLeavesNoTemporaryFile) {
  const RemoteFile file = upload("c.bin", randomContent(kChunk + 5, 11));
  const fs::path destination = out_ / "c.bin";
  writeFile(destination, "previous");
  std::stop_source stop;
  clearLog();
  // The stop is requested from the first progress call, and the loop looks at it before it asks
  // for chunk 1. One range in the log shows that the second chunk was not requested.
  EXPECT_THROW(service_->download(
                   file.id, destination, [&](std::int64_t, std::int64_t) { stop.request_stop(); },
                   stop.get_token()),
               CancellationError);
  EXPECT_EQ(ranges().size(), 1u);
  EXPECT_EQ(readFile(destination), "previous");
  EXPECT_TRUE(partialFiles(out_).empty());
}

TEST_F(TarnwellServiceDownloadE2ETest, ModificationDateComesFromMetadataWhenItParses) {
  const RemoteFile dated = upload("d.txt", "dated");
  changeMeta(dated.id, [](FileMeta& meta) { meta.mtime = "2021-03-04T05:06:07.250Z"; });
  service_->download(dated.id, out_ / "d.txt");
  const auto written = fs::last_write_time(out_ / "d.txt");
  // The file clock may count from another epoch than the system clock, so the time is converted
  // before it is compared. The value is in milliseconds, which keeps the .250 of the date under
  // test.
  const auto seconds = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::file_clock::to_sys(written).time_since_epoch())
                           .count();
  EXPECT_EQ(seconds, 1614834367250);

  const RemoteFile undated = upload("u.txt", "undated");
  changeMeta(undated.id, [](FileMeta& meta) { meta.mtime = "last Tuesday"; });
  // The margin of two seconds allows for file systems that store coarser times than the clock
  // gives. A date that does not parse is skipped, so the file keeps the time of its writing.
  const auto before = std::chrono::file_clock::now() - std::chrono::seconds(2);
  service_->download(undated.id, out_ / "u.txt");
  EXPECT_GE(fs::last_write_time(out_ / "u.txt"), before);
}

TEST_F(TarnwellServiceDownloadE2ETest, BadDownloadInformationFailsBeforeAnyFileIsTouched) {
  // Two chunks with an encrypted size of 10485776 + 21 = 10485797. A third chunk would start at
  // 20971552, far past that end.
  const RemoteFile file = upload("v.bin", randomContent(kChunk + 5, 12));
  const DownloadInfo real = service_->api()->downloadInfo(file.id);
  const struct {
    std::int64_t chunkCount;
    std::int64_t encryptedSize;
  } cases[] = {
      {-1, real.encryptedSize},
      {3, real.encryptedSize},          // the third chunk would start past the end
      {2, kEncChunk},                   // the second chunk would start at the end
      {INT64_MAX, real.encryptedSize},  // the range arithmetic overflows
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chunkCount);
    DownloadInfo bad = real;
    bad.chunkCount = c.chunkCount;
    bad.encryptedSize = c.encryptedSize;
    fakeDownloadInfo(file.id, bad);
    clearLog();
    // "never" does not exist beforehand. The download creates the folder only after the
    // information has been validated, so its absence afterwards proves the order.
    const fs::path destination = out_ / "never" / "v.bin";
    EXPECT_EQ(thrown<APIError>([&] { service_->download(file.id, destination); }).kind(),
              Kind::decoding);
    EXPECT_FALSE(fs::exists(out_ / "never"));
    EXPECT_TRUE(blobReads().empty());
  }
}

// The server answers with the first version's record or download information (its own key
// and blob, so the content would decrypt) while the index already holds the second version.
TEST_F(TarnwellServiceDownloadE2ETest, RolledBackVersionsFailTheIntegrityCheckAndWriteNothing) {
  const RemoteFile first = upload("r.txt", "first");
  // Taken before the second upload, since afterwards the server would answer with the newer
  // version.
  const RemoteFile firstRecord = service_->api()->file(first.id);
  const DownloadInfo firstInfo = service_->api()->downloadInfo(first.id);
  const RemoteFile second =
      testing_support::uploadFile(*service_, scratch() / "sources", root_, "r.txt", "second",
                                  service_->index()->item(first.id));
  // The cases below mean something only if the version went up and the index already holds the
  // higher one.
  ASSERT_GT(second.version, first.version);
  ASSERT_EQ(service_->index()->item(first.id)->version, second.version);

  for (const auto& c : testing_support::rolledBackAnswers(firstRecord, firstInfo)) {
    SCOPED_TRACE(c.what);
    fault(c.faultRule);
    clearLog();
    const fs::path destination = out_ / "never" / "r.txt";
    const auto e = thrown<TWCryptoError>([&] { service_->download(first.id, destination); });
    EXPECT_EQ(e.errorCase(), TWCryptoError::Case::hashMismatch);
    // The version known beforehand is the expected one and the older one from the answer the
    // actual one. A stale record is measured against the index, stale download information against
    // the record.
    EXPECT_EQ(e.expected(), "version " + std::to_string(second.version));
    EXPECT_EQ(e.actual(), "version " + std::to_string(first.version));
    EXPECT_EQ(countRequests("GET", c.path, 200), 1);  // the fault was the answer
    EXPECT_TRUE(blobReads().empty());
    EXPECT_FALSE(fs::exists(out_ / "never"));
    // A stale record is refused before it is applied, so the index must not have gone back to the
    // first version.
    EXPECT_EQ(service_->index()->item(first.id)->version, second.version);
  }
  // The server's own answers are the second version, which downloads.
  service_->download(first.id, out_ / "r.txt");
  EXPECT_EQ(readFile(out_ / "r.txt"), "second");
}

TEST_F(TarnwellServiceDownloadE2ETest, FailedFinalRenameKeepsTheOldDestination) {
  const RemoteFile file = upload("n.bin", randomContent(3000, 13));
  const fs::path destination = out_ / "n.bin";
  writeFile(destination, "previous");
  // Once the temporary file exists this thread loses the right to change the directory: its
  // file-system user becomes "nobody" (the process keeps its own), so the rename is refused
  // by the kernel as it would be for any user without write access.
  bool dropped = false;
  try {
    service_->download(file.id, destination, [&](std::int64_t, std::int64_t) {
      ASSERT_EQ(partialFiles(out_).size(), 1u);
      ::setfsuid(65534);
      // `setfsuid` returns the previous id and reports no failure. Calling it with -1 changes
      // nothing and returns the id in force, which shows whether the change took effect.
      dropped = static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) == 65534;
    });
    ADD_FAILURE() << "downloaded";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::permission_denied) << e.what();
  }
  ::setfsuid(0);
  // Checked only after the id is restored, so that a failure here does not leave the thread
  // without its rights. Leftover temporary files are not checked, because removing one needs the
  // same right to change the directory.
  ASSERT_TRUE(dropped);
  EXPECT_EQ(readFile(destination), "previous");
}

TEST_F(TarnwellServiceDownloadE2ETest, DirectoryAtTheDestinationIsReplacedByTheFile) {
  const RemoteFile file = upload("d.bin", "the file");
  const fs::path destination = out_ / "d.bin";
  // A plain rename cannot put a file over a directory, and this one is not even empty.
  writeFile(destination / "inner" / "old.txt", "old");
  service_->download(file.id, destination);
  EXPECT_EQ(readFile(destination), "the file");
  EXPECT_TRUE(partialFiles(out_).empty());
}

// --- refreshFolder and syncChanges -------------------------------------------------------------

TEST_F(TarnwellServiceDownloadE2ETest, RefreshFolderAppliesEveryPage) {
  const MasterKey mk = masterKey();
  const IndexItem folder = service_->createFolder("Many", root_, randomUUIDString());
  // Made on four threads at once: 2,499 requests one after another take long.
  std::vector<std::string> ids(2499);
  std::vector<std::thread> makers;
  for (std::size_t first = 0; first < 4; ++first) {
    // Each thread takes every fourth index, thread 1 for instance 1, 5, 9. No two write the same
    // element and the vector keeps its size, so no lock is needed.
    makers.emplace_back([&, first] {
      for (std::size_t i = first; i < ids.size(); i += 4) {
        CreateFolderRequest request;
        request.id = randomUUIDString();
        request.parentId = folder.id;
        // Adding 10000 gives each number five digits, so text order equals numeric order. The
        // alternating capital makes a case-sensitive sort fail: "item 10000" has to come before
        // "Item 10001".
        const std::string name = (i % 2 ? "Item " : "item ") + std::to_string(10000 + i);
        request.metaEnc = mk.sealMeta(FolderMeta(name));
        request.nameBlindIndex = mk.nameBlindIndex(name);
        ids[i] = service_->api()->createFolder(request).id;
      }
    });
  }
  // The threads refer to locals of this test and fill `ids`, so they must be done before either is
  // used further.
  for (auto& maker : makers) maker.join();
  const RemoteFile file = upload("A file.txt", "file", folder.id);

  clearLog();
  const std::vector<IndexItem> children = service_->refreshFolder(folder.id);
  // The 2500 children arrive in three pages; stopping after the first would lose most of them.
  EXPECT_EQ(countRequests("GET", "/v1/folders/" + folder.id + "/children"), 3);
  ASSERT_EQ(children.size(), 2500u);
  EXPECT_EQ(children.back().id, file.id);  // folders first
  // The last element is left out because it is the file: "A file.txt" would come before the
  // folders by name alone. The strict comparison also rules out a child listed twice.
  for (std::size_t i = 1; i + 1 < children.size(); ++i) {
    ASSERT_LT(Text::lowercased(children[i - 1].name), Text::lowercased(children[i].name)) << i;
  }

  // The folders were created through the API directly, so the index can know them only from the
  // refresh.
  EXPECT_TRUE(std::all_of(ids.begin(), ids.end(), [&](const std::string& id) {
    const auto item = service_->index()->item(id);
    return item && !item->isDeleted() && item->parentId == folder.id;
  }));
}

TEST_F(TarnwellServiceDownloadE2ETest, RefreshFolderMarksChildrenTheServerNoLongerLists) {
  const IndexItem folder = service_->createFolder("Small", root_, randomUUIDString());
  const RemoteFile a = upload("a.txt", "a", folder.id);
  const RemoteFile b = upload("B.txt", "b", folder.id);
  const IndexItem sub = service_->createFolder("sub", folder.id, randomUUIDString());
  ASSERT_EQ(service_->refreshFolder(folder.id).size(), 3u);

  // Deleted through the API and not the service, so the index still holds the file as live until
  // the next refresh.
  service_->api()->deleteFile(a.id);
  std::vector<std::string> names;
  for (const auto& child : service_->refreshFolder(folder.id)) names.push_back(child.name);
  EXPECT_EQ(names, (std::vector<std::string>{"sub", "B.txt"}));
  // The entry is marked and not removed, so looking it up by id still succeeds.
  EXPECT_TRUE(service_->index()->item(a.id)->isDeleted());

  // An empty listing marks every live child deleted.
  service_->api()->deleteFile(b.id);
  service_->api()->deleteFolder(sub.id);
  EXPECT_TRUE(service_->refreshFolder(folder.id).empty());
  EXPECT_TRUE(service_->index()->item(b.id)->isDeleted());
  EXPECT_TRUE(service_->index()->item(sub.id)->isDeleted());
}

TEST_F(TarnwellServiceDownloadE2ETest, RefreshFolderOrdersFoldersFirstThenByLowerCaseName) {
  const IndexItem folder = service_->createFolder("Mixed", root_, randomUUIDString());
  for (const char* name : {"b.txt", "A.txt", "C.txt"}) upload(name, name, folder.id);
  for (const char* name : {"zeta", "Alpha"}) {
    service_->createFolder(name, folder.id, randomUUIDString());
  }
  std::vector<std::string> names;
  for (const auto& child : service_->refreshFolder(folder.id)) names.push_back(child.name);
  // Plain byte order would put "C.txt" before "b.txt", and without the folder rule "A.txt" would
  // come before "Alpha".
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "zeta", "A.txt", "b.txt", "C.txt"}));
}

TEST_F(TarnwellServiceDownloadE2ETest, SyncChangesRebuildsAFreshIndexFromTheSessionsRoot) {
  const RemoteFile file = upload("s.txt", "sync");
  // A second index file under the same session: the root folder is known, but nothing has been
  // synced into this index yet.
  auto fresh = makeService("fresh.sqlite");
  ASSERT_EQ(fresh->index()->lastSeq(), 0);
  clearLog();
  // No changes are returned, because the index is filled by listing folders from the root and not
  // from the change feed; the file's presence below shows that this happened.
  EXPECT_TRUE(fresh->syncChanges().empty());
  EXPECT_GT(fresh->index()->lastSeq(), 0);
  ASSERT_TRUE(fresh->index()->item(file.id).has_value());
  EXPECT_GE(countRequests("GET", "/v1/folders/" + root_ + "/children"), 1);
}

TEST_F(TarnwellServiceDownloadE2ETest, SyncChangesPullsWithoutSessionOrStoredRoot) {
  const RemoteFile file = upload("p.txt", "pull");
  auto fresh = makeService("fresh.sqlite");
  // The new index holds no root folder either, so without the session there is nothing from which
  // a listing could start.
  fresh->keychain()->remove(KeychainStore::Key::session);
  ASSERT_FALSE(fresh->rootFolderId().has_value());
  clearLog();
  const std::vector<Change> changes = fresh->syncChanges();
  EXPECT_FALSE(changes.empty());
  // With no root to list, the items must come from the change feed alone.
  EXPECT_EQ(countRequests("GET", "/v1/folders/" + root_ + "/children"), 0);
  EXPECT_GE(countRequests("GET", "/v1/changes"), 1);
  EXPECT_TRUE(fresh->index()->item(file.id).has_value());
}

// --- copies ------------------------------------------------------------------------------------

TEST_F(TarnwellServiceDownloadE2ETest, ChosenLocationIsReplacedWholeAndNotQuarantined) {
  const RemoteFile file = upload("report.pdf", "new contents");
  const struct {
    const char* name;
    std::function<void(const fs::path&)> prepare;
  } cases[] = {
      {"nothing there", [](const fs::path&) {}},
      {"a file", [](const fs::path& p) { writeFile(p, "old contents"); }},
      {"a directory", [](const fs::path& p) { writeFile(p / "inside.txt", "old"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path destination = out_ / "chosen" / "report.pdf";
    // The file is first placed beside the destination, and that step creates no directory, so the
    // parent has to exist already.
    fs::create_directories(destination.parent_path());
    c.prepare(destination);
    const IndexItem item = service_->downloadToChosenLocation(file.id, destination);
    EXPECT_EQ(item.id, file.id);
    EXPECT_EQ(readFile(destination), "new contents");
    EXPECT_EQ(testing_support::modeOf(destination), userFileMode());
    EXPECT_FALSE(quarantineOf(destination).has_value());
    // A single entry shows that the hidden file beside the destination was renamed into place and
    // not left over; the next check does the same for the work directory in the container.
    EXPECT_EQ(entriesOf(destination.parent_path()), std::vector<std::string>{"report.pdf"});
    EXPECT_TRUE(entriesOf(SharedContainer::plaintextTemp()).empty());
    fs::remove_all(destination);
  }
}

TEST_F(TarnwellServiceDownloadE2ETest, FileReceivedThroughADropLinkIsQuarantined) {
  fs::create_directories(out_);
  // The probe needs an existing directory, which is why `out_` is created first. Only "not
  // supported" skips the test; with another error it goes on, and the check of the mark decides.
  if (::setxattr(out_.c_str(), "user.tarnwell-probe", "1", 1, 0) != 0 && errno == ENOTSUP) {
    GTEST_SKIP() << "the file system of " << out_ << " has no user attributes";
  }
  const std::string content = randomContent(5000, 14);
  const RemoteFile received =
      testing_support::receiveDropFile(*service_, control(), root_, "Invoice.pdf", content);
  // The blob id alone decides whether the chosen copy is marked, so the test depends on this being
  // true.
  ASSERT_TRUE(DropCrypto::isReceivedBlob(received.blobId));

  const fs::path destination = out_ / "Invoice.pdf";
  writeFile(destination, "older");
  const IndexItem item = service_->downloadToChosenLocation(received.id, destination);
  EXPECT_EQ(item.name, "Invoice.pdf");
  EXPECT_EQ(readFile(destination), content);
  const auto value = quarantineOf(destination);
  ASSERT_TRUE(value.has_value());
  // The eight hex digits are matched by shape only, since this test does not fix their value.
  EXPECT_TRUE(std::regex_match(*value, std::regex("0081;[0-9a-f]{8};Tarnwell;"))) << *value;

  // The preview copy is never marked.
  const fs::path preview = service_->downloadForPreview(item);
  EXPECT_EQ(readFile(preview), content);
  EXPECT_FALSE(quarantineOf(preview).has_value());
}

TEST_F(TarnwellServiceDownloadE2ETest, PreviewNamesStayInsideTheirOwnDirectory) {
  const RemoteFile file = upload("preview.txt", "to look at");
  // The download goes by the item's id, so changing the name on a copy affects only what the
  // preview file is called.
  const IndexItem stored = *service_->index()->item(file.id);
  const fs::path tmpPlain = SharedContainer::plaintextTemp();
  const struct {
    std::string name;
    std::string expected;
  } cases[] = {
      {"a/b", "a\u2215b"}, {"   ", "Untitled"},        {".", "Untitled"},
      {"..", "Untitled"},  {"notes.txt", "notes.txt"},
  };
  std::set<fs::path> directories;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IndexItem item = stored;
    item.name = c.name;
    const fs::path preview = service_->downloadForPreview(item);
    EXPECT_EQ(preview.filename().string(), c.expected);
    // Two levels up must be the plaintext directory itself; an unchanged ".." would already have
    // led out of the preview's own directory.
    EXPECT_EQ(preview.parent_path().parent_path(), tmpPlain);
    const std::string directory = preview.parent_path().filename().string();
    EXPECT_TRUE(
        std::regex_match(directory, std::regex("[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}")))
        << directory;
    EXPECT_EQ(readFile(preview), "to look at");
    EXPECT_EQ(entriesOf(preview.parent_path()).size(), 1u);
    directories.insert(preview.parent_path());
  }
  // Three of the names become "Untitled", and separate directories keep those previews from
  // overwriting each other.
  EXPECT_EQ(directories.size(), std::size(cases));
}

TEST_F(TarnwellServiceDownloadE2ETest, FailedPreviewLeavesNoDirectory) {
  const RemoteFile file = upload("broken.txt", "broken");
  IndexItem missing = *service_->index()->item(file.id);
  // An id the server does not know, so the request for the record fails before the work directory
  // is created.
  missing.id = randomUUIDString();

  // Before anything is written (no such file), and after the directory was made (a byte
  // flipped in transit).
  EXPECT_EQ(thrown<APIError>([&] { service_->downloadForPreview(missing); }).kind(),
            Kind::notFound);
  blobFault({{"action", "flipByte"}});
  EXPECT_THROW(service_->downloadForPreview(*service_->index()->item(file.id)), TWCryptoError);
  // One look at the end covers both failures, since a directory left by either would still be
  // here.
  EXPECT_TRUE(entriesOf(SharedContainer::plaintextTemp()).empty());
}

}  // namespace
}  // namespace tw
