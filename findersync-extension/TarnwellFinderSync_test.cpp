// The TarnwellFinderSync program as its host runs it: started with pipes for its standard input
// and output and a temporary app group, driven through the extension channel.

#include <elf.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/foundation/TWIdentifiers.h"
#include "core/foundation/concurrency/Mutex.h"
#include "core/foundation/testing/FileContents.h"
#include "core/foundation/testing/ScratchDirectory.h"
#include "core/index/StatusDatabase.h"
#include "platform/extension/JsonLineChannel.h"
#include "platform/extension/ProgramWithPipes.h"
#include "platform/notify/DistributedNotificationCenter.h"

namespace tw {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::JsonLineChannel;
using testing_support::ScratchDirectory;

// Used in two ways: started as a process, and read as an ELF file for its symbols.
constexpr const char* kProgram = TW_FINDERSYNC_PROGRAM;

// The program, started with its standard input and output on pipes whose other ends the test
// holds as a channel, and a thread that collects what it sends.
class ProgramProcess {
 public:
  // The reader thread is started in the body, after every member has been constructed, because it
  // uses the channel as well as the mutex, condition and queue that are declared after it.
  explicit ProgramProcess(const fs::path& appGroup) {
    const fs::path program = kProgram;
    // The information file is looked for beside the program; it names the class that the program
    // is to make.
    const auto started = platform::spawnWithPipes(
        program, {},
        {{"TW_APP_GROUP_DIR", appGroup.string()},
         {"TW_BUNDLE_INFO", (program.parent_path() / "TarnwellFinderSync.json").string()},
         {"TW_FINDERSYNC_REPORT_ONLY", "1"}});
    pid_ = started.pid;
    // The program's output is this channel's input, and the other way round.
    channel_ = std::make_unique<JsonLineChannel>(started.output, started.input);
    // Drains the output continuously, so the program does not block on a full pipe while the test
    // is busy elsewhere. The loop ends when the channel has no more messages to give.
    reader_ = std::thread([this] {
      while (auto message = channel_->receive()) {
        {
          // Held only for the push, so the woken test does not run into a lock still held here.
          MutexLock lock(mutex_);
          received_.push_back(std::move(*message));
        }
        arrived_.notifyAll();
      }
    });
  }

  ~ProgramProcess() {
    // A positive pid means the child has not been reaped. The check matters: kill() with -1 would
    // signal every process this one may signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      exitStatus();
    }
    // Comes after the kill, since the reader stops only once the program's output has ended. A
    // thread still joinable at destruction would terminate the test; after closeInputAndWait()
    // there is nothing left to join.
    if (reader_.joinable()) reader_.join();
  }

  void send(const json& message) { channel_->send(message); }
  // Raw text, for lines that are not JSON.
  bool sendLine(const std::string& line) { return channel_->sendLine(line); }

  // The next message, or null when none comes within ten seconds.
  json next() EXCLUDES(mutex_) {
    // Fixed once, so spurious wake-ups do not extend the ten seconds.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    MutexLock lock(mutex_);
    while (received_.empty() && arrived_.waitUntil(mutex_, deadline)) {
    }
    // A null value makes the caller's comparison fail instead of leaving the test hanging.
    if (received_.empty()) return nullptr;
    json message = std::move(received_.front());
    received_.pop_front();
    return message;
  }

  // Ends the program's input and waits for its exit status.
  int closeInputAndWait() {
    // End of input is the program's cue to finish, so this must precede the wait.
    channel_->closeOutput();
    const int status = exitStatus();
    if (reader_.joinable()) reader_.join();
    return status;
  }

 private:
  // Returns the raw wait status, to be read with WIFEXITED and WEXITSTATUS. A wait interrupted by
  // a signal is simply repeated.
  int exitStatus() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // Marks the child as reaped, so the destructor does not signal a pid that the system may have
    // given to another process.
    pid_ = -1;
    return status;
  }

  pid_t pid_ = -1;
  std::unique_ptr<JsonLineChannel> channel_;
  std::thread reader_;

  Mutex mutex_;  // guards everything below
  CondVar arrived_;
  std::deque<json> received_ GUARDED_BY(mutex_);
};

