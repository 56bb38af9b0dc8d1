#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tessaro {

// Inline IPA between "|" delimiters: "say |h ə l oʊ| now" speaks the tokens between the bars.
struct MagpieIpaOverride {
    struct Text {
        std::string text;  // kept exactly, spaces included
        bool operator==(const Text&) const = default;
    };
    struct Ipa {
        std::vector<std::string> tokens;
        bool operator==(const Ipa&) const = default;
    };
    using Segment = std::variant<Text, Ipa>;

    // An unmatched delimiter is kept, with the rest of the text, as ordinary text; a blank span
    // gives no segment.
    static std::vector<Segment> segment(std::string_view text);
};

}  // namespace tessaro
