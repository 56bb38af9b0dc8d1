/*
 * Checks the Qwen3 recognizer end to end against a synthetic model backend. Each test writes a
 * bundle whose decoder emits a fixed list of winning token ids, transcribes samples or a mel
 * matrix, and reads back the inputs the backend recorded. The prompt length comes from the first
 * decoder call, so the tests can trace how audio length, language and budget shape the prompt. The
 * expected numbers follow one pattern throughout: 15 fixed prompt rows, 13 features for every full
 * 100 mel frames, and 8 more rows when a known language is given. Errors are checked by their
 * exact messages.
 */
#include "speech/ASR/Qwen3/Qwen3AsrManager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/ml/MultiArray.h"
#include "speech/ASR/Qwen3/Qwen3AsrError.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/ThrownError.h"
#include "tests/support/ml/SyntheticBackend.h"
#include "tests/support/qwen3/Qwen3Bundles.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using platform::foundation::Json;
using testing::errorThrownBy;
using testing::SyntheticBackend;
using testing::qwen3::eAcuteLeadId;
using testing::qwen3::eAcuteTrailId;
using testing::qwen3::helloId;
using testing::qwen3::markerId;
using testing::qwen3::qwen3FeatureValue;
using testing::qwen3::Qwen3BundleOptions;
using testing::qwen3::qwen3TableValue;
using testing::qwen3::worldId;
using testing::qwen3::writeQwen3ModelSet;

constexpr const char* qwen3TestEncoder = "qwen3_asr_audio_encoder_v2";
constexpr const char* qwen3TestDecoder = "qwen3_asr_decoder_stateful";

class Qwen3Recognizer : public ::testing::Test {
protected:
    // Installing the backend and clearing its record before each test keeps calls from earlier
    // tests out of decoderCalls().
    void SetUp() override { SyntheticBackend::install().clearRecordedCalls(); }

    // A manager over a bundle whose decoder follows the winners; both models record their calls.
    Qwen3AsrManager& load(std::vector<int64_t> winners, Qwen3BundleOptions options = {}) {
        options.decoderWinners = std::move(winners);
        options.bundleParameters.emplace(std::string(qwen3TestEncoder) + ".mlmodelc", Json{{"record", true}});
        options.bundleParameters.emplace(std::string(qwen3TestDecoder) + ".mlmodelc", Json{{"record", true}});
        // Loading again replaces the models of the same manager, so a test may call load once per
        // case with different winners.
        manager.loadModels(writeQwen3ModelSet(home.root() / "models", options), platform::ml::ComputeUnits::cpuOnly);
        return manager;
    }

    static std::vector<SyntheticBackend::RecordedCall> decoderCalls() {
        return SyntheticBackend::install().recordedCalls(qwen3TestDecoder);
    }
    static platform::ml::MultiArray input(const SyntheticBackend::RecordedCall& call, const std::string& name) {
        return call.inputs.featureValue(name)->multiArrayValue().value();
    }
    // The prefill is the first decoder call and carries the whole prompt as rows of hidden_states,
    // so dimension 1 of its shape is the prompt length.
    static int64_t promptLength() { return input(decoderCalls().at(0), "hidden_states").shape().at(1); }

    testing::TemporaryHome home;
    Qwen3AsrManager manager;
};

// One second at 16000 samples gives 100 mel frames, hence 13 features and a 28-row prompt when no
// language is given.
const std::vector<float> qwen3OneSecond(16000, 0.1f);

TEST_F(Qwen3Recognizer, PromptLengthsAndBudgetsFollowTheAudio) {
    struct Case {
        size_t samples;
        std::optional<std::string> language;
        int64_t maxNewTokens;
        int64_t prompt;
        size_t decodeCalls;
    };
    // The decoder keeps naming "hello" so the budget ends generation: 1 prefill + (budget - 1) steps.
    const Case cases[] = {
        {16000, std::nullopt, 3, 28, 3},      // 100 frames, 13 features
        {16000, "English", 512, 36, 476},     // budget 512 - 36
        {24000, std::nullopt, 3, 35, 3},      // 150 frames: 13 + (50 + 7) / 8 = 20 features
        {16160, "de", 1, 37, 1},              // 101 frames: 13 + 1; German instruction
    };
    // The English case shows the cap: the cache holds 512 rows, so a 36-row prompt leaves 476
    // tokens, one from the prefill and 475 from steps. German adds the same 8 rows: 15 + 14 + 8 =
    // 37.
    for (const auto& testCase : cases) {
        SyntheticBackend::install().clearRecordedCalls();
        // 600 repeats of hello outlast every budget here, so generation stops on the budget and
        // never on the decoder.
        load(std::vector<int64_t>(600, helloId));
        const std::string text =
            manager.transcribe(std::vector<float>(testCase.samples, 0.1f), testCase.language, testCase.maxNewTokens);
        EXPECT_EQ(promptLength(), testCase.prompt) << testCase.samples;
        EXPECT_EQ(decoderCalls().size(), testCase.decodeCalls) << testCase.samples;
        // Only the start is compared because the number of repeated words depends on the budget.
        EXPECT_EQ(text.substr(0, 5), "hello");
    }
}

