/*
 * Runs APIClient against a scripted server, a keychain held in memory and a manual clock, and
 * checks URLs, headers, error mapping, token renewal and cancellation. Requests reach the
 * fixture's route(), which answers renewals itself, then asks hook_, then takes the next scripted
 * answer. Gates hold answers back so that concurrent calls overlap in a known order; hooks,
 * scripts and gates must therefore be in place before the requests they concern. The last test
 * starts two child processes that share a keychain directory and a lock directory, to show that
 * renewal is serialised between processes too.
 */
#include "core/api/APIClient.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <random>

#include "core/api/APIErrorInfo.h"
#include "core/api/APIRequest.h"
#include "core/api/JWT.h"
#include "core/api/testing/ChildProcess.h"
#include "core/api/testing/Gate.h"
#include "core/api/testing/ScriptedServer.h"
#include "core/api/testing/TestTokens.h"
#include "core/foundation/Encoding.h"
#include "core/keychain/KeychainStore.h"

namespace tw {
namespace {

using testing::Gate;
using testing::makeAccessToken;
using testing::RecordedRequest;
using testing::ScriptedResponse;
using testing::ScriptedServer;
using Key = KeychainStore::Key;
namespace Status = platform::KeychainStatus;

// Only composes a path and creates nothing. The process id and a random number keep parallel and
// repeated runs apart, as in "tw-api-812-" followed by the random part.
std::filesystem::path freshDirectory(const std::string& tag) {
  return std::filesystem::temp_directory_path() / ("tw-" + tag + "-" + std::to_string(::getpid()) +
                                                   "-" + std::to_string(std::random_device{}()));
}

// Keychain items in memory, or in files of a directory that several processes share the way they
// share the keychain. Counts successful writes and can refuse them.
class TestKeychainItems final : public platform::KeychainItems {
 public:
  // Leaves directory_ empty, which selects the in-memory map for the life of the object.
  TestKeychainItems() = default;
  explicit TestKeychainItems(std::filesystem::path directory) : directory_(std::move(directory)) {
    // Needed up front, since opening a file for writing does not create missing parent
    // directories.
    std::filesystem::create_directories(*directory_);
  }

  std::int32_t update(const platform::KeychainQuery& query, const Bytes& data,
                      const platform::KeychainWriteAttributes&) override {
    std::lock_guard lock(mutex_);
    // Tested before anything else, so a refused write changes nothing and is not counted.
    if (failWrites_) return Status::notAvailable;
    // update() needs an existing item and add() a missing one, so a caller that wants to store
    // regardless has to try one and fall back on the other.
    if (!read(query)) return Status::itemNotFound;
    return write(query, data);
  }
  std::int32_t add(const platform::KeychainQuery& query, const Bytes& data,
                   const platform::KeychainWriteAttributes&) override {
    std::lock_guard lock(mutex_);
    if (failWrites_) return Status::notAvailable;
    if (read(query)) return Status::duplicateItem;
    return write(query, data);
  }
  std::int32_t copy(const platform::KeychainQuery& query, Bytes& data) override {
    std::lock_guard lock(mutex_);
    auto found = read(query);
    // data is left untouched when the item is missing.
    if (!found) return Status::itemNotFound;
    data = std::move(*found);
    return Status::success;
  }
  std::int32_t remove(const platform::KeychainQuery& query) override {
    std::lock_guard lock(mutex_);
    if (!read(query)) return Status::itemNotFound;
    // Neither counted as a write nor blocked by setFailWrites(). With a directory the erase below
    // finds nothing, because the map is filled only when there is none.
    if (directory_) std::filesystem::remove(*directory_ / name(query));
    items_.erase(name(query));
    return Status::success;
  }

  void setFailWrites(bool fail) {
    std::lock_guard lock(mutex_);
    failWrites_ = fail;
  }
  int writes() {
    std::lock_guard lock(mutex_);
    return writes_;
  }

 private:
  static std::string name(const platform::KeychainQuery& q) {
    // Hex makes the joined fields usable as a file name whatever characters they contain. The
    // suffix keeps items with and without dataProtection apart, while a missing access group and
    // an empty one give the same name.
    return Hex::encode(bytesOf(q.service + "|" + q.account + "|" + q.accessGroup.value_or("") +
                               (q.dataProtection ? "|dp" : "|fb")));
  }
  // read() and write() expect mutex_ to be held already. They must not lock it themselves, because
  // std::mutex is not recursive.
  std::optional<Bytes> read(const platform::KeychainQuery& query) {
    if (!directory_) {
      const auto it = items_.find(name(query));
      return it == items_.end() ? std::nullopt : std::optional<Bytes>(it->second);
    }
    std::ifstream in(*directory_ / name(query), std::ios::binary);
    // A missing file means no item; an empty file is an item of zero bytes.
    if (!in) return std::nullopt;
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  std::int32_t write(const platform::KeychainQuery& query, const Bytes& data) {
    ++writes_;
    if (!directory_) {
      items_[name(query)] = data;
      return Status::success;
    }
    // Written to a temporary file and then renamed over the target, so that another process reads
    // either the old or the new content and not half of it. The process id in the temporary name
    // keeps two writing processes from sharing one file.
    const auto target = *directory_ / name(query);
    const auto temporary = target.string() + ".tmp." + std::to_string(::getpid());
    // The stream is a temporary object that closes at the end of this statement, so the data is in
    // the file before the rename.
    std::ofstream(temporary, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size()));
    std::filesystem::rename(temporary, target);
    return Status::success;
  }

