/*
 * Builds the tree without recursion by draining a stack of pending groups. The first member of
 * each group becomes a node under the group's parent, and the other members are bucketed by edit
 * distance to it. Each bucket then becomes a new pending group below that node. Search walks the
 * nodes with its own stack from the root, keeping matches and descending only into children whose
 * edge distance can still hold one, since edit distance obeys the triangle inequality.
 */
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/BKTree/BKTree.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "platform/text/CaseMapping.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/StringUtils.h"

namespace tessaro {

namespace {

// Each term's key is lowered and split once, so building compares prepared character lists instead
// of redoing that work for every comparison.
struct BKTreeKey {
    std::string text;
    std::vector<std::string> characters;
};

// One group of terms (indices in input order) still to become a subtree.
struct BKTreePendingGroup {
    std::vector<size_t> members;
    std::optional<size_t> parent;
    int distanceToParent = 0;
    // Every key equals the first one: the group is a chain at distance 0.
    bool keysAllEqual = false;
};

}  // namespace

BKTree::BKTree(const std::vector<CustomVocabularyTerm>& terms) : termCount_(static_cast<int64_t>(terms.size())) {
    if (terms.empty()) return;
    std::vector<BKTreeKey> keys;
    keys.reserve(terms.size());
    for (const CustomVocabularyTerm& term : terms) {
        keys.push_back({term.textLowercased(), StringUtils::comparableCharacters(term.textLowercased())});
    }
    nodes_.reserve(terms.size());
    // Links are indices into nodes_, not references, so they stay valid as the array grows. A
    // parent never gets two children at one distance, because each bucket becomes one group and a
    // chain node gets only its next link.
    const auto addNode = [&](size_t member, const std::optional<size_t>& parent, int distance) {
        nodes_.push_back({terms[member], keys[member].text, keys[member].characters, {}});
        const size_t index = nodes_.size() - 1;
        if (parent) nodes_[*parent].children.emplace(distance, index);
        return index;
    };

    std::vector<size_t> everything(terms.size());
    for (size_t i = 0; i < everything.size(); ++i) everything[i] = i;
    std::vector<BKTreePendingGroup> pending;
    pending.push_back({std::move(everything), std::nullopt, 0, false});
    while (!pending.empty()) {
        // Groups are taken from the back, so a node's subtree at its largest distance is built
        // first; this changes node numbering, not which node is whose child.
        BKTreePendingGroup group = std::move(pending.back());
        pending.pop_back();
        const size_t first = group.members.front();
        size_t node = addNode(first, group.parent, group.distanceToParent);
        if (group.keysAllEqual) {
            // Equal keys chain at distance 0 in order; no distance needs computing.
            for (size_t i = 1; i < group.members.size(); ++i) node = addNode(group.members[i], node, 0);
            continue;
        }
        std::map<int, std::vector<size_t>> byDistance;
        for (size_t i = 1; i < group.members.size(); ++i) {
            const size_t member = group.members[i];
            byDistance[StringUtils::levenshteinDistance(keys[member].characters, keys[first].characters)].push_back(
                member);
        }
        for (auto& [distance, members] : byDistance) {
            // A distance-0 bucket holds keys equal to this node's own, so it is flagged to be
            // chained instead of split again.
            pending.push_back({std::move(members), node, distance, distance == 0});
        }
    }
}

std::vector<BKTree::SearchResult> BKTree::search(std::string_view query, int maxDistance) const {
    std::vector<SearchResult> results;
    if (nodes_.empty()) return results;
    const std::vector<std::string> queryCharacters = StringUtils::comparableCharacters(platform::text::lowercased(query));
    std::vector<size_t> stack{0};
    while (!stack.empty()) {
        const Node& node = nodes_[stack.back()];
        stack.pop_back();
        const int distance = StringUtils::levenshteinDistance(queryCharacters, node.keyCharacters);
        if (distance <= maxDistance) results.push_back({node.term, node.normalizedText, distance});
        // Wider arithmetic: maxDistance may be any int.
        const int64_t low = std::max<int64_t>(0, int64_t{distance} - maxDistance);
        const int64_t high = int64_t{distance} + maxDistance;
        for (const auto& [childDistance, child] : node.children) {
            if (childDistance >= low && childDistance <= high) stack.push_back(child);
        }
    }
    return results;
}

}  // namespace tessaro
