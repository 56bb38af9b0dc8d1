/*
 * Loads BPE tokenizers from a tokenizer.json written into a temporary model folder, then checks
 * encoding and load errors. Encoding starts from the word-boundary mark followed by the normalized
 * text, with spaces turned into further marks. It applies merges lowest rank first, then maps
 * pieces to vocabulary ids; added tokens override those ids, and unknown pieces take the unknown
 * id. CtcTokenizer must give the same ids, and the same messages with a prefix, from the same
 * file. A reference merger cross-checks random rule sets, and a timing test bounds long inputs.
 */
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/BpeTokenizer.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/foundation/Json.h"
#include "platform/foundation/PlatformError.h"
#include "platform/text/Utf8.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/CtcTokenizer.h"
#include "speech/Repo.h"
#include "speech/Shared/MLModelConfigurationUtils.h"
#include "tests/support/ExpectErrorCase.h"
#include "tests/support/Files.h"
#include "tests/support/TemporaryHome.h"

namespace tessaro {
namespace {

using platform::foundation::Json;
using testing::failsWith;

const std::string bpeMark = "\xE2\x96\x81";  // U+2581, the word-boundary mark

class TokenizerFolder : public ::testing::Test {
protected:
    // Writes the text as the folder's tokenizer.json and returns the folder.
    std::filesystem::path withTokenizer(const std::string& json) {
        testing::writeFileContents(folder() / "tokenizer.json", json);
        return folder();
    }

    // Builds a tokenizer.json with a Lowercase normalizer and a BPE model whose unknown token is
    // "<unk>". added_tokens is written only when given, so null leaves the key out.
    std::filesystem::path withBpe(const Json& vocab, const Json& merges, const Json& addedTokens = nullptr) {
        Json root = {{"version", "1.0"},
                     {"normalizer", {{"type", "Lowercase"}}},
                     {"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", merges}, {"unk_token", "<unk>"}}}};
        if (!addedTokens.is_null()) root["added_tokens"] = addedTokens;
        return withTokenizer(root.dump());
    }

    // All cases of a test share this one folder, and each withTokenizer call overwrites its
    // tokenizer.json.
    std::filesystem::path folder() const { return home_.root() / "model"; }

    testing::TemporaryHome home_;
};

// One encoding case: the input text, the merges and vocabulary of the tokenizer.json, optional
// added tokens, and the expected ids.
struct EncodeCase {
    const char* name;
    std::string text;
    Json merges;
    Json vocab;
    Json addedTokens;
    std::vector<int> ids;
};

