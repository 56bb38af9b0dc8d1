/*
 * Tests how CustomVocabularyContext reads vocabularies from JSON files and from the simple text
 * format. It covers decoding and its error kinds, cleanup of each term, the warnings logged under
 * the CustomVocabulary category, default settings, length limits and line splitting. Each
 * file-based test writes its input into a fresh temporary home through the CustomVocabularyFiles
 * fixture. It then loads that input while a LogCapture records what was logged. Expected terms are
 * compared whole, and PrintTo makes failures show every field of a term.
 */
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.h"

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/foundation/Json.h"
#include "platform/foundation/PlatformError.h"
#include "speech/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyConfig.h"
#include "tests/support/ExpectErrorCase.h"
#include "tests/support/Files.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TemporaryHome.h"
#include "tests/support/ThrownError.h"

namespace tessaro {

// gtest finds this overload through argument-dependent lookup, so it has to sit in namespace
// tessaro beside the type. Failure messages then show a term as its JSON dump.
void PrintTo(const CustomVocabularyTerm& term, std::ostream* out) {
    *out << platform::foundation::Json(term).dump();
}

namespace {

using platform::foundation::DecodingError;
using platform::foundation::Json;
using platform::foundation::JsonError;
using platform::foundation::PlatformError;
using platform::foundation::PlatformException;
using Aliases = std::optional<std::vector<std::string>>;

// Keeps only the CustomVocabulary category, so other logging during a load does not disturb the
// comparisons.
std::vector<std::string> vocabularyWarnings(const testing::LogCapture& capture) {
    std::vector<std::string> messages;
    for (const auto& entry : capture.entries()) {
        if (entry.category == "CustomVocabulary") messages.push_back(entry.message);
    }
    return messages;
}

// Builds a term the way the text format produces it: weight 10 and no token ids.
CustomVocabularyTerm textFormatTerm(std::string text, Aliases aliases = std::nullopt) {
    return CustomVocabularyTerm(std::move(text), 10.0f, std::move(aliases));
}

class CustomVocabularyFiles : public ::testing::Test {
protected:
    // Several cases reuse one file name, and each load has to see only the newest contents.
    std::filesystem::path write(const std::string& name, const std::string& contents) {
        const auto path = home_.root() / name;
        testing::writeFileContents(path, contents);
        return path;
    }

