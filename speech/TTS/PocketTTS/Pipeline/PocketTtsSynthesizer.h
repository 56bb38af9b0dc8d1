#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro {

class SentencePieceTokenizer;

// The PocketTTS pipeline: static functions without state.
class PocketTtsSynthesizer {
public:
    // One generated frame of a stream.
    struct AudioFrame {
        std::vector<float> samples;  // 24000 Hz mono, as the Mimi decoder returned it
        int64_t frameIndex = 0;      // generation step within its chunk, restarting at 0 per chunk
        int64_t chunkIndex = 0;
        int64_t chunkCount = 0;
        std::optional<int64_t> utteranceIndex;  // set in sessions only
    };

    // One finished one-shot synthesis.
    struct SynthesisResult {
        std::vector<uint8_t> audio;  // WAV data of `samples` at 24000 Hz
        std::vector<float> samples;
        int64_t frameCount = 0;
        std::optional<int64_t> eosStep;
    };

    // A chunk ready to speak and the frames to generate after end of speech.
    struct NormalizedText {
        std::string text;
        int64_t framesAfterEos = 0;
        bool operator==(const NormalizedText&) const = default;
    };

    // Cuts the text into chunks of at most maxTokens tokens, keeping sentences whole where they
    // fit and never splitting a word; never empty (an empty text gives one empty chunk).
    static std::vector<std::string> chunkText(std::string_view text, const SentencePieceTokenizer& tokenizer,
                                              int64_t maxTokens);
    // Tidies white space and trailing clause marks, capitalizes, ends with a sentence mark; short
    // texts get 8 leading spaces and a longer tail.
    static NormalizedText normalizeText(std::string_view text);

    PocketTtsSynthesizer() = delete;

private:
    static std::vector<std::string> splitSentences(std::string_view text);
    static std::vector<std::string> splitOversizedSentence(const std::string& sentence,
                                                           const SentencePieceTokenizer& tokenizer, int64_t maxTokens);
    static std::vector<std::string> splitAtClauseBoundaries(std::string_view text);
    static std::vector<std::string> splitAtWordBoundaries(const std::string& clause,
                                                          const SentencePieceTokenizer& tokenizer, int64_t maxTokens);
};

}  // namespace tessaro
