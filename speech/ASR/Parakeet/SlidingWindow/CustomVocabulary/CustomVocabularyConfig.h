#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "platform/foundation/JsonFwd.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyTerm.h"

namespace tessaro {

// The vocabulary JSON file as written: "terms" is required, the settings are optional.
struct CustomVocabularyConfig {
    std::optional<float> alpha;
    std::vector<CustomVocabularyTerm> terms;
    std::optional<float> minCtcScore;
    std::optional<float> minSimilarity;
    std::optional<float> minCombinedConfidence;
    std::optional<int> minTermLength;

    // Throws platform::foundation::DecodingError for a missing "terms", a term without "text" or
    // a value of the wrong type; a null counts as absent.
    static CustomVocabularyConfig fromJson(const platform::foundation::Json& json);
    // The same, with the terms decoded elsewhere (as when a file is read term by term): "terms"
    // must still be present and an array; decodedTerms gives the terms, or throws their error,
    // where the terms' turn comes.
    static CustomVocabularyConfig fromJson(const platform::foundation::Json& json,
                                           const std::function<std::vector<CustomVocabularyTerm>()>& decodedTerms);
};

// Absent settings are left out.
void to_json(platform::foundation::Json& json, const CustomVocabularyConfig& config);

}  // namespace tessaro
