/*
 * Checks CtcKeywordSpotter end to end on models written per test into a temporary home. The
 * fixture builds a fresh spotter from given model options. Each test feeds audio with tokens
 * placed at chosen frames through computeWithStagedModels, computeLogProbsChunked or
 * spotKeywordsWithLogProbs, then compares the log-probability matrix, frame timing and detections
 * with values worked out from the window size. Other tests call applyLogSoftmax and
 * spotKeywordsFromLogProbs directly on hand-built matrices to pin normalization, term filtering,
 * score thresholds and the refusal of terms longer than a window.
 */
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/foundation/Json.h"
#include "platform/ml/MultiArrayDataType.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcKeywordSpotter.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/ThrownError.h"
#include "tests/support/vocabulary/CtcSpotterModels.h"

namespace tessaro::ctc_keyword_spotter_tests {
namespace {

namespace vocab = testing::vocabulary;
using platform::foundation::Json;
using platform::ml::MultiArrayDataType;

// Token ids placed in the scripted audio and named in terms; blank is the id the fixture hands
// every spotter as its blank class.
constexpr int cat = 1;
constexpr int dog = 2;
constexpr int blank = vocab::ctcSpotBlankId;

// Log-softmax of a row holding the spoken logit once and 0 in the seven other classes.
const double spokenLogProb = -std::log1p(7.0 * std::exp(-10.0));
// With the spoken class ten ahead of the seven others, spokenLogProb is about -0.00032 and
// otherLogProb about -10.00032; row checks hold them to 1e-4.
const double otherLogProb = -10.0 + spokenLogProb;

class CtcKeywordSpotterTest : public ::testing::Test {
protected:
    // Each call writes a new numbered folder (models1, models2, ...), so a case never reopens a
    // folder written with other options.
    CtcKeywordSpotter spotter(const vocab::CtcSpotModelOptions& options = {}) {
        const auto folder = vocab::writeCtcSpotModelFolder(home_.root() / ("models" + std::to_string(++folders_)), options);
        return CtcKeywordSpotter(vocab::openCtcSpotModels(folder), blank);
    }

    // Each row's largest class.
    static std::vector<int> winners(const CtcLogProbMatrix& logProbs) {
        // Ties keep the lower class, since only a strictly larger value moves best; an empty row
        // yields 0.
        std::vector<int> result;
        for (const auto& row : logProbs) {
            int best = 0;
            for (size_t c = 1; c < row.size(); ++c) {
                if (row[c] > row[static_cast<size_t>(best)]) best = static_cast<int>(c);
            }
            result.push_back(best);
        }
        return result;
    }

    // Asserts the model's class count first, then expects the spoken value only at token and the
    // unspoken value everywhere else.
    static void expectSpokenRow(const std::vector<float>& row, int token) {
        ASSERT_EQ(row.size(), static_cast<size_t>(vocab::ctcSpotClassCount));
        for (size_t c = 0; c < row.size(); ++c) {
            EXPECT_NEAR(row[c], static_cast<int>(c) == token ? spokenLogProb : otherLogProb, 1e-4) << "class " << c;
        }
    }

