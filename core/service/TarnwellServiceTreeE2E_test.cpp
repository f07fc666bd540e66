// Tree changes, the trash view and the version history of the facade, end to end against the
// local test server.

#include <gtest/gtest.h>
#include <vips/vips.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/foundation/Encoding.h"
#include "core/foundation/Naming.h"
#include "core/foundation/TWJSON.h"
#include "core/foundation/UUID.h"
#include "core/foundation/testing/Eventually.h"
#include "core/index/LocalIndex.h"
#include "core/keychain/KeyVault.h"
#include "core/service/testing/RemoteFiles.h"
#include "core/service/testing/ServiceTestSupport.h"
#include "core/sharing/ShareManager.h"
#include "core/transfer/TransferQueue.h"
#include "core/transfer/UploadJob.h"
#include "core/wire/FolderFileBodies.h"
#include "crypto/EntryMeta.h"
#include "crypto/LinkKey.h"
#include "crypto/MasterKey.h"

namespace tw::testing_support {
namespace {

namespace fs = std::filesystem;

// A signed-up service with its root folder, and helpers to read what it sent.
class ServiceTreeE2E : public ServiceE2E {
 protected:
  // The base sets up first, since the service is made from it. Signing up yields the root folder's
  // id and puts the master key in the vault; the tests use that key to open what was sent and to
  // seal records of their own.
  void SetUp() override {
    ServiceE2E::SetUp();
    service_ = makeService();
    root_ = signUp(*service_, freshEmail("tree")).session.rootFolderId;
    mk_ = service_->vault()->masterKey();
    ASSERT_TRUE(mk_.has_value());
  }

  // Reverse order of SetUp: the queue stops while the service still exists, and the base is torn
  // down last.
  void TearDown() override {
    service_->queue()->stop();
    service_.reset();
    ServiceE2E::TearDown();
  }

  // Without a parent the folder goes under the root. Being made through the service, it gets a
  // safe and, on a clash, numbered name.
  IndexItem folder(const std::string& name, const std::optional<std::string>& parent = {}) {
    return service_->createFolder(name, parent.value_or(root_), randomUUIDString());
  }