TEST_F(TokenizerFolder, EncodesByMergeRank) {
    const std::string eAcute = "\xC3\xA9";
    const std::string eDecomposed = "e\xCC\x81";
    // Trace of the first case. "abc" starts as mark, a, b, c; rank 0 "b c" merges it to mark, a,
    // bc; then no a-b pair is adjacent, giving ids 5, 1, 7. In "aaa" one pass merges the first two
    // letters, leaving mark, aa, a, so the ids are 5, 3, 1.
    const EncodeCase cases[] = {
        {"smaller rank beats leftmost", "abc", Json::array({"b c", "a b"}), {{bpeMark, 5}, {"a", 1}, {"bc", 7}}, nullptr, {5, 1, 7}},
        {"a pair listed twice keeps its first rank", "abc", Json::array({"b c", "a b", "b c"}),
         {{bpeMark, 5}, {"a", 1}, {"bc", 7}, {"ab", 8}, {"c", 3}}, nullptr, {5, 1, 7}},
        {"one pass merges left to right", "aaa", Json::array({"a a"}), {{bpeMark, 5}, {"a", 1}, {"aa", 3}}, nullptr, {5, 3, 1}},
        {"every occurrence in one step", "abab", Json::array({"a b"}), {{bpeMark, 5}, {"ab", 2}}, nullptr, {5, 2, 2}},
        {"lower-cased, merged across marks", "Hi Hi", Json::array({bpeMark + " h", bpeMark + "h i"}), {{bpeMark + "hi", 9}}, nullptr, {9, 9}},
        {"no splitting into words", "a b", Json::array({"a " + bpeMark, "a" + bpeMark + " b"}), {{bpeMark, 5}, {"a" + bpeMark + "b", 12}},
         nullptr, {5, 12}},
        {"leading space gives two marks", " a", Json::array(), {{bpeMark, 5}, {"a", 1}}, nullptr, {5, 5, 1}},
        {"empty text", "", Json::array(), {{bpeMark, 5}}, nullptr, {5}},
        {"empty text, bpeMark unknown", "", Json::array(), {{"<unk>", 2}}, nullptr, {2}},
        {"nothing known", "", Json::array(), Json::object(), nullptr, {0}},
        {"added tokens only by lookup", "xy", Json::array(), {{"<unk>", 1}}, {{{"content", "x"}, {"id", 40}}},
         {1, 40, 1}},
        {"added token beats vocabulary", "a", Json::array(), {{bpeMark, 5}, {"a", 1}}, {{{"content", "a"}, {"id", 77}}},
         {5, 77}},
        {"added unknown beats vocabulary unknown", "z", Json::array(), {{"<unk>", 1}},
         {{{"content", "<unk>"}, {"id", 3}}}, {3, 3}},
        {"no-break space is a space", "a\xC2\xA0" "b", Json::array(), {{bpeMark, 5}, {"a", 1}, {"b", 2}}, nullptr,
         {5, 1, 5, 2}},
        {"tab stays", "a\tb", Json::array(), {{bpeMark, 5}, {"a", 1}, {"b", 2}, {"\t", 8}}, nullptr, {5, 1, 8, 2}},
        {"compatibility forms folded", "\xEF\xAC\x81", Json::array({"f i"}), {{bpeMark, 5}, {"fi", 6}}, nullptr, {5, 6}},
        {"canonically equivalent pieces", eAcute + "t" + eAcute, Json::array({eDecomposed + " t"}),
         {{bpeMark, 5}, {eDecomposed + "t", 4}, {eAcute, 3}}, nullptr, {5, 4, 3}},
        {"merge strings: leading spaces skipped", "ab", Json::array({" a b"}), {{bpeMark, 5}, {"ab", 2}}, nullptr, {5, 2}},
        {"merge strings: the rest is the second piece", "ab", Json::array({"a  b", "a b c", "ab", "a "}),
         {{bpeMark, 5}, {"a", 1}, {"b", 2}, {"ab", 9}}, nullptr, {5, 1, 2}},
    };
    for (const EncodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto directory = withBpe(c.vocab, c.merges, c.addedTokens);
        const BpeTokenizer tokenizer = BpeTokenizer::load(directory);
        // The flag passed to encode makes no difference for these cases, and a CtcTokenizer loaded
        // from the same folder must agree.
        EXPECT_EQ(tokenizer.encode(c.text, false), c.ids);
        EXPECT_EQ(tokenizer.encode(c.text, true), c.ids);
        EXPECT_EQ(CtcTokenizer::load(directory).encode(c.text), c.ids);
    }
}

// The merge steps as written, one whole-sequence rebuild per step: the reference the encoder must
// agree with, on symbols that are single ASCII letters.
std::vector<std::string> referenceBpePieces(const std::string& text, const std::vector<std::pair<std::string, std::string>>& rules) {
    // Starts from the mark and one symbol per byte of the text, which is why only single-byte
    // characters fit here.
    std::vector<std::string> symbols{bpeMark};
    for (const char c : text) symbols.emplace_back(1, c);
    // Each pass picks the lowest rank that matches any adjacent pair; the inner loop stops at the
    // best rank found so far.
    for (;;) {
        std::optional<size_t> bestRank;
        for (size_t i = 0; i + 1 < symbols.size(); ++i) {
            for (size_t r = 0; r < rules.size() && (!bestRank || r < *bestRank); ++r) {
                if (rules[r].first == symbols[i] && rules[r].second == symbols[i + 1]) bestRank = r;
            }
        }
        // No rule matches any adjacent pair, so the pieces are final.
        if (!bestRank) return symbols;
        const auto& [left, right] = rules[*bestRank];
        // Rebuilds the sequence left to right, merging every non-overlapping occurrence of the
        // chosen pair.
        std::vector<std::string> merged;
        for (size_t i = 0; i < symbols.size();) {
            const bool pair = i + 1 < symbols.size() && symbols[i] == left && symbols[i + 1] == right;
            merged.push_back(pair ? left + right : symbols[i]);
            i += pair ? 2 : 1;
        }
        symbols = std::move(merged);
    }
}

