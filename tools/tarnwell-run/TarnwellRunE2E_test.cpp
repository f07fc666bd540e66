// tarnwell-run as a user meets it: started as a program against the local server, judged by its
// exit status, its messages and what it leaves in its temporary directory.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/api/testing/DevServerControl.h"
#include "core/foundation/testing/Eventually.h"
#include "core/foundation/testing/ScratchDirectory.h"
#include "devserver/testing/DevServerProcess.h"
#include "devserver/testing/ProgramProcess.h"

namespace tw {
namespace {

namespace fs = std::filesystem;
using testing::ProgramProcess;
using testing_support::eventually;

// Starts the tarnwell-run program as a child process and checks it from outside: exit status, both
// output streams, the requests the server logged and the files left on disk. One server process is
// shared by the whole suite, so its fault rules and request log are common state that SetUp()
// resets before a test. A test installs its faults first, then launches the program through
// start(), with against() or syncAgainst() putting the server's address into the arguments. It
// waits for the exit or for a sign of progress, and only then compares the output,
// control().requests() and leftInTmp().
class TarnwellRunE2ETest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = std::make_unique<testing::DevServerProcess>(); }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    // A fatal failure in SetUp keeps GoogleTest from running the test body, so no test goes on
    // with the faults or the log of the one before it.
    ASSERT_EQ(control().call("POST", "/__control/reset").status, 204);
    fs::create_directories(tmp());
    fs::create_directories(home());
    // Other users must be able to pass through this directory: the case that runs as nobody has to
    // reach secret.bin below it, so that the refusal comes from the file's own mode and not from
    // the path.
    fs::permissions(scratch_, static_cast<fs::perms>(0755));
  }

  static testing::DevServerControl control() {
    return testing::DevServerControl(server_->baseUrl());
  }
  static void fault(const JSON& rule) {
    // ASSERT_EQ leaves only this helper. A rule the server refuses marks the test as failed, but
    // the caller carries on without the fault.
    ASSERT_EQ(control().call("POST", "/__control/faults", rule).status, 201) << rule.dump();
  }

  // The account requests the server saw, in order, as "METHOD path status".
  static std::vector<std::string> authRequests() {
    std::vector<std::string> seen;
    for (const auto& request : control().requests()) {
      // Pairing requests are left out so that callers can compare the sign-up, logout, params and
      // login sequence exactly; the good-run test checks pairing on its own.
      if (request.path.starts_with("/v1/auth/") && !request.path.starts_with("/v1/auth/pair/")) {
        seen.push_back(request.method + " " + request.path + " " + std::to_string(request.status));
      }
    }
    return seen;
  }

  // The run's $TMPDIR: where its work directory goes.
  fs::path tmp() const { return scratch_ / "tmp"; }
  // The run's $HOME, where the user's own container, defaults and configuration would be.
  fs::path home() const { return scratch_ / "home"; }
  // Looks at the top level only, so a whole work directory counts as one entry. The order of the
  // names is unspecified, which is why callers index into the list only after asserting that it
  // has a single entry.
  std::vector<std::string> leftInTmp() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(tmp())) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  // The four variables redirect temporary files, home, data and configuration into the scratch
  // directory, so whatever the run would write to a user's own places shows up below home().
  std::unique_ptr<ProgramProcess> start(std::vector<std::string> arguments,
                                        std::optional<std::string> user = std::nullopt) {
    return std::make_unique<ProgramProcess>(
        TW_TARNWELL_RUN_PATH,
        ProgramProcess::Options{
            .arguments = std::move(arguments),
            .environment = {{"TMPDIR", tmp().string()},
                            {"HOME", home().string()},
                            {"XDG_DATA_HOME", (home() / ".local/share").string()},
                            {"XDG_CONFIG_HOME", (home() / ".config").string()}},
            .user = std::move(user)});
  }
  std::vector<std::string> against(std::vector<std::string> arguments) const {
    // Goes in front of the caller's arguments: {"--size", "12"} becomes {"--api", URL, "--size",
    // "12"}.
    arguments.insert(arguments.begin(), {"--api", server_->baseUrl()});
    return arguments;
  }
  std::vector<std::string> syncAgainst(std::vector<std::string> arguments) const {
    // "sync" has to stay the first argument, because it selects the command and option parsing
    // starts after it.
    arguments.insert(arguments.begin(), {"sync", "--api", server_->baseUrl()});
    return arguments;
  }
  // A run in the middle of its upload: every part waits a minute at the server.
  std::unique_ptr<ProgramProcess> startStalledUpload() {
    fault({{"action", "delay"},
           {"method", "PUT"},
           {"path", "/storage/uploads/*"},
           {"ms", 60000},
           {"count", 10}});
    auto run = start(against({"--size", "12"}));
    // Both conditions are needed. The upload line shows that the run reached the step, and the
    // request count shows that a part has reached the server, where the delay holds it.
    if (!run->waitForOutput("\nupload ") ||
        !eventually([] { return control().countRequests("/storage/uploads/") > 0; })) {
      // ASSERT macros work only in functions returning void, so the failure is recorded here and
      // null returned; callers must check the pointer before using it.
      ADD_FAILURE() << "the upload did not start\n" << run->output() << run->errors();
      return nullptr;
    }
    return run;
  }
  fs::path writeFile(const std::string& name, std::size_t size) const {
    const fs::path path = scratch_ / name;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed to a run.
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
    return path;
  }

  // Static because GoogleTest builds a new fixture object for each test, while the server has to
  // live from SetUpTestSuite() to TearDownTestSuite().
  static inline std::unique_ptr<testing::DevServerProcess> server_;
  testing_support::ScratchDirectory scratchDirectory_{"tw-run-e2e"};
  // Must stay below scratchDirectory_: members are initialised in the order of their declaration,
  // and this one reads the path from it.
  const fs::path scratch_ = scratchDirectory_.path();
};

