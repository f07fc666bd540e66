/*
 * Drives the folder, file, trash, version and change feed routes of the dev server with HTTP
 * requests and checks statuses, error codes and the returned JSON. The fixture signs up one
 * account before a test body runs; the tests build a starting state with helpers such as
 * createFolder and uploadFile, then send the requests under test by hand. Within a test the order
 * of calls matters, because ids, versions and trash state carry over from one request to the next.
 * ASSERT stops a test at a step whose result the rest needs, where EXPECT lets it go on.
 */
#include "devserver/TreeApi.h"

#include <set>

#include "devserver/testing/DevServerTest.h"

namespace tw::devserver {
namespace {

// GoogleTest builds a new fixture object for each test, so alice_ is signed up anew and her ids
// must not be expected to match between tests.
class TreeApiE2ETest : public DevServerTest {
 protected:
  void SetUp() override {
    // The base fixture has to be ready before signup makes its request.
    DevServerTest::SetUp();
    alice_ = signup("alice@example.com");
  }

  // Sends a GET without a body. A null session stands for Alice, so a test passes one only to look
  // through another account, as with &bob.
  Reply get(const std::string& target, const Session* as = nullptr) {
    return send("GET", target, std::nullopt, (as ? *as : alice_).accessToken);
  }

  Session alice_;
};

// Six items (three folders, three files) are read with a limit of 4, so folders and files share
// one page budget. The first page must hand out a cursor and the second must end the listing.
TEST_F(TreeApiE2ETest, ChildrenComeInPagesWithOpaqueCursors) {
  std::set<std::string> expected;
  for (int i = 0; i < 3; ++i) {
    expected.insert(createFolder(alice_, alice_.rootFolderId, "f" + std::to_string(i))["id"]);
    expected.insert(uploadFile(alice_, alice_.rootFolderId, "file" + std::to_string(i),
                               ciphertext(20 + i))["id"]);
  }
  std::set<std::string> seen;
  std::string target = "/v1/folders/" + alice_.rootFolderId + "/children?limit=4";
  int pages = 0;
  // pages counts the cursors followed, not the replies: the loop breaks on the last page before
  // the increment, so two replies leave it at 1.
  for (;; ++pages) {
    const Reply page = get(target);
    // A failed reply has to end the test here, since the loop's only other way out is a body
    // without nextCursor.
    ASSERT_EQ(page.status, 200) << page.body;
    const auto body = page.value();
    EXPECT_LE(body["folders"].size() + body["files"].size(), 4u);
    // insert reports false for an id that is already in the set, so an item served on two pages
    // fails here, while one that is skipped shows up in the comparison with expected after the
    // loop.
    for (const auto& folder : body["folders"]) EXPECT_TRUE(seen.insert(folder["id"]).second);
    for (const auto& file : body["files"]) EXPECT_TRUE(seen.insert(file["id"]).second);
    if (!body.contains("nextCursor")) break;
    target = "/v1/folders/" + alice_.rootFolderId +
             "/children?limit=4&cursor=" + body["nextCursor"].get<std::string>();
  }
  EXPECT_EQ(pages, 1);
  EXPECT_EQ(seen, expected);
  // %25%25 decodes to "%%", so the query itself is well formed and it is the cursor value that
  // gets refused.
  EXPECT_EQ(get("/v1/folders/" + alice_.rootFolderId + "/children?cursor=%25%25").code(),
            "bad_request");
  EXPECT_EQ(get("/v1/folders/" + alice_.rootFolderId + "/children?limit=0").status, 400);
}

// Names are compared through nameBlindIndex, as the sealed metadata of two equal names may differ.
// The clash is tried by creating, by moving a file and by restoring from the trash.
TEST_F(TreeApiE2ETest, NamesClashAmongLiveSiblingsOnly) {
  const auto docs = createFolder(alice_, alice_.rootFolderId, "Docs");
  // Sealed differently but with the blind index of "Docs", so a server that compared metaEnc would
  // miss the clash.
  const json again = {{"parentId", alice_.rootFolderId},
                      {"metaEnc", sealed("other sealing of Docs")},
                      {"nameBlindIndex", blindIndex("Docs")}};
  const Reply clash = send("POST", "/v1/folders", again, alice_.accessToken);
  EXPECT_EQ(clash.status, 409);
  EXPECT_EQ(clash.code(), "name_conflict");
  // A file clashes with a folder of the same name, too.
  const auto file = uploadFile(alice_, docs["id"], "Report", ciphertext(30));
  // Moves and renames in one request. The base version 1 is the current one of a freshly uploaded
  // file, which keeps a version conflict from hiding the name conflict.
  const Reply fileClash = send("PATCH", "/v1/files/" + file["id"].get<std::string>(),
                               json{{"folderId", alice_.rootFolderId},
                                    {"metaEnc", sealed("Docs")},
                                    {"nameBlindIndex", blindIndex("Docs")},
                                    {"baseVersion", 1}},
                               alice_.accessToken);
  EXPECT_EQ(fileClash.code(), "name_conflict");

  // In the trash it no longer holds the name; restoring it while the name is taken clashes.
  ASSERT_EQ(send("DELETE", "/v1/folders/" + docs["id"].get<std::string>(), std::nullopt,
                 alice_.accessToken)
                .status,
            200);
  // The body that got a 409 before now succeeds, and the new folder takes the name that the
  // restore below needs.
  ASSERT_EQ(send("POST", "/v1/folders", again, alice_.accessToken).status, 201);
  const Reply restore = send("POST", "/v1/folders/" + docs["id"].get<std::string>() + "/restore",
                             std::nullopt, alice_.accessToken);
  EXPECT_EQ(restore.code(), "name_conflict");
}

// A client that gets a 404 for a parent must be able to tell a folder it could restore from one
// the server doesn't know, so the error details carry a trashed flag.
TEST_F(TreeApiE2ETest, MissingTargetFolderSaysWhetherItIsInTheTrash) {
  const auto bin = createFolder(alice_, alice_.rootFolderId, "Bin");
  const auto inner = createFolder(alice_, bin["id"], "Inner");
  // Only the outer folder is deleted by request; Inner goes into the trash along with it, which
  // the first case below relies on.
  ASSERT_EQ(send("DELETE", "/v1/folders/" + bin["id"].get<std::string>(), std::nullopt,
                 alice_.accessToken)
                .status,
            200);
  // A well-formed id that no folder has, so the request passes as valid and fails at the lookup.
  const std::string unknown = "0f8fad5b-d9cb-469f-a165-70867728950e";
  struct Case {
    std::string folderId;
    bool trashed;
  };
  for (const Case& c : {Case{inner["id"], true}, Case{bin["id"], true}, Case{unknown, false}}) {
    const Reply reply = send("POST", "/v1/folders",
                             json{{"parentId", c.folderId},
                                  {"metaEnc", sealed("x")},
                                  {"nameBlindIndex", blindIndex("x")}},
                             alice_.accessToken);
    EXPECT_EQ(reply.status, 404);
    const auto details = reply.value()["error"]["details"];
    EXPECT_EQ(details["reason"], "folder_missing");
    // The id is echoed, so the client knows which folder the error is about.
    EXPECT_EQ(details["folderId"], c.folderId);
    EXPECT_EQ(details["trashed"], c.trashed);
  }
}

// Folders and files guard against lost updates in different ways: a folder change names the
// updatedAt it was based on, a file change names a version number.
TEST_F(TreeApiE2ETest, MovesRenamesAndStaleBases) {
  const auto a = createFolder(alice_, alice_.rootFolderId, "A");
  const auto b = createFolder(alice_, a["id"], "B");
  const std::string aPath = "/v1/folders/" + a["id"].get<std::string>();
  // B lies inside A, so this move would cut both off from the root as a cycle. It is refused as a
  // bad request, whereas changing the root folder is refused as forbidden.
  const Reply intoItself = send("PATCH", aPath, json{{"parentId", b["id"]}}, alice_.accessToken);
  EXPECT_EQ(intoItself.status, 400);
  EXPECT_EQ(send("PATCH", "/v1/folders/" + alice_.rootFolderId, json{{"parentId", a["id"]}},
                 alice_.accessToken)
                .status,
            403);

  // A second later, so that the rename gets a new updatedAt.
  ASSERT_EQ(send("POST", "/__control/clock", json{{"advanceSeconds", 1}}).status, 200);
  const Reply renamed = send("PATCH", aPath,
                             json{{"metaEnc", sealed("A2")},
                                  {"nameBlindIndex", blindIndex("A2")},
                                  {"baseUpdatedAt", a["updatedAt"]}},
                             alice_.accessToken);
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(renamed.value()["folder"]["nameBlindIndex"], blindIndex("A2"));
  // Uses the updatedAt from before the rename, which the rename has just replaced.
  const Reply stale = send("PATCH", aPath,
                           json{{"metaEnc", sealed("A3")},
                                {"nameBlindIndex", blindIndex("A3")},
                                {"baseUpdatedAt", a["updatedAt"]}},
                           alice_.accessToken);
  EXPECT_EQ(stale.code(), "version_conflict");
  // The conflict carries the folder as it now stands, so a client can merge without fetching it
  // again.
  EXPECT_EQ(stale.value()["error"]["details"]["folder"], renamed.value()["folder"]);

  const auto file = uploadFile(alice_, a["id"], "notes.txt", ciphertext(40));
  const std::string filePath = "/v1/files/" + file["id"].get<std::string>();
  const Reply moved =
      send("PATCH", filePath, json{{"folderId", b["id"]}, {"baseVersion", 1}}, alice_.accessToken);
  ASSERT_EQ(moved.status, 200);
  EXPECT_EQ(moved.value()["file"]["folderId"], b["id"]);
  // One upload and one move cannot have brought the file to version 7, so this base is wrong
  // whether or not a move counts as a version.
  const Reply conflict = send(
      "PATCH", filePath,
      json{{"metaEnc", sealed("n2")}, {"nameBlindIndex", blindIndex("n2")}, {"baseVersion", 7}},
      alice_.accessToken);
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(conflict.code(), "version_conflict");
  EXPECT_EQ(conflict.value()["error"]["details"]["file"], moved.value()["file"]);
}

// Bob gets 404 rather than 403 for Alice's items, so a reply does not reveal that an id exists.
TEST_F(TreeApiE2ETest, OneAccountNeverSeesAnothersItems) {
  const Session bob = signup("bob@example.com");
  const auto folder = createFolder(alice_, alice_.rootFolderId, "Private");
  const auto file = uploadFile(alice_, folder["id"], "secret", ciphertext(50));
  const std::string folderId = folder["id"], fileId = file["id"];
  // Puts the file into Alice's trash, so that the two trash routes below aim at an item that is
  // really there.
  ASSERT_EQ(send("DELETE", "/v1/files/" + fileId, std::nullopt, alice_.accessToken).status, 200);

  const std::pair<std::string, std::string> attempts[] = {
      {"GET", "/v1/folders/" + folderId},
      {"GET", "/v1/folders/" + folderId + "/children"},
      {"DELETE", "/v1/folders/" + folderId},
      {"GET", "/v1/files/" + fileId},
      {"GET", "/v1/files/" + fileId + "/download"},
      {"GET", "/v1/files/" + fileId + "/versions"},
      {"POST", "/v1/trash/" + fileId + "/restore"},
      {"DELETE", "/v1/trash/" + fileId},
  };
  for (const auto& [method, target] : attempts) {
    const Reply reply = send(method, target, std::nullopt, bob.accessToken);
    EXPECT_EQ(reply.status, 404) << method << " " << target;
  }
  // Naming a foreign folder as parent must fail as well, or Bob could write into Alice's tree.
  const Reply into = send(
      "POST", "/v1/folders",
      json{{"parentId", folderId}, {"metaEnc", sealed("x")}, {"nameBlindIndex", blindIndex("x")}},
      bob.accessToken);
  EXPECT_EQ(into.status, 404);
  EXPECT_EQ(get("/v1/trash", &bob).value()["files"].size(), 0u);
  // Alice still has her one trashed file, so Bob's attempts at restoring and purging it had no
  // effect.
  EXPECT_EQ(get("/v1/trash").value()["files"].size(), 1u);
  // Bob has done nothing but sign up and fail, so his sequence is still at 2. If the accounts
  // shared a counter, Alice's folder, upload and delete would have pushed it higher.
  EXPECT_EQ(get("/v1/changes?since=0", &bob).value()["latestSeq"], 2);
}

// Takes one folder with a file in it and one loose file through the trash: the loose file is
// restored and later emptied out, the folder is purged by id.
TEST_F(TreeApiE2ETest, TrashRestoreAndPurge) {
  const auto folder = createFolder(alice_, alice_.rootFolderId, "Old");
  const auto inside = uploadFile(alice_, folder["id"], "in", ciphertext(60));
  const auto loose = uploadFile(alice_, alice_.rootFolderId, "loose", ciphertext(61));
  const std::string folderId = folder["id"], looseId = loose["id"];
  ASSERT_EQ(send("DELETE", "/v1/folders/" + folderId, std::nullopt, alice_.accessToken).status,
            200);
  ASSERT_EQ(send("DELETE", "/v1/files/" + looseId, std::nullopt, alice_.accessToken).status, 200);

  const auto trash = get("/v1/trash?limit=500").value();
  EXPECT_EQ(trash["folders"].size(), 1u);
  // Two files are in the trash by now, but only the loose one is listed: the other went in with
  // its folder and is reached through it.
  EXPECT_EQ(trash["files"].size(), 1u);
  EXPECT_TRUE(trash["folders"][0]["deletedAt"].is_string());

  const Reply restored =
      send("POST", "/v1/trash/" + looseId + "/restore", std::nullopt, alice_.accessToken);
  ASSERT_EQ(restored.status, 200);
  EXPECT_FALSE(restored.value().contains("folder"));
  // A live file has no deletedAt at all, rather than an empty one.
  EXPECT_FALSE(restored.value()["file"].contains("deletedAt"));
  // The file is live again, so the purge route finds nothing in the trash; a live file can't be
  // purged directly.
  EXPECT_EQ(send("DELETE", "/v1/trash/" + looseId, std::nullopt, alice_.accessToken).status, 404);

  ASSERT_EQ(send("DELETE", "/v1/trash/" + folderId, std::nullopt, alice_.accessToken).status, 204);
  EXPECT_EQ(get("/v1/folders/" + folderId).status, 404);
  EXPECT_EQ(get("/v1/files/" + inside["id"].get<std::string>()).status, 404);
  // Reads the feed from the start, because purged items are gone from the other routes and the
  // feed is how a client learns of it.
  const auto feed = get("/v1/changes?since=0").value()["changes"];
  std::set<std::string> purged;
  for (const auto& change : feed) {
    if (change["op"] == "purge") {
      purged.insert(change["entityId"]);
      // A purge has no record left to send, so entityId is what a client has to go by.
      EXPECT_FALSE(change.contains("entity"));
    }
  }
  // Purging the folder must announce the file inside it too. The loose file was restored, so its
  // id must not turn up.
  EXPECT_EQ(purged, (std::set<std::string>{folderId, inside["id"]}));

  ASSERT_EQ(send("DELETE", "/v1/files/" + looseId, std::nullopt, alice_.accessToken).status, 200);
  ASSERT_EQ(send("DELETE", "/v1/trash", std::nullopt, alice_.accessToken).status, 204);
  EXPECT_EQ(get("/v1/trash").value()["files"].size(), 0u);
  // Both uploads, 60 and 61 bytes, have now been purged, one with its folder and one by emptying
  // the trash, so their storage must no longer count.
  EXPECT_EQ(get("/v1/account/usage").value()["usedBytes"], 0);
}

TEST_F(TreeApiE2ETest, ChangeFeedIsOrderedAndPaged) {
  const auto folder = createFolder(alice_, alice_.rootFolderId, "Feed");
  const auto file = uploadFile(alice_, folder["id"], "f", ciphertext(70));
  ASSERT_EQ(
      send("DELETE", "/v1/files/" + file["id"].get<std::string>(), std::nullopt, alice_.accessToken)
          .status,
      200);
  // The limit lies far above the handful of changes made here, so one reply holds the full feed.
  const auto all = get("/v1/changes?since=0&limit=1000").value();
  const std::int64_t latest = all["latestSeq"];
  EXPECT_EQ(all["hasMore"], false);
  // With as many changes as the latest number, and the numbers strictly rising from above 0, the
  // sequence has no gaps: it must run 1, 2, 3 up to latest.
  ASSERT_EQ(all["changes"].size(), static_cast<std::size_t>(latest));
  std::int64_t previous = 0;
  for (const auto& change : all["changes"]) {
    const std::int64_t seq = change["seq"];
    EXPECT_GT(seq, previous);
    previous = seq;
    if (change.contains("entity") && change["entity"].contains("seq")) {
      EXPECT_EQ(change["entity"]["seq"], seq);  // the record as it was after this change
    }
  }
  const auto& last = all["changes"].back();
  EXPECT_EQ(last["op"], "delete");
  EXPECT_EQ(last["entityType"], "file");
  EXPECT_TRUE(last["entity"]["deletedAt"].is_string());

  // since is exclusive: after 1 the page starts at 2, and with a limit of 2 it ends at 3, leaving
  // later changes for hasMore to report.
  const auto page = get("/v1/changes?since=1&limit=2").value();
  EXPECT_EQ(page["changes"].size(), 2u);
  EXPECT_EQ(page["changes"][0]["seq"], 2);
  EXPECT_EQ(page["hasMore"], true);
  EXPECT_EQ(page["latestSeq"], latest);
  // A client that is up to date gets an empty page, not an error.
  const auto end = get("/v1/changes?since=" + std::to_string(latest) + "&limit=5").value();
  EXPECT_EQ(end["changes"].size(), 0u);
  EXPECT_EQ(end["hasMore"], false);
  EXPECT_EQ(get("/v1/changes?since=-1").status, 400);
  // A missing since is an error and is not taken as 0.
  EXPECT_EQ(get("/v1/changes").status, 400);
}

// Uploads new content over an existing file, which adds a version, then brings the first one back.
// Restoring adds version 3 with the content of version 1, so history grows and is not rewound.
TEST_F(TreeApiE2ETest, VersionsAndRestoringOne) {
  // The fill letters 'a' and 'b' make the two contents differ, and with them the blob ids derived
  // from the contents.
  const auto file = uploadFile(alice_, alice_.rootFolderId, "doc", ciphertext(80, 'a'));
  const std::string id = file["id"];
  const std::string second = ciphertext(90, 'b');
  const Reply opened =
      send("POST", "/v1/uploads",
           json{{"blobId", blobIdOf(second)}, {"encryptedSize", 90}, {"chunkCount", 1}},
           alice_.accessToken);
  ASSERT_EQ(opened.status, 201);
  // The bytes go to the address the server gave for the part, and the test adds no Authorization
  // header here. They must arrive before the upload is completed.
  ASSERT_EQ(sendBytes("PUT", targetOf(opened.value()["parts"][0]["url"]), second).status, 200);
  const json complete = {{"folderId", alice_.rootFolderId},
                         {"fileId", id},
                         {"baseVersion", 1},
                         {"metaEnc", sealed("doc v2")},
                         {"nameBlindIndex", blindIndex("doc")},
                         {"wrappedFileKey", sealed("fk v2")}};
  const std::string completePath =
      "/v1/uploads/" + opened.value()["uploadId"].get<std::string>() + "/complete";
  json stale = complete;
  // The file is at version 1, so a base of 0 is out of date.
  stale["baseVersion"] = 0;
  const Reply conflict = send("POST", completePath, stale, alice_.accessToken);
  EXPECT_EQ(conflict.code(), "version_conflict");
  EXPECT_EQ(conflict.value()["error"]["details"]["file"]["version"], 1);
  // The same upload is completed after the refusal: a version conflict must not use it up, so a
  // client can retry without sending the bytes again.
  const Reply done = send("POST", completePath, complete, alice_.accessToken);
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.value()["file"]["version"], 2);

