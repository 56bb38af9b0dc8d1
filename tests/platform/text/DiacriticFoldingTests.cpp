#include "platform/text/DiacriticFolding.h"

#include <string>

#include <gtest/gtest.h>

namespace platform::text {
namespace {

TEST(DiacriticFolding, RemovesCombiningMarksAndKeepsEverythingElse) {
    const std::pair<std::string, std::string> cases[] = {
        {"café", "cafe"},
        {"cafe\xCC\x81", "cafe"},  // decomposed acute
        {"Ångström", "Angstrom"},
        {"naïve señor", "naive senor"},
        {"Tiếng Việt", "Tieng Viet"},  // two marks on one letter
        {"ø ł đ", "ø ł đ"},            // no canonical decomposition: stays
        {"한국어", "한국어"},           // jamo are letters, composed again
        {"plain ASCII - 'x' 42", "plain ASCII - 'x' 42"},
        {"", ""},
        {"a\xFF", "a\xEF\xBF\xBD"},  // malformed byte read as U+FFFD
    };
    for (const auto& [input, folded] : cases) EXPECT_EQ(foldingDiacritics(input), folded) << input;
}

}  // namespace
}  // namespace platform::text
