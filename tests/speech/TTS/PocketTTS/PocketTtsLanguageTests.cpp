/*
 * Tests the PocketTTS language list and error descriptions. The language list has ten entries in a
 * fixed order, each with its raw value, its "v2/" repository subfolder and 6 or 24 transformer
 * layers. Parsing a raw value must match exactly. Error descriptions wrap their detail in a fixed
 * sentence for each kind.
 */
#include "speech/TTS/PocketTTS/PocketTtsLanguage.h"

#include <string>

#include <gtest/gtest.h>

#include "speech/TTS/PocketTTS/PocketTTSError.h"

namespace tessaro {
namespace {

TEST(PocketTtsLanguage, TenPacksWithRawValuesFoldersAndDepths) {
    const struct {
        PocketTtsLanguage language;
        std::string rawValue;
        int64_t layers;
    } cases[] = {
        {PocketTtsLanguage::english, "english", 6},
        {PocketTtsLanguage::french24L, "french_24l", 24},
        {PocketTtsLanguage::german, "german", 6},
        {PocketTtsLanguage::german24L, "german_24l", 24},
        {PocketTtsLanguage::italian, "italian", 6},
        {PocketTtsLanguage::italian24L, "italian_24l", 24},
        {PocketTtsLanguage::portuguese, "portuguese", 6},
        {PocketTtsLanguage::portuguese24L, "portuguese_24l", 24},
        {PocketTtsLanguage::spanish, "spanish", 6},
        {PocketTtsLanguage::spanish24L, "spanish_24l", 24},
    };
    // allCases must list the languages in the table's order, not just the same set.
    const auto& all = PocketTtsLanguages::allCases();
    ASSERT_EQ(all.size(), std::size(cases));
    for (size_t i = 0; i < all.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.rawValue);
        EXPECT_EQ(all[i], c.language);
        EXPECT_EQ(rawValue(c.language), c.rawValue);
        // The subfolder is "v2/" followed by the raw value, for example "v2/french_24l".
        EXPECT_EQ(repoSubdirectory(c.language), "v2/" + c.rawValue);
        EXPECT_EQ(transformerLayers(c.language), c.layers);
        EXPECT_EQ(PocketTtsLanguages::fromRawValue(c.rawValue), c.language);
    }
}

TEST(PocketTtsLanguage, RawValuesMatchExactly) {
    EXPECT_EQ(PocketTtsLanguages::fromRawValue("french_24l"), PocketTtsLanguage::french24L);
    // A missing suffix, different case, a trailing space and an empty string are all refused.
    for (const char* refused : {"french", "English", "english ", ""}) {
        EXPECT_EQ(PocketTtsLanguages::fromRawValue(refused), std::nullopt) << refused;
    }
}

// For example, modelNotFound("x") reads "Model x not found", and processingFailed puts the detail
// after "Processing failed: ".
TEST(PocketTTSError, DescriptionsWrapTheDetail) {
    const struct {
        PocketTTSError error;
        PocketTTSError::Case kind;
        std::string description;
    } cases[] = {
        {PocketTTSError::downloadFailed("timed out"), PocketTTSError::Case::downloadFailed,
         "Download failed: timed out"},
        {PocketTTSError::corruptedModel("x"), PocketTTSError::Case::corruptedModel, "Model x is corrupted"},
        {PocketTTSError::modelNotFound("PocketTTS model not initialized"), PocketTTSError::Case::modelNotFound,
         "Model PocketTTS model not initialized not found"},
        {PocketTTSError::processingFailed("bad"), PocketTTSError::Case::processingFailed, "Processing failed: bad"},
        // An empty detail keeps both spaces.
        {PocketTTSError::modelNotFound(""), PocketTTSError::Case::modelNotFound, "Model  not found"},
        {PocketTTSError::corruptedModel(""), PocketTTSError::Case::corruptedModel, "Model  is corrupted"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(c.error.what(), c.description.c_str());
        EXPECT_EQ(c.error.kind(), c.kind);
    }
}

}  // namespace
}  // namespace tessaro
