/*
 * Splits text at "|" bars into plain-text and IPA segments in the order they occur. Each bar
 * switches between the two kinds of span. Plain spans are kept exactly as written, and IPA spans
 * are split at white space into tokens.
 */
#include "speech/TTS/Magpie/Pipeline/Preprocess/MagpieIpaOverride.h"

#include "platform/text/Graphemes.h"
#include "speech/TTS/Magpie/Pipeline/Preprocess/Tokenizers/MagpieTokenizerData.h"

namespace tessaro {

std::vector<MagpieIpaOverride::Segment> MagpieIpaOverride::segment(std::string_view text) {
    std::vector<Segment> segments;
    // With no bar anywhere, the whole text is one segment (none when it is empty), and no clusters
    // are walked.
    if (text.find('|') == std::string_view::npos) {
        if (!text.empty()) segments.push_back(Text{std::string(text)});
        return segments;
    }
    std::string buffer;
    bool insideIpa = false;
    for (const auto character : platform::text::graphemeClusters(text)) {
        if (character != "|") {
            buffer += character;
            continue;
        }
        if (!insideIpa) {
            if (!buffer.empty()) segments.push_back(Text{buffer});
        } else {
            auto tokens = magpie_text::splitAtWhiteSpace(buffer);
            if (!tokens.empty()) segments.push_back(Ipa{std::move(tokens)});
        }
        buffer.clear();
        insideIpa = !insideIpa;
    }
    // An odd number of bars leaves the last span open, so it is returned as text with its bar put
    // back. For example, "a |b" gives Text "a " and then Text "|b".
    if (insideIpa) {
        segments.push_back(Text{"|" + buffer});
    } else if (!buffer.empty()) {
        segments.push_back(Text{std::move(buffer)});
    }
    return segments;
}

}  // namespace tessaro
