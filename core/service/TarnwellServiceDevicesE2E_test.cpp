/*
 * Runs the service's device-level operations against a test server and checks three places: the
 * requests sent, the container's plaintext directory and the stored session. The purge test writes
 * real files, so their stamps come from the file system, and then ages them by moving a manual
 * clock forward. The long device test is one chain of steps in which a second sign-in has to be
 * connected before it is revoked, and the request log is cleared before each count. The push token
 * test uses a scripted server instead, whose answer is queued before the call.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include "core/api/testing/ScriptedServer.h"
#include "core/api/testing/TestTokens.h"
#include "core/foundation/DeviceInfo.h"
#include "core/foundation/FileSystem.h"
#include "core/foundation/SharedContainer.h"
#include "core/foundation/SharedDefaults.h"
#include "core/foundation/TWJSON.h"
#include "core/foundation/UUID.h"
#include "core/foundation/concurrency/Clock.h"
#include "core/index/LocalIndex.h"
#include "core/service/SyncSocket.h"
#include "core/service/TarnwellService.h"
#include "core/service/testing/RemoteFiles.h"
#include "core/service/testing/ServiceTestSupport.h"
#include "core/transfer/UploadJob.h"
#include "core/wire/AccountManagementBodies.h"

namespace tw::testing_support {
namespace {

namespace fs = std::filesystem;

constexpr double kHour = 3600;
constexpr double kDay = 86400;

// The stream is a temporary, so the file is flushed and closed before the function returns and the
// caller can look at it at once.
void writeFile(const fs::path& path, const std::string& content = "plaintext") {
  createDirectories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Sets the modification time `seconds` back from now (the status-change time stays now).
void ageModificationTime(const fs::path& path, double seconds) {
  const auto past =
      std::chrono::system_clock::now() - std::chrono::seconds(static_cast<long>(seconds));
  const long epoch =
      std::chrono::duration_cast<std::chrono::seconds>(past.time_since_epoch()).count();
  // The first entry is the access time and the second the modification time; both get the same
  // whole second.
  const struct timeval times[2] = {{epoch, 0}, {epoch, 0}};
  // A failed assertion leaves only this helper, not the test that called it.
  ASSERT_EQ(::utimes(path.c_str(), times), 0);
}

// Reads events on another thread until one of the wanted kind arrives, dropping the others on the
// way. Events read here are gone from the stream, so successive calls must ask for kinds in the
// order they occur.
bool receives(SyncSocket::EventStream& stream, SyncSocketEvent::Kind wanted) {
  std::stop_source timeout;
  auto found = std::async(std::launch::async, [&] {
    while (const auto event = stream.next(timeout.get_token())) {
      if (event->kind == wanted) return true;
    }
    return false;
  });
  // After 20 seconds the stop request is what lets the reader end. `get()` still waits for that
  // thread, which keeps the captured references valid while it runs.
  if (found.wait_for(std::chrono::seconds(20)) != std::future_status::ready) timeout.request_stop();
  return found.get();
}

class TarnwellServiceDevicesE2ETest : public ServiceE2E {
 protected:
  // A service whose clock starts at the real time and moves only when the test says.
  std::shared_ptr<TarnwellService> manualService(const std::shared_ptr<ManualClock>& clock) {
    TarnwellService::Options options;
    options.clock = clock;
    return makeService("index.sqlite", std::move(options));
  }

  // Stores the row directly in the index, so the payload can be anything, even text that is no
  // job. The state is `failed` because the purge looks at a row's kind and not at its state.
  static void insertUploadRow(TarnwellService& service, const std::string& id, Bytes payload) {
    TransferRecord record;
    record.id = id;
    record.kind = TransferRecord::Kind::upload;
    record.state = TransferRecord::State::failed;
    record.payload = std::move(payload);
    record.title = id;
    service.index()->insertTransfer(record, std::nullopt);
  }
};

TEST_F(TarnwellServiceDevicesE2ETest, PurgeRemovesStalePlaintextByTheServiceClock) {
  // Starts at the real time because the files below get real stamps; from another start their ages
  // would mean nothing.
  auto clock = std::make_shared<ManualClock>(SystemClock::shared()->now());
  const auto service = manualService(clock);
  const fs::path plain = SharedContainer::plaintextTemp();
  const fs::path preview = plain / "preview-1" / "photo.jpg";
  const fs::path fpEntry = plain / "fp-0A1B" / "content";
  const fs::path kept = plain / "uploads" / "kept.bin";
  // One directory deeper than `kept`, so the purge has to search below "uploads" and to clear away
  // the emptied "nested" as well.
  const fs::path orphan = plain / "uploads" / "nested" / "orphan.bin";
  const fs::path camera = plain / "camera" / "shot.jpg";
  for (const auto& file : {preview, fpEntry, kept, orphan, camera}) writeFile(file);
  const fs::path original = scratch() / "old.txt";
  writeFile(original, "old contents");
  ageModificationTime(original, 2 * kDay);
  const fs::path staged = stageImportCopy(original);

  // The purge compares paths as strings, so `sourcePath` is what protects the file; the other
  // values just complete the job.
  UploadJob job(UploadRequest{.sourcePath = kept.string(),
                              .folderId = "folder",
                              .name = "kept",
                              .clientFileId = randomUUIDString(),
                              .origin = TransferOrigin::manual()});
  insertUploadRow(*service, "kept", bytesOf(TWJSON::encode(job)));
  // This row fails to decode. Rows are read one by one under their own error handling, so it must
  // neither cost "kept" its protection nor stop the purge.
  insertUploadRow(*service, "broken", bytesOf(std::string("{not json")));

  // A moment later: the copy staged from a two-day-old file is fresh, whatever its mtime says.
  clock->advance(60);
  // Sixty seconds is under both limits: the hour given here for previews and the 3600 seconds a
  // source may stay without a row.
  service->purgeTemporaryFiles(kHour);
  EXPECT_TRUE(fs::exists(staged));
  EXPECT_TRUE(fs::exists(orphan));

  // The clock is now 172860 seconds past its start: beyond both one-hour limits but well short of
  // seven days.
  clock->advance(2 * kDay);
  service->purgeTemporaryFiles(kHour);
  EXPECT_FALSE(fs::exists(preview.parent_path()));
  EXPECT_TRUE(fs::exists(fpEntry));  // "fp-" entries keep seven days
  EXPECT_TRUE(fs::exists(kept));     // a failed row still names it
  EXPECT_FALSE(fs::exists(orphan));
  EXPECT_FALSE(fs::exists(orphan.parent_path()));
  EXPECT_FALSE(fs::exists(camera));
  EXPECT_FALSE(fs::exists(staged));
  // "camera" has lost its only file by now, so this also shows that an emptied directory of this
  // kind is kept.
  for (const char* durable : {"uploads", "camera"}) {
    EXPECT_TRUE(fs::is_directory(plain / durable)) << durable;
  }
}

TEST_F(TarnwellServiceDevicesE2ETest, UsageRevokeAndRename) {
  const auto first = makeService();
  const std::string email = freshEmail("devices");
  const SignupResult account = signUp(*first, email);
  uploadFile(*first, scratch(), account.session.rootFolderId, "a.txt", "contents");
  const Usage usage = first->usage();
  EXPECT_EQ(usage.fileCount, 1);
  EXPECT_GT(usage.usedBytes, 0);
  EXPECT_EQ(usage, first->api()->usage());

  // A second device of the account, with a keychain of its own, on the push channel.
  SharedDefaults::store().removeObject(rememberedDeviceIdKey(email));
  const DevicePlace otherPlace(scratch() / "other");
  const auto second = placeService(place(), baseUrl(), "other.sqlite", {}, otherPlace.keychain());
  const SessionInfo secondSession = second->signIn(email, kPassword, "Other Mac");
  // The stream is taken before the socket starts, so that the first event cannot slip by.
  auto events = second->socket()->events();
  second->socket()->start();
  // The revocation below waits for this; sent before the channel is up, its notice could be
  // missed.
  ASSERT_TRUE(receives(*events, SyncSocketEvent::Kind::connected));

  // Revoking another device must leave this one's own sign-in as it was.
  const auto before = first->currentAuthState();
  first->revokeDevice(secondSession.deviceId);
  EXPECT_TRUE(receives(*events, SyncSocketEvent::Kind::deviceRevoked));
  second->socket()->stop();
  EXPECT_EQ(first->currentAuthState(), before);

  struct Case {
    std::string name;
    std::string sent;
  };
  std::string longName;
  // 150 characters of 225 code points: the cut counts characters, not code points or bytes.
  for (int i = 0; i < 150; ++i) longName += i % 2 ? "e\u0301" : "a";
  // The expected cut holds 50 plain letters and 50 accented ones: 150 code points, or 200 bytes in
  // UTF-8. Cutting at 100 code points instead would leave 67 characters.
  std::string first100;
  for (int i = 0; i < 100; ++i) first100 += i % 2 ? "e\u0301" : "a";
  for (const Case& c : {Case{"  Studio Mac \n", "Studio Mac"}, Case{longName, first100}}) {
    clearLog();
    first->renameThisDevice(c.name);
    const auto sent = requests();
    ASSERT_EQ(sent.size(), 1u);
    // The whole body is compared, so a "pushToken" key beside the name would fail too.
    EXPECT_EQ(sent[0].body, (JSON{{"name", c.sent}}));
    EXPECT_EQ(first->session()->deviceName, c.sent);
    EXPECT_EQ(DeviceInfo::currentDeviceName(), c.sent);
  }
  clearLog();
  first->renameThisDevice(" \n\t ");
  EXPECT_TRUE(requests().empty());

  // The status is a success and the body is valid JSON, so only the missing device can make the
  // call fail.
  fault(JSON{{"method", "PATCH"},
             {"path", "/v1/devices/*"},
             {"action", "raw"},
             {"status", 200},
             {"contentType", "application/json"},
             {"body", "{\"name\": \"x\"}"}});
  try {
    first->renameThisDevice("Another");
    ADD_FAILURE() << "an answer without a device was taken";
  } catch (const APIError& error) {
    EXPECT_EQ(error.kind(), APIError::Kind::decoding);
    EXPECT_TRUE(error.text().starts_with("DeviceEnvelope: ")) << error.text();
  }

  // Signed out: nothing is sent.
  first->signOut(false);
  // Cleared after the sign-out, so that requests of the sign-out itself do not count.
  clearLog();
  first->renameThisDevice("Anything");
  first->registerPushToken(Bytes{0x0A, 0xFF});
  EXPECT_TRUE(requests().empty());
}

TEST_F(TarnwellServiceDevicesE2ETest, PushTokenTravelsAsLowerCaseHex) {
  testing::ScriptedServer scripted;
  const auto service = placeService(place(), scripted.baseURL());
  // Session and tokens are put in place by hand instead of by signing in, so the scripted server
  // needs one answer only. The device id given here is the one the request path must end with.
  service->keychain()->saveSession(SessionInfo{"user", "a@example.com", "device-1", "Mac", "root"});
  service->api()->setTokens(TokenPair{testing::makeAccessToken("user", 4'000'000'000), "refresh"});
  scripted.enqueue(
      testing::ScriptedResponse::json(200, JSON{{"device",
                                                 {{"id", "device-1"},
                                                  {"name", "Mac"},
                                                  {"platform", "macos"},
                                                  {"createdAt", "2024-01-01T00:00:00.000Z"},
                                                  {"lastSeenAt", "2024-01-01T00:00:00.000Z"},
                                                  {"current", true}}}}));
  service->registerPushToken(Bytes{0x0A, 0xFF});
  const auto sent = scripted.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "PATCH");
  EXPECT_EQ(sent[0].path(), "/v1/devices/device-1");
  // 0x0A shows that the leading zero is kept and, with 0xFF, that the digits are lower case. No
  // "name" key may appear, since the name is passed as absent.
  EXPECT_EQ(sent[0].json(), (JSON{{"pushToken", "0aff"}}));
}

}  // namespace
}  // namespace tw::testing_support
