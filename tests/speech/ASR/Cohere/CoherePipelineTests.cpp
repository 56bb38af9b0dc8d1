/*
 * Tests short-audio transcription in CoherePipeline end to end against the synthetic backend and
 * scripted model sets. It covers the decode loop's step limit and end token, and what each decoder
 * step receives: token, position, caches and masks. It also covers the cache and mask element
 * types, reading scores of each float width, the penalties, limits on audio length, encoder frame
 * scaling, the static mask and fill helpers, and the errors from bad settings, missing or
 * malformed model files and broken outputs. The fixture clears the recorded backend calls and the
 * decoder log before each test. load writes a model set under a temporary home and loads it on CPU
 * only, and run transcribes one second of seeded noise in English.
 */
#include "speech/ASR/Cohere/CoherePipeline.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/foundation/Json.h"
#include "platform/ml/ModelError.h"
#include "speech/ASR/Cohere/CohereAsrError.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/ThrownError.h"
#include "tests/support/audio/AudioFixtures.h"
#include "tests/support/cohere/CohereModels.h"
#include "tests/support/ml/MultiArrayTesting.h"
#include "tests/support/ml/SyntheticBackend.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using platform::foundation::Json;
using platform::ml::MultiArrayDataType;
using testing::errorThrownBy;
using testing::SyntheticBackend;
using testing::cohere::CacheDeclaration;
using testing::cohere::cohereCacheMarker;
using testing::cohere::cohereDecoderCalls;
using testing::cohere::CohereModelOptions;
using testing::cohere::cohereTestMelConfig;
using testing::cohere::helloId;
using testing::cohere::plainId;
using testing::cohere::worldId;
using CohereVariant = CoherePipeline::DecoderVariant;

constexpr int32_t cohereEos = CohereAsrConfig::SpecialTokens::eosToken;
const CohereAsrConfig::Language cohereEnglish = CohereAsrConfig::Language::english;

// A decoder script: nine prompt steps whose picks are ignored (the end token among them), then the ids.
std::vector<int32_t> cohereScript(std::vector<int32_t> ids) {
    std::vector<int32_t> script(9, cohereEos);
    script.insert(script.end(), ids.begin(), ids.end());
    return script;
}

class CoherePipelineTest : public ::testing::Test {
protected:
    void SetUp() override {
        SyntheticBackend::install().clearRecordedCalls();
        testing::cohere::clearCohereDecoderCalls();
    }

    CoherePipeline::LoadedModels load(CohereModelOptions options) {
        const fs::path folder = testing::cohere::writeCohereModelSet(home.root() / "models", options);
        return CoherePipeline::loadModels(folder, folder, folder, options.variant, platform::ml::ComputeUnits::cpuOnly);
    }
    // The script replaces any scripts in the options, so a single decoder script drives each run.
    CoherePipeline::LoadedModels loadScript(std::vector<int32_t> ids, CohereModelOptions options = {}) {
        options.scripts = {cohereScript(std::move(ids))};
        return load(std::move(options));
    }
    CoherePipeline::TranscriptionResult run(const CoherePipeline::LoadedModels& models, int64_t maxNewTokens = 200,
                                            size_t samples = 16000) {
        return pipeline.transcribe(testing::noiseSignal(samples, 1, 0.3f), models, cohereEnglish, maxNewTokens, 1.0f, 0);
    }
    // Reads the call record of the installed synthetic backend, which SetUp clears before each
    // test.
    static std::vector<SyntheticBackend::RecordedCall> encoderCalls() {
        return SyntheticBackend::install().recordedCalls("cohere_encoder");
    }
    // Only the first encoder call is read, so each test checks the one transcription it ran.
    static platform::ml::MultiArray encoderInput(const std::string& name) {
        return encoderCalls().at(0).inputs.featureValue(name)->multiArrayValue().value();
    }

    testing::TemporaryHome home;
    CoherePipeline pipeline{CohereMelSpectrogram(cohereTestMelConfig())};
};

