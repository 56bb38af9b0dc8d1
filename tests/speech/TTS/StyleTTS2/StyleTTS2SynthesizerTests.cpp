/*
 * Tests StyleTTS2Synthesizer over a synthetic ML backend whose stages answer with scripted
 * outputs. prepare() writes all default and bucket bundles, loads a StyleTTS2ModelStore on the
 * CPU, builds a synthesizer over it and clears the recorded calls. From then on the backend
 * records only the calls of one synthesis. The tests read each stage's recorded inputs back
 * through inputsOf to check bucket choice and padding, the alignment from durations, style mixing
 * by alpha and beta, seeded noise and trimming. They also check the exact error each malformed
 * stage output, non-finite value or refused input produces.
 */
#include "speech/TTS/StyleTTS2/Pipeline/Synthesize/StyleTTS2Synthesizer.h"

#include <cstdint>
#include <algorithm>
#include <filesystem>
#include <limits>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ml/Model.h"
#include "platform/ml/ModelError.h"
#include "speech/TTS/StyleTTS2/Assets/StyleTTS2ModelStore.h"
#include "speech/TTS/StyleTTS2/Pipeline/Sampler/StyleTTS2NoiseSource.h"
#include "speech/TTS/StyleTTS2/StyleTTS2Error.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ThrownError.h"
#include "tests/support/ml/MultiArrayTesting.h"
#include "tests/support/ml/SyntheticBackend.h"
#include "tests/support/repo/FakeRepositoryService.h"
#include "tests/support/tts/StyleTts2Models.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using platform::foundation::Json;
using testing::multiArrayValues;
using platform::ml::DictionaryFeatureProvider;
using platform::ml::MultiArray;
using StyleErrorCase = StyleTTS2Error::Case;

// The reference mel has 80 rows of this many frames: mel_ holds 80 × 3 values, and ref_encoder
// sees them as [1, 1, 80, 3].
constexpr int styleMelFrames = 3;

// All fourteen stage bundles in the cache (no download is ever needed) behind a loaded store.
class StyleTTS2SynthesizerTest : public ::testing::Test {
protected:
    // The synthetic backend is shared by all tests, so recorded calls are cleared on entry and on
    // exit to keep one test's calls out of the next.
    StyleTTS2SynthesizerTest() { testing::SyntheticBackend::install().clearRecordedCalls(); }
    ~StyleTTS2SynthesizerTest() override { testing::SyntheticBackend::install().clearRecordedCalls(); }

    // Writes the bundles and loads a fresh store and synthesizer over them.
    void prepare(const testing::tts::StyleTts2BundleOptions& options = {}) {
        // Writes every default and bucket bundle into the folder the store reads, so no test ever
        // needs a download.
        std::vector<std::string> names = testing::tts::styleTts2DefaultBundles();
        names.insert(names.end(), testing::tts::styleTts2BucketBundles().begin(),
                     testing::tts::styleTts2BucketBundles().end());
        testing::tts::writeStyleTts2Bundles(service_.modelsDirectory() / "styletts2", names, options);
        // Each prepare() builds a new store and synthesizer, so options from an earlier call do
        // not carry over.
        store_ = std::make_shared<StyleTTS2ModelStore>(service_.modelsDirectory(), platform::ml::ComputeUnits::cpuOnly);
        store_->loadIfNeeded();
        synthesizer_ = std::make_unique<StyleTTS2Synthesizer>(store_);
        // Clears the calls made while loading, so inputsOf finds exactly one call per stage after
        // one synthesis.
        testing::SyntheticBackend::install().clearRecordedCalls();
    }
    // Defaults to alpha 0.3, beta 0.7 and seed 7, with the fixture's mel.
    std::vector<float> synthesize(const std::vector<int32_t>& tokens, float alpha = 0.3f, float beta = 0.7f,
                                  uint64_t seed = 7) const {
        return synthesizer_->synthesize(tokens, mel_, styleMelFrames, alpha, beta, seed);
    }
    // The inputs of the model's only call since prepare().
    static platform::ml::DictionaryFeatureProvider inputsOf(const std::string& model) {
        // Expects exactly one call. When there is none, it returns an empty provider so the test
        // carries on and reports the failed expectation.
        const auto calls = testing::SyntheticBackend::install().recordedCalls(model);
        EXPECT_EQ(calls.size(), 1u) << model;
        return calls.empty() ? platform::ml::DictionaryFeatureProvider{} : calls.back().inputs;
    }
    static std::vector<double> input(const std::string& model, const std::string& name) {
        return multiArrayValues(*inputsOf(model).multiArray(name));
    }
    static std::vector<int64_t> inputShape(const std::string& model, const std::string& name) {
        return inputsOf(model).multiArray(name)->shape();
    }

