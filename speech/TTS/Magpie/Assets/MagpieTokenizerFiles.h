#pragma once

#include <string>
#include <vector>

#include "speech/TTS/Magpie/MagpieTypes.h"

namespace tessaro {

// The tokenizer files of each language, all inside the repository's "tokenizer" folder.
struct MagpieTokenizerFiles {
    // "english_phoneme", "french_chartokenizer", ...
    static std::string tokenizerName(MagpieLanguage language);
    // The language's files in download order; never empty.
    static std::vector<std::string> files(MagpieLanguage language);
};

}  // namespace tessaro