TEST_F(CoherePipelineTest, TheStepLimitBoundsCallsAndIds) {
    struct Case {
        int64_t maxNewTokens;
        size_t calls;
        size_t ids;
    };
    // Calls are the ten prompt steps plus maxNewTokens, capped at 108. Ids are one more than
    // maxNewTokens because the last prompt step's pick counts: 5 gives 15 calls and 6 ids, and 200
    // stops at 108 calls and 99 ids. A negative budget cuts into the prompt: -3 leaves 7 calls and
    // no ids, and -10 leaves none at all.
    const Case cases[] = {{0, 10, 1}, {5, 15, 6}, {98, 108, 99}, {200, 108, 99}, {-3, 7, 0}, {-10, 0, 0}};
    const auto models = loadScript(std::vector<int32_t>(200, helloId));
    for (const auto& testCase : cases) {
        testing::cohere::clearCohereDecoderCalls();
        const auto result = run(models, testCase.maxNewTokens);
        EXPECT_EQ(cohereDecoderCalls().size(), testCase.calls) << testCase.maxNewTokens;
        EXPECT_EQ(result.tokenIds, std::vector<int32_t>(testCase.ids, helloId)) << testCase.maxNewTokens;
    }
}

TEST_F(CoherePipelineTest, EndTokensCountFromTheLastPromptStepOn) {
    // The end token wins at every prompt step (ignored), then two words and the end.
    auto models = loadScript({helloId, worldId, cohereEos});
    auto result = run(models);
    EXPECT_EQ(result.tokenIds, (std::vector<int32_t>{helloId, worldId}));
    EXPECT_EQ(result.text, "hello world");
    // The ten prompt steps end with the last one picking hello; world follows, and then the end
    // token stops the loop, for 12 calls.
    EXPECT_EQ(cohereDecoderCalls().size(), 12u);
    EXPECT_GE(result.totalSeconds, result.encoderSeconds + result.decoderSeconds);

    testing::cohere::clearCohereDecoderCalls();
    // An end token picked at the last prompt step already ends decoding: 10 calls and no ids.
    models = loadScript({cohereEos, helloId});
    result = run(models);
    EXPECT_TRUE(result.tokenIds.empty());
    EXPECT_EQ(result.text, "");
    EXPECT_EQ(cohereDecoderCalls().size(), 10u);
}

TEST_F(CoherePipelineTest, EveryStepFeedsItsTokenPositionAndThePreviousStepsCaches) {
    const auto models = loadScript({helloId, worldId, plainId, cohereEos});
    run(models);
    const auto calls = cohereDecoderCalls();
    ASSERT_EQ(calls.size(), 13u);
    // Each step is fed the previous step's pick, so the expected inputs are the prompt followed by
    // the generated ids, each at its step's position.
    std::vector<int32_t> fed = CohereAsrConfig::Language(cohereEnglish).promptSequence();
    fed.insert(fed.end(), {helloId, worldId, plainId});
    for (size_t step = 0; step < calls.size(); ++step) {
        const auto& call = calls[step];
        EXPECT_EQ(call.inputId, fed[step]) << step;
        EXPECT_EQ(call.positionId, static_cast<int32_t>(step));
        EXPECT_EQ(call.cacheType, MultiArrayDataType::float16);
        ASSERT_EQ(call.cacheMarkers.size(), 16u);
        for (size_t i = 0; i < 16; ++i) {
            // Step 0 starts from zeroed caches, and each later step must carry the markers that
            // the previous step's outputs held.
            const double expected = step == 0 ? 0.0 : cohereCacheMarker(static_cast<int64_t>(step) - 1, static_cast<int64_t>(i));
            EXPECT_EQ(call.cacheMarkers[i], expected) << "step " << step << " cache " << i;
            // Passed on as the very arrays the decoder returned: nothing copied.
            EXPECT_EQ(call.cachesAreLastOutputs[i], step > 0) << "step " << step << " cache " << i;
        }
        // One second: 100 valid mel frames, 13 of the encoder's 438.
        ASSERT_EQ(call.crossAttentionMask.size(), 438u);
        // 100 * 438 / 3500 is 12.5, rounded up to 13 open frames, and the rest are masked with
        // -10000.
        for (size_t j = 0; j < 438; ++j) EXPECT_EQ(call.crossAttentionMask[j], j < 13 ? 0.0 : -10000.0) << j;
    }
}