    testing::FakeRepositoryService service_;
    std::shared_ptr<StyleTTS2ModelStore> store_;
    std::unique_ptr<StyleTTS2Synthesizer> synthesizer_;
    std::vector<float> mel_ = std::vector<float>(80 * styleMelFrames, 0.25f);
};

// Numbers the tokens 1, 2, …, count, so each position can be recognised in the stage inputs.
std::vector<int32_t> styleTokens(int count) {
    std::vector<int32_t> tokens(static_cast<size_t>(count));
    std::iota(tokens.begin(), tokens.end(), 1);
    return tokens;
}

std::vector<double> styleRange(double first, size_t count) {
    std::vector<double> values(count);
    std::iota(values.begin(), values.end(), first);
    return values;
}

// 57 tokens use the default models at length 57, 58 use the T=64 bucket padded to 64, and 256 use
// T=256. The text encoder always sees the real token count.
TEST_F(StyleTTS2SynthesizerTest, TokenCountPicksTheDefaultOrTheSmallestBucketModels) {
    prepare();
    const struct {
        int tokens;
        std::string bert;
        std::string sampler;
        int padded;
    } cases[] = {
        {57, "bert_fp16", "fused_diffusion_sampler_fp16", 57},
        {58, "bert_fp16_t64", "fused_diffusion_sampler_fp16_t64", 64},
        {256, "bert_fp16_t256", "fused_diffusion_sampler_fp16_t256", 256},
    };
    for (const auto& c : cases) {
        testing::SyntheticBackend::install().clearRecordedCalls();
        synthesize(styleTokens(c.tokens));
        // The attention mask is 1 for each real token and 0 for each padding slot.
        std::vector<double> mask(static_cast<size_t>(c.padded), 0.0);
        std::fill_n(mask.begin(), c.tokens, 1.0);
        EXPECT_EQ(input(c.bert, "attention_mask"), mask) << c.tokens;
        EXPECT_EQ(inputShape(c.sampler, "embedding"), (std::vector<int64_t>{1, c.padded, 2})) << c.tokens;
        EXPECT_EQ(inputShape("text_encoder_fp16", "tokens"), (std::vector<int64_t>{1, c.tokens}));
    }
}

// 257 exceeds the largest bucket, 256. The error is thrown before any stage is called.
TEST_F(StyleTTS2SynthesizerTest, TooManyTokensAreRefusedBeforeAnyModelRuns) {
    prepare();
    const auto error = testing::errorThrownBy<StyleTTS2Error>([&] { synthesize(styleTokens(257)); });
    EXPECT_EQ(error.kind(), StyleErrorCase::noBucketAvailable);
    EXPECT_EQ(error.what(), std::string("No StyleTTS2 token-axis bucket fits 257 tokens (max bucket = 256)."));
    EXPECT_TRUE(testing::SyntheticBackend::install().recordedCalls().empty());
}