// The line that follows the one beginning with `start`, without its indentation; empty when
// there is none.
std::string lineAfter(const std::string& text, const std::string& start) {
  // The newline in front ties the match to the start of a line, so a match on the very first line
  // of the text is not found. For "x\nsign-up a\n  device 7\n" and "sign-up ", found is 1, begin
  // is the newline after "a", and the result is "device 7".
  const std::size_t found = text.find("\n" + start);
  if (found == std::string::npos) return "";
  const std::size_t begin = text.find('\n', found + 1);
  if (begin == std::string::npos) return "";
  // npos is the largest size value, so the minimum turns a missing final newline into the end of
  // the text.
  const std::size_t end = std::min(text.find('\n', begin + 1), text.size());
  const std::string line = text.substr(begin + 1, end - begin - 1);
  // On a line of spaces only, or an empty one, find_first_not_of gives npos; capping it at the
  // size makes substr return an empty string instead of throwing.
  return line.substr(std::min(line.find_first_not_of(' '), line.size()));
}

// Counts a line once however often it holds `part`: "a b\nb b\nc" with "b" gives 2. A final
// newline adds no empty line, since start then equals the text's size and the loop ends.
std::size_t countLines(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    if (text.substr(start, end - start).find(part) != std::string::npos) ++count;
    start = end + 1;
  }
  return count;
}

