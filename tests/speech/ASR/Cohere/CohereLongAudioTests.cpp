/*
 * Tests how CoherePipeline handles audio longer than one window. It covers cutting a sample count
 * into overlapping windows, merging the token ids decoded per window by dropping a run that the
 * overlap produced twice, and a full run through the synthetic backend. The fixture resets the
 * backend's recorded calls and the decoder log before each test. load writes a model set whose
 * decoder follows one script per window, so every window's ids are fixed in advance, and the
 * end-to-end tests then check what each window sent to the encoder and the decoder.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "speech/ASR/Cohere/CoherePipeline.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/audio/AudioFixtures.h"
#include "tests/support/cohere/CohereModels.h"
#include "tests/support/ml/MultiArrayTesting.h"
#include "tests/support/ml/SyntheticBackend.h"

namespace tessaro {
namespace {

using CohereWindow = CoherePipeline::SampleWindow;
using CohereTokenIds = std::vector<int32_t>;

TEST(CohereLongAudio, WindowsStartEvery30SecondsAndCoverTheEnd) {
    struct Case {
        int64_t samples;
        std::vector<CohereWindow> windows;
    };
    // Windows are 560000 samples long and start every 480000, and the last one ends at the total.
    // 560000 fits in one window, and one sample more opens a second window at 480000. 1040000 =
    // 480000 + 560000 is exactly two windows, so 1040001 needs a third at 960000. Audio shorter
    // than a window is one window ending at its length.
    const Case cases[] = {
        {560000, {{0, 560000}}},
        {560001, {{0, 560000}, {480000, 560001}}},
        {1040000, {{0, 560000}, {480000, 1040000}}},                       // 65 s
        {1040001, {{0, 560000}, {480000, 1040000}, {960000, 1040001}}},    // 65 s and one sample
        {1440000, {{0, 560000}, {480000, 1040000}, {960000, 1440000}}},    // 90 s
        {16000, {{0, 16000}}},
    };
    for (const auto& testCase : cases) {
        EXPECT_EQ(CoherePipeline::longAudioWindows(testCase.samples), testCase.windows) << testCase.samples;
    }
}

TEST(CohereLongAudio, MergeDropsWhatTheOverlapGaveTwice) {
    struct Case {
        const char* name;
        CohereTokenIds prefix;
        CohereTokenIds suffix;
        CohereTokenIds merged;
    };
    // The shared run 1 2 3 4 sits at the prefix's start and at the suffix's end. The 32 tokens
    // searched at the prefix's tail and the suffix's head hold only 50s and 60s, so nothing is
    // dropped.
    CohereTokenIds farPrefix = {1, 2, 3, 4};
    farPrefix.insert(farPrefix.end(), 32, 50);
    CohereTokenIds farSuffix(32, 60);
    farSuffix.insert(farSuffix.end(), {1, 2, 3, 4});
    CohereTokenIds farMerged = farPrefix;
    farMerged.insert(farMerged.end(), farSuffix.begin(), farSuffix.end());
    const Case cases[] = {
        {"run of four", {1, 2, 3, 4, 5, 6}, {3, 4, 5, 6, 7, 8}, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"prefix keeps what follows its run",
         {9, 3, 4, 5, 6, 10, 11},
         {12, 3, 4, 5, 6, 13},
         {9, 3, 4, 5, 6, 10, 11, 13}},
        {"run of three", {1, 2, 3, 4, 5}, {3, 4, 5, 6}, {1, 2, 3, 4, 5, 3, 4, 5, 6}},
        {"first of equal runs", {1, 2, 3, 4, 9, 1, 2, 3, 4}, {1, 2, 3, 4, 7}, {1, 2, 3, 4, 9, 1, 2, 3, 4, 7}},
        // Two runs of four: 1 2 3 4 ends first in the tail, so the suffix loses everything to it.
        {"the run that ends first in the tail wins a tie",
         {1, 2, 3, 4, 9, 5, 6, 7, 8},
         {5, 6, 7, 8, 0, 1, 2, 3, 4, 7},
         {1, 2, 3, 4, 9, 5, 6, 7, 8, 7}},
        {"outside the windows", farPrefix, farSuffix, farMerged},
        {"empty window result", {1, 2, 3}, {}, {1, 2, 3}},
        {"empty first window", {}, {7, 8}, {7, 8}},
    };
    for (const auto& testCase : cases) {
        // With 32 and 4, every case here keeps the prefix whole, and the suffix loses everything
        // up to the end of its matched run. A shared run of three is too short, so both copies
        // stay.
        EXPECT_EQ(CoherePipeline::mergeTokenStreams(testCase.prefix, testCase.suffix, 32, 4), testCase.merged)
            << testCase.name;
    }
    // With both limits at zero nothing can match, so the streams are simply joined.
    EXPECT_EQ(CoherePipeline::mergeTokenStreams({1, 2}, {1, 2}, 0, 0), (CohereTokenIds{1, 2, 1, 2}));
}

class CohereLongAudioPipeline : public ::testing::Test {
protected:
    void SetUp() override {
        testing::SyntheticBackend::install().clearRecordedCalls();
        testing::cohere::clearCohereDecoderCalls();
    }

    CoherePipeline::LoadedModels load(std::vector<CohereTokenIds> windowIds) {
        testing::cohere::CohereModelOptions options;
        for (auto& ids : windowIds) {
            // Nine leading ids fill the prompt steps, whose picks are ignored, and the end token
            // closes each window's decode.
            CohereTokenIds script(9, 1);
            script.insert(script.end(), ids.begin(), ids.end());
            script.push_back(CohereAsrConfig::SpecialTokens::eosToken);
            options.scripts.push_back(std::move(script));
        }
        const auto folder = testing::cohere::writeCohereModelSet(home.root() / "models", options);
        return CoherePipeline::loadModels(folder, folder, folder, options.variant, platform::ml::ComputeUnits::cpuOnly);
    }

    testing::TemporaryHome home;
    CoherePipeline pipeline{CohereMelSpectrogram(testing::cohere::cohereTestMelConfig())};
};

TEST_F(CohereLongAudioPipeline, WindowsAreDecodedAloneAndTheirIdsMerged) {
    using namespace testing::cohere;
    const CohereTokenIds first = {helloId, worldId, plainId, euroFirstId, euroSecondId, euroThirdId};
    const CohereTokenIds second = {worldId, plainId, euroFirstId, euroSecondId, euroThirdId, helloId};
    // 1040001 samples make three windows, the last one 80001 samples long. The third script is
    // empty, so that window adds no ids.
    const auto models = load({first, second, {}});
    const auto audio = testing::noiseSignal(1040001, 9, 0.3f);
    const auto result = pipeline.transcribeLong(audio, models, CohereAsrConfig::Language::french, 50, 1.0f, 0);
    // The second window repeats five ids of the first, a run of at least four, so only its final
    // hello is added.
    EXPECT_EQ(result.tokenIds, (CohereTokenIds{helloId, worldId, plainId, euroFirstId, euroSecondId, euroThirdId, helloId}));
    EXPECT_EQ(result.text, "hello worldx\xE2\x82\xAC hello");

    // Three windows, each normalised on its own and started from a fresh prompt.
    const auto encoderCalls = testing::SyntheticBackend::install().recordedCalls("cohere_encoder");
    ASSERT_EQ(encoderCalls.size(), 3u);
    // At 160 samples a frame, the full windows' 560000 samples give 3500 valid frames, and the
    // last window's 80001 give 500.
    const double lengths[] = {3500, 3500, 500};
    for (size_t w = 0; w < 3; ++w) {
        const auto length = encoderCalls[w].inputs.featureValue("feature_length")->multiArrayValue().value();
        EXPECT_EQ(testing::multiArrayValues(length), std::vector<double>{lengths[w]});
    }
    const auto lastFeatures = encoderCalls[2].inputs.featureValue("input_features")->multiArrayValue().value();
    // This is compared with the mel of those samples alone. Offset 3500 * 64 + 17 reads band 64,
    // frame 17 of the band-major rows of 3500 frames.
    const auto lastWindow = pipeline.melExtractor().compute(std::vector<float>(audio.begin() + 960000, audio.end()));
    EXPECT_EQ(lastFeatures.data<float>()[3500 * 64 + 17], lastWindow.mel[64][17]);

    size_t promptStarts = 0;
    for (const auto& call : testing::cohere::cohereDecoderCalls()) {
        // Only prompt starts sit at position 0, and each must get zeroed caches and the
        // word-boundary token.
        if (call.positionId != 0) continue;
        ++promptStarts;
        EXPECT_EQ(call.cacheMarkers, std::vector<double>(16, 0.0));
        EXPECT_EQ(call.inputId, CohereAsrConfig::SpecialTokens::wordBoundary);
    }
    EXPECT_EQ(promptStarts, 3u);
    EXPECT_GT(result.encoderSeconds, 0.0);
    EXPECT_GE(result.totalSeconds, result.encoderSeconds + result.decoderSeconds);
}

TEST_F(CohereLongAudioPipeline, UpTo35SecondsIsOneTranscription) {
    using namespace testing::cohere;
    // 560000 samples fit in one window, so only the first script is used and the encoder runs
    // once.
    const auto models = load({{helloId, worldId}, {plainId}});
    const auto audio = testing::noiseSignal(560000, 2, 0.3f);
    const auto result = pipeline.transcribeLong(audio, models, CohereAsrConfig::Language::english, 20, 1.0f, 0);
    EXPECT_EQ(result.tokenIds, (CohereTokenIds{helloId, worldId}));
    EXPECT_EQ(result.text, "hello world");
    EXPECT_EQ(testing::SyntheticBackend::install().recordedCalls("cohere_encoder").size(), 1u);
}

}  // namespace
}  // namespace tessaro