  fs::path writeFile(const std::string& name, const std::string& content) {
    const fs::path path = scratch() / "files" / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  // The job a queued upload's row holds.
  UploadJob queuedJob(const std::string& transferId) {
    // A missing row fails the test but gives back an empty job, so the checks after it still run
    // and report.
    const auto row = service_->index()->transfer(transferId);
    EXPECT_TRUE(row.has_value()) << transferId;
    if (!row) return {};
    return TWJSON::decode<UploadJob>(stringOf(row->payload));
  }

  // Uploads through the service's own queue and waits until the row is done; returns the file.
  IndexItem uploadThroughQueue(const fs::path& path, const std::optional<std::string>& name = {},
                               const std::optional<IndexItem>& existing = {}) {
    // Runs once per upload, so tests with several uploads call start on a queue that is already
    // running.
    service_->queue()->start();
    // A new version goes to its file's own folder, so an existing item must have a parent.
    const std::string id = service_->upload(path, existing ? *existing->parentId : root_, name,
                                            existing, false, TransferOrigin::manual(), false);
    std::optional<TransferRecord> row;
    // A failed row ends the wait too, so the check below can print its error at once instead of
    // the wait running out.
    EXPECT_TRUE(eventually([&] {
      row = service_->index()->transfer(id);
      return row && (row->state == TransferRecord::State::done ||
                     row->state == TransferRecord::State::failed);
    }));
    EXPECT_EQ(row->state, TransferRecord::State::done) << row->lastError.value_or("");
    // A new file takes the client's id from the job as its own id; a new version keeps the id of
    // the file it replaces.
    const std::string fileId = existing ? existing->id : queuedJob(id).clientFileId;
    const auto item = service_->index()->item(fileId);
    EXPECT_TRUE(item.has_value()) << fileId;
    return item.value_or(IndexItem{});
  }

  // The name sealed into a request body's "metaEnc".
  std::string sealedName(const JSON& body) {
    // Names leave the device only in sealed form, so a test has to open the body with the
    // account's key to see which name was sent.
    const auto sealed = Base64::decodeStrict(body.at("metaEnc").get<std::string>());
    EXPECT_TRUE(sealed.has_value());
    return mk_->openMeta(ByteView(*sealed)).name();
  }

  // The requests other than reads of the log, each with its method and path.
  static std::vector<testing::LoggedRequest> requestsTo(const std::string& method,
                                                        const std::string& pathPrefix) {
    // The order of the log is kept, so the first and last elements are the first and last requests
    // sent.
    std::vector<testing::LoggedRequest> out;
    for (auto& r : requests()) {
      if (r.is(method, pathPrefix)) out.push_back(std::move(r));
    }
    return out;
  }

  // Comparing the whole set of keys shows not only what a body holds but also that nothing else
  // was sent.
  static std::set<std::string> keysOf(const JSON& body) {
    std::set<std::string> keys;
    for (const auto& [key, value] : body.items()) keys.insert(key);
    return keys;
  }

  std::shared_ptr<TarnwellService> service_;
  std::string root_;
  // The account's key, taken from the vault at sign-up. SetUp stops the test when there is none,
  // so the tests use it without asking.
  std::optional<MasterKey> mk_;
};

// --- Tree changes ------------------------------------------------------------------------------

class TreeChangesE2ETest : public ServiceTreeE2E {};

TEST_F(TreeChangesE2ETest, FolderNamesAreMadeSafeAndClashesNumbered) {
  struct Case {
    std::string named;
    std::string stored;
    bool clash;  // a folder of that name exists first
  };
  // The slash is replaced by a three-byte UTF-8 character. The literal is split after it because a
  // hex escape takes every hex digit that follows, and "b" is one. The clash rows show where the
  // number goes: before an ending as in "Report (2).final", but at the end when the only dot leads
  // the name or the part after the dot contains a space.
  const std::vector<Case> cases = {
      {"a/b",
       "a\xE2\x88\x95"
       "b",
       false},
      {" \t\n ", "Untitled", false},
      {"Report.final", "Report (2).final", true},
      {".config", ".config (2)", true},
      {"notes.backup copy", "notes.backup copy (2)", true},
  };
  for (const auto& c : cases) {
    // The first folder takes the plain name, so the one made next must move on to attempt 2.
    if (c.clash) folder(c.named);
    const IndexItem made = folder(c.named);
    EXPECT_EQ(made.name, c.stored) << c.named;
    // The returned item and the stored row must agree, since createFolder returns what the index
    // made of the server's answer.
    EXPECT_EQ(service_->index()->item(made.id)->name, c.stored) << c.named;
    EXPECT_EQ(made.parentId, root_);
  }
}

TEST_F(TreeChangesE2ETest, FiftyClashesEndWithNameConflictAfterFiftyRequests) {
  // Fifty refusals match the limit of attempts in createFolder, so the last allowed attempt fails
  // as well and its error comes through.
  fault({{"action", "status"},
         {"method", "POST"},
         {"path", "/v1/folders"},
         {"count", 50},
         {"status", 409},
         {"code", "name_conflict"}});
  // Drops the requests of the sign-up, so the count below holds only this call's.
  clearLog();
  try {
    folder("Photos");
    FAIL() << "created";
  } catch (const APIError& error) {
    EXPECT_EQ(error.kind(), APIError::Kind::nameConflict);
  }
  const auto posts = requestsTo("POST", "/v1/folders");
  ASSERT_EQ(posts.size(), 50u);
  ASSERT_TRUE(posts.front().body && posts.back().body);
  // Attempt 1 sends the bare name and the numbers start at 2, so the fiftieth request carries
  // "(50)", not "(49)".
  EXPECT_EQ(sealedName(*posts.front().body), "Photos");
  EXPECT_EQ(sealedName(*posts[1].body), "Photos (2)");
  EXPECT_EQ(sealedName(*posts.back().body), "Photos (50)");
  // The server was never reached, so a later try with the rule used up creates the name as is.
  EXPECT_EQ(folder("Photos").name, "Photos");
}

TEST_F(TreeChangesE2ETest, TrashingAFolderSendsOneRequestAndStampsItsContents) {
  const IndexItem top = folder("Top");
  const IndexItem a = folder("A", top.id);
  const IndexItem b = folder("B", top.id);
  const IndexItem c = folder("C", a.id);
  const IndexItem outside = folder("Outside");
  // Counts C as well, which lies two levels down: the stamps below must reach the whole tree, not
  // just the direct children.
  ASSERT_EQ(service_->index()->descendants(top.id).size(), 3u);

  clearLog();
  // The contents are stamped with the device's clock, not the server's. Reading the clock on both
  // sides gives the range each stamp must fall in.
  const Date before = SystemClock::shared()->now();
  service_->trash(top);
  const Date after = SystemClock::shared()->now();

  const auto sent = requests();
  // The server is asked once for the whole folder; the contents are marked locally. With no link
  // on the folder, the share upkeep sends nothing either.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].is("DELETE", "/v1/folders/" + top.id));
  EXPECT_TRUE(service_->index()->item(top.id)->isDeleted());  // the server's record
  for (const auto& row : {a, b, c}) {
    const auto stamped = service_->index()->item(row.id)->deletedAt;
    ASSERT_TRUE(stamped.has_value()) << row.name;
    EXPECT_GE(*stamped, before) << row.name;
    EXPECT_LE(*stamped, after) << row.name;
  }
  // A sibling of the trashed folder shows that the stamps stay inside its tree.
  EXPECT_FALSE(service_->index()->item(outside.id)->isDeleted());

  // A file: one request, its own record, nothing else stamped.
  const IndexItem file = uploadThroughQueue(writeFile("f.txt", "file"));
  clearLog();
  // A file takes the other branch of trash, which looks for no descendants.
  service_->trash(file);
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_TRUE(requests()[0].is("DELETE", "/v1/files/" + file.id));
  EXPECT_TRUE(service_->index()->item(file.id)->isDeleted());
  EXPECT_FALSE(service_->index()->item(outside.id)->isDeleted());
}

TEST_F(TreeChangesE2ETest, RestoreBringsAnItemBack) {
  const IndexItem box = folder("Box");
  service_->trash(box);
  ASSERT_TRUE(service_->index()->item(box.id)->isDeleted());
  // The row is read again because the item from before the call does not carry the deletion.
  service_->restore(*service_->index()->item(box.id));
  // The record in the restore answer has no deletion time, and applying it replaces the trashed
  // row.
  EXPECT_FALSE(service_->index()->item(box.id)->isDeleted());
}

TEST_F(TreeChangesE2ETest, RestoreAppliesTheFileFirstAndSurvivesAFailedPull) {
  // Both records of the answer carry one id, so the row shows which was applied last.
  const std::string id = randomUUIDString();
  // The id is unknown to the server, so the whole answer is made by hand. The sizes fit together:
  // 4 bytes of content and one 16-byte tag make 20 in a single chunk.
  RemoteFile file;
  file.id = id;
  file.folderId = root_;
  file.metaEnc = mk_->sealMeta(FileMeta("back.txt", "text/plain", 4, std::string(64, 'a')));
  file.blobId = std::string(64, 'b');
  file.encryptedSize = 20;
  file.chunkCount = 1;
  file.wrappedFileKey = mk_->wrapFileKey(Bytes(32, 7));
  file.version = 1;
  RemoteFolder restoredFolder;
  restoredFolder.id = id;
  restoredFolder.parentId = root_;
  restoredFolder.metaEnc = mk_->sealMeta(FolderMeta("Back"));
  TrashRestoreResponse answer;
  answer.file = file;
  answer.folder = restoredFolder;
  // Replies in the server's place with both a file and a folder.
  fault({{"action", "raw"},
         {"method", "POST"},
         {"path", "/v1/trash/" + id + "/restore"},
         {"status", 200},
         {"contentType", "application/json"},
         {"body", TWJSON::encode(answer)}});
  // Makes the pull after the restore fail. The count is generous so that a pull asking more than
  // once still fails each time.
  fault({{"action", "status"},
         {"method", "GET"},
         {"path", "/v1/changes"},
         {"count", 10},
         {"status", 400},
         {"code", "bad_request"}});
  clearLog();

  // Only the id is filled in because restore reads nothing else from the item.
  IndexItem trashed;
  trashed.id = id;
  // Must not throw: by now the server has restored the item, and the failing pull is only a best
  // effort.
  service_->restore(trashed);

  const auto row = service_->index()->item(id);
  ASSERT_TRUE(row.has_value());
  // The folder was applied over the file's row, so the row ends as a folder named "Back".
  EXPECT_TRUE(row->isFolder);
  EXPECT_EQ(row->name, "Back");
  const auto pulls = requestsTo("GET", "/v1/changes");
  ASSERT_FALSE(pulls.empty());  // the pull ran, and failed
  EXPECT_EQ(pulls[0].status, 400);
}

TEST_F(TreeChangesE2ETest, ChangesInsideASharedFolderUpdateItsLink) {
  const IndexItem shared = folder("Shared");
  const auto link = service_->shares()->create(shared.id, std::nullopt, std::nullopt);
  // The names the link shows, by item id, opened with the key from the URL alone.
  const auto linkNames = [&] {
    // Using the key from the URL and not the master key proves that the entries were sealed for
    // someone who holds nothing but the link.
    const SecretBytes entryKey = LinkKey::fromFragment(*link.url.fragment).bytes();
    std::map<std::string, std::string> names;
    for (const auto& entry : service_->api()->share(link.share.id).entries) {
      names[entry.entityId] = openLinkMeta(entryKey, entry.metaEnc).name();
    }
    return names;
  };

  // The new folder reaches the link without any call from the test, since createFolder passes its
  // id on to the share upkeep.
  const IndexItem sub = folder("Sub", shared.id);
  EXPECT_EQ(linkNames(),
            (std::map<std::string, std::string>{{shared.id, "Shared"}, {sub.id, "Sub"}}));

  // A rename hands over the folder's whole tree: the file it holds joins the link.
  const RemoteFile file = uploadFile(*service_, scratch() / "up", sub.id, "f.txt", "one");
  // Only the folder is renamed, yet the file below it is handed over too, because maintainedTree
  // collects every descendant from the index.
  const IndexItem renamed = service_->renameOrMove(sub, "Renamed", std::nullopt);
  EXPECT_EQ(linkNames(), (std::map<std::string, std::string>{
                             {shared.id, "Shared"}, {sub.id, "Renamed"}, {file.id, "f.txt"}}));

  // The second version is also given a new name, so that restoring the first one changes the name
  // the link shows. The row is read from the index to supply the file's parent and current
  // version.
  const IndexItem second =
      uploadThroughQueue(writeFile("two.txt", "two"), "g.txt", service_->index()->item(file.id));
  clearLog();
  service_->restoreVersion(file.id, file.version);
  const auto calls = requestsTo("PUT", "/v1/shares/" + link.share.id + "/entries");
  // Restoring a version touches one file, so one call with one entry is enough; the folders of the
  // link are not sent again.
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].body->at("upsert").size(), 1u);
  EXPECT_EQ(calls[0].body->at("upsert")[0]["entityId"], file.id);
  // The old name is back in the link, along with the old version's metadata.
  EXPECT_EQ(linkNames().at(file.id), "f.txt");
  // The name before the restore was a different one, so the check above cannot pass on a leftover
  // entry.
  EXPECT_NE(second.name, "f.txt");

