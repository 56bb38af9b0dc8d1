/*
 * Checks BKTree, built once from a list of vocabulary terms, against a brute-force Levenshtein
 * scan. Every term whose lower-cased text is within the maximum distance of the lower-cased query
 * must be returned with its distance, duplicates included. The first term given is the root and
 * comes first among results. Further cases cover the empty tree, a query that is lower-cased but
 * not trimmed, out-of-range limits, and a long run of equal keys.
 */
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/BKTree/BKTree.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/StringUtils.h"

namespace tessaro {
namespace {

// Wraps each text in a term and keeps the order, so the first text is the one the tests expect at
// the root.
std::vector<CustomVocabularyTerm> termsOf(const std::vector<std::string>& texts) {
    std::vector<CustomVocabularyTerm> terms;
    for (const auto& text : texts) terms.emplace_back(text);
    return terms;
}

// (term text, distance) pairs, sorted, since the order across subtrees is not promised.
std::vector<std::pair<std::string, int>> foundPairs(const std::vector<BKTree::SearchResult>& results) {
    std::vector<std::pair<std::string, int>> pairs;
    for (const auto& result : results) pairs.emplace_back(result.term.text(), result.distance);
    std::sort(pairs.begin(), pairs.end());
    return pairs;
}

TEST(BKTree, EmptyTree) {
    const BKTree tree({});
    EXPECT_TRUE(tree.isEmpty());
    EXPECT_EQ(tree.count(), 0);
    EXPECT_TRUE(tree.search("anything", 3).empty());
}

TEST(BKTree, EqualKeysAreAllKeptAndFoundInAnyCase) {
    const BKTree tree(termsOf({"Kubernetes", "kubernetes", "KUBERNETES"}));
    EXPECT_FALSE(tree.isEmpty());
    EXPECT_EQ(tree.count(), 3);
    // Distance 0 still matches all three, since both sides are compared lower-cased.
    const auto results = tree.search("kuBERnetes", 0);
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results.front().term.text(), "Kubernetes");  // the root comes first
    for (const auto& result : results) EXPECT_EQ(result.normalizedText, "kubernetes");
    EXPECT_EQ(foundPairs(results), (std::vector<std::pair<std::string, int>>{
                                  {"KUBERNETES", 0}, {"Kubernetes", 0}, {"kubernetes", 0}}));
}

TEST(BKTree, SearchesMatchComparingWithEveryTerm) {
    const std::vector<std::string> texts = {
        "Tessaro", "tesaro",  "Parakeet", "parakeets", "Kubernetes", "cuber", "netes", "Morvane", "morvan",
        "kokoro",  "Kokoro",  "diarizer", "diarize",   "vocab",      "vocal", "local", "focal",  "café",
        "cafe",    "caffè",   "Sortformer", "sort",    "former",     "tdt",   "ctc",   "ctcs",   "a",
        "ab",      "abc",     "abcd",   "x",        "",           "zzzz",  "zzzzz", "café au lait"};
    const BKTree tree(termsOf(texts));
    // The count includes the empty string and each group of texts that are equal after
    // lower-casing.
    EXPECT_EQ(tree.count(), static_cast<int64_t>(texts.size()));
    const std::vector<std::string> queries = {"tesaro", "PARAKEET", "cubernetes", "vocab", "cafe\xCC\x81", "",
                                              "zz",     "sortformer ", "q",      "abcde", "CTC"};
    for (const auto& query : queries) {
        for (int maxDistance : {0, 1, 2, 3, 6}) {
            // Reference result: every term whose lower-cased text is within the limit of the
            // lower-cased query.
            std::vector<std::pair<std::string, int>> expected;
            for (const auto& text : texts) {
                const CustomVocabularyTerm term(text);
                const int distance =
                    StringUtils::levenshteinDistance(CustomVocabularyTerm(query).textLowercased(), term.textLowercased());
                if (distance <= maxDistance) expected.emplace_back(text, distance);
            }
            std::sort(expected.begin(), expected.end());
            const auto results = tree.search(query, maxDistance);
            EXPECT_EQ(foundPairs(results), expected) << query << " within " << maxDistance;
            // The root term is required to come first only when it is itself within the limit.
            if (!results.empty() && StringUtils::levenshteinDistance(CustomVocabularyTerm(query).textLowercased(),
                                                                     "tessaro") <= maxDistance) {
                EXPECT_EQ(results.front().term.text(), "Tessaro");  // the root is visited first
            }
        }
    }
}

TEST(BKTree, QueryIsOnlyLowerCased) {
    const BKTree tree(termsOf({"Tessaro", "Morvane"}));
    // The query's trailing space is kept, so it is one edit from the root term and absent at
    // distance 0.
    EXPECT_TRUE(tree.search("tessaro ", 0).empty());
    EXPECT_EQ(foundPairs(tree.search("TESSARO ", 1)), (std::vector<std::pair<std::string, int>>{{"Tessaro", 1}}));
    // A negative limit finds nothing, and the largest int finds every term.
    EXPECT_TRUE(tree.search("tessaro", -1).empty());
    EXPECT_EQ(tree.search("tessaro", std::numeric_limits<int>::max()).size(), 2u);
}

TEST(BKTree, ManyDuplicateTermsDoNotExhaustTheStack) {
    // A recursive build, search or destruction would go as deep as the number of duplicates.
    const std::vector<CustomVocabularyTerm> terms(50000, CustomVocabularyTerm("repeat"));
    // 50000 copies of one term, all at distance 0 from each other.
    const BKTree tree(terms);
    EXPECT_EQ(tree.count(), 50000);
    EXPECT_EQ(tree.search("REPEAT", 0).size(), 50000u);
    EXPECT_TRUE(tree.search("other words", 2).empty());
}

}  // namespace
}  // namespace tessaro
