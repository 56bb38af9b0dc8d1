#include "speech/TTS/CosyVoice3/Pipeline/Preprocess/CosyVoice3TextChunker.h"

#include <algorithm>

#include "platform/text/CharacterProperties.h"
#include "platform/text/Graphemes.h"
#include "platform/text/Normalization.h"
#include "platform/text/Utf8.h"

namespace tessaro {

namespace {

// Membership under canonical equivalence: a character canonically equal to an ender (such as
// U+037E, which is ";") counts as that ender. Every ender is its own normal form.
bool isMember(const std::array<std::string_view, 7>& set, std::string_view character) {
    if (std::find(set.begin(), set.end(), character) != set.end()) return true;
    if (character.size() == 1) return false;
    const std::string composed = platform::text::nfc(character);
    return std::find(set.begin(), set.end(), composed) != set.end();
}

// The weight of one scalar, counted in halves so that sums stay exact.
int64_t halfWeight(char32_t scalar) {
    if ((scalar >= 0x4E00 && scalar <= 0x9FFF) || (scalar >= 0x3400 && scalar <= 0x4DBF) ||
        (scalar >= 0x3040 && scalar <= 0x30FF) || (scalar >= 0xAC00 && scalar <= 0xD7AF)) {
        return 15;
    }
    return scalar < 0x80 ? 3 : 5;
}

int64_t halfWeights(std::string_view text) {
    int64_t halves = 0;
    for (size_t i = 0; i < text.size();) halves += halfWeight(platform::text::nextScalar(text, i));
    return halves;
}

// Half away from zero of a non-negative count of halves.
int64_t roundedHalves(int64_t halves) { return (halves + 1) / 2; }

std::string_view trimmedPiece(std::string_view text) {
    return platform::text::trimmed(text, platform::text::ScalarSet::whitespacesAndNewlines);
}

}  // namespace

int64_t CosyVoice3TextChunker::estimateSpeechTokens(std::string_view text) { return roundedHalves(halfWeights(text)); }

std::vector<std::string> CosyVoice3TextChunker::chunk(std::string_view text, int64_t maxSpeechTokens) {
    const std::string_view trimmedText = trimmedPiece(text);
    if (trimmedText.empty()) return {};
    if (estimateSpeechTokens(trimmedText) <= maxSpeechTokens) return {std::string(trimmedText)};

    const auto characters = platform::text::graphemeClusters(trimmedText);
    // The current piece is the run of characters [pieceStart, next); its weight is kept as a
    // running sum, which equals the estimate of the whole piece since every weight is exact.
    std::vector<std::string> pieces;
    const auto textOf = [&](size_t begin, size_t end) {
        if (begin == end) return std::string_view();
        const char* first = characters[begin].data();
        return std::string_view(first, static_cast<size_t>(characters[end - 1].data() + characters[end - 1].size() - first));
    };
    const auto append = [&](std::string_view piece) {
        const auto trimmed = trimmedPiece(piece);
        if (!trimmed.empty()) pieces.emplace_back(trimmed);
    };
    size_t pieceStart = 0;
    int64_t pieceHalves = 0;
    for (size_t next = 0; next < characters.size(); ++next) {
        const std::string_view character = characters[next];
        pieceHalves += halfWeights(character);
        const int64_t estimate = roundedHalves(pieceHalves);
        const auto flush = [&] {
            append(textOf(pieceStart, next + 1));
            pieceStart = next + 1;
            pieceHalves = 0;
        };
        if (isMember(CosyVoice3TextChunker::hardEnders, character)) {
            flush();
        } else if (estimate >= maxSpeechTokens && isMember(CosyVoice3TextChunker::softEnders, character)) {
            flush();
        } else if (estimate >= maxSpeechTokens + 30) {
            size_t space = next + 1;
            for (size_t i = next + 1; i > pieceStart; --i) {
                if (characters[i - 1] == " ") {
                    space = i - 1;
                    break;
                }
            }
            if (space == next + 1 || space == pieceStart) {
                flush();
            } else {
                append(textOf(pieceStart, space));
                pieceStart = space + 1;
                pieceHalves = halfWeights(textOf(pieceStart, next + 1));
            }
        }
    }
    append(textOf(pieceStart, characters.size()));
    return pieces;
}

}  // namespace tessaro
