/*
 * Builds vocabulary terms and converts them to and from JSON. The constructor stores the text, its
 * lower-case form and the weight inline. It puts aliases and the two id lists into one shared
 * const Extras block only when at least one of them is present, so copies of a term share that
 * block. fromJson requires "text" and reads the other keys as optional, decoding each array
 * element under the same rules as a single value.
 */
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyTerm.h"

#include <algorithm>
#include <memory>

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
    // A present value that is not an array throws typeMismatch, naming the key.
    if (!array->is_array()) throw DecodingError(DecodingError::Kind::typeMismatch, std::string(key) + ": expected Array");
    std::vector<T> values;
    values.reserve(array->size());
    for (const Json& element : *array) {
        // Each element is wrapped as {key: element}, so decodeRequired gives it the same type
        // checks and error key as a lone value. For example, "aliases": ["x", 3] fails just as a
        // lone non-string "aliases" value would.
        const Json single = Json::object({{key, element}});
        values.push_back(decodeRequired<T>(single, key));
    }
    return values;
}

// Most terms are plain ASCII, whose lower case needs no Unicode tables.
std::string termLowercased(const std::string& text) {
    // Any byte at or above 0x80 sends the whole text to the Unicode lower-case mapping.
    if (!std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        return platform::text::lowercased(text);
    }
    std::string lowered = text;
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lowered;
}

}  // namespace

// The shared empty block that extras() returns for terms without one, so the accessors can always
// hand out references.
const CustomVocabularyTerm::Extras CustomVocabularyTerm::noExtras{};

CustomVocabularyTerm::CustomVocabularyTerm(std::string text, std::optional<float> weight,
                                           std::optional<std::vector<std::string>> aliases,
                                           std::optional<std::vector<int>> tokenIds,
                                           std::optional<std::vector<int>> ctcTokenIds)
    : text_(std::move(text)), textLowercased_(termLowercased(text_)), weight_(weight) {
    // An empty list still counts as present and creates a block; the block is skipped only when
    // all three are nullopt.
    if (aliases || tokenIds || ctcTokenIds) {
        extras_ = std::make_shared<const Extras>(Extras{std::move(aliases), std::move(tokenIds), std::move(ctcTokenIds)});
    }
}

// The lists are compared by value through extras(), so two terms with separate but equal blocks
// compare equal. textLowercased_ is left out because it follows from text_.
bool CustomVocabularyTerm::operator==(const CustomVocabularyTerm& other) const {
    return text_ == other.text_ && weight_ == other.weight_ && aliases() == other.aliases() &&
           tokenIds() == other.tokenIds() && ctcTokenIds() == other.ctcTokenIds();
}

CustomVocabularyTerm CustomVocabularyTerm::fromJson(const Json& json) {
    // The arguments are evaluated in an unspecified order, so when several keys are bad, which
    // error is thrown is not fixed.
    return CustomVocabularyTerm(decodeRequired<std::string>(json, "text"), decodeOptional<float>(json, "weight"),
                                decodeOptionalArray<std::string>(json, "aliases"),
                                decodeOptionalArray<int>(json, "tokenIds"),
                                decodeOptionalArray<int>(json, "ctcTokenIds"));
}

void to_json(Json& json, const CustomVocabularyTerm& term) {
    // Starts from an empty object, so a reused json holds only this term's keys.
    json = Json::object();
    json["text"] = term.text();
    if (term.weight()) json["weight"] = platform::foundation::jsonNumber(*term.weight());
    if (term.aliases()) json["aliases"] = *term.aliases();
    if (term.tokenIds()) json["tokenIds"] = *term.tokenIds();
    if (term.ctcTokenIds()) json["ctcTokenIds"] = *term.ctcTokenIds();
}

}  // namespace tessaro
