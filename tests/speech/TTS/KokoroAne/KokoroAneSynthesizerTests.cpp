/*
 * Tests the Kokoro ANE synthesizer over a model store loaded from a folder written in place, with
 * a synthetic backend standing behind the stage models and recording every prediction it receives.
 * Each test configures the fake models through KokoroAneModelOptions, with per-token durations, an
 * output element type and per-bundle failure parameters. It then checks the synthesis result and
 * the inputs each stage saw, by name, type, shape and value. Recorded calls are cleared after
 * loading so each test counts only its own predictions. A final test covers the array builders and
 * readers.
 */
#include "speech/TTS/KokoroAne/Pipeline/KokoroAneSynthesizer.h"

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ml/Float16.h"
#include "platform/ml/ModelError.h"
#include "platform/ml/MultiArray.h"
#include "speech/TTS/KokoroAne/KokoroAneError.h"
#include "speech/TTS/KokoroAne/Pipeline/KokoroAneArrays.h"
#include "speech/TTS/KokoroAne/Pipeline/KokoroAneModelStore.h"
#include "tests/support/ThrownError.h"
#include "tests/support/ml/SyntheticBackend.h"
#include "tests/support/repo/FakeRepositoryService.h"
#include "tests/support/tts/KokoroAneModels.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using platform::foundation::Json;
using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;
using testing::errorThrownBy;
using testing::SyntheticBackend;

// Rounds a float through half precision, giving the value that a 16-bit tensor carries. 3.3 is not
// exact in 16 bits, so the expected samples must pass through this too.
float through16(float value) { return platform::ml::toFloat(platform::ml::toFloat16(value)); }

// Reads every element in flat index order as a double, so arrays of any element type can be
// compared against plain vectors.
std::vector<double> valuesOf(const MultiArray& array) {
    std::vector<double> values;
    for (int64_t i = 0; i < array.count(); ++i) values.push_back(array.value(i));
    return values;
}

class KokoroAneSynthesizerTest : public ::testing::Test {
protected:
    // The store over a repository folder written in place, so that nothing is fetched.
    KokoroAneModelStore& storeWith(const testing::tts::KokoroAneModelOptions& models) {
        // Each call writes a fresh folder and replaces store_, so every case in a test loop starts
        // from new models.
        testing::tts::KokoroAneRepositoryContents contents;
        contents.models = models;
        testing::tts::writeKokoroAneRepositoryFolder(testing::tts::kokoroAneFolder(service_.modelsDirectory()), false,
                                                     contents);
        store_ = std::make_unique<KokoroAneModelStore>(service_.modelsDirectory(), KokoroAneComputeUnits::cpuOnly(),
                                                       KokoroAneVariant::english);
        store_->loadIfNeeded();
        // Recorded calls are cleared after loading, so anything recorded so far, whether by
        // loading or by an earlier case, is not counted.
        SyntheticBackend::install().clearRecordedCalls();
        return *store_;
    }

    // Synthesizes with the fixture's two 128-wide style vectors, which a test may edit beforehand.
    KokoroAneSynthesisResult run(const std::vector<int32_t>& ids, float speed = 1.0f) {
        return KokoroAneSynthesizer::synthesize(ids, styleS_, styleTimbre_, speed, *store_);
    }

    static std::vector<SyntheticBackend::RecordedCall> calls(const std::string& model) {
        return SyntheticBackend::install().recordedCalls(model);
    }

    testing::FakeRepositoryService service_;
    std::unique_ptr<KokoroAneModelStore> store_;
    // Constant style values make each input's contribution recognisable in the output samples.
    std::vector<float> styleS_ = std::vector<float>(128, 3.3f);
    std::vector<float> styleTimbre_ = std::vector<float>(128, 1.7f);
};

