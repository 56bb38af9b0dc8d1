#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "speech/Shared/AppLogger.h"
#include "speech/TTS/Magpie/MagpieTypes.h"
#include "speech/TTS/Magpie/Pipeline/Preprocess/Tokenizers/MagpieLanguageTokenizer.h"

namespace tessaro {

// The text encoder's fixed window: the real ids then zeros, and a mask of ones then zeros.
struct MagpieTokenizedText {
    std::vector<int32_t> paddedIds;  // always MagpieConstants::maxTextLength entries
    std::vector<float> mask;         // the same length
    int realLength = 0;              // 1 to 256, the end-of-sequence id included
};

// Picks and keeps each language's tokenizer, lets inline IPA through, appends the end id and pads.
// Safe to call from any thread; a language's files are read once, by its first successful call.
class MagpieTokenizer {
public:
    MagpieTokenizer(std::filesystem::path tokenizerDir, int32_t eosId);

    // Creation errors pass through and nothing is kept, so the next call tries again.
    std::shared_ptr<const MagpieLanguageTokenizer> tokenizer(MagpieLanguage language);
    // Only options.allowIpaOverride is read. More than 256 ids throws MagpieError::textTooLong.
    MagpieTokenizedText tokenize(std::string_view text, MagpieLanguage language, const MagpieSynthesisOptions& options);
    // The end id is appended unless the ids already end with it.
    MagpieTokenizedText pad(const MagpiePhonemeTokens& phonemes) const;

private:
    MagpieTokenizedText padIds(std::vector<int32_t> ids) const;

    AppLogger logger_;
    std::filesystem::path tokenizerDir_;
    int32_t eosId_;
    std::mutex mutex_;
    std::map<MagpieLanguage, std::shared_ptr<const MagpieLanguageTokenizer>> cache_;
};

}  // namespace tessaro