    testing::TemporaryHome home_;
    int folders_ = 0;
};

TEST_F(CtcKeywordSpotterTest, ScriptedShortWindowIsTrimmedToItsSamples) {
    // 16000 samples of a 150-frame window: ceil(16000 × 150 / 240000) = 10 rows of 0.1 s.
    const auto result = spotter().computeWithStagedModels(vocab::ctcSpotAudio(16000, {{3, cat}, {7, dog}}));
    // Counts cover only the 16000 given samples, not the padded rest of the window; 0.1 s is
    // 240000 samples over 150 frames, 1600 samples each at 16 kHz.
    EXPECT_EQ(result.totalFrames, 10);
    EXPECT_EQ(result.audioSamplesUsed, 16000);
    EXPECT_DOUBLE_EQ(result.frameDuration, 0.1);
    ASSERT_EQ(result.logProbs.size(), 10u);
    EXPECT_EQ(winners(result.logProbs), (std::vector<int>{blank, blank, blank, cat, blank, blank, blank, dog, blank, blank}));
    expectSpokenRow(result.logProbs[3], cat);
    expectSpokenRow(result.logProbs[0], blank);

    // A full window is not trimmed; a window of one sample keeps one row.
    const auto full = spotter().computeWithStagedModels(vocab::ctcSpotAudio(240000, {{149, cat}}));
    EXPECT_EQ(full.totalFrames, 150);
    EXPECT_DOUBLE_EQ(full.frameDuration, 0.1);
    EXPECT_EQ(winners(full.logProbs).back(), cat);
    // One sample gives ceil(1 × 150 / 240000) = 1 row.
    EXPECT_EQ(spotter().computeWithStagedModels({0.0f}).totalFrames, 1);
}

TEST_F(CtcKeywordSpotterTest, EveryAcceptedLayoutGivesTheSameMatrix) {
    const auto audio = vocab::ctcSpotAudio(48000, {{2, cat}, {20, dog}});
    // Default options give the reference matrix every layout below must reproduce.
    const auto reference = spotter().computeWithStagedModels(audio).logProbs;
    struct Case {
        const char* name;
        vocab::CtcSpotModelOptions options;
        double tolerance;
    };
    // Returns default options with one field changed by the given lambda.
    auto with = [](auto change) {
        vocab::CtcSpotModelOptions options;
        change(options);
        return options;
    };
    const Case cases[] = {
        {"audio [1, N]", with([](auto& o) { o.audioRank2 = true; }), 1e-6},
        {"audio in 16-bit floats", with([](auto& o) { o.audioType = MultiArrayDataType::float16; }), 1e-6},
        {"output [1, V, 1, T]", with([](auto& o) { o.encoderChannelsFirst = true; }), 1e-6},
        {"16-bit float logits", with([](auto& o) { o.logitType = MultiArrayDataType::float16; }), 1e-3},
        {"four-dimensional features take their length from dimension 2",
         with([](auto& o) {
             o.melRank4 = true;
             // A mel_length of 0 fails with three-dimensional features in
             // ModelFailuresGiveTheirErrors, so matching the reference here shows four-dimensional
             // features take their length from dimension 2 instead.
             o.melLengthOverride = 0;
         }),
         1e-6},
        {"mel_length absent: the features' last dimension",
         with([](auto& o) { o.bundleParameters["MelSpectrogram.mlmodelc"] = {{"dropOutputs", {"mel_length"}}}; }), 1e-6},
        {"the encoder declares input_1", with([](auto& o) { o.encoderDeclaresInput1 = true; }), 1e-6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto logProbs = spotter(c.options).computeWithStagedModels(audio).logProbs;
        ASSERT_EQ(logProbs.size(), reference.size());
        for (size_t t = 0; t < logProbs.size(); ++t) {
            // Only the float16 logits case uses the looser 1e-3, since those logits lose precision
            // before normalization.
            for (size_t v = 0; v < logProbs[t].size(); ++v) EXPECT_NEAR(logProbs[t][v], reference[t][v], c.tolerance);
        }
    }

    // Probabilities are normalized the same way: the same winners, rows summing to 1.
    vocab::CtcSpotModelOptions probabilities;
    probabilities.probabilityOutput = true;
    const auto normalized = spotter(probabilities).computeWithStagedModels(audio).logProbs;
    EXPECT_EQ(winners(normalized), winners(reference));
    for (const auto& row : normalized) {
        double sum = 0;
        // Exponentiating and summing each log row checks that it is a distribution, to 1e-5.
        for (const float value : row) sum += std::exp(value);
        EXPECT_NEAR(sum, 1.0, 1e-5);
    }
}

TEST_F(CtcKeywordSpotterTest, ModelFailuresGiveTheirErrors) {
    auto with = [](auto change) {
        vocab::CtcSpotModelOptions options;
        change(options);
        return options;
    };
    // Each pair is one broken model step and the exact processingFailed text it must raise; NaN,
    // 1e12 and -infinity fail the mel_length check just as 0 does.
    const std::pair<vocab::CtcSpotModelOptions, std::string> cases[] = {
        {with([](auto& o) { o.bundleParameters["MelSpectrogram.mlmodelc"] = {{"dropOutputs", {"melspectrogram_features"}}}; }),
         "ASR processing failed: Missing melspectrogram_features from CTC MelSpectrogram model"},
        {with([](auto& o) { o.melLengthOverride = 0; }), "ASR processing failed: Invalid mel_length for CTC encoder input"},
        {with([](auto& o) { o.melLengthOverride = std::nan(""); }),
         "ASR processing failed: Invalid mel_length for CTC encoder input"},
        {with([](auto& o) { o.melLengthOverride = 1e12; }),
         "ASR processing failed: Invalid mel_length for CTC encoder input"},
        {with([](auto& o) { o.melLengthOverride = -std::numeric_limits<double>::infinity(); }),
         "ASR processing failed: Invalid mel_length for CTC encoder input"},
        {with([](auto& o) { o.bundleParameters["AudioEncoder.mlmodelc"] = {{"dropOutputs", {"ctc_head_raw_output"}}}; }),
         "ASR processing failed: Missing CTC head output from encoder model (expected ctc_head_raw_output or "
         "ctc_head_output)"},
        {with([](auto& o) { o.encoderOutputShape = std::vector<int64_t>{1, 2, 3, 4, 5}; }),
         "ASR processing failed: Unexpected CTC output rank: [1, 2, 3, 4, 5]"},
    };
    const auto audio = vocab::ctcSpotAudio(16000, {{1, cat}});
    for (const auto& [options, message] : cases) {
        SCOPED_TRACE(message);
        const auto failing = spotter(options);
        const auto error = testing::errorThrownBy<ASRError>([&] { failing.computeWithStagedModels(audio); });
        EXPECT_EQ(error.kind(), ASRError::Case::processingFailed);
        EXPECT_EQ(std::string(error.what()), message);
        // The spotting entry point runs the same models, so it throws for every case too.
        EXPECT_THROW(failing.spotKeywordsWithLogProbs(audio, {}, std::nullopt), ASRError);
    }

    // An output without frames is an empty matrix, not a failure.
    const auto empty = spotter(with([](auto& o) { o.encoderOutputShape = std::vector<int64_t>{1, 0, 8}; }));
    const auto result = empty.computeWithStagedModels(audio);
    EXPECT_TRUE(result.logProbs.empty());
    // With zero rows frameDuration is 0 rather than a value derived from the window.
    EXPECT_EQ(result.frameDuration, 0.0);
}

TEST_F(CtcKeywordSpotterTest, LongAudioAveragesTheOverlappingFrames) {
    // 160 frames per window: 1500 samples (0.09375 s) per frame, an overlap of trunc(2 / 0.09375)
    // = 21 frames. The second window starts at sample 208000, between two frames of the first,
    // so a token said at its frame 5 (sample 215500) is heard by that window only.
    vocab::CtcSpotModelOptions options;
    options.framesPerWindow = 160;
    std::vector<float> audio(240001, 0.0f);
    // Marks cat at 208000 + 5 × 1500 = 215500; the first window's frame 143 starts at 214500, so
    // that sample lies inside it rather than at a frame start, and only the second window hears
    // it.
    audio[208000 + 5 * 1500] = cat + 1;
    const auto result = spotter(options).computeLogProbsChunked(audio);
    // 160 rows, then the second window's 22 rows (32001 samples) less the 21 it shares.
    EXPECT_EQ(result.totalFrames, 161);
    EXPECT_EQ(result.audioSamplesUsed, 240001);
    EXPECT_DOUBLE_EQ(result.frameDuration, 0.09375);
    // Row 144 = 139 + 5 joins the first window's frame 144 (blank) and the second window's frame 5
    // (cat), so cat and blank each average one spoken and one unspoken value.
    const auto& joined = result.logProbs[160 - 21 + 5];
    for (size_t c = 0; c < joined.size(); ++c) {
        const bool heard = static_cast<int>(c) == cat || static_cast<int>(c) == blank;
        EXPECT_NEAR(joined[c], heard ? (spokenLogProb + otherLogProb) / 2 : otherLogProb, 1e-4) << "class " << c;
    }
    // Row 143 is blank in both windows, so averaging leaves a plain blank row.
    expectSpokenRow(result.logProbs[160 - 21 + 4], blank);

    // A window whose rows are shorter is averaged over the joined rows' length: a class it lacks
    // keeps the joined value.
    options.shortWindowClassCount = 5;
    const auto mended = spotter(options).computeLogProbsChunked(audio);
    ASSERT_EQ(mended.totalFrames, 161);
    const double fiveWay = -std::log(5.0);  // the short window's rows: no class said, all alike
    // Row 139 is the first shared row: classes 0 to 4 average the first window's blank frame with
    // the short window's uniform -ln 5 ≈ -1.609, and classes 5 to 7 keep the first window's value.
    const auto& shared = mended.logProbs[160 - 21];
    ASSERT_EQ(shared.size(), 8u);
    for (size_t c = 0; c < shared.size(); ++c) {
        const double first = static_cast<int>(c) == blank ? spokenLogProb : otherLogProb;
        EXPECT_NEAR(shared[c], c < 5 ? (first + fiveWay) / 2 : first, 1e-4) << "class " << c;
    }
    // The last row comes only from the short window, so it keeps its 5 classes.
    EXPECT_EQ(mended.logProbs.back().size(), 5u);
    options.shortWindowClassCount.reset();

    // A first window without rows gives nothing, not even the sample count.
    vocab::CtcSpotModelOptions silent = options;
    silent.encoderOutputShape = std::vector<int64_t>{1, 0, 8};
    const auto nothing = spotter(silent).computeLogProbsChunked(audio);
    EXPECT_TRUE(nothing.logProbs.empty());
    EXPECT_EQ(nothing.totalFrames, 0);
    EXPECT_EQ(nothing.frameDuration, 0.0);
    // Even the sample count is 0, although 240001 samples were passed in.
    EXPECT_EQ(nothing.audioSamplesUsed, 0);

    // 240000 samples are one window; the spotter picks the chunked path only beyond it.
    EXPECT_EQ(spotter(options).spotKeywordsWithLogProbs(std::vector<float>(240000, 0.0f), {}, std::nullopt).totalFrames, 160);
    EXPECT_EQ(spotter(options).spotKeywordsWithLogProbs(audio, {}, std::nullopt).totalFrames, 161);
}

TEST_F(CtcKeywordSpotterTest, NormalizationAppliesTemperatureAndBlankBias) {
    const double ln3 = std::log(3.0);
    // log(e^x / sum): row {0, ln 3} gives {ln 1/4, ln 3/4}.
    const auto plain = CtcKeywordSpotter::applyLogSoftmax({{0.0f, static_cast<float>(ln3)}, {}}, 1, 1.0f, 0.5f);
    ASSERT_EQ(plain.size(), 2u);
    EXPECT_NEAR(plain[0][0], std::log(0.25), 1e-6);
    EXPECT_NEAR(plain[0][1], std::log(0.75) - 0.5, 1e-6);
    EXPECT_TRUE(plain[1].empty());
    // Temperature 2 halves the values first; a blank id beyond the row leaves it alone.
    const auto halved = CtcKeywordSpotter::applyLogSoftmax({{0.0f, static_cast<float>(2 * ln3)}}, 5, 2.0f, 0.5f);
    // Halving {0, 2 ln 3} gives {0, ln 3}, so the same quarter and three quarters come out,
    // without the bias.
    EXPECT_NEAR(halved[0][0], std::log(0.25), 1e-6);
    EXPECT_NEAR(halved[0][1], std::log(0.75), 1e-6);
}

TEST_F(CtcKeywordSpotterTest, SpotsATermScriptedAtKnownFrames) {
    // "cat" said at frame 3, "dog" at frame 7 of a 10-frame window of 0.1 s frames.
    const auto audio = vocab::ctcSpotAudio(16000, {{3, cat}, {7, dog}});
    CustomVocabularyContext vocabulary;
    // cat and "cat dog" give CTC ids directly; dog gives only tokenIds, which the spotter uses
    // when ctcTokenIds are absent.
    vocabulary.terms = {CustomVocabularyTerm("cat", 10.0f, std::nullopt, std::nullopt, std::vector<int>{cat}),
                        CustomVocabularyTerm("cat dog", 10.0f, std::nullopt, std::nullopt,
                                             std::vector<int>{cat, -1, dog}),
                        CustomVocabularyTerm("dog", 10.0f, std::nullopt, std::vector<int>{dog})};
    const auto result = spotter().spotKeywordsWithLogProbs(audio, vocabulary, std::nullopt);
    EXPECT_EQ(result.totalFrames, 10);
    EXPECT_DOUBLE_EQ(result.frameDuration, 0.1);
    // Detections come back in the vocabulary's term order, each scoring the spoken log-probability
    // over a one-frame span.
    ASSERT_EQ(result.detections.size(), 3u);
    const struct {
        const char* text;
        int startFrame;
    } expected[] = {{"cat", 3}, {"cat dog", 7}, {"dog", 7}};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(expected[i].text);
        const auto& d = result.detections[i];
        EXPECT_EQ(d.term.text(), expected[i].text);
        EXPECT_NEAR(d.score, spokenLogProb, 1e-4);
        EXPECT_EQ(d.totalFrames, 10);
        EXPECT_EQ(d.startFrame, expected[i].startFrame);
        EXPECT_EQ(d.endFrame, expected[i].startFrame + 1);
        EXPECT_NEAR(d.startTime, expected[i].startFrame * 0.1, 1e-9);
        // Times are frames × 0.1 s: cat spans 0.3 to 0.4 s, the other two 0.7 to 0.8 s.
        EXPECT_NEAR(d.endTime, d.startTime + 0.1, 1e-9);
    }
}

TEST_F(CtcKeywordSpotterTest, TermsAreFilteredAndHeldToTheirThresholds) {
    // Class 0 scores -11 and class 1 -12.5 on every frame.
    const CtcLogProbMatrix logProbs(8, std::vector<float>{-11.0f, -12.5f});
    const auto term = [](const char* text, std::optional<std::vector<int>> tokenIds,
                         std::optional<std::vector<int>> ctcTokenIds) {
        return CustomVocabularyTerm(text, std::nullopt, std::nullopt, std::move(tokenIds), std::move(ctcTokenIds));
    };
    struct Case {
        const char* name;
        CustomVocabularyTerm term;
        std::optional<float> minScore;
        bool detected;
    };
    // Case names state the rule under test. The tokens' -11 or -12.5 decides each case: -12.5
    // passes the default -15 and the -13 given for six tokens but fails -10, and -11 fails -10.
    const Case cases[] = {
        {"two characters: too short", term("ab", std::nullopt, std::vector<int>{0}), std::nullopt, false},
        {"three characters", term("abc", std::nullopt, std::vector<int>{0}), std::nullopt, true},
        {"empty ctcTokenIds do not fall back", term("abc", std::vector<int>{0}, std::vector<int>{}), std::nullopt, false},
        {"tokenIds when ctcTokenIds are absent", term("abc", std::vector<int>{0}, std::nullopt), std::nullopt, true},
        {"no tokens", term("abc", std::nullopt, std::nullopt), std::nullopt, false},
        {"default -15 whatever the length", term("abcd", std::nullopt, std::vector<int>{1, 1, 1, 1}), std::nullopt, true},
        {"-10 for one token", term("abc", std::nullopt, std::vector<int>{0}), -10.0f, false},
        {"-10 for three tokens", term("abc", std::nullopt, std::vector<int>{1, 1, 1}), -10.0f, false},
        {"-13 for six tokens", term("abcdef", std::nullopt, std::vector<int>{1, -1, 1, -1, 1, 1}), -10.0f, true},
    };
    const CtcKeywordSpotter idle = spotter();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CustomVocabularyContext vocabulary;
        vocabulary.terms = {c.term};
        // The result's totalFrames and frameDuration come from the given 8-row matrix and 0.25.
        const auto result = idle.spotKeywordsFromLogProbs(logProbs, 0.25, vocabulary, c.minScore);
        EXPECT_EQ(result.detections.size(), c.detected ? 1u : 0u);
        EXPECT_EQ(result.totalFrames, 8);
        EXPECT_EQ(result.frameDuration, 0.25);
    }

