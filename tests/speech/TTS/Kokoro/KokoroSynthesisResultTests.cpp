/*
 * Checks the value types in KokoroSynthesizer's results: capacity lookup by variant,
 * Diagnostics::updating, and turning a ChunkInfoTemplate into a ChunkInfo once samples exist.
 */
#include <gtest/gtest.h>

#include "speech/TTS/Kokoro/KokoroSynthesizer+Results.h"

namespace tessaro {
namespace {

using Variant = ModelNames::TTS::Variant;
using Synth = KokoroSynthesizer;

TEST(KokoroSynthesisResult, CapacityFollowsTheVariantWhateverTheirOrder) {
    // A short capacity larger than the long one is still returned as given, by variant.
    const Synth::TokenCapacities capacities{124, 60};
    EXPECT_EQ(capacities.capacity(Variant::fiveSecond), 124);
    EXPECT_EQ(capacities.capacity(Variant::fifteenSecond), 60);
}

TEST(KokoroSynthesisResult, UpdatingReplacesOnlyTheSampleAndWavFigures) {
    const Synth::Diagnostics empty{{}, 7, 900, 4, 48};
    // updating returns a copy in which only the sample and WAV byte counts change; the lexicon
    // figures and footprints stay as they were.
    const Synth::Diagnostics updated = empty.updating(400, 244);
    EXPECT_TRUE(updated.variantFootprints.empty());
    EXPECT_EQ(updated.lexiconEntryCount, 7);
    EXPECT_EQ(updated.lexiconEstimatedBytes, 900);
    EXPECT_EQ(updated.audioSampleBytes, 400);
    EXPECT_EQ(updated.outputWavBytes, 244);

    const Synth::Diagnostics withFootprints{{{Variant::fifteenSecond, 1234}}, 1, 2, 3, 4};
    EXPECT_EQ(withFootprints.updating(5, 6).variantFootprints, withFootprints.variantFootprints);
}

TEST(KokoroSynthesisResult, TemplateBecomesChunkInfoWithSamplesBeforeTheVariant) {
    const Synth::ChunkInfoTemplate chunkTemplate{2, "a b.", 2, {"a", "b"}, {"a", "b", "."}, 0, 5,
                                                 Variant::fifteenSecond, 40};
    // The template's trailing 40 is not carried into ChunkInfo, and the samples take their place
    // just before the variant.
    const Synth::ChunkInfo info = chunkTemplate.withSamples({0.5f, -0.5f});
    const Synth::ChunkInfo expected{2, "a b.", 2, {"a", "b"}, {"a", "b", "."}, 0, 5, {0.5f, -0.5f},
                                    Variant::fifteenSecond};
    EXPECT_EQ(info, expected);
}

}  // namespace
}  // namespace tessaro