TEST_F(TarnwellRunE2ETest, AGoodRunShowsEveryStepAndLeavesNothing) {
  // 12 MiB are 12 x 1,048,576 = 12,582,912 bytes. The progress lines count in binary units and
  // show 12.0 MiB, the storage line in decimal ones and shows 12.6 MB.
  const auto run = start(against({"--size", "12"}));
  EXPECT_EQ(run->wait(), 0) << run->errors();
  const std::string& out = run->output();
  std::size_t at = 0;
  for (const char* step :
       {"\nsign-up ", "\nhashing ", "\nupload ", "\nplan ", "\nsign-out ", "\nsign-in ", "\npush ",
        "\nfeed ", "\ndownload ", "\ncompare ", "\npairing ", "\napprove ", "\njoin ",
        "\ndownload ", "\ncompare ", "\nround trip OK\n"}) {
    // Searching from the previous match checks the order as well as the presence. The second
    // download and compare steps must therefore be lines of their own after the pairing, not the
    // first ones found again.
    const std::size_t found = out.find(step, at);
    ASSERT_NE(found, std::string::npos) << step << " in\n" << out;
    at = found;
  }
  // Not a terminal: one progress line per transfer, in MiB.
  EXPECT_EQ(countLines(out, "12.0 of 12.0 MiB  100%"), 2u) << out;
  // Also two, so no line with a rate was printed besides the two finished ones; an intermediate
  // progress line would raise this count but not the one above.
  EXPECT_EQ(countLines(out, "MiB/s"), 2u) << out;
  // The plan store's storage line counts the ciphertext against the default quota.
  EXPECT_EQ(countLines(out, " 12.6 MB of 10.74 GB used"), 1u) << out;
  // A carriage return would mean that a line was redrawn in place, which is of use only on a
  // terminal.
  EXPECT_EQ(out.find('\r'), std::string::npos);
  EXPECT_EQ(run->errors(), "");
  EXPECT_TRUE(leftInTmp().empty());
  // Container and defaults lived in the work directory, the keychain in memory.
  EXPECT_TRUE(fs::is_empty(home()));

  // Sign-up derives its keys under the built-in parameters without asking the server; the
  // session ends on the server before the sign-in asks for the account's parameters.
  EXPECT_EQ(authRequests(),
            (std::vector<std::string>{"POST /v1/auth/signup 201", "POST /v1/auth/logout 204",
                                      "GET /v1/auth/params 200", "POST /v1/auth/login 200"}));
  // The third device's pairing: started without a token, found by its code and approved by the
  // signed-in device, delivered at the first poll.
  std::vector<std::string> pairing;
  for (const auto& request : control().requests()) {
    if (!request.path.starts_with("/v1/auth/pair/")) continue;
    // A GET below the pairing path other than the pending list is written as "poll", so the
    // expected list does not depend on the rest of its path.
    const bool poll = request.method == "GET" && request.path != "/v1/auth/pair/pending";
    pairing.push_back(request.method + " " + (poll ? "poll" : request.path) + " " +
                      std::to_string(request.status));
    // Checks both directions: the pending list and the approval must carry a token, while the
    // start and the poll must not, since the joining device has no session yet.
    EXPECT_EQ(request.header("authorization").has_value(),
              !poll && request.path != "/v1/auth/pair/start")
        << request.target;
  }
  EXPECT_EQ(pairing, (std::vector<std::string>{"POST /v1/auth/pair/start 201",
                                               "GET /v1/auth/pair/pending 200",
                                               "POST /v1/auth/pair/approve 204", "GET poll 200"}));
  for (const auto& request : control().requests()) {
    if (request.is("POST", "/v1/auth/logout")) {
      // value_or turns a missing header into a failed expectation instead of an exception. That
      // there is a logout to look at was settled by the exact list of account requests above.
      EXPECT_TRUE(request.header("authorization").value_or("").starts_with("Bearer "));
    }
  }
  // The sign-in sent the device id the sign-up left in the run's defaults, and the server gave
  // the session to that same device: the push channel connects as it.
  const std::string signedUp = lineAfter(out, "sign-up ");
  ASSERT_TRUE(signedUp.starts_with("device ")) << out;
  // 7 is the length of "device ". The assertion before it guarantees the prefix, so substr cannot
  // start beyond the end.
  const std::string deviceId = signedUp.substr(7);
  EXPECT_EQ(lineAfter(out, "sign-in "), "device " + deviceId + ": the same device came back");
  const auto upgrades = control().pushUpgrades();
  // Without this check the loop below would pass when no push channel had connected at all.
  ASSERT_FALSE(upgrades.empty());
  for (const auto& upgrade : upgrades) EXPECT_EQ(upgrade.deviceId, deviceId);
}

