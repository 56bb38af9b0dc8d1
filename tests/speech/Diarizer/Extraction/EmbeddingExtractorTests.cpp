/*
 * These tests drive EmbeddingExtractor against a synthetic ML backend that records each model
 * call, filtered here by the model name. Each test writes a fresh embedding bundle, with optional
 * faults, into a temporary home and loads it. The extractor is checked four ways. Masks whose sum
 * is under the threshold get zero embeddings without a run. Short audio and its mask are tiled in
 * step to the model's fixed input size. Missing or wrongly sized outputs become zeros. Masks of
 * unequal length fail before any model run.
 */
#include "speech/Diarizer/Extraction/EmbeddingExtractor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "speech/Diarizer/DiarizerError.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/ThrownError.h"
#include "tests/support/diarizer/OnlineDiarizerModels.h"
#include "tests/support/ml/SyntheticBackend.h"

namespace tessaro {
namespace {

using platform::ml::Model;
using platform::ml::MultiArray;
using testing::SyntheticBackend;
namespace script = testing::diarizer;

// Values cycle from 1 to 100000 and are never zero, so every read-back sample shows where it came
// from and zero padding stands out.
std::vector<float> embeddingRampSamples(size_t count) {
    std::vector<float> samples(count);
    for (size_t i = 0; i < count; ++i) samples[i] = static_cast<float>(i % 100000) + 1.0f;
    return samples;
}

// A zero embedding of the online size, 256 values, is what the extractor returns in place of a
// real one.
bool isZeroOnlineEmbedding(const std::vector<float>& embedding) {
    return embedding.size() == 256 && std::all_of(embedding.begin(), embedding.end(), [](float v) { return v == 0; });
}

class EmbeddingExtractorTest : public ::testing::Test {
protected:
    // install() hands back the shared backend. Clearing it means each test only counts its own
    // calls.
    void SetUp() override { SyntheticBackend::install().clearRecordedCalls(); }
    // Each call writes its bundle into a new numbered directory, so bundles with different options
    // never share a path.
    EmbeddingExtractor extractor(const script::EmbeddingModelOptions& options = {}) {
        return EmbeddingExtractor(Model::load(script::writeEmbeddingBundle(home.root() / std::to_string(++bundles), options)));
    }
    static std::vector<SyntheticBackend::RecordedCall> calls() {
        return SyntheticBackend::install().recordedCalls("wespeaker_v2");
    }
    static MultiArray recordedInput(const std::string& name) {
        // The input is taken from the most recent recorded call.
        return calls().back().inputs.featureValue(name)->multiArrayValue().value();
    }