// The bytes of a defined symbol of the executable's dynamic symbol table, read from the file
// through the load segment that holds them; empty when there is no such symbol.
std::string exportedBytes(const fs::path& file, std::string_view name) {
  // Works in two stages: the section headers lead to the symbol's entry, which holds a virtual
  // address, and the program headers then turn that address into a file offset.
  const std::string image = testing_support::contentsOf(file);
  // Copies a structure out of the image, which avoids any alignment demand on the offset, and
  // returns false when it would reach past the end of the file.
  const auto read = [&](auto& value, std::size_t offset) {
    if (offset + sizeof value > image.size()) return false;
    std::memcpy(&value, image.data() + offset, sizeof value);
    return true;
  };
  Elf64_Ehdr header{};
  if (!read(header, 0) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) return {};
  std::optional<Elf64_Sym> found;
  for (int i = 0; i < header.e_shnum && !found; ++i) {
    Elf64_Shdr section{};
    if (!read(section, header.e_shoff + i * sizeof section) || section.sh_type != SHT_DYNSYM) {
      continue;
    }
    Elf64_Shdr strings{};
    // For a symbol table, sh_link is the index of the section that holds its names.
    if (!read(strings, header.e_shoff + section.sh_link * sizeof strings)) return {};
    for (std::size_t at = 0; at + sizeof(Elf64_Sym) <= section.sh_size; at += sizeof(Elf64_Sym)) {
      Elf64_Sym symbol{};
      if (!read(symbol, section.sh_offset + at)) return {};
      const std::size_t nameAt = strings.sh_offset + symbol.st_name;
      // Undefined entries are imports without bytes here. The name is read up to its terminating
      // null, and the check on nameAt keeps the start within the image.
      if (symbol.st_shndx != SHN_UNDEF && nameAt < image.size() &&
          std::string_view(image.c_str() + nameAt) == name) {
        found = symbol;
      }
    }
  }
  if (!found) return {};
  for (int i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment{};
    if (!read(segment, header.e_phoff + i * sizeof segment) || segment.p_type != PT_LOAD) continue;
    // The whole symbol must lie in the part of the segment that is backed by the file; memory
    // beyond p_filesz is zero-filled at load and has no bytes to read.
    if (found->st_value < segment.p_vaddr ||
        found->st_value + found->st_size > segment.p_vaddr + segment.p_filesz) {
      continue;
    }
    // For example, a symbol at 0x2010 in a segment loaded at 0x2000 from file offset 0x1000 is
    // found at 0x1010.
    return image.substr(found->st_value - segment.p_vaddr + segment.p_offset, found->st_size);
  }
  return {};
}

TEST(TarnwellFinderSyncSymbolsTest, TheProgramExportsItsVersionSymbols) {
  // nm names both as defined data of the dynamic symbol table.
  FILE* listing = ::popen(("nm -D --defined-only " + std::string(kProgram)).c_str(), "r");
  ASSERT_NE(listing, nullptr);
  std::string symbols;
  char line[512];
  while (std::fgets(line, sizeof line, listing)) symbols += line;
  EXPECT_EQ(::pclose(listing), 0);
  // "R" is nm's letter for global read-only data. The space before it and the line end after the
  // name keep a longer name from matching.
  EXPECT_NE(symbols.find(" R TarnwellFinderSyncVersionNumber\n"), std::string::npos) << symbols;
  EXPECT_NE(symbols.find(" R TarnwellFinderSyncVersionString\n"), std::string::npos) << symbols;

  // A sanitised build may pad a symbol, so its first bytes are compared.
  const std::string number = exportedBytes(kProgram, "TarnwellFinderSyncVersionNumber");
  ASSERT_GE(number.size(), sizeof(double));
  double value = 0;
  std::memcpy(&value, number.data(), sizeof value);
  // An integer below 2^53 is held exactly by a double, so plain equality is right.
  EXPECT_EQ(value, 202611020208.0);
  // The terminating null belongs to the exported array and is compared too, hence the extra
  // character.
  const std::string expected =
      std::string("@(#)PROGRAM:TarnwellFinderSync  PROJECT:Tarnwell-202611020208\n") + '\0';
  EXPECT_EQ(exportedBytes(kProgram, "TarnwellFinderSyncVersionString").substr(0, expected.size()),
            expected);
}