TEST_F(CoherePipelineTest, SelfAttentionMasksOfBothVariants) {
    for (const CohereVariant variant : {CohereVariant::v2, CohereVariant::v1}) {
        testing::cohere::clearCohereDecoderCalls();
        CohereModelOptions options;
        options.variant = variant;
        // The 120 scripted ids exceed the cap, so both variants run the full 108 steps.
        const auto models = loadScript(std::vector<int32_t>(120, helloId), options);
        run(models);
        const auto calls = cohereDecoderCalls();
        ASSERT_EQ(calls.size(), 108u);
        // v2 sends a fixed mask 108 wide, open through the current step. v1 sends a mask that
        // grows by one each step and is all open.
        for (const size_t step : {size_t{0}, size_t{9}, size_t{50}, size_t{107}}) {
            const auto& mask = calls[step].attentionMask;
            if (variant == CohereVariant::v2) {
                EXPECT_EQ(calls[step].attentionMaskShape, (std::vector<int64_t>{1, 1, 1, 108}));
                for (size_t j = 0; j < 108; ++j) EXPECT_EQ(mask[j], j <= step ? 0.0 : -10000.0) << step << " " << j;
            } else {
                EXPECT_EQ(calls[step].attentionMaskShape, (std::vector<int64_t>{1, 1, 1, static_cast<int64_t>(step) + 1}));
                EXPECT_EQ(mask, std::vector<double>(step + 1, 0.0));
            }
        }
    }
}

TEST_F(CoherePipelineTest, TheCacheTypeFollowsTheDeclaredFirstKeyCache) {
    for (const auto& [declaration, expected] : {std::pair{CacheDeclaration::float32, MultiArrayDataType::float32},
                                               std::pair{CacheDeclaration::float16, MultiArrayDataType::float16}}) {
        testing::cohere::clearCohereDecoderCalls();
        CohereModelOptions options;
        options.cache = declaration;
        const auto models = loadScript({helloId, cohereEos}, options);
        EXPECT_EQ(run(models).tokenIds, std::vector<int32_t>{helloId});
        // Caches and masks both take the element type declared for the first key cache.
        for (const auto& call : cohereDecoderCalls()) {
            EXPECT_EQ(call.cacheType, expected);
            EXPECT_EQ(call.maskType, expected);
        }
    }
    CohereModelOptions options;
    options.cache = CacheDeclaration::notAnArray;
    // When that declaration is not an array, float16 is used.
    EXPECT_EQ(CoherePipeline::cacheDataType(load(options).decoder), MultiArrayDataType::float16);
}

TEST_F(CoherePipelineTest, ScoresOfEveryFloatWidthAreReadOnlyAsFarAsTheyReach) {
    struct Case {
        MultiArrayDataType type;
        int64_t count;
        int32_t winner;
    };
    // Vectors far shorter than the model's vocabulary: reading past them would leave the array.
    const Case cases[] = {{MultiArrayDataType::float16, 256, helloId},
                          {MultiArrayDataType::float32, 8, 6},
                          {MultiArrayDataType::float64, 120, worldId}};
    for (const auto& testCase : cases) {
        CohereModelOptions options;
        options.scoreType = testCase.type;
        options.scoreCount = testCase.count;
        const auto models = loadScript({testCase.winner, testCase.winner, cohereEos}, options);
        EXPECT_EQ(run(models).tokenIds, (std::vector<int32_t>{testCase.winner, testCase.winner}));
    }
}