TEST_F(TarnwellRunE2ETest, ASignInThatFailsEndsTheRunWithItsReason) {
  struct Case {
    JSON rule;
    std::string message;
    std::vector<std::string> requests;
  };
  // The request lists tell how far each sign-in got: the first stops after reading the parameters,
  // the second sends its login and is turned down with 401.
  const Case cases[] = {
      // Parameters a server must not be able to ask for: the sign-up never asked for them,
      // the sign-in refuses them and sends no password proof.
      {{{"action", "raw"},
        {"method", "GET"},
        {"path", "/v1/auth/params"},
        {"status", 200},
        {"body", R"({"kdfSalt":"AAAAAAAAAAAAAAAAAAAAAA==","argon2":{"memoryKib":8,"iterations":1,)"
                 R"("parallelism":1,"outputLength":32}})"}},
       "sign-in failed: The server asked for unsafe password settings, so nothing was sent. "
       "Please contact " +
           server_->baseUrl() + "/support.",
       {"POST /v1/auth/signup 201", "POST /v1/auth/logout 204", "GET /v1/auth/params 200"}},
      {{{"action", "status"},
        {"method", "POST"},
        {"path", "/v1/auth/login"},
        {"status", 401},
        {"code", "invalid_credentials"},
        {"message", "invalid e-mail address or password"}},
       "sign-in failed: Not authorised. Please sign in again.",
       {"POST /v1/auth/signup 201", "POST /v1/auth/logout 204", "GET /v1/auth/params 200",
        "POST /v1/auth/login 401"}},
  };
  for (const Case& c : cases) {
    // SetUp() resets the server once per test, not per case. Without this reset the second case
    // would also find the first one's requests in the log, and the exact comparison would fail.
    ASSERT_EQ(control().call("POST", "/__control/reset").status, 204);
    fault(c.rule);
    const auto run = start(against({"--size", "1"}));
    EXPECT_EQ(run->wait(), 1) << c.message;
    EXPECT_EQ(run->errors(), "tarnwell-run: " + c.message + "\n");
    // The sign-in step was announced and the push step was not, which places the failure between
    // the two.
    EXPECT_NE(run->output().find("\nsign-in "), std::string::npos) << run->output();
    EXPECT_EQ(run->output().find("\npush "), std::string::npos) << run->output();
    EXPECT_EQ(authRequests(), c.requests) << c.message;
    EXPECT_TRUE(leftInTmp().empty()) << c.message;
  }
}

TEST_F(TarnwellRunE2ETest, FailedAttemptsAreShownAndAPermanentFailureEndsTheRunAtOnce) {
  // A 503 is worth another attempt: the run reports the first failure on its error stream and
  // still ends with 0.
  fault({{"action", "status"}, {"method", "POST"}, {"path", "/v1/uploads"}, {"status", 503}});
  const auto retried = start(against({"--size", "1"}));
  EXPECT_EQ(retried->wait(), 0) << retried->errors();
  EXPECT_EQ(countLines(retried->errors(),
                       "tarnwell-run: upload attempt 1 of 5 failed: "
                       "Server error 503 injected_fault: injected fault; "
                       "the queue tries again in "),
            1u)
      << retried->errors();

  // A 400 is final. The exact comparison of the error text below leaves no room for an attempt
  // line, and the newline inside the server's message must come out as a backslash and an n, so
  // that the reason stays on one line.
  fault({{"action", "status"},
         {"method", "POST"},
         {"path", "/v1/uploads"},
         {"status", 400},
         {"code", "bad_request"},
         {"message", "no\nway"}});
  const auto refused = start(against({"--size", "1"}));
  EXPECT_EQ(refused->wait(), 1);
  EXPECT_EQ(refused->errors(), "tarnwell-run: upload failed: Bad request: no\\nway\n");
  EXPECT_EQ(refused->output().find("round trip OK"), std::string::npos);
  EXPECT_TRUE(leftInTmp().empty());
}

TEST_F(TarnwellRunE2ETest, ADownloadThatDoesNotVerifyEndsTheRunWithoutAFile) {
  fault({{"action", "flipByte"}, {"method", "GET"}, {"path", "/storage/blobs/*"}});
  const auto run = start(against({"--size", "1"}));
  EXPECT_EQ(run->wait(), 1);
  // A reverse search from position 0 can match only at 0, so this tests for a prefix. The reason
  // after it is left open.
  EXPECT_EQ(run->errors().rfind("tarnwell-run: download failed: ", 0), 0u) << run->errors();
  // One prefixed line means that no failed attempt was reported before the final error.
  EXPECT_EQ(countLines(run->errors(), "tarnwell-run: "), 1u) << run->errors();
  EXPECT_EQ(run->output().find("\ncompare "), std::string::npos) << run->output();
  EXPECT_TRUE(leftInTmp().empty());
}

