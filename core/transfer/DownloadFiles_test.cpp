// Tests of the local side of a download: the checks of the download information, the partial
// file and placing the finished file.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>

#include "core/api/APIError.h"
#include "core/foundation/Encoding.h"
#include "core/foundation/FileSystem.h"
#include "core/foundation/Naming.h"
#include "core/foundation/testing/ScratchDirectory.h"
#include "core/transfer/DownloadPipeline.h"
#include "core/transfer/DownloadPlacement.h"
#include "core/transfer/PartialDownloadFile.h"
#include "core/transfer/TransferQueueErrors.h"
#include "crypto/B64.h"
#include "crypto/ChunkCrypto.h"
#include "crypto/TWCrypto.h"
#include "crypto/TWCryptoError.h"

namespace tw {
namespace {

namespace fs = std::filesystem;

// Each test works in its own scratch directory, so fixed file names cannot clash between tests.
// The helpers read and write whole files as raw bytes, which lets a test compare exact content.
class DownloadFilesTest : public ::testing::Test {
 protected:
  static void write(const fs::path& path, const std::string& text) {
    // The temporary stream closes at the end of the statement, so the bytes are in the file before
    // the caller goes on.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Hex text, the form in which `place` and the decryptor's `finish` take the expected digest.
  static std::string sha(const std::string& text) {
    return hexString(TWCrypto::sha256(bytesOf(text)));
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  // Must stay declared before `dir_`, which is initialised from it.
  testing_support::ScratchDirectory scratch_{"tw-dlfiles"};
  const fs::path dir_ = scratch_.path();
};

TEST_F(DownloadFilesTest, DestinationsMustNameOneExactPath) {
  // Three dots are an ordinary name, unlike "." and "..", and a space or a leading dot is fine
  // too.
  for (const std::string ok : {"/a", "/home/u/Docs/report.pdf", "/a/.hidden", "/a/...", "/a b/c"}) {
    EXPECT_NO_THROW(DownloadPlacement::validateDestination(ok)) << ok;
  }
  // The last path is given its length of 6 because a plain literal would end at the NUL and become
  // the valid "/a/b".
  const std::array bad{
      std::string(""),          std::string("relative/file"), std::string("/"),
      std::string("/a//b"),     std::string("/a/b/"),         std::string("/a/./b"),
      std::string("/a/../etc"), std::string("/a/.."),         std::string("/a/b\0c", 6)};
  for (const auto& path : bad) {
    EXPECT_THROW(DownloadPlacement::validateDestination(path), TransferPermanentFailure) << path;
  }
}

TEST_F(DownloadFilesTest, PartialFileNameAndMode) {
  // The partial file lies in the destination's own folder, so placing it can be a rename. Its name
  // carries the id and must be one that `Naming::isIgnored` accepts.
  const fs::path temp = PartialDownloadFile::pathFor(dir_ / "sub" / "report.pdf", "ABC-1");
  EXPECT_EQ(temp, dir_ / "sub" / ".tarnwell-ABC-1.partial");
  EXPECT_TRUE(Naming::isIgnored(temp.filename().string()));

  // Constructing the object is enough to create the file: empty, and readable by its owner alone
  // until it is placed.
  const fs::path path = PartialDownloadFile::pathFor(dir_ / "x", "id");
  { PartialDownloadFile file(path); }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
}

// The resume point over a kept file, with chunks of 10 bytes.
TEST_F(DownloadFilesTest, ResumeKeepsWholeChunksButNeverTheLast) {
  struct Case {
    std::int64_t kept;  // bytes in the file
    std::int64_t chunkCount;
    std::int64_t k;  // chunks reused
  };
  // In each case k is the smaller of the whole chunks kept and chunkCount - 1. For 25 bytes and 4
  // chunks that is min(2, 3) = 2; for 50 bytes and 3 chunks it is min(5, 2) = 2.
  const std::array cases{
      Case{0, 1, 0},   // nothing yet
      Case{25, 4, 2},  // two whole chunks and a piece: cut to 20
      Case{30, 3, 2},  // the whole file: the last chunk is fetched again
      Case{9, 3, 0},   // not even one chunk
      Case{50, 3, 2},  // more than the file holds
      Case{10, 1, 0},  // a one-chunk file always starts over
  };
  const Bytes fk(32, 7);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.kept) + " bytes, " + std::to_string(c.chunkCount) + " chunks");
    const fs::path path = dir_ / "p.partial";
    std::string content;
    // Neighbouring bytes differ, so a cut at the wrong place shows up in the final comparison.
    for (std::int64_t i = 0; i < c.kept; ++i) content.push_back(static_cast<char>('a' + i % 26));
    write(path, content);

