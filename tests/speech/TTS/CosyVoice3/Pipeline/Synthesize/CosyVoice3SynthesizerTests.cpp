#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/ml/Float16.h"
#include "platform/ml/Model.h"
#include "platform/system/SystemLog.h"
#include "speech/TTS/CosyVoice3/CosyVoice3Constants.h"
#include "speech/TTS/CosyVoice3/CosyVoice3Error.h"
#include "speech/TTS/CosyVoice3/Pipeline/Synthesize/CosyVoice3Synthesizer.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/ThrownError.h"
#include "tests/support/ml/ModelBundleBuilder.h"
#include "tests/support/ml/SyntheticBackend.h"
#include "tests/support/tts/CosyVoice3SyntheticModels.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using platform::ml::Model;
using platform::ml::MultiArrayDataType;
using platform::system::LogType;
using testing::LogCapture;
using testing::errorThrownBy;
using testing::tts::CosyVoice3ModelScript;

// Bundle names that make loads from each folder and that hooks and recorded calls are keyed by;
// Flow is loaded by its literal name inside make.
const char* const prefillName = "LLM-Prefill-T256-M768-fp16";
const char* const decodeName = "LLM-Decode-M768-fp16";
const char* const hiftName = "HiFT-T500-fp16";

// A request whose last prefill row names the first token; prompt ids 1...promptCount.
CosyVoice3FrontendFixture cosyRequest(int32_t firstToken, int64_t promptCount = 3, int64_t tPre = 3) {
    CosyVoice3FrontendFixture fixture;
    fixture.tPre = tPre;
    // Rows of 896 values, all zero except the first value of the last row, which carries
    // firstToken; with tPre 3 that is index 2 x 896 = 1792.
    fixture.lmInputEmbeds.assign(static_cast<size_t>(tPre * 896), 0.0f);
    fixture.lmInputEmbeds[static_cast<size_t>((tPre - 1) * 896)] = static_cast<float>(firstToken);
    // Ids cycle through 1 to 200, so a prompt of 240 holds 1 to 200 and then 1 to 40.
    for (int64_t i = 0; i < promptCount; ++i) fixture.promptSpeechIds.push_back(static_cast<int32_t>(1 + i % 200));
    // Four mel frames of 80 bins and a 192-value speaker embedding, the sizes the shape checks in
    // BadRequestsAreRefusedBeforeAnyModelRuns accept.
    fixture.promptMelFrames = 4;
    fixture.promptMel.assign(4 * 80, 0.5f);
    fixture.spkEmbedding.assign(192, 0.25f);
    return fixture;
}

// The HiFT samples of the synthetic chain: 960 per generated token, each holding the token.
std::vector<float> cosySamplesOf(const std::vector<int32_t>& tokens) {
    std::vector<float> samples;
    // Each token adds 960 copies of itself, so {40, 100} gives 1920 samples: 960 of 40 followed by
    // 960 of 100.
    for (const auto token : tokens) samples.insert(samples.end(), 960, static_cast<float>(token));
    return samples;
}

size_t countContaining(const std::vector<std::string>& lines, const std::string& text) {
    size_t count = 0;
    // The comparison adds 0 or 1, so a line is counted once however often it holds the text.
    for (const auto& line : lines) count += line.find(text) != std::string::npos;
    return count;
}

class CosyVoice3SynthesizerTest : public ::testing::Test {
protected:
    // Writes and opens the speech-embedding table once per suite; the heap pointers live until
    // TearDownTestSuite, and every synthesizer made by the fixture shares this one table.
    static void SetUpTestSuite() {
        tableHome_ = new testing::TemporaryHome();
        const auto path = tableHome_->root() / "speech_embedding-fp16.safetensors";
        testing::tts::idSpeechTable().write(path);
        table_ = new std::shared_ptr<const CosyVoice3SpeechEmbeddings>(std::make_shared<CosyVoice3SpeechEmbeddings>(path));
    }
    static void TearDownTestSuite() {
        delete table_;
        delete tableHome_;
    }