  // Const, so the choice of storage is fixed at construction and can be read without the mutex.
  const std::optional<std::filesystem::path> directory_;
  // Reaches only the threads of this process; between processes the rename in write() keeps reads
  // whole.
  std::mutex mutex_;  // guards everything below
  std::map<std::string, Bytes> items_;
  bool failWrites_ = false;
  int writes_ = 0;
};

std::shared_ptr<KeychainStore> keychainOver(std::shared_ptr<platform::KeychainItems> items) {
  // Service and access group are the same for every store made here, so stores over the same
  // items, even in different processes, find each other's entries.
  return std::make_shared<KeychainStore>("com.velkor.tarnwell.tests", std::nullopt,
                                         std::move(items));
}

TWConfiguration configurationFor(const std::string& baseURL) {
  // The parse result is dereferenced unchecked, so baseURL has to be a valid URL.
  return TWConfiguration(*URL::parse(baseURL), std::nullopt, std::nullopt, "group.tests");
}

// Renewed tokens stay valid for every clock of these tests.
constexpr double kFarFuture = 4'000'000'000;

// The server side of the token renewal: hands out "new-1", "new-2", ... and counts requests.
struct Renewals {
  // Counts renewals that are answered with a failure as well, so the first success after one
  // failure is "new-2".
  std::atomic<int> count{0};
  std::shared_ptr<Gate> gate;              // when set, renewals wait for it
  std::vector<ScriptedResponse> failures;  // answered instead, in order, while any remain
  // Guards failures and refreshTokensSeen while route() runs. Tests touch them without it only
  // while no renewal is under way.
  std::mutex mutex;
  std::vector<std::string> refreshTokensSeen;
};

class APIClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A subdirectory of the unique one, which is why TearDown() removes the parent path.
    lockDirectory_ = freshDirectory("api") / "locks";
    server_.setHandler([this](const RecordedRequest& r) { return route(r); });
  }
  void TearDown() override {
    // The client goes before its lock directory is deleted.
    client_.reset();
    std::filesystem::remove_all(lockDirectory_.parent_path());
  }

  APIClient& client(const std::string& basePath = "") {
    // Created on first use, so basePath counts only then; a test that wants another base or an
    // empty token cache resets client_ first. The creation is not synchronised, so tests with
    // threads take the reference before starting them.
    if (!client_) {
      client_ = std::make_unique<APIClient>(
          configurationFor(server_.baseURL() + basePath), keychain_, nullptr,
          APIClient::Environment{.clock = clock_, .lockDirectory = lockDirectory_});
      // Locked because a report may come from whichever thread made the failing call.
      client_->setAuthFailureHandler([this](const APIError& error) {
        std::lock_guard lock(reportsMutex_);
        reports_.push_back(error);
      });
    }
    return *client_;
  }

  // Stores a pair whose access token expires in an hour.
  std::string signIn(const std::string& name = "old") {
    const auto token = makeAccessToken(name, now() + 3600);
    // Goes to the keychain and not through the client, so a client that has already cached a pair
    // does not notice. The two items are two writes for TestKeychainItems::writes().
    keychain_->setString(token, Key::accessToken);
    keychain_->setString("refresh-" + name, Key::refreshToken);
    return token;
  }

  // Taken from the clock the client uses, so expiry times built from it are exact for the client,
  // whatever the real time is.
  double now() const { return clock_->now().secondsSince1970; }

  // Scripted answers for the path "/v1/x", in order; afterwards 200 {}.
  void script(std::vector<ScriptedResponse> answers) {
    std::lock_guard lock(scriptMutex_);
    // Replaces what is left of an earlier script rather than adding to it.
    answers_ = {answers.begin(), answers.end()};
  }

  ScriptedResponse route(const RecordedRequest& r) {
    if (r.path() == "/v1/auth/refresh") {
      {
        // Released before the gate is waited for; holding it there would block every other renewal
        // at this point and hide it from the counter.
        std::lock_guard lock(renewals_.mutex);
        renewals_.refreshTokensSeen.push_back(r.json().value("refreshToken", ""));
      }
      // Numbered on arrival, before the wait, so a test can see a renewal counted while its answer
      // is still held back.
      const int n = ++renewals_.count;
      if (renewals_.gate) renewals_.gate->wait();
      {
        std::lock_guard lock(renewals_.mutex);
        // Each failure is used once, from the front; when the list is empty the normal answer
        // follows.
        if (!renewals_.failures.empty()) {
          auto failure = renewals_.failures.front();
          renewals_.failures.erase(renewals_.failures.begin());
          return failure;
        }
      }
      // The second counted renewal, for example, answers with subject "new-2" and refresh token
      // "refresh-new-2", so tests can tell from a token which renewal produced it.
      return ScriptedResponse::json(
          200, JSON{{"accessToken", makeAccessToken("new-" + std::to_string(n), kFarFuture)},
                    {"refreshToken", "refresh-new-" + std::to_string(n)}});
    }
    if (hook_) {
      // An empty result from the hook passes the request on to the script. No lock is held here,
      // so a hook may wait on a gate.
      if (auto answer = hook_(r)) return *answer;
    }
    std::lock_guard lock(scriptMutex_);
    if (answers_.empty()) return ScriptedResponse::json(200, JSON::object());
    auto next = answers_.front();
    answers_.pop_front();
    return next;
  }

