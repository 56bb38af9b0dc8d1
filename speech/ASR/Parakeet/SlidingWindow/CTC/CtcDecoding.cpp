#include "speech/ASR/Parakeet/SlidingWindow/CTC/CtcDecoding.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numeric>
#include <span>
#include <string_view>
#include <utility>

#include "platform/foundation/TextFormat.h"
#include "platform/ml/MultiArrayDataType.h"
#include "platform/text/CharacterProperties.h"
#include "speech/ASR/Parakeet/ASRError.h"

namespace tessaro {

namespace {

constexpr float ctcNegativeInfinity = -std::numeric_limits<float>::infinity();
constexpr std::string_view ctcWordMark = "\xE2\x96\x81";  // ▁

// The frames of a dense 32-bit float [1, T, V] array, read in place.
struct CtcFrameMatrix {
    const float* values = nullptr;
    size_t frameCount = 0;
    size_t width = 0;

    std::span<const float> row(size_t frame) const { return {values + frame * width, width}; }
};

CtcFrameMatrix denseCtcFrames(const platform::ml::MultiArray& logProbs) {
    const auto& shape = logProbs.shape();
    if (logProbs.dataType() != platform::ml::MultiArrayDataType::float32 || shape.size() != 3 || shape[0] != 1 ||
        !logProbs.hasDenseStrides()) {
        throw ASRError::processingFailed(
            "CTC log-probabilities must be a dense float32 [1, T, V] array, got " +
            std::string(platform::ml::dataTypeName(logProbs.dataType())) + " " +
            platform::foundation::describeList(shape) +
            (logProbs.hasDenseStrides() ? ""
                                        : " with strides " + platform::foundation::describeList(logProbs.strides())));
    }
    return {logProbs.data<float>(), static_cast<size_t>(shape[1]), static_cast<size_t>(shape[2])};
}

// The id of the greatest value: ties go to the lowest id, and a row without a value above −∞ gives 0.
int ctcBestTokenId(std::span<const float> row) {
    int best = 0;
    float bestValue = ctcNegativeInfinity;
    for (size_t v = 0; v < row.size(); ++v) {
        if (row[v] > bestValue) {
            bestValue = row[v];
            best = static_cast<int>(v);
        }
    }
    return best;
}

template <typename RowAt>
std::string ctcGreedyDecodeFrames(size_t frameCount, RowAt rowAt, const CtcVocabulary& vocabulary, int blankId) {
    std::vector<int> emitted;
    int previous = -1;
    for (size_t t = 0; t < frameCount; ++t) {
        const std::span<const float> row = rowAt(t);
        if (row.empty()) continue;
        const int best = ctcBestTokenId(row);
        if (best != blankId && best != previous) emitted.push_back(best);
        previous = best;  // a blank counts too, so it keeps two equal tokens apart
    }
    return decodeCtcTokenIds(emitted, vocabulary);
}

// Orders values greatest first with NaN below everything, so model output cannot break a sort.
bool ctcRankedAbove(float a, float b) {
    if (std::isnan(a) || std::isnan(b)) return !std::isnan(a) && std::isnan(b);
    return a > b;
}

struct CtcBeamSearchSettings {
    const CtcVocabulary& vocabulary;
    const ARPALanguageModel* lm;
    int beamWidth;
    float lmWeight;
    float wordBonus;
    int blankId;
    int tokenCandidates;
};

// Prefixes as nodes of a tree, each node one token appended to its parent, so extending, keying
// and comparing a prefix costs O(1) however long it grows. A prefix's word bookkeeping (the word
// being spelled, the last completed word and the language-model score of the completed words)
// follows from its tokens alone, so it is worked out once, when its node is made; words are kept
// as spans of the prefix and spelled only to be scored. Node 0 is the empty prefix.
class CtcPrefixTree {
public:
    explicit CtcPrefixTree(const CtcBeamSearchSettings& settings) : s_(settings) {
        nodes_.push_back({-1, -1, 0, 0, -1, -1, std::nullopt});
    }