    // An empty matrix reports 0 frames and frameDuration 0, not the 0.5 passed in.
    const auto none = idle.spotKeywordsFromLogProbs({}, 0.5, {}, std::nullopt);
    EXPECT_EQ(none.frameDuration, 0.0);
    EXPECT_EQ(none.totalFrames, 0);
}

// A term of more tokens than one window has frames can never be found: it is refused with a
// warning naming it, and costs nothing however many tokens it has.
TEST_F(CtcKeywordSpotterTest, TermsLongerThanAWindowAreRefusedByName) {
    const auto term = [](const std::string& text, size_t tokens) {
        return CustomVocabularyTerm(text, std::nullopt, std::nullopt, std::nullopt, std::vector<int>(tokens, cat));
    };
    CustomVocabularyContext vocabulary;
    // 150 tokens fit the 150-frame window and draw no warning, though the 10 rows of audio cannot
    // match them; 151 and 1000000 are refused.
    vocabulary.terms = {term("fits a window", 150), term("one token too many", 151), term("hostile", 1000000),
                        term("cat", 1)};
    const auto audio = vocab::ctcSpotAudio(16000, {{3, cat}});  // 10 of the window's 150 rows
    testing::LogCapture capture;
    const auto result = spotter().spotKeywordsWithLogProbs(audio, vocabulary, std::nullopt);
    ASSERT_EQ(result.detections.size(), 1u);
    EXPECT_EQ(result.detections[0].term.text(), "cat");
    std::vector<std::string> warnings;
    // Keeps only the spotter's own category, so messages from other components cannot upset the
    // exact list.
    for (const auto& entry : capture.entries()) {
        if (entry.category == "CtcKeywordSpotter") warnings.push_back(entry.message);
    }
    EXPECT_EQ(warnings, (std::vector<std::string>{
                            "Term 'one token too many' has 151 CTC tokens, more than the 150 frames of one model "
                            "window; skipping",
                            "Term 'hostile' has 1000000 CTC tokens, more than the 150 frames of one model window; "
                            "skipping"}));

    // A matrix given by the caller is the window.
    CustomVocabularyContext nine;
    nine.terms = {term("nine tokens", 9)};
    testing::LogCapture given;
    EXPECT_TRUE(spotter().spotKeywordsFromLogProbs(CtcLogProbMatrix(8, std::vector<float>(8, -1.0f)), 0.1, nine,
                                                   std::nullopt)
                    .detections.empty());
    // Here the limit is the given matrix's 8 rows, not the model's 150 frames.
    EXPECT_EQ(given.entriesContaining("Term 'nine tokens' has 9 CTC tokens, more than the 8 frames").size(), 1u);
}

TEST_F(CtcKeywordSpotterTest, EmptyAudioRunsNoModel) {
    vocab::CtcSpotModelOptions failing;
    // The mel model fails any prediction, so an empty result without an error shows that empty
    // audio never reached the models.
    failing.bundleParameters["MelSpectrogram.mlmodelc"] = {{"failPrediction", "must not run"}};
    const auto result = spotter(failing).spotKeywordsWithLogProbs({}, {}, std::nullopt);
    EXPECT_TRUE(result.detections.empty());
    EXPECT_TRUE(result.logProbs.empty());
    EXPECT_EQ(result.frameDuration, 0.0);
    EXPECT_EQ(result.totalFrames, 0);
}

}  // namespace
}  // namespace tessaro::ctc_keyword_spotter_tests