  std::vector<RecordedRequest> requestsTo(const std::string& path) const {
    std::vector<RecordedRequest> out;
    for (auto& r : server_.requests())
      if (r.path() == path) out.push_back(r);
    return out;
  }

  std::vector<APIError> reports() {
    std::lock_guard lock(reportsMutex_);
    return reports_;
  }

  static std::string subjectOf(const RecordedRequest& r) {
    // Gives an empty string when the header is missing, the token cannot be decoded or it has no
    // "sub". The 7 skips "Bearer ", so the header has to be at least that long.
    const auto auth = r.header("Authorization");
    if (!auth) return "";
    const auto claims = JWT::payload(auth->substr(7));
    return claims ? claims->value("sub", "") : "";
  }

  // Must stay above keychain_, whose initialiser uses it; members are initialised in the order of
  // declaration.
  std::shared_ptr<TestKeychainItems> items_ = std::make_shared<TestKeychainItems>();
  std::shared_ptr<KeychainStore> keychain_ = keychainOver(items_);
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::filesystem::path lockDirectory_;
  Renewals renewals_;
  // Read by the server's handler without a lock, so it is set before the requests it should see.
  std::function<std::optional<ScriptedResponse>(const RecordedRequest&)> hook_;
  std::unique_ptr<APIClient> client_;

  std::mutex scriptMutex_;
  std::deque<ScriptedResponse> answers_;
  std::mutex reportsMutex_;
  std::vector<APIError> reports_;

  // Last, so that it stops before the state its handler uses goes away.
  ScriptedServer server_;
};

APIRequest get(std::string path, bool authenticated = false) {
  APIRequest r;
  r.path = std::move(path);
  r.authenticated = authenticated;
  return r;
}

TEST_F(APIClientTest, BuildsURLUnderBaseAndV1) {
  for (const std::string base : {"", "/", "/api", "/api/"}) {
    // client() ignores its argument once a client exists, so each base needs a new one.
    client_.reset();
    client(base).send(get("/auth/me"));
    // Both "" and "/" are expected to add nothing, and "/api" and "/api/" to add "/api" without
    // doubling the slash.
    const std::string prefix = base.size() > 1 ? "/api" : "";
    EXPECT_EQ(server_.requests().back().target, prefix + "/v1/auth/me") << base;
  }
}

TEST_F(APIClientTest, EncodesQueryItemsInOrder) {
  auto r = get("/auth/params");
  // Covers the characters with a meaning in a query: "+" must become %2B, "&", "=" and "#" must
  // not split the value, and an item without a value keeps only its name.
  r.query = {{"email", "a+b c@x.io"}, {"cursor", "x&y=z#w"}, {"flag", std::nullopt}};
  client().send(r);
  EXPECT_EQ(server_.requests().back().target,
            "/v1/auth/params?email=a%2Bb%20c@x.io&cursor=x%26y%3Dz%23w&flag");

  client().send(get("/auth/params"));
  // Without items even the question mark has to be absent.
  EXPECT_FALSE(server_.requests().back().hasQuery());
}

TEST_F(APIClientTest, HeaderRules) {
  signIn();
  client().send(get("/x"));
  auto seen = server_.requests().back();
  EXPECT_EQ(seen.header("Accept"), "application/json");
  EXPECT_FALSE(seen.hasHeader("Content-Type"));
  // Tokens are stored at this point, so this shows that a request not marked authenticated leaves
  // them out.
  EXPECT_FALSE(seen.hasHeader("Authorization"));

  auto withBody = get("/x", /*authenticated=*/true);
  withBody.method = "POST";
  withBody.body = JSON{{"email", "a/b@x.io"}};
  // The first header replaces the default Accept; the second is an addition that must pass through
  // unchanged.
  withBody.headers = {{"Accept", "application/octet-stream"}, {"X-Pairing-Secret", "s3"}};
  client().send(withBody);
  seen = server_.requests().back();
  EXPECT_EQ(seen.header("Content-Type"), "application/json");
  EXPECT_EQ(seen.header("Accept"), "application/octet-stream");
  EXPECT_EQ(seen.header("X-Pairing-Secret"), "s3");
  EXPECT_EQ(subjectOf(seen), "old");
  EXPECT_EQ(seen.json(), (JSON{{"email", "a/b@x.io"}}));
}

TEST_F(APIClientTest, RefusesDotAndEmptySegmentsBeforeAnyIO) {
  // One path with an empty segment, one with ".." and one with ".", each as it could arise from an
  // unchecked id.
  for (const std::string path : {"/folders//children", "/folders/../auth/me", "/files/."}) {
    try {
      client().send(get(path));
      ADD_FAILURE() << path;
    } catch (const APIError& error) {
      EXPECT_EQ(error, APIError::badRequest("bad url"));
    }
  }
  // The count of zero is what proves that the refusal comes before any network traffic.
  EXPECT_EQ(server_.requestCount(), 0u);
}

// --- the flag matrix -------------------------------------------------------------------------

