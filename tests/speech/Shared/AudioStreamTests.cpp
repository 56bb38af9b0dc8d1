/*
 * Tests AudioStream, which buffers written samples at a set rate and cuts them into chunks of a
 * set duration. Chunks either follow one another at a fixed skip, or are taken from the newest
 * samples. They are handed out by polling, or to a bound callback that runs during write outside
 * the stream's lock, or to detached callbacks on other threads. The tests cover parameter checks,
 * the three startup strategies and time stamps that add silence or overwrite. They also cover
 * capacity overflow, empty writes, re-entrant and failing callbacks, and conversion of platform
 * buffers to the stream's rate. The ramp helper numbers each sample by its stream position, so a
 * chunk's content shows exactly where it came from.
 */
#include "speech/Shared/AudioStream.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/ExpectErrorCase.h"
#include "tests/support/Waiting.h"
#include "tests/support/audio/AudioFixtures.h"

namespace tessaro {
namespace {

using Chunking = AudioStreamChunkingStrategy;
using Startup = AudioStreamStartupStrategy;

// Samples numbered from 1 by their position in the stream, so every chunk can be checked.
std::vector<float> ramp(int64_t first, int64_t count) {
    // Sample i holds first + i, so ramp(4001, 16000) stands for stream positions 4000 to 19999.
    std::vector<float> samples(static_cast<size_t>(count));
    for (int64_t i = 0; i < count; ++i) samples[static_cast<size_t>(i)] = static_cast<float>(first + i);
    return samples;
}

struct Emitted {
    int64_t writtenBefore;  // samples written when the chunk came out
    size_t size;
    // The chunk's start time in seconds, in the stream's timeline.
    double startTime;
    std::vector<float> samples;
};

// Writes `total` ramp samples in pieces of `piece`, collecting the chunks a bound callback gets.
std::vector<Emitted> writeInPieces(AudioStream& stream, int64_t total, int64_t piece) {
    std::vector<Emitted> emitted;
    int64_t written = 0;
    // The callback reads `written` by reference; it is advanced before each write, so
    // writtenBefore counts the piece that completed the chunk.
    stream.bind([&](std::vector<float> chunk, double startTime) {
        emitted.push_back({written, chunk.size(), startTime, std::move(chunk)});
    });
    while (written < total) {
        // Continues the numbering where the previous piece ended.
        const auto samples = ramp(written + 1, piece);
        written += piece;
        stream.write(samples);
    }
    return emitted;
}

TEST(AudioStreamTest, ConstructionChecksItsParameters) {
    // With no skip given, the skip equals the chunk size, so 1 s at 16000 Hz gives chunks of 16000
    // that do not overlap.
    AudioStream stream(1.0, std::nullopt, 0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000);
    EXPECT_EQ(stream.chunkSize(), 16000);
    EXPECT_EQ(stream.skipSize(), 16000);
    EXPECT_EQ(stream.overlapSize(), 0);
    EXPECT_EQ(stream.chunkOverlap(), 0.0);

    struct Case {
        double chunkDuration;
        std::optional<double> chunkSkip;
        double sampleRate;
        std::optional<double> capacitySeconds;
        AudioStreamError::Case expected;
    };
    // Capacities of 0.5 s and 1e12 s are too small and too large for a 1 s chunk; a rate of 0 or
    // infinity is rejected; "checked first" means a zero duration is reported even though the skip
    // and capacity are also bad.
    const Case cases[] = {
        {0.00001, std::nullopt, 16000, std::nullopt, AudioStreamError::Case::invalidChunkDuration},  // rounds to 0
        {NAN, std::nullopt, 16000, std::nullopt, AudioStreamError::Case::invalidChunkDuration},
        {0.0, 2.0, 16000, 0.1, AudioStreamError::Case::invalidChunkDuration},  // checked first
        {1.0, 2.0, 16000, std::nullopt, AudioStreamError::Case::invalidChunkSkip},
        {1.0, 0.0, 16000, std::nullopt, AudioStreamError::Case::invalidChunkSkip},
        {1.0, std::nullopt, 16000, 0.5, AudioStreamError::Case::bufferTooSmall},
        {1.0, std::nullopt, 16000, 1e12, AudioStreamError::Case::bufferTooLarge},
        {1.0, std::nullopt, 0, std::nullopt, AudioStreamError::Case::invalidSampleRate},
        {1.0, std::nullopt, INFINITY, std::nullopt, AudioStreamError::Case::invalidSampleRate},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chunkDuration);
        testing::expectErrorCase<AudioStreamError>(c.expected, [&] {
            // Only the parameters under test vary; the start time 0 and the strategies are the
            // same in every case.
            AudioStream(c.chunkDuration, c.chunkSkip, 0, Chunking::useFixedSkip, Startup::startSilent, c.sampleRate,
                        c.capacitySeconds);
        });
    }
}

TEST(AudioStreamTest, StartupStrategiesWithFixedSkip) {
    // 1 s chunks every 0.5 s at 16 kHz from 10.0, written 4000 samples at a time.
    struct Expected {
        int64_t writtenBefore;
        size_t size;
        double startTime;
    };
    struct Case {
        Startup startup;
        std::vector<Expected> chunks;
    };
    // Worked numbers at 4000 samples a write: waitForFullChunk emits its first chunk once 16000
    // are written; rampUpChunkSize emits 8000 after 8000; startSilent pads the missing 0.5 s with
    // zeros and starts at 9.5.
    const Case cases[] = {
        // An overlap of silence first: the first chunk is 8000 zeros and 8000 samples from 9.5.
        {Startup::startSilent, {{8000, 16000, 9.5}, {16000, 16000, 10.0}, {24000, 16000, 10.5}, {32000, 16000, 11.0}}},
        {Startup::rampUpChunkSize,
         {{8000, 8000, 10.0}, {16000, 16000, 10.0}, {24000, 16000, 10.5}, {32000, 16000, 11.0}}},
        {Startup::waitForFullChunk, {{16000, 16000, 10.0}, {24000, 16000, 10.5}, {32000, 16000, 11.0}}},
    };
    for (const auto& c : cases) {
        AudioStream stream(1.0, 0.5, 10.0, Chunking::useFixedSkip, c.startup, 16000);
        const auto emitted = writeInPieces(stream, 32000, 4000);
        ASSERT_EQ(emitted.size(), c.chunks.size()) << static_cast<int>(c.startup);
        for (size_t i = 0; i < emitted.size(); ++i) {
            EXPECT_EQ(emitted[i].writtenBefore, c.chunks[i].writtenBefore) << i;
            EXPECT_EQ(emitted[i].size, c.chunks[i].size) << i;
            EXPECT_DOUBLE_EQ(emitted[i].startTime, c.chunks[i].startTime) << i;
            // Sample j of a chunk is the sample at its stream position, zeros before the stream.
            const auto firstPosition = std::lround((emitted[i].startTime - 10.0) * 16000);
            for (size_t j = 0; j < emitted[i].size; ++j) {
                const auto position = firstPosition + static_cast<long>(j);
                ASSERT_EQ(emitted[i].samples[j], position < 0 ? 0.0f : static_cast<float>(position + 1))
                    << i << " " << j;
            }
        }
    }
}

TEST(AudioStreamTest, MostRecentTakesTheNewestSamples) {
    // Capacity 24000: 20000 samples with no chunk taken, then the newest 16000 from 0.25 s in.
    AudioStream stream(1.0, 0.5, 10.0, Chunking::useMostRecent, Startup::waitForFullChunk, 16000);
    // No callback is bound, so chunks accumulate; 20000 samples stay within the 24000 capacity.
    for (int64_t written = 0; written < 20000; written += 4000) stream.write(ramp(written + 1, 4000));
    // The newest 16000 of 20000 are positions 4000 to 19999, starting at 10 + 4000/16000 = 10.25.
    auto chunk = stream.readChunkIfAvailable();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->chunk, ramp(4001, 16000));
    EXPECT_DOUBLE_EQ(chunk->chunkStartTime, 10.25);
    // Older complete chunks are dropped when the newest is taken, not queued.
    EXPECT_FALSE(stream.hasNewChunk());