  const auto versions = get("/v1/files/" + id + "/versions").value()["versions"];
  ASSERT_EQ(versions.size(), 2u);
  // The newest version comes first, which puts the original upload at index 1.
  EXPECT_EQ(versions[0]["version"], 2);
  EXPECT_EQ(versions[1]["blobId"], file["blobId"]);
  EXPECT_EQ(versions[1]["wrappedFileKey"], file["wrappedFileKey"]);

  const Reply restored =
      send("POST", "/v1/files/" + id + "/versions/1/restore", std::nullopt, alice_.accessToken);
  ASSERT_EQ(restored.status, 200);
  EXPECT_EQ(restored.value()["file"]["version"], 3);
  EXPECT_EQ(restored.value()["file"]["blobId"], file["blobId"]);
  // The sealed metadata returns along with the blob, so "doc v2" is replaced as well.
  EXPECT_EQ(restored.value()["file"]["metaEnc"], file["metaEnc"]);
  EXPECT_EQ(
      send("POST", "/v1/files/" + id + "/versions/9/restore", std::nullopt, alice_.accessToken)
          .status,
      404);
}

// Creates a file over a blob that is already stored, with an id chosen by the client. That id
// makes a retry recognisable, so sending the same request twice yields one file.
TEST_F(TreeApiE2ETest, FilesOverStoredBlobsAndRepeatedCreates) {
  const auto file = uploadFile(alice_, alice_.rootFolderId, "one", ciphertext(100));
  const std::string newId = "4b3f6c2e-8f0a-4c1d-9e2b-7a6d5c4b3a21";
  json create = {{"id", newId},
                 {"folderId", alice_.rootFolderId},
                 {"metaEnc", sealed("two")},
                 {"nameBlindIndex", blindIndex("two")},
                 {"blobId", file["blobId"]},
                 {"wrappedFileKey", file["wrappedFileKey"]},
                 {"chunkCount", 1},
                 {"encryptedSize", 100}};
  const Reply created = send("POST", "/v1/files", create, alice_.accessToken);
  ASSERT_EQ(created.status, 201) << created.body;
  // The same request again (its answer was lost) succeeds with the same file.
  const Reply repeated = send("POST", "/v1/files", create, alice_.accessToken);
  EXPECT_EQ(repeated.status, 200);
  EXPECT_EQ(repeated.value()["file"], created.value()["file"]);
  // The same id for other content is a conflict that names the file holding it.
  create["metaEnc"] = sealed("three");
  create["nameBlindIndex"] = blindIndex("three");
  const Reply taken = send("POST", "/v1/files", create, alice_.accessToken);
  EXPECT_EQ(taken.code(), "version_conflict");
  EXPECT_EQ(taken.value()["error"]["details"]["file"]["id"], newId);

  // A fresh id is needed here, or the id conflict above would answer first.
  create["id"] = "5b3f6c2e-8f0a-4c1d-9e2b-7a6d5c4b3a21";
  // The stored blob has 100 bytes, so a claimed size of 116 contradicts it.
  create["encryptedSize"] = 116;
  EXPECT_EQ(send("POST", "/v1/files", create, alice_.accessToken).status, 400);
  // The size is still the wrong 116, yet the answer changes to 404: an unknown blob is reported as
  // missing.
  create["blobId"] = blobIdOf("never uploaded");
  EXPECT_EQ(send("POST", "/v1/files", create, alice_.accessToken).status, 404);
}

// The body is stored and served as plain bytes without a JSON or base64 wrapper, and the file
// record merely notes that a thumbnail exists.
TEST_F(TreeApiE2ETest, ThumbnailsAreRawSealedBytes) {
  const auto file = uploadFile(alice_, alice_.rootFolderId, "photo.jpg", ciphertext(120));
  const std::string path = "/v1/files/" + file["id"].get<std::string>() + "/thumbnail";
  EXPECT_EQ(get(path).status, 404);
  const std::string thumbnail = ciphertext(300, 't');
  const Reply put = sendBytes("PUT", path, thumbnail,
                              {{"Authorization", "Bearer " + alice_.accessToken},
                               {"Content-Type", "application/octet-stream"}});
  ASSERT_EQ(put.status, 204) << put.body;
  const Reply fetched = get(path);
  EXPECT_EQ(fetched.status, 200);
  EXPECT_EQ(fetched.body, thumbnail);
  EXPECT_EQ(get("/v1/files/" + file["id"].get<std::string>()).value()["file"]["hasThumbnail"],
            true);
  // 2 << 20 is 2,097,152 bytes, or 2 MiB, which is over the limit for a thumbnail.
  EXPECT_EQ(sendBytes("PUT", path, std::string(2 << 20, 'x'),
                      {{"Authorization", "Bearer " + alice_.accessToken}})
                .status,
            413);
}

}  // namespace
}  // namespace tw::devserver