struct FlagCase {
  const char* name;
  bool authenticated, throwsInfo, strict401;
  std::vector<ScriptedResponse> answers;  // of "/v1/x", in order
  // Expected outcome: an APIError, an APIErrorInfo carrying this error, or success.
  enum class Outcome { success, error, info } outcome;
  // Compared in full with the error caught, including its values such as the wait of
  // rateLimited(12); empty for a success.
  std::optional<APIError> error;
  // Requests to the refresh endpoint, which are not part of calls.
  int renewals;
  int calls;  // requests to "/v1/x"
  // What the auth failure handler should have been given, in order.
  std::vector<APIError> reported;
};

// Test names show the case, not its bytes.
void PrintTo(const FlagCase& c, std::ostream* os) { *os << c.name; }

ScriptedResponse status401(std::optional<std::string> message = std::nullopt,
                           std::optional<JSON> details = std::nullopt) {
  // In the strict cases a 401 with a message and no details is expected to be final, while one
  // without a message, or with the reason "token_expired", is expected to lead to a renewal.
  return ScriptedResponse::error(401, "unauthorized", std::move(message), std::move(details));
}

class APIClientFlagTest : public APIClientTest, public ::testing::WithParamInterface<FlagCase> {};

TEST_P(APIClientFlagTest, Outcome) {
  const auto& c = GetParam();
  signIn();
  // The stored token has an hour left, so a renewal in these cases can only be the result of a
  // scripted 401 and not of a coming expiry.
  script(c.answers);
  APIRequest r = get("/x", c.authenticated);
  r.throwsInfo = c.throwsInfo;
  r.strict401 = c.strict401;
  try {
    client().send(r);
    EXPECT_EQ(c.outcome, FlagCase::Outcome::success);
  } catch (const APIErrorInfo& info) {
    EXPECT_EQ(c.outcome, FlagCase::Outcome::info) << info.what();
    EXPECT_EQ(info.error(), c.error);
  } catch (const APIError& error) {
    EXPECT_EQ(c.outcome, FlagCase::Outcome::error) << error.what();
    EXPECT_EQ(error, c.error) << error.what();
  }
  // Checked after success and failure alike, so a superfluous renewal, repetition or report fails
  // a case even when its error is right.
  EXPECT_EQ(renewals_.count, c.renewals);
  EXPECT_EQ(requestsTo("/v1/x").size(), static_cast<std::size_t>(c.calls));
  EXPECT_EQ(reports(), c.reported);
  if (c.calls == 2 && c.renewals == 1) {
    // The repetition carries the renewed token.
    EXPECT_EQ(subjectOf(requestsTo("/v1/x")[1]), "new-1");
  }
}

using O = FlagCase::Outcome;
// Spelled out in the scripts for clarity; an exhausted script gives the same answer.
const auto kOK = ScriptedResponse::json(200, JSON::object());
const auto kRevoked403 = ScriptedResponse::error(403, "device_revoked", "revoked");