TEST_F(TarnwellRunE2ETest, StorageFiguresThatCannotBeReadDoNotEndTheRun) {
  fault({{"action", "status"}, {"method", "GET"}, {"path", "/v1/entitlement"}, {"status", 503}});
  const auto run = start(against({"--size", "1"}));
  EXPECT_EQ(run->wait(), 0) << run->errors();
  EXPECT_EQ(run->errors(),
            "tarnwell-run: Couldn't refresh. Tarnwell isn't responding right now. Try again "
            "later.\n");
  // The storage line is dropped altogether rather than printed with missing or made-up figures.
  EXPECT_EQ(countLines(run->output(), " used"), 0u) << run->output();
  EXPECT_NE(run->output().find("round trip OK"), std::string::npos);
  EXPECT_TRUE(leftInTmp().empty());
}

TEST_F(TarnwellRunE2ETest, FilesThatCannotBeSentAreRefusedBeforeAnythingIsSent) {
  const fs::path secret = writeFile("secret.bin", 10);
  fs::permissions(secret, static_cast<fs::perms>(0600));
  // The run started as nobody must be able to create entries here; otherwise an empty directory
  // afterwards would prove nothing about that case.
  fs::permissions(tmp(), static_cast<fs::perms>(0777));
  // The byte E9 opens a three-byte UTF-8 sequence, but a newline follows, so the name is invalid.
  // Both bytes must appear escaped in the message, which keeps it on one line.
  const fs::path latin1 = writeFile("caf\xE9\n.bin", 10);
  struct Case {
    std::string argument;
    std::optional<std::string> user;
    std::string message;
  };
  const Case cases[] = {
      // Tests run as root, whom permissions do not stop: the run is started as nobody.
      {secret.string(), "nobody", secret.string() + " cannot be read: Permission denied"},
      {scratch_.string(), std::nullopt, scratch_.string() + " is a directory"},
      {(scratch_ / "missing.bin").string(), std::nullopt,
       (scratch_ / "missing.bin").string() + ": No such file or directory"},
      {latin1.string(), std::nullopt,
       (scratch_ / "caf\\xe9\\n.bin").string() +
           ": the path is not valid UTF-8; rename the file, or link to it under a UTF-8 name"},
  };
  for (const Case& c : cases) {
    // Empties the request log for each case, so that the check for no requests speaks of this run
    // alone.
    control().call("DELETE", "/__control/log");
    const auto run = start(against({c.argument}), c.user);
    EXPECT_EQ(run->wait(), 2) << c.message;
    EXPECT_EQ(run->errors(), "tarnwell-run: " + c.message + "\n");
    EXPECT_EQ(run->output(), "");
    EXPECT_TRUE(control().requests().empty()) << c.message;
    EXPECT_TRUE(leftInTmp().empty()) << c.message;
  }
}

TEST_F(TarnwellRunE2ETest, ADeadServerIsNamedWithHowToStartOne) {
  std::string url;
  {
    // This server ends with the block, so the address is well formed and was in use a moment ago,
    // but nothing listens there any more: the connection is refused.
    testing::DevServerProcess gone;
    url = gone.baseUrl();
  }
  // Calls start() directly, because against() would put in the address of the suite's running
  // server.
  const auto run = start({"--api", url, "--size", "1"});
  EXPECT_EQ(run->wait(), 1);
  EXPECT_EQ(run->errors(),
            "tarnwell-run: cannot reach the server at " + url +
                ": Network error: Couldn't connect to server (Connection refused)\n"
                "tarnwell-run: start one with scripts/run --server-only (it listens on "
                "http://127.0.0.1:8787), or name another with --api URL\n");
  EXPECT_TRUE(leftInTmp().empty());
}

