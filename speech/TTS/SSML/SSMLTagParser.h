#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/text/RegularExpression.h"

namespace tessaro {

// One recognised element of the SSML subset.
struct SSMLParsedTag {
    struct Phoneme {
        std::string alphabet;  // "ipa" when the element names none
        std::string ph;
        std::string content;
        bool operator==(const Phoneme&) const = default;
    };
    struct Sub {
        std::string alias;
        std::string content;
        bool operator==(const Sub&) const = default;
    };
    struct SayAs {
        std::string interpretAs;
        std::optional<std::string> format;
        std::string content;
        bool operator==(const SayAs&) const = default;
    };
    using TagType = std::variant<Phoneme, Sub, SayAs>;

    TagType type;
    // The whole element, from its "<" to the end of its closing tag, in bytes of the parsed text.
    platform::text::Utf8Range range;

    bool operator==(const SSMLParsedTag&) const = default;
};

// Finds the phoneme, sub and say-as elements of a text. Element and attribute names are
// case-insensitive; content holds no "<", so elements do not nest; values are taken as written.
// Pure; any thread.
struct SSMLTagParser {
    SSMLTagParser() = delete;

    // Every recognised element, ordered by descending start.
    static std::vector<SSMLParsedTag> parse(std::string_view text);
};

}  // namespace tessaro
