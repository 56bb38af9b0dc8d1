#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyTerm.h"

#include "platform/foundation/Json.h"
#include "platform/text/CaseMapping.h"

namespace tessaro {

using platform::foundation::decodeOptional;
using platform::foundation::decodeRequired;
using platform::foundation::DecodingError;
using platform::foundation::Json;

namespace {

// An optional array whose elements follow the glue's rules for one value of type T.
template <typename T>
std::optional<std::vector<T>> decodeOptionalArray(const Json& object, const char* key) {
    const std::optional<Json> array = decodeOptional<Json>(object, key);
    if (!array) return std::nullopt;
    if (!array->is_array()) throw DecodingError(DecodingError::Kind::typeMismatch, std::string(key) + ": expected Array");
    std::vector<T> values;
    values.reserve(array->size());
    for (const Json& element : *array) {
        const Json single = Json::object({{key, element}});
        values.push_back(decodeRequired<T>(single, key));
    }
    return values;
}

}  // namespace

CustomVocabularyTerm::CustomVocabularyTerm(std::string text, std::optional<float> weight,
                                           std::optional<std::vector<std::string>> aliases,
                                           std::optional<std::vector<int>> tokenIds,
                                           std::optional<std::vector<int>> ctcTokenIds)
    : text_(std::move(text)),
      weight_(weight),
      aliases_(std::move(aliases)),
      tokenIds_(std::move(tokenIds)),
      ctcTokenIds_(std::move(ctcTokenIds)),
      textLowercased_(platform::text::lowercased(text_)) {}

CustomVocabularyTerm CustomVocabularyTerm::fromJson(const Json& json) {
    return CustomVocabularyTerm(decodeRequired<std::string>(json, "text"), decodeOptional<float>(json, "weight"),
                                decodeOptionalArray<std::string>(json, "aliases"),
                                decodeOptionalArray<int>(json, "tokenIds"),
                                decodeOptionalArray<int>(json, "ctcTokenIds"));
}

void to_json(Json& json, const CustomVocabularyTerm& term) {
    json = Json::object();
    json["text"] = term.text();
    if (term.weight()) json["weight"] = platform::foundation::jsonNumber(*term.weight());
    if (term.aliases()) json["aliases"] = *term.aliases();
    if (term.tokenIds()) json["tokenIds"] = *term.tokenIds();
    if (term.ctcTokenIds()) json["ctcTokenIds"] = *term.ctcTokenIds();
}

}  // namespace tessaro
