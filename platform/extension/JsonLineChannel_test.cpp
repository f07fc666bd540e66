/*
 * Runs a channel over two real pipes, with the test as the peer: raw bytes go in through one pipe,
 * and what the channel writes comes back through the other and is parsed. The cases cover how
 * lines are split, the limits on length and nesting, the answers to refused lines, the handling of
 * ids, sending from several threads, and either side closing. Where the data exceeds what a pipe
 * can buffer, writing and reading run on different threads, since a blocking write would otherwise
 * wait forever. The last test needs no pipes: it calls the typed field readers on a plain JSON
 * object.
 */
#include "platform/extension/JsonLineChannel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace tw::platform {
namespace {

using nlohmann::json;

// Both ends of a channel: `channel` reads what the test writes to `peerOut` and writes what the
// test reads from `peerIn`.
struct Pipes {
  // The channel gets the read end of the first pipe and the write end of the second; the test
  // keeps the opposite ends. The checks are EXPECT because gtest's ASSERT macros return from the
  // function, which a constructor does not allow.
  Pipes(std::size_t maxLineBytes = JsonLineChannel::defaultMaxLineBytes) {
    int toChannel[2];
    int fromChannel[2];
    EXPECT_EQ(::pipe(toChannel), 0);
    EXPECT_EQ(::pipe(fromChannel), 0);
    peerOut = toChannel[1];
    peerIn = fromChannel[0];
    channel = std::make_unique<JsonLineChannel>(toChannel[0], fromChannel[1], maxLineBytes);
  }
  ~Pipes() {
    channel.reset();
    // After closePeerOut the value is -1, and skipping it avoids closing a number that may since
    // belong to another descriptor.
    if (peerOut >= 0) ::close(peerOut);
    ::close(peerIn);
  }

  void write(const std::string& bytes) {
    std::string_view rest = bytes;
    while (!rest.empty()) {
      // A write to a pipe may take fewer bytes than offered, so the loop goes on with the
      // remainder. A failed write ends just this function, since ASSERT returns from it.
      const auto count = ::write(peerOut, rest.data(), rest.size());
      ASSERT_GT(count, 0);
      rest.remove_prefix(static_cast<std::size_t>(count));
    }
  }
  // The test holds the one write end of this pipe, so closing it lets the channel read what is
  // still buffered and then meet the end of its input.
  void closePeerOut() {
    ::close(peerOut);
    peerOut = -1;
  }
  // One line the channel wrote, parsed.
  json readLine() {
    std::size_t end;
    // One read can bring several lines or part of one. Whatever follows the first line feed stays
    // in `received` for the next call, so lines come out in order.
    while ((end = received.find('\n')) == std::string::npos) {
      char chunk[65536];
      const auto count = ::read(peerIn, chunk, sizeof chunk);
      // At the end of the output or on a read error the result is a JSON null, which fails the
      // caller's comparison instead of blocking.
      if (count <= 0) return nullptr;
      received.append(chunk, static_cast<std::size_t>(count));
    }
    const auto line = received.substr(0, end);
    received.erase(0, end + 1);
    return json::parse(line);
  }