TEST_F(TarnwellRunE2ETest, CommandLineMistakesGetUsage) {
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  const std::string base = server_->baseUrl();
  const Case cases[] = {
      {{"--api", base + "/v1"}, "the API base has no /v1: the client adds it (--api " + base + ")"},
      {{"--api", base + "/v1/"},
       "the API base has no /v1: the client adds it (--api " + base + ")"},
      {{"--api", "127.0.0.1:8787"},
       "127.0.0.1:8787 is not an http or https URL (for example http://127.0.0.1:8787)"},
      {{"--size", "0"}, "--size takes a number of MiB from 1 to 1048576"},
      {{"--verbose"}, "unknown option or missing value: --verbose"},
      {{"a", "b"}, "one file at a time"},
  };
  for (const Case& c : cases) {
    const auto run = start(c.arguments);
    EXPECT_EQ(run->wait(), 2) << c.message;
    EXPECT_TRUE(run->errors().starts_with("tarnwell-run: " + c.message + "\n")) << run->errors();
    // A bad value for --api is explained without the usage text, while the other mistakes are
    // followed by it. The expectation is chosen by the first argument, so a new case about the API
    // base must begin with --api.
    EXPECT_EQ(countLines(run->errors(), "usage: tarnwell-run"), c.arguments[0] == "--api" ? 0u : 1u)
        << run->errors();
  }
  const auto help = start({"--help"});
  EXPECT_EQ(help->wait(), 0);
  EXPECT_TRUE(help->output().starts_with("usage: tarnwell-run [--api URL]")) << help->output();
  EXPECT_EQ(help->errors(), "");
}

TEST_F(TarnwellRunE2ETest, SigtermMidUploadStopsAndRemovesTheWorkDirectory) {
  const auto run = startStalledUpload();
  ASSERT_TRUE(run);
  // Shows that the work directory exists in mid-run, which gives the empty directory at the end
  // its meaning: it was removed, not never made.
  EXPECT_EQ(leftInTmp().size(), 1u);
  run->signal(SIGTERM);
  // 128 + 15 = 143. The limit of 30 seconds is shorter than the minute the server holds a part, so
  // the run has to abandon the pending request instead of waiting for its answer.
  EXPECT_EQ(run->wait(std::chrono::seconds(30)), 128 + SIGTERM);
  EXPECT_TRUE(
      run->errors().ends_with("tarnwell-run: stopped by SIGTERM; the work directory was removed\n"))
      << run->errors();
  EXPECT_TRUE(leftInTmp().empty());
}

TEST_F(TarnwellRunE2ETest, TheNextRunRemovesWhatAKilledRunLeft) {
  const auto killed = startStalledUpload();
  ASSERT_TRUE(killed);
  // SIGKILL cannot be caught, so the program gets no chance to clean up. wait() reports such a
  // death as the negative signal number, unlike the 128 + SIGTERM with which the program exits by
  // itself.
  killed->signal(SIGKILL);
  EXPECT_EQ(killed->wait(), -SIGKILL);
  const auto left = leftInTmp();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].starts_with("tarnwell-run-"));
  struct stat info {};
  ASSERT_EQ(::stat((tmp() / left[0]).c_str(), &info), 0);
  // The mask drops the file type bits from st_mode and keeps the permissions: the owner alone may
  // enter the directory.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  // The -wal file is checked too, because SQLite keeps recent writes there until a checkpoint, so
  // it can hold the same kind of data as the database.
  for (const char* database : {"upload-index.sqlite", "upload-index.sqlite-wal"}) {
    ASSERT_EQ(::stat((tmp() / left[0] / database).c_str(), &info), 0) << database;
    EXPECT_EQ(info.st_mode & 0777, 0600u) << database;
  }

  // The delay rule may have uses left, and the next run's upload would then be held for a minute
  // as well.
  control().call("DELETE", "/__control/faults");
  const auto next = start(against({"--size", "1"}));
  EXPECT_EQ(next->wait(), 0) << next->errors();
  EXPECT_TRUE(leftInTmp().empty());
}