// A duration sum of 1.0 gives each token one frame, so the 10 tokens make 10 frames. Only BERT and
// the sampler see the 57-slot padding.
TEST_F(StyleTTS2SynthesizerTest, OnlyTheTokenAxisStagesSeeThePadding) {
    testing::tts::StyleTts2BundleOptions options;
    options.script.durationSums = {1.0};
    prepare(options);
    const std::vector<int32_t> tokens = styleTokens(10);
    synthesize(tokens);

    EXPECT_EQ(input("text_encoder_fp16", "tokens"), styleRange(1, 10));
    EXPECT_EQ(input("text_encoder_fp16", "input_lengths"), std::vector<double>{10});
    // text_mask holds 0 for each of the 10 real tokens.
    EXPECT_EQ(input("text_encoder_fp16", "text_mask"), std::vector<double>(10, 0.0));
    std::vector<double> padded = styleRange(1, 10);
    padded.resize(57, 0.0);
    EXPECT_EQ(input("bert_fp16", "tokens"), padded);
    EXPECT_EQ(inputShape("fused_diffusion_sampler_fp16", "embedding"), (std::vector<int64_t>{1, 57, 2}));
    // d_en is cut to the real tokens: row c holds token + 100 c.
    EXPECT_EQ(inputShape("duration_predictor_fp16", "d_en"), (std::vector<int64_t>{1, 3, 10}));
    // Builds the expected d_en from three rows of the 10 token values, offset by 0, 100 and 200.
    std::vector<double> dEn = styleRange(1, 10);
    for (const double base : {101.0, 201.0}) {
        const auto row = styleRange(base, 10);
        dEn.insert(dEn.end(), row.begin(), row.end());
    }
    EXPECT_EQ(input("duration_predictor_fp16", "d_en"), dEn);
    EXPECT_EQ(input("duration_predictor_fp16", "text_mask"), std::vector<double>(10, 0.0));
    // Past the duration predictor, the stages work on 10 frames. decoder_upsample gets 20 columns
    // for those 10 frames.
    EXPECT_EQ(inputShape("fused_f0n_har_source", "en"), (std::vector<int64_t>{1, 2, 10}));
    EXPECT_EQ(inputShape("decoder_pre_fp16", "asr"), (std::vector<int64_t>{1, 2, 10}));
    EXPECT_EQ(inputShape("decoder_upsample_fp16", "x_pre"), (std::vector<int64_t>{1, 512, 20}));
    EXPECT_EQ(inputShape("ref_encoder_fp16", "mel"), (std::vector<int64_t>{1, 1, 80, styleMelFrames}));
}

// Durations 2, 1 and 3 make 6 frames. The alignment repeats each token over its frames, one frame
// late: [0,0,1,2,2,2] becomes [0,0,0,1,2,2].
TEST_F(StyleTTS2SynthesizerTest, DurationsAlignTokensToFramesOneFrameLate) {
    testing::tts::StyleTts2BundleOptions options;
    options.script.durationSums = {2.0, 1.0, 3.0};
    prepare(options);
    testing::LogCapture capture;
    const std::vector<float> audio = synthesize({40, 50, 60});

    EXPECT_EQ(capture.entriesContaining("StyleTTS2 alignment: 3 tokens \u2192 6 frames").size(), 1u);
    // Frames of tokens [0, 0, 1, 2, 2, 2], shifted one frame later: [0, 0, 0, 1, 2, 2].
    EXPECT_EQ(input("decoder_pre_fp16", "asr"), (std::vector<double>{1, 1, 1, 2, 3, 3, 40, 40, 40, 50, 60, 60}));
    // s0 is the first value of the style's second half. fused_f0n_har_source gets it as a constant
    // second row beside the aligned tokens.
    const double s0 = input("duration_predictor_fp16", "s")[0];
    EXPECT_EQ(input("fused_f0n_har_source", "en"),
              (std::vector<double>{40, 40, 40, 50, 60, 60, s0, s0, s0, s0, s0, s0}));
    // 6 frames of 20 samples less the 50-sample tail; each frame starts with its asr values.
    ASSERT_EQ(audio.size(), 70u);
    // The synthetic decoder starts each frame's 20 samples with that frame's two asr values, so
    // the shift shows in the audio too.
    const float firstRows[][2] = {{1, 40}, {1, 40}, {1, 40}, {2, 50}};
    for (size_t frame = 0; frame < 4; ++frame) {
        EXPECT_EQ(audio[frame * 20], firstRows[frame][0]) << frame;
        EXPECT_EQ(audio[frame * 20 + 1], firstRows[frame][1]) << frame;
    }
}

// Each sum is rounded half away from zero, with a floor of 1: 0.3→1, 1.5→2, 2.5→3, 3.49→3. That
// makes 9 frames.
TEST_F(StyleTTS2SynthesizerTest, SigmoidSumsRoundHalfAwayFromZeroAndAtLeastOne) {
    testing::tts::StyleTts2BundleOptions options;
    options.script.durationSums = {0.3, 1.5, 2.5, 3.49};
    prepare(options);
    testing::LogCapture capture;
    synthesize({1, 2, 3, 4});
    // 1 + 2 + 3 + 3 frames.
    EXPECT_EQ(capture.entriesContaining("StyleTTS2 alignment: 4 tokens \u2192 9 frames").size(), 1u);
    EXPECT_EQ(input("decoder_pre_fp16", "asr"),
              (std::vector<double>{1, 1, 2, 2, 3, 3, 3, 4, 4, 1, 1, 2, 2, 3, 3, 3, 4, 4}));
}