    ChunkDecryptor decryptor(fk, c.chunkCount);
    PartialDownloadFile file(path);
    // Resuming must also move the decryptor on: it expects chunk k next and has already counted
    // the k * 10 kept bytes.
    EXPECT_EQ(file.resume(decryptor, 10), c.k);
    EXPECT_EQ(decryptor.nextIndex(), c.k);
    EXPECT_EQ(decryptor.plainBytes(), c.k * 10);
    // Shows that the file was cut and that writing goes on at the cut. With 25 bytes kept, the
    // result is the first 20 bytes and "XY", 22 in all.
    file.append(bytesOf("XY"));
    file.finish();
    EXPECT_EQ(read(path), content.substr(0, static_cast<std::size_t>(c.k * 10)) + "XY");
  }
}

// Downloading with resumes through the real chunk format: kept plaintext rebuilds the running
// digest, so the whole-file check passes; altered kept plaintext fails it.
TEST_F(DownloadFilesTest, ResumedDigestCoversKeptAndFetchedChunks) {
  const std::int64_t chunkSize = 16;
  std::string plain(70, 'q');
  // Multiples of 7 do not repeat modulo 256 within 70 steps, so all bytes differ and a swapped or
  // repeated chunk could not go unnoticed.
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>(i * 7);
  const Bytes fk(32, 3);
  const std::int64_t n =
      ChunkCrypto::chunkCount(static_cast<std::int64_t>(plain.size()), chunkSize);
  // Stands in for the server's stored object. `substr` stops at the end of the text, so chunk 4,
  // which starts at 64, has only 6 bytes.
  auto chunk = [&](std::int64_t i) {
    const auto piece =
        plain.substr(static_cast<std::size_t>(i * chunkSize), static_cast<std::size_t>(chunkSize));
    return ChunkCrypto::encryptChunk(fk, i, n, bytesOf(piece));
  };

  for (const bool alter : {false, true}) {
    SCOPED_TRACE(alter ? "altered" : "intact");
    const fs::path path = dir_ / "resume.partial";
    std::string kept = plain.substr(0, 40);  // two whole chunks and half of the third
    // Byte 5 lies in the first chunk, which is reused and not fetched again. Only the digest over
    // the whole file can reveal the change.
    if (alter) kept[5] ^= 1;
    write(path, kept);

    ChunkDecryptor decryptor(fk, n);
    PartialDownloadFile file(path);
    // With 40 bytes kept the loop starts at chunk 2: the file is cut to 32 bytes and the half
    // chunk is fetched whole.
    for (std::int64_t i = file.resume(decryptor, chunkSize); i < n; ++i) {
      file.append(decryptor.decrypt(i, chunk(i)));
    }
    file.finish();
    if (alter) {
      // The fetched chunks all decrypt without error even here; the mismatch appears only when the
      // digest is compared.
      EXPECT_THROW(decryptor.finish(sha(plain)), TWCryptoError);
    } else {
      EXPECT_EQ(decryptor.finish(sha(plain)), sha(plain));
      EXPECT_EQ(read(path), plain);
    }
  }
}

TEST_F(DownloadFilesTest, ModificationDateIsSet) {
  const fs::path path = dir_ / "m";
  { PartialDownloadFile(path).finish(); }
  // The quarter second checks that the fraction reaches the file and is not cut to whole seconds.
  EXPECT_TRUE(PartialDownloadFile(path).setModificationDate(Date{1700000000.25}));
  EXPECT_NEAR(LocalStat::of(path)->mtime, 1700000000.25, 1e-6);
  // A date far outside the range of file times is reported as false, not thrown.
  EXPECT_FALSE(PartialDownloadFile(path).setModificationDate(Date{1e300}));
}

// Placing under each collision rule. The download holds "new"; the destination may hold
// something else.
TEST_F(DownloadFilesTest, CollisionRules) {
  using Collision = DownloadJob::Collision;
  // The same fixed time goes to `place` below, so the conflict name worked out here is the one it
  // must choose.
  const Date now{1736000000};  // 2025-01-04 UTC
  const std::string conflict = Naming::conflictCopyName("doc.txt", "Mac", now);

  struct Case {
    std::string what;
    std::optional<std::string> local;  // the destination's content; none: no file
    bool guardMatches;
    Collision collision;
    std::vector<std::string> takenNames;  // conflict names already used
    std::optional<std::string> movedTo;   // expected name of the moved-aside file
  };
  // The cases separate the reasons for leaving no copy: nothing there, a matching guard, the
  // overwrite rule, or equal content. Only a changed file with other content is moved aside, and
  // taken names are passed over: the plain name, then number 2, then 3.
  const std::vector<Case> cases{
      {"no local file", std::nullopt, false, Collision::conflictCopy, {}, std::nullopt},
      {"unchanged since the guard", "old", true, Collision::conflictCopy, {}, std::nullopt},
      {"overwrite a changed file", "edited", false, Collision::overwrite, {}, std::nullopt},
      {"changed but same content", "new", false, Collision::conflictCopy, {}, std::nullopt},
      {"changed: moved aside", "edited", false, Collision::conflictCopy, {}, conflict},
      {"conflict name taken twice",
       "edited",
       false,
       Collision::conflictCopy,
       {conflict, Naming::numbered(conflict, 2)},
       Naming::numbered(conflict, 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Start from an empty folder, since a conflict copy left by the case before would change the
    // name chosen next.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const fs::path destination = dir_ / "doc.txt";
    const fs::path temp = dir_ / ".tarnwell-t.partial";
    write(temp, "new");
    std::optional<LocalStat> guard;
    if (c.local) {
      write(destination, *c.local);
      guard = LocalStat::of(destination);
      // Setting the guard's time back 10 seconds makes the file look modified since the caller
      // last saw it, without waiting or touching the file.
      if (!c.guardMatches) guard->mtime -= 10;
    }
    for (const auto& name : c.takenNames) write(dir_ / name, "taken " + name);

    // The device name is needed only for a conflict name, so it must be asked for once when a file
    // is moved aside and not at all otherwise.
    int deviceAsked = 0;
    const auto moved = DownloadPlacement::place({temp, destination, guard, c.collision, sha("new"),
                                                 [&] {
                                                   ++deviceAsked;
                                                   return std::string("Mac");
                                                 },
                                                 now});
    EXPECT_EQ(read(destination), "new");
    EXPECT_FALSE(fs::exists(temp));
    if (c.movedTo) {
      ASSERT_TRUE(moved.has_value());
      EXPECT_EQ(*moved, (dir_ / *c.movedTo).string());
      // The user's edited content has to survive under the new name.
      EXPECT_EQ(read(*moved), *c.local);
      EXPECT_EQ(deviceAsked, 1);
    } else {
      EXPECT_FALSE(moved.has_value());
      EXPECT_EQ(deviceAsked, 0);
    }
    // Conflict names already in use belong to earlier copies, which must not be overwritten.
    for (const auto& name : c.takenNames) EXPECT_EQ(read(dir_ / name), "taken " + name);
  }
}

TEST_F(DownloadFilesTest, LinksAtTheDestinationAreMovedNotFollowed) {
  const fs::path target = dir_ / "target.txt";
  write(target, "new");  // even with the downloaded content behind it
  const fs::path destination = dir_ / "doc.txt";
  fs::create_symlink(target, destination);
  const fs::path temp = dir_ / ".tarnwell-t.partial";
  write(temp, "new");

  // No guard is given, so whatever is at the destination counts as changed. Equal content behind
  // the link must not make it pass as the same file.
  const auto moved = DownloadPlacement::place(
      {temp, destination, std::nullopt, DownloadJob::Collision::conflictCopy, sha("new"),
       [] { return std::string("Mac"); }, Date{1736000000}});
  ASSERT_TRUE(moved.has_value());
  // The link itself carries the conflict name now, and a regular file stands in its place.
  EXPECT_TRUE(fs::is_symlink(*moved));
  EXPECT_FALSE(fs::is_symlink(destination));
  EXPECT_EQ(read(target), "new");
}

TEST_F(DownloadFilesTest, AFailedRenameIsARetryableTransportError) {
  // The destination is a directory that must be replaced: rename(2) refuses.
  const fs::path destination = dir_ / "folder";
  fs::create_directories(destination / "inside");
  const fs::path temp = dir_ / ".tarnwell-t.partial";
  write(temp, "new");
  try {
    // Overwriting skips the collision checks, so the rename is what meets the directory.
    DownloadPlacement::place({temp, destination, std::nullopt, DownloadJob::Collision::overwrite,
                              sha("new"), [] { return std::string("Mac"); }, Date{0}});
    FAIL() << "placed";
  } catch (const APIError& e) {
    EXPECT_EQ(e.kind(), APIError::Kind::transport);
    EXPECT_TRUE(e.retryable());
    EXPECT_EQ(e.text(), "could not move file into place (errno " + std::to_string(EISDIR) + ")");
  }
  // Nothing is lost on failure: the partial file stays for another try and the directory keeps its
  // content.
  EXPECT_TRUE(fs::exists(temp));
  EXPECT_TRUE(fs::exists(destination / "inside"));
}

TEST_F(DownloadFilesTest, ANameLongerThanTheFolderTakesIsTooLong) {
  const FileDescriptor directory(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(directory.valid());
  // The limit is asked of the folder because it depends on the file system. Where it is 255, a
  // name of 255 bytes passes and one of 256 is refused.
  const long longest = ::fpathconf(directory.get(), _PC_NAME_MAX);
  ASSERT_GT(longest, 0);
  const auto size = static_cast<std::size_t>(longest);
  EXPECT_EQ(DownloadPlacement::nameTooLong(directory.get(), "report.pdf"), std::nullopt);
  EXPECT_EQ(DownloadPlacement::nameTooLong(directory.get(), std::string(size, 'a')), std::nullopt);
  const auto tooLong = DownloadPlacement::nameTooLong(directory.get(), std::string(size + 1, 'a'));
  ASSERT_TRUE(tooLong);
  // Searching backwards from position 0 can match only at the start, so this checks the beginning
  // of the message and leaves the rest open.
  EXPECT_EQ(tooLong->rfind("File name too long: its name has " + std::to_string(size + 1) +
                               " bytes and this folder takes at most " + std::to_string(size),
                           0),
            0u)
      << *tooLong;
}

// Unlike `place`, `replace` gives way to nothing at the destination, not even a directory with
// content, and keeps no copy of it.
TEST_F(DownloadFilesTest, ReplaceTakesTheDestinationsPlaceWhateverIsThere) {
  const struct {
    const char* what;
    std::function<void(const fs::path&)> prepare;
  } cases[] = {
      {"nothing", [](const fs::path&) {}},
      {"a file", [](const fs::path& p) { write(p, "old"); }},
      {"a link",
       [this](const fs::path& p) {
         write(dir_ / "target", "target");
         fs::create_symlink(dir_ / "target", p);
       }},
      {"a directory",
       [](const fs::path& p) {
         fs::create_directories(p / "inside");
         write(p / "inside" / "x", "x");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path destination = dir_ / "report.pdf";
    c.prepare(destination);
    const fs::path temp = dir_ / ".tarnwell-r.partial";
    write(temp, "new");
    DownloadPlacement::replace(temp, destination);
    EXPECT_EQ(read(destination), "new");
    EXPECT_FALSE(fs::is_symlink(destination));
    EXPECT_FALSE(fs::exists(temp));
    // Clears the place for the next case; the link's target stays for the check after the loop.
    fs::remove(destination);
  }
  EXPECT_EQ(read(dir_ / "target"), "target");  // a link is replaced, never followed

  // A failed rename leaves the destination as it was.
  write(dir_ / "kept", "kept");
  EXPECT_THROW(DownloadPlacement::replace(dir_ / "missing", dir_ / "kept"), std::system_error);
  EXPECT_EQ(read(dir_ / "kept"), "kept");
}

TEST(DownloadPipelineTest, DownloadInformationMustDescribeChunksInsideTheObject) {
  // Chunk i starts at i * stride, and the last one must start before the object ends. Two chunks
  // need more than one stride: stride + 1 passes, while stride alone does not.
  constexpr std::int64_t stride = TWCrypto::effectiveEncChunkSize;
  const struct {
    std::int64_t chunkCount, encryptedSize;
    bool valid, validWithNoChunksAllowed;
  } cases[] = {
      {1, 16, true, true},
      {2, stride + 1, true, true},
      {2, stride, false, false},  // the second chunk would start at the end
      {0, 0, false, true},
      {0, 16, false, true},
      {-1, 16, false, false},
      {INT64_MAX, INT64_MAX, false, false},  // chunk starts beyond 64 bits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.chunkCount) + " " + std::to_string(c.encryptedSize));
    // Allowing no chunks lets through a count of exactly 0, whatever the size; -1 stays refused,
    // as does a count whose last start overflows.
    for (const bool allowNoChunks : {false, true}) {
      const bool valid = allowNoChunks ? c.validWithNoChunksAllowed : c.valid;
      try {
        DownloadPipeline::validate(c.chunkCount, c.encryptedSize, allowNoChunks);
        // Reached only when `validate` accepted the values; a refusal goes to the handler, which
        // also demands the decoding kind.
        EXPECT_TRUE(valid) << allowNoChunks;
      } catch (const APIError& e) {
        EXPECT_FALSE(valid) << allowNoChunks;
        EXPECT_EQ(e.kind(), APIError::Kind::decoding);
      }
    }
  }
}

}  // namespace
}  // namespace tw