  // The trashed folder and the file in it leave the link together; the shared folder itself is
  // outside the trashed tree and stays.
  service_->trash(renamed);
  EXPECT_EQ(linkNames(), (std::map<std::string, std::string>{{shared.id, "Shared"}}));
}

TEST_F(TreeChangesE2ETest, UpdateWithoutNameOrParentSendsOnlyTheBase) {
  const IndexItem docs = folder("Docs");
  // A folder's change is based on its update time, a file's on its version number. Without the
  // time the folder's body would have no base to compare below.
  ASSERT_TRUE(docs.updatedAt.has_value());
  const IndexItem file = uploadThroughQueue(writeFile("plain.txt", "hello"));

  clearLog();
  const IndexItem sameFolder = service_->renameOrMove(docs, std::nullopt, std::nullopt);
  const IndexItem sameFile = service_->renameOrMove(file, std::nullopt, std::nullopt);
  const auto folderPatches = requestsTo("PATCH", "/v1/folders/" + docs.id);
  const auto filePatches = requestsTo("PATCH", "/v1/files/" + file.id);
  ASSERT_EQ(folderPatches.size(), 1u);
  ASSERT_EQ(filePatches.size(), 1u);
  const JSON& folderBody = folderPatches[0].body.value();
  const JSON& fileBody = filePatches[0].body.value();
  // Values not given are left out of the body altogether, not sent as null, which could be read as
  // an order to clear them.
  EXPECT_EQ(keysOf(folderBody), std::set<std::string>{"baseUpdatedAt"});
  // Compared as dates, so the check does not depend on how the time is written.
  EXPECT_EQ(TWJSON::parseDate(folderBody["baseUpdatedAt"].get<std::string>()), docs.updatedAt);
  EXPECT_EQ(keysOf(fileBody), std::set<std::string>{"baseVersion"});
  EXPECT_EQ(fileBody["baseVersion"].get<std::int64_t>(), file.version);
  // With no name sent, the server keeps its sealed metadata, and applying the answer gives the old
  // name back.
  EXPECT_EQ(sameFolder.name, "Docs");
  EXPECT_EQ(sameFile.name, "plain.txt");
}

TEST_F(TreeChangesE2ETest, RenameKeepsTheTypeAndMakesTheNameSafe) {
  const IndexItem file = uploadThroughQueue(writeFile("notes.txt", "some notes"));
  ASSERT_EQ(file.mime, "text/plain");
  const IndexItem inbox = folder("Inbox");

  clearLog();
  // The new name tests three things at once: outer white space is cut, the slash is replaced, and
  // the ".pdf" ending does not change the type, which comes from the row.
  const IndexItem renamed = service_->renameOrMove(file, "  draft/notes.pdf\n", inbox.id);
  // This literal needs no split after the escape, as "n" is not a hex digit.
  const std::string safe = "draft\xE2\x88\x95notes.pdf";
  EXPECT_EQ(renamed.name, safe);
  EXPECT_EQ(renamed.mime, "text/plain");
  EXPECT_EQ(renamed.parentId, inbox.id);
  const auto patches = requestsTo("PATCH", "/v1/files/" + file.id);
  ASSERT_EQ(patches.size(), 1u);
  const JSON& body = patches[0].body.value();
  // Name and parent travel in one request, and the blind index goes with the sealed name so that
  // the two cannot drift apart.
  EXPECT_EQ(keysOf(body),
            (std::set<std::string>{"folderId", "metaEnc", "nameBlindIndex", "baseVersion"}));
  // Opened from the body that was sent, so the check does not rest on what the server or the index
  // made of it.
  const auto sealed = Base64::decodeStrict(body["metaEnc"].get<std::string>());
  const auto meta = mk_->openMeta(ByteView(*sealed)).fileMeta();
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->name, safe);
  EXPECT_EQ(meta->mime, "text/plain");
  // The length of "some notes", carried over from the row; a rename reads no file.
  EXPECT_EQ(meta->size, 10);
  EXPECT_EQ(meta->sha256, file.sha256);
  // The blind index must be taken from the safe name, or the server would compare clashes against
  // a name that is not the stored one.
  EXPECT_EQ(body["nameBlindIndex"], mk_->nameBlindIndex(safe));

