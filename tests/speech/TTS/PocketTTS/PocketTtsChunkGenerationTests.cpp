/*
 * Tests the per-chunk generation helpers of PocketTtsSynthesizer. These are token embedding with
 * clamping, the frame cap taken from the word count, the single-frame model inputs, and
 * generateChunkFrames run by the synthetic backend over packs written to a temporary home. The
 * frame-loop fixture builds a fresh pack for each run and loads the models and a generation state.
 * It then counts the frames the callback receives and the flow decoder calls the backend records.
 * End of speech is scripted per step through EosScript, so each case fixes exactly where the loop
 * must stop.
 */
#include <bit>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/concurrency/CancellationScope.h"
#include "speech/TTS/PocketTTS/Assets/PocketTtsConstantsLoader.h"
#include "speech/TTS/PocketTTS/PocketTTSError.h"
#include "speech/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/ThrownError.h"
#include "tests/support/ml/SyntheticBackend.h"
#include "tests/support/tts/PocketTtsLanguagePack.h"
#include "tests/support/tts/SentencePieceModelWriter.h"

namespace tessaro {
namespace {

namespace fs = std::filesystem;
using platform::ml::MultiArray;
using testing::pocket_tts::EosScript;
using Synthesizer = PocketTtsSynthesizer;

// A table of `rows` rows, row r holding r + j / 1024 at column j.
PocketTtsConstantsBundle generationConstants(int64_t rows) {
    std::vector<float> table(static_cast<size_t>(rows * 1024));
    // i / 1024 is integer division and gives the row, while i % 1024 / 1024 gives the fraction;
    // for rows = 3, index 2050 holds 2 + 2/1024. With rows = 0 the table is empty.
    for (size_t i = 0; i < table.size(); ++i) table[i] = static_cast<float>(i / 1024) + static_cast<float>(i % 1024) / 1024;
    // The 32 bos values are all 0.5, and the tokenizer comes from the character-level test model.
    return {std::vector<float>(32, 0.5f), std::move(table), SentencePieceTokenizer(testing::characterSentencePieceModel())};
}

TEST(PocketTtsChunkGeneration, EmbedsTokenRowsAndClampsIdsOutsideTheTableWithOneWarningEach) {
    const auto constants = generationConstants(3);
    const testing::LogCapture log;
    // Three rows make ids 0, 1 and 2 valid, and 3 and -2 fall outside. The repeated in-range id 1
    // must add no warning.
    const auto rows = Synthesizer::embedTokens({1, 3, -2, 0, 1}, constants);

    ASSERT_EQ(rows.size(), 5u);
    const std::vector<float> expectedFirstValues{1, 2, 0, 0, 1};  // 3 -> last row, -2 -> first row
    for (size_t r = 0; r < rows.size(); ++r) {
        ASSERT_EQ(rows[r].size(), 1024u);
        EXPECT_EQ(rows[r][0], expectedFirstValues[r]) << "row " << r;
        // On rows below 4, every column value is a multiple of 1/1024, so r + 1023/1024 is exact
        // in float and plain equality holds.
        EXPECT_EQ(rows[r][1023], expectedFirstValues[r] + 1023.0f / 1024) << "row " << r;
    }
    const auto text = log.standardErrorText();
    const auto line = [](const std::string& id) {
        return testing::consoleLine("WARN", "PocketTtsSynthesizer", "Token ID " + id + " out of range [0, 3), clamping");
    };
    EXPECT_NE(text.find(line("3")), std::string::npos) << text;
    EXPECT_NE(text.find(line("-2")), std::string::npos) << text;
    size_t warnings = 0;
    // Searching again from at + 1 counts each occurrence once, so exactly two means one warning
    // per out-of-range id and none for the valid ones.
    for (size_t at = text.find("out of range"); at != std::string::npos; at = text.find("out of range", at + 1)) ++warnings;
    EXPECT_EQ(warnings, 2u) << text;
}

TEST(PocketTtsChunkGeneration, EmbedsNoIdsAsNoRowsAndRejectsATableWithoutRows) {
    // No ids never touch the table, so an empty table is accepted here.
    EXPECT_TRUE(Synthesizer::embedTokens({}, generationConstants(0)).empty());
    // One id against zero rows leaves no row to clamp to, which is a processing failure rather
    // than a warning.
    const auto error = testing::errorThrownBy<PocketTTSError>([] { Synthesizer::embedTokens({0}, generationConstants(0)); });
    EXPECT_EQ(error.kind(), PocketTTSError::Case::processingFailed);
}

TEST(PocketTtsChunkGeneration, FrameCapIsWordsPlusTwoTimesTwelveAndAHalf) {
    struct Case {
        const char* text;
        int64_t frames;
    };
    // The cap is (words + 2) * 12.5 with the fraction dropped: zero words give 25, one word gives
    // 37.5 -> 37, two give 50 and ten give 150. Whitespace-only text counts no words, and a run of
    // spaces counts as one separator.
    const Case cases[] = {{"", 25},
                          {"   ", 25},
                          {"Hello.", 37},
                          {"a\tb\nc", 37},  // only the space separates words
                          {"  two   words ", 50},
                          {"one two three four five six seven eight nine ten", 150}};
    for (const auto& c : cases) EXPECT_EQ(Synthesizer::estimateMaxFrames(c.text), c.frames) << "'" << c.text << "'";
}

TEST(PocketTtsChunkGeneration, MakesTheModelInputsOfTheFrameLoop) {
    const MultiArray nan = Synthesizer::createNaNSequence();
    EXPECT_EQ(nan.shape(), (std::vector<int64_t>{1, 1, 32}));
    // Bits are compared instead of testing isnan, so every element must carry this one NaN
    // encoding.
    for (int64_t i = 0; i < nan.count(); ++i) EXPECT_EQ(std::bit_cast<uint32_t>(nan.data<float>()[i]), 0x7FC00000u);

    std::vector<float> latent(40);
    for (size_t i = 0; i < latent.size(); ++i) latent[i] = static_cast<float>(i) - 3.5f;
    const MultiArray sequence = Synthesizer::createSequenceFromLatent(latent);
    EXPECT_EQ(sequence.shape(), (std::vector<int64_t>{1, 1, 32}));
    // Only the first 32 of the 40 latent values reach the sequence, and the rest are ignored.
    for (int64_t i = 0; i < 32; ++i) EXPECT_EQ(sequence.data<float>()[i], latent[static_cast<size_t>(i)]);

    const MultiArray bos = Synthesizer::createBosEmbedding(std::vector<float>(latent.begin(), latent.begin() + 32));
    EXPECT_EQ(bos.shape(), (std::vector<int64_t>{32}));
    EXPECT_EQ(bos.data<float>()[31], latent[31]);

    // Unary + turns each captureless lambda into a plain function pointer so both fit one
    // initializer_list. The sequence needs at least 32 values, so 31 fails, while the bos
    // embedding needs exactly 32, so 33 fails.
    for (const auto& call : {+[] { Synthesizer::createSequenceFromLatent(std::vector<float>(31)); },
                             +[] { Synthesizer::createBosEmbedding(std::vector<float>(33)); }}) {
        EXPECT_EQ(testing::errorThrownBy<PocketTTSError>(call).kind(), PocketTTSError::Case::processingFailed);
    }
}

// The frame loop of one chunk over the synthetic pack, end of speech scripted by step.
class PocketTtsFrameLoopTest : public ::testing::Test {
protected:
    // Collects what one chunk produced: the step number of each frame passed to the callback, the
    // loop's return value, and the flow decoder calls recorded during it.
    struct Run {
        std::vector<int64_t> steps;
        bool completed = false;
        size_t flowDecoderCalls = 0;
    };

