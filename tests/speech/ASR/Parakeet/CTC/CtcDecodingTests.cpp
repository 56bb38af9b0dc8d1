#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/ml/MultiArray.h"
#include "speech/ASR/Parakeet/ASRError.h"
#include "speech/ASR/Parakeet/SlidingWindow/CTC/ARPALanguageModel.h"
#include "speech/ASR/Parakeet/SlidingWindow/CTC/CtcDecoding.h"
#include "tests/support/ExpectErrorCase.h"
#include "tests/support/ml/MultiArrayTesting.h"

namespace tessaro::ctc_decoding_tests {
namespace {

using platform::ml::MultiArray;
using platform::ml::MultiArrayDataType;
using testing::failsWith;
using Rows = std::vector<std::vector<float>>;

constexpr float inf = std::numeric_limits<float>::infinity();
constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr int width = 16;
constexpr int blank = 15;
enum Id { a, b, c, he, llo, world, z, i, see, sea, ab, cd, newline, tab, mark };

// "▁" and the text: a word-initial piece.
std::string wordStart(const char* text) { return std::string("\xE2\x96\x81") + text; }

const CtcVocabulary& vocabulary() {
    static const CtcVocabulary pieces = {
        {a, wordStart("a")},     {b, wordStart("b")},   {c, wordStart("c")},
        {he, wordStart("he")},   {llo, "llo"},          {world, wordStart("world")},
        {z, wordStart("z")},     {i, wordStart("i")},   {see, wordStart("see")},
        {sea, wordStart("sea")}, {ab, wordStart("ab")}, {cd, wordStart("cd")},
        {newline, "x\n"},        {tab, "\t"},           {mark, wordStart("")},
    };
    return pieces;
}

// A frame of natural-log probabilities: the listed ids, probability 0 for every other id.
std::vector<float> frame(const std::map<int, float>& probabilities) {
    std::vector<float> values(width, -inf);
    for (const auto& [id, p] : probabilities) values[static_cast<size_t>(id)] = std::isnan(p) ? p : std::log(p);
    return values;
}

// A frame whose best id is `id` (0 against −1 elsewhere).
std::vector<float> peak(int id) {
    std::vector<float> values(width, -1.0f);
    values[static_cast<size_t>(id)] = 0.0f;
    return values;
}

// The rows as a dense [1, T, V] array.
MultiArray asArray(const Rows& rows) {
    std::vector<double> values;
    for (const auto& row : rows) values.insert(values.end(), row.begin(), row.end());
    const auto frames = static_cast<int64_t>(rows.size());
    return testing::makeMultiArray({1, frames, frames ? static_cast<int64_t>(rows[0].size()) : width},
                                   MultiArrayDataType::float32, values);
}

bool isRectangular(const Rows& rows) {
    for (const auto& row : rows) {
        if (row.size() != rows.front().size()) return false;
    }
    return true;
}

TEST(CtcDecodingTest, Greedy) {
    std::vector<float> tie = peak(c);
    tie[b] = 0.0f;
    std::vector<float> withNan = peak(c);
    withNan[a] = nan;
    const struct {
        const char* name;
        Rows rows;
        int blankId;
        const char* expected;
    } cases[] = {
        {"a blank keeps repeats apart", {peak(a), peak(a), peak(blank), peak(a), peak(b)}, blank, "a a b"},
        {"repeats merge", {peak(a), peak(a), peak(a)}, blank, "a"},
        {"an empty row is skipped", {peak(a), {}, peak(a)}, blank, "a"},
        {"ties go to the lowest id", {tie}, blank, "b"},
        {"an all −inf row gives id 0", {std::vector<float>(width, -inf)}, blank, "a"},
        {"a NaN never wins", {withNan}, blank, "c"},
        {"a blank id outside the row drops nothing", {peak(a), peak(z), peak(a)}, 99, "a z a"},
        {"the same frames with z as the blank", {peak(a), peak(z), peak(a)}, z, "a a"},
        {"pieces join into words", {peak(he), peak(llo), peak(blank), peak(world)}, blank, "hello world"},
        {"no frames", {}, blank, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ctcGreedyDecode(c.rows, vocabulary(), c.blankId), c.expected) << c.name;
        if (isRectangular(c.rows)) {
            EXPECT_EQ(ctcGreedyDecode(asArray(c.rows), vocabulary(), c.blankId), c.expected) << c.name << " (array)";
        }
    }
}

TEST(CtcDecodingTest, TokenIdsToText) {
    const struct {
        std::vector<int> ids;
        const char* expected;
    } cases[] = {
        {{he, llo, world}, "hello world"},
        {{he, 999, llo}, "hello"},  // an unknown id adds nothing
        {{a}, "a"},                 // a leading mark leaves no space
        {{a, newline}, "ax\n"},     // a trailing line break stays
        {{tab, a, tab}, "a"},       // tabs are trimmed
        {{a, mark, b}, "a  b"},     // inner spaces stay
        {{}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(decodeCtcTokenIds(c.ids, vocabulary()), c.expected);
}

TEST(CtcDecodingTest, LogAddExp) {
    EXPECT_EQ(logAddExp(-inf, 3.0f), 3.0f);
    EXPECT_EQ(logAddExp(3.0f, -inf), 3.0f);
    EXPECT_EQ(logAddExp(-inf, -inf), -inf);
    EXPECT_EQ(logAddExp(0.0f, 0.0f), std::log(2.0f));
    EXPECT_NEAR(logAddExp(std::log(0.3f), std::log(0.2f)), std::log(0.5f), 1e-6);
    EXPECT_NEAR(logAddExp(-1000.0f, -1000.0f), -1000.0f + std::log(2.0f), 1e-3);  // no underflow to −inf

    const CtcBeam beam{{a, b}, std::log(0.3f), std::log(0.2f), -1.0f, {"x"}};
    EXPECT_NEAR(beam.totalAcoustic(), std::log(0.5f), 1e-6);
    EXPECT_NEAR(beam.total(), std::log(0.5f) - 1.0f, 1e-6);
    EXPECT_EQ(beam.lastToken(), b);
    EXPECT_FALSE(beam.prevWord.has_value());
    EXPECT_EQ(CtcBeam{}.lastToken(), std::nullopt);
}

struct BeamCase {
    const char* name;
    Rows rows;
    const ARPALanguageModel* lm;
    int beamWidth;
    int tokenCandidates;
    float lmWeight;
    float wordBonus;
    int blankId;
    const char* expected;
};

void expectBeamCases(const std::vector<BeamCase>& cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(ctcBeamSearch(c.rows, vocabulary(), c.lm, c.beamWidth, c.lmWeight, c.wordBonus, c.blankId,
                                c.tokenCandidates),
                  c.expected)
            << c.name;
        if (isRectangular(c.rows)) {
            EXPECT_EQ(ctcBeamSearch(asArray(c.rows), vocabulary(), c.lm, c.beamWidth, c.lmWeight, c.wordBonus,
                                    c.blankId, c.tokenCandidates),
                      c.expected)
                << c.name << " (array)";
        }
    }
}

// Without a language model. Probabilities are given per frame; a path's probability is the
// product of its frames', and a prefix's that of all its paths.
TEST(CtcDecodingTest, BeamSearchWithoutLanguageModel) {
    // Two frames of a 0.4, blank 0.6. Paths: "" = 0.6·0.6 = 0.36; "a" = a·a + a·blank + blank·a
    // = 0.16 + 0.24 + 0.24 = 0.64. The best single path (blank, blank) says "".
    const Rows merging = {frame({{a, 0.4f}, {blank, 0.6f}}), frame({{a, 0.4f}, {blank, 0.6f}})};
    // a 0.9 / blank 0.1, then a 0.1 / blank 0.9, then a 0.9 / blank 0.1: "a a" (a, blank, a) =
    // 0.729; "a" = 0.081 + 0.009 + 0.081 + 0.009 + 0.001 + 0.081 = 0.262.
    const Rows separated = {frame({{a, 0.9f}, {blank, 0.1f}}), frame({{a, 0.1f}, {blank, 0.9f}}),
                            frame({{a, 0.9f}, {blank, 0.1f}})};
    // a 0.9 / blank 0.1, then a 0.5 / blank 0.5, then a 0.9 / blank 0.1: "a a" is only a, blank, a
    // = 0.405; the other paths with an a collapse to "a": 0.405 + 0.045 + 0.045 + 0.045 + 0.005
    // + 0.045 = 0.59.
    const Rows repeated = {frame({{a, 0.9f}, {blank, 0.1f}}), frame({{a, 0.5f}, {blank, 0.5f}}),
                           frame({{a, 0.9f}, {blank, 0.1f}})};
    // a 0.6 / z 0.4, then z 0.9 / a 0.1. With z as the blank: "a" = 0.6·0.9 + 0.6·0.1 + 0.4·0.1
    // = 0.64 against "" = 0.36. With no blank in the row: "a z" = 0.54, "z" = 0.36, "z a" = 0.04,
    // "a" = 0.06.
    const Rows outside = {frame({{a, 0.6f}, {z, 0.4f}}), frame({{z, 0.9f}, {a, 0.1f}})};
    std::vector<float> nanFrame = frame({{a, 0.7f}, {blank, 0.3f}});
    nanFrame[b] = nan;
    expectBeamCases({
        {"paths of one prefix merge", merging, nullptr, 2, 1, 0, 0, blank, "a"},
        {"width 1 keeps the best path only", merging, nullptr, 1, 1, 0, 0, blank, ""},
        {"a blank between repeats makes two tokens", separated, nullptr, 4, 1, 0, 0, blank, "a a"},
        {"repeats without a blank between collapse", repeated, nullptr, 4, 1, 0, 0, blank, "a"},
        {"the blank id inside the row", outside, nullptr, 4, 8, 0, 0, z, "a"},
        {"a blank id outside the row makes every id a candidate", outside, nullptr, 4, 8, 0, 0, 99, "a z"},
        {"equal values: the smaller id is tried", {frame({{b, 0.5f}, {a, 0.5f}})}, nullptr, 2, 1, 0, 0, blank, "a"},
        {"equal totals keep the order the prefixes were made in",
         {frame({{b, 0.5f}, {a, 0.5f}})},
         nullptr,
         2,
         2,
         0,
         0,
         blank,
         "a"},
        {"a NaN ranks below everything", {nanFrame}, nullptr, 3, 15, 0, 0, blank, "a"},
        {"width 0", merging, nullptr, 0, 1, 0, 0, blank, ""},
        {"no candidates", separated, nullptr, 4, 0, 0, 0, blank, ""},
        {"no frames", {}, nullptr, 4, 4, 0, 0, blank, ""},
        {"an empty first frame", {{}, peak(a)}, nullptr, 4, 4, 0, 0, blank, ""},
    });
}

TEST(CtcDecodingTest, BeamSearchWithLanguageModel) {
    // Natural-log scores set by hand.
    ARPALanguageModel lm;
    lm.unigrams["i"] = {-1.0f, -1.0f};
    lm.unigrams["see"] = {-2.0f, 0.0f};
    lm.unigrams["sea"] = {-2.0f, 0.0f};
    lm.bigrams["i"]["see"] = {-0.5f, 0.0f};
    lm.unigrams["ab"] = {-3.0f, 0.0f};
    lm.unigrams["cd"] = {-0.5f, 0.0f};
    lm.unigrams["<s>"] = {-1.0f, -5.0f};
    lm.bigrams["<s>"]["ab"] = {-0.1f, 0.0f};
    ARPALanguageModel closer = lm;
    closer.unigrams["ab"] = {-2.0f, 0.0f};
    ARPALanguageModel unlikelyB = lm;
    unlikelyB.unigrams["b"] = {-20.0f, 0.0f};

    // i, then see 0.45 / sea 0.55, then blank. Acoustically "i sea" wins. With the model (weight
    // 1): "i see" = ln 0.45 + s(i) + s(see | i) = −0.799 − 1 − 0.5 = −2.299; "i sea" = ln 0.55 − 1
    // + (backoff(i) + s(sea)) = −0.598 − 1 − 3 = −4.598.
    const Rows context = {frame({{i, 1.0f}}), frame({{see, 0.45f}, {sea, 0.55f}}), frame({{blank, 1.0f}})};
    // One frame, ab 0.9 / cd 0.1: one word, scored after the last frame with no previous word.
    // With s(ab) = −3: ab = −0.105 − 3 = −3.105, cd = −2.303 − 0.5 = −2.803, so cd; unscored, ab
    // would win, and so would it after a sentence start (s(ab | <s>) = −0.1).
    // With s(ab) = −2: ab = −2.105 beats cd; scored twice, cd would win (−4.105 against −3.303).
    const Rows oneWord = {frame({{ab, 0.9f}, {cd, 0.1f}})};
    // a 0.4 / c 0.6, then b 0.2 / blank 0.8, with weight 0 and bonus β: "c" = ln 0.48 + β,
    // "c b" = ln 0.12 + 2β; "c b" wins exactly when β > ln 4 = 1.3863.
    const Rows bonus = {frame({{a, 0.4f}, {c, 0.6f}}), frame({{b, 0.2f}, {blank, 0.8f}})};
    expectBeamCases({
        {"acoustics alone", context, nullptr, 4, 2, 1, 0, blank, "i sea"},
        {"the bigram decides", context, &lm, 4, 2, 1, 0, blank, "i see"},
        {"a single word is scored without context", oneWord, &lm, 2, 2, 1, 0, blank, "cd"},
        {"a single word is scored once", oneWord, &closer, 2, 2, 1, 0, blank, "ab"},
        {"weight 0, bonus below ln 4", bonus, &unlikelyB, 4, 3, 0, 1.38f, blank, "c"},
        {"weight 0, bonus above ln 4", bonus, &unlikelyB, 4, 3, 0, 1.39f, blank, "c b"},
        {"no bonus without the model", bonus, nullptr, 4, 3, 0, 1.39f, blank, "c"},
    });
}

TEST(CtcDecodingTest, PreconditionsAreRefused) {
    const Rows rows = {peak(a), peak(b)};
    const auto beam = [&](const Rows& frames, int beamWidth, int tokenCandidates) {
        return [&, beamWidth, tokenCandidates] {
            ctcBeamSearch(frames, vocabulary(), nullptr, beamWidth, 0, 0, blank, tokenCandidates);
        };
    };
    EXPECT_THAT(beam(rows, -1, 2),
                failsWith("ASR processing failed: CTC beam search needs beamWidth and tokenCandidates of 0 or more, "
                          "got -1 and 2"));
    EXPECT_THAT(beam(rows, 2, -3),
                failsWith("ASR processing failed: CTC beam search needs beamWidth and tokenCandidates of 0 or more, "
                          "got 2 and -3"));
    const Rows narrower = {peak(a), peak(b), std::vector<float>(width - 1, 0.0f)};
    EXPECT_THAT(beam(narrower, 2, 2),
                failsWith("ASR processing failed: CTC beam search frame 2 has 15 values, fewer than the first "
                          "frame's 16"));

    const MultiArray source = asArray({peak(a), peak(b)});
    const struct {
        MultiArray array;
        const char* description;
    } arrays[] = {
        {testing::makeMultiArray({1, 2, width}, MultiArrayDataType::float16, {0.0}), "float16 [1, 2, 16]"},
        {testing::makeMultiArray({2, width}, MultiArrayDataType::float32, {0.0}), "float32 [2, 16]"},
        {testing::makeMultiArray({2, 1, width}, MultiArrayDataType::float32, {0.0}), "float32 [2, 1, 16]"},
        {MultiArray::view(source, 0, {1, 2, 8}, {32, 16, 1}), "float32 [1, 2, 8] with strides [32, 16, 1]"},
    };
    for (const auto& c : arrays) {
        const std::string expected =
            std::string("ASR processing failed: CTC log-probabilities must be a dense float32 [1, T, V] array, got ") +
            c.description;
        EXPECT_THAT([&] { ctcGreedyDecode(c.array, vocabulary(), blank); }, failsWith(expected));
        EXPECT_THAT([&] { ctcBeamSearch(c.array, vocabulary(), nullptr, 2, 0, 0, blank, 2); }, failsWith(expected));
    }
}

}  // namespace
}  // namespace tessaro::ctc_decoding_tests
