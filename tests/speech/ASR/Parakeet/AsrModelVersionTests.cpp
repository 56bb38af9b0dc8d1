/*
 * Checks each AsrModelVersion against a table, in allCases() order: its name, blank id, decoder
 * layer count, encoder hidden size, and its fused and CTC-only flags. It then checks the message
 * text and kind that AsrModelsError's factory functions produce.
 */
#include <string>

#include <gtest/gtest.h>

#include "speech/ASR/Parakeet/SlidingWindow/TDT/AsrModelVersion.h"
#include "speech/ASR/Parakeet/SlidingWindow/TDT/AsrModelsError.h"

namespace tessaro {
namespace {

// Each row of the table is one version. The rows must be listed in the same order as
// AsrModelVersion::allCases(), because the loop pairs them by index.
TEST(AsrModelVersion, PerVersionFacts) {
    const struct {
        AsrModelVersion version;
        const char* name;
        int blankId, layers, hidden;
        bool fused, ctcOnly;
    } cases[] = {
        {AsrModelVersion::v2, "v2", 1024, 2, 1024, false, false},
        {AsrModelVersion::v3, "v3", 8192, 2, 1024, false, false},
        {AsrModelVersion::tdtCtc110m, "tdtCtc110m", 1024, 1, 512, true, false},
        {AsrModelVersion::ctcZhCn, "ctcZhCn", 7000, 2, 1024, false, true},
        {AsrModelVersion::tdtJa, "tdtJa", 3072, 2, 1024, false, false},
    };
    // The sizes are compared first, and with ASSERT, so the indexed loop below never reads past
    // the end of allCases(). A version added without a matching row stops the test here.
    ASSERT_EQ(AsrModelVersion::allCases().size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        // This line pins the order of allCases(), not only the facts about each version.
        EXPECT_EQ(AsrModelVersion::allCases()[i], c.version);
        EXPECT_EQ(c.version.name(), c.name);
        EXPECT_EQ(c.version.blankId(), c.blankId);
        EXPECT_EQ(c.version.decoderLayers(), c.layers);
        EXPECT_EQ(c.version.encoderHiddenSize(), c.hidden);
        EXPECT_EQ(c.version.hasFusedEncoder(), c.fused);
        EXPECT_EQ(c.version.isCtcOnly(), c.ctcOnly);
    }
}

TEST(AsrModelsError, Descriptions) {
    EXPECT_STREQ(AsrModelsError::modelNotFound("vocab.json", "/m/parakeet-ja/vocab.json").what(),
                 "ASR model 'vocab.json' not found at: /m/parakeet-ja/vocab.json");
    EXPECT_STREQ(AsrModelsError::downloadFailed("x").what(), "Failed to download ASR models: x");
    EXPECT_STREQ(AsrModelsError::loadingFailed("y").what(), "Failed to load ASR models: y");
    // The compile-failure message is the only one of the four that adds advice after the detail
    // text.
    EXPECT_STREQ(AsrModelsError::modelCompilationFailed("z").what(),
                 "Failed to compile ASR models: z. Try deleting the models and re-downloading.");
    // kind() reports which factory built the error, so callers can tell cases apart without
    // parsing what().
    EXPECT_EQ(AsrModelsError::loadingFailed("y").kind(), AsrModelsError::Case::loadingFailed);
}

}  // namespace
}  // namespace tessaro
