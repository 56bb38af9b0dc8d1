/*
 * Checks the fixed catalogue of streaming model variants and the unloaded recognizers each variant
 * builds. The first test holds one table row per variant and checks every accessor against it,
 * including the round trip through raw values and the strings that must not parse. The second test
 * builds recognizers from variants without loading any models. It checks that each one is the
 * right manager type, carries the chunk size and model configuration it was given, and refuses to
 * decode with `notInitialized`.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/Streaming/EOU/StreamingEouAsrManager.h"
#include "speech/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronAsrManager.h"
#include "speech/ASR/Parakeet/Streaming/StreamingModelVariant.h"
#include "tests/support/ThrownError.h"
#include "tests/support/streaming/NemotronBundles.h"

namespace tessaro {
namespace {

using Family = StreamingModelVariant::EngineFamily;

// Each row lists every property of one variant. EOU variants have only an EOU chunk size and
// Nemotron variants have only a Nemotron chunk size, so the other field stays `std::nullopt`.
TEST(StreamingModelVariantTest, TheCatalogue) {
    struct Case {
        StreamingModelVariant variant;
        std::string rawValue;
        std::string displayName;
        Family family;
        Repo repo;
        std::optional<StreamingChunkSize> eouChunkSize;
        std::optional<NemotronChunkSize> nemotronChunkSize;
    };
    const std::vector<Case> cases = {
        {StreamingModelVariant::parakeetEou160ms, "parakeet-eou-160ms", "Parakeet EOU 120M (160ms)", Family::parakeetEou,
         Repo::parakeetEou160, StreamingChunkSize::ms160, std::nullopt},
        {StreamingModelVariant::parakeetEou320ms, "parakeet-eou-320ms", "Parakeet EOU 120M (320ms)", Family::parakeetEou,
         Repo::parakeetEou320, StreamingChunkSize::ms320, std::nullopt},
        {StreamingModelVariant::parakeetEou1280ms, "parakeet-eou-1280ms", "Parakeet EOU 120M (1280ms)",
         Family::parakeetEou, Repo::parakeetEou1280, StreamingChunkSize::ms1280, std::nullopt},
        {StreamingModelVariant::nemotron560ms, "nemotron-560ms", "Nemotron 0.6B (560ms)", Family::nemotron,
         Repo::nemotronStreaming560, std::nullopt, NemotronChunkSize::ms560},
        {StreamingModelVariant::nemotron1120ms, "nemotron-1120ms", "Nemotron 0.6B (1120ms)", Family::nemotron,
         Repo::nemotronStreaming1120, std::nullopt, NemotronChunkSize::ms1120},
    };
    // An ASSERT rather than an EXPECT, so that a variant added without a matching row stops the
    // test here instead of the loop indexing past either vector.
    ASSERT_EQ(StreamingModelVariant::allCases().size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        // `allCases()` must list the variants in the same order as the table, not just the same
        // set.
        EXPECT_EQ(StreamingModelVariant::allCases()[i], c.variant) << c.rawValue;
        EXPECT_EQ(c.variant.rawValue(), c.rawValue);
        EXPECT_EQ(StreamingModelVariant::fromRawValue(c.rawValue), c.variant);
        EXPECT_EQ(c.variant.displayName(), c.displayName);
        EXPECT_EQ(c.variant.engineFamily(), c.family) << c.rawValue;
        EXPECT_EQ(c.variant.repo(), c.repo) << c.rawValue;
        EXPECT_EQ(c.variant.eouChunkSize(), c.eouChunkSize) << c.rawValue;
        EXPECT_EQ(c.variant.nemotronChunkSize(), c.nemotronChunkSize) << c.rawValue;
    }
    // Parsing is exact: an unknown chunk size, a change of letter case, a leading space and the
    // empty string all give no variant.
    for (const std::string other : {"parakeet-eou-630ms", "nemotron-160ms", "Nemotron-1120ms", "PARAKEET-EOU-160MS",
                                    " nemotron-560ms", ""}) {
        EXPECT_FALSE(StreamingModelVariant::fromRawValue(other)) << other;
    }
    // Engine families parse from their own raw values, with the same case-sensitive matching.
    EXPECT_EQ(Family::fromRawValue("parakeet-eou"), Family::parakeetEou);
    EXPECT_EQ(Family::fromRawValue("nemotron"), Family::nemotron);
    EXPECT_EQ(Family(Family::parakeetEou).rawValue(), "parakeet-eou");
    EXPECT_FALSE(Family::fromRawValue("Nemotron"));
}

TEST(StreamingModelVariantTest, MakesUnloadedRecognizers) {
    const auto eouEngine = StreamingModelVariant(StreamingModelVariant::parakeetEou320ms).createManager(std::nullopt);
    const auto* eou = dynamic_cast<StreamingEouAsrManager*>(eouEngine.get());
    ASSERT_NE(eou, nullptr);
    EXPECT_EQ(eou->chunkSize(), StreamingChunkSize::ms320);
    EXPECT_EQ(eou->eouDebounceMs(), 1280);
    EXPECT_EQ(eou->configuration(), platform::ml::ModelConfiguration{});
    // Appending audio works without models, but `finish()` then fails with `notInitialized` rather
    // than returning text.
    eouEngine->appendAudio(testing::nemotron::nemotronMonoBuffer(100));
    const auto error = testing::errorThrownBy<ASRError>([&] { eouEngine->finish(); });
    EXPECT_EQ(error.kind(), ASRError::Case::notInitialized);

    const platform::ml::ModelConfiguration cpuOnly{platform::ml::ComputeUnits::cpuOnly, true};
    for (const auto& [variant, size] : {std::pair{StreamingModelVariant::nemotron1120ms, NemotronChunkSize::ms1120},
                                        std::pair{StreamingModelVariant::nemotron560ms, NemotronChunkSize::ms560}}) {
        const auto engine = StreamingModelVariant(variant).createManager(cpuOnly);
        const auto* nemotron = dynamic_cast<StreamingNemotronAsrManager*>(engine.get());
        ASSERT_NE(nemotron, nullptr);
        EXPECT_EQ(nemotron->requestedChunkSize(), size);
        EXPECT_EQ(nemotron->mlConfiguration(), cpuOnly);
        // Both variants expect the 1120ms name: before a bundle is loaded, the display name comes
        // from the default configuration, not from the requested chunk size.
        EXPECT_EQ(engine->displayName(), "Nemotron 0.6B (1120ms)");
        EXPECT_EQ(testing::errorThrownBy<ASRError>([&] { engine->processBufferedAudio(); }).kind(),
                  ASRError::Case::notInitialized);
    }
}

}  // namespace
}  // namespace tessaro
