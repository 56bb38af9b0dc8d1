#include "speech/TTS/PocketTTS/Tokenizer/SentencePieceTokenizer.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/text/Normalization.h"
#include "platform/text/Utf8.h"

namespace tessaro {

namespace {

constexpr char32_t kSpaceMarker = 0x2581;

std::u32string scalarsOf(std::string_view text) {
    std::u32string scalars;
    for (size_t i = 0; i < text.size();) scalars.push_back(platform::text::nextScalar(text, i));
    return scalars;
}

// The scalars composed (NFC): the scalars themselves when all lie below U+0300, where nothing
// composes or decomposes, so plain text costs no normalization; else the form built in `storage`.
std::u32string_view canonicalScalars(std::u32string_view scalars, std::u32string& storage) {
    if (std::all_of(scalars.begin(), scalars.end(), [](char32_t scalar) { return scalar < 0x300; })) return scalars;
    std::string text;
    for (const char32_t scalar : scalars) platform::text::appendUtf8(text, scalar);
    storage = scalarsOf(platform::text::nfc(text));
    return storage;
}

uint64_t edgeKey(size_t node, char32_t scalar) { return static_cast<uint64_t>(node) << 21 | (scalar & 0x1FFFFF); }

}  // namespace

SentencePieceTokenizer::SentencePieceTokenizer(std::span<const uint8_t> modelData)
    : pieces_(SentencePieceProto::parse(modelData)), nodePieceIds_(1, -1) {
    for (size_t id = 0; id < pieces_.size(); ++id) {
        const std::string& text = pieces_[id].piece;
        size_t node = 0;
        for (const char32_t scalar : scalarsOf(platform::text::nfc(text))) {
            const auto [edge, isNew] = children_.try_emplace(edgeKey(node, scalar), nodePieceIds_.size());
            if (isNew) nodePieceIds_.push_back(-1);
            node = edge->second;
        }
        // An empty piece lands on the root, which no match of one scalar or more reaches.
        nodePieceIds_[node] = static_cast<int64_t>(id);
        maxPieceLength_ = std::max(maxPieceLength_, static_cast<int64_t>(scalarsOf(text).size()));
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

size_t SentencePieceTokenizer::walk(size_t node, std::u32string_view scalars) const {
    for (const char32_t scalar : scalars) {
        if (node == noNode) break;
        const auto child = children_.find(edgeKey(node, scalar));
        node = child == children_.end() ? noNode : child->second;
    }
    return node;
}

std::vector<int64_t> SentencePieceTokenizer::viterbiDecode(const std::u32string& scalars) const {
    const size_t n = scalars.size();
    if (n == 0) return {};
    const std::u32string_view text(scalars);

    // Composition never reaches across a scalar that NFC never joins to what precedes it, so the
    // text is cut into spans there and a match's composed form is that of its spans in turn, each
    // composed once. spanEnd[p]: where the span holding position p ends; spanForm[p]: the scalars
    // from p up to there, composed, kept only where they fit in a piece (the only place a match
    // reads them), so a long run of combining marks costs no more than the pieces allow.
    std::vector<size_t> spanEnd(n);
    std::vector<std::u32string> spanStorage(n);
    std::vector<std::u32string_view> spanForm(n);
    for (size_t p = n, end = n; p-- > 0;) {
        spanEnd[p] = end;
        if (end - p <= static_cast<size_t>(maxPieceLength_)) {
            spanForm[p] = canonicalScalars(text.substr(p, end - p), spanStorage[p]);
        }
        if (scalars[p] < 0x300 || platform::text::hasNfcBoundaryBefore(scalars[p])) end = p;
    }

    struct Back {
        int64_t id = 0;
        size_t start = 0;
    };
    constexpr double minusInfinity = -std::numeric_limits<double>::infinity();
    std::vector<double> best(n + 1, minusInfinity);
    std::vector<Back> back(n + 1);
    best[0] = 0;
    std::u32string partialStorage;
    for (size_t k = 0; k < n; ++k) {
        if (std::isnan(best[k]) || best[k] == minusInfinity) continue;
        // No piece is longer than maxPieceLength scalars of the text.
        const size_t lastEnd = k + std::min(static_cast<size_t>(maxPieceLength_), n - k);
        const auto consider = [&](size_t end, size_t node) {
            const int64_t id = pieceAt(node);
            if (id < 0) return;
            const double value = static_cast<double>(pieces_[static_cast<size_t>(id)].score) + best[k];
            // Only a strictly greater total replaces: among equal totals the first found wins.
            if (value > best[end]) {
                best[end] = value;
                back[end] = {id, k};
            }
        };
        size_t node = 0;
        for (size_t p = k; p < lastEnd && node != noNode; p = spanEnd[p]) {
            // A match ending inside a span is composed on its own: its composed form need not begin
            // the whole span's.
            for (size_t end = p + 1; end < spanEnd[p] && end <= lastEnd; ++end) {
                consider(end, walk(node, canonicalScalars(text.substr(p, end - p), partialStorage)));
            }
            if (spanEnd[p] > lastEnd) break;
            node = walk(node, spanForm[p]);
            consider(spanEnd[p], node);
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
    std::u32string storage;
    for (size_t i = 0; i < scalars.size(); ++i) {
        const int64_t id = pieceAt(walk(0, canonicalScalars(std::u32string_view(scalars).substr(i, 1), storage)));
        if (id >= 0) ids.push_back(id);
    }
    return ids;
}

}  // namespace tessaro
