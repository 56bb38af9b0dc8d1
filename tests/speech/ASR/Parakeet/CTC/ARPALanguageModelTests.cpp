/*
 * Tests ARPALanguageModel::load on ARPA text files written into a temporary home, and
 * ARPALanguageModel::score on a model built by hand. The loader keeps unigram and bigram entries,
 * multiplying their base-10 values into natural logs. It skips malformed lines with a warning that
 * starts with a fixed prefix, and malformedWarnings collects those warnings from LogCapture. The
 * cases cover files that differ only in parts the loader does not keep, strict number parsing,
 * invalid UTF-8, line-length limits across the 65536-byte pieces the reader takes, files whose
 * lines end in a carriage return alone, and paths that are not regular files.
 */
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "speech/ASR/Parakeet/SlidingWindow/CTC/ARPAError.h"
#include "speech/ASR/Parakeet/SlidingWindow/CTC/ARPALanguageModel.h"
#include "tests/support/ExpectErrorCase.h"
#include "tests/support/Files.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TemporaryHome.h"

namespace tessaro::arpa_language_model_tests {
namespace {

namespace fs = std::filesystem;
using testing::failsWith;
using testing::LogCapture;

// Both the filter in malformedWarnings and the expected messages are built from this prefix, so
// the two must stay identical.
constexpr const char* malformedPrefix = "Skipping malformed ARPA line: ";

// A small model; the values are base-10 logarithms as ARPA files store them.
const std::string arpaHeader = "\\data\\\nngram 1=3\nngram 2=2\n\n";
// Only hello has a backoff; world and </s> have two fields, so their backoff reads as 0.
const std::string arpaUnigrams = "\\1-grams:\n-1.0\thello\t-0.5\n-2\tworld\n-0.25\t</s>\n\n";
// Only the world→</s> bigram carries a backoff.
const std::string arpaBigrams = "\\2-grams:\n-0.1\thello\tworld\n-0.3\tworld\t</s>\t-0.2\n\n";
// Trigrams are not kept. The "-bogus trigram" line makes one malformed warning when this section
// is included.
const std::string arpaTrigrams = "\\3-grams:\n-0.01\thello\tworld\t</s>\n-bogus trigram\n\n";

class ARPALanguageModelTest : public ::testing::Test {
protected:
    // Each call numbers its file, so several loads in one test never overwrite a file an earlier
    // load used.
    fs::path write(const std::string& contents) {
        const fs::path path = home.root() / ("model" + std::to_string(++files) + ".arpa");
        testing::writeFileContents(path, contents);
        return path;
    }
    ARPALanguageModel load(const std::string& contents) { return ARPALanguageModel::load(write(contents)); }

