/*
 * Tests AsyncStream's contract between producers and a consumer. Elements yielded before reading
 * are all delivered, and an error passed to finish is thrown once, after them. The termination
 * handler runs exactly once, with finished or cancelled. Dropping the last consumer cancels the
 * producer and waits for it, while dropping the last Continuation finishes the stream. Cancelling
 * a blocked next stops the stream, and several producers each keep their own order.
 */
#include "platform/concurrency/AsyncStream.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/concurrency/CancellationError.h"
#include "platform/concurrency/CancellationScope.h"
#include "tests/support/Waiting.h"

namespace platform::concurrency {
namespace {

using IntStream = AsyncStream<int>;
using tessaro::testing::nextWithin;
using tessaro::testing::readAll;
using tessaro::testing::runWithDeadline;

// What a termination handler saw.
struct Terminations {
    // Every reason passed to the handler, in order, so a second call would show as a second entry.
    std::vector<StreamTermination> reasons;
    std::function<void(StreamTermination)> handler() {
        return [this](StreamTermination reason) { reasons.push_back(reason); };
    }
};

TEST(AsyncStreamTest, ElementsBufferedBeforeTheConsumerStartsAreAllRead) {
    auto [stream, continuation] = IntStream::makeStream();
    for (int element : {1, 2, 3}) EXPECT_EQ(continuation.yield(element), YieldResult::enqueued);
    continuation.finish();

    std::vector<int> read;
    std::thread consumer([&, &stream = stream] { read = readAll(stream); });
    consumer.join();
    EXPECT_EQ(read, (std::vector<int>{1, 2, 3}));
    // After the end, further reads keep returning nullopt.
    EXPECT_EQ(nextWithin(stream), std::nullopt);
}

TEST(AsyncStreamTest, ErrorComesAfterTheBufferedElementsAndOnce) {
    auto [stream, continuation] = IntStream::makeStream();
    continuation.yield(1);
    continuation.yield(2);
    continuation.finish(std::make_exception_ptr(std::runtime_error("decode failed")));
    // After finish, yield is refused with terminated even though the consumer has not read
    // anything yet.
    EXPECT_EQ(continuation.yield(3), YieldResult::terminated);

    EXPECT_EQ(nextWithin(stream), 1);
    EXPECT_EQ(nextWithin(stream), 2);
    EXPECT_THAT([&stream = stream] { nextWithin(stream); },
                ::testing::ThrowsMessage<std::runtime_error>(::testing::StrEq("decode failed")));
    // A read after the error returns nullopt instead of rethrowing.
    EXPECT_EQ(nextWithin(stream), std::nullopt);
}

TEST(AsyncStreamTest, TerminationHandlerRunsOnceWithItsReason) {
    using Consumer = std::optional<IntStream>;
    using Producer = std::optional<IntStream::Continuation>;
    struct Case {
        const char* name;
        std::function<void(Consumer&, Producer&)> end;
        StreamTermination expected;
    };
    // Each case ends the stream one way after one element is buffered. Only the first ending
    // counts, so a later finish or drop neither calls the handler again nor changes the reason.
    const std::vector<Case> cases = {
        {"finished twice",
         [](Consumer&, Producer& producer) {
             producer->finish();
             // The second finish, with an error, is ignored; the reason stays finished.
             producer->finish(std::make_exception_ptr(std::runtime_error("late")));
         },
         StreamTermination::finished},
        {"finished with an error",
         [](Consumer&, Producer& producer) { producer->finish(std::make_exception_ptr(std::runtime_error("x"))); },
         StreamTermination::finished},
        {"last producer dropped", [](Consumer&, Producer& producer) { producer.reset(); },
         StreamTermination::finished},
        {"consumer dropped", [](Consumer& consumer, Producer&) { consumer.reset(); }, StreamTermination::cancelled},
        {"consumer read from a cancelled task",
         [](Consumer& consumer, Producer&) {
             CancellationScope scope;
             scope.cancel();
             // Reading inside an already cancelled scope throws CancellationError and cancels the
             // stream.
             EXPECT_THROW(scope.run([&] { consumer->next(); }), CancellationError);
         },
         StreamTermination::cancelled},
        {"finished, then consumer dropped",
         [](Consumer& consumer, Producer& producer) {
             producer->finish();
             // Dropping the consumer after finish does not turn the reason into cancelled.
             consumer.reset();
         },
         StreamTermination::finished},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        auto made = IntStream::makeStream();
        Consumer consumer(std::move(made.first));
        Producer producer(std::move(made.second));
        producer->yield(1);
        Terminations seen;
        // The handler is installed after the element is buffered and before the case ends the
        // stream.
        producer->onTermination(seen.handler());
        testCase.end(consumer, producer);
        EXPECT_EQ(seen.reasons, std::vector<StreamTermination>{testCase.expected});
        // producer is empty only in the case that dropped it; otherwise the ended stream refuses
        // further elements.
        if (producer) {
            EXPECT_EQ(producer->yield(2), YieldResult::terminated);
        }
    }
}

TEST(AsyncStreamTest, DroppingTheConsumerCancelsAndJoinsTheProducerBeforeItReturns) {
    auto made = IntStream::makeStream();
    std::optional<IntStream> consumer(std::move(made.first));
    IntStream::Continuation continuation = std::move(made.second);
    std::vector<std::string> events;
    std::mutex eventsMutex;
    const auto note = [&](std::string event) {
        std::lock_guard lock(eventsMutex);
        events.push_back(std::move(event));
    };
    // Set by the termination handler; the producer thread polls it to stop.
    std::stop_source producerCancellation;
    // Feeds the stream until the termination handler cancels it; what it noted last is its end.
    auto producer = std::make_shared<std::thread>([&, continuation]() mutable {
        for (int element = 0; !producerCancellation.stop_requested(); ++element) {
            continuation.yield(element);
            std::this_thread::yield();
        }
        note("producer ended");
    });
    continuation.onTermination([&](StreamTermination reason) {
        note(reason == StreamTermination::cancelled ? "cancelled" : "finished");
        producerCancellation.request_stop();
    });
    // This handler joins the producer thread; the test expects that join to finish before the last
    // consumer copy's reset returns.
    continuation.onConsumerGone([&, producer] {
        note("consumer gone");
        producer->join();
    });
    EXPECT_EQ(nextWithin(*consumer), 0);
    // A copy of the consumer keeps the stream alive, so dropping the original fires no handler.
    std::optional<IntStream> copy = *consumer;
    consumer.reset();
    {
        std::lock_guard lock(eventsMutex);
        EXPECT_TRUE(events.empty()) << "a copy of the consumer is still there";
    }
    // Dropping the last copy cancels the stream; its handlers stop the producer and join its
    // thread before reset returns.
    copy.reset();
    // The producer's thread has ended by now; the termination handler ran before the other.
    EXPECT_FALSE(producer->joinable());
    EXPECT_THAT(events, ::testing::UnorderedElementsAre("cancelled", "consumer gone", "producer ended"));
    // Only the first event's place is fixed; the producer's note and "consumer gone" may come in
    // either order.
    EXPECT_EQ(events.front(), "cancelled");

    bool ranAtOnce = false;
    // A consumer-gone handler set after the consumer is gone runs at once, inside the call.
    continuation.onConsumerGone([&] { ranAtOnce = true; });
    EXPECT_TRUE(ranAtOnce);
}

TEST(AsyncStreamTest, DroppingTheLastProducerEndsTheStreamAfterItsElements) {
    auto made = IntStream::makeStream();
    IntStream stream = std::move(made.first);
    {
        // Two continuations share the stream; only destroying both at the block's end finishes it.
        const IntStream::Continuation producer = std::move(made.second);
        IntStream::Continuation copy = producer;
        copy.yield(5);
    }
    // The element yielded by the copy is still read before the end.
    EXPECT_EQ(nextWithin(stream), 5);
    EXPECT_EQ(nextWithin(stream), std::nullopt);
}

TEST(AsyncStreamTest, HandlerSetAfterTheEndRunsAtOnce) {
    auto [stream, continuation] = IntStream::makeStream();
    continuation.finish();
    Terminations seen;
    // Installed after finish, the handler is called inside onTermination with finished.
    continuation.onTermination(seen.handler());
    EXPECT_EQ(seen.reasons, std::vector<StreamTermination>{StreamTermination::finished});
}

TEST(AsyncStreamTest, CancellingAWaitingConsumerStopsTheStream) {
    auto [stream, continuation] = IntStream::makeStream();
    Terminations seen;
    continuation.onTermination(seen.handler());
    CancellationScope consumerTask;
    tessaro::testing::BlockingCall read;
    std::thread canceller([&] {
        // While next() waits, not before it began (a read of a cancelled task is a case above).
        EXPECT_TRUE(read.waitUntilBlocked());
        consumerTask.cancel();
    });
    // Should the cancellation not end the read, finishing the stream at the deadline ends it, and
    // the test fails.
    const bool late = runWithDeadline(
        [&, &stream = stream] {
            // read.run lets the canceller see when next() blocks; the cancel must then throw
            // CancellationError out of that wait.
            EXPECT_THROW(consumerTask.run([&] { read.run([&] { stream.next(); }); }), CancellationError);
        },
        [&, &continuation = continuation] { continuation.finish(); });
    canceller.join();
    EXPECT_FALSE(late);
    EXPECT_EQ(seen.reasons, std::vector<StreamTermination>{StreamTermination::cancelled});
    // Once the consumer has cancelled, the stream refuses later yields.
    EXPECT_EQ(continuation.yield(1), YieldResult::terminated);
}

TEST(AsyncStreamTest, ManyProducersFeedOneConcurrentConsumer) {
    constexpr int producerCount = 4;
    constexpr int elementsPerProducer = 200;
    auto [stream, continuation] = IntStream::makeStream();

    std::map<int, std::vector<int>> readByProducer;
    std::thread consumer([&, &stream = stream] {
        // Each element, producer × 1000 + index, is split back into its producer and index; the
        // index stays below 1000 since each producer yields 200.
        for (int element : readAll(stream)) readByProducer[element / 1000].push_back(element % 1000);
    });
    std::vector<std::thread> producers;
    for (int producer = 0; producer < producerCount; ++producer) {
        // Each producer thread gets its own copy of the continuation.
        producers.emplace_back([producer, continuation = continuation]() mutable {
            for (int index = 0; index < elementsPerProducer; ++index) {
                EXPECT_EQ(continuation.yield(producer * 1000 + index), YieldResult::enqueued);
            }
        });
    }
    for (std::thread& producer : producers) producer.join();
    // finish is called only after all producers have joined, so every element is in before the
    // end.
    continuation.finish();
    consumer.join();

    std::vector<int> expected(elementsPerProducer);
    for (int index = 0; index < elementsPerProducer; ++index) expected[index] = index;
    ASSERT_EQ(readByProducer.size(), static_cast<std::size_t>(producerCount));
    // Each producer's elements arrive complete and in the order it yielded them.
    for (const auto& [producer, read] : readByProducer) EXPECT_EQ(read, expected) << producer;
}

}  // namespace
}  // namespace platform::concurrency