// The synthetic sampler returns its 256 noise values plus 10, and the reference encoder returns -1
// to -256. Weights of 1 use only the sampled style, and weights of 0 only the reference.
TEST_F(StyleTTS2SynthesizerTest, AlphaAndBetaWeighTheSampledStyleAgainstTheReference) {
    prepare();
    StyleTTS2NoiseSource noise(7);
    const std::vector<float> gaussians = noise.nextGaussianArray(256);
    std::vector<double> sampled(gaussians.begin(), gaussians.end());
    // Rounding through float matches the synthesizer's float arithmetic, so the equality checks
    // can be exact.
    for (auto& value : sampled) value = static_cast<float>(value + 10.0);
    std::vector<double> reference(256);
    for (size_t i = 0; i < 256; ++i) reference[i] = -static_cast<double>(i + 1);
    // Splits a style into its halves: the first 128 values go to the decoder as "ref", the last
    // 128 to duration and F0 as "s".
    const auto half = [](const std::vector<double>& style, size_t from) {
        return std::vector<double>(style.begin() + static_cast<ptrdiff_t>(from),
                                   style.begin() + static_cast<ptrdiff_t>(from + 128));
    };

    synthesize({5, 6}, 1.0f, 1.0f);
    EXPECT_EQ(input("decoder_pre_fp16", "ref"), half(sampled, 0));
    EXPECT_EQ(input("decoder_upsample_fp16", "ref"), half(sampled, 0));
    EXPECT_EQ(input("duration_predictor_fp16", "s"), half(sampled, 128));
    EXPECT_EQ(input("fused_f0n_har_source", "s"), half(sampled, 128));

    testing::SyntheticBackend::install().clearRecordedCalls();
    const std::vector<float> referenceOnly = synthesize({5, 6}, 0.0f, 0.0f);
    EXPECT_EQ(input("decoder_pre_fp16", "ref"), half(reference, 0));
    EXPECT_EQ(input("duration_predictor_fp16", "s"), half(reference, 128));
    // Weights of 0 leave nothing of the sampled style: the seed changes nothing.
    EXPECT_EQ(synthesize({5, 6}, 0.0f, 0.0f, 99), referenceOnly);
    // With full weight on the sampled style, a different seed changes the audio.
    EXPECT_NE(synthesize({5, 6}, 1.0f, 1.0f, 99), synthesize({5, 6}, 1.0f, 1.0f, 7));
}

// noise_init takes the first 256 draws of the seeded source and noises_aux the next 4 × 256,
// shaped [4, 1, 1, 256].
TEST_F(StyleTTS2SynthesizerTest, TheSeedFixesTheNoiseAndZeroStandsForTheDefaultSeed) {
    prepare();
    const auto noiseOf = [&](uint64_t seed) {
        testing::SyntheticBackend::install().clearRecordedCalls();
        synthesize({3, 4, 5}, 0.3f, 0.7f, seed);
        return std::pair{input("fused_diffusion_sampler_fp16", "noise_init"),
                         input("fused_diffusion_sampler_fp16", "noises_aux")};
    };
    StyleTTS2NoiseSource source(42);
    const auto expected = source.nextGaussianArray(5 * 256);
    const auto [init, aux] = noiseOf(42);
    EXPECT_EQ(init, std::vector<double>(expected.begin(), expected.begin() + 256));
    EXPECT_EQ(aux, std::vector<double>(expected.begin() + 256, expected.end()));
    EXPECT_EQ(inputShape("fused_diffusion_sampler_fp16", "noises_aux"), (std::vector<int64_t>{4, 1, 1, 256}));
    EXPECT_EQ(noiseOf(42), noiseOf(42));
    // Seed 0 gives the same noise as the fixed default seed, and a different seed gives different
    // noise.
    EXPECT_EQ(noiseOf(0), noiseOf(0xDEADBEEFCAFEBABEull));
    EXPECT_NE(noiseOf(0), noiseOf(42));
}