    testing::TemporaryHome home;
    int bundles = 0;
};

TEST_F(EmbeddingExtractorTest, MasksBelowTheThresholdGetZerosWithoutAModelRun) {
    auto embeddings = extractor();
    const std::vector<float> audio(160000, script::frameLevel(0, 3));
    std::vector<float> nine(589, 0.0f), ten(589, 0.0f);
    std::fill_n(nine.begin(), 9, 1.0f);
    std::fill_n(ten.begin() + 100, 10, 1.0f);
    struct Case {
        const char* name;
        std::vector<std::vector<float>> masks;
        std::vector<bool> zero;
    };
    // Against the threshold of 10, a mask summing to 9 gets zeros and one summing to exactly 10 is
    // embedded, so the threshold is inclusive.
    const std::vector<Case> cases = {
        {"no masks", {}, {}},
        {"sum 9", {nine}, {true}},
        {"sum 10", {ten}, {false}},
        {"only the second", {nine, ten, std::vector<float>(589, 0.0f)}, {true, false, true}},
    };
    for (const auto& c : cases) {
        SyntheticBackend::install().clearRecordedCalls();
        const auto result = embeddings.getEmbeddings(audio, c.masks, 10.0f);
        ASSERT_EQ(result.size(), c.zero.size()) << c.name;
        for (size_t i = 0; i < result.size(); ++i) {
            EXPECT_EQ(isZeroOnlineEmbedding(result[i]), c.zero[i]) << c.name << ", mask " << i;
        }
        // Each mask that reaches the threshold costs exactly one model run. A zeroed mask costs
        // none.
        EXPECT_EQ(calls().size(), static_cast<size_t>(std::count(c.zero.begin(), c.zero.end(), false))) << c.name;
    }
    // Voice 3 alone lies along its own axis.
    EXPECT_FLOAT_EQ(embeddings.getEmbeddings(audio, {ten}, 10.0f)[0][30], 1.0f);
}

TEST_F(EmbeddingExtractorTest, ShortAudioAndItsMaskAreRepeatedInStep) {
    auto embeddings = extractor();
    std::vector<float> mask(589);
    std::iota(mask.begin(), mask.end(), 1.0f);
    struct Case {
        size_t samples;
        int64_t validFrames;
    };
    // Sample positions are compared modulo the audio length, capped at 160000. With 80000 samples,
    // position 80000 holds audio[0]. With no audio the row is all zeros. The valid frame counts
    // are 589, 295, 0 and 589.
    for (const Case& c : {Case{160000, 589}, Case{80000, 295}, Case{0, 0}, Case{500000, 589}}) {
        const auto audio = embeddingRampSamples(c.samples);
        embeddings.getEmbeddings(audio, {mask}, 10.0f);
        const MultiArray waveform = recordedInput("waveform");
        const MultiArray maskInput = recordedInput("mask");
        const float* row = waveform.data<float>();
        for (int64_t i : {int64_t{0}, int64_t{79999}, int64_t{80000}, int64_t{159999}}) {
            const float expected = c.samples == 0 ? 0.0f : audio[static_cast<size_t>(i) % std::min<size_t>(c.samples, 160000)];
            EXPECT_EQ(row[i], expected) << c.samples << " samples, position " << i;
        }
        if (c.samples > 480000) {
            EXPECT_EQ(row[479999], audio[479999]);  // rows 1 and 2 continue the audio; the rest is dropped
        }
        for (int64_t f = 0; f < 589; ++f) {
            // The mask repeats every validFrames frames, so with 295 valid frames, frame 295 reads
            // mask[0].
            const float expected = c.validFrames == 0 ? 0.0f : mask[static_cast<size_t>(f % c.validFrames)];
            ASSERT_EQ(maskInput.value({0, f}), expected) << c.samples << " samples, frame " << f;
            // Only the first mask row carries the mask, and the second row stays zero.
            ASSERT_EQ(maskInput.value({1, f}), 0.0);
        }
    }
}

TEST_F(EmbeddingExtractorTest, UnusableOutputsGiveZerosAndUnequalMasksFailBeforeAnyRun) {
    const std::vector<float> audio(160000, script::frameLevel(0, 2));
    const std::vector<float> mask(589, 1.0f);
    for (const auto& options : {script::EmbeddingModelOptions{.missingOutput = true},
                                script::EmbeddingModelOptions{.outputLength = 100}}) {
        auto embeddings = extractor(options);
        EXPECT_TRUE(isZeroOnlineEmbedding(embeddings.getEmbeddings(audio, {mask}, 10.0f).at(0)));
    }

    auto embeddings = extractor();
    SyntheticBackend::install().clearRecordedCalls();
    // Masks of 589 and 600 frames are refused as processingFailed, and no call is recorded, so the
    // check happens before any run.
    const auto error = testing::errorThrownBy<DiarizerError>(
        [&] { embeddings.getEmbeddings(audio, {mask, std::vector<float>(600, 1.0f)}, 10.0f); });
    EXPECT_EQ(error.kind(), DiarizerError::Case::processingFailed);
    EXPECT_TRUE(calls().empty());
}

}  // namespace
}  // namespace tessaro
