/*
 * Decodes and encodes the vocabulary file's top-level object. Both fromJson overloads read in one
 * fixed order: alpha, then the "terms" checks and the terms themselves, then the four thresholds.
 * The first error reported is therefore the same whether the terms come from the parsed tree or
 * from a caller that decoded them while parsing. to_json always writes "terms" and writes each
 * setting only when it is set.
 */
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyConfig.h"

#include "platform/foundation/Json.h"

namespace tessaro {

using platform::foundation::decodeOptional;
using platform::foundation::DecodingError;
using platform::foundation::Json;
using platform::foundation::jsonNumber;

CustomVocabularyConfig CustomVocabularyConfig::fromJson(const Json& json) {
    // The one-argument form decodes the terms from the tree itself. at() cannot miss here, because
    // the two-argument form calls this lambda only after checking that "terms" is an array.
    return fromJson(json, [&] {
        std::vector<CustomVocabularyTerm> terms;
        const Json& array = json.at("terms");
        terms.reserve(array.size());
        for (const Json& term : array) terms.push_back(CustomVocabularyTerm::fromJson(term));
        return terms;
    });
}

CustomVocabularyConfig CustomVocabularyConfig::fromJson(
    const Json& json, const std::function<std::vector<CustomVocabularyTerm>()>& decodedTerms) {
    CustomVocabularyConfig config;
    config.alpha = decodeOptional<float>(json, "alpha");
    // A missing, a null and a non-array "terms" each throw their own DecodingError kind, and the
    // terms are asked for only after all three checks pass.
    const auto terms = json.find("terms");
    if (terms == json.end()) throw DecodingError(DecodingError::Kind::keyNotFound, "terms");
    if (terms->is_null()) throw DecodingError(DecodingError::Kind::valueNotFound, "terms");
    if (!terms->is_array()) throw DecodingError(DecodingError::Kind::typeMismatch, "terms: expected Array");
    config.terms = decodedTerms();
    config.minCtcScore = decodeOptional<float>(json, "minCtcScore");
    config.minSimilarity = decodeOptional<float>(json, "minSimilarity");
    config.minCombinedConfidence = decodeOptional<float>(json, "minCombinedConfidence");
    config.minTermLength = decodeOptional<int>(json, "minTermLength");
    return config;
}

void to_json(Json& json, const CustomVocabularyConfig& config) {
    // Starts from an empty object, so a reused json holds only this config's keys.
    json = Json::object();
    if (config.alpha) json["alpha"] = jsonNumber(*config.alpha);
    json["terms"] = config.terms;
    if (config.minCtcScore) json["minCtcScore"] = jsonNumber(*config.minCtcScore);
    if (config.minSimilarity) json["minSimilarity"] = jsonNumber(*config.minSimilarity);
    if (config.minCombinedConfidence) json["minCombinedConfidence"] = jsonNumber(*config.minCombinedConfidence);
    if (config.minTermLength) json["minTermLength"] = *config.minTermLength;
}

}  // namespace tessaro