    // `replace` may rewrite bundles in the folder before they are loaded.
    CosyVoice3Synthesizer make(const CosyVoice3ModelScript& script = {},
                               const std::function<void(const fs::path&)>& replace = {}) {
        // The counter gives each call its own folder (models1, models2, ...), so two synthesizers
        // in one test never read each other's bundles.
        const fs::path folder = home_.root() / ("models" + std::to_string(++made_));
        testing::tts::writeCosyVoice3Models(folder, script);
        // Runs after the scripted bundles are written and before any Model::load, so whatever it
        // writes is what gets loaded.
        if (replace) replace(folder);
        auto load = [&](const char* name) { return Model::load(folder / (std::string(name) + ".mlmodelc")); };
        // Models are passed in the order prefill, decode, Flow, HiFT; indices 2 and 3 of that
        // order are the Flow and HiFT used by the non-finite test.
        return CosyVoice3Synthesizer(
            CosyVoice3Models(load(prefillName), load(decodeName), load("Flow-N250-fp16"), load(hiftName)), *table_);
    }

    static testing::TemporaryHome* tableHome_;
    static std::shared_ptr<const CosyVoice3SpeechEmbeddings>* table_;
    testing::TemporaryHome home_;
    int made_ = 0;
};

testing::TemporaryHome* CosyVoice3SynthesizerTest::tableHome_ = nullptr;
std::shared_ptr<const CosyVoice3SpeechEmbeddings>* CosyVoice3SynthesizerTest::table_ = nullptr;

TEST_F(CosyVoice3SynthesizerTest, DecodesTheScriptUntilTheStopAndVocodesTheNewFrames) {
    CosyVoice3ModelScript script;
    script.stopAfter = 7;  // the prefill's own cache arrays are written from the third step on
    auto synthesizer = make(script);
    std::vector<int32_t> fed;
    testing::ScopedPredictionHook hook(decodeName, [&](const auto& input) { fed.push_back(testing::tts::fedToken(input)); });
    LogCapture log;
    const auto result = synthesizer.synthesize(cosyRequest(40), {});
    // The first token comes from the prefill's last row; the script then answers 100, 101, ... and
    // its stop id after seven steps, so there are eight tokens and EOS is seen at step 8.
    const std::vector<int32_t> expected = {40, 100, 101, 102, 103, 104, 105, 106};
    EXPECT_EQ(result.decodedTokens, expected);
    EXPECT_EQ(result.generatedTokenCount, 8);
    EXPECT_TRUE(result.finishedOnEos);
    EXPECT_EQ(result.sampleRate, 24000);
    EXPECT_EQ(result.samples, cosySamplesOf(expected));
    // Every decoded token is fed to the decode model, the prefill's 40 included, giving eight
    // decode calls.
    EXPECT_EQ(fed, expected);
    const auto info = log.messages(LogType::info);
    EXPECT_EQ(countContaining(info, "EOS at step 8 (token=6562)"), 1u);
    EXPECT_EQ(countContaining(info, "(8 steps, "), 1u);
    EXPECT_EQ(countContaining(info, "LLM-Decode outputBackings accepted; double-buffered AR loop active"), 1u);
    EXPECT_TRUE(synthesizer.usesOutputBackings());

    // The second run on the same synthesizer adds no second acceptance line.
    synthesizer.synthesize(cosyRequest(40), {});
    EXPECT_EQ(countContaining(log.messages(LogType::info), "outputBackings accepted"), 1u);
}