    testing::TemporaryHome home;
    int files = 0;
};

// Only messages with the malformed-line prefix are kept, so other log entries from the loader do
// not disturb comparisons.
std::vector<std::string> malformedWarnings(const LogCapture& capture) {
    std::vector<std::string> messages;
    for (const auto& entry : capture.entriesContaining(malformedPrefix)) messages.push_back(entry.message);
    return messages;
}

TEST_F(ARPALanguageModelTest, ReadsUnigramsAndBigramsInNaturalLogs) {
    const auto model = load(arpaHeader + arpaUnigrams + arpaBigrams + "\\end\\\n");
    ASSERT_EQ(model.unigrams.size(), 3u);
    // −1.0 × 2.3025851 in 32-bit floats is −2.3025851; a missing backoff is 0.
    EXPECT_EQ(model.unigrams.at("hello"), (ARPALanguageModel::Entry{-2.3025851f, -0.5f * 2.3025851f}));
    EXPECT_EQ(model.unigrams.at("world"), (ARPALanguageModel::Entry{-2.0f * 2.3025851f, 0.0f}));
    EXPECT_EQ(model.unigrams.at("</s>").logProb, -0.25f * 2.3025851f);
    ASSERT_EQ(model.bigrams.size(), 2u);
    EXPECT_EQ(model.bigrams.at("hello").at("world"), (ARPALanguageModel::Entry{-0.1f * 2.3025851f, 0.0f}));
    EXPECT_EQ(model.bigrams.at("world").at("</s>"), (ARPALanguageModel::Entry{-0.3f * 2.3025851f, -0.2f * 2.3025851f}));

    // The one-line model of a unigram −1.0, a tab and hello.
    const auto single = load("\\1-grams:\n-1.0\thello\n");
    EXPECT_EQ(single.unigrams.at("hello"), (ARPALanguageModel::Entry{-2.3025851f, 0.0f}));
}

// Every variant must equal the reference model field for field, which shows the loader ignores
// what each variant changes.
TEST_F(ARPALanguageModelTest, FilesThatDifferOnlyInWhatIsNotKeptLoadTheSameModel) {
    const auto reference = load(arpaHeader + arpaUnigrams + arpaBigrams + "\\end\\\n");
    std::string crlf;
    // Each line feed becomes CR LF, while a carriage return alone is never treated as a line end.
    for (const char c : arpaHeader + arpaUnigrams + arpaBigrams + "\\end\\\n") {
        crlf += c == '\n' ? "\r\n" : std::string(1, c);
    }
    const struct {
        const char* name;
        std::string text;
    } variants[] = {
        {"with a trigram section", arpaHeader + arpaUnigrams + arpaBigrams + arpaTrigrams + "\\end\\\n"},
        {"without \\end\\", arpaHeader + arpaUnigrams + arpaBigrams},
        {"without \\end\\ or a final line feed",
         arpaHeader + arpaUnigrams + "\\2-grams:\n-0.1\thello\tworld\n-0.3\tworld\t</s>\t-0.2"},
        {"with entries after \\end\\", arpaHeader + arpaUnigrams + arpaBigrams + "\\end\\\n\\1-grams:\n-1\tlate\n"},
        {"with CRLF line ends", crlf},
        {"with blanks around lines",
         "  \\data\\ \n" + arpaUnigrams + "\\2-grams:\n  -0.1\thello\tworld \n-0.3\tworld\t</s>\t-0.2\n"},
        {"with a repeated unigram replaced", arpaHeader + "\\1-grams:\n-9\thello\n" + arpaUnigrams + arpaBigrams},
        {"with a bigram whose words are joined by a space",
         arpaHeader + arpaUnigrams + arpaBigrams + "\\2-grams:\n-0.7\thello world\n"},
        {"with too few fields and extra fields",
         arpaHeader + "\\1-grams:\n-3\n" + arpaUnigrams +
             "\\2-grams:\n-0.1\thello\tworld\t\textra\n-1\tonly\n-0.3\tworld\t</s>\t-0.2\n"},
    };
    LogCapture capture;  // the stray trigram line is warned about
    for (const auto& variant : variants) {
        EXPECT_EQ(load(variant.text), reference) << variant.name;
    }
}

TEST_F(ARPALanguageModelTest, FreeTextBeforeTheDataGivesOneWarningPerLine) {
    LogCapture capture;
    const auto model =
        load("This model was made by hand.\nIt has one unigram.\n" + arpaHeader + "\\1-grams:\n-1\thi\n");
    EXPECT_EQ(malformedWarnings(capture),
              (std::vector<std::string>{std::string(malformedPrefix) + "This model was made by hand.",
                                        std::string(malformedPrefix) + "It has one unigram."}));
    // The warning also reaches standard error with its level and the ARPALanguageModel category.
    EXPECT_THAT(capture.standardErrorText(),
                ::testing::HasSubstr("[WARN] [Tessaro.ARPALanguageModel] Skipping malformed"));
    EXPECT_EQ(model.unigrams.size(), 1u);
    EXPECT_TRUE(model.bigrams.empty());
}

// Number fields read as a whole, in the plain decimal and exponent forms only, whatever the locale.
TEST_F(ARPALanguageModelTest, NumberFields) {
    // A field must be a whole decimal number that fits in a float. inf, nan, hex forms, a comma,
    // doubled signs, a bare exponent, 1e50, trailing characters or a lone dot all reject the line.
    const struct {
        const char* field;
        std::optional<float> value;
    } cases[] = {
        {"-1.5", -1.5f}, {"+2", 2.0f}, {"1e-2", 0.01f}, {"-2.5E1", -25.0f}, {".5", 0.5f}, {"3.", 3.0f},
        {"-0", -0.0f},   {"inf", {}},  {"-nan", {}},    {"0x1p3", {}},      {"1,5", {}},  {"--1", {}},
        {"+-1", {}},     {"1e", {}},   {"1e50", {}},    {"-1.0 ", {}},      {"1.0x", {}}, {".", {}},
    };
    for (const auto& c : cases) {
        LogCapture capture;
        // The same field serves as both log probability and backoff, so the backoff is parsed as
        // well; the fourth field is ignored.
        const std::string line = std::string(c.field) + "\tword\t" + c.field + "\tignored";
        const auto model = load("\\1-grams:\n" + line + "\n");
        if (c.value) {
            ASSERT_EQ(model.unigrams.count("word"), 1u) << c.field;
            EXPECT_EQ(model.unigrams.at("word").logProb, *c.value * ARPALanguageModel::log10ToNat) << c.field;
            EXPECT_EQ(model.unigrams.at("word").backoff, *c.value * ARPALanguageModel::log10ToNat) << c.field;
            EXPECT_TRUE(malformedWarnings(capture).empty()) << c.field;
        } else {
            // A rejected log probability drops the whole line, and the warning quotes the complete
            // line.
            EXPECT_TRUE(model.unigrams.empty()) << c.field;
            EXPECT_EQ(malformedWarnings(capture), std::vector<std::string>{std::string(malformedPrefix) + line})
                << c.field;
        }
    }
    // A backoff that does not read is 0, without a message.
    LogCapture capture;
    // A bad backoff, unlike a bad log probability, keeps the entry and sets its backoff to 0.
    EXPECT_EQ(load("\\1-grams:\n-1\tword\tabc\n").unigrams.at("word").backoff, 0.0f);
    EXPECT_TRUE(malformedWarnings(capture).empty());
}

TEST_F(ARPALanguageModelTest, Scores) {
    ARPALanguageModel model;
    // The values are set directly in natural logs, so score() applies no conversion to them.
    model.unigrams["the"] = {-1.0f, -0.75f};
    model.unigrams["cat"] = {-3.0f, -0.5f};
    model.bigrams["the"]["cat"] = {-0.25f, -9.0f};
    const struct {
        const char* word;
        std::optional<std::string_view> prev;
        float expected;
    } cases[] = {
        {"zebra", std::nullopt, -23.026f},    // unknown, no context
        {"zebra", "the", -0.75f + -23.026f},  // unknown after a word with backoff −0.75
        {"zebra", "dog", -23.026f},           // unknown after an unknown word: no backoff
        {"cat", std::nullopt, -3.0f},         // the unigram
        {"cat", "the", -0.25f},               // the stored bigram, its backoff and the context's ignored
        {"the", "cat", -0.5f + -1.0f},        // no bigram: backoff of cat plus the unigram
        {"the", "<s>", -1.0f},                // no sentence-start context exists
    };
    // score uses the stored bigram if there is one. Otherwise it adds the context word's backoff,
    // when that word is a known unigram, to the word's unigram, or to -23.026 for an unknown word.
    for (const auto& c : cases) {
        EXPECT_EQ(model.score(c.word, c.prev), c.expected) << c.word << " after " << c.prev.value_or("(none)");
    }
}

// One bad line must not end reading: the next unigram and the following bigram section are still
// loaded.
TEST_F(ARPALanguageModelTest, InvalidUtf8LineIsSkippedAndReadingGoesOn) {
    LogCapture capture;
    const auto model =
        load("\\1-grams:\n-1\tbefore\n-1\tbad\xFF\xFEword\n-2\tafter\n\\2-grams:\n-0.5\tbefore\tafter\n");
    // The warning does not quote the raw bytes. Each of the two invalid bytes appears as the same
    // three-byte sequence.
    EXPECT_EQ(malformedWarnings(capture),
              std::vector<std::string>{std::string(malformedPrefix) + "-1\tbad\xEF\xBF\xBD\xEF\xBF\xBDword"});
    EXPECT_EQ(model.unigrams.size(), 2u);
    EXPECT_EQ(model.unigrams.count("after"), 1u);
    EXPECT_EQ(model.bigrams.at("before").count("after"), 1u);
}

TEST_F(ARPALanguageModelTest, OverlongLineIsSkippedWithoutGrowingTheBuffer) {
    LogCapture capture;
    // 200000 bytes without a line feed, across several reads; then a normal line.
    const std::string longWord(200000, 'x');
    // The second long line ends the file without a line feed, and it is rejected too, which makes
    // two warnings.
    const auto model = load("\\1-grams:\n-1\tfirst\n-1\t" + longWord + "\n-2\tnext\n-3\t" + longWord);
    EXPECT_EQ(model.unigrams.size(), 2u);
    EXPECT_EQ(model.unigrams.count("first"), 1u);
    EXPECT_EQ(model.unigrams.count("next"), 1u);
    const auto warnings = malformedWarnings(capture);
    ASSERT_EQ(warnings.size(), 2u);
    // The warning quotes the first 64 bytes of the line ("-1\t" plus 61 x's) followed by a
    // three-byte marker, not the whole 200,003 bytes.
    EXPECT_EQ(warnings[0], std::string(malformedPrefix) + "-1\t" + std::string(61, 'x') + "\xE2\x80\xA6");
}

TEST_F(ARPALanguageModelTest, LinesAcrossReadBoundaries) {
    // About 290 kB: lines straddle the 65536-byte pieces the reader takes.
    std::string text = "\\1-grams:\n";
    // Each line ends in CR LF, and the carriage return must not end up in the backoff field.
    for (int i = 0; i < 20000; ++i) text += "-1.25\tword" + std::to_string(i) + "\t-0.5\r\n";
    const auto model = load(text);
    ASSERT_EQ(model.unigrams.size(), 20000u);
    // These indices sample the start, the middle and the end of the 20,000 lines.
    for (const int i : {0, 3275, 3276, 9999, 19999}) {
        EXPECT_EQ(model.unigrams.at("word" + std::to_string(i)),
                  (ARPALanguageModel::Entry{-1.25f * 2.3025851f, -0.5f * 2.3025851f}))
            << i;
    }
}

// Lines are bounded wherever they start: the file is read in pieces of 65536 bytes, and a line
// that fits within two pieces must not slip through.
TEST_F(ARPALanguageModelTest, LineBoundHoldsAtEveryOffset) {
    const std::string head = "\\1-grams:\n";
    // The long lines start right after the header, shortly before the first 65536-byte boundary,
    // and exactly on it.
    for (const size_t offset : {head.size(), size_t{65000}, size_t{65536}}) {
        // Filler unigrams bring the long lines to the offset, the last one cut to fit.
        std::string text = head;
        while (offset - text.size() > 64) text += "-1\tfiller\n";
        // The pad line is exactly offset minus size bytes long; the 4 covers "-1\t" and the line
        // feed.
        if (offset > text.size()) text += "-1\t" + std::string(offset - text.size() - 4, 'g') + "\n";
        ASSERT_EQ(text.size(), offset);
        const std::string tooLong = "-1\t" + std::string(70000, 'x');  // 70,003 bytes
        const std::string longest = "-1\t" + std::string(65533, 'y');  // 65,536 bytes
        LogCapture capture;
        const auto model = load(text + tooLong + "\n" + longest + "\n-2\tnext\n");
        // A line over 65536 bytes is dropped, a line of exactly 65536 bytes is kept, and reading
        // resumes with "next".
        EXPECT_EQ(model.unigrams.count(std::string(70000, 'x')), 0u) << offset;
        EXPECT_EQ(model.unigrams.count(std::string(65533, 'y')), 1u) << offset;
        EXPECT_EQ(model.unigrams.count("next"), 1u) << offset;
        EXPECT_EQ(malformedWarnings(capture),
                  std::vector<std::string>{std::string(malformedPrefix) + "-1\t" + std::string(61, 'x') + "\xE2\x80\xA6"})
            << offset;
    }
}

TEST_F(ARPALanguageModelTest, CarriageReturnsAloneAreNotLineBreaks) {
    std::string big = "\\data\\\rngram 1=20000\r\r\\1-grams:\r";
    for (int i = 0; i < 20000; ++i) big += "-1.0\tword" + std::to_string(i) + "\r";
    // The second text is far larger than one 65536-byte piece, so the check still holds after
    // several reads.
    for (const std::string& text : {std::string("\\data\\\rngram 1=1\r\r\\1-grams:\r-1.0\thello\r"), big}) {
        const fs::path path = write(text + "\\end\\\r");
        LogCapture capture;
        const auto model = ARPALanguageModel::load(path);
        EXPECT_TRUE(model.unigrams.empty()) << text.size();
        std::vector<std::string> messages;
        for (const auto& entry : capture.entries()) {
            if (entry.category == "ARPALanguageModel") messages.push_back(entry.message);
        }
        // The only message is one notice naming the file. The line-feed-free content gives no
        // per-line malformed warnings and no entries.
        EXPECT_EQ(messages, std::vector<std::string>{"No line feed found in ARPA file: " + path.string() +
                                           " (lines that end in a carriage return alone are not read)"})
            << text.size();
    }
}

TEST_F(ARPALanguageModelTest, UnopenableFiles) {
    const fs::path missing = home.root() / "no such.arpa";
    EXPECT_THAT([&] { ARPALanguageModel::load(missing); }, failsWith("Cannot open ARPA file: " + missing.string()));
    // The same failure is also classified as cannotOpen.
    testing::expectErrorCase<ARPAError>(ARPAError::Case::cannotOpen, [&] { ARPALanguageModel::load(missing); });

    // Nothing that is not a regular file is read: a pipe would wait for a writer, a device
    // might never end.
    const fs::path pipe = home.root() / "pipe.arpa";
    testing::makeNamedPipe(pipe);
    const std::pair<fs::path, std::string> notFiles[] = {
        {home.root(), "a folder"},
        {pipe, "a named pipe (FIFO)"},
        {"/dev/null", "a character device"},
    };
    // Each path must fail at once with notRegularFile. blocksOnNamedPipe returning false means
    // load came back without waiting for input.
    for (const auto& [path, kind] : notFiles) {
        std::optional<ARPAError> error;
        EXPECT_FALSE(testing::blocksOnNamedPipe(path, [&] {
            try {
                ARPALanguageModel::load(path);
            } catch (const ARPAError& thrown) {
                error = thrown;
            }
        })) << path;
        ASSERT_TRUE(error.has_value()) << path;
        EXPECT_EQ(error->kind(), ARPAError::Case::notRegularFile);
        // The message adds the kind of path to the cannot-open text, and path() holds the path as
        // given.
        EXPECT_STREQ(error->what(), ("Cannot open ARPA file: " + path.string() + " is " + kind + ", not a regular file").c_str());
        EXPECT_EQ(error->path(), path.string());
    }
}

}  // namespace
}  // namespace tessaro::arpa_language_model_tests
