#pragma once

#include <cstdint>

namespace tessaro {

// The tuning values of custom vocabulary biasing, named in one place.
struct ContextBiasingConstants {
    // Token id in a keyword's sequence that matches any frame at no cost.
    static constexpr int wildcardTokenId = -1;
    static constexpr int defaultBlankId = 1024;

    static constexpr float defaultMinSpotterScore = -15.0f;
    static constexpr float defaultMinVocabCtcScore = -12.0f;
    static constexpr float ctcTemperature = 1.0f;
    static constexpr float blankBias = 0.0f;

    static constexpr float minSimilarityFloor = 0.5f;
    static constexpr float defaultMinSimilarity = 0.52f;
    static constexpr float defaultMinCombinedConfidence = 0.54f;
    static constexpr float lengthRatioThreshold = 0.75f;
    static constexpr float shortWordSimilarity = 0.80f;
    static constexpr float stopwordSpanSimilarity = 0.85f;

    // Bonus added to a term's CTC score before it is weighed against the transcript's own words.
    static constexpr float defaultCbw = 3.0f;
    static constexpr float defaultAlpha = 0.5f;
    static constexpr double defaultMarginSeconds = 0.5;

    // A vocabulary with more terms than this is large.
    static constexpr int largeVocabThreshold = 10;
    static constexpr int baselineTokenCountForThreshold = 3;
    static constexpr float thresholdRelaxationPerToken = 1.0f;
    static constexpr int defaultReferenceTokenCount = 3;
    static constexpr bool defaultUseAdaptiveThresholds = true;
    static constexpr int shortWordMaxLength = 4;

    static constexpr bool useBkTree = false;
    static constexpr int bkTreeMaxDistance = 3;

    struct VocabSizeConfig {
        float minSimilarity;
        float cbw;
    };

    // A large vocabulary asks for closer string matches and gets a smaller bonus.
    static VocabSizeConfig rescorerConfig(int64_t vocabSize);
};

}  // namespace tessaro