TEST_F(CosyVoice3SynthesizerTest, EveryIdOfTheStopRangeEndsGenerationAndTheOneBelowDoesNot) {
    // Stop ids from 6561 up to 6760 each end the run after two scripted tokens.
    for (const int32_t stopId : {6561, 6562, 6563, 6700, 6760}) {
        CosyVoice3ModelScript script;
        script.stopAfter = 2;
        script.stopId = stopId;
        const auto result = make(script).synthesize(cosyRequest(40), {});
        // The stop id itself is not kept in decodedTokens.
        EXPECT_EQ(result.decodedTokens, (std::vector<int32_t>{40, 100, 101})) << stopId;
        EXPECT_TRUE(result.finishedOnEos) << stopId;
    }
    CosyVoice3ModelScript ordinary;
    // 6560 sits just below the stop ids: with a cap of two tokens the run ends on budget, not on
    // EOS.
    ordinary.decodeScript = {6560};
    CosyVoice3ParityOptions options;
    options.maxNewTokens = 2;
    const auto result = make(ordinary).synthesize(cosyRequest(40), options);
    EXPECT_EQ(result.decodedTokens, (std::vector<int32_t>{40, 6560}));
    EXPECT_FALSE(result.finishedOnEos);
}

TEST_F(CosyVoice3SynthesizerTest, TheBudgetIsWhatThePromptLeavesOfTheFlowInput) {
    auto synthesizer = make();
    struct Case {
        std::optional<int64_t> maxNewTokens;
        int64_t tokens;
    };
    // 240 prompt tokens leave 10.
    for (const auto& c : {Case{std::nullopt, 10}, Case{0, 10}, Case{-1, 10}, Case{1, 1}, Case{4, 4}, Case{300, 10}}) {
        CosyVoice3ParityOptions options;
        options.maxNewTokens = c.maxNewTokens;
        // Absent, zero and negative caps all mean the whole budget of 250 - 240 = 10; 300 is
        // clamped to 10, while 1 and 4 are kept as given.
        const auto result = synthesizer.synthesize(cosyRequest(40, 240), options);
        EXPECT_EQ(result.generatedTokenCount, c.tokens) << c.maxNewTokens.value_or(-99);
        // The script here has no stop, so each case ends on budget.
        EXPECT_FALSE(result.finishedOnEos);
    }
}

TEST_F(CosyVoice3SynthesizerTest, AFullPromptLeavesOneTokenAndNoStep) {
    auto synthesizer = make();
    LogCapture log;
    // 249 prompt tokens leave room for one token, which the prefill already supplies, so the
    // decode model never steps.
    const auto result = synthesizer.synthesize(cosyRequest(40, 249), {});
    EXPECT_EQ(result.decodedTokens, (std::vector<int32_t>{40}));
    EXPECT_EQ(result.samples, cosySamplesOf({40}));
    EXPECT_FALSE(result.finishedOnEos);
    const auto warnings = log.messages(LogType::error);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0],
              "LLM-Decode budget exhausted: 1 generated tokens / 1 cap (no EOS observed). Output truncated at ~0.0s of "
              "audio. The 250-token Flow input is a structural cap; split long phrases at clause boundaries "
              "(\uFF0C \u3002) to work around.");
    // The rate line still prints with zero steps and reports 0.00 tok/s.
    EXPECT_EQ(countContaining(log.messages(LogType::info), "(0 steps, 0.00 tok/s)"), 1u);
}