TEST_F(KokoroAneSynthesizerTest, StagesReceiveTheirTypesAndTheAudioCarriesStyleTimbreAndSpeed) {
    testing::tts::KokoroAneModelOptions models;
    models.durations = {{5, 2.0}, {6, 3.0}};
    storeWith(models);
    // Ids absent from durations get one frame each, so pred_dur is 1, 2, 3, 1 and the frame count
    // is 7.
    const KokoroAneSynthesisResult result = run({0, 5, 6, 0}, 0.9f);

    EXPECT_EQ(result.sampleRate, 24000);
    EXPECT_EQ(result.encoderTokens, 4);
    EXPECT_EQ(result.acousticFrames, 7);
    // 7 frames of 4 samples give 28 samples, which last 28/24000 s at 24000 Hz.
    ASSERT_EQ(result.samples.size(), 7u * 4u);
    // Style and speed pass 16-bit tensors; the timbre reaches the vocoder both ways.
    const std::vector<float> frame{through16(3.3f), through16(1.7f), through16(0.9f), through16(1.7f)};
    // Each frame repeats the four values in order. Speed 0.9 is compared after the 16-bit round
    // trip, like the style values.
    for (size_t i = 0; i < result.samples.size(); ++i) EXPECT_EQ(result.samples[i], frame[i % 4]) << i;
    EXPECT_DOUBLE_EQ(result.durationSeconds(), 28.0 / 24000.0);

    const struct {
        std::string model;
        std::vector<std::pair<std::string, MultiArrayDataType>> inputs;
    } expected[] = {
        {"KokoroAlbert", {{"input_ids", MultiArrayDataType::int32}, {"attention_mask", MultiArrayDataType::int32}}},
        {"KokoroPostAlbert",
         {{"bert_dur", MultiArrayDataType::float16}, {"input_ids", MultiArrayDataType::int32},
          {"style_s", MultiArrayDataType::float16}, {"speed", MultiArrayDataType::float16},
          {"attention_mask", MultiArrayDataType::int32}}},
        {"KokoroAlignment",
         {{"pred_dur", MultiArrayDataType::int32}, {"d", MultiArrayDataType::float16}, {"t_en", MultiArrayDataType::float16}}},
        {"KokoroProsody", {{"en", MultiArrayDataType::float16}, {"style_s", MultiArrayDataType::float16}}},
        {"KokoroNoise", {{"F0_curve", MultiArrayDataType::float32}, {"style_timbre", MultiArrayDataType::float32}}},
        {"KokoroVocoder",
         {{"asr", MultiArrayDataType::float16}, {"F0_curve", MultiArrayDataType::float16},
          {"N_pred", MultiArrayDataType::float16}, {"x_source_0", MultiArrayDataType::float16},
          {"x_source_1", MultiArrayDataType::float16}, {"style_timbre", MultiArrayDataType::float16}}},
        {"KokoroTail", {{"x_pre", MultiArrayDataType::float32}}},
    };
    // Every stage model must run exactly once and receive exactly the listed inputs, each with the
    // given element type.
    for (const auto& [model, inputs] : expected) {
        const auto recorded = calls(model);
        ASSERT_EQ(recorded.size(), 1u) << model;
        EXPECT_EQ(recorded[0].inputs.featureNames().size(), inputs.size()) << model;
        for (const auto& [name, type] : inputs) {
            const auto array = recorded[0].inputs.multiArray(name);
            ASSERT_TRUE(array.has_value()) << model << " " << name;
            EXPECT_EQ(array->dataType(), type) << model << " " << name;
        }
    }
    const auto albert = calls("KokoroAlbert")[0].inputs;
    EXPECT_EQ(albert.multiArray("input_ids")->shape(), (std::vector<int64_t>{1, 4}));
    EXPECT_EQ(valuesOf(*albert.multiArray("input_ids")), (std::vector<double>{0, 5, 6, 0}));
    EXPECT_EQ(valuesOf(*albert.multiArray("attention_mask")), (std::vector<double>{1, 1, 1, 1}));
    const auto postAlbert = calls("KokoroPostAlbert")[0].inputs;
    EXPECT_EQ(postAlbert.multiArray("speed")->shape(), (std::vector<int64_t>{1}));
    EXPECT_EQ(postAlbert.multiArray("style_s")->shape(), (std::vector<int64_t>{1, 128}));
    // albert's 32-bit "bert_dur" arrives as a 16-bit copy in its own shape.
    EXPECT_EQ(postAlbert.multiArray("bert_dur")->shape(), (std::vector<int64_t>{1, 4, 2}));
    // Each token's id appears twice, filling the last dimension of 2.
    EXPECT_EQ(valuesOf(*postAlbert.multiArray("bert_dur")), (std::vector<double>{0, 0, 5, 5, 6, 6, 0, 0}));
    EXPECT_EQ(valuesOf(*calls("KokoroAlignment")[0].inputs.multiArray("pred_dur")), (std::vector<double>{1, 2, 3, 1}));
    // F0_curve holds two values per frame: 2 x 7 = 14.
    EXPECT_EQ(calls("KokoroVocoder")[0].inputs.multiArray("F0_curve")->shape(), (std::vector<int64_t>{1, 14}));
    EXPECT_EQ(calls("KokoroTail")[0].inputs.multiArray("x_pre")->shape(), (std::vector<int64_t>{1, 7, 4}));

    // The total must equal the sum of the seven stage timings, and no stage time may be negative.
    EXPECT_DOUBLE_EQ(result.timings.totalMs(), result.timings.albert + result.timings.postAlbert +
                                                   result.timings.alignment + result.timings.prosody +
                                                   result.timings.noise + result.timings.vocoder + result.timings.tail);
    for (const KokoroAneStage stage : KokoroAneStage::allCases()) {
        KokoroAneStageTimings timings = result.timings;
        EXPECT_GE(timings.field(stage), 0.0) << stage.rawValue();
    }
}