TEST_F(Qwen3Recognizer, AMelMatrixWithoutFramesGivesAnEmptyAudioSpan) {
    load({});
    // 128 rows with no frames give no audio features: the prompt keeps only its 15 fixed rows, the
    // text is empty and the encoder is never called.
    EXPECT_EQ(manager.transcribe(std::vector<std::vector<float>>(128), std::nullopt, 8), "");
    EXPECT_EQ(promptLength(), 15);
    EXPECT_TRUE(SyntheticBackend::install().recordedCalls(qwen3TestEncoder).empty());
}

TEST_F(Qwen3Recognizer, TheCacheBudgetRefusesLongPromptsAndZeroTokens) {
    load({});
    // 40 s: 4000 mel frames, 520 features.
    const std::vector<std::vector<float>> fortySeconds(128, std::vector<float>(4000, 0.0f));
    // 4000 frames are 40 windows of 13 features, 520 in all; with the 15 fixed rows the prompt is
    // 535, more than the 512-row cache, so transcription fails.
    const auto tooLong = errorThrownBy<Qwen3AsrError>(
        [&] { manager.transcribe(fortySeconds, std::optional<std::string>(), 512); });
    EXPECT_STREQ(tooLong.what(), "Generation failed: Prompt length 535 exceeds cache capacity 512");
    // A budget of zero is refused with the cache-capacity message even though the 28-row prompt
    // fits.
    const auto zero = errorThrownBy<Qwen3AsrError>(
        [&] { manager.transcribe(qwen3OneSecond, std::optional<std::string>(), 0); });
    EXPECT_STREQ(zero.what(), "Generation failed: Prompt length 28 exceeds cache capacity 512");
}

TEST_F(Qwen3Recognizer, FeaturesReplacePlaceholdersAndEveryCallGetsItsMaskAndRotaryRows) {
    // The third winner stops generation after three decoder calls and adds nothing to the text.
    load({helloId, worldId, 151643});
    EXPECT_EQ(manager.transcribe(std::vector<float>(24000, 0.1f), std::optional<std::string>(), 512), "hello world");
    const auto calls = decoderCalls();
    ASSERT_EQ(calls.size(), 3u);

    const auto hidden = input(calls[0], "hidden_states");
    const int64_t length = hidden.shape().at(1);
    ASSERT_EQ(length, 35);
    // Rows are 1024 wide, so element (i, j) of the prompt sits at i * 1024 + j.
    const auto row = [&](int64_t i, int64_t j) { return static_cast<float>(hidden.value(i * 1024 + j)); };
    // Traced layout: header rows up to the audio start at row 8, then 13 features of window 0 in
    // rows 9 to 21 and 7 of window 1 (50 frames, (50 + 7) / 8) in rows 22 to 28, then the audio
    // end at row 29 and closing rows up to 34.
    EXPECT_EQ(row(0, 7), qwen3TableValue(Qwen3AsrConfig::imStartTokenId, 7));
    EXPECT_EQ(row(8, 3), qwen3TableValue(Qwen3AsrConfig::audioStartTokenId, 3));
    EXPECT_EQ(row(9, 0), qwen3FeatureValue(0, 0));     // first placeholder: window 0, frame 0
    EXPECT_EQ(row(21, 500), qwen3FeatureValue(0, 12));
    EXPECT_EQ(row(22, 0), qwen3FeatureValue(1, 0));    // window 1 follows
    EXPECT_EQ(row(28, 1023), qwen3FeatureValue(1, 6));
    EXPECT_EQ(row(29, 1), qwen3TableValue(Qwen3AsrConfig::audioEndTokenId, 1));

    // The prefill mask is causal: zero on and below the diagonal and -1e9 above it, so the last
    // row sees every row.
    const auto mask = input(calls[0], "attention_mask");
    EXPECT_EQ(mask.shape(), (std::vector<int64_t>{1, 1, 35, 35}));
    EXPECT_EQ(mask.value(std::vector<int64_t>{0, 0, 3, 3}), 0.0);
    EXPECT_EQ(mask.value(std::vector<int64_t>{0, 0, 3, 4}), -1e9);
    EXPECT_EQ(mask.value(std::vector<int64_t>{0, 0, 34, 0}), 0.0);

    const Qwen3RoPE rope;
    for (size_t step = 1; step < calls.size(); ++step) {
        // Each step call carries one row; step 1 sits at position 35, right after the prompt, and
        // its mask spans all position + 1 cached rows.
        const int64_t position = 35 + static_cast<int64_t>(step) - 1;
        EXPECT_EQ(input(calls[step], "attention_mask").shape(), (std::vector<int64_t>{1, 1, 1, position + 1}));
        const auto stepHidden = input(calls[step], "hidden_states");
        // A step's input is the embedding of the previous winner: hello for step 1, world for step
        // 2.
        EXPECT_EQ(stepHidden.value(10), qwen3TableValue(step == 1 ? helloId : worldId, 10));
        // Rotary rows must equal Qwen3RoPE at the same position, sampled in the second half of cos
        // and the first half of sin.
        const auto [cosRow, sinRow] = rope.compute(position);
        EXPECT_EQ(input(calls[step], "position_cos").value(70), cosRow[70]);
        EXPECT_EQ(input(calls[step], "position_sin").value(3), sinRow[3]);
    }
}