TEST_F(CosyVoice3SynthesizerTest, BadRequestsAreRefusedBeforeAnyModelRuns) {
    auto synthesizer = make();
    std::atomic<int> prefills{0};
    testing::ScopedPredictionHook hook(prefillName, [&](const auto&) { ++prefills; });
    // 250 prompt tokens leave no room at all, so the request is refused with the prompt length as
    // its length.
    auto fullPrompt = errorThrownBy<CosyVoice3Error>([&] { synthesizer.synthesize(cosyRequest(40, 250), {}); });
    EXPECT_EQ(fullPrompt.kind(), CosyVoice3Error::Case::sequenceTooLong);
    EXPECT_EQ(fullPrompt.length(), 250);

    auto tooLong = cosyRequest(40);
    // One row more than the 256 that the last block of this test shows are accepted.
    tooLong.tPre = 257;
    tooLong.lmInputEmbeds.resize(257 * 896);
    EXPECT_EQ(errorThrownBy<CosyVoice3Error>([&] { synthesizer.synthesize(tooLong, {}); }).length(), 257);

    auto speaker = cosyRequest(40);
    speaker.spkEmbedding.resize(191);
    auto rows = cosyRequest(40);
    // Removing one value leaves 3 x 896 - 1 = 2687, one short of the 2688 that tPre needs.
    rows.lmInputEmbeds.pop_back();
    auto mel = cosyRequest(40);
    // Removing one value leaves 4 x 80 - 1 = 319 of the 320 the four frames need.
    mel.promptMel.pop_back();
    struct Case {
        CosyVoice3FrontendFixture fixture;
        const char* message;
    };
    for (const auto& c : {Case{speaker, "CosyVoice3 shape mismatch: spkEmbedding holds 191 values, expected 192"},
                          Case{rows, "CosyVoice3 shape mismatch: lmInputEmbeds holds 2687 values, fewer than tPre x 896 = 2688"},
                          Case{mel, "CosyVoice3 shape mismatch: promptMel holds 319 values, fewer than min(promptMelFrames, "
                                    "500) x 80 = 320"}}) {
        EXPECT_STREQ(errorThrownBy<CosyVoice3Error>([&] { synthesizer.synthesize(c.fixture, {}); }).what(), c.message);
    }
    // None of the refusals above reached the prefill model.
    EXPECT_EQ(prefills.load(), 0);

    // 256 rows is the largest tPre accepted; the first token is read from row 255, at index 255 x
    // 896.
    auto full = cosyRequest(40);
    full.tPre = 256;
    full.lmInputEmbeds.assign(256 * 896, 0.0f);
    full.lmInputEmbeds[255 * 896] = 41;
    CosyVoice3ParityOptions one;
    one.maxNewTokens = 1;
    EXPECT_EQ(synthesizer.synthesize(full, one).decodedTokens, (std::vector<int32_t>{41}));
}

TEST_F(CosyVoice3SynthesizerTest, AStopTokenFirstMeansNoSpeech) {
    auto synthesizer = make();
    LogCapture log;
    // A stop id as the prefill's token leaves nothing to vocode, so the run fails as a prediction
    // failure and logs why.
    const auto error = errorThrownBy<CosyVoice3Error>([&] { synthesizer.synthesize(cosyRequest(6562), {}); });
    EXPECT_STREQ(error.what(), "CosyVoice3 prediction failed at stage: LLM produced no speech tokens");
    EXPECT_EQ(countContaining(log.messages(LogType::info), "First token 6562 is a stop token; no speech generated"), 1u);
}

TEST_F(CosyVoice3SynthesizerTest, ReplayedTokensAreFedThroughTheDecodeModel) {
    CosyVoice3ModelScript script;
    script.stopAfter = 5;
    auto synthesizer = make(script);
    std::vector<int32_t> fed;
    testing::ScopedPredictionHook hook(decodeName, [&](const auto& input) { fed.push_back(testing::tts::fedToken(input)); });
    auto fixture = cosyRequest(40);
    // The replayed tokens take the place of the prefill's token, so 40 appears neither in the
    // result nor among the fed tokens.
    fixture.decodedTokens = {7, 8, 9};
    CosyVoice3ParityOptions replay;
    replay.replayDecodedTokens = true;
    const auto result = synthesizer.synthesize(fixture, replay);
    // After the three, the script continues at the step the decode model has reached.
    EXPECT_EQ(result.decodedTokens, (std::vector<int32_t>{7, 8, 9, 102, 103, 104}));
    EXPECT_EQ(fed, (std::vector<int32_t>{7, 8, 9, 102, 103, 104}));
    EXPECT_TRUE(result.finishedOnEos);

    // A stop id inside the replay ends the run there: 6562 and the 9 after it are dropped, and the
    // run counts as finished on EOS.
    fixture.decodedTokens = {7, 6562, 9};
    const auto stopped = synthesizer.synthesize(fixture, replay);
    EXPECT_EQ(stopped.decodedTokens, (std::vector<int32_t>{7}));
    EXPECT_TRUE(stopped.finishedOnEos);
}