TEST_F(TokenizerFolder, MergesAgreeWithTheWholeSequenceSteps) {
    // Fixed seed, so the same 40 rule sets and texts come up on every run.
    std::mt19937 random(41);
    const auto pick = [&](size_t count) { return static_cast<size_t>(random() % count); };
    for (int round = 0; round < 40; ++round) {
        // Rules over pieces made by earlier rules, so that merges build on merges and overlap.
        std::vector<std::string> pieces{"a", "b", "c"};
        std::vector<std::pair<std::string, std::string>> rules;
        for (int r = 0; r < 12; ++r) {
            // Each rule joins two existing pieces, and its result becomes a piece later rules may
            // use. Duplicate rules can occur, and the reference takes the first.
            rules.emplace_back(pieces[pick(pieces.size())], pieces[pick(pieces.size())]);
            pieces.push_back(rules.back().first + rules.back().second);
        }
        Json vocab = Json::object();
        Json merges = Json::array();
        for (const auto& [left, right] : rules) merges.push_back(left + " " + right);
        std::string text;
        // 1 to 60 letters drawn from a, b and c.
        for (size_t i = 0, length = 1 + pick(60); i < length; ++i) text += static_cast<char>('a' + pick(3));
        const auto expected = referenceBpePieces(text, rules);
        for (const auto& piece : expected) {
            // Ids go to the expected pieces in first-seen order. No rule involves the mark, so it
            // stays first and gets 0, and the vocabulary holds only these pieces.
            if (!vocab.contains(piece)) vocab[piece] = vocab.size();
        }
        std::vector<int> ids;
        for (const auto& piece : expected) ids.push_back(vocab.at(piece).get<int>());
        EXPECT_EQ(BpeTokenizer::load(withBpe(vocab, merges)).encode(text, false), ids) << text;
    }
}