  int peerOut = -1;
  int peerIn = -1;
  std::string received;
  std::unique_ptr<JsonLineChannel> channel;
};

TEST(JsonLineChannel, ObjectsArriveOnePerLineAndTheLastLineNeedsNoLineFeed) {
  Pipes pipes;
  // The empty line and the one with just blanks and a carriage return yield nothing, a carriage
  // return before the line feed is tolerated, and the third object is ended by the end of input
  // alone.
  pipes.write("{\"id\":1,\"a\":\"x\"}\n\n  \r\n{\"id\":2}\r\n{\"id\":3}");
  pipes.closePeerOut();
  EXPECT_EQ(pipes.channel->receive(), (json{{"id", 1}, {"a", "x"}}));
  EXPECT_EQ(pipes.channel->receive(), (json{{"id", 2}}));
  EXPECT_EQ(pipes.channel->receive(), (json{{"id", 3}}));
  // The end is lasting: asking again gives nullopt again.
  EXPECT_EQ(pipes.channel->receive(), std::nullopt);
  EXPECT_EQ(pipes.channel->receive(), std::nullopt);
}

TEST(JsonLineChannel, MalformedLinesGetErrorAnswersAndTheChannelGoesOn) {
  struct Case {
    std::string line;
    std::string message;
  };
  // The byte 0xff is not valid UTF-8, so that line counts as not JSON even though its brackets and
  // quotes match. The 100 letters are not JSON either, but the limit of 64 bytes is what gets
  // reported.
  const std::vector<Case> cases = {
      {"not json", "The line is not JSON."},
      {"{\"id\":1", "The line is not JSON."},
      {"[1,2]", "The line is not a JSON object."},
      {"42", "The line is not a JSON object."},
      {"\"text\"", "The line is not a JSON object."},
      {"null", "The line is not a JSON object."},
      {std::string("{\"a\":\"\xff\"}"), "The line is not JSON."},
      {std::string(100, 'x'), "The line is longer than 64 bytes."},
  };
  Pipes pipes(64);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // A good line follows each bad one. A single receive must answer the bad line on the output,
    // skip it and return the good one, so a refusal neither surfaces to the caller nor costs the
    // next message.
    pipes.write(c.line + "\n{\"id\":7}\n");
    EXPECT_EQ(pipes.channel->receive(), (json{{"id", 7}}));
    EXPECT_EQ(pipes.readLine(), (json{{"error", {{"message", c.message}}}}));
  }
}

TEST(JsonLineChannel, LinesPastOneMebibyteOrSixtyFourLevelsAreRefusedBeforeParsing) {
  // Gives `depth` opening brackets, `inner`, and as many closing ones: nested(2, "1") is [[1]].
  const auto nested = [](int depth, const std::string& inner) {
    return std::string(static_cast<std::size_t>(depth), '[') + inner +
           std::string(static_cast<std::size_t>(depth), ']');
  };
  const std::string tooDeep = "The line nests arrays and objects deeper than 64 levels.";
  const std::size_t limit = JsonLineChannel::defaultMaxLineBytes;
  // Pins the default to 1048576, the number that the expected messages below spell out.
  ASSERT_EQ(limit, std::size_t{1} << 20);
  struct Case {
    std::string line;
    std::optional<std::string> refusal;  // none: the line arrives
  };
  // The outer object counts as a level, so 63 arrays make 64 levels and pass, while 64 arrays make
  // 65 and are refused. The text around the x's takes 8 bytes, so limit - 8 of them fill the limit
  // exactly and limit - 7 exceed it by one. The last line breaks both limits and is reported as
  // too long.
  const std::vector<Case> cases = {
      {R"({"a":)" + nested(63, "") + "}", std::nullopt},
      {R"({"a":)" + nested(64, "") + "}", tooDeep},
      {R"({"id":)" + nested(100'000, "1") + "}", tooDeep},
      // Brackets inside strings are text, escaped quotes included.
      {R"({"a":")" + std::string(200, '[') + R"(\"["})", std::nullopt},
      {R"({"a":")" + std::string(limit - 8, 'x') + R"("})", std::nullopt},
      {R"({"a":")" + std::string(limit - 7, 'x') + R"("})",
       "The line is longer than 1048576 bytes."},
      {std::string(3 * limit, '['), "The line is longer than 1048576 bytes."},
  };
  Pipes pipes;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 40) + "... (" + std::to_string(c.line.size()) + " bytes)");
    // The longest lines exceed what a pipe buffers, so writing them on this thread would block
    // before receive could start to drain the pipe.
    std::thread writer([&] { pipes.write(c.line + "\n{\"id\":7}\n"); });
    if (!c.refusal) {
      const auto arrived = pipes.channel->receive();
      ASSERT_TRUE(arrived);
      EXPECT_TRUE(arrived->contains("a"));
    }
    // For a refused line this is the first receive, so it also shows that the refused line was
    // skipped to its very end.
    EXPECT_EQ(pipes.channel->receive(), (json{{"id", 7}}));
    writer.join();
    if (c.refusal) {
      EXPECT_EQ(pipes.readLine(), (json{{"error", {{"message", *c.refusal}}}}));
    }
  }
}