TEST_F(Qwen3Recognizer, DetokenisingKeepsTextAfterTheFirstMarkerAndSurvivesACutCharacter) {
    const struct {
        std::vector<int64_t> winners;
        int64_t maxNewTokens;
        std::string text;
    } cases[] = {
        {{helloId}, 1, "hello"},                                   // one prefill id, no decode step
        {{markerId}, 1, ""},
        {{Qwen3AsrConfig::imEndTokenId}, 512, ""},                 // end of sequence from the prefill
        {{worldId, markerId, helloId}, 512, "hello"},
        {{worldId, markerId, helloId, markerId, worldId}, 512, "hello<asr_text> world"},
        {{helloId, worldId}, 512, "hello world"},
        // The budget cuts "é" after its first byte: the text before it survives with one mark.
        {{helloId, eAcuteLeadId, eAcuteTrailId, worldId, eAcuteLeadId}, 512, "hello\xC3\xA9 world\xEF\xBF\xBD"},
    };
    // Without a marker all text is kept; with one, only what follows the first marker, and a later
    // marker stays as literal text. An end id chosen at the prefill gives empty text.
    for (const auto& testCase : cases) {
        // Each case reloads the models so the decoder's winner list starts over.
        load(testCase.winners);
        EXPECT_EQ(manager.transcribe(qwen3OneSecond, std::optional<std::string>(), testCase.maxNewTokens), testCase.text);
    }
}

TEST_F(Qwen3Recognizer, AnUnknownLanguageIsLoggedAndIgnored) {
    load({helloId});
    const testing::LogCapture log;
    // Deutsch is not a recognised name, so no instruction rows are added and the prompt keeps the
    // 28 rows of a call without a language.
    EXPECT_EQ(manager.transcribe(qwen3OneSecond, std::optional<std::string>("Deutsch"), 4), "hello");
    EXPECT_EQ(log.entriesContaining("Unknown language 'Deutsch', using automatic detection").size(), 1u);
    EXPECT_EQ(promptLength(), 28);
}

TEST_F(Qwen3Recognizer, FailuresNameTheirCause) {
    // Before loadModels the manager refuses to transcribe.
    const auto notLoaded = errorThrownBy<Qwen3AsrError>(
        [&] { manager.transcribe(qwen3OneSecond, std::optional<std::string>(), 4); });
    EXPECT_STREQ(notLoaded.what(), "Generation failed: Models not loaded");
    const auto tooShort = errorThrownBy<Qwen3AsrError>(
        [&] { manager.transcribe(std::vector<float>(159), std::optional<std::string>(), 4); });
    EXPECT_STREQ(tooShort.what(), "Generation failed: Audio too short to extract mel spectrogram");

    const struct {
        std::string bundle;
        Json parameters;
        int64_t logitCount;
        int64_t framesPerWindow;
        std::string description;
    } cases[] = {
        {qwen3TestEncoder, Json{{"dropOutputs", {"audio_features"}}}, 151936, 13,
         "Audio encoder failed: No audio_features output"},
        {qwen3TestEncoder, Json::object(), 151936, 12,
         "Audio encoder failed: audio_features has 12288 values, expected at least 13312"},
        {qwen3TestDecoder, Json{{"dropOutputs", {"logits"}}}, 151936, 13,
         "Decoder failed: Missing logits from stateful decoder"},
        {qwen3TestDecoder, Json::object(), 151935, 13,
         "Decoder failed: logits has 151935 values, expected at least 151936"},
    };
    // Each case damages one model: a dropped output, an encoder giving 12 feature rows per window
    // where 13 are needed (12 × 1024 = 12288 against 13 × 1024 = 13312), or logits one short of
    // the 151936-entry vocabulary.
    for (const auto& testCase : cases) {
        Qwen3BundleOptions options;
        options.decoderWinners = {helloId};
        options.logitCount = testCase.logitCount;
        options.encoderFramesPerWindow = testCase.framesPerWindow;
        options.bundleParameters.emplace(testCase.bundle + ".mlmodelc", testCase.parameters);
        // Loading into the same manager replaces the previous broken set, so each case meets only
        // its own fault.
        manager.loadModels(writeQwen3ModelSet(home.root() / "broken", options), platform::ml::ComputeUnits::cpuOnly);
        const auto error = errorThrownBy<Qwen3AsrError>(
            [&] { manager.transcribe(qwen3OneSecond, std::optional<std::string>(), 4); });
        EXPECT_STREQ(error.what(), testCase.description.c_str());
    }

    // A mel matrix must have exactly 128 rows, and the message names both counts.
    const auto fewRows = errorThrownBy<Qwen3AsrError>([&] {
        manager.transcribe(std::vector<std::vector<float>>(127, std::vector<float>(100)), std::nullopt, 4);
    });
    EXPECT_STREQ(fewRows.what(), "Generation failed: Mel spectrogram has 127 rows, expected 128");
}

}  // namespace
}  // namespace tessaro
