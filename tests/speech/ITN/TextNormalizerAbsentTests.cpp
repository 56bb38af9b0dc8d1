#include <gtest/gtest.h>

#include "speech/ITN/TextNormalizer.h"

namespace tessaro {
namespace {

TEST(TextNormalizerAbsent, EveryCallPassesTheTextThrough) {
    auto& normalizer = TextNormalizer::shared();
    EXPECT_FALSE(normalizer.isNativeAvailable());
    EXPECT_EQ(normalizer.normalize("twenty  five"), "twenty  five");
    EXPECT_EQ(normalizer.normalizeSentence("a  period"), "a  period");
    EXPECT_EQ(normalizer.normalizeSentence("a  b", 3), "a  b");
    normalizer.addRule("x", "y");
    normalizer.clearRules();
    EXPECT_EQ(normalizer.ruleCount(), 0);
    EXPECT_FALSE(normalizer.removeRule("x"));
    EXPECT_FALSE(normalizer.version());
    ASRResult result;
    result.text = "keep";
    result.performanceMetrics = ASRPerformanceMetrics{};
    EXPECT_TRUE(normalizer.normalize(result).performanceMetrics);
}

}  // namespace
}  // namespace tessaro
