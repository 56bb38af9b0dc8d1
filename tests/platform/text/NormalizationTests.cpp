/*
 * Checks the NFC, NFD and NFKC conversions, canonical equivalence, and the per-scalar
 * decomposition and combining-class lookups against expected Unicode results. The cases cover
 * precomposed and decomposed letters, compatibility-only mappings, Hangul, a singleton
 * decomposition, reordering of marks and malformed input, which every form turns into U+FFFD.
 */
#include "platform/text/Normalization.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace platform::text {
namespace {

struct FormsCase {
    const char* name;
    std::string input, nfc, nfd, nfkc;
};

TEST(Normalization, FormsFollowTheUnicodeTables) {
    const std::string eAcute = "\xC3\xA9";
    const std::string eCombining = "e\xCC\x81";
    const std::string ligature = "\xEF\xAC\x81";                    // U+FB01
    const std::string hangul = "\xED\x95\x9C";                      // U+D55C
    const std::string hangulJamo = "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB";
    const std::string angstromSign = "\xE2\x84\xAB";                // U+212B
    const std::string aRing = "\xC3\x85";                           // U+00C5
    // The dot below has class 220 and the dot above 230, as the combining-class test below shows,
    // so this is the order NFD produces from either input.
    const std::string dotBelowThenAbove = "a\xCC\xA3\xCC\x87";      // canonical order
    const std::string dotAboveThenBelow = "a\xCC\x87\xCC\xA3";
    const std::string dottedAWithDotBelow = "\xE1\xBA\xA1\xCC\x87";  // U+1EA1 U+0307
    // In the mark-order row, NFC composes a with the dot below into one scalar and leaves the dot
    // above separate, whatever order the input had; in the singleton row the sign maps to the ring
    // letter and never back.
    const FormsCase cases[] = {
        {"ascii", "abc", "abc", "abc", "abc"},
        {"precomposed", eAcute, eAcute, eCombining, eAcute},
        {"decomposed", eCombining, eAcute, eCombining, eAcute},
        {"ligature", ligature, ligature, ligature, "fi"},
        {"circled digit", "\xE2\x91\xA0", "\xE2\x91\xA0", "\xE2\x91\xA0", "1"},
        {"no-break space", "a\xC2\xA0" "b", "a\xC2\xA0" "b", "a\xC2\xA0" "b", "a b"},
        {"hangul", hangul, hangul, hangulJamo, hangul},
        {"singleton", angstromSign, aRing, "A\xCC\x8A", aRing},
        {"mark order", dotAboveThenBelow, dottedAWithDotBelow, dotBelowThenAbove, dottedAWithDotBelow},
        {"malformed", "a\xFF", "a\xEF\xBF\xBD", "a\xEF\xBF\xBD", "a\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(nfc(c.input), c.nfc);
        EXPECT_EQ(nfd(c.input), c.nfd);
        EXPECT_EQ(nfkc(c.input), c.nfkc);
    }
}

TEST(Normalization, CanonicalEquivalenceFoldsNothingElse) {
    const struct {
        std::string a, b;
        bool equal;
    } cases[] = {
        {"", "", true},
        {"\xC3\xA9", "e\xCC\x81", true},
        {"\xE2\x84\xAB", "\xC3\x85", true},
        {"a\xCC\xA3\xCC\x87", "a\xCC\x87\xCC\xA3", true},
        {"\xED\x95\x9C", "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB", true},
        {"\xEF\xAC\x81", "fi", false},    // compatibility only
        {"a", "A", false},                // case
        {"e", "e\xCC\x81", false},
        {"\xC3\xA9", "\xC3\xA8", false},
    };
    for (const auto& c : cases) {
        // Each pair is compared in both orders because equivalence must be symmetric; the ligature
        // row stays unequal because its mapping to "fi" is compatibility only.
        EXPECT_EQ(canonicallyEqual(c.a, c.b), c.equal) << testing::PrintToString(c.a) << " vs " << testing::PrintToString(c.b);
        EXPECT_EQ(canonicallyEqual(c.b, c.a), c.equal);
    }
}

TEST(Normalization, OneScalarDecomposesToItsNfdAndHasItsCombiningClass) {
    const struct {
        const char* name;
        char32_t scalar;
        std::u32string decomposition;
        uint8_t combiningClass;
    } cases[] = {
        {"ascii", U'a', U"a", 0},
        {"precomposed", 0xE9, U"e\u0301", 0},
        {"two marks in canonical order", 0x1EC7, U"e\u0323\u0302", 0},
        {"hangul syllable", 0xD55C, U"\u1112\u1161\u11AB", 0},
        {"singleton", 0x212B, U"A\u030A", 0},
        {"mark of two marks", 0x344, U"\u0308\u0301", 230},
        {"acute", 0x301, U"\u0301", 230},
        {"dot below", 0x323, U"\u0323", 220},
        {"nukta", 0x93C, U"\u093C", 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // out starts non-empty so the check proves the decomposition is appended after existing
        // content rather than replacing it.
        std::u32string out = U"x";
        appendCanonicalDecomposition(out, c.scalar);
        EXPECT_TRUE(out == U"x" + c.decomposition);
        EXPECT_EQ(canonicalCombiningClass(c.scalar), c.combiningClass);
    }
}

}  // namespace
}  // namespace platform::text