    testing::TemporaryHome home_;
};

// kept is the single term expected after cleanup, or nullopt when the term is dropped. warnings
// lists the messages in the order they are logged.
struct JsonTermCase {
    const char* name;
    std::string termJson;
    std::optional<CustomVocabularyTerm> kept;
    std::vector<std::string> warnings;
};

TEST_F(CustomVocabularyFiles, JsonTermsAreSanitizedWithWarnings) {
    // When several reasons apply, they are joined by commas into one message, with unusual
    // characters listed last. A term that cleans to nothing logs its reason and then a skipping
    // message. A tab is removed rather than turned into a space, and JSON text is not trimmed.
    const JsonTermCase cases[] = {
        {"accent", R"({"text": "caf\u00e9"})", CustomVocabularyTerm("café"),
         {"Term 'café': contains diacritics - consider adding ASCII alias"}},
        {"digit and hyphen", R"({"text": "GPT-4"})", CustomVocabularyTerm("GPT-4"),
         {"Term 'GPT-4': contains numbers, contains unusual characters"}},
        {"tab only", R"({"text": "\t"})", std::nullopt,
         {"Term '\t': contains control characters", "Term '\t' is empty after sanitization, skipping"}},
        {"empty", R"({"text": ""})", std::nullopt, {"Term '' is empty after sanitization, skipping"}},
        {"words joined by a tab", R"({"text": "foo\tbar"})", CustomVocabularyTerm("foobar"),
         {"Term 'foo\tbar': contains control characters"}},
        {"words joined by a space", R"({"text": "foo bar"})", CustomVocabularyTerm("foo bar"), {}},
        {"apostrophe and hyphen", R"({"text": "O'Brien-Smith"})", CustomVocabularyTerm("O'Brien-Smith"), {}},
        {"punctuation", R"({"text": "C++"})", CustomVocabularyTerm("C++"), {"Term 'C++': contains unusual characters"}},
        // Only white space goes; a control character that is not white space stays.
        {"escape stays", R"({"text": "a\u001bb"})", CustomVocabularyTerm("a\x1b" "b"),
         {"Term 'a\x1b" "b': contains control characters, contains unusual characters"}},
        {"zero-width space stays", R"({"text": "a\u200bb"})", CustomVocabularyTerm("a\u200bb"),
         {"Term 'a\u200bb': contains control characters, contains unusual characters"}},
        // Once a control character is seen, every white space but U+0020 goes.
        {"no-break space with a tab", R"({"text": "a\u00a0b c\t"})", CustomVocabularyTerm("ab c"),
         {"Term 'a\u00a0b c\t': contains control characters"}},
        {"space carrying a mark", R"({"text": "a\t \u0301b"})", CustomVocabularyTerm("ab"),
         {"Term 'a\t \u0301b': contains control characters"}},
        {"no-break space alone", R"({"text": "a\u00a0b"})", CustomVocabularyTerm("a\u00a0b"), {}},
        {"line separator", R"({"text": "a\u2028b"})", CustomVocabularyTerm("a\u2028b"),
         {"Term 'a\u2028b': contains unusual characters"}},
        {"surrounding spaces kept", R"({"text": "  padded  ", "aliases": ["  alias  "]})",
         CustomVocabularyTerm("  padded  ", std::nullopt, std::vector<std::string>{"  alias  "}), {}},
        // Alias warnings are never logged; aliases that clean to nothing are dropped.
        {"aliases cleaned", R"({"text": "kubernetes", "aliases": ["cuber netes", "\t", "", "k8s", "a\tb"]})",
         CustomVocabularyTerm("kubernetes", std::nullopt, std::vector<std::string>{"cuber netes", "k8s", "ab"}), {}},
        {"no alias left", R"({"text": "term", "aliases": ["\t", ""]})", CustomVocabularyTerm("term"), {}},
        {"empty aliases", R"({"text": "term", "aliases": []})", CustomVocabularyTerm("term"), {}},
        {"weight and ids carried", R"({"text": "Tessaro", "weight": 2.5, "tokenIds": [1, 2], "ctcTokenIds": [7, -3]})",
         CustomVocabularyTerm("Tessaro", 2.5f, std::nullopt, std::vector<int>{1, 2}, std::vector<int>{7, -3}), {}},
        {"nulls are absent", R"({"text": "term", "weight": null, "aliases": null, "tokenIds": null})",
         CustomVocabularyTerm("term"), {}},
    };
    for (const JsonTermCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case wraps its term in a one-element terms array.
        const auto file = write("vocabulary.json", R"({"terms": [)" + c.termJson + "]}");
        // The capture starts just before the load, so it sees only this case's warnings.
        testing::LogCapture capture;
        const CustomVocabularyContext context = CustomVocabularyContext::load(file);
        const std::vector<CustomVocabularyTerm> expected =
            c.kept ? std::vector<CustomVocabularyTerm>{*c.kept} : std::vector<CustomVocabularyTerm>{};
        EXPECT_EQ(context.terms, expected);
        EXPECT_EQ(vocabularyWarnings(capture), c.warnings);
    }
}

TEST_F(CustomVocabularyFiles, JsonSettingsTakeDefaultsWhenAbsent) {
    // Duplicate terms are both kept, since nothing merges them.
    const auto bare = CustomVocabularyContext::load(write("bare.json", R"({"terms": [{"text": "a"}, {"text": "a"}]})"));
    EXPECT_EQ(bare.terms, (std::vector<CustomVocabularyTerm>{CustomVocabularyTerm("a"), CustomVocabularyTerm("a")}));
    EXPECT_EQ(bare.alpha, 0.5f);
    EXPECT_EQ(bare.minCtcScore, -12.0f);
    EXPECT_EQ(bare.minSimilarity, 0.52f);
    EXPECT_EQ(bare.minCombinedConfidence, 0.54f);
    EXPECT_EQ(bare.minTermLength, 3);

    // Null settings count as absent, and unknown keys are ignored.
    const auto nulls = CustomVocabularyContext::load(
        write("nulls.json", R"({"terms": [], "alpha": null, "minTermLength": null, "unknown": {"x": 1}})"));
    EXPECT_TRUE(nulls.terms.empty());
    EXPECT_EQ(nulls.alpha, 0.5f);
    EXPECT_EQ(nulls.minTermLength, 3);

    const auto given = CustomVocabularyContext::load(write(
        "given.json",
        R"({"terms": [], "alpha": 0.25, "minCtcScore": -8, "minSimilarity": 0.7, "minCombinedConfidence": 0.9, "minTermLength": 1})"));
    EXPECT_EQ(given.alpha, 0.25f);
    EXPECT_EQ(given.minCtcScore, -8.0f);
    EXPECT_EQ(given.minSimilarity, 0.7f);
    EXPECT_EQ(given.minCombinedConfidence, 0.9f);
    EXPECT_EQ(given.minTermLength, 1);
}

TEST_F(CustomVocabularyFiles, BadJsonFilesFailWithoutPartialVocabularyOrLogs) {
    // Null counts as absent for an optional field, yet fails as valueNotFound when it is the terms
    // value or an alias element. A top-level array is a type mismatch.
    const std::pair<const char*, DecodingError::Kind> decodingCases[] = {
        {R"({"alpha": 0.5})", DecodingError::Kind::keyNotFound},
        {R"({"terms": null})", DecodingError::Kind::valueNotFound},
        {R"({"terms": {"text": "a"}})", DecodingError::Kind::typeMismatch},
        {R"([{"text": "a"}])", DecodingError::Kind::typeMismatch},
        // The first term would warn; decoding fails before anything is sanitized or logged.
        {R"({"terms": [{"text": "caf\u00e9"}, {"weight": 1}]})", DecodingError::Kind::keyNotFound},
        {R"({"terms": [{"text": 5}]})", DecodingError::Kind::typeMismatch},
        {R"({"terms": [{"text": "a", "weight": "heavy"}]})", DecodingError::Kind::typeMismatch},
        {R"({"terms": [{"text": "a", "aliases": "b"}]})", DecodingError::Kind::typeMismatch},
        {R"({"terms": [{"text": "a", "aliases": ["b", 1]}]})", DecodingError::Kind::typeMismatch},
        {R"({"terms": [{"text": "a", "aliases": ["b", null]}]})", DecodingError::Kind::valueNotFound},
        {R"({"terms": [{"text": "a", "ctcTokenIds": [1.5]}]})", DecodingError::Kind::typeMismatch},
        {R"({"terms": [{"text": "a", "tokenIds": [true]}]})", DecodingError::Kind::typeMismatch},
        {R"({"terms": [], "minTermLength": 2.5})", DecodingError::Kind::typeMismatch},
        {R"({"terms": [], "alpha": "0.5"})", DecodingError::Kind::typeMismatch},
    };
    for (const auto& [json, kind] : decodingCases) {
        SCOPED_TRACE(json);
        const auto file = write("bad.json", json);
        testing::LogCapture capture;
        try {
            CustomVocabularyContext::load(file);
            ADD_FAILURE() << "loaded";
        } catch (const DecodingError& error) {
            EXPECT_EQ(error.kind(), kind) << error.detail();
        }
        EXPECT_TRUE(vocabularyWarnings(capture).empty());
    }
    // Broken JSON syntax raises JsonError rather than DecodingError. A missing file raises
    // PlatformException with the no-such-file code.
    EXPECT_THROW(CustomVocabularyContext::load(write("malformed.json", R"({"terms": [)")), JsonError);
    try {
        CustomVocabularyContext::load(home_.root() / "absent.json");
        ADD_FAILURE() << "loaded";
    } catch (const PlatformException& error) {
        EXPECT_EQ(error.error().code, PlatformError::fileReadNoSuchFile);
    }
}

// The file is decoded term by term; the errors still come in the order of the keys' checks, and
// a repeated "terms" key still means its last array.
TEST_F(CustomVocabularyFiles, JsonTermsDecodedOneByOneKeepTheRulesOfTheWholeFile) {
    // The second terms array replaces the first, so the bad {"text": 5} in the first array is
    // never reported.
    const auto repeated = CustomVocabularyContext::load(
        write("repeated.json", R"({"terms": [{"text": "first"}, {"text": 5}], "terms": [{"text": "last"}]})"));
    EXPECT_EQ(repeated.terms, std::vector<CustomVocabularyTerm>{CustomVocabularyTerm("last")});

    // The first error found is the one thrown: alpha is checked before terms, each term in array
    // order, and minTermLength after terms. In the second case, "text: expected String" beats both
    // the later weight and minTermLength.
    const std::pair<const char*, std::string> errors[] = {
        {R"({"alpha": "x", "terms": [{"text": 5}]})", "alpha: expected Double"},
        {R"({"terms": [{"text": 5}, {"weight": "x"}], "minTermLength": "x"})", "text: expected String"},
        {R"({"terms": [{"text": "a"}], "minTermLength": "x"})", "minTermLength: expected Int"},
    };
    for (const auto& [json, detail] : errors) {
        const auto error =
            testing::errorThrownBy<DecodingError>([&] { CustomVocabularyContext::load(write("bad.json", json)); });
        EXPECT_EQ(error.detail(), detail) << json;
    }
    // A file cut off after a bad term still fails as JsonError, so a syntax error outranks the
    // decoding error.
    EXPECT_THROW(CustomVocabularyContext::load(write("cut.json", R"({"terms": [{"text": 5}, )")), JsonError);
}

// A term is a word or a short phrase: longer text (here in user-perceived characters, or in
// bytes for one character heavy with marks) is refused with a warning that shows its start.
TEST_F(CustomVocabularyFiles, OverlongTermsAndAliasesAreRefusedByName) {
    // The limit is 256: 256 plain letters are kept, and 257 are refused.
    const std::string longest(256, 'a');
    const std::string tooLong(257, 'b');
    std::string accented;  // 256 characters of two scalars each
    for (int i = 0; i < 256; ++i) accented += "e\xCC\x81";
    std::string heavy = "x";  // one character of 4097 bytes
    for (int i = 0; i < 2048; ++i) heavy += "\xCC\x81";
    const std::string huge(1 << 20, 'c');
    const auto skipped = [](char c) {
        // The warning quotes the first 32 characters of the refused text, followed by a fixed
        // suffix.
        return "Skipping term longer than 256 characters: '" + std::string(32, c) + "\xE2\x80\xA6'";
    };

    const auto aliasSkipped = [](const std::string& term) {
        return "Term '" + term + "': skipping alias longer than 256 characters: '" + std::string(32, 'b') +
               "\xE2\x80\xA6'";
    };

    testing::LogCapture textCapture;
    // The accented line counts as 256 characters, not 512 scalars, and is kept. The heavy line is
    // one character but is refused for its byte length. An overlong alias is dropped while its
    // term stays.
    const auto text = CustomVocabularyContext::loadFromSimpleFormat(write(
        "long.txt", longest + "\n" + tooLong + "\n" + accented + "\n" + heavy + "\nterm: ok, " + tooLong + "\n" + huge + "\n"));
    EXPECT_EQ(text.terms, (std::vector<CustomVocabularyTerm>{
                              textFormatTerm(longest), textFormatTerm(accented),
                              textFormatTerm("term", std::vector<std::string>{"ok"})}));
    // The start shown stops before a character cut in two: "x" and 63 of its marks.
    EXPECT_EQ(vocabularyWarnings(textCapture),
              (std::vector<std::string>{skipped('b'),
                                        "Skipping term longer than 256 characters: '" + heavy.substr(0, 127) + "\xE2\x80\xA6'",
                                        aliasSkipped("term"), skipped('c')}));

    testing::LogCapture capture;
    const auto json = CustomVocabularyContext::load(write(
        "long.json", R"({"terms": [{"text": ")" + tooLong + R"("}, {"text": "GPT-4"}, {"text": ")" + longest +
                         R"(", "aliases": ["ok", ")" + tooLong + R"("]}, {"text": ")" + huge + R"("}]})"));
    EXPECT_EQ(json.terms, (std::vector<CustomVocabularyTerm>{
                              CustomVocabularyTerm("GPT-4"),
                              CustomVocabularyTerm(longest, std::nullopt, std::vector<std::string>{"ok"})}));
    // Unlike alias content warnings, alias length warnings are logged. Warnings follow file order
    // and go before the term's own content warnings.
    EXPECT_EQ(vocabularyWarnings(capture),
              (std::vector<std::string>{skipped('b'), "Term 'GPT-4': contains numbers, contains unusual characters",
                                        aliasSkipped(longest), skipped('c')}));
}

