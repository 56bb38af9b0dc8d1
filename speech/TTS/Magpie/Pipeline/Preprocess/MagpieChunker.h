#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "speech/TTS/Magpie/MagpieTypes.h"

namespace tessaro {

// One piece of text synthesised as one text-encoder window.
struct MagpieTextChunk {
    std::string text;        // trimmed
    int estimatedCodes = 0;  // the estimate of the audio code frames text needs
    int pauseAfterMs = 0;    // silence the pipeline inserts after the chunk
    bool operator==(const MagpieTextChunk&) const = default;
};

// Cuts text into sentence chunks: short sentences merged, long ones cut at clause punctuation, then
// at a connector word, then between words. Stateless; every input gives a (maybe empty) list.
struct MagpieChunker {
    static constexpr int maxCodesPerChunk = 220;
    static constexpr int mergeBelowCodes = 30;
    static constexpr int pauseSentenceMs = 250;
    static constexpr int pauseClauseMs = 80;
    static constexpr int pauseParagraphMs = 450;
    static constexpr int pauseDefaultMs = 100;
    static constexpr int streamingFirstChunkCap = 50;

    static std::vector<MagpieTextChunk> chunk(std::string_view text, MagpieLanguage language);
    // As chunk, except that a first sentence estimated above the cap gives a short head chunk first.
    static std::vector<MagpieTextChunk> chunkForStreaming(std::string_view text, MagpieLanguage language,
                                                          int firstChunkCap);
    // ceil(ratio × characters): 3.0 for Vietnamese, 7.0 for Mandarin and Hindi, 2.3 otherwise.
    static int estimatedCodes(std::string_view text, MagpieLanguage language);
};

}  // namespace tessaro
