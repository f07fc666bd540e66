/*
 * Checks how failed answers and thrown errors become APIError and APIErrorInfo values, and which
 * texts, retry rules and equality they then have. Answers are built in memory as a status, a JSON
 * text and a Retry-After value, and go through APIErrorInfo::fromResponse, so the envelope reader
 * and the case mapping are tested together. A table covers the mapping; the tests after it cover
 * what APIErrorInfo adds, the policy flags, the folding of foreign exceptions and the remaining
 * descriptions. A global environment pins the locale and time zone for the whole run.
 */
#include "core/api/APIError.h"

#include <gtest/gtest.h>

#include <optional>

#include "core/api/APIErrorInfo.h"
#include "core/api/HTTPSession.h"
#include "core/foundation/TWJSON.h"
#include "core/foundation/testing/FixedLocale.h"
#include "core/wire/WireCoding.h"

namespace tw {
namespace {

// Dates in descriptions follow the user's locale and time zone; the tests fix both.
class FixedLocaleEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { pinned_.emplace("en_US", "UTC"); }
  void TearDown() override { pinned_.reset(); }

 private:
  // Optional, so that the pin begins in SetUp and ends in TearDown rather than living as long as
  // this object.
  std::optional<testing_support::FixedLocale> pinned_;
};
// Registered during static initialisation, because googletest must know an environment before the
// tests start. Googletest takes ownership of the object, so it must not be deleted here. The
// variable exists to make the call happen and is not read.
[[maybe_unused]] ::testing::Environment* const fixedLocale =
    ::testing::AddGlobalTestEnvironment(new FixedLocaleEnvironment);

// One row of the mapping table: an answer as the client receives it, then the expected error.
// `description` is the text of the mapped APIError, not that of the APIErrorInfo around it.
struct MappingCase {
  const char* name;
  int status;
  std::string body;
  std::optional<std::string> retryAfter;
  APIError expected;
  std::string description;
};

// Test names show the case, not its bytes.
void PrintTo(const MappingCase& c, std::ostream* os) { *os << c.name; }

// `inner` is pasted in as raw JSON text without escaping, so it must itself be a valid JSON value.
// This lets a row give a field the wrong type, such as a numeric code.
std::string envelope(const std::string& inner) { return R"({"error":)" + inner + "}"; }

class APIErrorMappingTest : public ::testing::TestWithParam<MappingCase> {};

// The description is read from `info.error()` on purpose. For statuses 400, 409 and 413 the info
// itself prefers the server's sentence, which would hide the text of the case: conflictOtherCode
// gives "Server error 409 exists: already there" here, while the info would say "Already there."
TEST_P(APIErrorMappingTest, MapsAnswerToCaseAndDescription) {
  const auto& c = GetParam();
  const auto info = APIErrorInfo::fromResponse(c.status, bytesOf(c.body), c.retryAfter);
  EXPECT_EQ(info.error(), c.expected) << info.error().errorDescription();
  EXPECT_EQ(info.error().errorDescription(), c.description);
  EXPECT_EQ(info.status(), c.status);
}

// The text does not mention the wait, so the rows with 30 seconds, 1.5 seconds, the maximum and no
// wait at all share it.
const std::string kRate = "Too many requests \u2014 try again shortly";

// The rows pin the less obvious rules. A known code beats the status: quota_exceeded with 500 is
// quotaExceeded. An unknown or wrongly typed code leaves the choice to the status, so 42 with 410
// is expired. A server error without a code is named after its status, as in http_500. A
// Retry-After of 1e12 is cut to 86400, while " 30", "-5", "inf" and an HTTP date give no wait.
// Seven missing parts are all kept but five are shown, and one part that is not a number empties
// the list.
INSTANTIATE_TEST_SUITE_P(
    Table, APIErrorMappingTest,
    ::testing::Values(
        MappingCase{"folderMissing",
                    404,
                    envelope(R"({"code":"not_found","details":{"reason":"folder_missing",)"
                             R"("folderId":"f1"}})"),
                    {},
                    APIError::folderMissing("f1", false),
                    "The destination folder no longer exists"},
        MappingCase{"folderTrashed",
                    404,
                    envelope(R"({"code":"not_found","details":{"reason":"folder_missing",)"
                             R"("trashed":true,"folderId":7}})"),
                    {},
                    APIError::folderMissing(std::nullopt, true),
                    "The destination folder is in the Trash"},
        MappingCase{"notFoundOtherReason",
                    404,
                    envelope(R"({"code":"not_found","details":{"reason":"gone"}})"),
                    {},
                    APIError::notFound(),
                    "Not found"},
        MappingCase{"notFoundNoDetails",
                    404,
                    envelope(R"({"code":"not_found"})"),
                    {},
                    APIError::notFound(),
                    "Not found"},
        MappingCase{"versionConflictNoFile",
                    409,
                    envelope(R"({"code":"version_conflict"})"),
                    {},
                    APIError::versionConflict(std::nullopt),
                    "The file was changed on another device"},
        MappingCase{"versionConflictBadFile",
                    409,
                    envelope(R"({"code":"version_conflict","details":{"file":{"id":"f1"}}})"),
                    {},
                    APIError::versionConflict(std::nullopt),
                    "The file was changed on another device"},
        MappingCase{"conflictOtherCode",
                    409,
                    envelope(R"({"code":"exists","message":"already there"})"),
                    {},
                    APIError::server(409, "exists", "already there"),
                    "Server error 409 exists: already there"},
        MappingCase{"emptyBody500",
                    500,
                    "",
                    {},
                    APIError::server(500, "http_500", std::nullopt),
                    "Server error 500 http_500"},
        MappingCase{"htmlBody502",
                    502,
                    "<html>bad gateway</html>",
                    {},
                    APIError::server(502, "http_502", std::nullopt),
                    "Server error 502 http_502"},
        MappingCase{"badRequestNoBody", 400, "", {}, APIError::badRequest(""), "Bad request: "},
        MappingCase{"badRequestCodeOnly",
                    422,
                    envelope(R"({"code":"payload_too_large"})"),
                    {},
                    APIError::badRequest("payload_too_large"),
                    "Bad request: payload_too_large"},
        MappingCase{"rateLimitedCode400", 400, envelope(R"({"code":"rate_limited"})"), "30",
                    APIError::rateLimited(30), kRate},
        MappingCase{"rateLimitedFraction", 429, "", "1.5", APIError::rateLimited(1.5), kRate},
        MappingCase{"rateLimitedHTTPDate", 429, "", "Wed, 21 Oct 2015 07:28:00 GMT",
                    APIError::rateLimited(std::nullopt), kRate},
        MappingCase{"rateLimitedLeadingBlank", 429, "", " 30", APIError::rateLimited(std::nullopt),
                    kRate},
        MappingCase{"rateLimitedNegative", 429, "", "-5", APIError::rateLimited(std::nullopt),
                    kRate},
        MappingCase{"rateLimitedInfinite", 429, "", "inf", APIError::rateLimited(std::nullopt),
                    kRate},
        MappingCase{"rateLimitedNaN", 429, "", "nan", APIError::rateLimited(std::nullopt), kRate},
        MappingCase{"rateLimitedHuge", 429, "", "1e12", APIError::rateLimited(86400), kRate},
        MappingCase{"partsMissingSeven",
                    409,
                    envelope(R"({"code":"parts_missing","details":{"missing":[1,2,3,4,5,6,7]}})"),
                    {},
                    APIError::partsMissing({1, 2, 3, 4, 5, 6, 7}),
                    "Upload incomplete (missing parts [1, 2, 3, 4, 5])"},
        MappingCase{"partsMissingNonNumber",
                    409,
                    envelope(R"({"code":"parts_missing","details":{"missing":[1,"2"]}})"),
                    {},
                    APIError::partsMissing({}),
                    "Upload incomplete (missing parts [])"},
        MappingCase{"transferLimitNoDate",
                    403,
                    envelope(R"({"code":"transfer_limit_reached",)"
                             R"("details":{"resetsAt":"soon"}})"),
                    {},
                    APIError::transferLimitReached(std::nullopt),
                    "This month's transfer allowance is used up. Shared links are paused until "
                    "the allowance resets."},
        MappingCase{"transferLimitDate",
                    403,
                    envelope(R"({"code":"transfer_limit_reached",)"
                             R"("details":{"resetsAt":"2025-03-05T10:00:00.000Z"}})"),
                    {},
                    APIError::transferLimitReached(Date{1741168800}),
                    "This month's transfer allowance is used up. Shared links are paused until "
                    "Mar 5, 2025."},
        MappingCase{"codeWinsOverStatus",
                    500,
                    envelope(R"({"code":"quota_exceeded"})"),
                    {},
                    APIError::quotaExceeded(),
                    "Storage full \u2014 delete files to free up space."},
        MappingCase{"codeIsCaseSensitive",
                    403,
                    envelope(R"({"code":"Device_Revoked"})"),
                    {},
                    APIError::forbidden(),
                    "Forbidden"},
        MappingCase{"deviceRevoked",
                    403,
                    envelope(R"({"code":"device_revoked"})"),
                    {},
                    APIError::deviceRevoked(),
                    "This device was revoked. Sign in again to continue."},
        MappingCase{"unauthorizedCode",
                    400,
                    envelope(R"({"code":"unauthorized"})"),
                    {},
                    APIError::unauthorized(),
                    "Not authorised. Please sign in again."},
        MappingCase{"status401",
                    401,
                    "{}",
                    {},
                    APIError::unauthorized(),
                    "Not authorised. Please sign in again."},
        MappingCase{
            "status410", 410, envelope(R"({"code":42})"), {}, APIError::expired(), "Expired"},
        MappingCase{"nameConflict",
                    409,
                    envelope(R"({"code":"name_conflict"})"),
                    {},
                    APIError::nameConflict(),
                    "An item with that name already exists"},
        MappingCase{"errorNotObject",
                    418,
                    R"({"error":"teapot"})",
                    {},
                    APIError::server(418, "http_418", std::nullopt),
                    "Server error 418 http_418"},
        MappingCase{"messageNotString",
                    503,
                    envelope(R"({"code":"down","message":5})"),
                    {},
                    APIError::server(503, "down", std::nullopt),
                    "Server error 503 down"}),
    [](const auto& info) { return std::string(info.param.name); });

class APIErrorInfoTest : public ::testing::Test {};

// The record passes through `toJSON`, the text of the body and the parser before it is compared,
// so a field lost on the way that takes part in the comparison makes the test fail.
TEST_F(APIErrorInfoTest, VersionConflictCarriesTheServersRecord) {
  RemoteFile file;
  // Filled in far enough to be decoded again. A record with just an id is not: the
  // versionConflictBadFile row of the table expects the conflict without a file in that case.
  file.id = "f1";
  file.folderId = "d1";
  file.metaEnc = bytesOf("sealed");
  file.blobId = "ab12";
  file.encryptedSize = 100;
  file.chunkCount = 1;
  file.wrappedFileKey = bytesOf("wrapped");
  file.version = 4;
  file.updatedAt = Date{1700000000.5};
  // In these braces a pair that starts with a string becomes a member of an object, so this is the
  // envelope with `code` and `details.file`.
  const JSON body{
      {"error", {{"code", "version_conflict"}, {"details", {{"file", file.toJSON()}}}}}};
  const auto info = APIErrorInfo::fromResponse(409, bytesOf(body.dump()), std::nullopt);
  EXPECT_EQ(info.error(), APIError::versionConflict(file));
  // Proves that the file takes part in the comparison; without this the check above could pass
  // although the record was dropped.
  EXPECT_NE(info.error(), APIError::versionConflict(std::nullopt));
  // ASSERT rather than EXPECT, because the next line dereferences the optional.
  ASSERT_TRUE(info.error().file().has_value());
  EXPECT_EQ(info.error().file()->version, 4);
}

// The raw envelope must stay readable next to the mapped error, including members of `details`
// that the mapping does not use, such as `n`.
TEST_F(APIErrorInfoTest, KeepsEnvelopeFieldsAndDetails) {
  const auto info = APIErrorInfo::fromResponse(
      409,
      bytesOf(envelope(R"({"code":"exists","message":"taken","details":{"reason":"dup","n":2}})")),
      std::nullopt);
  EXPECT_EQ(info.code(), "exists");
  EXPECT_EQ(info.serverMessage(), "taken");
  ASSERT_TRUE(info.details().has_value());
  EXPECT_EQ(info.reason(), "dup");
  EXPECT_EQ(info.details()->at("n"), JSONValue::number(2));

  // The info keeps the empty code that the answer gave. The mapped error is different: in the
  // table, a 500 without a code becomes a server error with the code http_500.
  const auto bare = APIErrorInfo::fromResponse(500, bytesOf("not json"), std::nullopt);
  EXPECT_EQ(bare.code(), "");
  EXPECT_FALSE(bare.serverMessage().has_value());
  EXPECT_FALSE(bare.details().has_value());
}

// Here the text is that of the info, where statuses 400, 409 and 413 let the server's sentence
// through, unless the error is about an allowance or the message is blank.
TEST_F(APIErrorInfoTest, DescriptionPrefersServerSentenceWhereTheServerSpeaksToTheUser) {
  struct Case {
    int status;
    std::string code;
    std::optional<std::string> message;
    std::string description;
  };
  // The first row is trimmed, gets a capital and a final full stop; "really?" and "ok!" keep their
  // own mark. The 507 row maps to badRequest by its code, but its status is not one of the three,
  // so the case's text with its prefix is shown. The quota row has status 400 and still keeps the
  // fixed text. The message of three blanks yields no sentence, so the fallback prints it
  // untouched: one space after the colon plus the three blanks.
  const std::vector<Case> cases = {
      {413, "payload_too_large", "  file is too large \n", "File is too large."},
      {400, "bad_request", "really?", "Really?"},
      {409, "exists", "\u00dfig name", "SSig name."},  // the upper case may be longer
      {409, "exists", "ok!", "Ok!"},
      {507, "payload_too_large", "file is too large", "Bad request: file is too large"},
      {400, "quota_exceeded", "no room", "Storage full \u2014 delete files to free up space."},
      {409, "exists", "   ", "Server error 409 exists:    "},
      {400, "bad_request", std::nullopt, "Bad request: bad_request"},
  };
  for (const auto& c : cases) {
    JSON inner{{"code", c.code}};
    // An absent message is left out of the object altogether, which is how the fallback to the
    // code, "Bad request: bad_request", is reached.
    if (c.message) inner["message"] = *c.message;
    const auto info =
        APIErrorInfo::fromResponse(c.status, bytesOf(JSON{{"error", inner}}.dump()), {});
    EXPECT_EQ(info.errorDescription(), c.description) << c.status << " " << c.code;
    // Callers that catch a plain std::exception see `what()`, so it must carry the same text as
    // `errorDescription()`.
    EXPECT_STREQ(info.what(), c.description.c_str());
  }
}

// Decides whether a 401 is worth a token renewal or must be shown to the user, as a wrong password
// must.
TEST_F(APIErrorInfoTest, RefreshableUnauthorized) {
  struct Case {
    std::string inner;
    bool refreshable;
  };
  // Without a message the answer says nothing specific, so renewal is allowed. A message must
  // match one of four texts exactly: "Access token expired" with a capital does not. The reason is
  // looked at first, so token_expired wins even beside "wrong password". In the last row the
  // reason is a number and counts as absent, and the message "x" is not a known one, so the result
  // is false.
  const std::vector<Case> cases = {
      {R"({"code":"unauthorized"})", true},
      {R"({"code":"unauthorized","message":"access token expired"})", true},
      {R"({"code":"unauthorized","message":"invalid access token"})", true},
      {R"({"code":"unauthorized","message":"unknown device"})", true},
      {R"({"code":"unauthorized","message":"authentication required"})", true},
      {R"({"code":"unauthorized","message":"Access token expired"})", false},
      {R"({"code":"unauthorized","message":"wrong password"})", false},
      {R"({"code":"unauthorized","message":"wrong password","details":{"reason":"token_expired"}})",
       true},
      {R"({"code":"unauthorized","message":"x","details":{"reason":"invalid_token"}})", true},
      {R"({"code":"unauthorized","message":"x","details":{"reason":1}})", false},
  };
  for (const auto& c : cases) {
    const auto info = APIErrorInfo::fromResponse(401, bytesOf(envelope(c.inner)), {});
    EXPECT_EQ(info.isRefreshableUnauthorized(), c.refreshable) << c.inner;
  }
}

// Two answers read separately from equal input must be equal, since the comparison goes by value
// and not by identity.
TEST_F(APIErrorInfoTest, EqualityComparesAllFields) {
  const auto a = APIErrorInfo::fromResponse(409, bytesOf(envelope(R"({"code":"x"})")), {});
  EXPECT_EQ(a, APIErrorInfo::fromResponse(409, bytesOf(envelope(R"({"code":"x"})")), {}));
  EXPECT_NE(a, APIErrorInfo::fromResponse(409, bytesOf(envelope(R"({"code":"y"})")), {}));
  // An empty details object is not the same as none. Both sides have the same status, code and
  // mapped error, so `details` alone makes them differ.
  EXPECT_NE(a,
            APIErrorInfo::fromResponse(409, bytesOf(envelope(R"({"code":"x","details":{}})")), {}));
}

// 499 and 500 sit on the two sides of the limit for server errors. A transport failure has no
// fixed answer and follows its own flag. Of the authentication cases, unauthorized is a failure
// but not a fatal one, because a renewal may cure it; treating it as fatal would sign the user out
// when a token merely expired. Forbidden is neither.
TEST(APIErrorTest, RetryAndAuthPolicy) {
  EXPECT_TRUE(APIError::rateLimited(std::nullopt).isRetryable());
  EXPECT_TRUE(APIError::server(500, "x", std::nullopt).isRetryable());
  EXPECT_FALSE(APIError::server(499, "x", std::nullopt).isRetryable());
  EXPECT_TRUE(APIError::transport("t", true).isRetryable());
  EXPECT_FALSE(APIError::transport("t", false).isRetryable());
  EXPECT_FALSE(APIError::cancelled().isRetryable());
  EXPECT_FALSE(APIError::decoding("d").isRetryable());
  EXPECT_FALSE(APIError::notFound().isRetryable());

  EXPECT_TRUE(APIError::deviceRevoked().isAuthFatal());
  EXPECT_TRUE(APIError::notSignedIn().isAuthFatal());
  EXPECT_FALSE(APIError::unauthorized().isAuthFatal());
  EXPECT_TRUE(APIError::unauthorized().isAuthFailure());
  EXPECT_FALSE(APIError::forbidden().isAuthFailure());
}

// A wait of 12 seconds and an absent wait are different errors, although their descriptions are
// the same, so equality cannot be reduced to comparing texts.
TEST(APIErrorTest, EqualityComparesCaseAndPayload) {
  EXPECT_EQ(APIError::rateLimited(12), APIError::rateLimited(12.0));
  EXPECT_NE(APIError::rateLimited(12), APIError::rateLimited(std::nullopt));
  EXPECT_NE(APIError::transport("a", true), APIError::transport("a", false));
  EXPECT_NE(APIError::notFound(), APIError::forbidden());
  // Both carry an empty text, so the kind is what tells them apart.
  EXPECT_NE(APIError::badRequest(""), APIError::decoding(""));
}

// The two flags are separate booleans of one class, and each factory here must set its own. If
// they were mixed up, a folder in the trash would look like a failure worth repeating, and a lost
// connection would not.
TEST(APIErrorTest, TrashedAndRetryableBelongToTheirOwnCases) {
  const APIError trashed = APIError::folderMissing("f", true);
  EXPECT_TRUE(trashed.trashed());
  EXPECT_FALSE(trashed.retryable());
  EXPECT_FALSE(trashed.isRetryable());
  EXPECT_NE(trashed, APIError::folderMissing("f", false));

  const APIError lost = APIError::transport("lost", true);
  EXPECT_TRUE(lost.retryable());
  EXPECT_FALSE(lost.trashed());
  EXPECT_TRUE(lost.isRetryable());
}

// Covers the exceptions that can reach a caller from below the API client. The order of the checks
// inside `from` matters wherever one of these types derives from another, so each is tested by its
// result, payload included.
TEST(APIErrorTest, FoldsAnyError) {
  using Reason = HTTPTransportError::Reason;
  EXPECT_EQ(APIError::from(APIError::nameConflict()), APIError::nameConflict());
  EXPECT_EQ(APIError::from(CancellationError()), APIError::cancelled());
  EXPECT_EQ(APIError::from(HTTPTransportError(Reason::cancelled, "x")), APIError::cancelled());
  // A failed connection may pass next time and is retryable. The two URL reasons below are not,
  // since the same address would be refused again.
  EXPECT_EQ(APIError::from(HTTPTransportError(Reason::other, "Couldn't connect to server")),
            APIError::transport("Couldn't connect to server", true));
  EXPECT_EQ(APIError::from(HTTPTransportError(Reason::badURL, "bad")),
            APIError::transport("bad", false));
  EXPECT_EQ(APIError::from(HTTPTransportError(Reason::unsupportedURL, "proto")),
            APIError::transport("proto", false));
  const JSONDecodingError decoding(JSONDecodingError::Kind::keyNotFound, "a.b", "missing");
  EXPECT_EQ(APIError::from(decoding), APIError::decoding(decoding.what()));
  // The wire error wraps the JSON error and adds the type being decoded. The expected text is the
  // wrapper's own `what()`, so that context must survive the fold.
  const WireDecodingError wire("FileEnvelope", decoding);
  EXPECT_EQ(APIError::from(wire), APIError::decoding(wire.what()));
  // An unknown exception is treated as retryable, so code that must not be repeated after such a
  // failure has to catch it before folding.
  EXPECT_EQ(APIError::from(std::runtime_error("boom")), APIError::transport("boom", true));

  // An info is not unwrapped by the fold, only by apiErrorOf.
  const auto info = APIErrorInfo::fromResponse(404, {}, {});
  // A caller that folds an info directly loses the mapped case: this 404 turns into a transport
  // failure instead of notFound. Calling `apiErrorOf` first, as on the next line, keeps it.
  EXPECT_EQ(APIError::from(info).kind(), APIError::Kind::transport);
  EXPECT_EQ(apiErrorOf(info), APIError::notFound());
  EXPECT_EQ(apiErrorOf(APIError::expired()), APIError::expired());
  // Absent, rather than folded into some case, so a caller can tell a server answer from an
  // unrelated failure.
  EXPECT_FALSE(apiErrorOf(std::runtime_error("x")).has_value());
  // An exception pointer hides the type of what it holds, yet this overload must give the same
  // result as the one that takes the exception itself.
  EXPECT_EQ(apiErrorOf(std::make_exception_ptr(info)), APIError::notFound());
}

// These cases have no row in the mapping table. Transport and decoding put a fixed prefix before
// their text and leave the text as it is, so "X: y" keeps its own colon.
TEST(APIErrorTest, CaseDescriptions) {
  EXPECT_STREQ(APIError::notSignedIn().what(), "Not signed in");
  EXPECT_STREQ(APIError::cancelled().what(), "Cancelled");
  EXPECT_STREQ(APIError::transport("Timeout was reached", true).what(),
               "Network error: Timeout was reached");
  EXPECT_STREQ(APIError::decoding("X: y").what(), "Unexpected server response: X: y");
}

// The message is passed on without a prefix or a change, so the caller must supply a finished
// sentence.
TEST(AccountActionErrorTest, DescriptionIsMessage) {
  const AccountActionError e(AccountActionError::Kind::wrongPassword, "Wrong password.");
  EXPECT_STREQ(e.what(), "Wrong password.");
  EXPECT_EQ(e, AccountActionError(AccountActionError::Kind::wrongPassword, "Wrong password."));
  // With equal messages the kind still separates two errors, so callers can branch on it whatever
  // the text says.
  EXPECT_NE(e, AccountActionError(AccountActionError::Kind::identityNotLinked, "Wrong password."));
}

}  // namespace
}  // namespace tw