// Rounded half away from zero, at least one frame; read the same whatever the output's type.
TEST_F(KokoroAneSynthesizerTest, DurationsBecomeWholeFramesInEveryElementType) {
    const struct {
        std::string type;
        std::vector<double> expected;
    } cases[] = {
        {"float32", {1, 1, 2, 3, 1, 1}},
        {"float64", {1, 1, 2, 3, 1, 1}},
        // An integer output holds 0, 1, 2 and -3 already (written truncated).
        {"int32", {1, 1, 1, 2, 1, 1}},
    };
    for (const auto& [type, expected] : cases) {
        testing::tts::KokoroAneModelOptions models;
        models.durationType = type;
        // For the float types: both 0 ids get one frame, 0.4 rounds to 0 and is raised to one, 1.5
        // gives 2, 2.5 gives 3, and -3.0 is raised to one, for 9 frames in all.
        models.durations = {{1, 0.4}, {2, 1.5}, {3, 2.5}, {4, -3.0}};
        storeWith(models);
        const KokoroAneSynthesisResult result = run({0, 1, 2, 3, 4, 0});
        EXPECT_EQ(valuesOf(*calls("KokoroAlignment")[0].inputs.multiArray("pred_dur")), expected) << type;
        double frames = 0;
        for (const double value : expected) frames += value;
        // The frame count is the sum of pred_dur: 9 for the float types and 7 for int32.
        EXPECT_EQ(result.acousticFrames, static_cast<int64_t>(frames)) << type;
    }
}

TEST_F(KokoroAneSynthesizerTest, FrameCapAndDurationsWithoutAFrameCount) {
    // Trace against the cap of 2000. 1998 plus one frame for each of the two zero ids is exactly
    // 2000 and passes, while 1999 gives 2001 and fails. Infinity and 1e300 count as the int32
    // maximum plus those two frames. Negative infinity is raised to one frame, for a total of 3.
    const struct {
        Json duration;
        std::string type;
        std::optional<int64_t> frames;  // none: the cap fails with have
        int64_t have;
    } cases[] = {
        {1998, "float32", 2000, 0},
        {1999, "float32", std::nullopt, 2001},
        {1999.0, "float64", std::nullopt, 2001},
        {"inf", "float32", std::nullopt, int64_t{std::numeric_limits<int32_t>::max()} + 2},
        {"1e300", "float64", std::nullopt, int64_t{std::numeric_limits<int32_t>::max()} + 2},
        {"-inf", "float32", 3, 0},
        {"-1e300", "float64", 3, 0},
    };
    for (const auto& [duration, type, frames, have] : cases) {
        testing::tts::KokoroAneModelOptions models;
        models.durationType = type;
        models.durations = {{1, duration}};
        storeWith(models);
        const std::string label = duration.dump() + " " + type;
        if (frames) {
            EXPECT_EQ(run({0, 1, 0}).acousticFrames, *frames) << label;
            continue;
        }
        // Past the cap, the request fails right after postAlbert and reports both the count
        // reached and the cap.
        const auto error = errorThrownBy<KokoroAneError>([&] { run({0, 1, 0}); });
        EXPECT_EQ(error.kind(), KokoroAneError::Case::acousticFramesExceedCap) << label;
        EXPECT_EQ(error.count(), have) << label;
        EXPECT_EQ(error.cap(), 2000) << label;
        // Nothing after postAlbert runs.
        for (const char* later : {"KokoroAlignment", "KokoroProsody", "KokoroNoise", "KokoroVocoder", "KokoroTail"}) {
            EXPECT_TRUE(calls(later).empty()) << label << " " << later;
        }
    }

    // A NaN duration is refused at postAlbert as an unexpected output, before alignment runs.
    for (const std::string type : {"float32", "float64"}) {
        testing::tts::KokoroAneModelOptions models;
        models.durationType = type;
        models.durations = {{1, "nan"}};
        storeWith(models);
        const auto error = errorThrownBy<KokoroAneError>([&] { run({0, 1, 0}); });
        EXPECT_STREQ(error.what(),
                     "KokoroAne stage 'postAlbert' returned unexpected shape (expected finite durations, got NaN).");
        EXPECT_TRUE(calls("KokoroAlignment").empty());
    }
}