TEST(JsonLineChannel, AnIdThatIsNotASixtyFourBitIntegerArrivesAsNull) {
  struct Case {
    std::string id;
    json arrives;
  };
  // The two extremes of a signed 64-bit integer pass, and one above the maximum becomes null. 1.0
  // is a floating-point number in JSON although its value is whole. An unusable id does not cost
  // the message: "x" still arrives.
  const std::vector<Case> cases = {
      {"12", 12},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", nullptr},
      {"1.0", nullptr},
      {"\"12\"", nullptr},
      {"[1]", nullptr},
      {"{\"id\":1}", nullptr},
      {"true", nullptr},
      {"null", nullptr},
  };
  Pipes pipes;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    pipes.write(R"({"id":)" + c.id + R"(,"x":1})" + "\n");
    EXPECT_EQ(pipes.channel->receive(), (json{{"id", c.arrives}, {"x", 1}}));
  }
}

TEST(JsonLineChannel, AnOverlongLastLineIsAnsweredBeforeTheEnd) {
  Pipes pipes(16);
  // No line feed ever comes, so the end of input is what completes this line. The refusal must
  // still be written before receive reports the end.
  pipes.write(std::string(1000, 'y'));
  pipes.closePeerOut();
  EXPECT_EQ(pipes.channel->receive(), std::nullopt);
  EXPECT_EQ(pipes.readLine()["error"]["message"], "The line is longer than 16 bytes.");
}

TEST(JsonLineChannel, SendWritesOneLinePerObjectAndErrorAnswersCarryTheId) {
  Pipes pipes;
  // The line feed inside the text is escaped by the JSON encoding, so the object still takes one
  // line.
  EXPECT_TRUE(pipes.channel->send({{"id", 1}, {"text", "a\nb"}}));
  EXPECT_TRUE(pipes.channel->sendError(json(5), "No such request."));
  EXPECT_TRUE(pipes.channel->sendError(json(nullptr), "x"));
  // An array cannot serve as an id and goes out as null, whereas nullopt in the next call leaves
  // the "id" field out altogether.
  EXPECT_TRUE(pipes.channel->sendError(json::array({json::array({1})}), "y"));
  EXPECT_TRUE(pipes.channel->sendError(std::nullopt, "z"));
  EXPECT_EQ(pipes.readLine(), (json{{"id", 1}, {"text", "a\nb"}}));
  EXPECT_EQ(pipes.readLine(), (json{{"id", 5}, {"error", {{"message", "No such request."}}}}));
  EXPECT_EQ(pipes.readLine(), (json{{"id", nullptr}, {"error", {{"message", "x"}}}}));
  EXPECT_EQ(pipes.readLine(), (json{{"id", nullptr}, {"error", {{"message", "y"}}}}));
  EXPECT_EQ(pipes.readLine(), (json{{"error", {{"message", "z"}}}}));
}

TEST(JsonLineChannel, RawLinesGoOutAsTheyStandButNeverSplit) {
  Pipes pipes;
  EXPECT_TRUE(pipes.channel->sendLine("{\"raw\": [1,2]}"));
  // A line feed inside would make the peer see two messages. The refusal writes nothing, as the
  // reads below find just the lines before and after it.
  EXPECT_FALSE(pipes.channel->sendLine("{}\n{}"));
  EXPECT_TRUE(pipes.channel->send({{"after", true}}));
  EXPECT_EQ(pipes.readLine(), (json{{"raw", {1, 2}}}));
  EXPECT_EQ(pipes.readLine(), (json{{"after", true}}));
}

TEST(JsonLineChannel, ConcurrentSendsNeverInterleave) {
  Pipes pipes;
  constexpr int threads = 4;
  constexpr int perThread = 200;
  // Longer than the 4096 bytes that Linux writes to a pipe atomically, so the lines stay whole
  // only if the channel itself keeps senders apart.
  const std::string payload(5000, 'p');
  // Declared after `pipes`, so the threads are joined before the channel they use is destroyed.
  std::vector<std::jthread> senders;
  for (int t = 0; t < threads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < perThread; ++i) pipes.channel->send({{"t", t}, {"p", payload}});
    });
  }
  // Lines of different threads may come in any order, so only the count for each thread is
  // checked: 200 for each of the 4.
  std::vector<int> seen(threads, 0);
  for (int i = 0; i < threads * perThread; ++i) {
    const auto line = pipes.readLine();
    ASSERT_EQ(line["p"], payload);
    ++seen[line["t"].get<int>()];
  }
  EXPECT_EQ(seen, std::vector<int>(threads, perThread));
}