class TarnwellFinderSyncProgramTest : public ::testing::Test {
 protected:
  fs::path group() const { return scratch_.path() / "group"; }
  // An empty argument gives the "Sync" folder with a trailing slash, the form in which the root is
  // stored below.
  std::string item(const std::string& relative) const {
    return (scratch_.path() / "Sync" / relative).string();
  }

  ScratchDirectory scratch_{"findersync-program"};
};

// The event expected for one registered badge. The label appears twice, as the badge's label and
// as the image's description.
json badgeImage(const char* identifier, const char* label, const char* symbol, const char* color) {
  return {{"event", "badgeImage"},
          {"identifier", identifier},
          {"label", label},
          {"image",
           {{"symbol", symbol},
            {"accessibilityDescription", label},
            {"pointSize", 64.0},
            {"weight", "bold"},
            {"palette", {"white", color}}}}};
}

// One long exchange in strict order: each next() takes the very next message, so a missing or
// additional one breaks the comparisons after it. Events that a request causes come before the
// answer to that request.
TEST_F(TarnwellFinderSyncProgramTest, AnswersAScriptedExchangeAndErrorsOnMalformedLines) {
  fs::create_directories(scratch_.path() / "Sync" / "docs");
  std::ofstream(item("docs/a.txt")) << "a";
  StatusDatabase writer(group() / "db" / "status.sqlite");
  // Roots and rows are written before the program starts, because it reports its observed folders
  // at start-up.
  writer.setRoots({{item(""), "root-id"}});
  writer.setMany({{item("docs"), PathStatus::synced, std::nullopt},
                  {item("docs/a.txt"), PathStatus::synced, std::nullopt}});

  ProgramProcess program(group());
  // Start-up: the six badges in order, then the observed folders from the roots.
  const json registrations[] = {
      badgeImage("synced", "Synced", "checkmark.circle.fill", "systemGreen"),
      badgeImage("syncing", "Syncing", "arrow.triangle.2.circlepath.circle.fill", "systemBlue"),
      badgeImage("queued", "Waiting to sync", "clock.fill", "systemGray"),
      badgeImage("conflict", "Conflicted copy", "exclamationmark.circle.fill", "systemOrange"),
      badgeImage("error", "Sync error", "xmark.circle.fill", "systemRed"),
      badgeImage("excluded", "Not synced", "minus.circle.fill", "systemGray"),
  };
  for (const auto& registration : registrations) EXPECT_EQ(program.next(), registration);
  // Built without the trailing slash, since the stored root is reported in its standardised form.
  const std::string root = (scratch_.path() / "Sync").string();
  EXPECT_EQ(program.next(), (json{{"event", "directories"}, {"paths", {root}}}));

  const auto ok = [](int id) { return json{{"id", id}, {"ok", true}}; };
  // Observing a folder sets no badge by itself, so only the answer follows.
  program.send({{"id", 1}, {"request", "beginObserving"}, {"path", item("docs")}});
  EXPECT_EQ(program.next(), ok(1));
  program.send({{"id", 2}, {"request", "badge"}, {"path", item("docs/a.txt")}});
  EXPECT_EQ(program.next(),
            (json{{"event", "badge"}, {"path", item("docs/a.txt")}, {"identifier", "synced"}}));
  EXPECT_EQ(program.next(), ok(2));

  program.send({{"id", 3}, {"request", "toolbar"}});
  EXPECT_EQ(
      program.next(),
      (json{{"id", 3},
            {"ok", true},
            {"name", "Tarnwell"},
            {"toolTip", "Tarnwell: share links and sync options"},
            {"image", {{"symbol", "lock.icloud"}, {"accessibilityDescription", "Tarnwell"}}}}));
  program.send({{"id", 4}, {"request", "menu"}, {"kind", 2}});
  // A menu without items is sent as an empty array, not left out.
  EXPECT_EQ(
      program.next(),
      (json{{"id", 4}, {"ok", true}, {"menu", {{"title", "Tarnwell"}, {"items", json::array()}}}}));
  program.send({{"id", 5}, {"request", "menu"}, {"kind", 0}});
  const json menu = program.next();
  ASSERT_EQ(menu["menu"]["items"].size(), 3u);
  EXPECT_EQ(menu["menu"]["items"][2],
            (json{{"title", "Exclude from Sync"},
                  {"action", "excludeFromSync:"},
                  {"keyEquivalent", ""},
                  {"image", {{"symbol", "minus.circle"}, {"accessibilityDescription", ""}}}}));

  // The second path lies outside the synced root and need not exist; the action passes on whatever
  // is selected.
  program.send({{"id", 6}, {"request", "select"}, {"items", {item("docs/a.txt"), "/x/a+b"}}});
  EXPECT_EQ(program.next(), ok(6));
  program.send({{"id", 7}, {"request", "action"}, {"action", "excludeFromSync:"}});
  EXPECT_EQ(program.next(),
            (json{{"event", "opened"}, {"url", "tarnwell://exclude?path=" + item("docs/a.txt")}}));
  EXPECT_EQ(program.next(),
            (json{{"event", "opened"}, {"url", "tarnwell://exclude?path=/x/a%2Bb"}}));
  EXPECT_EQ(program.next(), ok(7));

  // A status change posted meanwhile re-badges what the program observed.
  writer.set(PathStatus::error, item("docs/a.txt"));
  {
    // A second center on the group's notification directory, so the post reaches the program from
    // this process.
    DistributedNotificationCenter center(std::make_shared<InotifyDispatcher>(), group() / "notify");
    StatusDatabase::postChanged(center);
  }
  // A status change sends the folders again even when they are the same, and then the observed
  // paths: "docs" turns to "error" because of the file inside it.
  EXPECT_EQ(program.next(), (json{{"event", "directories"}, {"paths", {root}}}));
  EXPECT_EQ(program.next(),
            (json{{"event", "badge"}, {"path", item("docs")}, {"identifier", "error"}}));
  EXPECT_EQ(program.next(),
            (json{{"event", "badge"}, {"path", item("docs/a.txt")}, {"identifier", "error"}}));

  // Malformed lines get error answers, and the program goes on serving.
  ASSERT_TRUE(program.sendLine("this is not json"));
  const json notJSON = program.next();
  // No id could be read from such a line, so the answer carries none.
  EXPECT_FALSE(notJSON.contains("id"));
  EXPECT_TRUE(notJSON.contains("error")) << notJSON;
  // In order: an unknown request, a missing path, a path and a kind of the wrong type, an unknown
  // action, items that are not strings, and no request at all.
  const json malformed[] = {
      {{"id", 8}, {"request", "rename"}},
      {{"id", 9}, {"request", "badge"}},
      {{"id", 10}, {"request", "badge"}, {"path", 5}},
      {{"id", 11}, {"request", "menu"}, {"kind", "0"}},
      {{"id", 12}, {"request", "action"}, {"action", "deleteEverything:"}},
      {{"id", 13}, {"request", "select"}, {"items", {1, 2}}},
      {{"id", 14}},
  };
  for (const auto& message : malformed) {
    program.send(message);
    const json answer = program.next();
    // The id is echoed even in an error, so the sender can match the answer to its message.
    EXPECT_EQ(answer["id"], message["id"]) << answer;
    EXPECT_TRUE(answer.contains("error") && answer["error"].contains("message")) << answer;
    EXPECT_FALSE(answer.contains("ok")) << answer;
  }
  // An ordinary request after all the malformed ones shows that the exchange is still in step.
  program.send({{"id", 15}, {"request", "endObserving"}, {"path", item("docs")}});
  EXPECT_EQ(program.next(), ok(15));

  const int status = program.closeInputAndWait();
  // The exit code has meaning only after a normal exit, so WIFEXITED is checked first.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace tw
