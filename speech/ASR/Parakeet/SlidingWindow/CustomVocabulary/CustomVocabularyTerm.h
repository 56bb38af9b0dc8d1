#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/JsonFwd.h"

namespace tessaro {

// One entry of a custom vocabulary: the spelling wanted in the transcript, other spellings the
// recognizer may have written for it, and optional token ids. Immutable.
class CustomVocabularyTerm {
public:
    explicit CustomVocabularyTerm(std::string text, std::optional<float> weight = std::nullopt,
                                  std::optional<std::vector<std::string>> aliases = std::nullopt,
                                  std::optional<std::vector<int>> tokenIds = std::nullopt,
                                  std::optional<std::vector<int>> ctcTokenIds = std::nullopt);

    const std::string& text() const noexcept { return text_; }
    const std::optional<float>& weight() const noexcept { return weight_; }
    const std::optional<std::vector<std::string>>& aliases() const noexcept { return extras().aliases; }
    const std::optional<std::vector<int>>& tokenIds() const noexcept { return extras().tokenIds; }
    // Ids in the CTC model's token vocabulary; preferred over tokenIds where both exist.
    const std::optional<std::vector<int>>& ctcTokenIds() const noexcept { return extras().ctcTokenIds; }
    // text() under the Unicode default lower-case mapping, the same in every locale.
    const std::string& textLowercased() const noexcept { return textLowercased_; }

    bool operator==(const CustomVocabularyTerm& other) const;

    // Throws platform::foundation::DecodingError for a missing "text" or a value of the wrong type.
    static CustomVocabularyTerm fromJson(const platform::foundation::Json& json);

private:
    // The lists, shared by the copies of a term (a detection or a tree node copies its term), and
    // absent altogether from terms that have none: a large vocabulary costs little per term.
    struct Extras {
        std::optional<std::vector<std::string>> aliases;
        std::optional<std::vector<int>> tokenIds;
        std::optional<std::vector<int>> ctcTokenIds;
    };
    static const Extras noExtras;
    const Extras& extras() const noexcept { return extras_ ? *extras_ : noExtras; }

    std::string text_;
    std::string textLowercased_;
    std::optional<float> weight_;
    std::shared_ptr<const Extras> extras_;
};

// Keys "text", "weight", "aliases", "tokenIds", "ctcTokenIds"; absent optionals are not written.
void to_json(platform::foundation::Json& json, const CustomVocabularyTerm& term);

}  // namespace tessaro