    // A new node extending `parent` by `token`.
    int make(int parent, int token) {
        const int index = static_cast<int>(nodes_.size());
        Node node = at(parent);
        node.parent = parent;
        node.token = token;
        node.completion.reset();
        if (s_.lm && piece(token).starts_with(ctcWordMark)) {
            // A word-initial piece completes the word spelled so far, if there is one.
            if (const auto completion = wordCompletion(parent)) {
                node.lmScore += *completion;
                node.prevWordHead = at(parent).wordHead;
                node.prevWordEnd = parent;
            }
            node.wordHead = index;
        }
        nodes_.push_back(node);
        return index;
    }

    // What completing the node's pending word adds, wordBonus + lmWeight × its score after the last
    // completed word; nothing when no word is pending. Worked out once per node: a beam that stays
    // on its prefix offers the same completion frame after frame.
    std::optional<float> wordCompletion(int node) {
        Node& n = nodes_[static_cast<size_t>(node)];
        if (!n.completion) {
            const std::string word = spelled(n.wordHead, node);
            std::optional<float> completion;
            if (!word.empty()) {
                const std::optional<std::string> prev =
                    n.prevWordHead < 0 ? std::nullopt : std::optional(spelled(n.prevWordHead, n.prevWordEnd));
                completion = s_.wordBonus + s_.lmWeight * s_.lm->score(word, prev);
            }
            n.completion = completion;
        }
        return *n.completion;
    }

    int size() const { return static_cast<int>(nodes_.size()); }

    // Drops the nodes made from `firstNew` on that no beam holds, and renumbers the held ones, so the
    // tree grows by the kept hypotheses only. Nodes made in one frame are children of older nodes.
    void keepHeld(int firstNew, std::vector<int*>& held) {
        std::erase_if(held, [&](const int* node) { return *node < firstNew; });
        std::sort(held.begin(), held.end(), [](const int* a, const int* b) { return *a < *b; });
        int kept = firstNew;
        for (int* node : held) {
            Node moved = at(*node);
            if (moved.wordHead == *node) moved.wordHead = kept;
            nodes_[static_cast<size_t>(kept)] = moved;
            *node = kept++;
        }
        nodes_.resize(static_cast<size_t>(kept), nodes_.front());
    }

    int parent(int node) const { return at(node).parent; }
    int token(int node) const { return at(node).token; }
    float lmScore(int node) const { return at(node).lmScore; }

    std::vector<int> tokens(int node) const {
        std::vector<int> result;
        for (; node > 0; node = at(node).parent) result.push_back(at(node).token);
        std::reverse(result.begin(), result.end());
        return result;
    }

private:
    struct Node {
        int parent;
        int token;
        float lmScore;     // of the words completed along the prefix
        int wordHead;      // the node whose word-initial piece began the pending word; 0 before any
        int prevWordHead;  // the last completed word spans prevWordHead to prevWordEnd; −1: none
        int prevWordEnd;
        std::optional<std::optional<float>> completion;  // wordCompletion once worked out
    };

    const Node& at(int node) const { return nodes_[static_cast<size_t>(node)]; }

    std::string_view piece(int token) const {
        const auto found = s_.vocabulary.find(token);
        return found == s_.vocabulary.end() ? std::string_view() : std::string_view(found->second);
    }

    // The word from `head` to `end`: head's piece without its mark, then the pieces after it (all
    // pieces from the start when head is the empty prefix).
    std::string spelled(int head, int end) const {
        std::vector<std::string_view> parts;
        for (int n = end; n != head; n = at(n).parent) parts.push_back(piece(at(n).token));
        if (head != 0) parts.push_back(piece(at(head).token).substr(ctcWordMark.size()));
        std::string word;
        for (auto part = parts.rbegin(); part != parts.rend(); ++part) word += *part;
        return word;
    }

    const CtcBeamSearchSettings& s_;
    std::vector<Node> nodes_;
};

// A hypothesis as the search keeps it; its prefix and word bookkeeping live in the tree.
struct CtcSearchBeam {
    int prefix = 0;
    float pBlank = 0;
    float pNonBlank = ctcNegativeInfinity;