TEST(CustomVocabularyTerm, LowerCasedTextAndJsonKeys) {
    // Lowercasing does not depend on a locale: a sigma at the end of a word takes its final form.
    EXPECT_EQ(CustomVocabularyTerm("ÉCOLE Straße ΣΟΦΟΣ").textLowercased(), "école straße σοφο\xCF\x82");  // final sigma
    EXPECT_EQ(CustomVocabularyTerm("İ").textLowercased(), "i\xCC\x87");  // no locale: dotted i kept

    const CustomVocabularyTerm bare("Bare");
    // Encoding leaves out absent optional fields, and fromJson of the encoded term gives back an
    // equal term.
    EXPECT_EQ(Json(bare), Json::parse(R"({"text": "Bare"})"));
    const CustomVocabularyTerm full("Full", 0.1f, std::vector<std::string>{"fool"}, std::vector<int>{4},
                                    std::vector<int>{5, 6});
    EXPECT_EQ(Json(full),
              Json::parse(R"({"text": "Full", "weight": 0.1, "aliases": ["fool"], "tokenIds": [4], "ctcTokenIds": [5, 6]})"));
    EXPECT_EQ(CustomVocabularyTerm::fromJson(Json(full)), full);

    CustomVocabularyConfig config;
    config.terms = {bare};
    config.minTermLength = 2;
    // A config keeps unset settings unset, so alpha has no value after a round trip, whereas a
    // loaded context fills in defaults.
    EXPECT_EQ(Json(config), Json::parse(R"({"terms": [{"text": "Bare"}], "minTermLength": 2})"));
    const CustomVocabularyConfig decoded = CustomVocabularyConfig::fromJson(Json(config));
    EXPECT_EQ(decoded.terms, config.terms);
    EXPECT_EQ(decoded.minTermLength, 2);
    EXPECT_FALSE(decoded.alpha.has_value());
}