    Run run(const std::string& text, const EosScript& eos) {
        // A new folder for each call keeps packs with different EOS scripts from overwriting each
        // other within one test.
        const fs::path folder = home_.root() / ("pack" + std::to_string(packs_++));
        testing::pocket_tts::writeLanguagePack(folder, {.eosScript = eos});
        const auto models = testing::pocket_tts::loadGenerationModels(folder);
        auto state = testing::pocket_tts::makeGenerationState(folder, models.mimiKeys, 7);
        auto cache = Synthesizer::emptyKVCacheState(6);
        const auto normalized = Synthesizer::normalizeText(text);
        // Recordings are cleared after the models load, so flowDecoderCalls counts only the calls
        // the frame loop makes.
        testing::SyntheticBackend::install().clearRecordedCalls();
        Run result;
        // The frame cap comes from the raw text, while the frames allowed after end of speech are
        // the normalized text's framesAfterEos plus 2.
        result.completed = Synthesizer::generateChunkFrames(
            cache, models, state, Synthesizer::estimateMaxFrames(text), normalized.framesAfterEos + 2, "Test chunk 1",
            [&](std::vector<float> samples, int64_t step) {
                EXPECT_EQ(samples.size(), 1920u);
                result.steps.push_back(step);
            });
        result.flowDecoderCalls = testing::SyntheticBackend::install().recordedCalls("flow_decoder").size();
        return result;
    }