  // A folder renamed: a new sealed name, its parent unchanged.
  const IndexItem renamedFolder = service_->renameOrMove(inbox, "", std::nullopt);
  EXPECT_EQ(renamedFolder.name, "Untitled");
  EXPECT_EQ(renamedFolder.parentId, root_);
}

TEST_F(TreeChangesE2ETest, FileRowWithoutDigestSendsNoNewMetadata) {
  IndexItem file = uploadThroughQueue(writeFile("old.txt", "old"));
  const IndexItem target = folder("Target");
  // Changes the test's copy only. renameOrMove works from the item it is passed, not from the row
  // in the index.
  file.sha256.reset();

  clearLog();
  const IndexItem moved = service_->renameOrMove(file, "new.txt", target.id);
  const auto patches = requestsTo("PATCH", "/v1/files/" + file.id);
  ASSERT_EQ(patches.size(), 1u);
  const JSON& body = patches[0].body.value();
  // The move goes through while the rename is dropped without an error: neither the metadata nor
  // the blind index is sent.
  EXPECT_EQ(keysOf(body), (std::set<std::string>{"folderId", "baseVersion"}));
  EXPECT_EQ(body["folderId"], target.id);
  EXPECT_EQ(moved.parentId, target.id);
  EXPECT_EQ(moved.name, "old.txt");  // the server kept the sealed name
}