TEST(JsonLineChannel, SendingToAVanishedPeerFailsWithoutEndingTheProcess) {
  Pipes pipes;
  ::close(pipes.peerIn);
  // Gives the destructor a valid descriptor to close in place of the one closed above.
  pipes.peerIn = ::open("/dev/null", O_RDONLY);
  // Writing to a pipe without a reader raises SIGPIPE, which by default ends the process. Reaching
  // the next line is therefore part of the check.
  EXPECT_FALSE(pipes.channel->send({{"id", 1}}));
  EXPECT_FALSE(pipes.channel->sendError(json(1), "gone"));
}

TEST(JsonLineChannel, ClosingTheOutputEndsThePeersInput) {
  Pipes pipes;
  pipes.channel->closeOutput();
  EXPECT_FALSE(pipes.channel->send({{"id", 1}}));
  char c;
  // A read of 0 bytes means end of file, which a pipe reports only once no write end is open.
  EXPECT_EQ(::read(pipes.peerIn, &c, 1), 0);
}

TEST(ChannelField, ReadersCheckPresenceAndType) {
  // "big" is 2^64 - 1, a valid JSON integer that does not fit a signed 64-bit one. An integer also
  // reads as a number, but 1.5 does not read as an integer. The optional readers take null as
  // absent, yet still refuse a present value of the wrong type.
  const json message = {{"s", "text"},        {"i", 3},      {"big", 18446744073709551615ull},
                        {"d", 1.5},           {"b", true},   {"o", json::object()},
                        {"a", json::array()}, {"n", nullptr}};
  EXPECT_EQ(ChannelField::string(message, "s"), "text");
  EXPECT_EQ(ChannelField::integer(message, "i"), 3);
  EXPECT_EQ(ChannelField::number(message, "i"), 3.0);
  EXPECT_EQ(ChannelField::number(message, "d"), 1.5);
  EXPECT_TRUE(ChannelField::boolean(message, "b"));
  EXPECT_TRUE(ChannelField::object(message, "o").is_object());
  EXPECT_TRUE(ChannelField::array(message, "a").is_array());
  EXPECT_EQ(ChannelField::optionalString(message, "missing"), std::nullopt);
  EXPECT_EQ(ChannelField::optionalString(message, "n"), std::nullopt);
  EXPECT_EQ(ChannelField::optionalInteger(message, "i"), 3);

  struct Case {
    // The read is wrapped in a function so that it throws inside the loop's try block and not
    // while the table is built.
    std::function<void()> read;
    std::string message;
  };
  const std::vector<Case> failures = {
      {[&] { ChannelField::string(message, "missing"); }, "The field \"missing\" is missing."},
      {[&] { ChannelField::string(message, "i"); }, "The field \"i\" is not a string."},
      {[&] { ChannelField::integer(message, "d"); }, "The field \"d\" is not an integer."},
      {[&] { ChannelField::integer(message, "big"); }, "The field \"big\" is out of range."},
      {[&] { ChannelField::number(message, "s"); }, "The field \"s\" is not a number."},
      {[&] { ChannelField::boolean(message, "n"); }, "The field \"n\" is not a boolean."},
      {[&] { ChannelField::object(message, "a"); }, "The field \"a\" is not an object."},
      {[&] { ChannelField::array(message, "o"); }, "The field \"o\" is not an array."},
      {[&] { ChannelField::optionalString(message, "b"); }, "The field \"b\" is not a string."},
  };
  for (const auto& failure : failures) {
    try {
      failure.read();
      ADD_FAILURE() << "no error for " << failure.message;
    } catch (const ChannelMessageError& e) {
      EXPECT_EQ(std::string(e.what()), failure.message);
    }
  }
}

}  // namespace
}  // namespace tw::platform