// Each case lists name, authenticated, throwsInfo, strict401, answers, outcome, error, renewals,
// calls and reports, in that order. In "secondUnauthorizedIsRevoked" the first 401 causes one
// renewal, the repetition gets another 401, and the result is deviceRevoked after two calls,
// reported once. A revoked device is reported wherever it is thrown as an APIError; in the one
// case that delivers it as an APIErrorInfo the handler stays silent. In strict mode a revoked
// device is an APIError even when throwsInfo is set.
INSTANTIATE_TEST_SUITE_P(
    Matrix, APIClientFlagTest,
    ::testing::Values(
        FlagCase{"renewsAndRepeatsOnce",
                 true,
                 false,
                 false,
                 {status401(), kOK},
                 O::success,
                 std::nullopt,
                 1,
                 2,
                 {}},
        FlagCase{"secondUnauthorizedIsRevoked",
                 true,
                 false,
                 false,
                 {status401(), status401()},
                 O::error,
                 APIError::deviceRevoked(),
                 1,
                 2,
                 {APIError::deviceRevoked()}},
        FlagCase{"secondForbiddenStaysForbidden",
                 true,
                 false,
                 false,
                 {status401(), ScriptedResponse::error(403, "forbidden")},
                 O::error,
                 APIError::forbidden(),
                 1,
                 2,
                 {}},
        FlagCase{"first401RevokedIsNotRenewed",
                 true,
                 false,
                 false,
                 {ScriptedResponse::error(401, "device_revoked")},
                 O::error,
                 APIError::deviceRevoked(),
                 0,
                 1,
                 {APIError::deviceRevoked()}},
        FlagCase{"strictNotRefreshable",
                 true,
                 false,
                 true,
                 {status401("wrong password")},
                 O::info,
                 APIError::unauthorized(),
                 0,
                 1,
                 {}},
        FlagCase{"strictTokenExpiredRenews",
                 true,
                 false,
                 true,
                 {status401("wrong password", JSON{{"reason", "token_expired"}}), kOK},
                 O::success,
                 std::nullopt,
                 1,
                 2,
                 {}},
        FlagCase{"strictSecondNotRefreshable",
                 true,
                 false,
                 true,
                 {status401(), status401("wrong password")},
                 O::info,
                 APIError::unauthorized(),
                 1,
                 2,
                 {}},
        FlagCase{"strictSecondRefreshable",
                 true,
                 false,
                 true,
                 {status401(), status401()},
                 O::error,
                 APIError::deviceRevoked(),
                 1,
                 2,
                 {APIError::deviceRevoked()}},
        FlagCase{"infoUnauthenticatedRevoked",
                 false,
                 true,
                 false,
                 {kRevoked403},
                 O::info,
                 APIError::deviceRevoked(),
                 0,
                 1,
                 {}},
        FlagCase{"authenticatedRevoked",
                 true,
                 false,
                 false,
                 {kRevoked403},
                 O::error,
                 APIError::deviceRevoked(),
                 0,
                 1,
                 {APIError::deviceRevoked()}},
        FlagCase{"unauthenticatedRevokedReported",
                 false,
                 false,
                 false,
                 {kRevoked403},
                 O::error,
                 APIError::deviceRevoked(),
                 0,
                 1,
                 {APIError::deviceRevoked()}},
        FlagCase{"infoStrictRevokedIsError",
                 true,
                 true,
                 true,
                 {kRevoked403},
                 O::error,
                 APIError::deviceRevoked(),
                 0,
                 1,
                 {APIError::deviceRevoked()}},
        FlagCase{"infoStrictConflict",
                 true,
                 true,
                 true,
                 {ScriptedResponse::error(409, "exists", "taken")},
                 O::info,
                 APIError::server(409, "exists", "taken"),
                 0,
                 1,
                 {}},
        FlagCase{"infoAuthenticatedConflict",
                 true,
                 true,
                 false,
                 {ScriptedResponse::error(409, "exists", "taken")},
                 O::info,
                 APIError::server(409, "exists", "taken"),
                 0,
                 1,
                 {}},
        FlagCase{"plainConflictIsError",
                 true,
                 false,
                 false,
                 {ScriptedResponse::error(409, "exists", "taken")},
                 O::error,
                 APIError::server(409, "exists", "taken"),
                 0,
                 1,
                 {}},
        FlagCase{"unauthenticated401",
                 false,
                 false,
                 false,
                 {status401("wrong password")},
                 O::error,
                 APIError::unauthorized(),
                 0,
                 1,
                 {}},
        FlagCase{"retryAfterHonoured",
                 true,
                 false,
                 false,
                 {ScriptedResponse::error(429, "rate_limited").header("Retry-After", "12")},
                 O::error,
                 APIError::rateLimited(12),
                 0,
                 1,
                 {}},
        FlagCase{"retryAfterOnRepetition",
                 true,
                 false,
                 false,
                 {status401(), ScriptedResponse::error(429, "slow").header("Retry-After", "3")},
                 O::error,
                 APIError::rateLimited(3),
                 1,
                 2,
                 {}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- tokens ----------------------------------------------------------------------------------

TEST_F(APIClientTest, RenewsAheadOfExpiryOnlyWithinThirtySeconds) {
  struct Case {
    std::string token;
    int renewals;
  };
  // The manual clock stands still, so 29 and 31 seconds fall reliably on either side of the limit.
  // Tokens without a readable expiry are expected to be used as they are, since nothing says that
  // they are about to end.
  const std::vector<Case> cases = {
      {makeAccessToken("soon", now() + 29), 1},
      {makeAccessToken("later", now() + 31), 0},
      {makeAccessToken("past", now() - 100), 1},
      {testing::makeJWT(JSON{{"sub", "no-exp"}}), 0},
      {"opaque-token", 0},
  };
  for (const auto& c : cases) {
    // Drops the pair cached for the previous case, so the one stored below is read.
    client_.reset();
    renewals_.count = 0;
    keychain_->setString(c.token, Key::accessToken);
    keychain_->setString("refresh", Key::refreshToken);
    client().send(get("/x", true));
    EXPECT_EQ(renewals_.count, c.renewals) << c.token;
    const auto sent = server_.requests().back().header("Authorization");
    // After a renewal a different token is sent, so only the cases without one can be compared
    // with the original.
    if (c.renewals == 0) {
      EXPECT_EQ(sent, "Bearer " + c.token);
    }
  }
}

TEST_F(APIClientTest, NotSignedInFailsBeforeSendingAndIsNotReported) {
  // An access token alone does not count as signed in; both items are required.
  keychain_->setString("only-access", Key::accessToken);
  EXPECT_FALSE(client().hasTokens());
  try {
    client().send(get("/x", true));
    ADD_FAILURE();
  } catch (const APIError& error) {
    EXPECT_EQ(error, APIError::notSignedIn());
  }
  EXPECT_EQ(server_.requestCount(), 0u);
  // A send without tokens is not reported, whereas tokens that vanish before a renewal are, as a
  // later test shows.
  EXPECT_TRUE(reports().empty());
}

TEST_F(APIClientTest, SetTokensCachesAndStores) {
  const TokenPair pair{makeAccessToken("set", now() + 3600), "refresh-set"};
  client().setTokens(pair);
  // Read through the store and not the client, so the cache cannot hide a missing write.
  EXPECT_EQ(keychain_->tokens(), pair);

  // Clearing the cache leaves the stored pair, which is read again.
  client().setTokens(std::nullopt);
  EXPECT_TRUE(client().hasTokens());
  EXPECT_EQ(client().currentAccessToken(), pair.accessToken);

  // A failed write is thrown; the cache holds the pair regardless.
  items_->setFailWrites(true);
  const TokenPair other{makeAccessToken("other", now() + 3600), "refresh-other"};
  // The exception concerns the keychain alone: the line below shows the new pair in use despite
  // it.
  EXPECT_THROW(client().setTokens(other), KeychainError);
  EXPECT_EQ(client().currentAccessToken(), other.accessToken);
}

TEST_F(APIClientTest, RenewalAdoptsANewerStoredPairWithoutARequest) {
  const std::string stale = signIn("stale");
  client().currentAccessToken();  // caches the stale pair
  // Another process renews meanwhile.
  const std::string fresh = makeAccessToken("fresh", now() + 60);
  // This token has 60 seconds left, beyond the thirty-second limit, so it is fit for adoption. The
  // client still has the stale pair in its cache.
  keychain_->setString(fresh, Key::accessToken);
  keychain_->setString("refresh-fresh", Key::refreshToken);

  // The argument is the token the caller found wanting. As the stored one differs from it, the
  // renewal counts as already done.
  const TokenPair adopted = client().refreshTokens(stale);
  EXPECT_EQ(adopted, (TokenPair{fresh, "refresh-fresh"}));
  EXPECT_EQ(renewals_.count, 0);
  EXPECT_EQ(client().currentAccessToken(), fresh);  // now cached
}

TEST_F(APIClientTest, RenewalPostsTheStoredRefreshTokenAndStoresTheNewPair) {
  const std::string stale = signIn("stale");
  client().currentAccessToken();
  // The access token stays the same, so there is nothing to adopt. The cache still holds
  // "refresh-stale", and the value the server sees therefore shows where the refresh token was
  // read from.
  keychain_->setString("refresh-rotated-elsewhere", Key::refreshToken);

  const TokenPair renewed = client().refreshTokens(stale);
  EXPECT_EQ(renewals_.count, 1);
  EXPECT_EQ(renewals_.refreshTokensSeen, std::vector<std::string>{"refresh-rotated-elsewhere"});
  const auto request = requestsTo("/v1/auth/refresh").front();
  EXPECT_EQ(request.method, "POST");
  // The renewal must go out without the access token it is meant to replace.
  EXPECT_FALSE(request.hasHeader("Authorization"));
  EXPECT_EQ(keychain_->tokens(), renewed);
  EXPECT_EQ(renewed.refreshToken, "refresh-new-1");

  // A stored token that is itself about to expire is not adopted.
  keychain_->setString(makeAccessToken("dying", now() + 10), Key::accessToken);
  client().refreshTokens(stale);
  // With 10 seconds left the stored token differs from the stale one but is too near its end, so a
  // second request is needed.
  EXPECT_EQ(renewals_.count, 2);
}

TEST_F(APIClientTest, RenewalFailures) {
  struct Case {
    const char* name;
    ScriptedResponse answer;
    std::optional<APIError> error;  // absent: a decoding error of the token pair
    bool reported;
  };
  // The 429 carries a Retry-After of 9 that is expected to be dropped: for a renewal the error is
  // rateLimited without a wait. Only the two answers that mean a revoked device are to be
  // reported.
  const std::vector<Case> cases = {
      {"unauthorized", ScriptedResponse::error(401, "invalid"), APIError::deviceRevoked(), true},
      {"revoked", ScriptedResponse::error(403, "device_revoked"), APIError::deviceRevoked(), true},
      {"rateLimitedWithoutWait",
       ScriptedResponse::error(429, "rate_limited").header("Retry-After", "9"),
       APIError::rateLimited(std::nullopt), false},
      {"serverError", ScriptedResponse::error(503, "down"),
       APIError::server(503, "down", std::nullopt), false},
      {"notATokenPair", ScriptedResponse::json(200, JSON{{"accessToken", 5}}), std::nullopt, false},
  };
  for (const auto& c : cases) {
    // A new client and an empty report list keep the cases independent of each other.
    client_.reset();
    {
      std::lock_guard lock(reportsMutex_);
      reports_.clear();
    }
    const std::string stale = signIn("stale");
    renewals_.failures = {c.answer};
    try {
      client().refreshTokens(stale);
      ADD_FAILURE() << c.name;
    } catch (const APIError& error) {
      // For the case without an expected error this comparison fails, so an APIError cannot pass
      // for the decoding error.
      EXPECT_EQ(std::optional<APIError>(error), c.error) << c.name;
    } catch (const JSONDecodingError&) {
      EXPECT_FALSE(c.error.has_value()) << c.name;
    }
    EXPECT_EQ(reports().size(), c.reported ? 1u : 0u) << c.name;
    // No failure may clear or replace the stored pair, not even that of a revoked device.
    EXPECT_EQ(keychain_->string(Key::accessToken), stale) << c.name;
  }
}

TEST_F(APIClientTest, MissingStoredTokenDuringRenewalIsNotSignedInAndReported) {
  const std::string stale = signIn();
  client().currentAccessToken();
  // The access token stays stored and cached, so only the renewal, which needs the refresh token,
  // can notice the loss.
  keychain_->remove(Key::refreshToken);
  EXPECT_THROW(client().refreshTokens(stale), APIError);
  EXPECT_EQ(reports(), std::vector<APIError>{APIError::notSignedIn()});
  EXPECT_EQ(renewals_.count, 0);
}

TEST_F(APIClientTest, KeychainWriteFailureAfterRenewalIsIgnored) {
  const std::string stale = signIn();
  // Switched on only after signIn(), which has to write to the keychain itself.
  items_->setFailWrites(true);
  const TokenPair renewed = client().refreshTokens(stale);
  EXPECT_EQ(renewed.refreshToken, "refresh-new-1");
  EXPECT_EQ(client().currentAccessToken(), renewed.accessToken);  // cached all the same
}

TEST_F(APIClientTest, ConcurrentUnauthorizedCallsShareOneRenewal) {
  signIn();
  // Both calls get their 401 only once both are on the server, and the renewal waits until
  // both have asked for it (or one of them has already found it done).
  auto both = std::make_shared<Gate>();
  std::atomic<int> firstAnswers{0};
  hook_ = [&, both](const RecordedRequest& r) -> std::optional<ScriptedResponse> {
    // Holds back only calls with the original token. The repetitions carry "new-1" and fall
    // through to the default 200.
    if (subjectOf(r) != "old") return std::nullopt;
    if (++firstAnswers == 2) both->open();
    both->wait();
    return status401();
  };
  renewals_.gate = std::make_shared<Gate>();

  // Obtained before the threads start, because client() creates the object without a lock.
  APIClient& api = client();
  auto a = std::async(std::launch::async, [&] { return api.send(get("/x", true)); });
  auto b = std::async(std::launch::async, [&] { return api.send(get("/x", true)); });
  ASSERT_TRUE(server_.waitForRequests(3));  // two calls and the one renewal
  renewals_.gate->open();
  EXPECT_EQ(a.get().status, 200);
  EXPECT_EQ(b.get().status, 200);

  EXPECT_EQ(renewals_.count, 1);
  const auto calls = requestsTo("/v1/x");
  // Two refused calls and two repetitions.
  ASSERT_EQ(calls.size(), 4u);
  int repeatedWithNewToken = 0;
  for (const auto& call : calls) repeatedWithNewToken += subjectOf(call) == "new-1";
  EXPECT_EQ(repeatedWithNewToken, 2);
  EXPECT_EQ(items_->writes(), 2 + 2);  // the sign-in, then the one renewed pair
  EXPECT_TRUE(reports().empty());
}

TEST_F(APIClientTest, RevokedDeviceIsReportedOnceToAHandlerThatMayCallBack) {
  signIn();
  // The first 401 leads to a renewal and the second, on the repetition, to deviceRevoked.
  script({status401(), status401()});
  std::vector<APIError> seen;
  // Replaces the fixture's handler, so reports() stays empty in this test.
  client().setAuthFailureHandler([&](const APIError& error) {
    seen.push_back(error);
    client().setTokens(std::nullopt);  // the handler may use the client: no lock is held
    // setTokens(std::nullopt) empties only the cache, so the stored pair is found again.
    EXPECT_TRUE(client().hasTokens());
  });
  EXPECT_THROW(client().send(get("/x", true)), APIError);
  EXPECT_EQ(seen, std::vector<APIError>{APIError::deviceRevoked()});
}

TEST_F(APIClientTest, WaitingForARenewalIsCancellableWithoutStoppingIt) {
  const std::string stale = signIn();
  renewals_.gate = std::make_shared<Gate>();
  APIClient& api = client();
  auto starter = std::async(std::launch::async, [&] { return api.refreshTokens(stale); });
  // Makes sure the renewal is on the server before the second caller arrives, so that caller joins
  // it instead of starting one.
  ASSERT_TRUE(server_.waitForRequests(1));

  std::stop_source stop;
  auto joiner =
      std::async(std::launch::async, [&] { return api.refreshTokens(stale, stop.get_token()); });
  stop.request_stop();
  // The stop may come before the joiner waits or while it does; the outcome has to be the same.
  EXPECT_THROW(joiner.get(), CancellationError);

  // Must come before starter.get(), which would otherwise wait for an answer that is still held
  // back.
  renewals_.gate->open();
  EXPECT_EQ(starter.get().refreshToken, "refresh-new-1");
  EXPECT_EQ(renewals_.count, 1);
}

TEST_F(APIClientTest, StopDuringARequestIsCancelled) {
  auto gate = std::make_shared<Gate>();
  // The gate is captured by value, so it lives as long as the hook, which outlasts the test body.
  hook_ = [gate](const RecordedRequest&) -> std::optional<ScriptedResponse> {
    gate->wait();
    return std::nullopt;
  };
  std::stop_source stop;
  APIClient& api = client();
  auto call = std::async(std::launch::async, [&] { return api.send(get("/x"), stop.get_token()); });
  // Without this the stop could come before the request was sent, and the test would not cover a
  // request in progress.
  ASSERT_TRUE(server_.waitForRequests(1));
  stop.request_stop();
  try {
    call.get();
    ADD_FAILURE();
  } catch (const APIError& error) {
    // A stopped request gives this APIError, unlike a stopped wait for a renewal, which throws
    // CancellationError.
    EXPECT_EQ(error, APIError::cancelled());
  }
  // Lets the server's handler finish; it is still waiting although the client has given up.
  gate->open();
}

// --- two processes ---------------------------------------------------------------------------

// Tells the parent (one byte on a pipe) the first time the process has to wait on the clock,
// which the renewal only does while another holder keeps the token-refresh lock.
class SignallingClock final : public Clock {
 public:
  explicit SignallingClock(int fd) : fd_(fd) {}
  Date now() const override { return system_.now(); }
  bool sleepUntil(Date deadline, std::stop_token stop) override {
    // exchange() returns the former value, so only the first wait writes, even if several threads
    // get here.
    if (!signalled_.exchange(true)) {
      const char waiting = 'w';
      // The result is ignored on purpose. A lost signal shows up in the parent as a time-out of
      // readByte().
      [[maybe_unused]] auto written = ::write(fd_, &waiting, 1);
    }
    return system_.sleepUntil(deadline, std::move(stop));
  }

 private:
  // Borrowed: the class does not close it.
  int fd_;
  std::atomic<bool> signalled_{false};
  SystemClock system_;
};

// Reads one byte, giving up after `seconds`.
std::optional<char> readByte(int fd, double seconds) {
  pollfd ready{fd, POLLIN, 0};
  // poll() takes milliseconds, so 5 seconds become 5000. It returns 0 on a time-out and -1 on an
  // error, and both give an empty result.
  if (::poll(&ready, 1, static_cast<int>(seconds * 1000)) != 1) return std::nullopt;
  char byte = 0;
  // A closed pipe counts as ready too, but then read() returns 0 and the result is empty.
  if (::read(fd, &byte, 1) != 1) return std::nullopt;
  return byte;
}

// Runs in a process of its own: renews the stale pair through the shared store and lock, and
// writes "d" when it holds the renewed pair.
TEST(APIClientChild, DISABLED_RenewTokens) {
  // GoogleTest skips tests with the DISABLED_ prefix in a normal run, so this body runs only when
  // asked for, with its parameters supplied by the parent.
  const auto base = testing::childParameter("BASE_URL");
  const auto keychain = testing::childParameter("KEYCHAIN_DIR");
  const auto locks = testing::childParameter("LOCK_DIR");
  const auto stale = testing::childParameter("STALE_TOKEN");
  const auto fd = testing::childParameter("SIGNAL_FD");
  ASSERT_TRUE(base && keychain && locks && stale && fd);
  // Has a token cache of its own; only the keychain directory and the lock directory connect it
  // with the other process.
  APIClient process(
      configurationFor(*base), keychainOver(std::make_shared<TestKeychainItems>(*keychain)),
      nullptr,
      APIClient::Environment{.clock = std::make_shared<SignallingClock>(std::stoi(*fd)),
                             .lockDirectory = *locks});
  const TokenPair pair = process.refreshTokens(*stale);
  // Holds for both processes: one gets this token from the server, the other finds it in the
  // store.
  ASSERT_EQ(pair.refreshToken, "refresh-new-1");
  const char done = 'd';
  // Reached only after the check above, so a child with the wrong pair stays silent.
  ASSERT_EQ(::write(std::stoi(*fd), &done, 1), 1);
}

TEST_F(APIClientTest, TwoProcessesRenewingAtOnceMakeOneNetworkRenewal) {
  const auto shared = freshDirectory("keychain");
  const auto store = keychainOver(std::make_shared<TestKeychainItems>(shared));
  // Uses the real clock, because the children run on SignallingClock, which reports system time,
  // and not on the fixture's manual clock.
  const std::string stale = makeAccessToken("stale", SystemClock().now().secondsSince1970 + 3600);
  store->saveTokens({stale, "refresh-stale"});
  // Keeps the first renewal on the server, and with it the lock, until the other process is known
  // to be waiting.
  renewals_.gate = std::make_shared<Gate>();

  int signals[2];
  // signals[0] is the read end and stays here; the number of the write end, signals[1], is handed
  // to both children as text.
  ASSERT_EQ(::pipe(signals), 0);
  const std::map<std::string, std::string> parameters = {{"BASE_URL", server_.baseURL()},
                                                         {"KEYCHAIN_DIR", shared.string()},
                                                         {"LOCK_DIR", lockDirectory_.string()},
                                                         {"STALE_TOKEN", stale},
                                                         {"SIGNAL_FD", std::to_string(signals[1])}};
  // The names give only the order of starting; either process may win the lock.
  testing::ChildProcess first("APIClientChild.DISABLED_RenewTokens", parameters);
  testing::ChildProcess second("APIClientChild.DISABLED_RenewTokens", parameters);

  // One process holds the lock with its renewal on the server; the other waits for the lock.
  ASSERT_TRUE(server_.waitForRequests(1, 30));
  // Must be read before the gate opens. It proves that the two processes overlap, without which a
  // single renewal would show nothing about the lock.
  EXPECT_EQ(readByte(signals[0], 30), 'w');
  renewals_.gate->open();

  EXPECT_TRUE(first.succeeded());
  EXPECT_TRUE(second.succeeded());
  // One byte from each child, in whichever order they finished.
  EXPECT_EQ(readByte(signals[0], 5), 'd');
  EXPECT_EQ(readByte(signals[0], 5), 'd');
  EXPECT_EQ(renewals_.count, 1);
  EXPECT_EQ(store->string(Key::refreshToken), "refresh-new-1");
  ::close(signals[0]);
  ::close(signals[1]);
  // Last, because the children and the store above use this directory.
  std::filesystem::remove_all(shared);
}

}  // namespace
}  // namespace tw