    float totalAcoustic() const { return logAddExp(pBlank, pNonBlank); }
};

template <typename RowAt>
std::string ctcBeamSearchFrames(size_t frameCount, RowAt rowAt, const CtcBeamSearchSettings& s) {
    if (s.beamWidth < 0 || s.tokenCandidates < 0) {
        throw ASRError::processingFailed("CTC beam search needs beamWidth and tokenCandidates of 0 or more, got " +
                                         std::to_string(s.beamWidth) + " and " + std::to_string(s.tokenCandidates));
    }
    if (frameCount == 0 || rowAt(0).empty()) return "";
    const size_t width = rowAt(0).size();
    for (size_t t = 1; t < frameCount; ++t) {
        if (rowAt(t).size() < width) {
            throw ASRError::processingFailed("CTC beam search frame " + std::to_string(t) + " has " +
                                             std::to_string(rowAt(t).size()) +
                                             " values, fewer than the first frame's " + std::to_string(width));
        }
    }

    std::vector<int> candidates(width);
    std::iota(candidates.begin(), candidates.end(), 0);
    if (s.blankId >= 0 && static_cast<size_t>(s.blankId) < width) candidates.erase(candidates.begin() + s.blankId);
    const auto candidateCount =
        static_cast<ptrdiff_t>(std::min(static_cast<size_t>(s.tokenCandidates), candidates.size()));

    CtcPrefixTree tree(s);
    std::vector<CtcSearchBeam> beams{CtcSearchBeam{}};
    std::vector<CtcSearchBeam> next;
    std::unordered_map<int, size_t> nextIndex;  // prefix node -> position in next
    // The prefixes alive in this frame by (parent, token): a prefix no beam holds is made anew, so
    // the lookups stay within the frame's few prefixes.
    std::unordered_map<uint64_t, int> frameChildren;
    const auto childKey = [](int parent, int token) {
        return (static_cast<uint64_t>(static_cast<uint32_t>(parent)) << 32) | static_cast<uint32_t>(token);
    };
    std::vector<float> totals;
    std::vector<size_t> order;
    std::vector<int*> held;
    const auto merge = [&](int prefix, float CtcSearchBeam::*probability, float value) {
        const auto [entry, isNew] = nextIndex.try_emplace(prefix, next.size());
        if (isNew) {
            next.push_back({prefix, ctcNegativeInfinity, ctcNegativeInfinity});
            next.back().*probability = value;
        } else {
            next[entry->second].*probability = logAddExp(next[entry->second].*probability, value);
        }
        return entry->second;
    };

    for (size_t t = 0; t < frameCount && !beams.empty(); ++t) {
        const std::span<const float> row = rowAt(t);
        const float blank = s.blankId >= 0 && static_cast<size_t>(s.blankId) < row.size()
                                ? row[static_cast<size_t>(s.blankId)]
                                : ctcNegativeInfinity;
        std::partial_sort(candidates.begin(), candidates.begin() + candidateCount, candidates.end(), [&](int a, int b) {
            const float va = row[static_cast<size_t>(a)];
            const float vb = row[static_cast<size_t>(b)];
            if (ctcRankedAbove(va, vb)) return true;
            if (ctcRankedAbove(vb, va)) return false;
            return a < b;
        });

        const int firstNew = tree.size();
        next.clear();
        nextIndex.clear();
        frameChildren.clear();
        for (const CtcSearchBeam& beam : beams) {
            if (beam.prefix == 0) continue;
            frameChildren.emplace(childKey(tree.parent(beam.prefix), tree.token(beam.prefix)), beam.prefix);
        }
        for (const CtcSearchBeam& beam : beams) {
            const float acoustic = beam.totalAcoustic();
            const size_t same = merge(beam.prefix, &CtcSearchBeam::pBlank, acoustic + blank);
            const int lastToken = tree.token(beam.prefix);
            for (ptrdiff_t k = 0; k < candidateCount; ++k) {
                const int token = candidates[static_cast<size_t>(k)];
                const float p = row[static_cast<size_t>(token)];
                float value = acoustic + p;
                if (token == lastToken) {
                    // The repeat collapses into the same prefix; only a blank between makes a second one.
                    next[same].pNonBlank = logAddExp(next[same].pNonBlank, beam.pNonBlank + p);
                    value = beam.pBlank + p;
                }
                const auto [child, isNew] = frameChildren.try_emplace(childKey(beam.prefix, token), 0);
                if (isNew) child->second = tree.make(beam.prefix, token);
                merge(child->second, &CtcSearchBeam::pNonBlank, value);
            }
        }

        totals.resize(next.size());
        for (size_t i = 0; i < next.size(); ++i) totals[i] = next[i].totalAcoustic() + tree.lmScore(next[i].prefix);
        order.resize(next.size());
        std::iota(order.begin(), order.end(), size_t{0});
        std::stable_sort(order.begin(), order.end(),
                         [&](size_t a, size_t b) { return ctcRankedAbove(totals[a], totals[b]); });
        beams.clear();
        const size_t kept = std::min(static_cast<size_t>(s.beamWidth), order.size());
        for (size_t i = 0; i < kept; ++i) beams.push_back(next[order[i]]);
        held.clear();
        for (CtcSearchBeam& beam : beams) held.push_back(&beam.prefix);
        tree.keepHeld(firstNew, held);
    }

    const CtcSearchBeam* best = nullptr;
    float bestTotal = ctcNegativeInfinity;
    for (const CtcSearchBeam& beam : beams) {
        float lmScore = tree.lmScore(beam.prefix);
        if (s.lm) {
            // The last word is scored once decoding ends.
            if (const auto completion = tree.wordCompletion(beam.prefix)) lmScore += *completion;
        }
        const float total = beam.totalAcoustic() + lmScore;
        if (!best || ctcRankedAbove(total, bestTotal)) {
            best = &beam;
            bestTotal = total;
        }
    }
    return best ? decodeCtcTokenIds(tree.tokens(best->prefix), s.vocabulary) : "";
}

}  // namespace

float CtcBeam::totalAcoustic() const { return logAddExp(pBlank, pNonBlank); }

float CtcBeam::total() const { return totalAcoustic() + lmScore; }

std::optional<int> CtcBeam::lastToken() const {
    if (prefix.empty()) return std::nullopt;
    return prefix.back();
}

float logAddExp(float a, float b) {
    if (a == ctcNegativeInfinity) return b;
    if (b == ctcNegativeInfinity) return a;
    const float m = a > b ? a : b;
    return m + std::log(std::exp(a - m) + std::exp(b - m));
}

std::string decodeCtcTokenIds(const std::vector<int>& tokenIds, const CtcVocabulary& vocabulary) {
    std::string joined;
    for (const int id : tokenIds) {
        if (const auto piece = vocabulary.find(id); piece != vocabulary.end()) joined += piece->second;
    }
    std::string text;
    text.reserve(joined.size());
    for (size_t i = 0; i < joined.size();) {
        if (std::string_view(joined).substr(i).starts_with(ctcWordMark)) {
            text += ' ';
            i += ctcWordMark.size();
        } else {
            text += joined[i++];
        }
    }
    return std::string(platform::text::trimmed(text, platform::text::ScalarSet::whitespaces));
}

std::string ctcGreedyDecode(const std::vector<std::vector<float>>& logProbs, const CtcVocabulary& vocabulary,
                            int blankId) {
    return ctcGreedyDecodeFrames(
        logProbs.size(), [&](size_t t) { return std::span<const float>(logProbs[t]); }, vocabulary, blankId);
}

std::string ctcGreedyDecode(const platform::ml::MultiArray& logProbs, const CtcVocabulary& vocabulary, int blankId) {
    const CtcFrameMatrix frames = denseCtcFrames(logProbs);
    return ctcGreedyDecodeFrames(
        frames.frameCount, [&](size_t t) { return frames.row(t); }, vocabulary, blankId);
}

std::string ctcBeamSearch(const std::vector<std::vector<float>>& logProbs, const CtcVocabulary& vocabulary,
                          const ARPALanguageModel* lm, int beamWidth, float lmWeight, float wordBonus, int blankId,
                          int tokenCandidates) {
    return ctcBeamSearchFrames(logProbs.size(), [&](size_t t) { return std::span<const float>(logProbs[t]); },
                               {vocabulary, lm, beamWidth, lmWeight, wordBonus, blankId, tokenCandidates});
}

std::string ctcBeamSearch(const platform::ml::MultiArray& logProbs, const CtcVocabulary& vocabulary,
                          const ARPALanguageModel* lm, int beamWidth, float lmWeight, float wordBonus, int blankId,
                          int tokenCandidates) {
    const CtcFrameMatrix frames = denseCtcFrames(logProbs);
    return ctcBeamSearchFrames(frames.frameCount, [&](size_t t) { return frames.row(t); },
                               {vocabulary, lm, beamWidth, lmWeight, wordBonus, blankId, tokenCandidates});
}

}  // namespace tessaro
