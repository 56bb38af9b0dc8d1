#include "speech/TTS/PocketTTS/Tokenizer/SentencePieceTokenizer.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/text/Normalization.h"
#include "platform/text/Utf8.h"

namespace tessaro {

namespace {

constexpr char32_t kSpaceMarker = 0x2581;

// Below U+0300 nothing composes or decomposes, so such text is its own canonical form and the
// per-candidate lookup needs no normalization call.
std::string canonicalKey(const char32_t* scalars, size_t count) {
    std::string text;
    bool needsNormalization = false;
    for (size_t i = 0; i < count; ++i) {
        platform::text::appendUtf8(text, scalars[i]);
        needsNormalization = needsNormalization || scalars[i] >= 0x300;
    }
    return needsNormalization ? platform::text::nfc(text) : text;
}

}  // namespace

SentencePieceTokenizer::SentencePieceTokenizer(std::span<const uint8_t> modelData)
    : pieces_(SentencePieceProto::parse(modelData)) {
    for (size_t id = 0; id < pieces_.size(); ++id) {
        const std::string& text = pieces_[id].piece;
        pieceToId_[platform::text::nfc(text)] = static_cast<int64_t>(id);
        int64_t length = 0;
        for (size_t i = 0; i < text.size();) {
            platform::text::nextScalar(text, i);
            ++length;
        }
        maxPieceLength_ = std::max(maxPieceLength_, length);
    }
}

std::vector<int64_t> SentencePieceTokenizer::encode(std::string_view text) const {
    if (text.empty()) return {};
    std::u32string marked(1, kSpaceMarker);
    for (size_t i = 0; i < text.size();) {
        const char32_t scalar = platform::text::nextScalar(text, i);
        marked.push_back(scalar == U' ' ? kSpaceMarker : scalar);
    }
    return viterbiDecode(marked);
}

const int64_t* SentencePieceTokenizer::findPiece(const char32_t* scalars, size_t count) const {
    const auto it = pieceToId_.find(canonicalKey(scalars, count));
    return it == pieceToId_.end() ? nullptr : &it->second;
}

std::vector<int64_t> SentencePieceTokenizer::viterbiDecode(const std::u32string& scalars) const {
    const size_t n = scalars.size();
    if (n == 0) return {};
    struct Back {
        int64_t id = 0;
        size_t start = 0;
    };
    constexpr double minusInfinity = -std::numeric_limits<double>::infinity();
    std::vector<double> best(n + 1, minusInfinity);
    std::vector<Back> back(n + 1);
    best[0] = 0;
    for (size_t k = 0; k < n; ++k) {
        if (std::isnan(best[k]) || best[k] == minusInfinity) continue;
        const size_t longest = std::min(static_cast<size_t>(maxPieceLength_), n - k);
        for (size_t length = 1; length <= longest; ++length) {
            const int64_t* id = findPiece(scalars.data() + k, length);
            if (id == nullptr) continue;
            const double value = static_cast<double>(pieces_[static_cast<size_t>(*id)].score) + best[k];
            // Only a strictly greater total replaces: among equal totals the first found wins.
            if (value > best[k + length]) {
                best[k + length] = value;
                back[k + length] = {*id, k};
            }
        }
    }
    if (std::isnan(best[n]) || best[n] == minusInfinity) return fallbackEncode(scalars);
    std::vector<int64_t> ids;
    for (size_t position = n; position > 0; position = back[position].start) ids.push_back(back[position].id);
    std::reverse(ids.begin(), ids.end());
    return ids;
}

std::vector<int64_t> SentencePieceTokenizer::fallbackEncode(const std::u32string& scalars) const {
    std::vector<int64_t> ids;
    for (size_t i = 0; i < scalars.size(); ++i) {
        if (const int64_t* id = findPiece(scalars.data() + i, 1)) ids.push_back(*id);
    }
    return ids;
}

}  // namespace tessaro