TEST_F(TarnwellRunE2ETest, FolderSyncEndsOnceBothFoldersMatch) {
  const auto run = start(syncAgainst({}));
  EXPECT_EQ(run->wait(), 0) << run->output() << run->errors();
  const std::string& out = run->output();
  std::size_t at = 0;
  for (const char* step :
       {"\nsign-up ", "\nsign-in ", "\nfolders ", "\nsync ", "\ncompare ", "\nfolder sync OK\n"}) {
    const std::size_t found = out.find(step, at);
    ASSERT_NE(found, std::string::npos) << step << " in\n" << out;
    at = found;
  }
  // Both devices print what they do, under their own names.
  EXPECT_GT(countLines(out, "device A: "), 0u) << out;
  EXPECT_GT(countLines(out, "device B: "), 0u) << out;
  EXPECT_EQ(run->errors(), "");
  EXPECT_TRUE(leftInTmp().empty());
  // Nothing went to the user's Trash or settings.
  std::vector<std::string> inHome;
  // Walks the tree recursively and collects the paths, so that a failure names each stray entry
  // instead of only saying that home is not empty.
  for (const auto& entry : fs::recursive_directory_iterator(home())) {
    inHome.push_back(entry.path().string());
  }
  EXPECT_TRUE(inHome.empty()) << ::testing::PrintToString(inHome) << out;
  // Two devices of one account: the second sign-in did not take over the first's session.
  std::set<std::string> devices;
  for (const auto& upgrade : control().pushUpgrades()) {
    // A device may connect more than once and an upgrade may lack an id, so distinct ids are
    // counted. Had device B come back as device A, the set would hold one.
    if (upgrade.deviceId) devices.insert(*upgrade.deviceId);
  }
  EXPECT_EQ(devices.size(), 2u);
}

TEST_F(TarnwellRunE2ETest, FolderSyncOfAGivenFolderWatchesUntilSigterm) {
  const fs::path folder = scratch_ / "mine";
  fs::create_directories(folder / "sub");
  std::ofstream(folder / "sub" / "note.txt") << "kept in sync";
  const auto run = start(syncAgainst({"--watch", folder.string()}));
  // This line is printed after the work directory and device B's folder have been made, so the
  // listing that follows can count on finding exactly one entry.
  ASSERT_TRUE(run->waitForOutput("device B syncs ")) << run->errors();
  // Device B's copy of the note is the sign that both devices are at work.
  const auto left = leftInTmp();
  ASSERT_EQ(left.size(), 1u);
  // The note lies directly below "Device B", without a "mine" level, because device B's folder is
  // paired with the cloud folder of device A's.
  const fs::path copy = tmp() / left[0] / "Device B" / "sub" / "note.txt";
  ASSERT_TRUE(eventually([&] { return fs::exists(copy); }, std::chrono::seconds(60)))
      << run->output() << run->errors();
  run->signal(SIGTERM);
  // With --watch a signal is the normal way to end, hence 0 here and not 143.
  EXPECT_EQ(run->wait(std::chrono::seconds(30)), 0) << run->errors();
  EXPECT_NE(run->output().find("\nstopped "), std::string::npos) << run->output();
  // The user's folder must survive the removal of the work directory.
  EXPECT_TRUE(fs::exists(folder / "sub" / "note.txt"));
  EXPECT_TRUE(leftInTmp().empty());
}

TEST_F(TarnwellRunE2ETest, FolderSyncRefusesAFileWithThePointerToTheRoundTrip) {
  const fs::path file = writeFile("one.bin", 10);
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
    bool usage = false;  // a mistake of the command line's form is followed by the usage
  };
  const Case cases[] = {
      {{"sync", file.string()},
       file.string() +
           " is a file: sync keeps a folder in sync; to send a file on a round trip, "
           "run tarnwell-run " +
           file.string() + " (scripts/run --round-trip " + file.string() + ")"},
      {{"sync", (scratch_ / "missing").string()},
       (scratch_ / "missing").string() + ": No such file or directory"},
      {{"sync", "--size", "1"}, "unknown option or missing value: --size", true},
      {{"sync", "a", "b"}, "one folder at a time", true},
  };
  for (const Case& c : cases) {
    // No --api is needed: option parsing or the folder check ends each case before the sign-up.
    // Both also come before the work directory is made, so nothing is left behind.
    const auto run = start(c.arguments);
    EXPECT_EQ(run->wait(), 2) << c.message;
    EXPECT_TRUE(run->errors().starts_with("tarnwell-run: " + c.message + "\n")) << run->errors();
    EXPECT_EQ(countLines(run->errors(), "usage: tarnwell-run sync"), c.usage ? 1u : 0u)
        << run->errors();
    EXPECT_TRUE(leftInTmp().empty());
  }
}