TEST_F(KokoroAneSynthesizerTest, AudioThatIsNotFiniteFailsTheRequest) {
    // Default models are used, so only the style values shape the audio.
    storeWith({});
    // style_s[0] reaches every frame of the audio; 1e5 is beyond the 16-bit range it passes through.
    for (const float value : {1e5f, -1e5f, std::numeric_limits<float>::quiet_NaN()}) {
        styleS_[0] = value;
        const auto error = errorThrownBy<KokoroAneError>([&] { run({0, 1, 0}); });
        EXPECT_EQ(error.kind(), KokoroAneError::Case::unexpectedOutputShape) << value;
        EXPECT_STREQ(error.what(),
                     "KokoroAne stage 'tail' returned unexpected shape (expected finite audio samples, got NaN or "
                     "infinity).");
        // The tail ran once: the finiteness check is on its audio output, after every stage has
        // finished.
        EXPECT_EQ(calls("KokoroTail").size(), 1u);
        // Clearing here means the next value's single tail call is counted on its own.
        SyntheticBackend::install().clearRecordedCalls();
    }
}

TEST_F(KokoroAneSynthesizerTest, FailingStagesNameThemselves) {
    const struct {
        std::string bundle;
        Json parameters;
        KokoroAneError::Case kind;
        std::string description;  // a prefix for prediction failures
        std::string lastRun;
    } cases[] = {
        {"KokoroProsody.mlmodelc", {{"failPrediction", "prosody broke"}}, KokoroAneError::Case::predictionFailed,
         "KokoroAne stage 'prosody' failed: ", "KokoroProsody"},
        {"KokoroPostAlbert.mlmodelc", {{"dropOutputs", {"duration"}}}, KokoroAneError::Case::unexpectedOutputShape,
         "KokoroAne stage 'postAlbert' returned unexpected shape (expected MLMultiArray for 'duration', got nil).",
         "KokoroPostAlbert"},
        {"KokoroVocoder.mlmodelc", {{"dropOutputs", {"x_pre"}}}, KokoroAneError::Case::unexpectedOutputShape,
         "KokoroAne stage 'vocoder' returned unexpected shape (expected MLMultiArray for 'x_pre', got nil).",
         "KokoroVocoder"},
        {"KokoroTail.mlmodelc", {{"retypeOutputs", {"audio"}}}, KokoroAneError::Case::unexpectedOutputShape,
         "KokoroAne stage 'tail' returned unexpected shape (expected MLMultiArray for 'audio', got nil).", "KokoroTail"},
    };
    // Each case breaks one bundle through the synthetic backend's parameters. A retyped audio
    // output is reported the same way as a dropped one, as got nil.
    for (const auto& [bundle, parameters, kind, description, lastRun] : cases) {
        testing::tts::KokoroAneModelOptions models;
        models.bundleParameters[bundle] = parameters;
        storeWith(models);
        const auto error = errorThrownBy<KokoroAneError>([&] { run({0, 1, 0}); });
        EXPECT_EQ(error.kind(), kind) << bundle;
        EXPECT_EQ(std::string(error.what()).substr(0, description.size()), description) << bundle;
        // A prediction failure carries the stage name as its detail and keeps the backend's
        // message in its text.
        if (kind == KokoroAneError::Case::predictionFailed) {
            EXPECT_EQ(error.detail(), "prosody");
            EXPECT_NE(std::string(error.what()).find("prosody broke"), std::string::npos) << error.what();
        }
        // The failing stage ran once, and unless it is the tail itself, the tail never ran.
        EXPECT_EQ(calls(lastRun).size(), 1u) << bundle;
        if (lastRun != "KokoroTail") {
            EXPECT_TRUE(calls("KokoroTail").empty()) << bundle;
        }
    }
}