TEST_F(CoherePipelineTest, PenaltiesShapeEachPick) {
    // With maxNewTokens 2 each run yields three ids, the last prompt step's pick and two more, so
    // the fourth scripted hello is never reached.
    const auto models = loadScript({helloId, helloId, helloId, helloId});
    const auto audio = testing::noiseSignal(16000, 1, 0.3f);
    // A repetition penalty keeps a lone positive winner ahead.
    EXPECT_EQ(pipeline.transcribe(audio, models, cohereEnglish, 2, 2.0f, 0).tokenIds,
              (std::vector<int32_t>{helloId, helloId, helloId}));
    // Banning repeated ids: hello is in the history from the second generated step on, and the
    // lowest of the remaining equal scores, id 0, wins instead.
    EXPECT_EQ(pipeline.transcribe(audio, models, cohereEnglish, 2, 1.0f, 1).tokenIds,
              (std::vector<int32_t>{helloId, helloId, 0}));
}

TEST_F(CoherePipelineTest, AudioMustCoverOneMelFrame) {
    const auto models = loadScript({helloId, cohereEos});
    // 159 samples hold no whole 160-sample hop, so there is no valid mel frame and the call fails
    // before the encoder runs.
    const auto error = errorThrownBy<CohereAsrError>([&] { run(models, 200, 159); });
    EXPECT_STREQ(error.what(), "Invalid input: Audio too short to extract mel features");
    EXPECT_TRUE(encoderCalls().empty());
    // One more sample gives one valid frame, which is sent as feature_length 1.
    EXPECT_EQ(run(models, 200, 160).tokenIds, std::vector<int32_t>{helloId});
    EXPECT_EQ(testing::multiArrayValues(encoderInput("feature_length")), std::vector<double>{1.0});
    // One valid mel frame still opens one encoder frame.
    EXPECT_EQ(cohereDecoderCalls().at(0).crossAttentionMask[0], 0.0);
    EXPECT_EQ(cohereDecoderCalls().at(0).crossAttentionMask[1], -10000.0);
}

TEST_F(CoherePipelineTest, LongerInputIsReadAsItsFirst35Seconds) {
    const auto models = loadScript({helloId, cohereEos});
    // 640000 samples are 40 seconds, and only 3500 frames reach the encoder.
    const auto audio = testing::noiseSignal(640000, 4, 0.3f);
    pipeline.transcribe(audio, models, cohereEnglish, 10, 1.0f, 0);
    EXPECT_EQ(testing::multiArrayValues(encoderInput("feature_length")), std::vector<double>{3500.0});
    const auto features = encoderInput("input_features");
    ASSERT_EQ(features.shape(), (std::vector<int64_t>{1, 128, 3500}));
    // Normalised over all 4000 valid frames of the 40 s, then cut.
    const auto whole = pipeline.melExtractor().compute(audio);
    const float* values = features.data<float>();
    for (size_t m = 0; m < 128; m += 9) {
        // Every ninth band and every seventh frame are sampled. The encoder input is laid out band
        // by band, 3500 frames each.
        for (size_t t = 0; t < 3500; t += 7) ASSERT_EQ(values[m * 3500 + t], whole.mel[m][t]) << m << " " << t;
    }
}

TEST_F(CoherePipelineTest, EncoderValidFramesScaleAndStayWithinTheOutput) {
    // Encoder frames scale as featureLength * 438 / 3500, rounded up, at least one and at most the
    // output's frame count. So 100 gives 13, 1 and 0 give 1, and outputs of 100 or 5 frames cap
    // 438 and 13.
    const std::tuple<int64_t, int64_t, int64_t> cases[] = {
        {100, 438, 13}, {3500, 438, 438}, {1, 438, 1}, {0, 438, 1}, {3500, 100, 100}, {100, 5, 5}};
    for (const auto& [featureLength, frames, expected] : cases) {
        EXPECT_EQ(CoherePipeline::encoderValidFrames(featureLength, frames, 3500, 438), expected) << featureLength;
    }
}