// Only device A's side of the folder the user gave uses the user's Trash; device B's
// deletions go to a Trash of the run's own in its work directory, which goes with the run.
TEST_F(TarnwellRunE2ETest, FolderSyncUsesTheUsersTrashOnlyForTheFolderGiven) {
  const fs::path folder = scratch_ / "mine";
  fs::create_directories(folder);
  std::ofstream(folder / "deleted on A.txt") << "goes to device B's Trash";
  std::ofstream(folder / "deleted on B.txt") << "goes to the user's Trash";
  // Stays, so that no deletion empties the folder (which waits for the user's confirmation).
  std::ofstream(folder / "kept.txt") << "stays on both devices";
  const auto run = start(syncAgainst({"--watch", folder.string()}));
  ASSERT_TRUE(run->waitForOutput("device B syncs ")) << run->errors();
  const auto left = leftInTmp();
  ASSERT_EQ(left.size(), 1u);
  const fs::path work = tmp() / left[0];
  const fs::path copies = work / "Device B";
  // Both copies must have arrived before anything is deleted. A file removed on device A before
  // device B had it would give device B nothing to move to its Trash.
  ASSERT_TRUE(eventually(
      [&] {
        return fs::exists(copies / "deleted on A.txt") && fs::exists(copies / "deleted on B.txt");
      },
      std::chrono::seconds(60)))
      << run->output() << run->errors();
  // Each folder's Trash, found by the name of the file it took.
  const auto trashedBelow = [](const fs::path& top, const std::string& name) {
    std::vector<fs::path> found;
    std::error_code error;
    // The run is still changing this tree, so entries can vanish during the walk. The error code
    // overloads end the walk instead of throwing, and eventually() simply looks again.
    for (auto it = fs::recursive_directory_iterator(top, error);
         !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
      // Matches only .../Trash/files/NAME. The synced copy itself has other parents, and the
      // record in the info directory has a longer name.
      if (it->path().filename() == name && it->path().parent_path().filename() == "files" &&
          it->path().parent_path().parent_path().filename() == "Trash") {
        found.push_back(it->path());
      }
    }
    return found;
  };

  fs::remove(folder / "deleted on A.txt");
  ASSERT_TRUE(eventually([&] { return !trashedBelow(work, "deleted on A.txt").empty(); },
                         std::chrono::seconds(60)))
      << run->output() << run->errors();
  EXPECT_FALSE(fs::exists(copies / "deleted on A.txt"));
  fs::remove(copies / "deleted on B.txt");
  // Follows from the XDG_DATA_HOME that start() sets for the run.
  const fs::path userTrash = home() / ".local/share/Trash";
  ASSERT_TRUE(eventually([&] { return fs::exists(userTrash / "files" / "deleted on B.txt"); },
                         std::chrono::seconds(60)))
      << run->output() << run->errors();
  EXPECT_FALSE(fs::exists(folder / "deleted on B.txt"));
  std::ifstream info(userTrash / "info" / "deleted on B.txt.trashinfo");
  // Reads the whole file. If it is missing, the text is empty and the search for the Path line
  // fails with a plain message.
  const std::string text{std::istreambuf_iterator<char>(info), {}};
  // The original path, percent-encoded.
  EXPECT_NE(text.find("Path=" + folder.string() + "/deleted%20on%20B.txt\n"), std::string::npos)
      << text;

  run->signal(SIGTERM);
  EXPECT_EQ(run->wait(std::chrono::seconds(30)), 0) << run->errors();
  EXPECT_TRUE(leftInTmp().empty());
  // The user's Trash holds the user's file and nothing of the run's.
  EXPECT_TRUE(trashedBelow(home(), "deleted on A.txt").empty());
  std::vector<std::string> trashed;
  for (const auto& entry : fs::directory_iterator(userTrash / "files")) {
    trashed.push_back(entry.path().filename().string());
  }
  // Compares the whole list, so any other file of the run that strayed into the user's Trash fails
  // the test too.
  EXPECT_EQ(trashed, std::vector<std::string>{"deleted on B.txt"});
}

}  // namespace
}  // namespace tw
