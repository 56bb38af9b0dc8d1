#include "speech/TTS/PocketTTS/Tokenizer/SentencePieceTokenizer.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "platform/text/Normalization.h"
#include "platform/text/Utf8.h"

namespace tessaro {

namespace {

constexpr char32_t kSpaceMarker = 0x2581;

uint64_t edgeKey(size_t node, char32_t scalar) { return static_cast<uint64_t>(node) << 21 | (scalar & 0x1FFFFF); }

int64_t scalarCountOf(std::string_view text) {
    int64_t count = 0;
    for (size_t i = 0; i < text.size(); ++count) platform::text::nextScalar(text, i);
    return count;
}

std::u32string scalarsOf(std::string_view text) {
    std::u32string scalars;
    for (size_t i = 0; i < text.size();) scalars.push_back(platform::text::nextScalar(text, i));
    return scalars;
}

// For each scalar, the non-starters in a row from it on (0 for a starter): the search reorders
// such a run as the text grows, and a bounded run keeps that cheap.
std::vector<size_t> markRunsFrom(std::u32string_view scalars) {
    std::vector<size_t> runs(scalars.size() + 1, 0);
    for (size_t i = scalars.size(); i-- > 0;) {
        runs[i] = platform::text::canonicalCombiningClass(scalars[i]) == 0 ? 0 : runs[i + 1] + 1;
    }
    return runs;
}

// One scalar of a canonical decomposition, with its combining class.
struct DecomposedScalar {
    char32_t scalar = 0;
    uint8_t combiningClass = 0;
};

}  // namespace

// The full canonical decomposition of each scalar of a text, each found once per text.
struct SentencePieceTokenizer::TextDecomposition {
    std::vector<DecomposedScalar> scalars;
    std::vector<size_t> offsets{0};  // scalar p's decomposition is scalars[offsets[p], offsets[p + 1])
    std::u32string decomposed;       // room for one scalar's decomposition

    void append(char32_t scalar) {
        // Below U+00C0 nothing decomposes or combines, so plain text costs no lookup.
        if (scalar < 0xC0) {
            scalars.push_back({scalar, 0});
        } else {
            decomposed.clear();
            platform::text::appendCanonicalDecomposition(decomposed, scalar);
            for (const char32_t one : decomposed) {
                scalars.push_back({one, platform::text::canonicalCombiningClass(one)});
            }
        }
        offsets.push_back(scalars.size());
    }

    // The scalars of the text, before decomposition.
    size_t size() const { return offsets.size() - 1; }

    std::span<const DecomposedScalar> of(size_t position) const {
        return std::span(scalars).subspan(offsets[position], offsets[position + 1] - offsets[position]);
    }
};

// The decomposed form (NFD) of a text that grows one code point at a time, and the prefix tree's
// walk along it. A precomposed letter and its letter-plus-marks spelling share this form. A code
// point added changes the form only from where canonical ordering puts it, inside the run of
// combining marks at the end, so the walk resumes there instead of starting over: the search
// never normalizes a growing span again, however many combining marks follow a letter.
class SentencePieceTokenizer::CanonicalWalk {
public:
    explicit CanonicalWalk(const SentencePieceTokenizer& tokenizer) : tokenizer_(tokenizer) {}

    void reset() {
        form_.clear();
        nodes_.assign(1, 0);
        settledCount_ = 0;
    }

    void append(std::span<const DecomposedScalar> added) {
        for (const DecomposedScalar& scalar : added) {
            size_t at = form_.size();
            if (scalar.combiningClass == 0) {
                // Canonical ordering never moves anything across a starter.
                settledCount_ = at + 1;
            } else {
                // Stable: after every non-starter of the same or a lower class.
                while (at > settledCount_ && form_[at - 1].combiningClass > scalar.combiningClass) --at;
            }
            if (at == form_.size()) {
                form_.push_back(scalar);
                continue;
            }
            form_.insert(form_.begin() + static_cast<std::ptrdiff_t>(at), scalar);
            // The nodes before `at` walked an unchanged prefix; a change past where the walk
            // stopped leaves it stopped.
            if (at < nodes_.size()) nodes_.resize(at + 1);
        }
        while (nodes_.size() <= form_.size()) {
            const size_t next = tokenizer_.child(nodes_.back(), form_[nodes_.size() - 1].scalar);
            if (next == noNode) break;
            nodes_.push_back(next);
        }
    }

    // The node of the whole form, or noNode where the tree does not hold it.
    size_t node() const { return nodes_.size() > form_.size() ? nodes_.back() : noNode; }

