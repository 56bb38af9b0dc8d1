#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro {

// Estimates the speech tokens a text needs and cuts long text into pieces within a budget.
struct CosyVoice3TextChunker {
    CosyVoice3TextChunker() = delete;

    static constexpr int64_t defaultMaxSpeechTokens = 110;

    // Characters that end a piece wherever they stand; compared under canonical equivalence.
    static constexpr std::array<std::string_view, 7> hardEnders = {"。", "！", "？", ".", "!", "?", "\n"};
    // Characters that end a piece once it reached the budget (the ASCII colon is not one).
    static constexpr std::array<std::string_view, 7> softEnders = {"，", "、", "；", "：", ";", ",", " "};

    // Non-empty trimmed pieces in order; none for a blank text, the whole trimmed text when it
    // fits. A piece ends at a hard ender, at a soft ender once its estimate reaches the budget,
    // and at its last space (or right there) once the estimate reaches the budget + 30.
    static std::vector<std::string> chunk(std::string_view text, int64_t maxSpeechTokens = defaultMaxSpeechTokens);
    // Per scalar: 7.5 for CJK ideographs, kana and Hangul syllables, 1.5 for other ASCII, 2.5 for
    // anything else; the sum rounded half away from zero.
    static int64_t estimateSpeechTokens(std::string_view text);
};

}  // namespace tessaro
