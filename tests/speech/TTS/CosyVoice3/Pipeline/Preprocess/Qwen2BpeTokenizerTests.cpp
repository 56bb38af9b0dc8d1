#include "speech/TTS/CosyVoice3/Pipeline/Preprocess/Qwen2BpeTokenizer.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/ExpectErrorCase.h"
#include "tests/support/Files.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/ThrownError.h"
#include "tests/support/tts/CosyVoice3Fixtures.h"

namespace tessaro {
namespace {

using Ids = std::vector<int32_t>;

class Qwen2BpeTokenizerTest : public ::testing::Test {
protected:
    Qwen2BpeTokenizer load(const std::string& merges = testing::tinyMergesText(),
                           std::map<std::string, int32_t> specials = testing::endOfPromptTokens()) {
        testing::writeTokenizerFiles(home_.root(), testing::tinyVocabJson(), merges);
        return Qwen2BpeTokenizer::load(home_.root(), specials);
    }

    testing::TemporaryHome home_;
};

TEST_F(Qwen2BpeTokenizerTest, EncodesTheTinyVocabulary) {
    const auto tokenizer = load();
    const struct {
        std::string text;
        Ids ids;
    } cases[] = {
        {"", {}},
        {"ab", {2}},
        // The space before a word joins its pre-token, so the word starts with U+0120.
        {"ab ab", {2, 4}},
        {"<|endofprompt|>", {151646}},
        {"a<|endofprompt|>b", {0, 151646, 1}},
        // Digits are pre-tokens of their own: "2 0" never merges across them.
        {"2024", {14, 22, 14, 16}},
        {"don't", {12, 7}},
        // The contractions ignore case; letters outside the vocabulary are dropped.
        {"DON'T", {23}},
        {"aé", {0}},
    };
    for (const auto& c : cases) EXPECT_EQ(tokenizer.encode(c.text), c.ids) << c.text;
}

TEST_F(Qwen2BpeTokenizerTest, TheLongerOfTwoSpecialTokensWins) {
    const auto tokenizer = load(testing::tinyMergesText(), {{"<s>", 300}, {"<s>>", 301}, {"", 5}});
    EXPECT_EQ(tokenizer.encode("<s>><s>a"), (Ids{301, 300, 0}));
    // The empty special token is ignored: it would otherwise stand between every two characters.
    EXPECT_EQ(tokenizer.encode("ab"), (Ids{2}));
}

TEST_F(Qwen2BpeTokenizerTest, MergesFileLines) {
    // Only the first non-empty line may be a header; later "#" lines are pairs, single fields
    // are ignored.
    const auto headed = load("\n\n# a\nb\na \n");
    EXPECT_EQ(headed.encode("#a"), (Ids{0}));  // "#" is not in the vocabulary, "a" is
    const auto pair = load("#version\n# a\n");
    EXPECT_EQ(pair.encode("#a"), Ids{});  // merged to "#a", which is not in the vocabulary
}

TEST_F(Qwen2BpeTokenizerTest, ADuplicatedMergeTakesItsLaterRank) {
    const std::unordered_map<std::string, int32_t> vocab = {{"a", 0}, {"b", 1}, {"c", 2}, {"ab", 3}, {"bc", 4}};
    const Qwen2BpeTokenizer tokenizer(vocab, {{"a", "b"}, {"b", "c"}, {"a", "b"}}, {});
    EXPECT_EQ(tokenizer.encode("abc"), (Ids{0, 4}));
    const Qwen2BpeTokenizer once(vocab, {{"a", "b"}, {"b", "c"}}, {});
    EXPECT_EQ(once.encode("abc"), (Ids{3, 2}));
}

// The merge loop as first written: find the lowest-ranked adjacent pair, rebuild the whole list
// merging every occurrence of it from the left, repeat. Quadratic, but plainly right.
std::vector<std::string> rebuildPerRank(const std::string& word, const std::vector<std::pair<std::string, std::string>>& merges) {
    std::vector<std::string> symbols;
    for (const char c : word) symbols.emplace_back(1, c);
    while (symbols.size() >= 2) {
        size_t best = merges.size();
        for (size_t i = 0; i + 1 < symbols.size(); ++i) {
            for (size_t rank = merges.size(); rank-- > 0;) {  // the later of two equal pairs holds
                if (merges[rank] == std::pair(symbols[i], symbols[i + 1])) {
                    best = std::min(best, rank);
                    break;
                }
            }
        }
        if (best == merges.size()) break;
        std::vector<std::string> rebuilt;
        for (size_t i = 0; i < symbols.size(); ++i) {
            if (i + 1 < symbols.size() && std::pair(symbols[i], symbols[i + 1]) == merges[best]) {
                rebuilt.push_back(symbols[i] + symbols[i + 1]);
                ++i;
            } else {
                rebuilt.push_back(symbols[i]);
            }
        }
        symbols = std::move(rebuilt);
    }
    return symbols;
}

// A vocabulary of the letters and of every merge's result, so that ids name symbols one to one.
std::unordered_map<std::string, int32_t> vocabularyOf(const std::string& letters,
                                                      const std::vector<std::pair<std::string, std::string>>& merges) {
    std::unordered_map<std::string, int32_t> vocab;
    for (const char c : letters) vocab.emplace(std::string(1, c), static_cast<int32_t>(vocab.size()));
    for (const auto& [left, right] : merges) vocab.emplace(left + right, static_cast<int32_t>(vocab.size()));
    return vocab;
}

TEST_F(Qwen2BpeTokenizerTest, MergesGiveTheSymbolsOfRebuildingTheListPerRank) {
    using Merges = std::vector<std::pair<std::string, std::string>>;
    const struct {
        const char* word;
        Merges merges;
        std::vector<std::string> symbols;
    } cases[] = {
        // Overlapping occurrences merge from the left.
        {"aaaa", {{"a", "a"}}, {"aa", "aa"}},
        {"aaaaa", {{"a", "a"}}, {"aa", "aa", "a"}},
        {"aaaa", {{"a", "a"}, {"aa", "aa"}}, {"aaaa"}},
        // Every "a b" merges before the better-ranked "ab a" that the first merge makes is tried.
        {"abab", {{"ab", "a"}, {"a", "b"}}, {"ab", "ab"}},
        {"abcabc", {{"b", "c"}, {"a", "bc"}, {"abc", "abc"}}, {"abcabc"}},
        {"cab", {{"c", "a"}, {"a", "b"}}, {"ca", "b"}},
        {"cab", {{"a", "b"}, {"c", "a"}}, {"c", "ab"}},
        {"x", {{"x", "x"}}, {"x"}},
    };
    for (const auto& c : cases) {
        const Qwen2BpeTokenizer tokenizer(vocabularyOf("abcx", c.merges), c.merges, {});
        const auto vocab = vocabularyOf("abcx", c.merges);
        Ids expected;
        for (const auto& symbol : c.symbols) expected.push_back(vocab.at(symbol));
        EXPECT_EQ(tokenizer.encode(c.word), expected) << c.word;
        EXPECT_EQ(rebuildPerRank(c.word, c.merges), c.symbols) << c.word;
    }

    // Seeded words over three letters against random merge tables, ranks in any order and
    // repeated pairs included.
    uint64_t state = 7;
    const auto next = [&](uint64_t bound) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return (state >> 33) % bound;
    };
    const auto randomWord = [&](size_t length) {
        std::string word;
        for (size_t i = 0; i < length; ++i) word += static_cast<char>('a' + next(3));
        return word;
    };
    for (int table = 0; table < 40; ++table) {
        Merges merges;
        for (size_t i = 0, count = 1 + next(12); i < count; ++i) merges.emplace_back(randomWord(1 + next(3)), randomWord(1 + next(3)));
        const Qwen2BpeTokenizer tokenizer(vocabularyOf("abc", merges), merges, {});
        const auto vocab = vocabularyOf("abc", merges);
        for (int w = 0; w < 25; ++w) {
            const std::string word = randomWord(1 + next(40));
            Ids expected;
            for (const auto& symbol : rebuildPerRank(word, merges)) expected.push_back(vocab.at(symbol));
            ASSERT_EQ(tokenizer.encode(word), expected) << word << " with table " << table;
        }
    }
}

TEST_F(Qwen2BpeTokenizerTest, ByteTable) {
    EXPECT_EQ(Qwen2BpeTokenizer::byteToUnicode(' '), "\u0120");
    EXPECT_EQ(Qwen2BpeTokenizer::byteToUnicode('\n'), "\u010A");
    EXPECT_EQ(Qwen2BpeTokenizer::byteToUnicode(0), "\u0100");
    EXPECT_EQ(Qwen2BpeTokenizer::byteToUnicode('!'), "!");
    EXPECT_EQ(Qwen2BpeTokenizer::byteToUnicode(127), "\u0121");
    EXPECT_EQ(Qwen2BpeTokenizer::byteToUnicode(173), "\u0143");
    EXPECT_EQ(Qwen2BpeTokenizer::byteToUnicode(174), "\u00AE");
    EXPECT_EQ(Qwen2BpeTokenizer::byteToUnicode(255), "\u00FF");
}

TEST_F(Qwen2BpeTokenizerTest, LoadingFailures) {
    using Case = Qwen2BpeTokenizer::Error::Case;
    // The vocabulary is named first even when both files are missing.
    const auto missing = testing::errorThrownBy<Qwen2BpeTokenizer::Error>(
        [&] { Qwen2BpeTokenizer::load(home_.root() / "none", {}); });
    EXPECT_EQ(missing.kind(), Case::fileNotFound);
    EXPECT_EQ(missing.description(), "file not found: " + (home_.root() / "none" / "vocab.json").string());

    testing::writeFileContents(home_.root() / "vocab.json", testing::tinyVocabJson());
    const auto noMerges =
        testing::errorThrownBy<Qwen2BpeTokenizer::Error>([&] { Qwen2BpeTokenizer::load(home_.root(), {}); });
    EXPECT_EQ(noMerges.description(), "file not found: " + (home_.root() / "merges.txt").string());

    for (const std::string vocab : {R"(["a"])", R"({"a":"1"})", R"({"a":2147483648})", R"({"a":-2147483649})",
                                    R"({"a":1.5})"}) {
        testing::writeTokenizerFiles(home_.root(), vocab, "a b\n");
        const auto error =
            testing::errorThrownBy<Qwen2BpeTokenizer::Error>([&] { Qwen2BpeTokenizer::load(home_.root(), {}); });
        EXPECT_EQ(error.description(), "invalid JSON: vocab.json is not {String: Int}") << vocab;
    }
    // The extreme 32-bit ids are kept.
    testing::writeTokenizerFiles(home_.root(), R"({"a":2147483647,"b":-2147483648})", "");
    EXPECT_EQ(Qwen2BpeTokenizer::load(home_.root(), {}).encode("a b"), (Ids{INT32_MAX, INT32_MIN}));
}

}  // namespace
}  // namespace tessaro
