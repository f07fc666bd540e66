/*
 * Runs an HTTP API client against a scripted server and compares what goes over the wire and what
 * comes back. One table holds a row per call: the operation, the exact request expected, the
 * answer served and the result. Parameterised tests run the rows four ways: a good answer, a body
 * of the wrong shape, an empty 204, and a signed-out client. Separate tests then cover joining
 * pages, path ids and thumbnails. The fixture gives each test its own server, token store and
 * client; a test scripts its responses first, then makes the call, then inspects the recorded
 * requests.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>

#include "core/api/APIClient.h"
#include "core/api/testing/ScriptedServer.h"
#include "core/api/testing/TestTokens.h"
#include "core/foundation/Encoding.h"
#include "core/keychain/KeychainStore.h"
#include "core/wire/AccountManagementBodies.h"
#include "core/wire/Changes.h"
#include "core/wire/DropBodies.h"
#include "core/wire/Entitlement.h"
#include "core/wire/Envelopes.h"
#include "core/wire/FolderFileBodies.h"
#include "core/wire/PairingBodies.h"
#include "core/wire/ShareBodies.h"
#include "core/wire/UploadBodies.h"

namespace tw {
namespace {

using testing::RecordedRequest;
using testing::ScriptedResponse;
using testing::ScriptedServer;

// --- sample records --------------------------------------------------------------------------

User sampleUser() {
  User user;
  user.id = "u1";
  user.email = "a+b@x.io";
  user.rootFolderId = "root";
  return user;
}

// The id can be chosen so that a list can hold records that differ. The devices row serves d1 then
// d2 and expects them back in that order, which two equal records could not show.
Device sampleDevice(const std::string& id = "d1") {
  Device device;
  device.id = id;
  device.name = "Mac";
  device.platform = "macos";
  return device;
}

// Stands for the folder inside an envelope in the single-folder rows, and for list entries under
// other ids in the paging tests.
RemoteFolder sampleFolder(const std::string& id = "f1") {
  RemoteFolder folder;
  folder.id = id;
  folder.parentId = "root";
  folder.metaEnc = bytesOf("sealed-folder");
  folder.nameBlindIndex = "aa";
  return folder;
}

// The one file record that file calls, upload completion and drop claims are expected to return.
// Since each of those rows compares the whole JSON, a field lost in decoding shows up as a
// mismatch.
RemoteFile sampleFile(const std::string& id = "x1") {
  RemoteFile file;
  file.id = id;
  file.folderId = "f1";
  file.metaEnc = bytesOf("sealed-file");
  file.blobId = "b1";
  file.encryptedSize = 42;
  file.chunkCount = 1;
  file.wrappedFileKey = bytesOf("wrapped");
  file.version = 3;
  return file;
}

// Served as the answer to signup, login, recovery completion and both SSO calls, so those rows
// differ only in path and request body.
AuthResponse sampleAuth() {
  AuthResponse auth;
  auth.user = sampleUser();
  auth.device = sampleDevice();
  auth.accessToken = "access";
  auth.refreshToken = "refresh";
  return auth;
}

// A function and not a local of the table, so that lambdas without captures can build the proof
// again. The deleteAccount and unlinkIdentity rows compare the body sent with a second, equal
// copy.
DeleteAccountRequest sampleProof() { return DeleteAccountRequest::passwordProof(bytesOf("k")); }

// Shared by the pairStart and pairStartBound rows. Their path and body are identical, so the
// bearer token is the only thing that tells the two requests apart.
PairStartRequest samplePairStart() {
  PairStartRequest request;
  request.devicePublicKey = Bytes(32, 7);
  request.deviceName = "New Mac";
  return request;
}

// Both pairPending rows serve a list holding just this record, which leaves the query string as
// the only difference between them.
PendingPairing samplePending() {
  PendingPairing pending;
  pending.pairingId = "p1";
  pending.code = "ABCD1234";
  pending.deviceName = "Phone";
  pending.platform = "ios";
  pending.devicePublicKey = Bytes(32, 9);
  return pending;
}

// The blob id is derived from the version, so version 2 gives "b2" and version 1 gives "b1". The
// versions row lists them newest first and expects that order to be kept.
FileVersion sampleVersion(std::int64_t version) {
  FileVersion v;
  v.version = version;
  v.blobId = "b" + std::to_string(version);
  v.wrappedFileKey = bytesOf("w");
  v.metaEnc = bytesOf("m");
  return v;
}

Share sampleShare(const std::string& id = "s1") {
  Share share;
  share.id = id;
  share.token = "tok";
  share.entityType = "folder";
  share.entityId = "f1";
  return share;
}

// Used in both directions: inside the requests of createShare and updateShareEntries, and inside
// the detail answer of the share row, under the ids e1 and e2.
ShareEntry sampleEntry(const std::string& id = "e1") {
  ShareEntry entry;
  entry.entryId = id;
  entry.entityType = "file";
  entry.entityId = "x1";
  entry.parentEntryId = "e0";
  entry.metaEnc = bytesOf("sealed-entry");
  entry.wrappedKey = bytesOf("wk");
  entry.blobId = "b1";
  entry.encryptedSize = 42;
  entry.chunkCount = 1;
  return entry;
}

DropLink sampleDropLink(const std::string& id = "l1") {
  DropLink link;
  link.id = id;
  link.linkEnc = bytesOf("sealed-link");
  link.expiresAt = Date{1'800'000'000};
  link.maxTotalBytes = 1000;
  link.maxFiles = 10;
  return link;
}

// The inbox answer holds two of these, i1 and i2, both pointing at the same link.
DropItem sampleDropItem(const std::string& id = "i1") {
  DropItem item;
  item.id = id;
  item.linkId = "l1";
  item.encryptedSize = 42;
  item.chunkCount = 1;
  item.ephemeralPublicKey = Bytes(32, 5);
  item.wrappedKey = bytesOf("wk");
  item.metaEnc = bytesOf("m");
  return item;
}

// ChangesPage is read only; its test result is a summary.
JSON summary(const ChangesPage& page) {
  // Only seq, entityId and the file of each change go into the summary, along with latestSeq and
  // hasMore. A difference in another field, such as the operation or the device id, does not fail
  // a comparison made through it.
  JSON changes = JSON::array();
  for (const auto& change : page.changes) {
    // The entity is tested before it is dereferenced, and its file before that is. A change
    // without an entity, or with one that is not a file, gives a null "file" and does not drop out
    // of the list.
    changes.push_back(
        {{"seq", change.seq},
         {"entityId", change.entityId},
         {"file",
          change.entity && change.entity->file() ? change.entity->file()->toJSON() : JSON()}});
  }
  return {{"changes", changes}, {"latestSeq", page.latestSeq}, {"hasMore", page.hasMore}};
}

template <class T>
JSON jsonList(const std::vector<T>& values) {
  // Starts as an array so that an empty vector gives [] and not null; the sharesEmpty row compares
  // with exactly that. Callers that pass a braced list must name T, because it cannot be deduced
  // from the braces.
  JSON array = JSON::array();
  for (const auto& v : values) array.push_back(v.toJSON());
  return array;
}

// --- the table -------------------------------------------------------------------------------

struct EndpointCase {
  // Becomes the suffix of the generated test name, so it must be unique in the table and hold only
  // letters and digits or underscores. The rows are positional initialisers: moving a field of
  // this struct means reordering the rows.
  std::string name;
  // Errors are not caught here. A failing call throws through to the test, which decides whether
  // that was expected.
  std::function<JSON(APIClient&)> call;  // the operation; its result as JSON (null for none)
  std::string method;
  std::string target;  // raw path and query as received
  // Decides two things: whether the Authorization header must be present or absent, and whether a
  // signed-out client must refuse the call or still send it.
  bool bearer;
  // An empty object is not the same as no body. updateDeviceNothing expects {} with a
  // Content-Type, while logout expects an empty body and no such header.
  std::optional<JSON> body;  // the exact body; absent: none (and no Content-Type)
  JSON answer;               // the 2xx body served
  // Differs from the answer where the operation unwraps an envelope: the folder row is served the
  // envelope and expects the bare folder.
  JSON result;               // what the operation returns, as JSON
  // An empty name also switches the wrong-shape and 204 tests from expecting a decoding error to
  // expecting success.
  std::string record;        // the record the answer decodes as; "" for operations without
  // Headers wanted beyond those tested for each row. The default lets rows leave the field out;
  // pairPoll, which passes its secret in a header, is the one that fills it.
  std::vector<std::pair<std::string, std::string>> headers = {};
};

// Test names show the case, not its bytes.
void PrintTo(const EndpointCase& c, std::ostream* os) { *os << c.name; }

// Builds requests, answers and rows together. The rows outlive this function, so lambdas that use
// a local request capture it by value; a reference capture would dangle by the time a test runs.
std::vector<EndpointCase> endpointCases() {
  // Where an operation takes a request object, the expected body is that object's own toJSON(), so
  // the row shows that the client sends it unchanged. Where the client builds the body from plain
  // arguments, as in recoveryBegin or updateShare, the row spells the JSON out.
  SignupRequest signup;
  signup.email = "a+b@x.io";
  signup.authKey = bytesOf("auth");
  signup.deviceName = "Mac";
  LoginRequest login;
  login.email = "a@x.io";
  login.authKey = bytesOf("auth");
  login.deviceName = "Mac";
  RecoveryCompleteRequest recovery;
  recovery.email = "a@x.io";
  recovery.deviceName = "Mac";
  ChangePasswordRequest password;
  password.currentAuthKey = bytesOf("old");
  password.newAuthKey = bytesOf("new");
  RotateRecoveryRequest rotate;
  rotate.authKey = bytesOf("k");
  rotate.newRecoveryAuthKey = bytesOf("r");
  SSOLoginRequest ssoLogin;
  ssoLogin.provider = SSOProvider::google;
  ssoLogin.idToken = "id";
  ssoLogin.nonce = "n";
  ssoLogin.deviceName = "Mac";
  SSOSignupRequest ssoSignup;
  ssoSignup.provider = SSOProvider::apple;
  ssoSignup.idToken = "id";
  ssoSignup.nonce = "n";
  LinkIdentityRequest link;
  link.provider = SSOProvider::google;
  link.idToken = "id";
  link.nonce = "n";
  link.proof = sampleProof();
  PairApproveRequest approve;
  approve.pairingId = "p1";
  approve.code = "ABCD1234";
  approve.approverPublicKey = Bytes(32, 1);
  approve.encryptedMasterKey = bytesOf("sealed");
  CreateFolderRequest createFolder;
  createFolder.parentId = "root";
  createFolder.metaEnc = bytesOf("m");
  createFolder.nameBlindIndex = "aa";
  // Only the new parent is set, so the updateFolder row covers a partial update. The updateFile
  // row likewise sets some fields and leaves the rest at their defaults.
  UpdateFolderRequest moveFolder;
  moveFolder.parentId = "f2";
  CreateFileRequest createFile;
  createFile.id = "x1";
  createFile.folderId = "f1";
  createFile.blobId = "b1";
  UpdateFileRequest renameFile;
  renameFile.metaEnc = bytesOf("m2");
  renameFile.nameBlindIndex = "bb";
  renameFile.baseVersion = 3;

  AuthParams params;
  params.kdfSalt = Bytes(16, 2);
  params.argon2 = {65536, 3, 1, 32};
  RecoveryBeginResponse recoveryBegin;
  recoveryBegin.kdfSalt = Bytes(16, 3);
  MeResponse me{sampleUser(), sampleDevice()};
  Usage usage;
  usage.usedBytes = 10;
  usage.quotaBytes = 100;
  Entitlement entitlement;
  entitlement.plan = "pro";
  entitlement.status = "active";
  SSOConfig sso;
  sso.google = SSOConfig::Google{"client", std::nullopt};
  RecoveryWrappedKeyResponse wrapped{bytesOf("wrapped")};
  // The pairing id holds a slash on purpose. In a JSON answer it must come back as it is, while
  // the pairPoll row, which puts the same id in a path, expects p%2F1.
  PairStartResponse started{"p/1", "ABCD1234", "poll-secret", std::nullopt};
  PairPollResponse polled;
  polled.status = "pending";
  ChildrenPage page;
  page.folders = {sampleFolder("f2")};
  page.files = {sampleFile("x2")};
  page.nextCursor = "next";
  DownloadInfo download;
  download.url = "https://blobs.example.com/b1?sig=abc";
  download.encryptedSize = 42;
  download.chunkCount = 1;

  CreateUploadRequest createUpload{"b1", 42, 1};
  CreateUploadResponse uploadOpened;
  uploadOpened.status = "created";
  uploadOpened.uploadId = "u1";
  uploadOpened.parts = {{1, "https://blobs.example.com/u1/1?sig=a", std::nullopt}};
  UploadStatusResponse uploadState;
  uploadState.uploadId = "u1";
  uploadState.parts = {{1, "https://blobs.example.com/u1/1?sig=a", true}};
  CompleteUploadRequest complete;
  complete.folderId = "f1";
  complete.id = "x1";
  complete.metaEnc = bytesOf("m");
  complete.nameBlindIndex = "aa";
  complete.wrappedFileKey = bytesOf("wk");
  ChangesPage changesPage;
  // The decoded form of changesAnswer below. The two must be changed together: the server sends
  // that one, and the summary of this one is the expected result.
  changesPage.changes.push_back({7, EntityType::file, "x1", ChangeOp::update, "d1", std::nullopt,
                                 ChangeEntity{sampleFile()}});
  changesPage.latestSeq = 9;
  changesPage.hasMore = true;
  // Written out by hand because ChangesPage can be read but not serialised. The extra pair of
  // braces around the change makes "changes" an array with one object in it.
  JSON changesAnswer = {{"changes",
                         {{{"seq", 7},
                           {"entityType", "file"},
                           {"entityId", "x1"},
                           {"op", "update"},
                           {"deviceId", "d1"},
                           {"entity", sampleFile().toJSON()}}}},
                        {"latestSeq", 9},
                        {"hasMore", true}};
  CreateShareRequest createShare;
  createShare.entityType = "folder";
  createShare.entityId = "f1";
  createShare.entries = {sampleEntry()};
  ShareDetail shareDetail{sampleShare(), {sampleEntry("e1"), sampleEntry("e2")}};
  ClaimDropItemRequest claim{"f1", bytesOf("m"), "aa", bytesOf("wk")};
  DropKeyRecord dropKeyRecord{Bytes(32, 1), bytesOf("wrapped-private")};
  // Only the file is filled in. The restoreFromTrash row serves JSON with just a "file" key, so
  // the key for the other member may be absent from the answer.
  TrashRestoreResponse restoredFile{sampleFile(), std::nullopt};
  // The cursor has a plus sign and must be returned raw from the body. Encoding belongs to the
  // request side, where a cursor a+b is expected as a%2Bb.
  DropInboxResponse inboxPage{{sampleDropItem("i1"), sampleDropItem("i2")}, "n+1"};

  // A null value, the expected result of operations that return nothing. Their lambdas end in ",
  // JSON()", which makes the call, drops its void result and yields null, so one comparison serves
  // both kinds of row.
  const JSON none;
  const JSON authAnswer = sampleAuth().toJSON();
  // The record wrapped in its envelope as the server sends it. Rows that serve it expect the plain
  // sampleFolder(), and the rows using fileAnswer expect the plain sampleFile().
  const JSON folderAnswer = FolderEnvelope{sampleFolder()}.toJSON();
  const JSON fileAnswer = FileEnvelope{sampleFile()}.toJSON();
  const JSON ok = JSON::object();

  return {
      // Account, sign-in and pairing.
      {"authParams", [](APIClient& c) { return c.authParams("a+b c@x.io").toJSON(); }, "GET",
       "/v1/auth/params?email=a%2Bb%20c@x.io", false, std::nullopt, params.toJSON(),
       params.toJSON(), "AuthParams"},
      {"signup", [=](APIClient& c) { return c.signup(signup).toJSON(); }, "POST", "/v1/auth/signup",
       false, signup.toJSON(), authAnswer, authAnswer, "AuthResponse"},
      {"login", [=](APIClient& c) { return c.login(login).toJSON(); }, "POST", "/v1/auth/login",
       false, login.toJSON(), authAnswer, authAnswer, "AuthResponse"},
      {"logout", [](APIClient& c) { return c.logout(), JSON(); }, "POST", "/v1/auth/logout", true,
       std::nullopt, ok, none, ""},
      {"me", [](APIClient& c) { return c.me().toJSON(); }, "GET", "/v1/auth/me", true, std::nullopt,
       me.toJSON(), me.toJSON(), "MeResponse"},
      {"recoveryBegin", [](APIClient& c) { return c.recoveryBegin("a+b@x.io").toJSON(); }, "POST",
       "/v1/auth/recovery/begin", false, JSON{{"email", "a+b@x.io"}}, recoveryBegin.toJSON(),
       recoveryBegin.toJSON(), "RecoveryBeginResponse"},
      {"recoveryComplete", [=](APIClient& c) { return c.recoveryComplete(recovery).toJSON(); },
       "POST", "/v1/auth/recovery/complete", false, recovery.toJSON(), authAnswer, authAnswer,
       "AuthResponse"},
      {"changePassword", [=](APIClient& c) { return c.changePassword(password), JSON(); }, "POST",
       "/v1/account/password", true, password.toJSON(), ok, none, ""},
      {"deleteAccount", [](APIClient& c) { return c.deleteAccount(sampleProof()), JSON(); }, "POST",
       "/v1/account/delete", true, sampleProof().toJSON(), ok, none, ""},
      {"rotateRecoveryKey", [=](APIClient& c) { return c.rotateRecoveryKey(rotate), JSON(); },
       "POST", "/v1/account/recovery-key", true, rotate.toJSON(), ok, none, ""},
      {"usage", [](APIClient& c) { return c.usage().toJSON(); }, "GET", "/v1/account/usage", true,
       std::nullopt, usage.toJSON(), usage.toJSON(), "Usage"},
      {"entitlement", [](APIClient& c) { return c.entitlement().toJSON(); }, "GET",
       "/v1/entitlement", true, std::nullopt, entitlement.toJSON(), entitlement.toJSON(),
       "Entitlement"},
      {"ssoConfig", [](APIClient& c) { return c.ssoConfig().toJSON(); }, "GET",
       "/v1/auth/sso/config", false, std::nullopt, sso.toJSON(), sso.toJSON(), "SSOConfig"},
      {"ssoLogin", [=](APIClient& c) { return c.ssoLogin(ssoLogin).toJSON(); }, "POST",
       "/v1/auth/sso/login", false, ssoLogin.toJSON(), authAnswer, authAnswer, "AuthResponse"},
      {"ssoSignup", [=](APIClient& c) { return c.ssoSignup(ssoSignup).toJSON(); }, "POST",
       "/v1/auth/sso/signup", false, ssoSignup.toJSON(), authAnswer, authAnswer, "AuthResponse"},
      {"linkIdentity", [=](APIClient& c) { return JSON(c.linkIdentity(link)); }, "POST",
       "/v1/account/identities", true, link.toJSON(),
       IdentitiesResponse{{"google", "apple"}}.toJSON(), JSON{"google", "apple"},
       "IdentitiesResponse"},
      {"unlinkIdentity",
       [](APIClient& c) { return c.unlinkIdentity(SSOProvider::google, sampleProof()), JSON(); },
       "DELETE", "/v1/account/identities/google", true, sampleProof().toJSON(), ok, none, ""},
      {"recoveryWrappedKey", [](APIClient& c) { return c.recoveryWrappedKey().toJSON(); }, "GET",
       "/v1/account/recovery-wrapped-key", true, std::nullopt, wrapped.toJSON(), wrapped.toJSON(),
       "RecoveryWrappedKeyResponse"},
      {"pairStart", [](APIClient& c) { return c.pairStart(samplePairStart()).toJSON(); }, "POST",
       "/v1/auth/pair/start", false, samplePairStart().toJSON(), started.toJSON(), started.toJSON(),
       "PairStartResponse"},
      {"pairStartBound", [](APIClient& c) { return c.pairStartBound(samplePairStart()).toJSON(); },
       "POST", "/v1/auth/pair/start", true, samplePairStart().toJSON(), started.toJSON(),
       started.toJSON(), "PairStartResponse"},
      {"pairPoll",
       [](APIClient& c) { return c.pairPoll("p/1", "AB CD+1", "poll-secret").toJSON(); },
       "GET",
       "/v1/auth/pair/p%2F1?code=AB%20CD%2B1",
       false,
       std::nullopt,
       polled.toJSON(),
       polled.toJSON(),
       "PairPollResponse",
       {{"X-Pairing-Secret", "poll-secret"}}},
      {"pairPendingWithoutCode", [](APIClient& c) { return jsonList(c.pairPending(std::nullopt)); },
       "GET", "/v1/auth/pair/pending", true, std::nullopt,
       PendingPairingsResponse{{samplePending()}}.toJSON(),
       jsonList<PendingPairing>({samplePending()}), "PendingPairingsResponse"},
      {"pairPendingWithCode", [](APIClient& c) { return jsonList(c.pairPending("")); }, "GET",
       "/v1/auth/pair/pending?code=", true, std::nullopt,
       PendingPairingsResponse{{samplePending()}}.toJSON(),
       jsonList<PendingPairing>({samplePending()}), "PendingPairingsResponse"},
      {"pairApprove", [=](APIClient& c) { return c.pairApprove(approve), JSON(); }, "POST",
       "/v1/auth/pair/approve", true, approve.toJSON(), ok, none, ""},

      // Devices, folders and files.
      {"devices", [](APIClient& c) { return jsonList(c.devices()); }, "GET", "/v1/devices", true,
       std::nullopt, DevicesResponse{{sampleDevice("d1"), sampleDevice("d2")}}.toJSON(),
       jsonList<Device>({sampleDevice("d1"), sampleDevice("d2")}), "DevicesResponse"},
      {"revokeDevice", [](APIClient& c) { return c.revokeDevice("d 1"), JSON(); }, "DELETE",
       "/v1/devices/d%201", true, std::nullopt, ok, none, ""},
      {"updateDeviceName",
       [](APIClient& c) { return c.updateDevice("d1", "Mac", std::nullopt).toJSON(); }, "PATCH",
       "/v1/devices/d1", true, JSON{{"name", "Mac"}}, DeviceEnvelope{sampleDevice()}.toJSON(),
       sampleDevice().toJSON(), "DeviceEnvelope"},
      {"updateDeviceNothing",
       [](APIClient& c) { return c.updateDevice("d1", std::nullopt, std::nullopt).toJSON(); },
       "PATCH", "/v1/devices/d1", true, JSON::object(), DeviceEnvelope{sampleDevice()}.toJSON(),
       sampleDevice().toJSON(), "DeviceEnvelope"},
      {"folder", [](APIClient& c) { return c.folder("f/1").toJSON(); }, "GET", "/v1/folders/f%2F1",
       true, std::nullopt, folderAnswer, sampleFolder().toJSON(), "FolderEnvelope"},
      {"children", [](APIClient& c) { return c.children("f1", std::nullopt, 50).toJSON(); }, "GET",
       "/v1/folders/f1/children?limit=50", true, std::nullopt, page.toJSON(), page.toJSON(),
       "ChildrenPage"},
      {"childrenWithCursor", [](APIClient& c) { return c.children("f1", "a+b", 50).toJSON(); },
       "GET", "/v1/folders/f1/children?limit=50&cursor=a%2Bb", true, std::nullopt, page.toJSON(),
       page.toJSON(), "ChildrenPage"},
      {"createFolder", [=](APIClient& c) { return c.createFolder(createFolder).toJSON(); }, "POST",
       "/v1/folders", true, createFolder.toJSON(), folderAnswer, sampleFolder().toJSON(),
       "FolderEnvelope"},
      {"updateFolder", [=](APIClient& c) { return c.updateFolder("f1", moveFolder).toJSON(); },
       "PATCH", "/v1/folders/f1", true, moveFolder.toJSON(), folderAnswer, sampleFolder().toJSON(),
       "FolderEnvelope"},
      {"deleteFolder", [](APIClient& c) { return c.deleteFolder("f1").toJSON(); }, "DELETE",
       "/v1/folders/f1", true, std::nullopt, folderAnswer, sampleFolder().toJSON(),
       "FolderEnvelope"},
      {"restoreFolder", [](APIClient& c) { return c.restoreFolder("f1").toJSON(); }, "POST",
       "/v1/folders/f1/restore", true, std::nullopt, folderAnswer, sampleFolder().toJSON(),
       "FolderEnvelope"},
      {"file", [](APIClient& c) { return c.file("x1").toJSON(); }, "GET", "/v1/files/x1", true,
       std::nullopt, fileAnswer, sampleFile().toJSON(), "FileEnvelope"},
      {"createFile", [=](APIClient& c) { return c.createFile(createFile).toJSON(); }, "POST",
       "/v1/files", true, createFile.toJSON(), fileAnswer, sampleFile().toJSON(), "FileEnvelope"},
      {"updateFile", [=](APIClient& c) { return c.updateFile("x1", renameFile).toJSON(); }, "PATCH",
       "/v1/files/x1", true, renameFile.toJSON(), fileAnswer, sampleFile().toJSON(),
       "FileEnvelope"},
      {"deleteFile", [](APIClient& c) { return c.deleteFile("x1").toJSON(); }, "DELETE",
       "/v1/files/x1", true, std::nullopt, fileAnswer, sampleFile().toJSON(), "FileEnvelope"},
      {"restoreFile", [](APIClient& c) { return c.restoreFile("x1").toJSON(); }, "POST",
       "/v1/files/x1/restore", true, std::nullopt, fileAnswer, sampleFile().toJSON(),
       "FileEnvelope"},
      {"versions", [](APIClient& c) { return jsonList(c.versions("x1")); }, "GET",
       "/v1/files/x1/versions", true, std::nullopt,
       VersionsResponse{{sampleVersion(2), sampleVersion(1)}}.toJSON(),
       jsonList<FileVersion>({sampleVersion(2), sampleVersion(1)}), "VersionsResponse"},
      {"restoreVersion", [](APIClient& c) { return c.restoreVersion("f9", 7).toJSON(); }, "POST",
       "/v1/files/f9/versions/7/restore", true, std::nullopt, fileAnswer, sampleFile().toJSON(),
       "FileEnvelope"},
      {"downloadInfo", [](APIClient& c) { return c.downloadInfo("x1").toJSON(); }, "GET",
       "/v1/files/x1/download", true, std::nullopt, download.toJSON(), download.toJSON(),
       "DownloadInfo"},

      // Trash, uploads, change feed.
      {"trash", [](APIClient& c) { return c.trash(std::nullopt, 500).toJSON(); }, "GET",
       "/v1/trash?limit=500", true, std::nullopt, page.toJSON(), page.toJSON(), "ChildrenPage"},
      {"trashWithCursor", [](APIClient& c) { return c.trash("abc", 500).toJSON(); }, "GET",
       "/v1/trash?limit=500&cursor=abc", true, std::nullopt, page.toJSON(), page.toJSON(),
       "ChildrenPage"},
      {"trashWithPlusInCursor", [](APIClient& c) { return c.trash("a+b", 500).toJSON(); }, "GET",
       "/v1/trash?limit=500&cursor=a%2Bb", true, std::nullopt, page.toJSON(), page.toJSON(),
       "ChildrenPage"},
      {"restoreFromTrash", [](APIClient& c) { return c.restoreFromTrash("x/1").toJSON(); }, "POST",
       "/v1/trash/x%2F1/restore", true, std::nullopt, JSON{{"file", sampleFile().toJSON()}},
       restoredFile.toJSON(), "TrashRestoreResponse"},
      {"deletePermanently", [](APIClient& c) { return c.deletePermanently("x1"), JSON(); },
       "DELETE", "/v1/trash/x1", true, std::nullopt, ok, none, ""},
      {"emptyTrash", [](APIClient& c) { return c.emptyTrash(), JSON(); }, "DELETE", "/v1/trash",
       true, std::nullopt, ok, none, ""},
      {"createUpload", [=](APIClient& c) { return c.createUpload(createUpload).toJSON(); }, "POST",
       "/v1/uploads", true, createUpload.toJSON(), uploadOpened.toJSON(), uploadOpened.toJSON(),
       "CreateUploadResponse"},
      {"uploadStatus", [](APIClient& c) { return c.uploadStatus("u 1").toJSON(); }, "GET",
       "/v1/uploads/u%201", true, std::nullopt, uploadState.toJSON(), uploadState.toJSON(),
       "UploadStatusResponse"},
      {"completeUpload", [=](APIClient& c) { return c.completeUpload("u1", complete).toJSON(); },
       "POST", "/v1/uploads/u1/complete", true, complete.toJSON(), fileAnswer,
       sampleFile().toJSON(), "FileEnvelope"},
      {"abortUpload", [](APIClient& c) { return c.abortUpload("u1"), JSON(); }, "POST",
       "/v1/uploads/u1/abort", true, std::nullopt, ok, none, ""},
      {"changes", [](APIClient& c) { return summary(c.changes(0, 1)); }, "GET",
       "/v1/changes?since=0&limit=1", true, std::nullopt, changesAnswer, summary(changesPage),
       "ChangesPage"},
      {"changesSince", [](APIClient& c) { return summary(c.changes(1234567890123, 500)); }, "GET",
       "/v1/changes?since=1234567890123&limit=500", true, std::nullopt, changesAnswer,
       summary(changesPage), "ChangesPage"},

      // Share links.
      {"createShare", [=](APIClient& c) { return c.createShare(createShare).toJSON(); }, "POST",
       "/v1/shares", true, createShare.toJSON(), ShareEnvelope{sampleShare()}.toJSON(),
       sampleShare().toJSON(), "ShareEnvelope"},
      {"shares", [](APIClient& c) { return jsonList(c.shares()); }, "GET", "/v1/shares", true,
       std::nullopt, SharesResponse{{sampleShare("s1"), sampleShare("s2")}}.toJSON(),
       jsonList<Share>({sampleShare("s1"), sampleShare("s2")}), "SharesResponse"},
      {"sharesEmpty", [](APIClient& c) { return jsonList(c.shares()); }, "GET", "/v1/shares", true,
       std::nullopt, JSON{{"shares", JSON::array()}}, JSON::array(), "SharesResponse"},
      {"share", [](APIClient& c) { return c.share("s1").toJSON(); }, "GET", "/v1/shares/s1", true,
       std::nullopt, shareDetail.toJSON(), shareDetail.toJSON(), "ShareDetail"},
      {"updateShareEntries",
       [](APIClient& c) {
         // The second argument must arrive under "upsert" and the third under "delete". Swapping
         // them in the client would still send valid JSON, which is why the expected body is
         // spelled out.
         return c.updateShareEntries("s1", {sampleEntry()}, {"e7", "e8"}), JSON();
       },
       "PUT", "/v1/shares/s1/entries", true,
       JSON{{"upsert", {sampleEntry().toJSON()}}, {"delete", {"e7", "e8"}}}, ok, none, ""},
      {"updateShareExpiry",
       [](APIClient& c) { return c.updateShare("s1", Date{1'800'000'000.5}).toJSON(); }, "PATCH",
       "/v1/shares/s1", true, JSON{{"expiresAt", TWJSON::formatDate(Date{1'800'000'000.5})}},
       ShareEnvelope{sampleShare()}.toJSON(), sampleShare().toJSON(), "ShareEnvelope"},
      {"updateShareNoExpiry",
       [](APIClient& c) { return c.updateShare("s1", std::nullopt).toJSON(); }, "PATCH",
       "/v1/shares/s1", true, JSON{{"expiresAt", nullptr}}, ShareEnvelope{sampleShare()}.toJSON(),
       sampleShare().toJSON(), "ShareEnvelope"},
      {"revokeShare", [](APIClient& c) { return c.revokeShare("s1"), JSON(); }, "DELETE",
       "/v1/shares/s1", true, std::nullopt, ok, none, ""},

      // Drop links.
      {"dropKey", [](APIClient& c) { return c.dropKey()->toJSON(); }, "GET", "/v1/drops/key", true,
       std::nullopt, DropKeyEnvelope{dropKeyRecord}.toJSON(), dropKeyRecord.toJSON(),
       "DropKeyEnvelope"},
      {"dropKeyNull", [](APIClient& c) { return JSON(c.dropKey().has_value()); }, "GET",
       "/v1/drops/key", true, std::nullopt, JSON{{"key", nullptr}}, JSON(false), "DropKeyEnvelope"},
      {"dropKeyMissing", [](APIClient& c) { return JSON(c.dropKey().has_value()); }, "GET",
       "/v1/drops/key", true, std::nullopt, JSON::object(), JSON(false), "DropKeyEnvelope"},
      {"putDropKey",
       [](APIClient& c) {
         // The result is dereferenced without a test, which holds because this row serves a key.
         // The cases without one, null or missing, are the dropKey rows that ask has_value()
         // instead. In the body, both byte strings are expected as Base64.
         return c.putDropKey(Bytes(32, 1), bytesOf("wrapped-private"))->toJSON();
       },
       "PUT", "/v1/drops/key", true,
       JSON{{"publicKey", Base64::encode(Bytes(32, 1))},
            {"wrappedPrivateKey", Base64::encode(bytesOf("wrapped-private"))}},
       DropKeyEnvelope{dropKeyRecord}.toJSON(), dropKeyRecord.toJSON(), "DropKeyEnvelope"},
      {"dropLinks", [](APIClient& c) { return jsonList(c.dropLinks()); }, "GET", "/v1/drops", true,
       std::nullopt, DropLinksResponse{{sampleDropLink()}}.toJSON(),
       jsonList<DropLink>({sampleDropLink()}), "DropLinksResponse"},
      {"revokeDropLink", [](APIClient& c) { return c.revokeDropLink("l/1"), JSON(); }, "DELETE",
       "/v1/drops/l%2F1", true, std::nullopt, ok, none, ""},
      {"dropInbox", [](APIClient& c) { return c.dropInbox(std::nullopt).toJSON(); }, "GET",
       "/v1/drops/inbox?limit=500", true, std::nullopt, inboxPage.toJSON(), inboxPage.toJSON(),
       "DropInboxResponse"},
      {"dropInboxWithCursor", [](APIClient& c) { return c.dropInbox("abc").toJSON(); }, "GET",
       "/v1/drops/inbox?limit=500&cursor=abc", true, std::nullopt, inboxPage.toJSON(),
       inboxPage.toJSON(), "DropInboxResponse"},
      {"dropInboxEmpty", [](APIClient& c) { return c.dropInbox("a+b").toJSON(); }, "GET",
       "/v1/drops/inbox?limit=500&cursor=a%2Bb", true, std::nullopt, JSON{{"items", JSON::array()}},
       DropInboxResponse{}.toJSON(), "DropInboxResponse"},
      {"claimDropItem", [=](APIClient& c) { return c.claimDropItem("i1", claim).toJSON(); }, "POST",
       "/v1/drops/inbox/i1/claim", true, claim.toJSON(), fileAnswer, sampleFile().toJSON(),
       "FileEnvelope"},
      {"deleteDropItem", [](APIClient& c) { return c.deleteDropItem("i1"), JSON(); }, "DELETE",
       "/v1/drops/inbox/i1", true, std::nullopt, ok, none, ""},
  };
}

// GoogleTest makes a new fixture object for each test, so queued responses, request counts and
// stored tokens do not carry over from one row to the next.
class APIClientEndpointTest : public ::testing::TestWithParam<EndpointCase> {
 protected:
  void SetUp() override {
    // Process id plus a random number keeps test processes running side by side from sharing a
    // lock directory. Only the path is made here, not the directory.
    lockDirectory_ =
        std::filesystem::temp_directory_path() / ("tw-endpoints-" + std::to_string(::getpid()) +
                                                  "-" + std::to_string(std::random_device{}()));
    // Stored before the client is built, so it starts out signed in. The bearer check builds its
    // expected header from the same two arguments, so makeAccessToken must give equal tokens for
    // equal arguments.
    keychain_->saveTokens({testing::makeAccessToken("me", 4'000'000'000), "refresh"});
    client_ = std::make_unique<APIClient>(
        TWConfiguration(*URL::parse(server_.baseURL()), std::nullopt, std::nullopt, "group.t"),
        keychain_, nullptr, APIClient::Environment{.lockDirectory = lockDirectory_});
  }
  void TearDown() override {
    // The client goes first, so that nothing still uses the lock directory when it is removed.
    // Removing a directory that was never created is not an error.
    client_.reset();
    std::filesystem::remove_all(lockDirectory_);
  }

  // Held by the fixture as well as the client, so a test can empty the store and build a second
  // client on it.
  std::shared_ptr<KeychainStore> keychain_ = KeychainStore::inMemory();
  std::filesystem::path lockDirectory_;
  // A pointer because it can only be built in SetUp, once the token and lock directory exist, and
  // because the signed-out test replaces it.
  std::unique_ptr<APIClient> client_;
  // Constructed with the fixture, before SetUp asks for its base URL. As the last member it is
  // destroyed first, but TearDown has already released the client by then.
  ScriptedServer server_;
};

// The main check of a row, in both directions: the request as the server received it, and the
// answer as the caller gets it.
TEST_P(APIClientEndpointTest, SendsTheRequestAndDecodesTheAnswer) {
  const auto& c = GetParam();
  // Must come before the call, which blocks until it has its answer.
  server_.enqueue(ScriptedResponse::json(200, c.answer));
  EXPECT_EQ(c.call(*client_), c.result);

  // Stops the test if the count is wrong, because front() on an empty list is undefined. Exactly
  // one also means that the call caused no extra traffic, such as a token renewal or a retry.
  ASSERT_EQ(server_.requestCount(), 1u);
  const RecordedRequest seen = server_.requests().front();
  EXPECT_EQ(seen.method, c.method);
  EXPECT_EQ(seen.target, c.target);
  EXPECT_EQ(seen.header("Accept"), "application/json");
  // A token is in the store for each row, so its absence from the other requests shows that the
  // client leaves it out by choice and not for want of one.
  if (c.bearer) {
    EXPECT_EQ(seen.header("Authorization"),
              "Bearer " + testing::makeAccessToken("me", 4'000'000'000));
  } else {
    EXPECT_FALSE(seen.hasHeader("Authorization"));
  }
  if (c.body) {
    EXPECT_EQ(seen.header("Content-Type"), "application/json");
    EXPECT_EQ(seen.json(), *c.body);
  } else {
    // A call without a body must not announce a type for it either; this holds for a POST such as
    // logout as well as for a GET.
    EXPECT_FALSE(seen.hasHeader("Content-Type"));
    EXPECT_EQ(seen.body, "");
  }
  for (const auto& [name, value] : c.headers) EXPECT_EQ(seen.header(name), value);
}

TEST_P(APIClientEndpointTest, AnAnswerOfTheWrongShapeNamesTheRecord) {
  const auto& c = GetParam();
  ScriptedResponse wrong;
  // Valid JSON, but an array holding a number where the records are objects. The failure therefore
  // comes from decoding the record and not from parsing the text.
  wrong.body = "[1]";
  server_.enqueue(wrong);
  if (c.record.empty()) {
    EXPECT_NO_THROW(c.call(*client_));  // any 2xx body will do
    return;
  }
  try {
    c.call(*client_);
    // ADD_FAILURE records the failure without throwing, so the catch below does not swallow it.
    ADD_FAILURE() << "decoded [1]";
  } catch (const APIError& error) {
    EXPECT_EQ(error.kind(), APIError::Kind::decoding);
    // rfind with position 0 can match only at the start, so this asks whether the text begins with
    // the record name: "Usage: ..." gives 0 for the usage row, and a text starting otherwise gives
    // npos.
    EXPECT_EQ(error.text().rfind(c.record + ": ", 0), 0u) << error.text();
  }
}

TEST_P(APIClientEndpointTest, NoContentSucceedsOnlyWithoutAResult) {
  const auto& c = GetParam();
  ScriptedResponse noContent;
  // A success status with an empty body. Even the drop key calls must reject it, although they
  // accept {} as meaning that there is no key: an empty body is not an empty object.
  noContent.status = 204;
  server_.enqueue(noContent);
  if (c.record.empty()) {
    EXPECT_NO_THROW(c.call(*client_));
    return;
  }
  try {
    c.call(*client_);
    ADD_FAILURE() << "decoded an empty body";
  } catch (const APIError& error) {
    EXPECT_EQ(error.kind(), APIError::Kind::decoding);
    // The same prefix rule as for a wrong shape, so a caller can tell from the text which record
    // could not be read.
    EXPECT_EQ(error.text().rfind(c.record + ": ", 0), 0u) << error.text();
  }
}

TEST_P(APIClientEndpointTest, SignedOutOnlyCallsWithoutTokenAreSent) {
  const auto& c = GetParam();
  // The store is emptied first and a new client built on it afterwards, so nothing the SetUp
  // client may hold from its signed-in state can affect the outcome.
  keychain_->removeAll();
  client_ = std::make_unique<APIClient>(
      TWConfiguration(*URL::parse(server_.baseURL()), std::nullopt, std::nullopt, "group.t"),
      keychain_, nullptr, APIClient::Environment{.lockDirectory = lockDirectory_});
  // Queued even for rows that must not reach the server. If such a call were sent after all, it
  // would get a proper answer and fail the test at once.
  server_.enqueue(ScriptedResponse::json(200, c.answer));
  if (!c.bearer) {
    EXPECT_EQ(c.call(*client_), c.result);
    return;
  }
  try {
    c.call(*client_);
    ADD_FAILURE() << "called while signed out";
  } catch (const APIError& error) {
    EXPECT_EQ(error, APIError::notSignedIn());
  }
  // The refusal has to come before any network traffic; an error made from a server's reply would
  // leave a count of one.
  EXPECT_EQ(server_.requestCount(), 0u);
}

// Runs each row through each parameterised test above. The last argument replaces the default
// numeric suffix with the row's name, so a failure report tells which operation broke.
INSTANTIATE_TEST_SUITE_P(Endpoints, APIClientEndpointTest, ::testing::ValuesIn(endpointCases()),
                         [](const auto& info) { return info.param.name; });

// --- listing all children, thumbnails --------------------------------------------------------

class APIClientTreeTest : public APIClientEndpointTest {};

// The tests from here on use a fixture derived from the parameterised one. They share its set-up
// but have no parameter, so GetParam() must not be called in them.
TEST_F(APIClientTreeTest, AllChildrenFollowsCursorsAndJoinsPages) {
  ChildrenPage first{{sampleFolder("f2")}, {sampleFile("x2")}, "c1"};
  // No entries, yet a cursor. Only a missing cursor ends the listing; stopping at an empty page
  // would lose f3, x3 and x4.
  ChildrenPage empty{{}, {}, "c+2"};
  ChildrenPage last{{sampleFolder("f3")}, {sampleFile("x3"), sampleFile("x4")}, std::nullopt};
  for (const auto& page : {first, empty, last})
    server_.enqueue(ScriptedResponse::json(200, page.toJSON()));

  const FolderChildren all = client_->allChildren("f1");
  // Entries are joined in page order, with folders and files kept apart: f2 from the first page
  // comes before f3 from the last.
  EXPECT_EQ(all.folders, (std::vector<RemoteFolder>{sampleFolder("f2"), sampleFolder("f3")}));
  EXPECT_EQ(all.files,
            (std::vector<RemoteFile>{sampleFile("x2"), sampleFile("x3"), sampleFile("x4")}));
  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  // The first request carries no cursor. Each later one passes on the cursor of the page before
  // it, escaped for the query, so c+2 is sent as c%2B2.
  EXPECT_EQ(requests[0].target, "/v1/folders/f1/children?limit=1000");
  EXPECT_EQ(requests[1].target, "/v1/folders/f1/children?limit=1000&cursor=c1");
  EXPECT_EQ(requests[2].target, "/v1/folders/f1/children?limit=1000&cursor=c%2B2");
}

TEST_F(APIClientTreeTest, AllChildrenRefusesARepeatedCursor) {
  // A handler and not a queue, since it answers without limit. A client that kept following the
  // cursor would never run out of pages.
  server_.setHandler([](const RecordedRequest&) {
    return ScriptedResponse::json(200, ChildrenPage{{sampleFolder()}, {}, "same"}.toJSON());
  });
  try {
    client_->allChildren("f1");
    ADD_FAILURE();
  } catch (const APIError& error) {
    EXPECT_EQ(error.kind(), APIError::Kind::decoding);
  }
  // The first answer introduces "same", the second, requested with it, returns it again. That is
  // when the client must give up, so a third request means that the repeat went unnoticed.
  EXPECT_EQ(server_.requestCount(), 2u);
}

TEST_F(APIClientTreeTest, AllChildrenStopsOnCancellationAndOnAFailingPage) {
  std::stop_source stop;
  // Stopped before the call begins, so the token has to be looked at before the first page is
  // requested and not only between pages. The zero count below depends on it.
  stop.request_stop();
  EXPECT_THROW(client_->allChildren("f1", stop.get_token()), CancellationError);
  EXPECT_EQ(server_.requestCount(), 0u);

  // The first page succeeds and points to a second, which fails. The error must reach the caller;
  // entries already gathered are not handed back as if the listing were complete.
  server_.enqueue(ScriptedResponse::json(200, ChildrenPage{{}, {}, "c1"}.toJSON()));
  server_.enqueue(ScriptedResponse::error(404, "not_found"));
  try {
    client_->allChildren("f1");
    ADD_FAILURE();
  } catch (const APIError& error) {
    EXPECT_EQ(error, APIError::notFound());
  }
}

TEST_F(APIClientTreeTest, PathIdsThatWouldLeaveTheirSegmentAreRefused) {
  // An empty id would leave the path ending in a slash, and "." and ".." are dot segments that URL
  // handling may resolve away, so the request would address another resource. Escaping does not
  // help, because a dot is an ordinary unreserved character; the client must throw instead.
  for (const std::string id : {"", ".", ".."}) {
    EXPECT_THROW(client_->folder(id), APIError) << id;
    EXPECT_THROW(client_->thumbnail(id), APIError) << id;
  }
  // Proves that the ids were refused locally, before anything was sent.
  EXPECT_EQ(server_.requestCount(), 0u);
  // A dot inside an id is an ordinary character.
  server_.enqueue(ScriptedResponse::json(200, FileEnvelope{sampleFile()}.toJSON()));
  client_->file("..x");
  EXPECT_EQ(server_.requests().back().target, "/v1/files/..x");
}

TEST_F(APIClientTreeTest, UploadThumbnail) {
  ScriptedResponse noContent;
  noContent.status = 204;
  server_.enqueue(noContent);
  // The body is sent as raw bytes, neither JSON nor Base64, so the control byte at the end must
  // arrive unchanged. The id still follows the path rule, with its slash sent as %2F.
  client_->uploadThumbnail("x/1", bytesOf("sealed\x01"));
  const auto seen = server_.requests().back();
  EXPECT_EQ(seen.method, "PUT");
  EXPECT_EQ(seen.target, "/v1/files/x%2F1/thumbnail");
  EXPECT_EQ(seen.header("Content-Type"), "application/octet-stream");
  // Accept describes the reply and not the upload, so it stays JSON here, while fetching a
  // thumbnail asks for octet-stream.
  EXPECT_EQ(seen.header("Accept"), "application/json");
  EXPECT_TRUE(seen.hasHeader("Authorization"));
  EXPECT_EQ(seen.body, "sealed\x01");

  server_.enqueue(ScriptedResponse::error(404, "not_found"));
  // A 404 is an error when uploading. Fetching treats the same status as an ordinary result, as
  // the next test shows.
  EXPECT_THROW(client_->uploadThumbnail("x1", bytesOf("s")), APIError);
}

TEST_F(APIClientTreeTest, Thumbnail) {
  server_.enqueue(ScriptedResponse::error(404, "not_found"));
  // No thumbnail is an expected state, so a 404 becomes nullopt and does not throw.
  EXPECT_EQ(client_->thumbnail("x1"), std::nullopt);
  const auto seen = server_.requests().back();
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.target, "/v1/files/x1/thumbnail");
  EXPECT_EQ(seen.header("Accept"), "application/octet-stream");
  EXPECT_FALSE(seen.hasHeader("Content-Type"));

  ScriptedResponse empty;
  empty.contentType = "application/octet-stream";
  server_.enqueue(empty);
  // An empty 200 body is a value with zero bytes, not nullopt. Callers can thus tell an empty
  // thumbnail from a missing one.
  EXPECT_EQ(client_->thumbnail("x1"), Bytes{});

  ScriptedResponse bytes;
  // The length is given because the literal starts with a zero byte; without it the string would
  // end there and be empty. The bytes 00 and ff also show that the body is not handled as text.
  bytes.body = std::string("\x00\xff", 2);
  bytes.contentType = "application/octet-stream";
  server_.enqueue(bytes);
  EXPECT_EQ(client_->thumbnail("x1"), (Bytes{0x00, 0xff}));
}

TEST_F(APIClientTreeTest, ThumbnailUnauthorizedIsNeitherRenewedNorReported) {
  int reports = 0;
  // Counts the reports so that the test can show there were none; the error is to reach only the
  // caller of thumbnail().
  client_->setAuthFailureHandler([&](const APIError&) { ++reports; });
  server_.enqueue(ScriptedResponse::error(401, "unauthorized"));
  try {
    client_->thumbnail("x1");
    ADD_FAILURE();
  } catch (const APIError& error) {
    EXPECT_EQ(error, APIError::unauthorized());
  }
  // A renewal or a second attempt would each add a request, so a count of one rules out both, even
  // though a refresh token is in the store.
  EXPECT_EQ(server_.requestCount(), 1u);
  EXPECT_EQ(reports, 0);
}

}  // namespace
}  // namespace tw
