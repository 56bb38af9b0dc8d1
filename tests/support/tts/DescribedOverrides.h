#pragma once

#include <string>
#include <vector>

#include "speech/TTS/SSML/TtsPhoneticOverride.h"

namespace tessaro::testing {

// Each override as "index raw word", for comparing lists in one line.
inline std::vector<std::string> describedOverrides(const std::vector<TtsPhoneticOverride>& overrides) {
    std::vector<std::string> described;
    for (const auto& o : overrides) described.push_back(std::to_string(o.wordIndex) + " " + o.raw + " " + o.word);
    return described;
}

}  // namespace tessaro::testing
