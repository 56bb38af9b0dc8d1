/*
 * Tests the Jieba HMM word segmenter. Start, transition and per-character emission log scores over
 * four states are read from three binary blobs, checked for size, written back with encoded(), and
 * fed to a Viterbi search that cuts text into words. The start blob is four 32-bit floats (16
 * bytes) and the transition blob sixteen (64 bytes). Each emission record is 20 bytes: a
 * little-endian code point followed by four floats, so values read back equal the originals
 * narrowed to float.
 */
#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/foundation/PlatformError.h"
#include "speech/TTS/KokoroAne/G2P/Mandarin/MandarinJiebaHmm.h"
#include "tests/support/Files.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/ThrownError.h"

namespace tessaro {
namespace {

using Tables = MandarinJiebaHmmTables;
using Words = std::vector<std::string>;

// Every transition a word allows is equally likely; emissions decide.
Tables hmmTables(Tables::Emissions emit) {
    std::array<Tables::Row, 4> trans;
    for (auto& row : trans) row = {-1.0, -1.0, -1.0, -1.0};
    return Tables({-1.0, -1.0, -1.0, -1.0}, trans, std::move(emit));
}

// Concatenates the segmented words so tests can check that segmentation neither loses nor adds
// bytes.
std::string joined(const Words& words) {
    std::string out;
    for (const auto& word : words) out += word;
    return out;
}

TEST(MandarinJiebaHmm, FileSizeErrors) {
    const std::string start(16, '\0');
    const std::string trans(64, '\0');
    struct Row {
        std::string startData, transData, emitData, description;
    };
    // A record whose code point is above U+10FFFF, such as U+110000, or in the surrogate range,
    // such as U+DFFF, fails the load even when all 20 bytes are present.
    const std::vector<Row> rows = {
        {std::string(15, '\0'), trans, "", "Jieba HMM table start has size 15 bytes, expected 16"},
        {start, std::string(68, '\0'), "", "Jieba HMM table trans has size 68 bytes, expected 64"},
        {start, std::string(60, '\0'), "", "Jieba HMM table trans has size 60 bytes, expected 64"},
        {start, trans, std::string(30, '\0'), "Jieba HMM table emit (size not a multiple of 20) is truncated"},
        {start, trans, std::string("\x00\x00\x11\x00", 4) + std::string(16, '\0'),
         "Jieba HMM table emit codepoint U+110000 is truncated"},
        {start, trans, std::string("\xFF\xDF\x00\x00", 4) + std::string(16, '\0'),
         "Jieba HMM table emit codepoint U+DFFF is truncated"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.description);
        const auto error = testing::errorThrownBy<Tables::LoadError>(
            [&] { Tables(row.startData, row.transData, row.emitData); });
        EXPECT_EQ(error.description(), row.description);
    }
    // The error also carries the table name and the expected and actual byte counts as separate
    // fields.
    const auto wrong = testing::errorThrownBy<Tables::LoadError>([&] { Tables(start, std::string(68, '\0'), ""); });
    EXPECT_EQ(wrong.kind(), Tables::LoadError::Case::wrongSize);
    EXPECT_EQ(wrong.name(), "trans");
    EXPECT_EQ(wrong.expected(), 64);
    EXPECT_EQ(wrong.actual(), 68);
    // An empty emission blob is accepted and gives no emissions.
    EXPECT_TRUE(Tables(start, trans, "").emit().empty());
}

TEST(MandarinJiebaHmm, EncodedReadsBack) {
    std::array<Tables::Row, 4> trans;
    for (int i = 0; i < 4; ++i) trans[i] = {i + 0.1, i + 0.2, i + 0.3, i + 0.4};
    const Tables tables({-0.5, -1.5, -2.5, -3.5}, trans,
                        {{"好", {-1.0, -2.0, -3.0, -4.0}}, {"你", {-5.0, -6.0, -7.0, -8.0}}, {"a", {0.1, 0.2, 0.3, 0.4}}});
    const auto encoded = tables.encoded();
    ASSERT_EQ(encoded.emit.size(), 60u);
    EXPECT_EQ(encoded.emit[0], 'a');  // ascending code points
    EXPECT_EQ(encoded.emit.substr(20, 4), std::string("\x60\x4F\x00\x00", 4));  // 你 U+4F60 before 好 U+597D

    // Start and transition values come back narrowed to float, so i + 0.1 matches only as a float,
    // while a value like -4.0 survives exactly.
    const Tables back(encoded.start, encoded.trans, encoded.emit);
    for (int s = 0; s < 4; ++s) {
        EXPECT_EQ(back.start()[s], static_cast<double>(static_cast<float>(tables.start()[s])));
        for (int t = 0; t < 4; ++t) EXPECT_EQ(back.trans()[s][t], static_cast<double>(static_cast<float>(trans[s][t])));
    }
    ASSERT_EQ(back.emit().size(), 3u);
    EXPECT_EQ(back.emit().at("好")[3], -4.0);
    EXPECT_EQ(back.emit().at("a")[1], static_cast<double>(0.2f));

    const testing::TemporaryHome folder;
    testing::writeFileContents(folder.root() / "jieba_hmm_start.bin", encoded.start);
    testing::writeFileContents(folder.root() / "jieba_hmm_trans.bin", encoded.trans);
    // All three files are required; without jieba_hmm_emit.bin the load fails with a platform read
    // error.
    testing::errorThrownBy<platform::foundation::PlatformException>([&] { Tables::load(folder.root()); });
    testing::writeFileContents(folder.root() / "jieba_hmm_emit.bin", encoded.emit);
    EXPECT_EQ(Tables::load(folder.root()).emit().size(), 3u);
}

// A record holds one code point: a character whose composed form has several scalars cannot be
// written, and is left out rather than given to its first scalar's character.
TEST(MandarinJiebaHmm, EncodedLeavesOutCharactersOfSeveralScalars) {
    const Tables tables({-1.0, -1.0, -1.0, -1.0}, hmmTables({}).trans(),
                        {{"x", {-1.0, -1.0, -1.0, -1.0}}, {"q\xCC\x81", {-9.0, -9.0, -9.0, -9.0}},
                         {"e\xCC\x81", {-2.0, -2.0, -2.0, -2.0}}});
    const auto encoded = tables.encoded();
    const Tables back(encoded.start, encoded.trans, encoded.emit);
    // é composes to the single scalar U+00E9 and is kept under its composed spelling, while q with
    // an acute accent has no composed form and is dropped.
    EXPECT_EQ(back.emit().size(), 2u);
    EXPECT_FALSE(back.emit().contains("q"));
    EXPECT_EQ(back.emit().at("x")[0], -1.0);
    EXPECT_EQ(back.emit().at("\xC3\xA9")[0], -2.0);
}

TEST(MandarinJiebaHmm, ViterbiOnSmallTables) {
    // 中国 favours begin/end, 人 favours single.
    const Tables::Emissions emit = {{"中", {-0.1, -9.0, -9.0, -5.0}},
                                    {"国", {-9.0, -9.0, -0.1, -5.0}},
                                    {"人", {-9.0, -9.0, -9.0, -0.1}},
                                    {"民", {-9.0, -0.1, -9.0, -9.0}}};
    // Here state 0 is begin, 2 is end and 3 is single. 民 favours state 1, and 中民国 scores best as
    // begin, state 1, end, which makes one word.
    const MandarinJiebaHmm hmm(hmmTables(emit));
    struct Row {
        std::string text;
        Words words;
    };
    // Empty text gives no words, and a lone character becomes one word.
    const std::vector<Row> rows = {
        {"", {}},
        {"国", {"国"}},
        {"中国人", {"中国", "人"}},
        {"人中国", {"人", "中国"}},
        {"中民国", {"中民国"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(hmm.segment(row.text), row.words);
    }

    // A tie between end and single at the last character gives a word of two characters.
    const MandarinJiebaHmm tie(hmmTables({}));
    EXPECT_EQ(tie.segment("甲乙"), (Words{"甲乙"}));
    // Unknown characters are cut by start and transitions alone, and the words give the text back.
    for (const std::string text : {"甲乙丙丁戊", "ab中c", "e\xCC\x81" "中"}) {
        EXPECT_EQ(joined(tie.segment(text)), text);
        EXPECT_EQ(joined(hmm.segment(text)), text);
    }
    // Only indices 0 to 3 name a state, and 2 is end.
    EXPECT_FALSE(jiebaHmmState(4).has_value());
    EXPECT_EQ(jiebaHmmState(2), JiebaHmmState::end);
}

}  // namespace
}  // namespace tessaro