TEST_F(CoherePipelineTest, MasksAndFillsOfOtherElementTypes) {
    // Two of four positions are open. A negative count opens none, and a count above the length
    // opens all.
    const auto cross = CoherePipeline::buildCrossAttentionMask(4, 2, MultiArrayDataType::float64);
    EXPECT_EQ(testing::multiArrayValues(cross), (std::vector<double>{0, 0, -10000, -10000}));
    EXPECT_EQ(testing::multiArrayValues(CoherePipeline::buildCrossAttentionMask(3, -2, MultiArrayDataType::float16)),
              (std::vector<double>{-10000, -10000, -10000}));
    EXPECT_EQ(testing::multiArrayValues(CoherePipeline::buildCrossAttentionMask(3, 7, MultiArrayDataType::float32)),
              (std::vector<double>{0, 0, 0}));
    // For 105 the self-attention mask is open through index 105 and closed from 106.
    const auto self = CoherePipeline::buildSelfAttentionMask(105, true, MultiArrayDataType::float64);
    EXPECT_EQ(testing::multiArrayValues(self)[105], 0.0);
    EXPECT_EQ(testing::multiArrayValues(self)[106], -10000.0);
    auto ints = testing::makeMultiArray({2, 2}, MultiArrayDataType::int8, {1, 2, 3, 4});
    // zeroFill clears integer arrays as well.
    CoherePipeline::zeroFill(ints);
    EXPECT_EQ(testing::multiArrayValues(ints), std::vector<double>(4, 0.0));
    const auto half = testing::makeMultiArray({3}, MultiArrayDataType::float16, {0.5, -2, 1024});
    // 0.5, -2 and 1024 are exact in float16, so the float32 copy must match them exactly.
    EXPECT_EQ(CoherePipeline::copyLogitsFloat32(half), (std::vector<float>{0.5f, -2.0f, 1024.0f}));
}

TEST_F(CoherePipelineTest, ATokenBudgetThatWouldRunPastTheCacheIsRefused) {
    const auto models = loadScript({helloId});
    // -11 is refused before any model runs. -10 is the lowest budget accepted, and it gives zero
    // calls.
    const auto error = errorThrownBy<CohereAsrError>([&] { run(models, -11); });
    EXPECT_STREQ(error.what(), "Invalid input: maxNewTokens -11 is below -10");
    EXPECT_TRUE(cohereDecoderCalls().empty());
    EXPECT_TRUE(encoderCalls().empty());
}

TEST_F(CoherePipelineTest, AFrontEndWithFewerBandsThanTheEncoderTakesIsRefused) {
    auto config = cohereTestMelConfig();
    config.nMels = 127;
    // The front end is refused when the pipeline is built, before any model is loaded.
    const auto error = errorThrownBy<CohereAsrError>([&] { CoherePipeline refused{CohereMelSpectrogram(config)}; });
    EXPECT_STREQ(error.what(), "Invalid input: the front end has 127 mel bands, the encoder needs 128");
}

TEST_F(CoherePipelineTest, LoadingLogsBothModelsAndFailsOnMissingOrWrongFiles) {
    const fs::path folder = home.root() / "models";
    {
        testing::LogCapture capture;
        CohereModelOptions options;
        options.variant = CohereVariant::v1;
        const auto models = load(options);
        EXPECT_EQ(models.decoderVariant, CohereVariant::v1);
        EXPECT_EQ(models.vocabulary.at(helloId), "\xE2\x96\x81hello");
        // Each bundle's load is logged once, with its full path.
        EXPECT_EQ(capture.entriesContaining("Loading encoder from " + (folder / "cohere_encoder.mlmodelc").string()).size(), 1u);
        EXPECT_EQ(capture.entriesContaining("Loading decoder from " +
                                            (folder / "cohere_decoder_cache_external.mlmodelc").string()).size(), 1u);
        EXPECT_EQ(capture.entriesContaining("Loaded vocabulary with 14 tokens").size(), 1u);
    }

    fs::remove_all(folder);
    CohereModelOptions options;
    // A default set has no v1 decoder bundle, so asking for v1 names the missing path and the
    // variant.
    testing::cohere::writeCohereModelSet(folder, options);
    const auto missingDecoder = errorThrownBy<CohereAsrError>([&] {
        CoherePipeline::loadModels(folder, folder, folder, CohereVariant::v1, platform::ml::ComputeUnits::cpuOnly);
    });
    EXPECT_EQ(std::string(missingDecoder.what()),
              "Model not found: Decoder not found at " + (folder / "cohere_decoder_cache_external.mlmodelc").string() +
                  " (variant: v1).");

    fs::remove_all(folder / "cohere_encoder.mlmodelc");
    // Without the encoder bundle the failure is a platform ModelError, not a CohereAsrError.
    errorThrownBy<platform::ml::ModelError>([&] {
        CoherePipeline::loadModels(folder, folder, folder, CohereVariant::v2, platform::ml::ComputeUnits::cpuOnly);
    });

    fs::remove_all(folder);
    // Without the k_cache_0 input the decoder is refused as not cache-external.
    options.cache = CacheDeclaration::absent;
    const auto notCacheExternal = errorThrownBy<CohereAsrError>([&] { load(options); });
    EXPECT_EQ(std::string(notCacheExternal.what()),
              "Decoding failed: Decoder at " + (folder / "cohere_decoder_cache_external_v2.mlmodelc").string() +
                  " is not cache-external (missing k_cache_0).");
}

