/*
 * Exercises the progress emitter's session life cycle: ensureSession opens a session and hands out
 * a stream that begins with 0.0, report pushes clamped values into it, and finishSession ends it
 * with 1.0 while failSession ends it with an error instead. Calls made when no session is open are
 * ignored, and a session started after one has ended starts again at 0.0. The waiting helpers read
 * the stream: readAll collects values until the end, and nextWithin takes one value, returns
 * nullopt once the stream has ended and rethrows a stored error.
 */
#include "speech/Shared/ProgressEmitter.h"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/Waiting.h"

namespace tessaro {
namespace {

using ProgressStream = ProgressEmitter::ProgressStream;

using testing::nextWithin;
using testing::readAll;

TEST(ProgressEmitterTest, SessionStartsAtZeroAndFinishesAtOne) {
    ProgressEmitter emitter;
    ProgressStream stream = emitter.ensureSession();
    emitter.finishSession();
    EXPECT_EQ(readAll(stream), (std::vector<double>{0.0, 1.0}));
}

TEST(ProgressEmitterTest, ReportsAreClampedToTheUnitRange) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    ProgressEmitter emitter;
    ProgressStream stream = emitter.ensureSession();
    for (double progress : {1.7, -0.2, 0.25, nan, 1.0, 0.0}) emitter.report(progress);
    emitter.finishSession();

    const std::vector<double> values = readAll(stream);
    ASSERT_EQ(values.size(), 8u);
    // Traced: the opening 0.0, then 1.7 clamped to 1.0, -0.2 to 0.0, 0.25 and NaN unchanged, then
    // 1.0 and 0.0, then the closing 1.0, which is eight values; NaN is checked with isnan because
    // NaN never equals itself.
    const std::vector<double> expected = {0.0, 1.0, 0.0, 0.25, nan, 1.0, 0.0, 1.0};
    for (std::size_t index = 0; index < expected.size(); ++index) {
        if (std::isnan(expected[index])) {
            EXPECT_TRUE(std::isnan(values[index])) << index;
        } else {
            EXPECT_EQ(values[index], expected[index]) << index;
        }
    }
}

TEST(ProgressEmitterTest, CallsOutsideASessionEmitNothingAndStartNone) {
    ProgressEmitter emitter;
    // With no session open, neither report, finish nor fail adds anything to the stream opened
    // below, which still holds only 0.0 and 1.0.
    emitter.report(0.5);
    emitter.finishSession();
    emitter.failSession(std::make_exception_ptr(std::runtime_error("idle")));
    ProgressStream stream = emitter.ensureSession();
    emitter.finishSession();
    emitter.finishSession();  // the second finish does nothing
    EXPECT_EQ(readAll(stream), (std::vector<double>{0.0, 1.0}));
}

TEST(ProgressEmitterTest, FailEndsTheStreamWithTheErrorAndANewSessionStartsAtZero) {
    ProgressEmitter emitter;
    ProgressStream failed = emitter.ensureSession();
    emitter.report(0.4);
    emitter.failSession(std::make_exception_ptr(std::runtime_error("transcription failed")));
    // This report comes after the failure and before the next session, so it goes nowhere.
    emitter.report(0.6);

    ProgressStream next = emitter.ensureSession();
    // Only the new session's stream receives 0.3; the failed one already holds its error.
    emitter.report(0.3);

    EXPECT_EQ(nextWithin(failed), 0.0);
    EXPECT_EQ(nextWithin(failed), 0.4);
    // No 1.0 and no later value comes before the error.
    EXPECT_THAT([&] { nextWithin(failed); },
                ::testing::ThrowsMessage<std::runtime_error>(::testing::StrEq("transcription failed")));
    // Once the error has been thrown, the stream reports its end.
    EXPECT_EQ(nextWithin(failed), std::nullopt);

    emitter.finishSession();
    EXPECT_EQ(readAll(next), (std::vector<double>{0.0, 0.3, 1.0}));
}

TEST(ProgressEmitterTest, EveryCallerOfOneSessionGetsTheSameStream) {
    ProgressEmitter emitter;
    ProgressStream first = emitter.ensureSession();
    // A second ensureSession while the session is open returns the existing stream and does not
    // emit a second 0.0.
    ProgressStream second = emitter.ensureSession();
    emitter.report(0.5);
    // Values go once to whichever handle reads, so the two handles share one stream with one 0.0.
    EXPECT_EQ(nextWithin(first), 0.0);
    EXPECT_EQ(nextWithin(second), 0.5);
    emitter.finishSession();
    EXPECT_EQ(nextWithin(second), 1.0);
    EXPECT_EQ(nextWithin(first), std::nullopt);
}

TEST(ProgressEmitterTest, ConsumerOnAnotherThreadSeesValuesInCallOrder) {
    ProgressEmitter emitter;
    ProgressStream stream = emitter.ensureSession();
    std::vector<double> values;
    // The consumer starts reading while reports are still being made, so values must pass between
    // threads in order.
    std::thread consumer([&] { values = readAll(stream); });
    for (int step = 1; step < 100; ++step) emitter.report(step / 100.0);
    emitter.finishSession();
    consumer.join();

    // 99 reports plus the opening 0.0 and the closing 1.0 give 101 values, and step / 100.0 is
    // computed the same way on both sides, so exact equality holds.
    ASSERT_EQ(values.size(), 101u);
    for (int step = 0; step <= 100; ++step) EXPECT_EQ(values[step], step / 100.0) << step;
}

}  // namespace
}  // namespace tessaro