struct TextFormatCase {
    const char* name;
    std::string contents;
    std::vector<CustomVocabularyTerm> terms;
};

TEST_F(CustomVocabularyFiles, TextFormatLines) {
    using V = std::vector<std::string>;
    // Lines are trimmed, and # starts a comment only when it opens a line after spaces. The first
    // colon splits the term from its comma-separated aliases, and empty aliases are dropped. A
    // line starting with a colon gives no term, CR LF counts as one break, and blank lines give
    // nothing.
    const TextFormatCase cases[] = {
        {"comment after spaces", "   # a note\nTerm\n", {textFormatTerm("Term")}},
        {"comment holding a colon", "# note: not a term\n", {}},
        {"hash inside a term", "C#: csharp\n", {textFormatTerm("C#", V{"csharp"})}},
        {"aliases cleaned", "Tessaro: tesaro, , tess aro ,,\n", {textFormatTerm("Tessaro", V{"tesaro", "tess aro"})}},
        {"colon at the end", "Tessaro:\n", {textFormatTerm("Tessaro")}},
        {"colon at the start", ":alias\n", {}},
        {"two colons", "a: b: c\n", {textFormatTerm("a", V{"b: c"})}},
        {"spaces around the colon", "  Term  :  alias  \n", {textFormatTerm("Term", V{"alias"})}},
        {"line trimmed", " \t spaced term \u00a0\n", {textFormatTerm("spaced term")}},
        {"tabs inside", "foo\tbar: a\tb\n", {textFormatTerm("foobar", V{"ab"})}},
        {"every line break",
         "one\r\ntwo\rthree\u2028four\vfive\fsix\xC2\x85seven\u2029eight\n\n\r\n",
         {textFormatTerm("one"), textFormatTerm("two"), textFormatTerm("three"), textFormatTerm("four"),
          textFormatTerm("five"), textFormatTerm("six"), textFormatTerm("seven"), textFormatTerm("eight")}},
        {"duplicates in order", "dup\ndup\nother\ndup",
         {textFormatTerm("dup"), textFormatTerm("dup"), textFormatTerm("other"), textFormatTerm("dup")}},
        {"empty file", "", {}},
    };
    for (const TextFormatCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = write("vocabulary.txt", c.contents);
        testing::LogCapture capture;
        const CustomVocabularyContext context = CustomVocabularyContext::loadFromSimpleFormat(file);
        EXPECT_EQ(context.terms, c.terms);
        // Cleaning text-format lines logs nothing, even when it removes tabs, unlike the same text
        // in a JSON term.
        EXPECT_TRUE(vocabularyWarnings(capture).empty());
        EXPECT_EQ(context.alpha, 0.5f);
        EXPECT_EQ(context.minSimilarity, 0.52f);
        EXPECT_EQ(context.minTermLength, 3);
    }
}

TEST_F(CustomVocabularyFiles, UnreadableTextFilesFail) {
    // A Latin-1 file is refused with its own error code, not the no-such-file code.
    const std::pair<std::filesystem::path, int64_t> cases[] = {
        {home_.root() / "absent.txt", PlatformError::fileReadNoSuchFile},
        {write("latin1.txt", "caf\xE9\n"), 261},
    };
    for (const auto& [file, code] : cases) {
        try {
            CustomVocabularyContext::loadFromSimpleFormat(file);
            ADD_FAILURE() << "loaded " << file;
        } catch (const PlatformException& error) {
            EXPECT_EQ(error.error().code, code) << file;
        }
    }
}

}  // namespace
}  // namespace tessaro