// decoder_upsample is set to produce a given number of samples. The last 50 are always cut, and
// fewer than 50 give empty audio rather than an error.
TEST_F(StyleTTS2SynthesizerTest, TheLastFiftySamplesAreTrimmed) {
    for (const auto& [produced, kept] : std::vector<std::pair<int, size_t>>{{50, 0}, {51, 1}, {10, 0}}) {
        testing::tts::StyleTts2BundleOptions options;
        options.bundleParameters["decoder_upsample_fp16.mlmodelc"] = Json{{"audioSamples", produced}};
        prepare(options);
        const auto audio = synthesize({1, 2});
        EXPECT_EQ(audio.size(), kept) << produced;
    }
}

// Each case breaks one stage through bundle options and expects a given error kind and message. A
// "*" splits the message into a required prefix and suffix around the runtime's own wording.
TEST_F(StyleTTS2SynthesizerTest, StageFailuresNameTheStage) {
    using Options = testing::tts::StyleTts2BundleOptions;
    const auto withParameters = [](const std::string& bundle, Json parameters) {
        Options options;
        options.bundleParameters[bundle] = std::move(parameters);
        return options;
    };
    const auto withExtraOutput = [](const std::string& bundle) {
        Options options;
        options.extraOutputs[bundle] = "zz_extra";
        return options;
    };
    const struct {
        const char* name;
        Options options;
        std::vector<int32_t> tokens;
        StyleErrorCase kind;
        // An empty message checks only the kind, as in the load failure, whose text comes from the
        // runtime.
        std::string message;  // exact; a "*" stands for any text (the runtime's words)
    } cases[] = {
        {"prediction fails", withParameters("ref_encoder_fp16.mlmodelc", {{"failPrediction", "weights gone"}}),
         styleTokens(10), StyleErrorCase::inferenceFailed, "StyleTTS2 ref_encoder inference failed: *weights gone"},
        {"single output missing", withParameters("text_encoder_fp16.mlmodelc", {{"dropOutputs", {"t_en"}}}),
         styleTokens(10), StyleErrorCase::inferenceFailed, "StyleTTS2 text_encoder inference failed: no output value"},
        {"single output not an array", withParameters("decoder_pre_fp16.mlmodelc", {{"retypeOutputs", {"x_pre"}}}),
         styleTokens(10), StyleErrorCase::inferenceFailed, "StyleTTS2 decoder_pre inference failed: no output value"},
        {"bert declares three outputs", withExtraOutput("bert_fp16.mlmodelc"), styleTokens(10),
         StyleErrorCase::inferenceFailed, "StyleTTS2 bert inference failed: expected 2 outputs, got 3"},
        {"duration declares three outputs", withExtraOutput("duration_predictor_fp16.mlmodelc"), styleTokens(10),
         StyleErrorCase::inferenceFailed, "StyleTTS2 duration_predictor inference failed: expected 2 outputs, got 3"},
        {"f0n declares four outputs", withExtraOutput("fused_f0n_har_source.mlmodelc"), styleTokens(10),
         StyleErrorCase::inferenceFailed, "StyleTTS2 fused_f0n_har_source inference failed: expected 3 outputs, got 4"},
        {"declared output missing", withParameters("duration_predictor_fp16.mlmodelc", {{"dropOutputs", {"features"}}}),
         styleTokens(10), StyleErrorCase::inferenceFailed,
         "StyleTTS2 duration_predictor inference failed: missing output value(s)"},
        {"declared output not an array",
         withParameters("fused_f0n_har_source.mlmodelc", {{"retypeOutputs", {"F0_pred"}}}), styleTokens(10),
         StyleErrorCase::inferenceFailed, "StyleTTS2 fused_f0n_har_source inference failed: missing output value(s)"},
        {"bucket bert d_en short", withParameters("bert_fp16_t64.mlmodelc", {{"encoderShape", {1, 3, 63}}}),
         styleTokens(60), StyleErrorCase::invalidTensorShape,
         "StyleTTS2 bert.d_en tensor shape mismatch: expected [1, C, 64], got [1, 3, 63]"},
        {"bert d_en two-dimensional", withParameters("bert_fp16.mlmodelc", {{"encoderShape", {3, 57}}}),
         styleTokens(10), StyleErrorCase::invalidTensorShape,
         "StyleTTS2 bert.d_en tensor shape mismatch: expected [1, C, 57], got [3, 57]"},
        {"logits two-dimensional", withParameters("duration_predictor_fp16.mlmodelc", {{"logitsShape", {10, 4}}}),
         styleTokens(10), StyleErrorCase::invalidTensorShape,
         "StyleTTS2 duration_logits tensor shape mismatch: expected [1, T, C], got [10, 4]"},
        {"logits of another token count",
         withParameters("duration_predictor_fp16.mlmodelc", {{"logitsShape", {1, 11, 4}}}), styleTokens(10),
         StyleErrorCase::invalidTensorShape,
         "StyleTTS2 duration_logits tensor shape mismatch: expected [1, 10, C], got [1, 11, 4]"},
        {"reference style short", withParameters("ref_encoder_fp16.mlmodelc", {{"styleCount", 255}}), styleTokens(10),
         StyleErrorCase::invalidTensorShape, "StyleTTS2 ref_encoder tensor shape mismatch: expected 256 values, got [1, 255]"},
        {"sampled style long", withParameters("fused_diffusion_sampler_fp16.mlmodelc", {{"styleCount", 257}}),
         styleTokens(10), StyleErrorCase::invalidTensorShape,
         "StyleTTS2 fused_diffusion_sampler tensor shape mismatch: expected 256 values, got [1, 257]"},
        {"x_pre of the wrong length", withParameters("decoder_pre_fp16.mlmodelc", {{"xPreFrames", 19}}),
         styleTokens(10), StyleErrorCase::invalidTensorShape,
         "StyleTTS2 decoder_pre tensor shape mismatch: expected [1, 512, 20], got [1, 512, 19]"},
        {"no tokens", {}, {}, StyleErrorCase::invalidTensorShape,
         "StyleTTS2 text_encoder tensor shape mismatch: expected [1, N] with N >= 1, got [1, 0]"},
        {"bucket model fails to load", withParameters("bert_fp16_t128.mlmodelc", {{"failLoad", "bad weights"}}),
         styleTokens(100), StyleErrorCase::corruptedModel, ""},
    };
    // Every case fixes one frame per token, so its failure cannot come from the alignment.
    for (const auto& c : cases) {
        Options options = c.options;
        options.script.durationSums = {1.0};
        prepare(options);
        const auto error = testing::errorThrownBy<StyleTTS2Error>([&] { synthesize(c.tokens); });
        EXPECT_EQ(error.kind(), c.kind) << c.name << ": " << error.what();
        const std::string message = error.what();
        // The wildcard check matches the start and the end separately, so any runtime text may
        // stand between them.
        if (const size_t star = c.message.find('*'); star != std::string::npos) {
            EXPECT_TRUE(message.starts_with(c.message.substr(0, star))) << c.name << ": " << message;
            EXPECT_TRUE(message.ends_with(c.message.substr(star + 1))) << c.name << ": " << message;
        } else if (!c.message.empty()) {
            EXPECT_EQ(message, c.message) << c.name;
        }
    }
}

