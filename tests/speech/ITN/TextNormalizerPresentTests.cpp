#include <cstdint>
#include <functional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "platform/system/ProcessSymbols.h"
#include "speech/ITN/TextNormalizer.h"

extern "C" const char* test_normalization_last_input(void);
extern "C" uint32_t test_normalization_last_max_span(void);

namespace tessaro {
namespace {

TEST(TextNormalizerPresent, SharedFindsTheRoutinesInTheProcess) {
    auto& normalizer = TextNormalizer::shared();
    ASSERT_TRUE(normalizer.isNativeAvailable());
    EXPECT_EQ(normalizer.version(), "test-1.0");
    EXPECT_EQ(normalizer.normalize("two  words"), "N(two  words)");

    // The span variant is preferred when a limit is given; ambiguous words tidy the spacing.
    EXPECT_EQ(normalizer.normalizeSentence(" end  Period here "), "S(end Period here)");
    EXPECT_EQ(normalizer.normalizeSentence("a  b", 4), "M(a  b)");
    EXPECT_EQ(std::string(test_normalization_last_input()), "a  b");
    EXPECT_EQ(test_normalization_last_max_span(), 4u);
    EXPECT_EQ(normalizer.normalizeSentence("null"), "null");

    normalizer.clearRules();
    normalizer.addRule("tee", "T");
    EXPECT_EQ(normalizer.ruleCount(), 1);
    EXPECT_TRUE(normalizer.removeRule("tee"));
    EXPECT_FALSE(normalizer.removeRule("tee"));
}

TEST(TextNormalizerPresent, ResultKeepsMetricsOnlyWhenTextIsUnchanged) {
    ASRResult result;
    result.text = "null";
    result.performanceMetrics = ASRPerformanceMetrics{};
    result.tokenTimings = std::vector<TokenTiming>{{"a", 1, 0, 0.08, 1.0f}};
    EXPECT_TRUE(TextNormalizer::shared().normalize(result).performanceMetrics);
    result.text = "hello";
    auto changed = TextNormalizer::shared().normalize(result);
    EXPECT_EQ(changed.text, "S(hello)");
    EXPECT_FALSE(changed.performanceMetrics);
    EXPECT_EQ(changed.tokenTimings->size(), 1u);
}

// A lookup that sees only some of the process's routines.
std::function<void*(const char*)> only(std::set<std::string> names) {
    return [names](const char* name) -> void* {
        return names.count(name) ? platform::system::lookupProcessSymbol(name) : nullptr;
    };
}

TEST(TextNormalizerPresent, SentenceRoutinesFallBackInOrderAndNeedTheThreeCoreRoutines) {
    const std::set<std::string> core = {"nemo_normalize", "nemo_free_string", "nemo_version"};
    TextNormalizer plain(only(core));
    EXPECT_TRUE(plain.isNativeAvailable());
    EXPECT_EQ(plain.normalizeSentence("x", 3), "N(x)");
    EXPECT_EQ(plain.ruleCount(), 0);
    EXPECT_FALSE(plain.removeRule("x"));

    auto withSentence = core;
    withSentence.insert("nemo_normalize_sentence");
    EXPECT_EQ(TextNormalizer(only(withSentence)).normalizeSentence("x", 3), "S(x)");

    TextNormalizer noVersion(only({"nemo_normalize", "nemo_free_string", "nemo_normalize_sentence"}));
    EXPECT_FALSE(noVersion.isNativeAvailable());
    EXPECT_EQ(noVersion.normalizeSentence("a  period"), "a  period");
    EXPECT_FALSE(noVersion.version());
}

}  // namespace
}  // namespace tessaro