TEST_F(CosyVoice3SynthesizerTest, RejectedBackingsRepeatTheStepAndStayOff) {
    CosyVoice3ModelScript script;
    script.stopAfter = 5;
    // Reference run with backings accepted throughout, for comparison with the run that falls
    // back.
    const auto reference = make(script).synthesize(cosyRequest(40), {});

    script.rejectBackingsAtStep = 2;
    auto synthesizer = make(script);
    LogCapture log;
    const auto result = synthesizer.synthesize(cosyRequest(40), {});
    EXPECT_EQ(result.decodedTokens, reference.decodedTokens);
    EXPECT_EQ(result.samples, reference.samples);
    EXPECT_TRUE(result.finishedOnEos);
    // The rejection switches this synthesizer to fresh allocation, and the next run keeps it off.
    EXPECT_FALSE(synthesizer.usesOutputBackings());
    const auto again = synthesizer.synthesize(cosyRequest(40), {});
    EXPECT_EQ(again.decodedTokens, reference.decodedTokens);
    // Across both runs there is one warning: the second run, already on the fallback, does not
    // warn again.
    const auto warnings = log.messages(LogType::error);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("LLM-Decode outputBackings rejected (", 0), 0u);
    EXPECT_NE(warnings[0].find("backings rejected at this step"), std::string::npos);
    EXPECT_NE(warnings[0].find("); switching to fresh-alloc fallback for the rest of the run"), std::string::npos);
}

TEST_F(CosyVoice3SynthesizerTest, FlowMelsOfEitherPrecisionGiveHiFTTheSameInput) {
    auto hiftInput = [&](MultiArrayDataType type) {
        CosyVoice3ModelScript script;
        script.stopAfter = 3;
        script.flowMelType = type;
        script.extraParameters[hiftName] = {{"record", true}};
        // Clears earlier recordings so that only this run's HiFT call is counted.
        testing::SyntheticBackend::install().clearRecordedCalls();
        const auto result = make(script).synthesize(cosyRequest(40), {});
        EXPECT_EQ(result.samples, cosySamplesOf({40, 100, 101, 102}));
        const auto calls = testing::SyntheticBackend::install().recordedCalls(hiftName);
        EXPECT_EQ(calls.size(), 1u);
        const auto mel = *calls.at(0).inputs.multiArray("mel");
        // Four new tokens (40, 100, 101, 102) at two mel frames each give 8 valid frames.
        EXPECT_EQ(calls.at(0).inputs.multiArray("num_valid_frames")->value(0), 8);
        std::vector<double> values;
        // Flattened to doubles so a float16 mel and a float32 mel are compared by value.
        for (int64_t i = 0; i < mel.count(); ++i) values.push_back(mel.value(i));
        return values;
    };
    const auto half = hiftInput(MultiArrayDataType::float16);
    const auto single = hiftInput(MultiArrayDataType::float32);
    EXPECT_EQ(half, single);
    // Bin 79, frame 7: the last new frame, token 102; frame 8 is padding.
    EXPECT_EQ(single.at(79 * 500 + 7), 102);
    EXPECT_EQ(single.at(79 * 500 + 8), 0);
}

TEST_F(CosyVoice3SynthesizerTest, TheReportedAudioLengthIsBoundedByTheArray) {
    CosyVoice3ModelScript script;
    script.stopAfter = 1;
    script.hiftExtraSamples = 5000;
    // HiFT claims 5000 more samples than its array holds; the result keeps only the samples the
    // array has.
    EXPECT_EQ(make(script).synthesize(cosyRequest(40), {}).samples, cosySamplesOf({40, 100}));
}

