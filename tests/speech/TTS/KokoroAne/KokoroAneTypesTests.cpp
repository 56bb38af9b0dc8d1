/*
 * Checks the KokoroAne value types against fixed tables: each error factory's case and message
 * text, the seven stages' raw names and model bundle names in running order, the per-stage
 * compute-unit presets, the two language variants, and the arithmetic of a synthesis result and
 * its per-stage timings. The tables are walked by index, so position i of each expected list must
 * line up with KokoroAneStage::allCases()[i]. The compute-unit and timing tests depend on that
 * same ordering.
 */
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "speech/TTS/KokoroAne/KokoroAneComputeUnits.h"
#include "speech/TTS/KokoroAne/KokoroAneConstants.h"
#include "speech/TTS/KokoroAne/KokoroAneError.h"
#include "speech/TTS/KokoroAne/KokoroAneStage.h"
#include "speech/TTS/KokoroAne/KokoroAneVariant.h"
#include "speech/TTS/KokoroAne/Pipeline/KokoroAneSynthesizer.h"

namespace tessaro {
namespace {

using Units = platform::ml::ComputeUnits;

// Each row pairs a factory call with the case it must report and its exact what() text, so any
// change to message wording shows up here. The predictionFailed row shows the wrapped exception's
// own message being appended after the stage name.
TEST(KokoroAneErrorTest, EveryCaseHasItsDescription) {
    const struct {
        KokoroAneError error;
        KokoroAneError::Case kind;
        std::string description;
    } cases[] = {
        {KokoroAneError::modelNotLoaded("KokoroTail.mlmodelc"), KokoroAneError::Case::modelNotLoaded,
         "KokoroAne model 'KokoroTail.mlmodelc' not loaded. Call initialize() first."},
        {KokoroAneError::downloadFailed("Invalid voice name: !"), KokoroAneError::Case::downloadFailed,
         "KokoroAne download failed: Invalid voice name: !"},
        {KokoroAneError::vocabMissing("/m/ANE/vocab.json"), KokoroAneError::Case::vocabMissing,
         "KokoroAne vocab.json not found at /m/ANE/vocab.json."},
        {KokoroAneError::vocabParseFailed("/m/vocab.json", "expected top-level JSON object"),
         KokoroAneError::Case::vocabParseFailed,
         "KokoroAne vocab.json at /m/vocab.json is malformed: expected top-level JSON object"},
        {KokoroAneError::voicePackMissing("/m/af.bin"), KokoroAneError::Case::voicePackMissing,
         "KokoroAne voice pack not found at /m/af.bin."},
        {KokoroAneError::invalidVoicePack("expected 130560 fp32 elements, got 0"), KokoroAneError::Case::invalidVoicePack,
         "KokoroAne voice pack is invalid: expected 130560 fp32 elements, got 0"},
        {KokoroAneError::phonemeSequenceTooLong(511), KokoroAneError::Case::phonemeSequenceTooLong,
         "KokoroAne phoneme sequence has 511 characters (max 510)."},
        {KokoroAneError::inputProcessingFailed("(empty input)"), KokoroAneError::Case::inputProcessingFailed,
         "KokoroAne input processing failed: (empty input)"},
        {KokoroAneError::acousticFramesExceedCap(2001, 2000), KokoroAneError::Case::acousticFramesExceedCap,
         "KokoroAne PostAlbert produced T_a=2001 frames > MAX_FRAMES=2000. Chunk the input."},
        {KokoroAneError::predictionFailed("postAlbert", std::make_exception_ptr(std::runtime_error("no memory"))),
         KokoroAneError::Case::predictionFailed, "KokoroAne stage 'postAlbert' failed: no memory"},
        {KokoroAneError::unexpectedOutputShape("tail", "MLMultiArray for 'audio'", "nil"),
         KokoroAneError::Case::unexpectedOutputShape,
         "KokoroAne stage 'tail' returned unexpected shape (expected MLMultiArray for 'audio', got nil)."},
        {KokoroAneError::audioConversionFailed("bad rate"), KokoroAneError::Case::audioConversionFailed,
         "KokoroAne audio conversion failed: bad rate"},
    };
    // Both kind() and what() are compared for every row, and the loop goes on through later rows
    // after a mismatch.
    for (const auto& [error, kind, description] : cases) {
        EXPECT_EQ(error.kind(), kind);
        EXPECT_STREQ(error.what(), description.c_str());
    }
    // The maximum printed is always the vocabulary's, whatever the count.
    EXPECT_STREQ(KokoroAneError::phonemeSequenceTooLong(9000).what(),
                 "KokoroAne phoneme sequence has 9000 characters (max 510).");
}

// The list order is the running order, so allCases() must put albert first and tail last, and both
// names are checked at the same index.
TEST(KokoroAneStageTest, RawValuesAndBundleNamesInRunningOrder) {
    const std::vector<std::pair<std::string, std::string>> expected{
        {"albert", "KokoroAlbert.mlmodelc"},     {"postAlbert", "KokoroPostAlbert.mlmodelc"},
        {"alignment", "KokoroAlignment.mlmodelc"}, {"prosody", "KokoroProsody.mlmodelc"},
        {"noise", "KokoroNoise.mlmodelc"},       {"vocoder", "KokoroVocoder.mlmodelc"},
        {"tail", "KokoroTail.mlmodelc"}};
    // ASSERT stops the test before the loop can index past either list if the number of stages
    // changes.
    ASSERT_EQ(KokoroAneStage::allCases().size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        const KokoroAneStage stage = KokoroAneStage::allCases()[i];
        EXPECT_EQ(stage.rawValue(), expected[i].first);
        EXPECT_EQ(stage.bundleName(), expected[i].second);
        EXPECT_EQ(KokoroAneStage::fromRawValue(expected[i].first), stage);
    }
    // fromRawValue matches exactly. A different case, a trailing space, the bundle name and the
    // empty string are all rejected rather than normalised.
    for (const char* text : {"PostAlbert", "KokoroPostAlbert.mlmodelc", "", "postalbert", "postAlbert "}) {
        EXPECT_FALSE(KokoroAneStage::fromRawValue(text).has_value()) << text;
    }
}

TEST(KokoroAneComputeUnitsTest, FourPresetsByStage) {
    const KokoroAneComputeUnits byDefault;
    EXPECT_EQ(byDefault, KokoroAneComputeUnits::defaultUnits());
    // The default units in running order are CPU and Neural Engine for albert, postAlbert,
    // alignment and vocoder, and all units for prosody, noise and tail.
    const std::vector<Units> defaults{Units::cpuAndNeuralEngine, Units::cpuAndNeuralEngine, Units::cpuAndNeuralEngine,
                                      Units::all,                Units::all,                Units::cpuAndNeuralEngine,
                                      Units::all};
    // Each preset value must build the same object as its named factory, and that object must
    // report the listed unit for each of the seven stages.
    const struct {
        TtsComputeUnitPreset preset;
        KokoroAneComputeUnits named;
        std::vector<Units> byStage;
    } presets[] = {
        {TtsComputeUnitPreset::defaultPreset, KokoroAneComputeUnits::defaultUnits(), defaults},
        {TtsComputeUnitPreset::allAne, KokoroAneComputeUnits::allAne(), std::vector<Units>(7, Units::cpuAndNeuralEngine)},
        {TtsComputeUnitPreset::cpuAndGpu, KokoroAneComputeUnits::cpuAndGpu(), std::vector<Units>(7, Units::cpuAndGPU)},
        {TtsComputeUnitPreset::cpuOnly, KokoroAneComputeUnits::cpuOnly(), std::vector<Units>(7, Units::cpuOnly)},
    };
    for (const auto& [preset, named, byStage] : presets) {
        EXPECT_EQ(KokoroAneComputeUnits(preset), named) << preset.rawValue();
        for (size_t i = 0; i < 7; ++i) {
            EXPECT_EQ(named.units(KokoroAneStage::allCases()[i]), byStage[i]) << preset.rawValue() << " " << i;
        }
    }
    // Equality compares stage by stage. allAne differs from the defaults in prosody, noise and
    // tail, and changing tail alone is enough to break equality.
    EXPECT_NE(KokoroAneComputeUnits::allAne(), KokoroAneComputeUnits::defaultUnits());
    KokoroAneComputeUnits changed;
    changed.tail = Units::cpuOnly;
    EXPECT_NE(changed, KokoroAneComputeUnits::defaultUnits());
}

// English uses the kokoroAne repository, the shared default voice and no voices subfolder.
// Mandarin uses kokoroAneZh, voice zf_001 and a voices subfolder.
TEST(KokoroAneVariantTest, RepositoriesVoicesAndFolders) {
    const KokoroAneVariant english = KokoroAneVariant::english;
    const KokoroAneVariant mandarin = KokoroAneVariant::mandarin;
    EXPECT_EQ(english.rawValue(), "english");
    EXPECT_EQ(english.repo(), Repo(Repo::kokoroAne));
    EXPECT_EQ(english.defaultVoice(), KokoroAneConstants::defaultVoice);
    EXPECT_FALSE(english.useVoicesSubdir());
    EXPECT_EQ(mandarin.rawValue(), "mandarin");
    EXPECT_EQ(mandarin.repo(), Repo(Repo::kokoroAneZh));
    EXPECT_EQ(mandarin.defaultVoice(), "zf_001");
    EXPECT_TRUE(mandarin.useVoicesSubdir());
    EXPECT_EQ(KokoroAneVariant::fromRawValue("mandarin"), mandarin);
    // fromRawValue is case-sensitive, so the capitalised spelling finds no variant.
    EXPECT_FALSE(KokoroAneVariant::fromRawValue("English").has_value());
    EXPECT_EQ(KokoroAneVariant::allCases().size(), 2u);
    // requiredModels() holds relative paths. Mandarin's includes a g2pw model bundle in a
    // subfolder, and English's includes its default voice file.
    EXPECT_TRUE(mandarin.requiredModels().contains("g2pw/g2pw.mlmodelc"));
    EXPECT_TRUE(english.requiredModels().contains("af_heart.bin"));
}

TEST(KokoroAneSynthesisResultTest, DurationAndTimings) {
    KokoroAneSynthesisResult result;
    result.samples.resize(48000);
    result.sampleRate = KokoroAneConstants::sampleRate;
    // durationSeconds() must give exactly 2.0 for 48000 samples at the constant sample rate.
    EXPECT_DOUBLE_EQ(result.durationSeconds(), 2.0);

    KokoroAneStageTimings timings;
    // A default-built timing record equals a value-initialised one and totals zero, so every stage
    // field starts at 0.
    EXPECT_EQ(timings, KokoroAneStageTimings{});
    EXPECT_EQ(timings.totalMs(), 0.0);
    double value = 1.0;
    // field(stage) yields a writable reference to that stage's member. Giving the stages 1, 2, 4 …
    // 64 in running order makes every partial sum distinct.
    for (const KokoroAneStage stage : KokoroAneStage::allCases()) {
        timings.field(stage) = value;
        value *= 2;
    }
    EXPECT_EQ(timings.albert, 1.0);
    EXPECT_EQ(timings.tail, 64.0);
    // The total 1 + 2 + … + 64 = 127 holds only if totalMs() adds each of the seven fields once.
    // albert = 1 and tail = 64 confirm that field() maps the first and last stages to their own
    // members.
    EXPECT_EQ(timings.totalMs(), 127.0);
    EXPECT_NE(timings, KokoroAneStageTimings{});
}

}  // namespace
}  // namespace tessaro