// Long text costs what its merges cost, not its length times the rules applied: here 10000 pairs
// of distinct characters, each with a rule of its own, take 10000 steps; rebuilding the whole
// sequence at every step took minutes. The bound is generous; the encoding takes milliseconds.
TEST_F(TokenizerFolder, LongTextsEncodeInTimeThatGrowsWithTheMerges) {
    // Code points from U+4E00 upward, so all 20000 characters are distinct and multi-byte.
    const auto character = [](int index) {
        std::string utf8;
        platform::text::appendUtf8(utf8, static_cast<char32_t>(0x4E00 + index));
        return utf8;
    };
    std::vector<std::string> rules;
    Json vocab = {{bpeMark, 0}};
    std::string text;
    std::vector<int> expected{0};
    for (int pair = 0; pair < 10000; ++pair) {
        const std::string left = character(2 * pair);
        const std::string right = character(2 * pair + 1);
        rules.push_back(left + " " + right);
        // Each merged pair has its own id, 1 to 10000; the mark keeps 0.
        vocab[left + right] = pair + 1;
        text += left + right;
        expected.push_back(pair + 1);
    }
    // Ranks run against the text, so every step's pair lies further left than the last one.
    const Json merges = std::vector<std::string>(rules.rbegin(), rules.rend());
    const BpeTokenizer tokenizer = BpeTokenizer::load(withBpe(vocab, merges));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(tokenizer.encode(text, false), expected);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST_F(TokenizerFolder, AddedTokensCountOnlyWhenWellFormed) {
    const Json vocab = {{bpeMark, 5}, {"a", 1}, {"<unk>", 0}};
    struct Case {
        const char* name;
        Json addedTokens;
        int idOfA;
    };
    // The expected id of "a" is 21 when the later duplicate overrides, or 1, its vocabulary id,
    // when the added tokens are ignored. A single non-object element discards the whole list, even
    // its valid first entry.
    const Case cases[] = {
        {"later duplicate wins", {{{"content", "a"}, {"id", 20}}, {{"content", "a"}, {"id", 21}}}, 21},
        {"entries without a string content or an integer id are skipped",
         {{{"content", 3}, {"id", 20}}, {{"content", "a"}, {"id", "21"}}, {{"content", "a"}, {"id", 1.5}},
          {{"id", 22}}, {{"content", "a"}}},
         1},
        {"an element that is not an object voids them all", {{{"content", "a"}, {"id", 20}}, "a"}, 1},
        {"not an array", {{"content", "a"}, {"id", 20}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // "a" encodes as the mark's 5 followed by whichever id "a" gets.
        EXPECT_EQ(BpeTokenizer::load(withBpe(vocab, Json::array(), c.addedTokens)).encode("a", false),
                  (std::vector<int>{5, c.idOfA}));
    }
}

TEST_F(TokenizerFolder, BrokenFilesGiveTheirErrors) {
    // The prefix CtcTokenizer adds to each BpeTokenizer message.
    const char* wrapped = "Failed to initialize HuggingFace tokenizer: ";
    // Each case is a tokenizer.json and the message BpeTokenizer gives. The type must match "BPE"
    // exactly, and vocabulary ids must be integers; 4294967296 (2^32) is rejected too. Merges must
    // be an array of strings.
    const std::pair<std::string, std::string> cases[] = {
        {"[]", "Invalid JSON: Root is not a dictionary"},
        {"{}", "Missing required field: model"},
        {R"({"model": []})", "Missing required field: model"},
        {R"({"model": {"vocab": {}, "merges": []}})", "Missing required field: model.type"},
        {R"({"model": {"type": 1}})", "Missing required field: model.type"},
        {R"({"model": {"type": "bpe", "vocab": {}, "merges": []}})",
         "Unsupported tokenizer type: bpe. Only 'BPE' is supported."},
        {R"({"model": {"type": "WordPiece"}})", "Unsupported tokenizer type: WordPiece. Only 'BPE' is supported."},
        {R"({"model": {"type": "BPE", "merges": []}})", "Missing required field: model.vocab"},
        {R"({"model": {"type": "BPE", "vocab": [], "merges": []}})", "Missing required field: model.vocab"},
        {R"({"model": {"type": "BPE", "vocab": {"a": "1"}, "merges": []}})", "Missing required field: model.vocab"},
        {R"({"model": {"type": "BPE", "vocab": {"a": 1.5}, "merges": []}})", "Missing required field: model.vocab"},
        {R"({"model": {"type": "BPE", "vocab": {"a": 4294967296}, "merges": []}})",
         "Missing required field: model.vocab"},
        {R"({"model": {"type": "BPE", "vocab": {"a": 1}}})", "Missing required field: model.merges"},
        {R"({"model": {"type": "BPE", "vocab": {"a": 1}, "merges": [["a", "b"]]}})",
         "Missing required field: model.merges"},
        {R"({"model": {"type": "BPE", "vocab": {"a": 1}, "merges": ["a b", null]}})",
         "Missing required field: model.merges"},
        {R"({"model": {"type": "BPE", "vocab": {"a": 1}, "merges": "a b"}})", "Missing required field: model.merges"},
    };
    for (const auto& [json, description] : cases) {
        SCOPED_TRACE(json);
        const auto directory = withTokenizer(json);
        EXPECT_THAT([&] { BpeTokenizer::load(directory); }, failsWith(description));
        EXPECT_THAT([&] { CtcTokenizer::load(directory); }, failsWith(wrapped + description));
    }

    // The platform's JSON error passes through, wrapped by the CTC tokenizer.
    const auto malformed = withTokenizer(R"({"model": )");
    // Truncated JSON gets no tokenizer message, and BpeTokenizer lets the JsonError out.
    EXPECT_THROW(BpeTokenizer::load(malformed), platform::foundation::JsonError);
    // CtcTokenizer instead wraps it as initializationFailed, keeping the JsonError as the
    // underlying exception. ADD_FAILURE marks a load that did not throw.
    try {
        CtcTokenizer::load(malformed);
        ADD_FAILURE() << "loaded";
    } catch (const CtcTokenizer::Error& error) {
        EXPECT_EQ(error.kind(), CtcTokenizer::Error::Case::initializationFailed);
        EXPECT_THROW(std::rethrow_exception(error.underlying()), platform::foundation::JsonError);
    }
}

TEST_F(TokenizerFolder, MissingFileNamesTheFileOrTheFolder) {
    // The folder exists but holds no tokenizer.json.
    std::filesystem::create_directories(folder());
    // BpeTokenizer's message names the file's path, CtcTokenizer's names only the folder, and each
    // has its own error case.
    EXPECT_THAT([&] { BpeTokenizer::load(folder()); },
                failsWith("tokenizer.json not found at " + (folder() / "tokenizer.json").string()));
    EXPECT_THAT([&] { CtcTokenizer::load(folder()); }, failsWith("tokenizer.json not found at " + folder().string()));
    testing::expectErrorCase<BpeTokenizer::Error>(BpeTokenizer::Error::Case::fileNotFound,
                                                  [&] { BpeTokenizer::load(folder()); });
    testing::expectErrorCase<CtcTokenizer::Error>(CtcTokenizer::Error::Case::tokenizerNotFound,
                                                  [&] { CtcTokenizer::load(folder()); });
}

TEST_F(TokenizerFolder, DefaultFolderIsTheSmallModelsCache) {
    const auto defaultFolder = MLModelConfigurationUtils::defaultModelsDirectory(Repo::parakeetCtc110m);
    EXPECT_EQ(defaultFolder, home_.home() / ".local/share/Tessaro/Models/parakeet-ctc-110m-coreml");
    // Before the file is written, loading with no folder fails and names the default folder.
    EXPECT_THAT([] { CtcTokenizer::load(); }, failsWith("tokenizer.json not found at " + defaultFolder.string()));
    testing::writeFileContents(defaultFolder / "tokenizer.json",
                               Json({{"model", {{"type", "BPE"}, {"vocab", {{bpeMark, 3}}}, {"merges", Json::array()}}}})
                                   .dump());
    // With no merges and no normalizer, " " encodes as the leading mark plus the mark for the
    // space, both id 3.
    EXPECT_EQ(CtcTokenizer::load().encode(" "), (std::vector<int>{3, 3}));
}

}  // namespace
}  // namespace tessaro
