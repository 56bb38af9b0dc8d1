/*
 * Runs lowercased and uppercased over a fixed table once for each listed ICU default locale,
 * expecting the same full mapping every time. Cases include single scalars that expand to several,
 * titlecase digraphs, the final sigma, and malformed bytes that come out as a replacement
 * character. The fixture switches the default locale in SetUp and puts the saved one back in
 * TearDown.
 */
#include "platform/text/CaseMapping.h"

#include <string>

#include <gtest/gtest.h>
#include <unicode/uloc.h>

namespace platform::text {
namespace {

struct CaseCase {
    const char* name;
    std::string input, lower, upper;
};

const CaseCase caseCases[] = {
    {"ascii", "HeLLo 42", "hello 42", "HELLO 42"},
    {"sharp s expands", "Stra\xC3\x9F" "e", "stra\xC3\x9F" "e", "STRASSE"},
    {"dotted capital I", "\xC4\xB0", "i\xCC\x87", "\xC4\xB0"},
    {"dotless i", "\xC4\xB1", "\xC4\xB1", "I"},
    {"final sigma", "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82",
     "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"},
    {"titlecase digraph", "\xC7\x85", "\xC7\x86", "\xC7\x84"},
    {"ligature expands", "\xEF\xAC\x81", "\xEF\xAC\x81", "FI"},
    {"malformed", "A\xFF", "a\xEF\xBF\xBD", "A\xEF\xBF\xBD"},
};

// A locale-sensitive mapping would turn "I" into a dotless i under a Turkish default locale.
class CaseMapping : public testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        // Copied into a std::string so TearDown can put this locale back after the test.
        saved_ = uloc_getDefault();
        UErrorCode status = U_ZERO_ERROR;
        uloc_setDefault(GetParam(), &status);
        ASSERT_TRUE(U_SUCCESS(status));
    }
    void TearDown() override {
        UErrorCode status = U_ZERO_ERROR;
        uloc_setDefault(saved_.c_str(), &status);
    }

private:
    std::string saved_;
};

TEST_P(CaseMapping, FullMappingIsTheSameInEveryLocale) {
    for (const auto& c : caseCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lowercased(c.input), c.lower);
        EXPECT_EQ(uppercased(c.input), c.upper);
    }
    EXPECT_EQ(lowercased("I"), "i");
    EXPECT_EQ(uppercased("i"), "I");
}

// Each locale listed here runs the whole table once.
INSTANTIATE_TEST_SUITE_P(Locales, CaseMapping, testing::Values("en_US", "tr_TR", "lt_LT"));

}  // namespace
}  // namespace platform::text
