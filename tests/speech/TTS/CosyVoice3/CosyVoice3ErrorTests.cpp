/*
 * Checks the fixed message texts and kinds that CosyVoice3Error's factory functions produce, and
 * the bounds of the stop-token range in CosyVoice3Constants. Each error case is built once and
 * read through description(), what() and kind(), so the three accessors must agree on every case.
 */
#include "speech/TTS/CosyVoice3/CosyVoice3Error.h"

#include <string>

#include <gtest/gtest.h>

#include "speech/TTS/CosyVoice3/CosyVoice3Constants.h"

namespace tessaro {
namespace {

TEST(CosyVoice3Constants, StopRangeHoldsTheSpecialIdsAndNothingBelow) {
    constexpr auto range = CosyVoice3Constants::stopRange;
    // The range is inclusive at both ends: 6561 and 6760 are in, and their neighbours 6560 and
    // 6761 are out.
    EXPECT_TRUE(range.contains(6561));
    EXPECT_TRUE(range.contains(6760));
    EXPECT_FALSE(range.contains(6560));
    EXPECT_FALSE(range.contains(6761));
    EXPECT_TRUE(range.contains(CosyVoice3Constants::eosId));
    // The stop range ends on the last id of the speech vocabulary, so no speech id lies above it.
    EXPECT_EQ(range.upperBound + 1, CosyVoice3Constants::speechVocab);
}

TEST(CosyVoice3Error, DescriptionsAreTheFixedTexts) {
    using Case = CosyVoice3Error::Case;
    const struct {
        CosyVoice3Error error;
        Case kind;
        std::string description;
    } cases[] = {
        {CosyVoice3Error::modelFileNotFound("/a, /b"), Case::modelFileNotFound,
         "CosyVoice3 model file not found at: /a, /b"},
        {CosyVoice3Error::invalidFixture("x"), Case::invalidFixture, "Invalid CosyVoice3 fixture: x"},
        // An empty payload keeps the prefix.
        {CosyVoice3Error::invalidSafetensors(""), Case::invalidSafetensors, "Invalid safetensors file: "},
        // The limits are fixed texts, whatever check raised the error.
        {CosyVoice3Error::prefillTooLong(300), Case::prefillTooLong, "Prefill sequence length 300 exceeds max 256"},
        {CosyVoice3Error::sequenceTooLong(251), Case::sequenceTooLong, "KV cache length 251 exceeds max 768"},
        {CosyVoice3Error::predictionFailed("flow"), Case::predictionFailed,
         "CosyVoice3 prediction failed at stage: flow"},
        {CosyVoice3Error::embeddingTableMissing(""), Case::embeddingTableMissing,
         "CosyVoice3 embedding table missing: "},
        {CosyVoice3Error::invalidShape("y"), Case::invalidShape, "CosyVoice3 shape mismatch: y"},
        {CosyVoice3Error::notInitialized(), Case::notInitialized,
         "CosyVoice3 pipeline not initialized \xE2\x80\x94 call loadIfNeeded() first."},
    };
    // what() must give the same text as description(), compared as C strings.
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.description(), c.description);
        EXPECT_STREQ(c.error.what(), c.description.c_str());
        EXPECT_EQ(c.error.kind(), c.kind);
    }
    // The numeric payload stays readable apart from the message: length() returns the 300 that was
    // passed in.
    EXPECT_EQ(CosyVoice3Error::prefillTooLong(300).length(), 300);
}

}  // namespace
}  // namespace tessaro
