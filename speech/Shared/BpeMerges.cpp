#include "speech/Shared/BpeMerges.h"

#include <limits>
#include <queue>
#include <utility>

namespace tessaro {

// Keeps the live symbols as a doubly linked list over positions, with a min-heap of (rank, left
// position) candidates, so equal ranks pop leftmost first. Heap entries are never removed, only
// skipped when stale.
std::vector<size_t> mergeBytePairs(size_t count,
                                   const std::function<std::optional<int64_t>(size_t left, size_t right)>& rankOf,
                                   const std::function<void(size_t left, size_t right)>& merge) {
    constexpr size_t none = std::numeric_limits<size_t>::max();
    std::vector<size_t> next(count);
    std::vector<size_t> previous(count);
    std::vector<bool> merged(count, false);
    for (size_t i = 0; i < count; ++i) {
        next[i] = i + 1 < count ? i + 1 : none;
        previous[i] = i > 0 ? i - 1 : none;
    }
    const auto rankAt = [&](size_t left) -> std::optional<int64_t> {
        if (left == none || next[left] == none) return std::nullopt;
        return rankOf(left, next[left]);
    };
    using Candidate = std::pair<int64_t, size_t>;  // rank, position of the pair's left symbol
    std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> pairs;
    std::vector<Candidate> made;
    for (size_t i = 0; i + 1 < count; ++i) {
        if (const auto rank = rankAt(i)) pairs.emplace(*rank, i);
    }
    while (!pairs.empty()) {
        const int64_t rank = pairs.top().first;
        // Pairs made during this rank wait in `made` until the rank is used up. For a, a, a with
        // one rule joining a and a, the entry at 0 merges first, and the entry at 1 is then
        // skipped because its left symbol is gone, leaving positions 0 and 2.
        while (!pairs.empty() && pairs.top().first == rank) {
            const size_t left = pairs.top().second;
            pairs.pop();
            // Stale when a merge has since taken or changed either symbol.
            if (merged[left] || rankAt(left) != rank) continue;
            const size_t right = next[left];
            merge(left, right);
            // The right symbol leaves the list; its own links are never read again.
            merged[right] = true;
            next[left] = next[right];
            if (next[left] != none) previous[next[left]] = left;
            if (const auto before = rankAt(previous[left])) made.emplace_back(*before, previous[left]);
            if (const auto after = rankAt(left)) made.emplace_back(*after, left);
        }
        for (const Candidate& candidate : made) pairs.push(candidate);
        made.clear();
    }
    std::vector<size_t> kept;
    // Position 0 is never merged away, because a merge always keeps the left symbol, so the walk
    // can start there.
    for (size_t i = count == 0 ? none : 0; i != none; i = next[i]) kept.push_back(i);
    return kept;
}

}  // namespace tessaro