// A stage's only output, of `count` values, with a NaN or an infinity at index 3.
testing::SyntheticBackend::Function styleNonFiniteOutput(std::string name, int64_t count, float bad) {
    // The stage function ignores its inputs and returns one [1, count] float array of 0.5 under
    // the given output name, with the bad value at index 3.
    return [name = std::move(name), count, bad](const platform::ml::FeatureProvider&, const Json&) {
        MultiArray output({1, count}, platform::ml::MultiArrayDataType::float32);
        std::fill_n(output.data<float>(), count, 0.5f);
        output.data<float>()[3] = bad;
        return DictionaryFeatureProvider{{name, output}};
    };
}

// Non-finite values are caught at three points: in the reference mel before any model runs, in the
// reference or sampled style, and in the decoder's audio.
TEST_F(StyleTTS2SynthesizerTest, ValuesThatAreNotNumbersFailTheSynthesis) {
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float infinity = std::numeric_limits<float>::infinity();
    auto& backend = testing::SyntheticBackend::install();
    // Registers function kinds that bundles can name, which lets one stage return a NaN or an
    // infinity.
    backend.registerFunctionKind("styletts2-test-nan-ref-style", styleNonFiniteOutput("ref_s", 256, nan));
    backend.registerFunctionKind("styletts2-test-infinite-sampled-style",
                                 styleNonFiniteOutput("s_pred", 256, -infinity));
    backend.registerFunctionKind("styletts2-test-nan-audio", styleNonFiniteOutput("audio", 400, nan));
    const auto withKind = [](const std::string& bundle, const std::string& kind) {
        testing::tts::StyleTts2BundleOptions options;
        options.kinds[bundle] = kind;
        return options;
    };
    // A single infinite value is enough to reject the mel.
    std::vector<float> oneInfinite = mel_;
    oneInfinite[100] = infinity;
    const struct {
        const char* name;
        testing::tts::StyleTts2BundleOptions options;
        std::vector<float> mel;
        StyleErrorCase kind;
        std::string message;
    } cases[] = {
        {"all-NaN mel", {}, std::vector<float>(mel_.size(), nan), StyleErrorCase::unsupportedReferenceAudio,
         "StyleTTS2 reference audio could not be loaded: reference mel holds values that are not finite numbers"},
        {"one infinite mel value", {}, oneInfinite, StyleErrorCase::unsupportedReferenceAudio,
         "StyleTTS2 reference audio could not be loaded: reference mel holds values that are not finite numbers"},
        {"NaN reference style", withKind("ref_encoder_fp16.mlmodelc", "styletts2-test-nan-ref-style"), mel_,
         StyleErrorCase::inferenceFailed,
         "StyleTTS2 ref_encoder inference failed: style holds values that are not finite numbers"},
        {"infinite sampled style",
         withKind("fused_diffusion_sampler_fp16.mlmodelc", "styletts2-test-infinite-sampled-style"), mel_,
         StyleErrorCase::inferenceFailed,
         "StyleTTS2 fused_diffusion_sampler inference failed: style holds values that are not finite numbers"},
        {"NaN audio", withKind("decoder_upsample_fp16.mlmodelc", "styletts2-test-nan-audio"), mel_,
         StyleErrorCase::inferenceFailed,
         "StyleTTS2 decoder_upsample inference failed: audio holds values that are not finite numbers"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = c.options;
        options.script.durationSums = {1.0};
        prepare(options);
        const auto error = testing::errorThrownBy<StyleTTS2Error>(
            [&] { synthesizer_->synthesize(styleTokens(10), c.mel, styleMelFrames, 0.3f, 0.7f, 7); });
        EXPECT_EQ(error.kind(), c.kind);
        EXPECT_EQ(std::string(error.what()), c.message);
        // A bad mel is rejected before any stage is called, so nothing is recorded.
        if (c.kind == StyleErrorCase::unsupportedReferenceAudio) {
            EXPECT_TRUE(testing::SyntheticBackend::install().recordedCalls().empty()) << "no model runs";
        }
    }
}

// A mel one value short is passed to the runtime, which refuses it with its own ModelError rather
// than a StyleTTS2Error.
TEST_F(StyleTTS2SynthesizerTest, AnInputTheRuntimeRefusesIsItsOwnError) {
    prepare();
    const std::vector<float> shortMel(80 * styleMelFrames - 1, 0.0f);
    EXPECT_THROW(synthesizer_->synthesize(styleTokens(4), shortMel, styleMelFrames, 0.3f, 0.7f, 1),
                 platform::ml::ModelError);
    // Nothing ran after the text encoder and BERT.
    EXPECT_TRUE(testing::SyntheticBackend::install().recordedCalls("ref_encoder_fp16").empty());
}

// Unloading the store after prepare() makes synthesis fail as not initialized rather than load the
// models again.
TEST_F(StyleTTS2SynthesizerTest, UnloadedDefaultModelsAreNotInitialized) {
    prepare();
    store_->unload();
    const auto error = testing::errorThrownBy<StyleTTS2Error>([&] { synthesize({1, 2, 3}); });
    EXPECT_EQ(error.kind(), StyleErrorCase::notInitialized);
    EXPECT_EQ(error.what(), std::string("StyleTTS2 manager has not been initialized. Call initialize() first."));
}

}  // namespace
}  // namespace tessaro