    testing::TemporaryHome home_;
    int packs_ = 0;
};

TEST_F(PocketTtsFrameLoopTest, EndsAFixedNumberOfFramesAfterEndOfSpeechOrAtTheCap) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::string tenWords = "one two three four five six seven eight nine ten";
    struct Case {
        const char* name;
        std::string text;
        EosScript eos;
        int64_t frames;
    };
    // Frames run through the end-of-speech step plus the allowance after it. Five words allow 3,
    // so EOS at step 0 gives steps 0-2 and EOS at step 6 gives 9 frames; four words allow 5. A
    // scripted -3.9 ends speech, while exactly -4.0 and NaN do not, which leaves one word at its
    // cap of 37. EOS at step 35 leaves too few steps before the cap, so 37 frames come out either
    // way.
    const Case cases[] = {
        {"end of speech at step 0, five words", "one two three four five", {0, -3.9f}, 3},
        {"end of speech at step 0, four words", "one two three four", {0, -3.9f}, 5},
        {"end of speech at step 6, five words", "one two three four five", {6, -3.9f}, 9},
        {"exactly -4.0 is not end of speech", "word", {0, -4.0f, -4.0f}, 37},
        {"NaN is not end of speech", "word", {0, nan, nan}, 37},
        {"never, no words", "", EosScript::never(), 25},
        {"never, one word", "word", EosScript::never(), 37},
        {"never, ten words", tenWords, EosScript::never(), 150},
        {"end of speech too late for the cap", "word", {35, -3.9f}, 37},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Run result = run(c.text, c.eos);
        EXPECT_TRUE(result.completed);
        // Steps must be numbered 0, 1, 2 ... with no gap, and completion is true whether the loop
        // stopped after end of speech or at the cap.
        ASSERT_EQ(static_cast<int64_t>(result.steps.size()), c.frames);
        for (size_t i = 0; i < result.steps.size(); ++i) EXPECT_EQ(result.steps[i], static_cast<int64_t>(i));
        // The step that ends a chunk after end of speech makes no frame: no flow decoding for it.
        EXPECT_EQ(result.flowDecoderCalls, 8 * result.steps.size());
    }
}

TEST_F(PocketTtsFrameLoopTest, LogsTheEndOfSpeechStepOnce) {
    const testing::LogCapture log;
    run("one two three four five", {4, -3.9f});
    EXPECT_EQ(log.entriesContaining("Test chunk 1 EOS at step 4").size(), 1u);
    // The second count ensures that no other step logged end of speech, even though frames keep
    // coming after step 4.
    EXPECT_EQ(log.entriesContaining("EOS at step").size(), 1u);
}

TEST_F(PocketTtsFrameLoopTest, StopsBeforeTheNextStepOnceTheTaskIsCancelled) {
    const fs::path folder = home_.root() / "pack";
    testing::pocket_tts::writeLanguagePack(folder, {.eosScript = EosScript::never()});
    const auto models = testing::pocket_tts::loadGenerationModels(folder);
    auto state = testing::pocket_tts::makeGenerationState(folder, models.mimiKeys, 7);
    auto cache = Synthesizer::emptyKVCacheState(6);
    platform::concurrency::CancellationScope scope;
    std::vector<int64_t> steps;
    const bool completed = scope.run([&] {
        // The cap of 25 and the allowance of 3 are passed directly, and EOS never occurs, so only
        // cancellation can end the loop early.
        return Synthesizer::generateChunkFrames(cache, models, state, 25, 3, "Test chunk 1",
                                                [&](std::vector<float>, int64_t step) {
                                                    steps.push_back(step);
                                                    // Cancelling inside the step 2 callback must stop
                                                    // the loop before step 3 starts.
                                                    if (step == 2) scope.cancel();
                                                });
    });
    // A cancelled loop reports that it did not complete.
    EXPECT_FALSE(completed);
    EXPECT_EQ(steps, (std::vector<int64_t>{0, 1, 2}));
}

}  // namespace
}  // namespace tessaro
