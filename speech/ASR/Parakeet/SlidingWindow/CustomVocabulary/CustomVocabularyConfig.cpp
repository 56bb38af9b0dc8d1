#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyConfig.h"

#include "platform/foundation/Json.h"

namespace tessaro {

using platform::foundation::decodeOptional;
using platform::foundation::decodeRequired;
using platform::foundation::DecodingError;
using platform::foundation::Json;
using platform::foundation::jsonNumber;

CustomVocabularyConfig CustomVocabularyConfig::fromJson(const Json& json) {
    CustomVocabularyConfig config;
    config.alpha = decodeOptional<float>(json, "alpha");
    const Json terms = decodeRequired<Json>(json, "terms");
    if (!terms.is_array()) throw DecodingError(DecodingError::Kind::typeMismatch, "terms: expected Array");
    config.terms.reserve(terms.size());
    for (const Json& term : terms) config.terms.push_back(CustomVocabularyTerm::fromJson(term));
    config.minCtcScore = decodeOptional<float>(json, "minCtcScore");
    config.minSimilarity = decodeOptional<float>(json, "minSimilarity");
    config.minCombinedConfidence = decodeOptional<float>(json, "minCombinedConfidence");
    config.minTermLength = decodeOptional<int>(json, "minTermLength");
    return config;
}

void to_json(Json& json, const CustomVocabularyConfig& config) {
    json = Json::object();
    if (config.alpha) json["alpha"] = jsonNumber(*config.alpha);
    json["terms"] = config.terms;
    if (config.minCtcScore) json["minCtcScore"] = jsonNumber(*config.minCtcScore);
    if (config.minSimilarity) json["minSimilarity"] = jsonNumber(*config.minSimilarity);
    if (config.minCombinedConfidence) json["minCombinedConfidence"] = jsonNumber(*config.minCombinedConfidence);
    if (config.minTermLength) json["minTermLength"] = *config.minTermLength;
}

}  // namespace tessaro
