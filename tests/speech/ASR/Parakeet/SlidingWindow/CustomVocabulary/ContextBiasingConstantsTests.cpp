/*
 * Checks how the vocabulary size picks the rescorer's similarity threshold and biasing weight.
 */
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.h"

namespace tessaro {
namespace {

TEST(ContextBiasingConstants, VocabularySizeChoosesThresholdAndWeight) {
    struct Case {
        int64_t size;
        float minSimilarity, cbw;
    };
    // Sizes up to 10, negative ones included, give 0.50 and 3.0, and sizes from 11 up give 0.60
    // and 2.5, so 10 and 11 pin the boundary.
    const Case cases[] = {{-1, 0.50f, 3.0f}, {0, 0.50f, 3.0f}, {10, 0.50f, 3.0f}, {11, 0.60f, 2.5f}, {5000, 0.60f, 2.5f}};
    for (const Case& c : cases) {
        const auto config = ContextBiasingConstants::rescorerConfig(c.size);
        EXPECT_EQ(config.minSimilarity, c.minSimilarity) << c.size;
        EXPECT_EQ(config.cbw, c.cbw) << c.size;
    }
    // The recognizer rescores with the larger of the vocabulary's and the size's thresholds.
    const float vocabularyDefault = CustomVocabularyContext{}.minSimilarity;
    // Size 3 gives 0.50, which is below the vocabulary default of 0.52, so 0.52 wins; size 30
    // gives 0.60, which wins.
    EXPECT_EQ(std::max(vocabularyDefault, ContextBiasingConstants::rescorerConfig(3).minSimilarity), 0.52f);
    EXPECT_EQ(std::max(vocabularyDefault, ContextBiasingConstants::rescorerConfig(30).minSimilarity), 0.60f);
}

}  // namespace
}  // namespace tessaro