TEST_F(CosyVoice3SynthesizerTest, HiFTStartsAtMostAtTheEndOfTheFlowMel) {
    // Three prompt and two new tokens: a Flow mel of 10 frames.
    CosyVoice3ModelScript script;
    script.stopAfter = 1;
    // With 4 extra prompt frames the new mel starts at 3 x 2 + 4 = 10, the end of the 10-frame
    // mel: HiFT is still called, but with no valid frames and no samples.
    script.flowPromptMelExtra = 4;
    script.extraParameters[hiftName] = {{"record", true}};
    testing::SyntheticBackend::install().clearRecordedCalls();
    EXPECT_TRUE(make(script).synthesize(cosyRequest(40), {}).samples.empty());
    const auto calls = testing::SyntheticBackend::install().recordedCalls(hiftName);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].inputs.multiArray("num_valid_frames")->value(0), 0);

    // Five extra frames put the start at 11, past the end of the mel, and the run is refused.
    script.flowPromptMelExtra = 5;
    auto synthesizer = make(script);
    EXPECT_STREQ(errorThrownBy<CosyVoice3Error>([&] { synthesizer.synthesize(cosyRequest(40), {}); }).what(),
                 "CosyVoice3 shape mismatch: runHiFT: newMelStart=11 out of range [0, 10]");
}

// Flow and HiFT stand-ins that return one value that is not finite, named by the parameter
// "bad" ("nan", "inf" or "-inf"): Flow at bin 3 of the second new frame (in float16 when "half"
// is set), HiFT at sample 5 of 960.
void registerNonFiniteKinds() {
    using platform::foundation::Json;
    using platform::ml::DictionaryFeatureProvider;
    using platform::ml::FeatureValue;
    using platform::ml::MultiArray;
    // The backend is shared by the whole test binary, so the kinds are registered only once,
    // however many tests call this.
    static std::once_flag once;
    std::call_once(once, [] {
        const auto badValue = [](const Json& parameters) {
            const auto text = parameters.at("bad").get<std::string>();
            // "inf" and "-inf" differ only in the sign multiplied into infinity; any other text
            // gives quiet NaN.
            return text == "nan" ? std::numeric_limits<float>::quiet_NaN()
                                 : (text == "inf" ? 1.0f : -1.0f) * std::numeric_limits<float>::infinity();
        };
        const auto int32Array = [](int64_t value) {
            MultiArray array({1}, MultiArrayDataType::int32);
            array.data<int32_t>()[0] = static_cast<int32_t>(value);
            return FeatureValue(array);
        };
        auto& backend = testing::SyntheticBackend::install();
        backend.registerFunctionKind("cosyvoice3.test.nonFiniteFlow", [=](const auto& input, const Json& parameters) {
            // The bad value sits at bin 3, frame 2 x prompt + 1, the second frame after the
            // prompt's mel; with the three prompt tokens of cosyRequest that is frame 7.
            const auto prompt = static_cast<int64_t>(testing::requireArrayInput(input, "num_prompt_tokens").value(0));
            const bool half = parameters.value("half", false);
            MultiArray mel({1, 80, 500}, half ? MultiArrayDataType::float16 : MultiArrayDataType::float32);
            for (int64_t i = 0; i < mel.count(); ++i) {
                const float value = i == 3 * 500 + 2 * prompt + 1 ? badValue(parameters) : 1.0f;
                if (half) {
                    mel.data<platform::ml::Float16>()[i] = platform::ml::toFloat16(value);
                } else {
                    mel.data<float>()[i] = value;
                }
            }
            // The reported prompt mel of 2 x prompt frames is what places frame 7 among the new
            // frames.
            return DictionaryFeatureProvider{{"mel", FeatureValue(mel)}, {"num_prompt_mel", int32Array(2 * prompt)}};
        });
        backend.registerFunctionKind("cosyvoice3.test.nonFiniteHift", [=](const auto&, const Json& parameters) {
            MultiArray audio({1, 960}, MultiArrayDataType::float32);
            // Every HiFT sample is 0.1 except sample 5, which carries the bad value.
            for (int64_t k = 0; k < 960; ++k) audio.data<float>()[k] = k == 5 ? badValue(parameters) : 0.1f;
            return DictionaryFeatureProvider{{"audio", FeatureValue(audio)}, {"audio_length_samples", int32Array(960)}};
        });
    });
}