    // True when no longer text from this start can match a piece: the tree lacks a scalar of the
    // form up to its last starter, which nothing added later changes, or the non-starters after
    // it, which only grow until the next starter settles them, outrun every run of non-starters
    // the tree holds there.
    bool isDeadForGood() const {
        if (nodes_.size() <= settledCount_) return true;
        const size_t unsettledCount = form_.size() - settledCount_;
        return unsettledCount > 0 && unsettledCount > tokenizer_.nodeMarkDepths_[nodes_[settledCount_]];
    }

private:
    const SentencePieceTokenizer& tokenizer_;
    std::vector<DecomposedScalar> form_;
    std::vector<size_t> nodes_;  // nodes_[i]: the node of the first i scalars of the form
    size_t settledCount_ = 0;    // the scalars up to and including the last starter
};

SentencePieceTokenizer::SentencePieceTokenizer(std::span<const uint8_t> modelData)
    : pieces_(SentencePieceProto::parse(modelData)), nodePieceIds_(1, -1), nodeMarkDepths_(1, 0) {
    for (size_t id = 0; id < pieces_.size(); ++id) {
        const std::string& text = pieces_[id].piece;
        const int64_t length = scalarCountOf(text);
        if (length > pieceLengthLimit) {
            throw SentencePieceProto::ParseError::pieceTooLong(static_cast<int64_t>(id), text, length,
                                                               pieceLengthLimit);
        }
        const std::u32string decomposed = scalarsOf(platform::text::nfd(text));
        const std::vector<size_t> markRuns = markRunsFrom(decomposed);
        if (const auto marks = static_cast<int64_t>(*std::max_element(markRuns.begin(), markRuns.end()));
            marks > pieceMarkRunLimit) {
            throw SentencePieceProto::ParseError::markRunTooLong(static_cast<int64_t>(id), text, marks,
                                                                 pieceMarkRunLimit);
        }
        size_t node = 0;
        for (size_t i = 0; i < decomposed.size(); ++i) {
            // Every run below a node lies on some vocabulary entry through it.
            nodeMarkDepths_[node] = std::max(nodeMarkDepths_[node], markRuns[i]);
            const auto [edge, isNew] = children_.try_emplace(edgeKey(node, decomposed[i]), nodePieceIds_.size());
            if (isNew) {
                nodePieceIds_.push_back(-1);
                nodeMarkDepths_.push_back(0);
            }
            node = edge->second;
        }
        // An empty piece lands on the root, which no match of one scalar or more reaches.
        nodePieceIds_[node] = static_cast<int64_t>(id);
        maxPieceLength_ = std::max(maxPieceLength_, length);
    }
}

std::vector<int64_t> SentencePieceTokenizer::encode(std::string_view text) const {
    if (text.empty()) return {};
    TextDecomposition marked;
    marked.append(kSpaceMarker);
    for (size_t i = 0; i < text.size();) {
        const char32_t scalar = platform::text::nextScalar(text, i);
        marked.append(scalar == U' ' ? kSpaceMarker : scalar);
    }
    return viterbiDecode(marked);
}

size_t SentencePieceTokenizer::child(size_t node, char32_t scalar) const {
    const auto found = children_.find(edgeKey(node, scalar));
    return found == children_.end() ? noNode : found->second;
}

std::vector<int64_t> SentencePieceTokenizer::viterbiDecode(const TextDecomposition& decomposition) const {
    const size_t n = decomposition.size();
    if (n == 0) return {};

    struct Back {
        int64_t id = 0;
        size_t start = 0;
    };
    constexpr double minusInfinity = -std::numeric_limits<double>::infinity();
    std::vector<double> best(n + 1, minusInfinity);
    std::vector<Back> back(n + 1);
    best[0] = 0;
    CanonicalWalk walk(*this);
    for (size_t k = 0; k < n; ++k) {
        if (std::isnan(best[k]) || best[k] == minusInfinity) continue;
        // A match is at most maxPieceLength code points of the text as written, before decomposition.
        const size_t lastEnd = k + std::min(static_cast<size_t>(maxPieceLength_), n - k);
        walk.reset();
        for (size_t end = k + 1; end <= lastEnd; ++end) {
            walk.append(decomposition.of(end - 1));
            if (walk.isDeadForGood()) break;
            const int64_t id = pieceAt(walk.node());
            if (id < 0) continue;
            const double value = static_cast<double>(pieces_[static_cast<size_t>(id)].score) + best[k];
            // Only a strictly greater total replaces: among equal totals the first found wins.
            if (value > best[end]) {
                best[end] = value;
                back[end] = {id, k};
            }
        }
    }
    if (std::isnan(best[n]) || best[n] == minusInfinity) return fallbackEncode(decomposition);
    std::vector<int64_t> ids;
    for (size_t position = n; position > 0; position = back[position].start) ids.push_back(back[position].id);
    std::reverse(ids.begin(), ids.end());
    return ids;
}

std::vector<int64_t> SentencePieceTokenizer::fallbackEncode(const TextDecomposition& decomposition) const {
    CanonicalWalk walk(*this);
    std::vector<int64_t> ids;
    for (size_t i = 0; i < decomposition.size(); ++i) {
        walk.reset();
        walk.append(decomposition.of(i));
        const int64_t id = pieceAt(walk.node());
        if (id >= 0) ids.push_back(id);
    }
    return ids;
}

}  // namespace tessaro
