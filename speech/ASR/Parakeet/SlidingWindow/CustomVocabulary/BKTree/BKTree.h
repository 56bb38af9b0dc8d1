#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyTerm.h"

namespace tessaro {

// A Burkhard-Keller tree over vocabulary terms keyed by their lower-cased text: finds every term
// within an edit distance of a query without comparing the query with every term. Immutable
// once built; any thread may search it.
class BKTree {
public:
    struct SearchResult {
        CustomVocabularyTerm term;
        std::string normalizedText;  // the key of the term's node
        int distance;                // between the lower-cased query and the key
    };

    // The first term is the root and the first term of each group roots its subtree, so the
    // shape depends only on the order; terms with equal keys are all kept.
    explicit BKTree(const std::vector<CustomVocabularyTerm>& terms);

    // Every term whose key lies within maxDistance edits of the lower-cased query: the root's
    // first, then depth first; no further order is promised.
    std::vector<SearchResult> search(std::string_view query, int maxDistance) const;

    bool isEmpty() const noexcept { return nodes_.empty(); }
    int64_t count() const noexcept { return termCount_; }

private:
    struct Node {
        CustomVocabularyTerm term;
        std::string normalizedText;
        std::vector<std::string> keyCharacters;  // compared by the edit distance
        // Every key below the child at distance d lies at distance d from this node's key.
        std::map<int, size_t> children;
    };

    // Nodes live in one array (the root first) so that neither building, searching nor
    // destroying a long chain of equal keys recurses.
    std::vector<Node> nodes_;
    int64_t termCount_ = 0;
};

}  // namespace tessaro