    // The newest 8000 (the overlap) stayed: 8000 more complete the next chunk.
    stream.write(ramp(20001, 8000));
    chunk = stream.readChunkIfAvailable();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->chunk, ramp(12001, 16000));
    EXPECT_DOUBLE_EQ(chunk->chunkStartTime, 10.75);

    // Beyond the capacity only the newest chunk's worth is kept.
    stream.write(ramp(28001, 40000));
    chunk = stream.readChunkIfAvailable();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->chunk, ramp(52001, 16000));
    EXPECT_DOUBLE_EQ(chunk->chunkStartTime, 10.0 + 52000.0 / 16000);
}

TEST(AudioStreamTest, TimeStampsFillGapsAndOverwrite) {
    {
        // 4000 samples stamped to end 4000 samples later than they would: zeros come first.
        AudioStream stream(1.0, std::nullopt, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000);
        // The stamp marks where the written samples end: 4000 samples ending at 0.5 s leave 4000
        // zeros before them, and 8000 more complete 16000.
        stream.write(ramp(1, 4000), 8000.0 / 16000);
        stream.write(ramp(4001, 8000));
        const auto chunk = stream.readChunkIfAvailable();
        ASSERT_TRUE(chunk);
        EXPECT_DOUBLE_EQ(chunk->chunkStartTime, 0.0);
        EXPECT_EQ(std::vector<float>(chunk->chunk.begin(), chunk->chunk.begin() + 4000),
                  std::vector<float>(4000, 0.0f));
        EXPECT_EQ(std::vector<float>(chunk->chunk.begin() + 4000, chunk->chunk.end()), ramp(1, 12000));
    }
    {
        // A stamp 4000 samples early moves the write back over the newest samples.
        AudioStream stream(1.0, std::nullopt, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000);
        stream.write(ramp(1, 8000));
        // 2000 samples ending at 0.375 s cover positions 4000 to 5999; the old samples from 4000
        // on are gone, and the next write continues at 6000.
        stream.write(std::vector<float>(2000, -1.0f), 6000.0 / 16000);
        stream.write(ramp(100001, 10000));
        const auto chunk = stream.readChunkIfAvailable();
        ASSERT_TRUE(chunk);
        std::vector<float> expected = ramp(1, 4000);
        expected.insert(expected.end(), 2000, -1.0f);
        const auto tail = ramp(100001, 10000);
        expected.insert(expected.end(), tail.begin(), tail.end());
        EXPECT_EQ(chunk->chunk, expected);
    }
    {
        // Moving back past the buffer's start moves the buffer's start time back.
        AudioStream stream(0.0625, std::nullopt, 1.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000);
        // A 1000-sample chunk; 1000 samples ending at 1.0 s begin at 0.9375, before the stream's
        // start of 1.0.
        stream.write(ramp(1, 1000), 1.0);
        const auto chunk = stream.readChunkIfAvailable();
        ASSERT_TRUE(chunk);
        EXPECT_DOUBLE_EQ(chunk->chunkStartTime, 1.0 - 1000.0 / 16000);
    }
    AudioStream stream(1.0, std::nullopt, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000);
    // A NaN stamp is refused with invalid_argument.
    EXPECT_THROW(stream.write(ramp(1, 10), NAN), std::invalid_argument);
}

