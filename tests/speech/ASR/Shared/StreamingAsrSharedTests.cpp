/*
 * Covers the helpers the streaming recognizers share: a Tokenizer built from a JSON vocabulary
 * mapping id keys to text pieces, StreamingAsrUtils for padding and decoding the audio left at a
 * stream's end and for clearing shared state, and EncoderCacheManager for zeroed starting caches
 * and for picking caches out of model output. The remainder tests pass a lambda where a model
 * would be called, recording each chunk it receives. In one case that lambda also appends to the
 * buffer under the shared mutex, as another thread might.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "platform/foundation/Json.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Shared/EncoderCacheManager.h"
#include "speech/ASR/Shared/StreamingAsrUtils.h"
#include "speech/ASR/Shared/Tokenizer.h"
#include "tests/support/Files.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/ThrownError.h"
#include "tests/support/ml/MultiArrayTesting.h"

namespace tessaro {
namespace {

using platform::ml::MultiArrayDataType;

struct TokenizerCase {
    std::string name;
    std::vector<int64_t> ids;
    std::string expected;
};

class StreamingTokenizerTest : public ::testing::Test {
protected:
    // Writes the vocabulary into the temporary home and loads it; the Tokenizer reads the file
    // when it is constructed.
    Tokenizer writeAndLoad(const std::string& contents) {
        const auto path = home_.root() / "vocab.json";
        testing::writeFileContents(path, contents);
        return Tokenizer(path);
    }
    testing::TemporaryHome home_;
};

TEST_F(StreamingTokenizerTest, DecodesIdsByTheStreamingTextRule) {
    // Keys must be decimal integers that fit in 64 bits, with an optional sign: "x", "+-7" and the
    // 20-digit key stay in vocab() but get no id. The U+2581 word marker becomes a space and a
    // leading one is dropped; line breaks survive at both ends.
    const Tokenizer tokenizer = writeAndLoad(
        R"({"0": "\u2581he", "1": "llo", "2": "\u2581world", "x": "\u2581ignored", "3": "\n\u2581a", "4": "b\n", "+5": "\u2581p", "-6": "\u2581n", "+-7": "bad", "99999999999999999999": "big"})");
    // Ids missing from the map, like 9, decode to nothing rather than failing.
    const std::vector<TokenizerCase> cases = {
        {"words", {0, 1, 2}, "hello world"},
        {"order kept", {2, 0}, "world he"},
        {"unknown id", {9}, ""},
        {"no ids", {}, ""},
        {"line breaks stay at either end", {3, 4}, "\n ab\n"},
        {"signed keys", {5, -6}, "p n"},
    };
    for (const TokenizerCase& c : cases) {
        EXPECT_EQ(tokenizer.decode(c.ids), c.expected) << c.name;
        // Both decoding paths must agree on every case.
        EXPECT_EQ(StreamingAsrUtils::decodeTokens(c.ids, tokenizer), c.expected) << c.name;
    }
    EXPECT_EQ(tokenizer.vocab().size(), 10u);
    // 10 vocabulary entries but only 7 mapped ids: 0 to 4, 5 and -6.
    EXPECT_EQ(tokenizer.idToToken().size(), 7u);  // neither x, "+-7" nor the overflowing key
}

TEST_F(StreamingTokenizerTest, RefusesVocabulariesThatAreNotObjectsOfTexts) {
    // A top-level array, a numeric value and an object value are each refused as processingFailed;
    // text that is not JSON instead throws the parser's JsonError.
    for (const std::string contents : {R"(["a", "b"])", R"({"0": 5})", R"({"0": {"piece": "a"}})"}) {
        const auto error = testing::errorThrownBy<ASRError>([&] { writeAndLoad(contents); });
        EXPECT_EQ(error.kind(), ASRError::Case::processingFailed) << contents;
    }
    EXPECT_THROW(writeAndLoad("{not json"), platform::foundation::JsonError);
    EXPECT_ANY_THROW(Tokenizer(home_.root() / "missing.json"));
}

TEST(StreamingAsrUtilsTest, RemainingAudioIsPaddedToOneChunkAndDecodedOnce) {
    struct Case {
        size_t buffered;
        bool expectedResult;
        size_t expectedCalls;
    };
    // With nothing buffered no chunk is decoded and the result is false; 100 samples become one
    // 2560-sample chunk of 100 ones and 2460 zeros; of 3000 samples only the first 2560 are
    // decoded, in one call. In every case the buffer is emptied.
    for (const Case c : {Case{0, false, 0}, Case{100, true, 1}, Case{3000, true, 1}}) {
        std::vector<float> buffer(c.buffered, 1.0f);
        std::vector<std::vector<float>> chunks;
        const bool result = StreamingAsrUtils::processRemainingAudio(
            buffer, 2560, [&](std::span<const float> chunk) { chunks.emplace_back(chunk.begin(), chunk.end()); });
        EXPECT_EQ(result, c.expectedResult) << c.buffered;
        ASSERT_EQ(chunks.size(), c.expectedCalls) << c.buffered;
        EXPECT_TRUE(buffer.empty());
        if (chunks.empty()) continue;
        ASSERT_EQ(chunks[0].size(), 2560u);
        const size_t real = std::min<size_t>(c.buffered, 2560);
        std::vector<float> expected(2560, 0.0f);
        std::fill_n(expected.begin(), real, 1.0f);
        EXPECT_EQ(chunks[0], expected) << c.buffered;
    }
}

TEST(StreamingAsrUtilsTest, FailedLastChunkKeepsThePaddedBuffer) {
    std::vector<float> buffer(100, 1.0f);
    EXPECT_THROW(StreamingAsrUtils::processRemainingAudio(buffer, 2560,
                                                          [](std::span<const float>) { throw std::runtime_error("x"); }),
                 std::runtime_error);
    // When decoding the last chunk throws, the error propagates and the buffer keeps the zero
    // padding that brought it to 2560.
    EXPECT_EQ(buffer.size(), 2560u);
}

// processChunk consumes from the buffer as the recognizers do, and appends 700 samples during
// its first call, as another thread may: they are not part of this end of stream and stay.
TEST(StreamingAsrUtilsTest, BufferedRemainderDecodesEveryCopiedSampleAndKeepsWhatCameMeanwhile) {
    struct Case {
        const char* name;
        size_t buffered;
        size_t shift;
        std::vector<size_t> chunkStarts;  // in the copy
        std::vector<size_t> consumed;
    };
    // Chunks start every shift until one reaches the end of the copy; each consumes shift samples
    // except that last, which consumes all that remain: 5000 samples with shift 1280 start at 0,
    // 1280 and 2560, the last covering the remaining 2440.
    const std::vector<Case> cases = {
        {"nothing", 0, 2560, {}, {}},
        {"less than a chunk", 100, 2560, {0}, {100}},
        {"a chunk and some", 3000, 2560, {0, 2560}, {2560, 440}},
        {"overlapping chunks", 5000, 1280, {0, 1280, 2560}, {1280, 1280, 2440}},
        {"whole chunks only", 5120, 2560, {0, 2560}, {2560, 2560}},
    };
    for (const Case& c : cases) {
        std::mutex mutex;
        std::vector<float> buffer(c.buffered);
        // Each sample holds its index plus one, so chunk[0] - 1 recovers where a chunk starts in
        // the copy and padding zeros cannot be taken for samples.
        for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<float>(i + 1);
        std::vector<size_t> starts;
        std::vector<size_t> consumed;
        StreamingAsrUtils::processBufferedRemainder(
            mutex, buffer, 2560, c.shift, [&](std::span<const float> chunk, size_t consumedSamples) {
                ASSERT_EQ(chunk.size(), 2560u);
                starts.push_back(static_cast<size_t>(chunk[0]) - 1);
                consumed.push_back(consumedSamples);
                // Zeros only past the buffered samples.
                const size_t real = std::min<size_t>(2560, c.buffered - starts.back());
                EXPECT_TRUE(std::all_of(chunk.begin() + static_cast<std::ptrdiff_t>(real), chunk.end(),
                                        [](float s) { return s == 0.0f; }));
                // The callback takes the mutex itself, so processBufferedRemainder must not hold
                // it while calling, or this std::mutex would deadlock.
                std::lock_guard lock(mutex);
                if (starts.size() == 1) buffer.insert(buffer.end(), 700, -1.0f);
                buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(consumedSamples));
            });
        EXPECT_EQ(starts, c.chunkStarts) << c.name;
        EXPECT_EQ(consumed, c.consumed) << c.name;
        // Only the 700 samples added during the first call remain; with nothing buffered no
        // callback ran, so none were added.
        const size_t kept = c.buffered == 0 ? 0 : 700;
        EXPECT_EQ(buffer, std::vector<float>(kept, -1.0f)) << c.name;
    }
}

TEST(StreamingAsrUtilsTest, ResetEmptiesSharedState) {
    std::vector<float> audio(10, 1.0f);
    std::vector<int64_t> tokens{1, 2};
    int64_t chunks = 4;
    StreamingAsrUtils::resetSharedState(audio, tokens, chunks);
    EXPECT_TRUE(audio.empty());
    EXPECT_TRUE(tokens.empty());
    EXPECT_EQ(chunks, 0);
}

TEST(EncoderCacheManagerTest, InitialCachesHaveTheGivenShapesAndTypesAndHoldZeros) {
    // Each shape is taken as given; channel and time caches are float32, len is int32, and all are
    // zero-filled. A negative dimension throws.
    const auto caches = EncoderCacheManager::createInitialCaches({{17, 1, 70, 512}, {17, 1, 512, 8}, {1}});
    EXPECT_EQ(caches.channel.shape(), (std::vector<int64_t>{17, 1, 70, 512}));
    EXPECT_EQ(caches.channel.dataType(), MultiArrayDataType::float32);
    EXPECT_EQ(caches.time.shape(), (std::vector<int64_t>{17, 1, 512, 8}));
    EXPECT_EQ(caches.time.dataType(), MultiArrayDataType::float32);
    EXPECT_EQ(caches.len.shape(), (std::vector<int64_t>{1}));
    EXPECT_EQ(caches.len.dataType(), MultiArrayDataType::int32);
    for (const auto* array : {&caches.channel, &caches.time, &caches.len}) {
        const auto values = testing::multiArrayValues(*array);
        EXPECT_TRUE(std::all_of(values.begin(), values.end(), [](double v) { return v == 0; }));
    }
    EXPECT_ANY_THROW(EncoderCacheManager::createInitialCaches({{17, -1}, {1}, {1}}));
}

TEST(EncoderCacheManagerTest, ExtractsOnlyMultiArrayOutputs) {
    const auto channel = testing::makeMultiArray({2}, MultiArrayDataType::float32, {1, 2});
    const platform::ml::DictionaryFeatureProvider output{
        {"channel", channel}, {"time", platform::ml::FeatureValue::fromString("not an array")}};
    // The channel output comes back as the same array object, not a copy; an output that is not a
    // multi-array, and a name missing from the output, both give no cache.
    const auto caches = EncoderCacheManager::extractCachesFromOutput(output, "channel", "time", "len");
    ASSERT_TRUE(caches.channel);
    EXPECT_TRUE(caches.channel->isSameObject(channel));
    EXPECT_FALSE(caches.time);
    EXPECT_FALSE(caches.len);
}

}  // namespace
}  // namespace tessaro