TEST_F(KokoroAneSynthesizerTest, ModelsAreTakenFromTheStoreStageByStage) {
    KokoroAneModelStore& store = storeWith({});
    {
        // The store is emptied while prosody runs: noise finds no model and nothing after it runs.
        testing::ScopedPredictionHook hook("KokoroProsody", [&](const platform::ml::FeatureProvider&) { store.cleanup(); });
        // The hook runs during prosody's prediction, so the store is emptied between prosody and
        // noise. This shows models are looked up stage by stage, not held from the start.
        const auto error = errorThrownBy<KokoroAneError>([&] { run({0, 1, 0}); });
        EXPECT_EQ(error.kind(), KokoroAneError::Case::modelNotLoaded);
        EXPECT_STREQ(error.what(), "KokoroAne model 'KokoroNoise.mlmodelc' not loaded. Call initialize() first.");
    }
    EXPECT_EQ(calls("KokoroProsody").size(), 1u);
    EXPECT_TRUE(calls("KokoroNoise").empty());
    EXPECT_TRUE(calls("KokoroTail").empty());

    SyntheticBackend::install().clearRecordedCalls();
    // With the store now empty, the next run fails at the first stage, albert, before any
    // prediction.
    const auto error = errorThrownBy<KokoroAneError>([&] { run({0, 1, 0}); });
    EXPECT_EQ(error.detail(), "KokoroAlbert.mlmodelc");
    EXPECT_TRUE(calls("KokoroAlbert").empty());
}

TEST(KokoroAneArraysTest, BuildersAndReadersKeepEveryValue) {
    using namespace KokoroAneArrays;
    // 65504 is the largest finite half-precision value.
    const std::vector<float> values{0.1f, -2.5f, 65504.0f, 1e-3f, 7.0f, -0.0f};
    const MultiArray half = float16Array({2, 3}, values);
    const MultiArray single = float32Array({2, 3}, values);
    EXPECT_EQ(half.dataType(), MultiArrayDataType::float16);
    EXPECT_EQ(half.shape(), (std::vector<int64_t>{2, 3}));
    // A 16-bit array reads as its 32-bit copy does.
    EXPECT_EQ(readFloats(half), readFloats(float32Array({6}, half)));
    EXPECT_EQ(readFloats(single), values);
    // Building a 16-bit array from a 32-bit one rounds the same way as building it from the raw
    // floats, even with a new shape.
    EXPECT_EQ(readFloats(float16Array({3, 2}, single)), readFloats(half));
    EXPECT_EQ(readFloats(int32Array({1, 3}, {4, -5, 6})), (std::vector<float>{4, -5, 6}));

    // 64-bit and integer arrays are read element by element.
    MultiArray doubles({3}, MultiArrayDataType::float64);
    doubles.setValue(0, 1.25);
    doubles.setValue(1, -8.5);
    doubles.setValue(2, 1e10);
    EXPECT_EQ(readFloats(doubles), (std::vector<float>{1.25f, -8.5f, 1e10f}));
    // 1e10 exceeds the half-precision range and becomes infinity.
    EXPECT_EQ(readFloats(float16Array({3}, doubles)),
              (std::vector<float>{1.25f, -8.5f, std::numeric_limits<float>::infinity()}));

    // A strided output is read through its strides, never past its padding.
    std::vector<float> padded{1, 2, -777, 3, 4, -777};
    // A row stride of 3 skips each -777 padding value, so four of the six floats are read.
    const MultiArray strided(padded.data(), {2, 2}, MultiArrayDataType::float32, {3, 1});
    EXPECT_EQ(readFloats(strided), (std::vector<float>{1, 2, 3, 4}));
    EXPECT_EQ(readFloats(float16Array({4}, strided)), (std::vector<float>{1, 2, 3, 4}));

    // Six values cannot fill a 2 by 2 array, nor can two fill a 4-element one, so both builders
    // throw.
    EXPECT_THROW(float32Array({2, 2}, values), platform::ml::ModelError);
    EXPECT_THROW(int32Array({4}, {1, 2}), platform::ml::ModelError);
}

}  // namespace
}  // namespace tessaro