TEST(AudioStreamTest, OversizedWriteKeepsTheNewestSamples) {
    // Capacity 32000: of 40000 samples the oldest 8000 go and the buffer starts 0.5 s later.
    AudioStream stream(1.0, std::nullopt, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000);
    // Capacity 32000: the oldest 8000 of 40000 are dropped, so the buffer starts at position 8000,
    // which is 0.5 s, and holds exactly two chunks.
    stream.write(ramp(1, 40000));
    auto first = stream.readChunkIfAvailable();
    auto second = stream.readChunkIfAvailable();
    ASSERT_TRUE(first && second);
    EXPECT_DOUBLE_EQ(first->chunkStartTime, 0.5);
    EXPECT_EQ(first->chunk, ramp(8001, 16000));
    EXPECT_DOUBLE_EQ(second->chunkStartTime, 1.5);
    EXPECT_EQ(second->chunk, ramp(24001, 16000));
    EXPECT_FALSE(stream.readChunkIfAvailable());
}

TEST(AudioStreamTest, EmptyWritesChangeNothing) {
    AudioStream stream(0.5, std::nullopt, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000);
    int calls = 0;
    stream.bind([&](std::vector<float>, double) { ++calls; });
    // With the stamp honored on empty input, 3 s of zeros would complete chunks and call the
    // callback.
    stream.write(std::vector<float>{}, 3.0);  // a stamp on nothing inserts no gap
    stream.write(std::list<float>{});
    EXPECT_EQ(calls, 0);
    // 8000 samples are one 0.5 s chunk, delivered at once to the bound callback.
    stream.write(std::list<float>(8000, 0.5f));
    EXPECT_EQ(calls, 1);
    stream.unbind();
    // With no callback bound, this chunk stays for polling and starts at 0.5.
    stream.write(ramp(1, 8000));
    EXPECT_EQ(calls, 1);
    // The chunk comes as the requested collection type, and the callback's result comes back
    // wrapped so absence can be tested.
    const auto start = stream.withChunkIfAvailable<std::deque<float>>(
        [](std::deque<float> chunk, double startTime) { return chunk.size() == 8000 ? startTime : -1.0; });
    ASSERT_TRUE(start);
    EXPECT_DOUBLE_EQ(*start, 0.5);
    // No chunk is left, so even a void callback gives an empty result.
    EXPECT_FALSE(stream.withChunkIfAvailable([](std::vector<float>, double) {}));
}