TEST_F(TreeChangesE2ETest, ThumbnailOfAnUploadedImageAndNoRequestWithoutOne) {
  // libvips must be initialised before its first other call.
  ASSERT_EQ(VIPS_INIT("test"), 0);
  const fs::path photo = scratch() / "files" / "photo.jpg";
  fs::create_directories(photo.parent_path());
  {
    // A plain grey picture of 64 by 48 pixels with three bytes each, 9,216 bytes in all.
    std::vector<std::uint8_t> pixels(64 * 48 * 3, 200);
    // The copying variant leaves the image independent of the vector's memory.
    VipsImage* image =
        vips_image_new_from_memory_copy(pixels.data(), pixels.size(), 64, 48, 3, VIPS_FORMAT_UCHAR);
    // Raw memory carries no colour space, so the image is told that its three bands are sRGB
    // before it is saved.
    image->Type = VIPS_INTERPRETATION_sRGB;
    // The ".jpg" ending picks the format, and the null pointer ends the list of options.
    ASSERT_EQ(vips_image_write_to_file(image, photo.c_str(), nullptr), 0);
    g_object_unref(image);
  }
  IndexItem item = uploadThroughQueue(photo);
  // A done upload does not mean that the thumbnail is there yet, so the test waits for the flag.
  ASSERT_TRUE(eventually([&] { return service_->index()->item(item.id)->hasThumbnail; }));
  // The item returned earlier may still lack the flag, and thumbnail() answers none without asking
  // when it is unset.
  item = *service_->index()->item(item.id);

  const auto jpeg = service_->thumbnail(item);
  ASSERT_TRUE(jpeg.has_value());
  ASSERT_GE(jpeg->size(), 3u);
  EXPECT_EQ((*jpeg)[0], 0xFF);  // a JPEG's start-of-image marker
  EXPECT_EQ((*jpeg)[1], 0xD8);
  // Decoding the bytes shows a whole image came back; the marker alone would also fit a broken
  // one.
  VipsImage* decoded = vips_image_new_from_buffer(jpeg->data(), jpeg->size(), "", nullptr);
  ASSERT_NE(decoded, nullptr);
  EXPECT_GT(vips_image_get_width(decoded), 0);
  g_object_unref(decoded);

  // Without a thumbnail, or without the key to open one, nothing is asked for.
  IndexItem without = item;
  without.hasThumbnail = false;
  IndexItem keyless = item;
  keyless.wrappedFileKey.reset();
  clearLog();
  EXPECT_EQ(service_->thumbnail(without), std::nullopt);
  EXPECT_EQ(service_->thumbnail(keyless), std::nullopt);
  EXPECT_TRUE(requests().empty());

  // A thumbnail the server does not have, and one sealed under another key: none.
  const IndexItem text = uploadThroughQueue(writeFile("t.txt", "t"));
  // The flag is set by hand and the key is present, so this time the request does go out.
  IndexItem claimed = text;
  claimed.hasThumbnail = true;
  EXPECT_EQ(service_->thumbnail(claimed), std::nullopt);
  IndexItem otherKey = item;
  // The file key cannot be unwrapped with this account's master key. The failure stays inside the
  // best effort, so the caller gets no image and no exception.
  otherKey.wrappedFileKey = MasterKey::generate().wrapFileKey(Bytes(32, 1));
  EXPECT_EQ(service_->thumbnail(otherKey), std::nullopt);
}

