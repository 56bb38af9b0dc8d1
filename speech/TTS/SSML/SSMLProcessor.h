#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "speech/TTS/SSML/TtsPhoneticOverride.h"

namespace tessaro {

struct SSMLProcessingResult {
    std::string text;
    std::vector<TtsPhoneticOverride> phoneticOverrides;

    bool operator==(const SSMLProcessingResult&) const = default;
};

// Applies the SSML subset: a sub element becomes its alias, a say-as element its spoken reading,
// and a phoneme element its content, with an override for the word there. Other markup stays.
// Pure; any thread.
struct SSMLProcessor {
    SSMLProcessor() = delete;

    // Overrides are sorted by word index, counted in the returned text; a text without "<" comes
    // back as it is without any pattern being run.
    static SSMLProcessingResult process(std::string_view text);

    // As process, with the byte offset in the returned text at which each override's content
    // begins (positions[i] belongs to phoneticOverrides[i]), so a later rewrite of the text can
    // follow the words.
    struct LocatedResult {
        SSMLProcessingResult result;
        std::vector<size_t> positions;
    };
    static LocatedResult processLocated(std::string_view text);
};

}  // namespace tessaro