TEST(AudioStreamTest, CallbacksRunOutsideTheLock) {
    // The callback polls and writes the same stream; it would deadlock under the stream's lock.
    AudioStream stream(0.0625, std::nullopt, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000);
    std::vector<double> starts;
    bool hasWrittenBack = false;
    stream.bind([&](std::vector<float> chunk, double startTime) {
        starts.push_back(startTime);
        EXPECT_EQ(chunk.size(), 1000u);
        (void)stream.hasNewChunk();
        if (!hasWrittenBack) {
            hasWrittenBack = true;
            stream.write(ramp(1, 1000));  // completes another chunk, emitted by this nested write
        }
    });
    stream.write(ramp(1, 1000));
    // The outer chunk at 0.0 is recorded before the nested write emits the one at 0.0625.
    EXPECT_EQ(starts, (std::vector<double>{0.0, 0.0625}));

    // A failing callback ends the write; its chunk is consumed, the others wait for polling.
    stream.bind([](std::vector<float>, double) { throw std::runtime_error("consumer failed"); });
    // 2000 samples make chunks at 0.125 and 0.1875; the first goes to the throwing callback, which
    // ends the write before the second is delivered.
    EXPECT_THROW(stream.write(ramp(1, 2000)), std::runtime_error);
    const auto next = stream.readChunkIfAvailable();
    ASSERT_TRUE(next);
    EXPECT_DOUBLE_EQ(next->chunkStartTime, 0.1875);

    // A callback that unbinds itself gets one chunk; the rest stay for polling.
    int calls = 0;
    // Delivers chunks as deques; unbinding from inside stops delivery for the rest of this write.
    stream.bindCollection<std::deque<float>>([&](std::deque<float>, double) {
        ++calls;
        stream.unbind();
    });
    // Two chunks: the first reaches the callback, the second is left for the single poll below.
    stream.write(ramp(1, 2000));
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(stream.readChunkIfAvailable());
    EXPECT_FALSE(stream.readChunkIfAvailable());
}

TEST(AudioStreamTest, DetachedCallbacksGetEveryChunkOnTasksOfTheirOwn) {
    struct Received {
        std::mutex mutex;
        std::condition_variable changed;
        std::set<double> starts;
        std::set<std::thread::id> threads;
    };
    // Held by shared pointer, and the callback copies it, so the received state lives as long as
    // any detached task.
    auto received = std::make_shared<Received>();
    AudioStream stream(0.0625, std::nullopt, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000);
    stream.bindDetachedCollection<std::deque<float>>([received](std::deque<float> chunk, double startTime) {
        EXPECT_EQ(chunk.size(), 1000u);
        std::lock_guard lock(received->mutex);
        received->starts.insert(startTime);
        received->threads.insert(std::this_thread::get_id());
        received->changed.notify_all();
    });
    stream.write(ramp(1, 2000));
    std::unique_lock lock(received->mutex);
    // Delivery happens on other threads in no set order, hence the sets and the bounded wait for
    // both starts.
    ASSERT_TRUE(received->changed.wait_for(lock, testing::eventDeadline, [&] { return received->starts.size() == 2; }));
    EXPECT_EQ(received->starts, (std::set<double>{0.0, 0.0625}));
    EXPECT_EQ(received->threads.count(std::this_thread::get_id()), 0u);
}

TEST(AudioStreamTest, BuffersAreConvertedToTheStreamsRate) {
    AudioStream stream(0.1, std::nullopt, 0.0, Chunking::useFixedSkip, Startup::waitForFullChunk, 16000);
    // 4800 stereo frames at 48 kHz are 0.1 s, which gives 1600 samples at 16 kHz: exactly one
    // chunk with nothing left over.
    const auto format = *platform::audio::AudioFormat::standard(48000, 2);
    const auto sine = testing::sineWave(440, 48000, 4800);
    stream.write(testing::makePCMBuffer(format, {sine, sine}));
    const auto chunk = stream.readChunkIfAvailable();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->chunk.size(), 1600u);
    EXPECT_FALSE(stream.hasNewChunk());

    // A conversion failure leaves the stream as it was.
    const platform::audio::MediaSampleBuffer noFormat(std::nullopt, 10, std::vector<uint8_t>(40));
    EXPECT_THROW(stream.write(noFormat), AudioConverterError);
    // The failed write added nothing, so 1600 more samples form the chunk right after the first,
    // at 0.1.
    stream.write(std::vector<float>(1600, 0.25f));
    EXPECT_DOUBLE_EQ(stream.readChunkIfAvailable()->chunkStartTime, 0.1);
}

}  // namespace
}  // namespace tessaro