TEST_F(TreeChangesE2ETest, UploadQueuesAJobNamedAfterTheFile) {
  // The form of a random UUID in lower case: the third group starts with 4 for the version, the
  // fourth with 8, 9, a or b for the variant.
  const std::regex lowerUUID("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  // Unknown to the server, which does not matter: upload only writes a queue row, and the queue is
  // not started in this test.
  IndexItem existing;
  existing.id = "existing-file";
  existing.parentId = root_;
  existing.version = 7;
  struct Case {
    std::string file;
    std::optional<std::string> name;
    std::optional<IndexItem> existing;
    std::string queuedName;
    std::string mime;
  };
  // Without a name the file's own is used; a given name wins, for the type too, so "upload.bin"
  // sent as "a/b.PNG" becomes an image. The capital ending is recognised, and a name without one
  // gets the general binary type. The last row replaces an existing file.
  const std::vector<Case> cases = {
      {"Scan 1.pdf", std::nullopt, std::nullopt, "Scan 1.pdf", "application/pdf"},
      {"upload.bin", "a/b.PNG", std::nullopt,
       "a\xE2\x88\x95"
       "b.PNG",
       "image/png"},
      {"Makefile", std::nullopt, existing, "Makefile", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    const fs::path path = writeFile(c.file, "content");
    const std::string id =
        service_->upload(path, root_, c.name, c.existing, true, TransferOrigin::manual(), true);
    const UploadJob job = queuedJob(id);
    EXPECT_EQ(job.name, c.queuedName) << c.file;
    EXPECT_EQ(job.mime, c.mime) << c.file;
    EXPECT_EQ(job.sourcePath, path.string());
    EXPECT_EQ(job.folderId, root_);
    EXPECT_TRUE(job.deleteSourceWhenDone);
    EXPECT_TRUE(job.requiresUnmetered);
    EXPECT_EQ(job.origin, TransferOrigin::manual());
    // The facade leaves the time open even though the file on disk has one.
    EXPECT_EQ(job.mtime, std::nullopt);
    // Id and base version come as a pair: both from the existing item, here with version 7, or
    // both absent for a new file.
    EXPECT_EQ(job.fileId, c.existing ? std::optional(c.existing->id) : std::nullopt);
    EXPECT_EQ(job.baseVersion, c.existing ? std::optional(c.existing->version) : std::nullopt);
    EXPECT_EQ(job.nameAttempt, 1);
    EXPECT_TRUE(std::regex_match(id, lowerUUID)) << id;
    EXPECT_TRUE(std::regex_match(job.clientFileId, lowerUUID)) << job.clientFileId;
    // One id names the transfer and the other the file to be created, so they are drawn
    // separately.
    EXPECT_NE(id, job.clientFileId);
  }
}

// --- Trash and versions ------------------------------------------------------------------------

class TrashVersionsE2ETest : public ServiceTreeE2E {
 protected:
  // A folder record as the server would list it, never stored there. The deletion time is optional
  // so that a test can also have an undated entry.
  RemoteFolder trashedFolder(const std::string& name, std::optional<Date> deletedAt) {
    RemoteFolder f;
    f.id = randomUUIDString();
    f.parentId = root_;
    f.metaEnc = mk_->sealMeta(FolderMeta(name));
    f.deletedAt = deletedAt;
    return f;
  }

  // The size fits the metadata: 1 byte of content and a 16-byte tag make 17 in one chunk.
  RemoteFile trashedFile(const std::string& name, std::optional<Date> deletedAt) {
    RemoteFile f;
    f.id = randomUUIDString();
    f.folderId = root_;
    f.metaEnc = mk_->sealMeta(FileMeta(name, "text/plain", 1, std::string(64, 'c')));
    f.blobId = std::string(64, 'd');
    f.encryptedSize = 17;
    f.chunkCount = 1;
    f.wrappedFileKey = mk_->wrapFileKey(Bytes(32, 3));
    f.version = 1;
    f.deletedAt = deletedAt;
    return f;
  }

  // Sets one reply in the server's place. Several set for the same path are used up in the order
  // they were set, which the paging test relies on.
  static void answerNext(const std::string& method, const std::string& path, const JSON& body) {
    fault({{"action", "raw"},
           {"method", method},
           {"path", path},
           {"status", 200},
           {"contentType", "application/json"},
           {"body", TWJSON::serialize(body)}});
  }

  static std::vector<std::string> namesOf(const std::vector<IndexItem>& items) {
    std::vector<std::string> names;
    for (const auto& item : items) names.push_back(item.name);
    return names;
  }
};

TEST_F(TrashVersionsE2ETest, ThreePagesComeBackAsOneListNewestFirst) {
  // 1,001 trashed folders in three waves, each wave deleted a minute after the one before;
  // four threads make each wave's folders.
  constexpr int kWaves = 3;
  constexpr int kThreads = 4;
  // Together 1,001: two full pages of 500 and a single item on the third, so that reading on past
  // a full page is tested twice.
  const std::vector<int> waveSizes = {334, 334, 333};
  // One list per wave and thread, so the threads can append without a lock. Thread 3 of wave 2
  // writes to slot 2 * 4 + 3 = 11, the last.
  std::vector<std::vector<std::string>> made(kWaves * kThreads);
  for (int wave = 0; wave < kWaves; ++wave) {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // Wave and thread number are captured by value since the loops change them while the threads
      // run. The rest is shared by reference and outlives the threads, which are joined in each
      // round.
      threads.emplace_back([&, wave, t] {
        // The threads share the numbers by stepping: thread 1 takes 1, 5, 9 and so on, so no name
        // is made twice.
        for (int i = t; i < waveSizes[wave]; i += kThreads) {
          const std::string name = "w" + std::to_string(wave) + "-" + std::to_string(i);
          CreateFolderRequest request;
          request.id = randomUUIDString();
          request.parentId = root_;
          request.metaEnc = mk_->sealMeta(FolderMeta(name));
          request.nameBlindIndex = mk_->nameBlindIndex(name);
          // An exception leaving a thread's function would end the whole program, so it is turned
          // into a test failure.
          try {
            // Goes past the facade to the API, so the index hears nothing of these folders until
            // the trash is listed.
            service_->api()->createFolder(request);
            service_->api()->deleteFolder(*request.id);
          } catch (const std::exception& e) {
            ADD_FAILURE() << name << ": " << e.what();
            return;
          }
          made[wave * kThreads + t].push_back(*request.id);
        }
      });
    }
    // Must come before the clock is moved, or late deletions of this wave would get the next
    // wave's time.
    threads.clear();  // joins
    // Moves the test server's clock, which sets the deletion times, so the waves lie apart without
    // waiting.
    ASSERT_EQ(control().call("POST", "/__control/clock", JSON{{"advanceSeconds", 60}}).status, 200);
  }
  std::vector<std::set<std::string>> waves(kWaves);
  for (int wave = 0; wave < kWaves; ++wave) {
    for (int t = 0; t < kThreads; ++t) {
      waves[wave].insert(made[wave * kThreads + t].begin(), made[wave * kThreads + t].end());
    }
    // A set drops duplicates, so the full size proves that every folder was made and that all ids
    // differ.
    ASSERT_EQ(waves[wave].size(), static_cast<std::size_t>(waveSizes[wave]));
  }

  clearLog();
  const std::vector<IndexItem> listed = service_->trashListing();

  const auto pages = requestsTo("GET", "/v1/trash");
  ASSERT_EQ(pages.size(), 3u);
  for (const auto& page : pages) EXPECT_NE(page.target.find("limit=500"), std::string::npos);
  // The first request starts from the beginning; only the later ones pass on the cursor of the
  // page before.
  EXPECT_EQ(pages[0].target.find("cursor="), std::string::npos);
  EXPECT_NE(pages[1].target.find("cursor="), std::string::npos);
  EXPECT_NE(pages[2].target.find("cursor="), std::string::npos);

  ASSERT_EQ(listed.size(), 1001u);
  std::size_t at = 0;
  // Walks the list one wave at a time from the newest. Within a wave the threads finish in no
  // fixed order, so the ids are compared as sets.
  for (int wave = kWaves - 1; wave >= 0; --wave) {
    std::set<std::string> seen;
    for (std::size_t n = 0; n < waves[wave].size(); ++n) seen.insert(listed[at++].id);
    EXPECT_EQ(seen, waves[wave]) << "wave " << wave;
  }
  for (std::size_t i = 1; i < listed.size(); ++i) {
    EXPECT_GE(listed[i - 1].deletedAt, listed[i].deletedAt) << i;
  }
  for (const auto& item : listed) {
    // Listing also stores what it reads: each folder now has a row, though none was made through
    // the facade.
    const auto row = service_->index()->item(item.id);
    ASSERT_TRUE(row.has_value());
    EXPECT_TRUE(row->isDeleted());
  }
}

TEST_F(TrashVersionsE2ETest, TiesKeepTheServerOrderAndNoDateComesLast) {
  const Date early{1'700'000'000};
  const Date tie{1'700'000'100};
  const Date late{1'700'000'200};
  ChildrenPage first;
  // Read page by page, folders first, the records arrive as early folder, tie 1, tie 2, undated,
  // tie 3, late folder, tie 0. The ties must keep that order, so "tie 0" comes after "tie 3",
  // which sorting by name would reverse.
  first.folders = {trashedFolder("early folder", early)};
  first.files = {trashedFile("tie 1", tie), trashedFile("tie 2", tie)};
  first.nextCursor = "page-2";
  ChildrenPage second;
  second.files = {trashedFile("undated", std::nullopt), trashedFile("tie 3", tie)};
  second.nextCursor = "page-3";
  ChildrenPage third;
  third.folders = {trashedFolder("late folder", late), trashedFolder("tie 0", tie)};
  // The replies must be set in page order, as each request takes the next one.
  for (const auto* page : {&first, &second, &third}) {
    answerNext("GET", "/v1/trash", page->toJSON());
  }
  clearLog();

  const auto listed = service_->trashListing();

  EXPECT_EQ(namesOf(listed), (std::vector<std::string>{"late folder", "tie 1", "tie 2", "tie 3",
                                                       "tie 0", "early folder", "undated"}));
  const auto pages = requestsTo("GET", "/v1/trash");
  ASSERT_EQ(pages.size(), 3u);
  // The cursor is handed back just as the page gave it.
  EXPECT_NE(pages[1].target.find("cursor=page-2"), std::string::npos);
  EXPECT_NE(pages[2].target.find("cursor=page-3"), std::string::npos);
}

TEST_F(TrashVersionsE2ETest, DeletePermanentlyRemovesOnlyTheItemsOwnRow) {
  const IndexItem top = folder("Top");
  const IndexItem inner = folder("Inner", top.id);
  service_->trash(top);

  clearLog();
  // The row is read after trashing, as the trash view would pass it.
  service_->deletePermanently(*service_->index()->item(top.id));
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].is("DELETE", "/v1/trash/" + top.id));
  EXPECT_FALSE(service_->index()->item(top.id).has_value());
  const auto innerRow = service_->index()->item(inner.id);
  // The inner folder's row stays behind with the deletion mark it got when its parent was trashed,
  // so it still appears in no live listing.
  ASSERT_TRUE(innerRow.has_value());
  EXPECT_TRUE(innerRow->isDeleted());
  // Asks the server directly, since the index alone could not show that the folder is gone there.
  EXPECT_TRUE(service_->api()->trash(std::nullopt, 500).folders.empty());
}

TEST_F(TrashVersionsE2ETest, EmptyTrashLeavesTheIndexAlone) {
  const IndexItem gone = folder("Gone");
  service_->trash(gone);
  // A copy of the whole row, so the comparison after the call would notice any changed field and
  // not just a missing row.
  const auto before = service_->index()->item(gone.id);

  clearLog();
  service_->emptyTrash();
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].is("DELETE", "/v1/trash"));
  EXPECT_EQ(service_->index()->item(gone.id), before);
  EXPECT_TRUE(service_->api()->trash(std::nullopt, 500).folders.empty());
}