TEST_F(CosyVoice3SynthesizerTest, AudioThatIsNotFiniteFailsTheRequestAtItsStage) {
    registerNonFiniteKinds();
    const struct {
        // Index into the bundle list, in the order make loads the models.
        size_t model;  // 2 Flow, 3 HiFT
        const char* bad;
        MultiArrayDataType melType;
        const char* detail;
    } cases[] = {
        {2, "nan", MultiArrayDataType::float32, "flow: mel bin 3 frame 7 is not finite"},
        {2, "inf", MultiArrayDataType::float16, "flow: mel bin 3 frame 7 is not finite"},
        {2, "-inf", MultiArrayDataType::float32, "flow: mel bin 3 frame 7 is not finite"},
        {3, "nan", MultiArrayDataType::float32, "hift: audio sample 5 is not finite"},
        {3, "inf", MultiArrayDataType::float32, "hift: audio sample 5 is not finite"},
        {3, "-inf", MultiArrayDataType::float32, "hift: audio sample 5 is not finite"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.bad) + " from model " + std::to_string(c.model));
        CosyVoice3ModelScript script;
        script.stopAfter = 2;
        script.flowMelType = c.melType;
        auto synthesizer = make(script, [&](const fs::path& folder) {
            // Built from the same script as the other bundles; only the kind and the "bad"
            // parameter change.
            auto definition = testing::tts::cosyVoice3ModelDefinition(c.model, script);
            definition.kind = c.model == 2 ? "cosyvoice3.test.nonFiniteFlow" : "cosyvoice3.test.nonFiniteHift";
            definition.parameters["bad"] = c.bad;
            testing::writeSyntheticBundle(folder, testing::tts::cosyVoice3BaseNames()[c.model] + ".mlmodelc", definition);
        });
        // Each non-finite value, in either mel precision, must fail with a detail naming its stage
        // and its position.
        const auto error = errorThrownBy<CosyVoice3Error>([&] { synthesizer.synthesize(cosyRequest(40), {}); });
        EXPECT_EQ(error.kind(), CosyVoice3Error::Case::predictionFailed);
        EXPECT_EQ(error.detail(), c.detail);
    }
}

TEST_F(CosyVoice3SynthesizerTest, AMissingOutputNamesItsStage) {
    struct Case {
        const char* model;
        const char* output;
        const char* stage;
    };
    for (const auto& c : {Case{prefillName, "kv_v", "prefill: missing outputs"},
                          Case{decodeName, "kv_k_out", "decode: missing speech_logits / kv_k_out / kv_v_out"},
                          Case{"Flow-N250-fp16", "num_prompt_mel", "flow: missing outputs"},
                          Case{hiftName, "audio_length_samples", "hift: missing outputs"}}) {
        CosyVoice3ModelScript script;
        script.stopAfter = 2;
        script.rejectBackingsAtStep = 0;  // the decode outputs are read only on the fallback
        // Each case removes one output from one model and expects the error detail to name that
        // model's stage.
        script.extraParameters[c.model] = {{"dropOutputs", {c.output}}};
        LogCapture quiet;
        auto synthesizer = make(script);
        const auto error = errorThrownBy<CosyVoice3Error>([&] { synthesizer.synthesize(cosyRequest(40), {}); });
        EXPECT_EQ(error.detail(), c.stage) << c.model;
    }
}

}  // namespace
}  // namespace tessaro
