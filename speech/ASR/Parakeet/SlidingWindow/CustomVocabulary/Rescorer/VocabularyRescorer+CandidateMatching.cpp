// Candidate terms for one transcript word, by string similarity alone: a linear scan over the
// vocabulary, or a search of the BK-tree over it.
#include <algorithm>
#include <cmath>

#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/RescorerText.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.h"

namespace tessaro {

namespace {

// Splits on single spaces and drops empty pieces: "new  york " gives {"new", "york"}. When find
// returns npos, min turns it into key.size(), and then i = end + 1 ends the loop. Only the count
// of pieces is used here.
std::vector<std::string> splitCandidateKey(const std::string& key) {
    std::vector<std::string> pieces;
    size_t i = 0;
    while (i < key.size()) {
        const size_t end = std::min(key.find(' ', i), key.size());
        if (end > i) pieces.push_back(key.substr(i, end - i));
        i = end + 1;
    }
    return pieces;
}

// The word and the first k following words joined by one space.
std::string candidatePhrase(const std::string& word, const std::vector<std::string>& following, size_t k) {
    // k must not exceed following.size(); each caller bounds it by the count of neighbours.
    std::string phrase = word;
    for (size_t j = 0; j < k; ++j) phrase += " " + following[j];
    return phrase;
}

// A glued reading of three words is tried only when it is this long.
constexpr size_t candidateMinGlue3Characters = 6;

}  // namespace

// An empty word yields no candidates. The tree is used only when it is both enabled and built.
// Results are sorted by highest similarity first and, on a tie, by the longer span; the stable
// sort keeps search order for full ties. The same term may appear several times, once for each
// span it matched.
std::vector<VocabularyRescorer::CandidateMatch> VocabularyRescorer::findCandidateTermsForWord(
    const std::string& normalizedWord, const std::vector<std::string>& adjacentNormalized, float minSimilarity) const {
    if (normalizedWord.empty()) return {};
    std::vector<CandidateMatch> candidates = useBKTree_ && bkTree_
                                                 ? treeCandidates(normalizedWord, adjacentNormalized, minSimilarity)
                                                 : linearCandidates(normalizedWord, adjacentNormalized, minSimilarity);
    std::stable_sort(candidates.begin(), candidates.end(), [](const CandidateMatch& a, const CandidateMatch& b) {
        if (a.similarity != b.similarity) return a.similarity > b.similarity;
        return a.spanLength > b.spanLength;
    });
    return candidates;
}

// Every term is normalized again on each call, so the cost grows with the size of the vocabulary.
// A one-word key is compared with the word alone (span 1) and with glued readings of two or three
// words (spans 2 and 3, with the length penalty). A multi-word key is compared only with phrases
// made of the word and one to three following words.
std::vector<VocabularyRescorer::CandidateMatch> VocabularyRescorer::linearCandidates(
    const std::string& normalizedWord, const std::vector<std::string>& adjacentNormalized, float minSimilarity) const {
    // A glued reading needs a non-empty neighbour. For example, "data" + "base" gives "database".
    // Against the key "databases" that scores 1 − 1/9 ≈ 0.889, times √(8/9) ≈ 0.943, which is
    // about 0.838.
    const bool hasFirst = !adjacentNormalized.empty() && !adjacentNormalized[0].empty();
    const bool hasSecond = hasFirst && adjacentNormalized.size() >= 2 && !adjacentNormalized[1].empty();
    const std::string glued2 = hasFirst ? normalizedWord + adjacentNormalized[0] : std::string();
    const std::string glued3 = hasSecond ? glued2 + adjacentNormalized[1] : std::string();
    const bool triesGlue3 = hasSecond && rescorer_text::characterCount(glued3) >= candidateMinGlue3Characters;

    std::vector<CandidateMatch> candidates;
    // Keeps only readings at or above minSimilarity, so one term can be pushed up to three times
    // with different spans.
    const auto consider = [&](const CustomVocabularyTerm& term, float similarity, int span) {
        if (similarity >= minSimilarity) candidates.push_back({term, similarity, span});
    };
    for (const CustomVocabularyTerm& term : vocabulary_.terms) {
        const std::string key = normalizeForSimilarity(term.text());
        if (key.empty()) continue;
        if (splitCandidateKey(key).size() == 1) {
            consider(term, stringSimilarity(normalizedWord, key), 1);
            if (hasFirst) consider(term, rescorer_text::lengthPenalizedSimilarity(glued2, key), 2);
            if (triesGlue3) consider(term, rescorer_text::lengthPenalizedSimilarity(glued3, key), 3);
            continue;
        }
        // A multi-word term is compared with phrases only, never with the word alone.
        for (size_t k = 1; k <= std::min<size_t>(adjacentNormalized.size(), 3); ++k) {
            consider(term, stringSimilarity(candidatePhrase(normalizedWord, adjacentNormalized, k), key),
                     static_cast<int>(k) + 1);
        }
    }
    return candidates;
}

// Turns minSimilarity into an edit-distance radius for each query, capped at bkTreeMaxDistance_.
// The tree's hits are then rescored with the exact similarity and filtered against minSimilarity,
// because a hit within the radius can still fall below it. Unlike the linear scan, glued readings
// and phrases are searched against every term, whatever its word count.
std::vector<VocabularyRescorer::CandidateMatch> VocabularyRescorer::treeCandidates(
    const std::string& normalizedWord, const std::vector<std::string>& adjacentNormalized, float minSimilarity) const {
    const float distanceFraction = 1.0f - minSimilarity;
    // The product is a 32-bit float truncated toward zero: 0.39999998 × 5 gives 1, not 2. It is
    // bounded before it becomes an integer: a threshold above 1 (or NaN) searches nothing wider.
    const auto limitFor = [&](size_t length, int cap) {
        const float limit = distanceFraction * static_cast<float>(length);
        // A negative or NaN limit becomes radius 0, so only exact matches are found.
        if (!(limit >= 0.0f)) return 0;
        return limit >= static_cast<float>(cap) ? cap : static_cast<int>(std::trunc(limit));
    };
    std::vector<CandidateMatch> candidates;
    const auto search = [&](const std::string& query, int limit, int span, bool isGlued) {
        for (const BKTree::SearchResult& result : bkTree_->search(query, limit)) {
            const float similarity = isGlued ? rescorer_text::lengthPenalizedSimilarity(query, result.normalizedText)
                                             : stringSimilarity(query, result.normalizedText);
            if (similarity >= minSimilarity) candidates.push_back({result.term, similarity, span});
        }
    };
    const auto lengthOf = [](const std::string& text) { return rescorer_text::characterCount(text); };

    // Lengths are floored at 3. A 2-character word at minSimilarity 0.6 gets 3 × 0.4 = 1.2, which
    // gives radius 1 instead of 0.
    search(normalizedWord, limitFor(std::max<size_t>(lengthOf(normalizedWord), 3), bkTreeMaxDistance_), 1, false);
    const bool hasFirst = !adjacentNormalized.empty() && !adjacentNormalized[0].empty();
    if (hasFirst) {
        const std::string glued2 = normalizedWord + adjacentNormalized[0];
        search(glued2, limitFor(std::max<size_t>(lengthOf(glued2), 3), bkTreeMaxDistance_), 2, true);
        if (adjacentNormalized.size() >= 2 && !adjacentNormalized[1].empty()) {
            const std::string glued3 = glued2 + adjacentNormalized[1];
            if (lengthOf(glued3) >= candidateMinGlue3Characters) {
                // No floor of 3 is applied here, because this reading already has at least 6
                // characters.
                search(glued3, limitFor(lengthOf(glued3), bkTreeMaxDistance_), 3, true);
            }
        }
    }
    // Phrases may reach one edit further than single words.
    for (size_t k = 2; !adjacentNormalized.empty() && k <= std::min<size_t>(adjacentNormalized.size(), 3) + 1; ++k) {
        const std::string phrase = candidatePhrase(normalizedWord, adjacentNormalized, k - 1);
        search(phrase, limitFor(std::max<size_t>(lengthOf(phrase), 3), bkTreeMaxDistance_ + 1), static_cast<int>(k),
               false);
    }
    return candidates;
}

}  // namespace tessaro