TEST_F(CoherePipelineTest, BrokenModelOutputsFailWithTheirDetail) {
    struct Case {
        const char* bundle;
        Json parameters;
        int64_t hiddenRank;
        const char* description;
    };
    // A dropped or retyped output, or hidden states of rank 1, are all reported as missing. A
    // missing or retyped cache output names its layer.
    const Case cases[] = {
        {"cohere_encoder.mlmodelc", Json{{"dropOutputs", {"hidden_states"}}}, 3,
         "Encoding failed: Encoder output missing 'hidden_states'"},
        {"cohere_encoder.mlmodelc", Json{{"retypeOutputs", {"hidden_states"}}}, 3,
         "Encoding failed: Encoder output missing 'hidden_states'"},
        {"cohere_encoder.mlmodelc", Json::object(), 1, "Encoding failed: Encoder output missing 'hidden_states'"},
        {"cohere_decoder_cache_external_v2.mlmodelc", Json{{"dropOutputs", {"logits"}}}, 3,
         "Decoding failed: Decoder output missing 'logits'"},
        {"cohere_decoder_cache_external_v2.mlmodelc", Json{{"dropOutputs", {"v_cache_5_out"}}}, 3,
         "Decoding failed: Missing updated cache for layer 5"},
        {"cohere_decoder_cache_external_v2.mlmodelc", Json{{"retypeOutputs", {"k_cache_0_out"}}}, 3,
         "Decoding failed: Missing updated cache for layer 0"},
    };
    for (const auto& testCase : cases) {
        // Each case writes a fresh model set with its own bundle parameters.
        fs::remove_all(home.root() / "models");
        CohereModelOptions options;
        options.hiddenRank = testCase.hiddenRank;
        options.bundleParameters[testCase.bundle] = testCase.parameters;
        const auto models = loadScript({helloId, worldId, cohereEos}, options);
        const auto error = errorThrownBy<CohereAsrError>([&] { run(models); });
        EXPECT_STREQ(error.what(), testCase.description);
    }
}

TEST_F(CoherePipelineTest, VocabularyFilesThatAreNoObjectOfTextsAreRefused) {
    struct Case {
        const char* json;
        const char* description;
    };
    // Only a JSON object of strings is accepted as a vocabulary. An array, or a single non-string
    // value, is refused as modelNotFound.
    const Case cases[] = {
        {R"(["a", "b"])", "Model not found: Invalid vocab.json format"},
        {R"({"5": "a", "6": 7})", "Model not found: Invalid vocab.json format"},
    };
    for (const auto& testCase : cases) {
        CohereModelOptions options;
        options.vocabularyJson = testCase.json;
        const auto error = errorThrownBy<CohereAsrError>([&] { load(options); });
        EXPECT_EQ(error.kind(), CohereAsrError::Case::modelNotFound);
        EXPECT_STREQ(error.what(), testCase.description);
    }
    CohereModelOptions options;
    // Truncated JSON fails in the parser with a JsonError instead.
    options.vocabularyJson = "{\"5\": ";
    errorThrownBy<platform::foundation::JsonError>([&] { load(options); });
}

}  // namespace
}  // namespace tessaro
