/*
 * Drives SegmentationProcessor::getSegments against segmentation bundles written into a temporary
 * home and run by a SyntheticBackend, which records each call so the tests can read back the audio
 * the model received. The script helpers fill frame ranges of the input audio with class levels
 * that the synthetic model turns into per-frame scores over seven powerset classes. The tests
 * cover cutting and zero-padding of the slice to the chunk size, decoding of those classes into
 * three speaker activities under several output layouts, agreement of the optimised and fallback
 * decoders, and a processingFailed error for unusable outputs.
 */
#include "speech/Diarizer/Segmentation/SegmentationProcessor.h"

#include <gtest/gtest.h>

#include <random>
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
using testing::SyntheticBackend;
namespace script = testing::diarizer;

class SegmentationProcessorTest : public ::testing::Test {
protected:
    // Each call writes a new bundle under its own numbered directory, so bundles with different
    // options do not overwrite each other.
    Model model(const script::SegmentationModelOptions& options = {}) {
        return Model::load(script::writeSegmentationBundle(home.root() / std::to_string(++bundles), options));
    }
    // Reads the "audio" input of the most recent recorded call as a flat float vector.
    static std::vector<float> recordedAudio() {
        const auto calls = SyntheticBackend::install().recordedCalls("pyannote_segmentation");
        const auto audio = calls.back().inputs.featureValue("audio")->multiArrayValue().value();
        return {audio.data<float>(), audio.data<float>() + audio.count()};
    }

    testing::TemporaryHome home;
    int bundles = 0;
    SegmentationProcessor processor;
};

TEST_F(SegmentationProcessorTest, SliceIsCutOrZeroPaddedToTheChunkSize) {
    const Model segmentation = model();
    struct Case {
        size_t samples;
        size_t copied;
    };
    // Three cases: an empty slice gives all zeros, 80000 samples are copied and then padded, and
    // 200000 samples are cut to 160000.
    for (const Case& c : {Case{0, 0}, Case{80000, 80000}, Case{200000, 160000}}) {
        std::vector<float> slice(c.samples);
        // The values 1 to 7 are never zero, so a copied region cannot be mistaken for padding.
        for (size_t i = 0; i < slice.size(); ++i) slice[i] = 1.0f + static_cast<float>(i % 7);
        const auto [segments, outputs] = processor.getSegments(slice, segmentation, 160000);
        ASSERT_EQ(segments.size(), 1u);
        // One chunk of 589 frames comes back whatever the slice length.
        EXPECT_EQ(segments[0].size(), 589u);
        EXPECT_TRUE(outputs.featureValue("segments").has_value());
        const auto audio = recordedAudio();
        ASSERT_EQ(audio.size(), 160000u);
        EXPECT_TRUE(std::equal(audio.begin(), audio.begin() + static_cast<long>(c.copied), slice.begin()));
        EXPECT_TRUE(std::all_of(audio.begin() + static_cast<long>(c.copied), audio.end(), [](float v) { return v == 0; }))
            << c.samples;
    }
}

TEST_F(SegmentationProcessorTest, FramesDecodeToTheSpeakersOfTheirClassWhateverTheOutputLayout) {
    std::vector<float> audio(160000, 0.0f);
    script::setFrames(audio, 0, 10, 20, script::classLevel(5));
    script::setFrames(audio, 0, 20, 30, script::classLevel(1));
    script::setFrames(audio, 0, 30, 40, script::classLevel(4));
    script::setFrames(audio, 0, 40, 50, script::classLevel(6));
    // Each row is the expected activity of the three speakers in one block of ten frames. Block 0
    // keeps the zero audio and decodes to no speaker, class 1 gives {1, 0, 0}, class 4 gives {1,
    // 1, 0}, class 5 gives {1, 0, 1} and class 6 gives {0, 1, 1}.
    const std::vector<std::vector<float>> expected = {{0, 0, 0}, {1, 0, 1}, {1, 0, 0}, {1, 1, 0}, {0, 1, 1}};
    struct Case {
        const char* name;
        script::SegmentationModelOptions options;
        std::vector<std::vector<float>> expected;
    };
    const std::vector<Case> cases = {
        {"dense", {}, expected},
        {"padded strides", {.paddedStrides = true}, expected},
        // Classes 1 and 4 tie on the class-1 and class-4 frames: the lower class wins.
        {"tie of 1 and 4", {.tiedClasses = {1, 4}}, {{0, 0, 0}, {1, 0, 1}, {1, 0, 0}, {1, 0, 0}, {0, 1, 1}}},
    };
    for (const auto& c : cases) {
        const auto segments = processor.getSegments(audio, model(c.options), 160000).first;
        for (size_t block = 0; block < c.expected.size(); ++block) {
            // Frame block × 10 + 5 is the middle of each block, away from its edges.
            EXPECT_EQ(segments[0][block * 10 + 5], c.expected[block]) << c.name << ", frame " << block * 10 + 5;
        }
    }
}

TEST_F(SegmentationProcessorTest, OptimisedAndFallbackDecodersAgree) {
    std::mt19937 random(7);
    std::uniform_int_distribution<int> score(0, 3);  // small range, so ties are common
    std::vector<std::vector<float>> frames(300, std::vector<float>(7));
    for (auto& frame : frames) {
        for (auto& value : frame) value = static_cast<float>(score(random));
    }
    // A single chunk of 300 frames with seven scores each.
    const SegmentationValues scores = {frames};
    const auto optimised = processor.powersetConversionOptimized(scores);
    // The optimised decoder is a member and the fallback is static; they must give identical
    // results, ties included.
    EXPECT_EQ(optimised, SegmentationProcessor::powersetConversionFallback(scores));
    // A frame with no scores decodes to silence. In {0, 1, 1, 0, 1, 0, 0}, classes 1, 2 and 4 tie
    // at 1 and the first of them, class 1, wins, giving {1, 0, 0}.
    EXPECT_EQ(SegmentationProcessor::powersetConversionFallback({{{}, {0, 1, 1, 0, 1, 0, 0}}}),
              (SegmentationValues{{{0, 0, 0}, {1, 0, 0}}}));
}

// A missing output, a rank-2 output, an output with zero frames and an output with eight classes
// are each refused. The detail text prints the shape as the model returned it.
TEST_F(SegmentationProcessorTest, UnusableOutputsFailWithTheirShape) {
    struct Case {
        const char* name;
        script::SegmentationModelOptions options;
        std::string detail;
    };
    const std::vector<Case> cases = {
        {"missing", {.missingOutput = true}, "Missing segments output from segmentation model"},
        {"rank 2", {.outputShape = {589, 7}}, "Unexpected segments output shape [589, 7]"},
        {"no frame", {.outputShape = {1, 0, 7}}, "Unexpected segments output shape [1, 0, 7]"},
        {"eight classes", {.outputShape = {1, 589, 8}}, "Unexpected segments output shape [1, 589, 8]"},
    };
    // Every sample sits at the class-1 level; only the output options differ between cases.
    const std::vector<float> audio(160000, script::classLevel(1));
    for (const auto& c : cases) {
        const Model segmentation = model(c.options);
        const auto error = testing::errorThrownBy<DiarizerError>([&] { processor.getSegments(audio, segmentation, 160000); });
        EXPECT_EQ(error.kind(), DiarizerError::Case::processingFailed) << c.name;
        EXPECT_EQ(error.detail(), c.detail) << c.name;
    }
}

}  // namespace
}  // namespace tessaro
