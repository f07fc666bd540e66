/*
 * Exercises the stream's buffering and its single termination, from one thread and from racing
 * ones. Most tests attach a Producer through watchedStream and then read its counter, which the
 * termination handler increments. Consumer threads are joined before the counter is read, so a
 * handler running on one of them has finished by then.
 */
#include "core/foundation/concurrency/BoundedStream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tw {
namespace {

// Stands for the component that feeds a stream; counts how often the stream told it that it
// ended.
struct Producer {
  // Atomic because the handler runs on whichever thread ends the stream.
  std::atomic<int> terminations{0};
};

// The handler is attached before the stream is returned, so a test cannot end the stream ahead of
// it. The stream does not keep `producer` alive; the caller must.
std::shared_ptr<BoundedStream<int>> watchedStream(const std::shared_ptr<Producer>& producer,
                                                  std::size_t capacity) {
  auto stream = std::make_shared<BoundedStream<int>>(capacity);
  stream->onTermination<Producer>(producer, [](Producer& p) { ++p.terminations; });
  return stream;
}

TEST(BoundedStreamTest, KeepsTheNewestInOrder) {
  BoundedStream<int> stream(64);
  for (int i = 1; i <= 100; ++i) stream.push(i);
  // 100 events into 64 places push out the first 36, so 37 is the oldest left.
  for (int i = 37; i <= 100; ++i) EXPECT_EQ(stream.next(), i);
  BoundedStream<int> zero(0);  // a capacity of 0 still keeps the newest event
  zero.push(1);
  zero.push(2);
  EXPECT_EQ(zero.next(), 2);
}

TEST(BoundedStreamTest, FinishDrainsThenEndsAndTerminatesOnce) {
  const auto producer = std::make_shared<Producer>();
  // Room for 3 means neither event is lost even if the consumer has not read anything when the
  // second arrives.
  const auto stream = watchedStream(producer, 3);
  stream->push(1);
  std::jthread consumer([&] {
    EXPECT_EQ(stream->next(), 1);
    EXPECT_EQ(stream->next(), 2);
    EXPECT_EQ(stream->next(), std::nullopt);
    // Asking again after the end must return at once instead of blocking.
    EXPECT_EQ(stream->next(), std::nullopt);
  });
  stream->push(2);
  stream->finish();
  stream->finish();
  stream->push(3);  // after the end: dropped
  consumer.join();
  EXPECT_EQ(producer->terminations, 1);
  EXPECT_TRUE(stream->isTerminated());
}

TEST(BoundedStreamTest, TheConsumersStopTerminatesAndDropsWhatIsBuffered) {
  const auto producer = std::make_shared<Producer>();
  const auto stream = watchedStream(producer, 4);
  std::stop_source stop;
  // The stop may come before `next` starts or while it waits; both ways lead to the same
  // termination.
  std::jthread consumer([&] { EXPECT_EQ(stream->next(stop.get_token()), std::nullopt); });
  stop.request_stop();
  consumer.join();
  EXPECT_EQ(producer->terminations, 1);
  // None of these calls may revive the stream or run the handler a second time.
  stream->push(1);
  stream->finish();
  EXPECT_EQ(stream->next(), std::nullopt);
  EXPECT_EQ(producer->terminations, 1);

  // A stop that is already requested ends the stream even with events waiting.
  const auto busy = watchedStream(producer, 4);
  busy->push(1);
  // The stop is checked before an event is taken, so the waiting 1 is discarded and the following
  // call finds nothing.
  EXPECT_EQ(busy->next(stop.get_token()), std::nullopt);
  EXPECT_EQ(busy->next(), std::nullopt);
  // Both streams report to the same producer, one termination each.
  EXPECT_EQ(producer->terminations, 2);
}

TEST(BoundedStreamTest, TheHandlerHoldsItsProducerWeakly) {
  auto producer = std::make_shared<Producer>();
  const std::weak_ptr<Producer> weak = producer;
  const auto stream = watchedStream(producer, 1);
  producer.reset();
  // `producer` was the only strong reference, so this would fail if the handler held another.
  EXPECT_TRUE(weak.expired());
  stream->finish();  // the producer is gone: nothing is called

  // A handler set after the end runs at once.
  const auto late = std::make_shared<Producer>();
  BoundedStream<int> ended(1);
  ended.finish();
  ended.onTermination<Producer>(late, [](Producer& p) { ++p.terminations; });
  EXPECT_EQ(late->terminations, 1);
}

// finish() and the consumer's stop compete to terminate; repeated rounds give different
// interleavings a chance.
TEST(BoundedStreamTest, RacingEndsRunTheHandlerExactlyOnce) {
  for (int round = 0; round < 50; ++round) {
    const auto producer = std::make_shared<Producer>();
    const auto stream = watchedStream(producer, 8);
    std::stop_source stop;
    std::vector<std::jthread> threads;
    threads.emplace_back([&] {
      // Ends when `next` returns nullopt, whether through the stop or after draining a finished
      // stream.
      while (stream->next(stop.get_token())) {
      }
    });
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) stream->push(i);
      stream->finish();
    });
    threads.emplace_back([&] { stop.request_stop(); });
    // Destroying the jthreads joins them, so the count is final when it is read.
    threads.clear();
    EXPECT_EQ(producer->terminations, 1);
  }
}

}  // namespace
}  // namespace tw
