#include "speech/TTS/CosyVoice3/Pipeline/Preprocess/Qwen2BpeTokenizer.h"

#include <cstdint>
#include <string>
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