TEST_F(TrashVersionsE2ETest, VersionsComeHighestFirstAndUnreadableOnesAsQuestionMarks) {
  const MasterKey other = MasterKey::generate();
  // Builds a version record whose time and device follow from its number, so a mix-up of two
  // records would show in the result.
  const auto version = [&](std::int64_t number, const Bytes& metaEnc, std::int64_t encryptedSize,
                           std::int64_t chunkCount) {
    FileVersion v;
    v.version = number;
    v.blobId = std::string(64, 'e');
    v.encryptedSize = encryptedSize;
    v.chunkCount = chunkCount;
    // Filler bytes are enough here: versions() opens the metadata but never the file key.
    v.wrappedFileKey = Bytes(60, 1);
    v.metaEnc = metaEnc;
    v.createdAt = Date{1'700'000'000.0 + static_cast<double>(number)};
    v.createdByDeviceId = "device-" + std::to_string(number);
    return v;
  };
  VersionsResponse answer;
  // One version of each kind: readable, sealed under a foreign key so that opening throws, and one
  // that opens but holds a folder's metadata. They are given as 3, 1, 2 so that the sort has work
  // to do.
  answer.versions = {
      version(3, mk_->sealMeta(FileMeta("three.txt", "text/plain", 30, std::string(64, 'f'))), 46,
              1),
      version(1, other.sealMeta(FileMeta("one.txt", "text/plain", 10, std::string(64, 'f'))), 1000,
              2),
      version(2, mk_->sealMeta(FolderMeta("a folder")), 16, 3),
  };
  answerNext("GET", "/v1/files/some-file/versions", answer.toJSON());

  const auto listed = service_->versions("some-file");

  // The readable version takes its size from the metadata. The others are worked out from the
  // encrypted size: 16 - 3 * 16 = -32 and 1000 - 2 * 16 = 968.
  const std::vector<TarnwellService::VersionInfo> expected = {
      {3, 30, "three.txt", Date{1'700'000'003.0}, "device-3"},
      {2, -32, "?", Date{1'700'000'002.0}, "device-2"},  // no floor at zero
      {1, 968, "?", Date{1'700'000'001.0}, "device-1"},
  };
  EXPECT_EQ(listed, expected);
}

TEST_F(TrashVersionsE2ETest, VersionsOfAnUploadedFileAndRestoringOne) {
  const IndexItem first = uploadThroughQueue(writeFile("v.txt", "first version"));
  // The local file is called "v2.txt", but the given name keeps the cloud file's name the same
  // across both versions.
  const IndexItem second = uploadThroughQueue(writeFile("v2.txt", "second"), "v.txt", first);
  ASSERT_EQ(second.version, first.version + 1);

  const auto listed = service_->versions(first.id);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].version, second.version);
  // The length of "second"; the older entry's 13 is that of "first version".
  EXPECT_EQ(listed[0].size, 6);
  EXPECT_EQ(listed[0].name, "v.txt");
  EXPECT_EQ(listed[1].version, first.version);
  EXPECT_EQ(listed[1].size, 13);
  EXPECT_EQ(listed[1].deviceId, service_->session()->deviceId);

  service_->restoreVersion(first.id, first.version);
  const auto row = service_->index()->item(first.id);
  ASSERT_TRUE(row.has_value());
  // Restoring does not turn the number back: the old content becomes a new version above the
  // latest, so version numbers keep growing.
  EXPECT_GT(row->version, second.version);
  EXPECT_EQ(row->size, 13);
  // The same digest as at first shows that the row describes the old content again, not just one
  // of equal size.
  EXPECT_EQ(row->sha256, first.sha256);
}

TEST_F(TrashVersionsE2ETest, NoMasterKeyFailsBeforeAnyRequest) {
  // A device where nobody is signed in.
  const DevicePlace elsewhere(scratch() / "elsewhere");
  // A place and index of its own keep this service from finding the master key of the one signed
  // in by SetUp.
  const auto signedOut = makeService(elsewhere, "index.sqlite", {});
  clearLog();
  // True only for the expected kind of error. A call that returns normally counts as false, and an
  // exception of another type passes through and fails the test.
  const auto notSignedIn = [](const auto& call) {
    try {
      call();
    } catch (const APIError& error) {
      return error.kind() == APIError::Kind::notSignedIn;
    }
    return false;
  };
  IndexItem item;
  item.id = "x";
  // These are the calls that demand the master key at the start. Deleting permanently and emptying
  // the trash are not among them, as they open and seal nothing.
  EXPECT_TRUE(notSignedIn([&] { signedOut->trashListing(); }));
  EXPECT_TRUE(notSignedIn([&] { signedOut->versions("x"); }));
  EXPECT_TRUE(notSignedIn([&] { signedOut->restoreVersion("x", 1); }));
  EXPECT_TRUE(notSignedIn([&] { signedOut->createFolder("y", "x", "z"); }));
  EXPECT_TRUE(notSignedIn([&] { signedOut->trash(item); }));
  EXPECT_TRUE(notSignedIn([&] { signedOut->restore(item); }));
  EXPECT_TRUE(notSignedIn([&] { signedOut->renameOrMove(item, "y", std::nullopt); }));
  // The key is demanded before the server is asked, so a signed-out device changes nothing there.
  EXPECT_TRUE(requests().empty());
}

}  // namespace
}  // namespace tw::testing_support
