/*
 * Checks how NemotronStreamingConfig reads a metadata.json file. Each test writes JSON text into a
 * temporary home through read(), which builds a config from that path, and compares the result
 * with a default-constructed config. Usable values replace their fields, while mistyped,
 * fractional, null or unknown ones are passed over. Unreadable files, and values that would size
 * impossible arrays, raise errors with fixed messages. A last test pins the four NemotronChunkSize
 * cases: their order, raw values and download folders.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/foundation/Json.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/Streaming/Nemotron/NemotronChunkSize.h"
#include "speech/ASR/Parakeet/Streaming/Nemotron/NemotronStreamingConfig.h"
#include "tests/support/Files.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/ThrownError.h"

namespace tessaro {
namespace {

class NemotronStreamingConfigTest : public ::testing::Test {
protected:
    // Writes the text to metadata.json under the temporary home and constructs the config from
    // that path, so every case goes through the file-reading constructor. Repeated calls overwrite
    // the same file.
    NemotronStreamingConfig read(const std::string& text) {
        const auto file = home_.root() / "metadata.json";
        testing::writeFileContents(file, text);
        return NemotronStreamingConfig(file);
    }
    testing::TemporaryHome home_;
};

TEST_F(NemotronStreamingConfigTest, UsableValuesSetTheirFieldsAndOthersKeepTheDefaults) {
    const NemotronStreamingConfig defaults;
    // An empty object changes nothing, so the defaults are exactly what a file without usable keys
    // gives.
    EXPECT_EQ(read("{}"), defaults);
    EXPECT_EQ(defaults.chunkSamples(), 17920);

    struct Case {
        std::string json;
        int64_t chunkMs;
        std::vector<int64_t> cacheTimeShape;
    };
    // A value of the wrong JSON type, a fraction or null is passed over and the default stays. The
    // string "560" and 560.5 leave chunkMs at 1120, while 560.0 counts as 560. A shape is taken
    // only as a whole: one fractional or string element keeps the whole default [1, 24, 1024, 8],
    // and an object is not a shape. A two-dimension shape is accepted as it is.
    const std::vector<Case> cases = {
        {R"({"chunk_ms": "560"})", 1120, {1, 24, 1024, 8}},
        {R"({"chunk_ms": 560})", 560, {1, 24, 1024, 8}},
        {R"({"chunk_ms": 560.0})", 560, {1, 24, 1024, 8}},
        {R"({"chunk_ms": 560.5})", 1120, {1, 24, 1024, 8}},
        {R"({"chunk_ms": null, "unknown_key": 3})", 1120, {1, 24, 1024, 8}},
        {R"({"chunk_ms": [560]})", 1120, {1, 24, 1024, 8}},
        {R"({"cache_time_shape": [1, 24, 512.5, 4]})", 1120, {1, 24, 1024, 8}},
        {R"({"cache_time_shape": [1, 24, "512", 4]})", 1120, {1, 24, 1024, 8}},
        {R"({"cache_time_shape": [1, 24, 512, 4]})", 1120, {1, 24, 512, 4}},
        {R"({"cache_time_shape": [24, 512]})", 1120, {24, 512}},
        {R"({"cache_time_shape": {"0": 1}})", 1120, {1, 24, 1024, 8}},
    };
    for (const Case& c : cases) {
        const NemotronStreamingConfig config = read(c.json);
        EXPECT_EQ(config.chunkMs, c.chunkMs) << c.json;
        EXPECT_EQ(config.cacheTimeShape, c.cacheTimeShape) << c.json;
        // No case sets cache_channel_shape, so it must keep its default in each.
        EXPECT_EQ(config.cacheChannelShape, defaults.cacheChannelShape) << c.json;
    }

    // 8960 is 56 × 160, the per-frame count that the chunk-audio shape in the refusals below uses.
    // total_mel_frames 65 equals those 56 frames plus the default pre_encode_cache of 9 named
    // there.
    const NemotronStreamingConfig half = read(R"({"chunk_mel_frames": 56, "sample_rate": 8000, "total_mel_frames": 65})");
    EXPECT_EQ(half.chunkSamples(), 8960);
    EXPECT_EQ(half.sampleRate, 8000);
    // chunkSamples follows chunk_mel_frames, not sample_rate: changing the rate alone leaves
    // 17920.
    EXPECT_EQ(read(R"({"sample_rate": 8000})").chunkSamples(), 17920);
}

TEST_F(NemotronStreamingConfigTest, ReadsEveryKey) {
    // Each key gets a different number, so a key read into the wrong field shows up.
    // total_mel_frames 6 stays above pre_encode_cache 5 and every value is positive, so validation
    // lets them all through.
    const NemotronStreamingConfig config = read(R"({"sample_rate": 1, "mel_features": 2, "chunk_mel_frames": 3,
        "chunk_ms": 4, "pre_encode_cache": 5, "total_mel_frames": 6, "vocab_size": 7, "blank_idx": 8,
        "encoder_dim": 9, "decoder_hidden": 10, "decoder_layers": 11, "cache_channel_shape": [12],
        "cache_time_shape": [13, 14]})");
    EXPECT_EQ((std::vector<int64_t>{config.sampleRate, config.melFeatures, config.chunkMelFrames, config.chunkMs,
                                    config.preEncodeCache, config.totalMelFrames, config.vocabSize, config.blankIdx,
                                    config.encoderDim, config.decoderHidden, config.decoderLayers}),
              (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    EXPECT_EQ(config.cacheChannelShape, std::vector<int64_t>{12});
    EXPECT_EQ(config.cacheTimeShape, (std::vector<int64_t>{13, 14}));
}

TEST_F(NemotronStreamingConfigTest, RefusesFilesItCannotUse) {
    // A top-level array is valid JSON but not an object, and it is reported as a processing
    // failure with this exact text.
    const auto error = testing::errorThrownBy<ASRError>([&] { read("[1, 2]"); });
    EXPECT_EQ(error.kind(), ASRError::Case::processingFailed);
    EXPECT_EQ(error.description(), "ASR processing failed: Invalid metadata.json format");
    // Truncated JSON fails in the parser, and its JsonError reaches the caller as it is, not as an
    // ASRError.
    EXPECT_THROW(read("{\"chunk_ms\": "), platform::foundation::JsonError);
    EXPECT_ANY_THROW(NemotronStreamingConfig(home_.root() / "missing.json"));
}

// Values the recognizer would size arrays from, or that leave no room for a chunk's frames.
TEST_F(NemotronStreamingConfigTest, RefusesValuesNoArrayCanBeMadeFrom) {
    struct Case {
        std::string json;
        std::string detail;
    };
    // The cap of 67108864 elements applies to the product of a shape's dimensions. 2^62 × 160 and
    // the int64 maximum × 2 both overflow 64 bits, yet the expected message is the cap message, so
    // the count must not wrap. 1000000 × 1000 and 65536 cubed simply exceed the cap. blank_idx
    // 2^32 is one past what 32 unsigned bits hold.
    const std::vector<Case> cases = {
        {R"({"total_mel_frames": 5})", "total_mel_frames 5 is below pre_encode_cache 9"},
        {R"({"pre_encode_cache": -1})", "pre_encode_cache -1 is negative"},
        {R"({"mel_features": 0})", "mel_features 0 is not positive"},
        {R"({"decoder_layers": -2})", "decoder_layers -2 is not positive"},
        {R"({"decoder_hidden": 0})", "decoder_hidden 0 is not positive"},
        {R"({"chunk_mel_frames": 0})", "chunk_mel_frames 0 is not positive"},
        {R"({"chunk_mel_frames": 4611686018427387904})", "chunk audio [1, 4611686018427387904, 160] has more than 67108864 elements"},
        {R"({"mel_features": 1000000, "total_mel_frames": 1000})", "encoder mel input [1, 1000000, 1000] has more than 67108864 elements"},
        {R"({"decoder_hidden": 9223372036854775807})", "prediction-network state [2, 1, 9223372036854775807] has more than 67108864 elements"},
        {R"({"cache_channel_shape": [1, 0, 70, 1024]})", "cache_channel_shape [1, 0, 70, 1024] has a dimension that is not positive"},
        {R"({"cache_time_shape": []})", "cache_time_shape has no dimensions"},
        {R"({"cache_time_shape": [65536, 65536, 65536]})", "cache_time_shape [65536, 65536, 65536] has more than 67108864 elements"},
        {R"({"blank_idx": 4294967296})", "blank_idx 4294967296 does not fit 32 bits"},
    };
    for (const Case& c : cases) {
        const auto error = testing::errorThrownBy<ASRError>([&] { read(c.json); });
        EXPECT_EQ(error.description(), "ASR processing failed: Invalid metadata.json value: " + c.detail) << c.json;
    }
    // A non-negative pre_encode_cache of 121, with every other value at its default, is accepted.
    EXPECT_NO_THROW(read(R"({"pre_encode_cache": 121})"));
}

TEST(NemotronChunkSizeTest, RawValuesFoldersAndRepositories) {
    struct Case {
        NemotronChunkSize size;
        int64_t rawValue;
        std::string subdirectory;
        std::string folderName;
    };
    // allCases must list the sizes in this order, from 1120 ms down to 80 ms. subdirectory and the
    // repository's subPath name the same folder.
    const std::vector<Case> cases = {
        {NemotronChunkSize::ms1120, 1120, "nemotron_coreml_1120ms", "nemotron-streaming/1120ms"},
        {NemotronChunkSize::ms560, 560, "nemotron_coreml_560ms", "nemotron-streaming/560ms"},
        {NemotronChunkSize::ms160, 160, "nemotron_coreml_160ms", "nemotron-streaming/160ms"},
        {NemotronChunkSize::ms80, 80, "nemotron_coreml_80ms", "nemotron-streaming/80ms"},
    };
    ASSERT_EQ(NemotronChunkSize::allCases().size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(NemotronChunkSize::allCases()[i], c.size);
        EXPECT_EQ(c.size.rawValue(), c.rawValue);
        EXPECT_EQ(NemotronChunkSize::fromRawValue(c.rawValue), c.size);
        EXPECT_EQ(c.size.subdirectory(), c.subdirectory);
        EXPECT_EQ(c.size.repo().subPath(), c.subdirectory);
        EXPECT_EQ(c.size.repo().folderName(), c.folderName);
    }
    // Raw values of no case give an empty result rather than the nearest size; this holds for a
    // rate between sizes, for zero, for a negative and for 1121.
    for (const int64_t other : {320, 0, -1120, 1121}) EXPECT_FALSE(NemotronChunkSize::fromRawValue(other)) << other;
}

}  // namespace
}  // namespace tessaro
